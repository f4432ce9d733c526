"""Smoothing and decimation on the surface: seams stay closed, boundaries
and seams stay put where asked, volumes and shapes stay close."""

import numpy as np
import pytest

import quarvel as qv


def noisy_plane(n=30, seed=1):
    plane = qv.create_plane(2.0, n)
    p = qv.positions_view(plane)
    p[:, 1] += np.random.default_rng(seed).normal(0.0, 0.02, len(p))
    del p
    return plane


def boundary_mask(mesh):
    p = qv.to_numpy(mesh).positions
    return (np.abs(p[:, 0]) > 0.999) | (np.abs(p[:, 2]) > 0.999)


def test_smoothing_flattens_noise_and_keeps_the_boundary():
    plane = noisy_plane()
    before = qv.to_numpy(plane).positions.copy()
    moved = qv.smooth(plane, 20)
    after = qv.to_numpy(plane).positions
    edge = boundary_mask(plane)
    assert moved == (~edge).sum()
    np.testing.assert_array_equal(after[edge], before[edge])
    assert after[~edge, 1].std() < 0.5 * before[~edge, 1].std()
    free = qv.smooth(noisy_plane(), 5, pin_boundary=False)
    assert free == len(before)


def test_taubin_keeps_a_sphere_closed_and_its_volume_where_laplacian_shrinks_it():
    volumes = {}
    for method in ("taubin", "laplacian"):
        sphere = qv.create_sphere(1.0, 32, 16)
        qv.smooth(sphere, 10, method=method)
        assert qv.is_watertight(sphere) and qv.is_manifold(sphere)
        volumes[method] = qv.volume(sphere)
    full = qv.volume(qv.create_sphere(1.0, 32, 16))
    assert abs(volumes["taubin"] - full) < 0.02 * full
    assert volumes["laplacian"] < 0.9 * full


def test_creases_pin_a_boxs_edges_and_its_faces_stay_flat():
    cube = qv.create_cube(2.0)
    qv.subdivide(cube, 2, method="linear")
    p = qv.positions_view(cube)
    inner = (np.abs(p) > 0.999).sum(axis=1) == 1  # inside a face: jitter within its plane
    jitter = np.random.default_rng(2).normal(0.0, 0.05, p.shape).astype(np.float32)
    jitter[np.abs(p) > 0.999] = 0
    p[inner] += jitter[inner]
    del p
    before = qv.to_numpy(cube).positions.copy()
    qv.smooth(cube, 5, crease_angle=30)
    after = qv.to_numpy(cube).positions
    np.testing.assert_array_equal(after[~inner], before[~inner])
    assert np.abs(after[inner] - before[inner]).max() > 0.01
    np.testing.assert_allclose(np.abs(after).max(axis=1), 1.0, atol=1e-6)
    assert qv.is_watertight(cube)


def test_decimation_keeps_a_sphere_closed_outward_and_close():
    sphere = qv.create_sphere(1.0, 64, 32)
    a = qv.to_numpy(sphere)
    uvs, positions = a.uvs.copy(), a.positions.copy()
    shadow = qv.shadow_index(sphere)
    seam = np.isin(np.arange(len(shadow)), shadow[shadow != np.arange(len(shadow))])
    seam |= shadow != np.arange(len(shadow))
    volume = qv.volume(sphere)
    colours = np.random.default_rng(3).random((sphere.vertex_count, 4)).astype(np.float32)
    qv.set_colors(sphere, colours)
    qv.set_material_indices(sphere, np.arange(sphere.face_count) % 3)
    result = qv.decimate(sphere, 1000)
    assert sphere.face_count <= 1000 and len(result.source) == sphere.face_count
    assert qv.is_watertight(sphere) and qv.is_manifold(sphere)
    assert abs(qv.volume(sphere) - volume) < 0.03 * volume
    b = qv.to_numpy(sphere)
    np.testing.assert_array_equal(b.uvs, uvs[result.vertex_source])  # every vertex keeps its uvs
    np.testing.assert_array_equal(b.colors, colours[result.vertex_source])
    np.testing.assert_array_equal(b.material_indices, result.source % 3)
    kept = seam[result.vertex_source]
    np.testing.assert_array_equal(b.positions[kept], positions[result.vertex_source][kept])
    centroids = qv.face_centroids(sphere)
    assert (np.einsum("ij,ij->i", qv.face_normals(sphere), centroids) > 0).all()  # none turned over
    radius = np.linalg.norm(b.positions, axis=1)
    assert np.abs(radius - 1).max() < 0.02


