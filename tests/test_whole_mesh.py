"""Whole-mesh measures and moves of the package: area and volume straight
from the records, rotations, transforms and mirroring scales that carry the
stored normals, and join."""

import math

import numpy as np
import pytest
from conftest import build, snapshot

import _quarvel_core as qc
import quarvel as qv

# Normals carried by a rotation against normals recomputed after it, per
# component: both are float32 unit vectors made from positions that differ
# by float rounding, so they agree to a few units of 1e-7; 1e-5 leaves room
# for vertices whose faces are nearly opposite (a cone's apex).
TOLERANCE = 1e-5


def displaced() -> qv.Mesh:
    """A torus with every point pushed along its normal by a smooth bump,
    normals recomputed over the surface (its seams shared)."""
    mesh = qv.create_torus(1.0, 0.35, 24, 12)
    a = qv.to_numpy(mesh)
    p = a.positions.astype(np.float64)
    bump = 0.05 * np.sin(3 * p[:, 0]) * np.cos(5 * p[:, 1] + p[:, 2])
    qv.set_positions(mesh, p + bump[:, None] * a.normals)
    qv.transform_faces(mesh, np.arange(mesh.face_count), np.eye(4), pivot=(0, 0, 0))
    return mesh


MESHES = {
    "cube": lambda: qv.create_cube(1.5),
    "plane": lambda: qv.create_plane(2.0, 4),
    "sphere": lambda: qv.create_sphere(1.0, 16, 8),
    "cylinder": lambda: qv.create_cylinder(0.5, 2.0, 12),
    "cone": lambda: qv.create_cone(0.7, 1.2, 10),
    "torus": lambda: qv.create_torus(1.0, 0.3, 16, 8),
    "displaced": displaced,
}


def rotation(axis: int, angle: float) -> np.ndarray:
    c, s = math.cos(angle), math.sin(angle)
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    m = np.eye(4)
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


def face_normals(mesh: qc.Mesh) -> np.ndarray:
    return np.array([[f.normal.x, f.normal.y, f.normal.z] for f in mesh.faces])


def recomputed(mesh: qv.Mesh, matrix: np.ndarray) -> qv.Mesh:
    """A copy moved by `matrix` about the origin, its normals recomputed as
    the package recomputes them (hard edges kept, seams shared)."""
    out = mesh.copy()
    qv.transform_faces(out, np.arange(out.face_count), matrix, pivot=(0, 0, 0))
    return out


@pytest.mark.parametrize("name", MESHES)
@pytest.mark.parametrize("axis", [0, 1, 2], ids=["x", "y", "z"])
def test_rotations_carry_the_normals_that_recomputing_gives(name, axis):
    mesh = MESHES[name]()
    expected = recomputed(mesh, rotation(axis, 0.7))
    getattr(mesh, "rotate_" + "xyz"[axis])(0.7)
    got, want = qv.to_numpy(mesh), qv.to_numpy(expected)
    np.testing.assert_allclose(got.positions, want.positions, atol=1e-6)
    np.testing.assert_allclose(got.normals, want.normals, atol=TOLERANCE)
    np.testing.assert_allclose(face_normals(mesh), face_normals(expected), atol=TOLERANCE)
    np.testing.assert_array_equal(got.uvs, want.uvs)


SIMILAR = {
    "rotation": rotation(0, 0.4) @ rotation(2, -1.1),
    "rotation, scale and shift": np.diag([2.5, 2.5, 2.5, 1.0]) @ rotation(1, 2.0)
    + np.array([[0, 0, 0, 1], [0, 0, 0, -2], [0, 0, 0, 3], [0, 0, 0, 0]]),
    "mirror": np.diag([1.0, -1.0, 1.0, 1.0]),
    "mirrored rotation": np.diag([-1.0, 1.0, 1.0, 1.0]) @ rotation(2, 0.9),
}


