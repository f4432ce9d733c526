"""quarvel.Mesh: checked edits, copies, pickling, and outward primitives."""

import copy
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest
from conftest import build, snapshot, xyz

import _quarvel_core as qc
import quarvel as qv


def test_everything_the_package_returns_is_a_quarvel_mesh(tmp_path):
    cube = qv.create_cube()
    made = [
        cube,
        qv.create_sphere(1, 8, 4),
        qv.from_numpy(np.eye(3), [[0, 1, 2]]),
        qv.load(qv.save(cube, tmp_path / "c.obj")),
        qv.weld(cube),
        qv.triangulate(cube),
        qv.flip(cube),
        qv.flat_shaded(cube),
        cube.copy(),
        copy.deepcopy(cube),
    ]
    for m in made:
        assert type(m) is qv.Mesh and isinstance(m, qc.Mesh)
    qc.Mesh("core").join(cube, qv.Vector3(0, 0, 0))  # the core takes it as its own
    assert repr(qv.create_sphere(1.0, 32, 16)) == "<quarvel.Mesh 'Sphere': 559 vertices, 512 faces>"


@pytest.mark.parametrize(
    "edit",
    [
        lambda m, i: m.translate_face(i, qv.Vector3(1, 0, 0)),
        lambda m, i: m.scale_face(i, 2.0),
        lambda m, i: m.extrude_face(i, 0.5),
    ],
)
@pytest.mark.parametrize("face", [6, 100, -1])
def test_face_edits_refuse_a_missing_face(edit, face):
    cube = qv.create_cube()
    before = snapshot(cube)
    with pytest.raises(IndexError, match=rf"face {face} does not exist: mesh 'Cube' has 6 faces"):
        edit(cube, face)
    assert snapshot(cube) == before
    core = qc.create_cube()  # the core's own class stays silent
    edit(core, face)


def test_add_face_and_join_check_before_changing_anything():
    mesh = qv.Mesh("M")
    mesh.add_vertex(qv.Vector3(0, 0, 0))
    with pytest.raises(IndexError, match="entry 1 of the face names vertex 3, but mesh 'M' has 1"):
        mesh.add_face([0, 3])
    with pytest.raises(IndexError, match="names vertex -1"):
        mesh.add_face([-1])
    assert mesh.face_count == 0
    bad = build([(0, 0, 0)], [[0, 5]], "Bad")
    before = snapshot(mesh)
    with pytest.raises(ValueError, match="join: face 0 names vertex 5, but mesh 'Bad' has 1"):
        mesh.join(bad)
    assert snapshot(mesh) == before


def _values(mesh):
    return snapshot(mesh)


@pytest.mark.parametrize(
    "make",
    [
        lambda: qv.create_torus(1, 0.3, 12, 8),
        lambda: build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2], [2], [0, 9]], "Odd \xe9"),
        lambda: qv.Mesh("Empty"),
        lambda: qc.create_cylinder(1.0, 2.0, 5),  # the core's class, through copyreg
    ],
)
def test_copies_and_pickles_are_equal_and_independent(make):
    mesh = make()
    if mesh.vertex_count:
        mesh.vertices[0].uv = qv.Vector3(0.5, 0.25, 0)
    for twin in (
        copy.copy(mesh),
        copy.deepcopy(mesh),
        pickle.loads(pickle.dumps(mesh, protocol=5)),
        pickle.loads(pickle.dumps(mesh, protocol=2)),
    ):
        assert type(twin) is type(mesh)
        assert _values(twin) == _values(mesh)
        if twin.vertex_count:
            twin.vertices[0].position.x = 99.0
            twin.add_vertex(qv.Vector3(1, 1, 1))
            assert mesh.vertices[0].position.x != 99.0
            assert twin.vertex_count == mesh.vertex_count + 1
    v = qv.Vector3(1, 2, 3)
    assert xyz(pickle.loads(pickle.dumps(v))) == (1, 2, 3)
    assert xyz(copy.copy(qc.create_cube().vertices[0].position)) == (-0.5, -0.5, -0.5)


def _area_in_child(mesh):
    return mesh.name, mesh.face_count, qv.surface_area(mesh)


def test_meshes_travel_through_a_process_pool():
    meshes = [qv.create_sphere(1, 8, 4), qv.create_cube(2.0)]
    with ProcessPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(_area_in_child, meshes))
    assert results == [_area_in_child(m) for m in meshes]


# -------------------------------------------------------------- primitives


def polyhedron_volume(mesh):
    """The volume by the divergence theorem over a fan of every face, in numpy."""
    a = qv.to_numpy(mesh)
    p = a.positions.astype(np.float64)
    sizes = a.face_sizes
    face = np.repeat(np.arange(len(sizes)), sizes - 2)  # fan triangle k of each face
    k = np.arange(len(face)) - np.repeat(np.cumsum(sizes - 2) - (sizes - 2), sizes - 2)
    start = a.face_offsets[:-1][face]
    i0, i1, i2 = (a.face_indices[start + j] for j in (0, k + 1, k + 2))
    return float(np.einsum("ij,ij->i", p[i0], np.cross(p[i1], p[i2])).sum() / 6)


