"""Batch modelling: extrusion, inset, deletion, subdivision, transforms,
measures and selection, on small fixtures worked out by hand."""

import numpy as np
import pytest
from conftest import build, xyz

import _quarvel_core as qc
import quarvel as qv


def faces_of(mesh):
    return [f.indices for f in mesh.faces]


def test_region_extrusion_of_a_cube_top():
    cube = qv.create_cube(1.0)
    top = np.flatnonzero(qv.select_faces(cube, normal=(0, 1, 0), max_angle=1))
    caps, sides = qv.extrude_faces(cube, top, 1.0)
    assert (cube.vertex_count, cube.face_count) == (28, 10)  # the cap's 4 records copied
    assert caps.tolist() == top.tolist() and len(sides) == 4
    p = qv.to_numpy(cube).positions
    assert sorted(set(np.round(p[:, 1], 6))) == [-0.5, 0.5, 1.5]
    assert qv.volume(cube) == pytest.approx(2.0) and qv.is_winding_consistent(cube)
    assert all(np.dot(xyz(cube.faces[s].normal), qv.face_centroids(cube)[s]) > 0 for s in sides)


def test_region_extrusion_leaves_shared_edges_without_walls():
    plane = qv.create_plane(2.0, 2)  # 4 quads, facing +y
    caps, sides = qv.extrude_faces(plane, [0, 1], 0.5)
    assert len(sides) == 6  # the two quads' outline: 6 edges, not 8
    assert qv.edge_counts(plane).non_manifold == 0
    single = qv.create_plane(2.0, 2)
    _, sides = qv.extrude_faces(single, [0, 1], 0.5, region=False)
    assert len(sides) == 8


def test_individual_extrusion_matches_the_core_one_face_at_a_time():
    ours = qv.create_sphere(1.0, 8, 6)
    theirs = qv.create_sphere(1.0, 8, 6)
    picks = [9, 20, 33]
    qv.extrude_faces(ours, picks, 0.25, region=False)
    for f in picks:
        qc.Mesh.extrude_face(theirs, f, 0.25)
    assert faces_of(ours) == faces_of(theirs)
    np.testing.assert_allclose(
        qv.to_numpy(ours).positions, qv.to_numpy(theirs).positions, atol=1e-5
    )


def test_extrusion_takes_a_distance_per_face_and_ngons():
    mesh = build(
        [(np.cos(a), 0, np.sin(a)) for a in np.linspace(0, 2 * np.pi, 7)[:-1]],
        [[5, 4, 3, 2, 1, 0]],
        "Hex",
    )  # facing +y
    qv.extrude_faces(mesh, [0], [2.0], region=False)
    assert mesh.vertex_count == 12 and mesh.face_count == 7
    assert np.allclose(qv.to_numpy(mesh).positions[6:, 1], 2.0)
    with pytest.raises(ValueError, match="one per selected face"):
        qv.extrude_faces(mesh, [0, 1], [1.0, 2.0, 3.0])


def test_inset_of_a_square_and_of_an_l_shape():
    square = qv.create_plane(1.0, 1)
    inner, border = qv.inset_faces(square, [0], 0.1)
    assert len(border) == 4
    corners = qv.to_numpy(square).positions[square.faces[int(inner[0])].indices]
    assert np.ptp(corners[:, 0]) == pytest.approx(0.8) and np.ptp(corners[:, 2]) == pytest.approx(
        0.8
    )
    assert qv.surface_area(square) == pytest.approx(1.0)
    ell = build(
        [(0, 0, 0), (4, 0, 0), (4, 2, 0), (2, 2, 0), (2, 4, 0), (0, 4, 0)], [list(range(6))], "L"
    )
    inner, _ = qv.inset_faces(ell, [0], 0.1)
    p = qv.to_numpy(ell).positions
    inside = p[ell.faces[int(inner[0])].indices]
    outside = p[:6]
    for k in range(6):  # every inner edge is 0.1 from its outer edge
        a, b, c = outside[k], outside[(k + 1) % 6], inside[k]
        d = np.linalg.norm(np.cross(b - a, c - a)) / np.linalg.norm(b - a)
        assert d == pytest.approx(0.1, abs=1e-6)


