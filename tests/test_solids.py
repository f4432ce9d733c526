"""Convex hulls and mass properties."""

import numpy as np
import pytest

import quarvel as qv

CORNERS = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], float)


def test_the_hull_of_a_cubes_corners_and_inner_points_is_the_cube():
    rng = np.random.default_rng(1)
    # inner points, and points on the cube's faces and edges, which add nothing
    on_faces = [[0.5, 0.5, 0], [0.5, 0, 0.5], [0.3, 0.7, 1], [0, 0.5, 0], [1, 1, 0.25]]
    points = np.vstack([rng.uniform(0.01, 0.99, (500, 3)), on_faces, CORNERS])
    hull = qv.convex_hull(points)
    positions = qv.to_numpy(hull).positions
    assert sorted(map(tuple, positions)) == sorted(map(tuple, CORNERS))
    assert hull.face_count == 12 and qv.is_watertight(hull) and qv.is_winding_consistent(hull)
    assert qv.signed_volume(hull) == pytest.approx(1.0)


def test_the_hull_of_a_mesh_holds_all_its_vertices_and_is_convex():
    torus = qv.create_torus(1.0, 0.3, 24, 12)
    hull = qv.convex_hull(torus)
    assert qv.is_watertight(hull) and qv.signed_volume(hull) > 0
    # every vertex of the torus lies on or inside every hull face's plane
    a = qv.to_numpy(hull)
    tri = a.positions[a.face_indices.reshape(-1, 3)].astype(float)
    normals = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    heights = (qv.to_numpy(torus).positions @ normals.T) - np.einsum("ij,ij->i", normals, tri[:, 0])
    assert heights.max() < 1e-6
    # the hull of the hull is itself
    assert qv.convex_hull(hull).vertex_count == hull.vertex_count


def test_a_hull_of_many_points_on_a_sphere():
    rng = np.random.default_rng(2)
    s = rng.normal(size=(20000, 3))
    s /= np.linalg.norm(s, axis=1)[:, None]
    hull = qv.convex_hull(s)
    assert hull.vertex_count == 20000 and qv.is_watertight(hull)
    assert qv.volume(hull) == pytest.approx(4 / 3 * np.pi, rel=1e-3)


@pytest.mark.parametrize(
    ("points", "message"),
    [
        (np.zeros((0, 3)), "at least four points"),
        (CORNERS[:3], "at least four points"),
        (np.array([[0, 0, 0], [1, 1, 1], [2, 2, 2], [3, 3, 3.0]]), "on one line"),
        (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0.0], [3, 2, 0]]), "in one plane"),
        (np.vstack([CORNERS, [[np.nan, 0, 0]]]), "point 8 is not finite"),
        (np.zeros((4, 2)), r"shape \(n, 3\)"),
    ],
)
def test_hull_bad_input(points, message):
    with pytest.raises(ValueError, match=message):
        qv.convex_hull(points)


def test_hull_of_an_empty_mesh_is_refused():
    with pytest.raises(ValueError, match="at least four points"):
        qv.convex_hull(qv.Mesh("empty"))


def test_the_inertia_of_a_box_against_the_formula():
    a, b, c = 1.0, 2.0, 3.0
    box = qv.create_cube(extents=(a, b, c), center=(5.0, -2.0, 7.0))
    mp = qv.mass_properties(box, density=2.0)
    mass = a * b * c * 2.0
    assert mp.volume == pytest.approx(6.0) and mp.mass == pytest.approx(mass)
    np.testing.assert_allclose(mp.center_of_mass, [5, -2, 7], atol=1e-9)
    expected = np.diag([b * b + c * c, a * a + c * c, a * a + b * b]) * mass / 12
    np.testing.assert_allclose(mp.inertia, expected, atol=1e-9)
    # turned about z by 30 degrees, the tensor turns with it
    t = np.radians(30)
    r = np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1]])
    m = np.eye(4)
    m[:3, :3] = r
    qv.transform(box, m)
    turned = qv.mass_properties(box, density=2.0)
    np.testing.assert_allclose(turned.inertia, r @ expected @ r.T, atol=1e-5)
    # wound inwards, the same solid
    inward = qv.mass_properties(qv.flip(box), density=2.0)
    np.testing.assert_allclose(inward.inertia, turned.inertia, atol=1e-9)
    assert inward.volume == pytest.approx(6.0)


def test_a_fine_spheres_mass_properties_approach_the_balls():
    mp = qv.mass_properties(qv.create_sphere(2.0, 256, 128))
    ball = 4 / 3 * np.pi * 8
    assert mp.volume == pytest.approx(ball, rel=1e-3)
    np.testing.assert_allclose(mp.center_of_mass, 0, atol=1e-6)
    np.testing.assert_allclose(mp.inertia, np.eye(3) * 0.4 * ball * 4, rtol=2e-3, atol=1e-6)


@pytest.mark.parametrize(
    ("mesh", "density", "message"),
    [
        (lambda: qv.Mesh("empty"), 1.0, "has no faces"),
        (lambda: qv.delete_faces(box := qv.create_cube(), [0]) and box, 1.0, "is open"),
        (lambda: qv.create_cube(), 0.0, "density must be a positive number"),
        (lambda: qv.create_cube(), float("nan"), "density must be a positive number"),
    ],
)
def test_mass_properties_bad_input(mesh, density, message):
    with pytest.raises(ValueError, match=message):
        qv.mass_properties(mesh(), density)