@pytest.mark.parametrize("name", MESHES)
@pytest.mark.parametrize("matrix", SIMILAR)
def test_transforms_that_keep_angles_carry_the_recomputed_normals(name, matrix):
    m = SIMILAR[matrix]
    mesh = MESHES[name]()
    before = qv.signed_volume(mesh)
    expected = recomputed(mesh, m)
    qv.transform(mesh, m)
    if np.linalg.det(m[:3, :3]) < 0:
        # transform turns the faces over; transform_faces leaves them: the
        # reference's normals come out of its faces turned inwards
        want_n, want_f = -qv.to_numpy(expected).normals, -face_normals(expected)
    else:
        want_n, want_f = qv.to_numpy(expected).normals, face_normals(expected)
    np.testing.assert_allclose(qv.to_numpy(mesh).positions, qv.to_numpy(expected).positions, 2e-6)
    np.testing.assert_allclose(qv.to_numpy(mesh).normals, want_n, atol=TOLERANCE)
    np.testing.assert_allclose(face_normals(mesh), want_f, atol=TOLERANCE)
    if name != "plane":  # a closed mesh: outward still, its volume scaled
        scale = abs(np.linalg.det(m[:3, :3]))
        assert qv.signed_volume(mesh) == pytest.approx(before * scale, rel=1e-5)


def test_hard_edges_and_seams_survive_a_rotation():
    cube = qv.create_cube()
    corner = qv.shadow_index(cube) == qv.shadow_index(cube)[0]
    cube.rotate_y(0.3)
    n = qv.to_numpy(cube).normals[corner]
    assert len(n) == 3 and abs(np.dot(n[0], n[1])) < 1e-6  # three faces' normals, apart
    sphere = qv.create_sphere(1.0, 12, 6)
    a = qv.to_numpy(sphere)
    sphere.rotate_x(1.0)
    b = qv.to_numpy(sphere)
    shadow = qv.shadow_index(sphere)
    np.testing.assert_array_equal(b.normals, b.normals[shadow])  # seam copies stay one
    assert sphere.vertex_count == len(a.positions)


@pytest.mark.parametrize(
    "matrix",
    [np.diag([1.0, 3.0, 0.5]), np.array([[1, 0.8, 0], [0, 1, 0], [0.2, 0, 1.0]])],
    ids=["stretch", "shear"],
)
def test_other_matrices_carry_normals_by_the_inverse_transpose(matrix):
    mesh = qv.create_sphere(1.0, 10, 6)
    n = qv.to_numpy(mesh).normals.astype(np.float64)
    f = face_normals(mesh)
    short = build([(0, 0, 0)], [[0]], "Short")  # a short face keeps its normal
    short.faces[0].normal = qv.Vector3(0, 0, 7)
    qv.transform(mesh, matrix)
    inverse_t = np.linalg.inv(matrix).T
    want = n @ inverse_t.T
    want /= np.linalg.norm(want, axis=1, keepdims=True)
    np.testing.assert_allclose(qv.to_numpy(mesh).normals, want, atol=1e-6)
    want_f = f @ inverse_t.T
    want_f /= np.linalg.norm(want_f, axis=1, keepdims=True)
    np.testing.assert_allclose(face_normals(mesh), want_f, atol=1e-6)


def test_zero_normals_stay_zero_and_short_faces_keep_theirs():
    mesh = qv.Mesh("Bare")
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        mesh.add_vertex(p)
    mesh.add_face([0, 1, 2])
    mesh.add_face([2])
    mesh.faces[1].normal = qv.Vector3(0, 0, 7)
    mesh.rotate_z(0.5)
    qv.transform(mesh, np.diag([-2.0, 1.0, 1.0]))
    assert not qv.to_numpy(mesh).normals.any()
    assert (mesh.faces[1].normal.x, mesh.faces[1].normal.y, mesh.faces[1].normal.z) == (0, 0, 7)
    # the core's own rotation still recomputes (the mirror turned the face
    # over, so it still faces +z)
    qc.Mesh.rotate_z(mesh, 0.0)
    np.testing.assert_allclose(qv.to_numpy(mesh).normals[:2], [[0, 0, 1]] * 2, atol=1e-6)


