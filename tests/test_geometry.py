"""Inspection and clean-up functions, and the conversions to other libraries."""

import math

import numpy as np
import pytest
from conftest import build, snapshot, xyz

import _quarvel_core as qc
import quarvel as qv

# A unit cube wound outwards on every face (unlike the generated cube, whose
# opposite faces share one winding).
OUT_CUBE = (
    [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)],
    [[0, 3, 2, 1], [4, 5, 6, 7], [0, 4, 7, 3], [1, 2, 6, 5], [0, 1, 5, 4], [3, 7, 6, 2]],
)


def test_bounds_area_and_volume():
    cube = build(*OUT_CUBE)
    lo, hi = qv.bounds(cube)
    assert lo.tolist() == [0, 0, 0] and hi.tolist() == [1, 1, 1]
    assert qv.surface_area(cube) == pytest.approx(6.0)
    assert qv.signed_volume(cube) == pytest.approx(1.0)
    assert qv.signed_volume(qv.flip(cube)) == pytest.approx(-1.0)
    sphere = qv.create_sphere(2.0, 64, 32)  # wound outwards
    assert qv.signed_volume(sphere) > 0
    assert qv.volume(sphere) == pytest.approx(4 / 3 * math.pi * 8, rel=0.01)
    assert qv.surface_area(sphere) == pytest.approx(4 * math.pi * 4, rel=0.01)
    with pytest.raises(ValueError, match="no vertices"):
        qv.bounds(qv.Mesh("empty"))


def test_area_and_volume_of_every_face_size_match_their_rows_and_a_triangulation():
    # a triangle, a bent quad, a concave pentagon: the one pass over the
    # records against the per-face rows and the fans of a triangulation
    mesh = build(
        [(0, 0, 0), (2, 0, 0), (0, 2, 1), (3, 0, 0), (5, 0, 1), (5, 2, 0), (3, 2, 2), (6, 0, 0)]
        + [(8, 0, 0), (8, 3, 0), (7, 1, 0), (6, 3, 0)],
        [[0, 1, 2], [3, 4, 5, 6], [7, 8, 9, 10, 11]],
    )
    assert qv.surface_area(mesh) == pytest.approx(qv.face_areas(mesh).sum(), rel=1e-12)
    planar = build(*OUT_CUBE)
    tri = qv.triangulate(planar)
    assert qv.signed_volume(planar) == pytest.approx(qv.signed_volume(tri), rel=1e-12)
    bent = qv.create_sphere(1.0, 24, 12)
    qv.positions_view(bent)[:, 0] *= np.linspace(1.0, 1.3, bent.vertex_count, dtype=np.float32)
    # a bent quad counts as its fan from the first corner, as the triangles do
    fans = bent.copy()
    fans.clear()
    for v in bent.vertices:
        fans.add_vertex(v.position)
    for f in bent.faces:
        i = f.indices
        for k in range(1, len(i) - 1):
            fans.add_face([i[0], i[k], i[k + 1]])
    assert qv.signed_volume(bent) == pytest.approx(qv.signed_volume(fans), rel=1e-12)


def test_kept_edge_counts_go_stale_with_any_edit():
    """volume and edge_counts keep the counts of the faces they saw; an edit
    made any way (the core's methods, a view, the faces) is seen."""
    cube = qv.flat_shaded(build(*OUT_CUBE))  # four records of its own per face
    assert qv.volume(cube) == pytest.approx(1.0) and qv.is_watertight(cube)
    assert qv.volume(cube) == pytest.approx(1.0)  # from the kept counts
    qc.Mesh.translate_face(cube, 0, qc.Vector3(0, 0, -0.5))  # face 0 comes away
    with pytest.raises(ValueError, match=r"open \(8 edges on its boundary\)"):
        qv.volume(cube)
    assert qv.edge_counts(cube).boundary == 8
    qc.Mesh.translate_face(cube, 0, qc.Vector3(0, 0, 0.5))
    assert qv.volume(cube) == pytest.approx(1.0)
    qv.positions_view(cube)[0] += 0.25  # one corner of face 0 comes loose
    assert not qv.is_watertight(cube)
    qv.positions_view(cube)[0] -= 0.25
    assert qv.is_watertight(cube) and qv.is_winding_consistent(cube)
    # the same corners read backwards: the one face is turned over
    first = list(cube.faces[0].indices)
    turned = qv.Mesh("Turned")
    turned.join(
        build(
            [xyz(v.position) for v in cube.vertices],
            [first[::-1]] + [list(f.indices) for f in list(cube.faces)[1:]],
        )
    )
    vars(turned)["_edge_counts"] = vars(cube)["_edge_counts"]
    assert qv.edge_counts(turned).inconsistent == 4
    for junk in ((), ("x", 1, 2, 3, 4), (1 << 70, 0, 0, 0, 0), 7):
        vars(cube)["_edge_counts"] = junk
        assert qv.volume(cube) == pytest.approx(1.0)


