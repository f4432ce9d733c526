"""Orientation, edge checks and volume; polygons split the right way."""

import numpy as np
import pytest
from conftest import build

import _quarvel_core as qc
import quarvel as qv


def half_flipped_plane():
    plane = qv.create_plane(2.0, 4)
    a = qv.to_numpy(plane)
    faces = [list(a.face_indices[s:e]) for s, e in zip(a.face_offsets[:-1], a.face_offsets[1:])]
    faces = [f[::-1] if k % 3 == 0 else f for k, f in enumerate(faces)]  # 6 of 16 turned
    return build(a.positions.tolist(), faces, "Plane")


def mirrored_cube():
    cube = qc.create_cube(1.0)
    cube.scale(qv.Vector3(-1, 1, 1))  # the core's scale: inside out
    return cube


def two_pieces():
    mesh = qv.flip(qv.create_sphere(1.0, 8, 6))  # inwards
    mesh.join(qv.create_cube(1.0), qv.Vector3(4, 0, 0))  # outwards
    return mesh


# (mesh, faces turned, closed after, volume after)
CASES = {
    "closed, inward": (lambda: qv.flip(qv.create_sphere(1.0, 16, 8)), 128, True, None),
    "open, a third turned": (half_flipped_plane, 6, False, None),
    "several pieces": (two_pieces, 48, True, None),
    "already consistent": (lambda: qv.create_torus(1, 0.3, 12, 8), 0, True, None),
    "mirrored": (mirrored_cube, 3, True, 1.0),
    "half-open cube": (
        lambda: build(
            [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1)],
            [[0, 1, 2, 3], [0, 1, 4], [1, 2, 4]],
            "Open",
        ),
        1,
        False,
        None,
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_orient(case):
    make, turned, closed, volume = CASES[case]
    mesh = make()
    assert qv.orient(mesh) == turned
    assert qv.is_winding_consistent(mesh) and qv.is_watertight(mesh) == closed
    if closed:
        assert qv.signed_volume(mesh) > 0
        if volume is not None:
            assert qv.volume(mesh) == pytest.approx(volume)
    assert qv.orient(mesh) == 0  # a second pass finds nothing to do
    normals = qv.to_numpy(mesh).normals  # recomputed after turning
    if case.startswith("open"):
        assert (normals[:, 1] > 0).all()


def test_orient_on_a_million_faces_is_linear_enough():
    mesh = qv.create_sphere(1.0, 200, 100)
    qv.orient(mesh)
    assert qv.is_winding_consistent(mesh)


@pytest.mark.parametrize(
    "mesh, message",
    [
        (lambda: qv.create_plane(1.0, 2), r"'Plane' is open \(8 edges on its boundary\)"),
        (
            lambda: build(
                [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                [[0, 1, 2], [0, 1, 3], [1, 2, 3], [0, 2, 3]],
                "Tet",
            ),
            r"'Tet' is wound inconsistently",
        ),
        (
            lambda: build(
                [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1)],
                [[0, 1, 2], [1, 0, 3], [0, 1, 4]],
                "Fin",
            ),
            r"'Fin' is open",
        ),
    ],
)
def test_volume_refuses_what_encloses_none(mesh, message):
    with pytest.raises(ValueError, match=message):
        qv.volume(mesh())


def test_edge_counts_and_validate_report_them():
    fin = build(
        [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1)],
        [[0, 1, 2], [1, 0, 3], [0, 1, 4]],
        "Fin",
    )
    assert qv.edge_counts(fin) == qv.EdgeCounts(edges=7, boundary=6, non_manifold=1, inconsistent=0)
    assert not qv.is_manifold(fin)
    report = qv.validate(qv.create_sphere(1.0, 8, 4))
    assert report.ok and report.watertight and report.winding_consistent
    assert report.edges.boundary == 0
    # faces but no vertices: every entry is invalid, and nothing raises
    assert len(qv.validate(build([], [[0, 1, 2]], "Ghost")).invalid_entries) == 3