@pytest.mark.parametrize("factors", [(-1, 1, 1), (2, -0.5, 1), (-1, -1, -1)])
def test_a_mirroring_scale_turns_faces_over_and_carries_normals(factors):
    mesh = qv.create_cylinder(0.5, 1.0, 8)
    volume = qv.volume(mesh)
    n = qv.to_numpy(mesh).normals.astype(np.float64)
    mesh.scale(factors)
    assert qv.signed_volume(mesh) == pytest.approx(volume * abs(np.prod(factors)))
    want = n / np.array(factors)
    want /= np.linalg.norm(want, axis=1, keepdims=True)
    np.testing.assert_allclose(qv.to_numpy(mesh).normals, want, atol=1e-6)
    # every face normal still points out of the solid
    out = qv.face_centroids(mesh) - qv.to_numpy(mesh).positions.mean(axis=0)
    assert (np.einsum("ij,ij->i", face_normals(mesh), out) > 0).all()


def test_a_mirroring_scale_refuses_bad_entries_before_changing_anything():
    mesh = qv.Mesh("Bad")
    mesh.add_vertex((0, 0, 0))
    qc.Mesh.add_face(mesh, [0, 4, 0])
    before = snapshot(mesh)
    with pytest.raises(ValueError, match="scale: face 0 names vertex 4"):
        mesh.scale((-1, 1, 1))
    with pytest.raises(ValueError, match="transform: face 0 names vertex 4"):
        qv.transform(mesh, np.eye(3))
    assert snapshot(mesh) == before


# ---------------------------------------------------------------- join


def test_join_appends_records_as_they_are():
    a = qv.create_sphere(1.0, 12, 6)
    b = qv.create_cube(0.5)
    b.vertices[0].uv = qv.Vector3(0.25, 0.75, 0)
    first, second = qv.to_numpy(a), qv.to_numpy(b)
    fa, fb = face_normals(a), face_normals(b)
    a.join(b, (3, 0, 0))
    got = qv.to_numpy(a)
    np.testing.assert_array_equal(
        got.positions, np.concatenate([first.positions, second.positions + [3, 0, 0]])
    )
    # nothing is recomputed: the sphere's seams keep their shared normals
    np.testing.assert_array_equal(got.normals, np.concatenate([first.normals, second.normals]))
    np.testing.assert_array_equal(got.uvs, np.concatenate([first.uvs, second.uvs]))
    np.testing.assert_array_equal(
        got.face_indices,
        np.concatenate([first.face_indices, second.face_indices + len(first.positions)]),
    )
    np.testing.assert_array_equal(
        got.face_sizes, np.concatenate([first.face_sizes, second.face_sizes])
    )
    np.testing.assert_array_equal(face_normals(a), np.concatenate([fa, fb]))
    assert [v.index for v in a.vertices] == list(range(a.vertex_count))
    assert qv.volume(a) == pytest.approx(qv.volume(qv.create_sphere(1.0, 12, 6)) + 0.125)


def test_join_of_a_mesh_with_itself_and_of_long_faces():
    mesh = build([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0.5, 2, 0), (0, 1, 0)], [[0, 1, 2, 3, 4]])
    q = qv.Mesh("Q")
    q.join(mesh)
    q.join(q, (0, 0, 1))
    assert q.vertex_count == 10 and [list(f.indices) for f in q.faces] == [
        [0, 1, 2, 3, 4],
        [5, 6, 7, 8, 9],
    ]
    assert q.vertices[7].position.z == 1.0


def test_join_refuses_while_views_are_alive():
    mesh = qv.create_cube()
    view = qv.positions_view(mesh)
    before = snapshot(mesh)
    with pytest.raises(BufferError):
        mesh.join(qv.create_cube())
    assert snapshot(mesh) == before
    del view
    mesh.join(qv.create_cube())
    assert mesh.vertex_count == 48


# ------------------------------------------------------------ area and volume


def fan_volume(a: qv.MeshArrays) -> float:
    """The signed volume in numpy: each face fanned from its first corner."""
    p = a.positions.astype(np.float64)
    total = 0.0
    for f in range(len(a.face_offsets) - 1):
        idx = a.face_indices[a.face_offsets[f] : a.face_offsets[f + 1]]
        for k in range(1, len(idx) - 1):
            total += np.dot(p[idx[0]], np.cross(p[idx[k]], p[idx[k + 1]])) / 6
    return total


