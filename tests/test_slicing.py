"""Sections, many parallel sections and capped slices."""

import numpy as np
import pytest

import quarvel as qv


@pytest.mark.parametrize("h", [0.0, 0.3, -0.55, 0.9])
def test_the_section_of_the_sphere_at_a_height_is_a_circle(h):
    segments, rings = 64, 32
    sphere = qv.create_sphere(1.0, segments, rings)
    cut = qv.section(sphere, (0, h, 0), (0, 1, 0))
    assert len(cut.polylines) == 1 and cut.closed.tolist() == [True]
    loop = cut.polylines[0]
    np.testing.assert_allclose(loop[:, 1], h, atol=1e-6)
    r = np.hypot(loop[:, 0], loop[:, 2])
    # the faceted sphere lies inside the true one by at most its sagitta
    # along a ring and between rings
    faceting = (1 - np.cos(np.pi / segments)) + (1 - np.cos(np.pi / rings / 2)) * 2
    exact = np.sqrt(1 - h * h)
    assert np.abs(r - exact).max() <= faceting
    # counter-clockwise seen from above (+y): positive area in (z, x)
    area = 0.5 * np.sum(loop[:, 2] * np.roll(loop[:, 0], -1) - np.roll(loop[:, 2], -1) * loop[:, 0])
    assert area > 0


def test_a_plane_through_vertices_and_many_layers_at_once():
    cube = qv.create_cube(2.0)
    # through the top face's corners, and through the middle
    layers = qv.sections(cube, (0, 0, 0), (0, 0, 1), [-1.5, -1.0, 0.0, 0.5, 1.0])
    counts = [len(s.polylines) for s in layers]
    assert counts[0] == 0 and counts[2] == 1 and counts[3] == 1
    square = layers[2].polylines[0]
    assert layers[2].closed[0] and sorted(map(tuple, np.abs(square[:, :2]))) == [(1, 1)] * len(
        square
    )
    np.testing.assert_allclose(layers[3].origin, [0, 0, 0.5])
    sphere = qv.create_sphere(1.0, 48, 24)
    many = qv.sections(sphere, (0, 0, 0), (0, 1, 0), np.linspace(-0.99, 0.99, 200))
    assert all(len(s.polylines) == 1 and s.closed.all() for s in many)


def test_a_torus_section_has_two_loops_and_makes_a_ring_face(tmp_path):
    torus = qv.create_torus(1.0, 0.3, 48, 24)
    cut = qv.section(torus, (0, 0, 0), (0, 1, 0))
    assert len(cut.polylines) == 2 and cut.closed.all()
    face = cut.to_mesh()
    area = qv.surface_area(face)
    assert area == pytest.approx(np.pi * (1.3**2 - 0.7**2), rel=0.01)
    np.testing.assert_allclose(qv.face_normals(face)[0], [0, 1, 0], atol=1e-6)
    cut.save(tmp_path / "cut.svg")
    cut.save(tmp_path / "cut.txt")
    svg = (tmp_path / "cut.svg").read_text()
    assert svg.startswith("<svg") and svg.count("<path") == 2 and " Z" in svg
    text = (tmp_path / "cut.txt").read_text().splitlines()
    assert text[0].startswith("polyline ") and text[0].endswith(" closed")
    assert sum(line.startswith("polyline") for line in text) == 2


def test_an_open_mesh_gives_open_polylines():
    plane = qv.create_plane(2.0, 4)
    cut = qv.section(plane, (0.1, 0, 0), (1, 0, 0))
    assert cut.closed.tolist() == [False]
    with pytest.raises(ValueError, match="no closed polyline"):
        cut.to_mesh()


@pytest.mark.parametrize(
    "make",
    [
        lambda: qv.create_sphere(1.0, 32, 16),
        lambda: qv.create_torus(1.0, 0.4, 32, 16),
        lambda: qv.create_cube(1.0),
        lambda: qv.create_cylinder(0.5, 2.0, 12),
    ],
)
def test_a_capped_slice_of_a_closed_mesh_is_closed(make):
    mesh = make()
    whole = qv.volume(mesh)
    top = qv.slice_plane(mesh, (0.05, 0.1, 0.02), (0.2, 1.0, 0.1))
    bottom = qv.slice_plane(mesh, (0.05, 0.1, 0.02), (-0.2, -1.0, -0.1))
    for part in (top, bottom):
        assert qv.is_watertight(part) and qv.is_winding_consistent(part)
    assert qv.volume(top) + qv.volume(bottom) == pytest.approx(whole, rel=1e-5)
    # every vertex kept lies on the kept side
    n = np.array([0.2, 1.0, 0.1])
    assert ((qv.to_numpy(top).positions - [0.05, 0.1, 0.02]) @ n >= -1e-6).all()
    # uncapped, the cut is an open rim
    assert not qv.is_watertight(qv.slice_plane(mesh, (0, 0.1, 0), (0, 1, 0), cap=False))


def test_slice_keeps_uvs_interpolated_on_each_side():
    sphere = qv.create_sphere(1.0, 16, 8)
    top = qv.slice_plane(sphere, (0, 0.2, 0), (0, 1, 0), cap=False)
    a = qv.to_numpy(top)
    assert (a.positions[:, 1] >= 0.2 - 1e-6).all()
    # the new rim's uvs lie between the rings' v values
    rim = np.abs(a.positions[:, 1] - 0.2) < 1e-6
    assert rim.any() and (a.uvs[rim, 1] > 0).all() and (a.uvs[rim, 1] < 1).all()


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: qv.section(qv.Mesh("e"), (0, 0, 0), (0, 0, 1)), ValueError, "has no faces"),
        (lambda: qv.section(qv.create_cube(), (0, 0, 0), (0, 0, 0)), ValueError, "zero length"),
        (lambda: qv.section(qv.create_cube(), (np.nan, 0, 0), (0, 0, 1)), ValueError, "origin"),
        (lambda: qv.section(qv.create_cube(), (0, 0), (0, 0, 1)), ValueError, "origin"),
        (
            lambda: qv.sections(qv.create_cube(), (0, 0, 0), (0, 0, 1), [np.nan]),
            ValueError,
            "offsets",
        ),
        (lambda: qv.slice_plane(qv.Mesh("e"), (0, 0, 0), (0, 0, 1)), ValueError, "has no faces"),
        (lambda: qv.slice_plane(qv.create_cube(), (0, 0, 0), (0, np.inf, 0)), ValueError, "normal"),
    ],
)
def test_slicing_bad_input(call, error, message):
    with pytest.raises(error, match=message):
        call()