def test_delete_faces_and_vertices_compact_and_renumber():
    mesh = qv.create_plane(2.0, 2)
    face_map, vertex_map = qv.delete_faces(mesh, [0, 3])
    assert face_map.tolist() == [-1, 0, 1, -1] and mesh.face_count == 2
    assert mesh.vertex_count == 7 and (vertex_map == -1).sum() == 2
    assert all(0 <= i < 7 for f in faces_of(mesh) for i in f)
    assert [v.index for v in mesh.vertices] == list(range(7))
    mesh = qc.create_cube()
    face_map, _ = qv.delete_vertices(mesh, np.array([0]))
    assert mesh.vertex_count == 7 and mesh.face_count == 3 and (face_map == -1).sum() == 3


def test_catmull_clark_of_a_cube_and_linear_subdivision():
    cube = qv.create_cube(1.0)
    result = qv.subdivide(cube)
    # 24 corner records, 6 face points, one edge point per side of each of 12 edges
    assert (cube.vertex_count, cube.face_count) == (54, 24)
    assert result.source.tolist() == np.repeat(np.arange(6), 4).tolist()
    np.testing.assert_allclose(np.abs(qv.to_numpy(cube).positions[:24]), 5 / 18, atol=1e-6)
    assert qv.is_watertight(cube) and qv.signed_volume(cube) > 0
    quad = qv.create_plane(2.0, 1)
    qv.subdivide(quad, method="linear")
    assert quad.face_count == 4 and [0, 0, 0] in qv.to_numpy(quad).positions.tolist()
    uv = qv.to_numpy(quad).uvs
    assert uv[:, :2].min() == 0 and uv[:, :2].max() == 1 and [0.5, 0.5, 0] in uv.tolist()
    tri = build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], "T")
    qv.subdivide(tri, 2, method="linear")
    assert tri.face_count == 12 and all(len(f) == 4 for f in faces_of(tri))


@pytest.mark.parametrize("method", ["linear", "catmull-clark"])
def test_subdivision_of_a_large_mesh_follows_the_layout(method):
    """Large enough for the vertices and the faces to be made side by side:
    quad k of face f starts at corner k, runs through the edge point after
    it, the face point and the edge point before it."""
    mesh = qv.create_torus(1.0, 0.3, 260, 260)
    a = qv.to_numpy(mesh)
    quads, nv = a.face_array(), len(a.positions)
    qv.subdivide(mesh, method=method)
    b = qv.to_numpy(mesh)
    out = b.face_array().reshape(len(quads), 4, 4)
    assert np.array_equal(out[:, :, 0], quads)
    assert np.array_equal(out[:, :, 2], np.repeat(nv + np.arange(len(quads)), 4).reshape(-1, 4))
    assert np.array_equal(out[:, :, 3], np.roll(out[:, :, 1], 1, axis=1))
    corners = a.positions[quads]
    np.testing.assert_allclose(b.positions[out[:, 0, 2]], corners.mean(axis=1), atol=1e-6)
    ends = a.uvs[quads]
    np.testing.assert_allclose(b.uvs[out[:, :, 1]], (ends + np.roll(ends, -1, axis=1)) / 2)
    if method == "linear":
        mid = (corners + np.roll(corners, -1, axis=1)) / 2
        np.testing.assert_allclose(b.positions[out[:, :, 1]], mid, atol=1e-6)
        assert np.array_equal(b.positions[:nv], a.positions)
    assert np.array_equal(b.uvs[:nv], a.uvs)
    assert np.array_equal(
        np.asarray([v.index for v in mesh.vertices[::997]]), np.arange(0, len(b.positions), 997)
    )


def test_transforms_of_faces_and_of_the_whole_mesh():
    cube = qv.create_cube(2.0)
    top = np.flatnonzero(qv.select_faces(cube, normal=(0, 1, 0)))
    qv.transform_faces(cube, top, np.diag([0.5, 1, 0.5]))  # about the face's centroid
    p = qv.to_numpy(cube).positions
    assert np.abs(p[p[:, 1] > 0][:, [0, 2]]).max() == pytest.approx(0.5)
    assert np.abs(p[p[:, 1] < 0][:, [0, 2]]).max() == pytest.approx(1.0)
    qv.transform(cube, np.diag([-1.0, 1, 1, 1]))  # a mirror: still outward
    assert qv.signed_volume(cube) > 0
    with pytest.raises(ValueError, match="3 x 3 or 4 x 4"):
        qv.transform(cube, np.eye(2))