@pytest.mark.parametrize("name", MESHES)
def test_area_and_volume_match_the_faces(name):
    mesh = MESHES[name]()
    a = qv.to_numpy(mesh)
    assert qv.surface_area(mesh) == pytest.approx(qv.face_areas(mesh).sum(), rel=1e-12)
    tri = qv.to_numpy(qv.triangulate(mesh))
    t = tri.positions.astype(np.float64)[tri.face_array()]
    triangulated = 0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1)
    if name != "displaced":  # planar faces: the triangles' area, however split
        assert qv.surface_area(mesh) == pytest.approx(triangulated.sum(), rel=1e-6)
    assert qv.signed_volume(mesh) == pytest.approx(fan_volume(a), rel=1e-9, abs=1e-12)
    if name != "plane":
        assert qv.volume(mesh) == pytest.approx(fan_volume(a), rel=1e-9)
        unkept = qc.Mesh("Unkept")  # no kept shadow index: the same answer
        unkept.join(mesh, qc.Vector3(0, 0, 0))
        assert qv.volume(unkept) == qv.volume(mesh)


def test_a_bent_face_counts_its_projected_area_and_its_fan():
    # a quad with one corner lifted: its outline seen along its mean normal
    quad = build([(0, 0, 0), (1, 0, 0), (1, 1, 0.5), (0, 1, 0)], [[0, 1, 2, 3]], "Bent")
    n = np.array([-0.5, -0.5, 2.0])  # its Newell vector, twice the projected area
    assert qv.surface_area(quad) == pytest.approx(0.5 * np.linalg.norm(n))
    tri = qv.triangulate(quad)
    assert qv.surface_area(quad) < qv.surface_area(tri)
    # a bow tie's two loops run opposite ways: they cancel, as in face_areas
    bowtie = build([(0, 0, 0), (1, 1, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2, 3]], "Bowtie")
    assert qv.surface_area(bowtie) == 0.0 == qv.face_areas(bowtie)[0]


@pytest.mark.parametrize("start", range(6))
def test_volume_is_exact_from_any_first_corner_of_a_concave_cap(start):
    # an L-shaped prism; from some first corners the caps' fans leave the L
    bottom = [(0, 0, 0), (4, 0, 0), (4, 2, 0), (2, 2, 0), (2, 4, 0), (0, 4, 0)]
    top = [(x, y, 3.0) for x, y, _ in bottom]
    order = [(start + k) % 6 for k in range(6)]
    faces = [[i + 6 for i in order], [order[-k] for k in range(6)]]
    faces += [[i, (i + 1) % 6, (i + 1) % 6 + 6, i + 6] for i in range(6)]
    mesh = build(bottom + top, faces, "L")
    assert qv.edge_counts(mesh).boundary == 0
    assert qv.volume(mesh) == pytest.approx(36.0, rel=1e-12)
    assert qv.signed_volume(mesh) == pytest.approx(36.0, rel=1e-12)
    assert qv.surface_area(mesh) == pytest.approx(2 * 12 + 3 * 16, rel=1e-12)


@pytest.mark.parametrize("fn", [qv.surface_area, qv.signed_volume, qv.volume])
def test_measures_refuse_bad_entries(fn):
    mesh = build([(0, 0, 0)], [[0, 3, 0]], "Bad")
    with pytest.raises(ValueError, match="face 0 names vertex 3, but mesh 'Bad' has 1"):
        fn(mesh)


def test_volume_counts_edges_as_edge_counts_does():
    two = qv.create_cube()
    two.join(qv.create_cube())  # the same cube twice: every edge has four faces
    assert qv.edge_counts(two).non_manifold == 12
    with pytest.raises(ValueError, match="12 edges of three faces or more"):
        qv.volume(two)
    fan = qv.create_cone(1.0, 1.0, 40)  # a crowded point: the cap's centre
    qv.delete_faces(fan, [0])
    c = qv.edge_counts(fan)
    with pytest.raises(ValueError, match=f"is open \\({c.boundary} edges on its boundary\\)"):
        qv.volume(fan)