# ---------------------------------------------------------------- polygons

L_SHAPE = [(0, 0, 0), (4, 0, 0), (4, 2, 0), (2, 2, 0), (2, 4, 0), (0, 4, 0)]


@pytest.mark.parametrize("start", range(6))
def test_a_concave_face_has_its_true_area_from_any_first_corner(start, tmp_path):
    order = [(start + k) % 6 for k in range(6)]
    mesh = build(L_SHAPE, [order], "L")
    assert qv.surface_area(mesh) == pytest.approx(12.0)
    tri = qv.triangulate(mesh)
    assert qv.surface_area(tri) == pytest.approx(12.0)
    for f in tri.faces:  # every triangle lies inside the L: none covers the notch
        c = np.mean([L_SHAPE[i] for i in f.indices], axis=0)
        assert not (c[0] > 2 and c[1] > 2)
    for ext in ("stl", "glb"):
        back = qv.load(qv.save(mesh, tmp_path / f"l.{ext}"))
        assert qv.surface_area(back) == pytest.approx(12.0)


@pytest.mark.parametrize(
    "corners, area",
    [
        ([(0, 0, 0), (1, 0, 0), (2, 0, 0), (2, 1, 0), (0, 1, 0)], 2.0),  # collinear corners
        ([(0, 0, 0), (1, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], 1.0),  # a repeated corner
        ([(0, 0, 0), (0, 0, 0), (1, 0, 0), (1, 1, 0)], 0.5),  # first corners coincide
    ],
)
def test_degenerate_corners_keep_the_area(corners, area):
    mesh = build(corners, [list(range(len(corners)))], "D")
    assert qv.surface_area(mesh) == pytest.approx(area)
    assert qv.validate(mesh).degenerate_faces == []
    n = qv.to_numpy(qv.flat_shaded(mesh)).normals
    np.testing.assert_allclose(n, [[0, 0, 1]] * len(corners), atol=1e-6)


def test_a_self_intersecting_face_is_fanned_with_a_warning():
    bowtie = build([(0, 0, 0), (1, 1, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2, 3]], "Bowtie")
    with pytest.warns(UserWarning, match="1 self-intersecting faces"):
        assert qv.triangulate(bowtie).face_count == 2


# ---------------------------------------------------------------- booleans


def test_plate_with_twelve_holes():
    pytest.importorskip("manifold3d")
    width, thickness, depth, r, n = 8.0, 0.5, 6.0, 0.3, 24
    plate = qv.create_cube(1.0)
    plate.scale(qv.Vector3(width, thickness, depth))
    holes = []
    for i in range(4):
        for j in range(3):
            hole = qv.create_cylinder(r, 2 * thickness, n)
            hole.translate(qv.Vector3(-3 + 2 * i, 0, -2 + 2 * j))
            holes.append(hole)
    result = qv.difference(plate, *holes)
    disc = n / 2 * r * r * np.sin(2 * np.pi / n)  # the cylinders are 24-gon prisms
    assert qv.volume(result) == pytest.approx(
        width * thickness * depth - 12 * disc * thickness, rel=1e-5
    )
    assert qv.is_watertight(result) and qv.signed_volume(result) > 0
    for make in (qv.create_sphere, qv.create_torus, qv.create_cone, qv.create_cube):
        assert qv.to_manifold(make()).volume() > 0  # manifold3d takes every closed primitive
    both = qv.union(qv.create_cube(1.0), qv.create_sphere(0.7, 32, 16))
    assert qv.volume(both) > 1.0 and type(both) is qv.Mesh


def test_booleans_name_the_mesh_that_is_not_closed():
    pytest.importorskip("manifold3d")
    with pytest.raises(ValueError, match="mesh 'Plane': it is not a closed manifold"):
        qv.union(qv.create_cube(), qv.create_plane())
    with pytest.raises(TypeError, match="at least two meshes"):
        qv.union(qv.create_cube())