@pytest.mark.parametrize(
    "call",
    [
        lambda m, f: qv.extrude_faces(m, f, 1.0),
        lambda m, f: qv.inset_faces(m, f, 0.1),
        lambda m, f: qv.delete_faces(m, f),
        lambda m, f: qv.transform_faces(m, f, np.eye(3)),
    ],
)
def test_every_position_is_checked_first_and_empty_selections_do_nothing(call):
    mesh = qv.create_cube()
    before = qv.to_numpy(mesh)
    for bad, text in (
        ([0, 6], "face 6 does not exist: the mesh has 6 faces"),
        ([-1], "face -1 does not exist"),
    ):
        with pytest.raises(IndexError, match=text):
            call(mesh, bad)
    out = call(mesh, np.array([], np.int32))
    assert all(len(x) == 0 for x in out) if isinstance(out, tuple) else len(out) == 0
    np.testing.assert_array_equal(qv.to_numpy(mesh).positions, before.positions)
    assert mesh.face_count == 6
    call(mesh, np.zeros(6, bool))  # an empty mask


def test_measures_and_selection():
    cube = qv.create_cube(2.0)
    assert qv.face_sizes(cube).tolist() == [4] * 6
    np.testing.assert_allclose(qv.face_areas(cube), 4.0)
    n = qv.face_normals(cube)
    np.testing.assert_allclose(np.abs(n).sum(axis=1), 1.0)
    np.testing.assert_allclose((qv.face_centroids(cube) * n).sum(axis=1), 1.0)
    offsets, faces = qv.vertex_faces(cube)
    assert np.diff(offsets).tolist() == [1] * 24  # a record per face corner
    offsets, faces = qv.face_adjacency(cube)  # across the split records
    assert np.diff(offsets).tolist() == [4] * 6
    up = qv.select_faces(cube, normal=(0, 1, 0), max_angle=10)
    assert up.sum() == 1
    right_half = qv.select_faces(cube, inside=((0.5, -5, -5), (5, 5, 5)))
    assert right_half.sum() == 1
    assert qv.select_faces(cube, inside=lambda c: c[:, 2] < 0).sum() == 1


def test_batch_operations_on_several_pieces_keep_each_piece():
    mesh = qv.create_cube(1.0)
    mesh.join(qv.create_cube(1.0), qv.Vector3(3, 0, 0))
    qv.extrude_faces(mesh, qv.select_faces(mesh, normal=(0, 1, 0)), 0.5)
    assert qv.volume(mesh) == pytest.approx(3.0) and qv.is_watertight(mesh)


@pytest.mark.parametrize(
    "op",
    [
        lambda m: qv.extrude_faces(m, [0], 0.5),
        lambda m: qv.inset_faces(m, [0], 0.1),
        lambda m: qv.delete_faces(m, [0]),
        lambda m: qv.delete_vertices(m, [0]),
        lambda m: qv.subdivide(m),
    ],
)
def test_batch_operations_refuse_while_a_view_lives(op):
    mesh = qv.create_cube()
    view = qv.positions_view(mesh)
    with pytest.raises(BufferError):
        op(mesh)
    del view
    op(mesh)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda m: qv.transform(m, np.full((3, 3), np.nan)), ValueError, "finite"),
        (lambda m: qv.transform_faces(m, [0], np.eye(3), pivot=(1, 2)), ValueError, "pivot"),
        (
            lambda m: qv.transform_faces(m, [0], np.eye(3), pivot=(np.inf, 0, 0)),
            ValueError,
            "pivot",
        ),
        (lambda m: qv.subdivide(m, levels=2**40), ValueError, "levels must be an int from 0"),
        (lambda m: qv.subdivide(m, levels=True), ValueError, "levels"),
        (lambda m: qv.select_faces(m, normal=(0, 0, 0)), ValueError, "non-zero"),
    ],
)
def test_bad_arguments_are_refused_with_what_is_wrong(call, error, text):
    mesh = qv.create_cube()
    before = qv.to_numpy(mesh).positions
    with pytest.raises(error, match=text):
        call(mesh)
    np.testing.assert_array_equal(qv.to_numpy(mesh).positions, before)


def test_transform_faces_about_a_pivot():
    plane = qv.create_plane(2.0, 1)
    qv.transform_faces(plane, [0], np.diag([2.0, 1.0, 2.0]), pivot=np.array([1.0, 0.0, 1.0]))
    lo, hi = qv.bounds(plane)
    np.testing.assert_allclose(lo, [-3, 0, -3])
    np.testing.assert_allclose(hi, [1, 0, 1])
