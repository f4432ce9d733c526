"""Uniform and Poisson-disk samples on a surface."""

import numpy as np
import pytest

import quarvel as qv


def test_uniform_samples_lie_on_their_faces_spread_by_area():
    # a box of very unequal faces: 1 x 4 x 0.25
    box = qv.create_cube(extents=(1.0, 4.0, 0.25))
    s = qv.sample_surface(box, 40000, seed=1)
    a = qv.to_numpy(box)
    back = (a.positions[s.vertices] * s.barycentric[..., None]).sum(axis=1)
    np.testing.assert_allclose(back, s.point, atol=1e-6)
    assert (s.barycentric >= 0).all()
    # the share of each face follows its area
    areas = qv.face_areas(box)
    share = np.bincount(s.face, minlength=box.face_count) / len(s.face)
    np.testing.assert_allclose(share, areas / areas.sum(), atol=0.01)
    # the cube's normals are its faces'
    np.testing.assert_allclose(s.normal, qv.face_normals(box)[s.face], atol=1e-6)
    assert ((s.uv >= 0) & (s.uv <= 1)).all()
    # the same seed gives the same samples
    again = qv.sample_surface(box, 40000, seed=1)
    np.testing.assert_array_equal(again.point, s.point)


def test_sphere_samples_have_interpolated_normals_pointing_out():
    sphere = qv.create_sphere(1.0, 32, 16)
    s = qv.sample_surface(sphere, 5000, seed=2)
    radial = s.point / np.linalg.norm(s.point, axis=1)[:, None]
    assert (np.einsum("ij,ij->i", radial, s.normal) > 0.99).all()
    np.testing.assert_allclose(np.linalg.norm(s.normal, axis=1), 1.0, atol=1e-6)


def test_samples_carry_colours_interpolated_like_positions():
    # colours linear in position: interpolating them must give the same
    # linear function of the sample's point
    box = qv.create_cube(extents=(1.0, 2.0, 3.0))
    p = qv.to_numpy(box).positions.astype(np.float64)
    rgba = np.column_stack([p / [1.0, 2.0, 3.0] + 0.5, np.full(len(p), 0.25)])
    qv.set_colors(box, rgba)
    for s in (qv.sample_surface(box, 2000, seed=5), qv.sample_poisson(box, 0.2, seed=6)):
        expected = np.column_stack([s.point / [1.0, 2.0, 3.0] + 0.5, np.full(len(s.point), 0.25)])
        np.testing.assert_allclose(s.color, expected, atol=1e-6)
    assert qv.sample_surface(qv.create_cube(), 10, seed=1).color is None


def test_poisson_samples_keep_their_distance_and_cover_the_surface():
    sphere = qv.create_sphere(1.0, 32, 16)
    r = 0.1
    s = qv.sample_poisson(sphere, r, seed=3)
    d = np.linalg.norm(s.point[:, None] - s.point[None], axis=2)
    np.fill_diagonal(d, np.inf)
    assert d.min() >= r
    # maximal: nowhere on the surface is farther than about 2r from a sample
    probe = qv.sample_surface(sphere, 2000, seed=4).point
    gaps = np.linalg.norm(probe[:, None] - s.point[None], axis=2).min(axis=1)
    assert gaps.max() < 2 * r
    assert 0.5 * 4 * np.pi / (np.pi * r * r) < len(s.point) < 4 * 4 * np.pi / (np.pi * r * r)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: qv.sample_surface(qv.Mesh("e"), 10), "has no faces"),
        (lambda: qv.sample_surface(qv.create_cube(), -1), "count must be 0 or more"),
        (lambda: qv.sample_poisson(qv.Mesh("e"), 0.1), "has no faces"),
        (lambda: qv.sample_poisson(qv.create_cube(), 0.0), "radius must be a positive"),
        (lambda: qv.sample_poisson(qv.create_cube(), float("nan")), "radius must be a positive"),
        (lambda: qv.sample_poisson(qv.create_cube(), 1e-6), "too small"),
    ],
)
def test_sampling_bad_input(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_mesh_without_area_is_refused():
    flat = qv.from_numpy(np.zeros((3, 3)), np.array([[0, 1, 2]]))
    with pytest.raises(ValueError, match="no faces with area"):
        qv.sample_surface(flat, 5)
