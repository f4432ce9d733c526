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


def edge_lengths(mesh):
    a = qv.to_numpy(mesh)
    p = a.positions.astype(np.float64)
    t = a.face_array()
    e = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    return np.linalg.norm(p[e[:, 0]] - p[e[:, 1]], axis=1)


def test_remeshing_evens_out_a_sphere_of_slivers():
    # long thin triangles, and a pole of 96 spokes at either end
    sphere = qv.create_sphere(1.0, 96, 12)
    volume = qv.volume(sphere)
    qv.set_colors(sphere, np.ones((sphere.vertex_count, 4), np.float32))
    result = qv.remesh(sphere, 0.1)
    length = edge_lengths(sphere)
    assert ((length >= 0.05) & (length <= 0.2)).mean() >= 0.95
    assert (qv.face_sizes(sphere) == 3).all() and len(result.source) == sphere.face_count
    assert qv.is_watertight(sphere) and qv.is_manifold(sphere)
    a = qv.to_numpy(sphere)
    assert np.abs(np.linalg.norm(a.positions, axis=1) - 1).max() < 0.02
    assert abs(qv.volume(sphere) - volume) < 0.01 * volume
    assert (outward_cosines(sphere) > 0).all()
    np.testing.assert_allclose(a.colors, 1.0, atol=1e-6)  # mixes weigh one in all


def test_remeshing_follows_the_uvs_and_keeps_the_seam():
    sphere = qv.create_sphere(1.0, 48, 24)
    before = qv.to_numpy(sphere)
    qv.remesh(sphere, 0.08)
    a = qv.to_numpy(sphere)
    # a uv of the generator is a function of the position away from the
    # seam (u = 0 and u = 1 at one meridian) and the poles
    p = a.positions.astype(np.float64)
    lat = np.arccos(np.clip(p[:, 1] / np.linalg.norm(p, axis=1), -1, 1))
    inner = (lat > 0.3) & (lat < np.pi - 0.3)
    v = a.uvs[:, 1]
    v_want = before.uvs[:, 1]
    lat0 = np.arccos(np.clip(before.positions[:, 1], -1, 1))
    fit = np.polyfit(lat0, v_want, 1)  # v is linear in the latitude
    np.testing.assert_allclose(v[inner], np.polyval(fit, lat[inner]), atol=0.02)
    # the seam stays one: records at one point, u = 0 on one side and 1 on the other
    seam_u = a.uvs[:, 0][np.abs(p[:, 2]) < 1e-6]
    assert seam_u.size and set(np.round(seam_u[(p[:, 0] > 0)[np.abs(p[:, 2]) < 1e-6]])) <= {0, 1}
    # no triangle spans the whole texture across the seam
    t = a.face_array()
    span = np.ptp(a.uvs[t][:, :, 0], axis=1)
    assert span.max() < 0.5
    assert qv.is_watertight(sphere)


def test_remeshing_keeps_the_boundary_or_resamples_it():
    plane = noisy_plane(10)
    edge = boundary_mask(plane)
    before = qv.to_numpy(plane).positions[edge].copy()
    qv.remesh(plane, 0.05)
    a = qv.to_numpy(plane)
    kept = {tuple(x) for x in a.positions[boundary_mask(plane)]}
    assert {tuple(x) for x in before} <= kept  # every boundary point stays
    assert qv.edge_counts(plane).boundary == len(kept) > 40  # one loop, split where long
    assert qv.is_manifold(plane)
    assert ((edge_lengths(plane) >= 0.025) & (edge_lengths(plane) <= 0.1)).mean() >= 0.9
    loose = noisy_plane(10)
    qv.remesh(loose, 0.05, keep_boundary=False)
    b = qv.to_numpy(loose).positions
    rim = boundary_mask(loose)
    # the boundary is split along itself: on the square, in its own plane
    assert qv.edge_counts(loose).boundary > 60
    assert (np.abs(b[rim]).max(axis=1) > 0.999).all() and qv.is_manifold(loose)