def test_validate_reports_each_kind_of_problem():
    mesh = build(
        [(0, 0, 0), (1, 0, 0), (0, 1, 0), (2, 2, 2), (3, 3, 3)],
        [[0, 1, 2], [0, 0, 1], [1, 2], [0, 9, 1, -2]],
        "Odd",
    )
    report = qv.validate(mesh)
    assert report.invalid_entries == [(3, 1, 9), (3, 3, -2)]
    assert report.degenerate_faces == [1, 2]
    assert report.unused_vertices == [3, 4]
    assert not report.ok and report.summary() == (
        "2 invalid face entries, 2 degenerate faces, 2 unused vertices"
    )
    assert qv.validate(qv.create_torus()).ok
    for func in (
        qv.surface_area,
        qv.signed_volume,
        qv.volume,
        qv.edge_counts,
        qv.weld,
        qv.triangulate,
        qv.flip,
        qv.flat_shaded,
    ):
        with pytest.raises(ValueError, match="face 3 names vertex 9, but mesh 'Odd' has 5"):
            func(mesh)


def test_weld_merges_close_vertices_and_keeps_faces():
    sphere = qv.create_sphere(1.0, 16, 8)
    welded = qv.weld(sphere, 1e-5)
    # poles collapse to one vertex each and the seam column joins the first
    assert welded.vertex_count == 16 * 7 + 2
    assert welded.face_count == sphere.face_count
    assert qv.surface_area(welded) == pytest.approx(qv.surface_area(sphere), rel=1e-6)
    assert xyz(welded.vertices[0].position) == (0, 1, 0)
    with pytest.raises(ValueError, match="tolerance"):
        qv.weld(sphere, 0)


def test_triangulate_flip_and_flat_shading_leave_the_input_alone():
    mesh = build(
        [(0, 0, 0), (2, 0, 0), (3, 1, 0), (1, 2, 0), (-1, 1, 0)], [[0, 1, 2, 3, 4], [0, 1]]
    )
    before = snapshot(mesh)
    tri = qv.triangulate(mesh)
    assert tri.face_count == 3 and all(len(f.indices) == 3 for f in tri.faces)
    assert qv.surface_area(tri) == pytest.approx(qv.surface_area(mesh)) == pytest.approx(5.0)
    flipped = qv.flip(mesh)
    assert [f.indices for f in flipped.faces] == [[0, 4, 3, 2, 1], [0, 1]]
    assert xyz(flipped.faces[0].normal) == (0, 0, -1)
    assert snapshot(mesh) == before

    cube = qv.create_cube()
    flat = qv.flat_shaded(cube)
    assert (flat.vertex_count, flat.face_count) == (24, 6)

    for k, face in enumerate(flat.faces):
        assert face.indices == [4 * k + j for j in range(4)]
        for e in face.indices:
            assert xyz(flat.vertices[e].normal) == xyz(face.normal)


def test_triangulate_of_a_large_mesh_gives_the_exporters_triangles():
    """Large enough for the vertices to be copied while the faces are split:
    the triangles are those the file writers make from the flat arrays."""
    from quarvel import _exchange

    t = np.linspace(0, 2 * np.pi, 12, endpoint=False)
    r = np.where(np.arange(12) % 2 == 0, 1.0, 0.45)
    star = np.stack([r * np.cos(t), r * np.sin(t), np.zeros(12)], 1)
    count = 21_000
    positions = (star[None] + np.arange(count)[:, None, None] * [3.0, 0, 0]).reshape(-1, 3)
    mesh = qv.from_numpy(positions, np.arange(12 * count).reshape(count, 12), "Stars")
    tri = qv.triangulate(mesh)
    a = qv.to_numpy(mesh)
    expected, _, fanned = _exchange.triangulate(a.positions, a.face_indices, a.face_offsets)
    assert fanned == 0 and np.array_equal(qv.to_numpy(tri).face_array(), expected)
    assert np.array_equal(qv.to_numpy(tri).positions, a.positions)
    assert qv.surface_area(tri) == pytest.approx(qv.surface_area(mesh))