def test_decimation_keeps_the_boundary_unless_asked():
    plane = noisy_plane(20)
    edge = boundary_mask(plane)
    before = qv.to_numpy(plane).positions[edge].copy()
    qv.decimate(plane, ratio=0.2)
    a = qv.to_numpy(plane)
    assert qv.edge_counts(plane).boundary == 80  # the 20 x 20 border, edge for edge
    np.testing.assert_array_equal(
        np.sort(a.positions[boundary_mask(plane)], axis=0), np.sort(before, axis=0)
    )
    loose = noisy_plane(20)
    qv.decimate(loose, ratio=0.2, keep_boundary=False)
    assert qv.edge_counts(loose).boundary < 80 and qv.is_manifold(loose)


def test_decimation_stops_at_the_error_asked():
    flat = qv.create_plane(2.0, 20)
    qv.decimate(flat, max_error=0.0)
    assert flat.face_count < 100  # a flat plane costs nothing to reduce
    sphere = qv.create_sphere(1.0, 32, 16)
    qv.decimate(sphere, max_error=0.0)
    assert sphere.face_count > 500  # every collapse on a sphere costs something


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda m: qv.smooth(m, -1), "iterations"),
        (lambda m: qv.smooth(m, 2**31), "iterations"),
        (lambda m: qv.smooth(m, 3, method="cotangent"), "method"),
        (lambda m: qv.smooth(m, 3, lam=float("nan")), "lam"),
        (lambda m: qv.smooth(m, 3, crease_angle=200), "crease_angle"),
        (lambda m: qv.decimate(m), "target_faces, ratio or max_error"),
        (lambda m: qv.decimate(m, 10, ratio=0.5), "not both"),
        (lambda m: qv.decimate(m, ratio=1.5), "ratio"),
        (lambda m: qv.decimate(m, -3), "target_faces"),
        (lambda m: qv.decimate(m, max_error=float("inf")), "max_error"),
    ],
)
def test_bad_arguments_are_named(call, message):
    with pytest.raises(ValueError, match=message):
        call(qv.create_sphere(1.0, 8, 4))


@pytest.mark.parametrize("op", [lambda m: qv.smooth(m, 2), lambda m: qv.decimate(m, 4)])
def test_broken_meshes_are_refused_by_name(op):
    bad = qv.create_plane(2.0, 2)
    p = qv.positions_view(bad)
    p[3, 0] = np.nan
    del p
    with pytest.raises(ValueError, match="vertex 3 has a position that is not finite"):
        op(bad)
    dangling = qv.Mesh("dangling")
    dangling.add_vertex((0, 0, 0))
    qv.Mesh.__mro__[1].add_face(dangling, [0, 1, 2])  # the core stores what it is given
    with pytest.raises(ValueError, match="names vertex 1"):
        op(dangling)
    empty = qv.Mesh("empty")
    op(empty)  # nothing to do
    assert empty.face_count == 0


def outward_cosines(mesh):
    """Per triangle, the cosine between its normal and the direction from
    the origin to its centre."""
    a = qv.to_numpy(mesh)
    p = a.positions.astype(np.float64)
    t = a.face_indices.reshape(-1, 3)
    n = np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]])
    c = p[t].mean(axis=1)
    return (n * c).sum(axis=1) / (np.linalg.norm(n, axis=1) * np.linalg.norm(c, axis=1))


@pytest.mark.parametrize("target", [23, 10])
def test_many_small_turns_never_turn_a_triangle_inside_out(target):
    # Each collapse may turn the triangles around it a little; added up over
    # the collapses near a triangle, the turns must not leave it facing the
    # inside of the sphere.
    sphere = qv.create_sphere(1.0, 17, 11)
    qv.decimate(sphere, target)
    assert (outward_cosines(sphere) > -1e-6).all()


@pytest.mark.parametrize("faces", [[], [[0, 1]]], ids=["no faces", "a face of two"])
def test_the_maps_fit_a_mesh_without_triangles(faces):
    mesh = qv.Mesh("points")
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        mesh.add_vertex(p)
    for f in faces:
        qv.Mesh.__mro__[1].add_face(mesh, f)
    qv.set_colors(mesh, np.ones((3, 4), np.float32))
    result = qv.decimate(mesh, 0)
    assert len(result.vertex_source) == mesh.vertex_count
    assert len(result.source) == mesh.face_count == 0


def test_a_target_beyond_any_count_collapses_nothing():
    sphere = qv.create_sphere(1.0, 8, 4)
    triangles = int(np.maximum(qv.face_sizes(sphere) - 2, 0).sum())
    result = qv.decimate(sphere, 10**30)
    assert sphere.face_count == len(result.source) == triangles