# each shape at its smallest, at a usual size, and large
PRIMITIVES = {
    "cube": [lambda: qv.create_cube(1.5), lambda: qv.create_cube(extents=(1, 2, 3))],
    "sphere": [
        lambda: qv.create_sphere(1.0, 3, 2),
        lambda: qv.create_sphere(1.0, 12, 7),
        lambda: qv.create_sphere(2.0, 1000, 1000),
    ],
    "cylinder": [lambda: qv.create_cylinder(0.7, 2.0, 3), lambda: qv.create_cylinder(0.7, 2, 9)],
    "cone": [lambda: qv.create_cone(0.8, 1.6, 3), lambda: qv.create_cone(0.8, 1.6, 1000)],
    "torus": [lambda: qv.create_torus(1.0, 0.3, 3, 3), lambda: qv.create_torus(1.0, 0.3, 10, 6)],
}


@pytest.mark.parametrize("shape, make", [(s, m) for s, makes in PRIMITIVES.items() for m in makes])
def test_primitives_are_closed_outward_surfaces_without_degenerate_faces(shape, make):
    mesh = make()
    assert qv.is_watertight(mesh) and qv.is_manifold(mesh)
    assert qv.volume(mesh) == pytest.approx(polyhedron_volume(mesh), rel=1e-6)
    assert qv.signed_volume(mesh) > 0
    assert qv.face_areas(mesh).min() > 0
    # every face normal points away from the centre (for the torus, from
    # its tube's centre line), poles included
    a = qv.to_numpy(mesh)
    n = qv.face_normals(mesh)
    c = qv.face_centroids(mesh)
    assert np.allclose(np.linalg.norm(n, axis=1), 1.0)
    if shape == "torus" and len(c) > 9:  # coarser tubes are not round enough for this
        ring = c * [1, 0, 1]
        ring = ring / np.linalg.norm(ring, axis=1, keepdims=True)
        assert (np.einsum("ij,ij->i", n, c - ring) > 0).all()
    elif shape != "torus":
        assert (np.einsum("ij,ij->i", n, c - a.positions.mean(axis=0)) > 0).all()
    # every record has a uv in the unit square, and unit normals
    assert (a.uvs[:, :2] >= 0).all() and (a.uvs[:, :2] <= 1).all()
    assert np.allclose(np.linalg.norm(a.normals, axis=1), 1.0, atol=1e-6)


@pytest.mark.parametrize(
    "make, hard",
    [
        (lambda: qv.create_cube(), True),
        (lambda: qv.create_cylinder(1, 2, 16), True),
        (lambda: qv.create_cone(1, 2, 16), True),
        (lambda: qv.create_sphere(1, 16, 8), False),
        (lambda: qv.create_torus(1, 0.3, 16, 8), False),
    ],
)
def test_primitives_shade_hard_only_where_faces_meet_at_an_angle(make, hard):
    mesh = make()
    a = qv.to_numpy(mesh)
    point = qv.shadow_index(mesh)
    spread = np.zeros(len(point))
    for r in range(len(point)):  # the angle between each copy and its point's first record
        spread[r] = np.dot(a.normals[r], a.normals[point[r]])
    if hard:
        assert spread.min() < 0.8  # some copies part: a hard edge
    else:
        assert spread.min() > 1 - 1e-6  # seam and pole copies agree


def test_primitives_refuse_counts_too_small_for_their_shape():
    for call, text in (
        (lambda: qv.create_sphere(1, 2, 8), "segments must be at least 3"),
        (lambda: qv.create_sphere(1, 8, 1), "rings must be at least 2"),
        (lambda: qv.create_cylinder(1, 1, 2), "segments must be at least 3"),
        (lambda: qv.create_torus(1, 0.2, 8, 2), "tube_segments must be at least 3"),
        (lambda: qv.create_plane(1, 0), "subdivisions must be at least 1"),
    ):
        with pytest.raises(ValueError, match=text):
            call()


def test_primitives_take_a_center_and_a_transform():
    box = qv.create_cube(extents=(1, 2, 3), center=(5, 0, 0))
    lo, hi = qv.bounds(box)
    np.testing.assert_allclose(lo, [4.5, -1, -1.5])
    np.testing.assert_allclose(hi, [5.5, 1, 1.5])
    flat = qv.create_sphere(1, 8, 4, transform=np.diag([1.0, 0.5, 1.0]))
    assert qv.bounds(flat)[1][1] == pytest.approx(0.5)
    assert qv.signed_volume(flat) > 0