def test_triangulate_copies_the_vertex_records_and_gives_each_triangle_its_normal():
    sphere = qv.create_sphere(1.0, 8, 6)
    qv.set_uvs(sphere, np.random.default_rng(1).random((sphere.vertex_count, 2)))
    tri = qv.triangulate(sphere)
    before, after = qv.to_numpy(sphere), qv.to_numpy(tri)
    for field in ("positions", "normals", "uvs"):
        assert np.array_equal(getattr(before, field), getattr(after, field))
    assert tri.name == sphere.name and tri.face_count == 80  # 16 fan triangles, 32 quads
    sizes = qv.face_sizes(sphere)
    assert qv.triangle_source(sphere).tolist() == np.repeat(np.arange(48), sizes - 2).tolist()
    for f in tri.faces:
        a, b, c = (np.array(xyz(tri.vertices[i].position)) for i in f.indices)
        n = np.cross(b - a, c - a)
        if np.linalg.norm(n) > 1e-9:
            assert np.allclose(xyz(f.normal), n / np.linalg.norm(n), atol=1e-6)
    # a repeated corner gives a triangle without area, and a zero normal
    flat = qv.triangulate(build([(0, 0, 0), (1, 0, 0), (1, 1, 0)], [[0, 1, 1, 2]]))
    assert sorted(xyz(f.normal) for f in flat.faces) == [(0, 0, 0), (0, 0, 1)]
    empty = qv.triangulate(qv.Mesh("empty"))
    assert (empty.name, empty.vertex_count, empty.face_count) == ("empty", 0, 0)
    with pytest.raises(ValueError, match="triangulate: face 1 names vertex 7, but mesh"):
        qv.triangulate(build([(0, 0, 0), (1, 0, 0), (1, 1, 0)], [[0, 1, 2], [0, 7, 1]]))


def test_trimesh_round_trip():
    trimesh = pytest.importorskip("trimesh")
    mesh = qv.create_cylinder(1.0, 2.0, 8)
    tm = qv.to_trimesh(mesh)
    assert isinstance(tm, trimesh.Trimesh)
    assert len(tm.faces) == sum(len(f.indices) - 2 for f in mesh.faces)
    np.testing.assert_allclose(tm.vertices, [xyz(v.position) for v in mesh.vertices], atol=1e-7)
    back = qv.from_trimesh(tm)
    assert back.name == "Cylinder" and back.vertex_count == mesh.vertex_count


def test_pyvista_round_trip_keeps_polygons():
    pytest.importorskip("pyvista")
    mesh = qv.create_cone(1.0, 2.0, 5)
    poly = qv.to_pyvista(mesh)
    assert poly.n_points == mesh.vertex_count and poly.n_cells == mesh.face_count
    back = qv.from_pyvista(poly, "Cone")
    assert [f.indices for f in back.faces] == [f.indices for f in mesh.faces]


def _poly(faces, points=5):
    """What from_pyvista reads of a PolyData: its points and flat cell array."""
    from types import SimpleNamespace

    return SimpleNamespace(points=np.eye(points, 3), faces=np.asarray(faces))


def test_from_pyvista_reads_mixed_cells():
    mesh = qv.from_pyvista(_poly([3, 0, 1, 2, 4, 1, 2, 3, 4, 1, 4, 2, 0, 3]))
    assert [f.indices for f in mesh.faces] == [[0, 1, 2], [1, 2, 3, 4], [4], [0, 3]]
    assert qv.from_pyvista(_poly(np.empty(0, np.int64))).face_count == 0


@pytest.mark.parametrize(
    "faces, message",
    [
        ([3, 0, 1, 2, -1], r"cell 1 \(entry 4\) has -1 points"),  # looped for ever
        ([3, 0, 1, 2, 0, 3, 1, 2, 3], r"cell 1 \(entry 4\) has 0 points"),
        ([3, 0, 1, 2, -7, 1, 2], "has -7 points"),  # would step back
        ([4, 0, 1, 2], r"cell 0 \(entry 0\) has 4 points, but only 3 entries follow"),
        ([3, 0, 1, 2, 2**62, 0], "has 4611686018427387904 points, but only 1 entry follows"),
    ],
)
def test_from_pyvista_refuses_bad_cell_arrays(faces, message):
    with pytest.raises(ValueError, match=message):
        qv.from_pyvista(_poly(faces))


def test_missing_optional_library_names_the_extra(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "trimesh", None)  # import fails
    with pytest.raises(ImportError, match=r"pip install 'quarvel\[trimesh\]'"):
        qv.to_trimesh(qv.create_cube())