def test_remeshing_keeps_hard_edges_and_materials():
    cube = qv.create_cube(2.0)
    qv.set_material_indices(cube, np.arange(6))
    qv.remesh(cube, 0.3)
    a = qv.to_numpy(cube)
    np.testing.assert_allclose(np.abs(a.positions).max(axis=1), 1.0, atol=1e-6)  # on the faces
    assert qv.is_watertight(cube)
    # every triangle keeps its side's material and flat normals
    c = qv.face_centroids(cube)
    side = np.argmax(np.abs(c), axis=1) * 2 + (
        c[np.arange(len(c)), np.argmax(np.abs(c), axis=1)] < 0
    )
    mats = a.material_indices
    assert len(set(zip(side.tolist(), mats.tolist(), strict=True))) == 6
    normals = a.normals[a.face_array()].reshape(-1, 3)
    np.testing.assert_allclose(np.abs(normals).max(axis=1), 1.0, atol=1e-5)


def welded_cube():
    """A cube of side 2 with one vertex a corner: its edges are no seams."""
    corners = np.array(np.meshgrid([-1.0, 1.0], [-1.0, 1.0], [-1.0, 1.0], indexing="ij"))
    quads = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]
    return qv.from_numpy(corners.reshape(3, -1).T, np.array(quads))


def triangles_off_the_faces(mesh):
    """How many triangles do not lie in one face of the cube: a cut corner
    or a bevelled edge makes some."""
    p = qv.to_numpy(mesh).positions[qv.to_numpy(mesh).face_array()]
    on_one = ((np.abs(np.abs(p) - 1) < 1e-6) & (np.sign(p) == np.sign(p[:, :1]))).all(axis=1)
    return int((~on_one.any(axis=1)).sum())


@pytest.mark.parametrize("length", [0.3, 0.37, 0.15])
def test_a_feature_angle_keeps_a_welded_cubes_edges_and_corners(length):
    kept = welded_cube()
    qv.remesh(kept, length, feature_angle=30.0)
    p = qv.to_numpy(kept).positions
    np.testing.assert_allclose(np.abs(p).max(axis=1), 1.0, atol=1e-6)
    assert triangles_off_the_faces(kept) == 0 and qv.is_watertight(kept)
    for corner in qv.to_numpy(welded_cube()).positions:
        assert (np.abs(p - corner).max(axis=1) < 1e-6).sum() == 1
    # points on the edges moved along them: spaced about evenly
    on_edge = p[(np.abs(np.abs(p) - 1) < 1e-6).sum(axis=1) >= 2]
    x = np.sort(on_edge[(np.abs(on_edge[:, 1] + 1) < 1e-6) & (np.abs(on_edge[:, 2] + 1) < 1e-6), 0])
    steps = np.diff(x)
    assert x[0] == -1 and x[-1] == 1 and steps.max() < 4 / 3 * length * 1.01
    # without it the edges are bevelled and the corners cut
    bevelled = welded_cube()
    qv.remesh(bevelled, length)
    assert triangles_off_the_faces(bevelled) > 0


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda m: qv.remesh(m, 0.1, feature_angle=-1.0), "feature_angle"),
        (lambda m: qv.remesh(m, 0.1, feature_angle=float("nan")), "feature_angle"),
        (lambda m: qv.remesh(m, 0.0), "target_edge_length"),
        (lambda m: qv.remesh(m, -1.0), "target_edge_length"),
        (lambda m: qv.remesh(m, float("nan")), "target_edge_length"),
        (lambda m: qv.remesh(m, float("inf")), "target_edge_length"),
        (lambda m: qv.remesh(m, 1e-9), "more than"),
        (lambda m: qv.remesh(m, 0.1, -1), "iterations"),
        (lambda m: qv.remesh(m, 0.1, 2.5), "iterations"),
        (lambda m: qv.remesh(qv.Mesh("empty"), 0.1), "no faces"),
    ],
)
def test_remesh_refuses_bad_arguments_by_name(call, message):
    with pytest.raises(ValueError, match=message):
        call(qv.create_sphere(1.0, 8, 4))


def test_remesh_refuses_broken_meshes_by_name():
    bad = qv.create_plane(2.0, 2)
    p = qv.positions_view(bad)
    p[3, 0] = np.nan
    del p
    with pytest.raises(ValueError, match="vertex 3 has a position that is not finite"):
        qv.remesh(bad, 0.5)
    dangling = qv.Mesh("dangling")
    dangling.add_vertex((0, 0, 0))
    qv.Mesh.__mro__[1].add_face(dangling, [0, 1, 2])
    with pytest.raises(ValueError, match="names vertex 1"):
        qv.remesh(dangling, 0.5)