def test_primitive_volumes_and_extrusion_pushes_out():
    assert qv.volume(qv.create_cube(1.0)) == pytest.approx(1.0)
    assert qv.volume(qv.create_cube(2.0)) == pytest.approx(8.0)
    sphere = qv.create_sphere(1.0, 32, 16)
    v = qv.volume(sphere)
    sphere.extrude_face(40, 0.2)
    assert qv.volume(sphere) > v
    assert qv.validate(sphere).winding_consistent


def test_primitive_uvs():
    plane = qv.to_numpy(qv.create_plane(2.0, 2))
    np.testing.assert_allclose(
        plane.uvs[:, :2],
        [[0, 1], [0.5, 1], [1, 1], [0, 0.5], [0.5, 0.5], [1, 0.5], [0, 0], [0.5, 0], [1, 0]],
    )
    sphere = qv.to_numpy(qv.create_sphere(1.0, 4, 2))
    assert sphere.uvs[:, 0].min() == 0 and sphere.uvs[:, 0].max() == 1
    assert sphere.uvs[0, 1] == 1 and sphere.uvs[-1, 1] == 0  # north pole at the top
    # the pole's record for each fan triangle sits halfway between its columns
    assert sphere.uvs[:4, 0].tolist() == [0.875, 0.625, 0.375, 0.125]
    cube = qv.to_numpy(qv.create_cube())  # a unit square on every face
    assert cube.uvs[:, :2].reshape(6, 4, 2).tolist() == [[[0, 0], [1, 0], [1, 1], [0, 1]]] * 6


def test_mirroring_scale_keeps_the_mesh_outward():
    cube = qv.create_cube(1.0)
    cube.scale(qv.Vector3(-1, 2, 1))
    assert qv.signed_volume(cube) == pytest.approx(2.0)
    cube.scale(qv.Vector3(-1, -1, 1))  # a rotation: no turning over
    assert qv.signed_volume(cube) == pytest.approx(2.0)


# Each edit with a Vector3 argument, called with the vector given otherwise:
# the result must be the one the Vector3 gives.
VECTOR_EDITS = {
    "translate": lambda m, v: m.translate(v),
    "scale": lambda m, v: m.scale(v),
    "translate_face": lambda m, v: m.translate_face(2, v),
    "join": lambda m, v: m.join(qv.create_cube(0.5), v),
    "add_vertex": lambda m, v: m.add_vertex(v),
}


@pytest.mark.parametrize("edit", VECTOR_EDITS)
@pytest.mark.parametrize(
    "given",
    [(1.5, -2, 0.25), [1.5, -2, 0.25], np.array([1.5, -2, 0.25]), np.array([1.5, -2, 0.25], "f4")],
    ids=["tuple", "list", "float64", "float32"],
)
def test_vector_arguments_take_three_numbers(edit, given):
    expected, got = qv.create_cube(), qv.create_cube()
    VECTOR_EDITS[edit](expected, qv.Vector3(1.5, -2, 0.25))
    VECTOR_EDITS[edit](got, given)
    assert snapshot(got) == snapshot(expected)


@pytest.mark.parametrize(
    "given, error",
    [
        ((1, 2), ValueError),
        (np.zeros((1, 3)), TypeError),
        ("xyz", TypeError),
        (object(), TypeError),
        ((1, "a", 3), ValueError),
        ((1, None, 3), TypeError),
    ],
)
def test_vector_arguments_refuse_other_values(given, error):
    mesh = qv.create_cube()
    before = snapshot(mesh)
    for edit in VECTOR_EDITS.values():
        with pytest.raises(error):
            edit(mesh, given)
    assert snapshot(mesh) == before


@pytest.mark.parametrize("factor", [2, 2.0, np.float32(2), np.array(2.0)])
def test_scale_by_one_number_scales_every_axis(factor):
    cube = qv.create_cube(1.0)
    cube.scale(factor)
    assert qv.volume(cube) == pytest.approx(8.0)
    cube.scale(-1)  # a mirror on every axis: turned over, stays outward
    assert qv.signed_volume(cube) == pytest.approx(8.0)


def test_scalar_arguments_take_numpy_numbers():
    expected, got = qv.create_cube(), qv.create_cube()
    for mesh, number in ((expected, 0.5), (got, np.float32(0.5))):
        mesh.rotate_x(number)
        mesh.rotate_y(number)
        mesh.rotate_z(number)
        mesh.scale_face(np.int64(1), number)
        mesh.extrude_face(np.int32(0), number)
    assert snapshot(got) == snapshot(expected)


def test_names_are_text():
    assert qv.Mesh(b"caf\xc3\xa9").name == "café"
    with pytest.raises(ValueError, match="must be UTF-8 text; byte 0"):
        qv.Mesh(b"\xff")
    mesh = qv.create_cube()
    with pytest.raises(ValueError, match="UTF-8"):
        mesh.name = b"\xfe"
    with pytest.raises(TypeError, match="got int"):
        mesh.name = 3
    mesh.name = "Würfel"
    assert mesh.name == "Würfel" and repr(mesh).startswith("<quarvel.Mesh 'Würfel'")
