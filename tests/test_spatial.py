"""Rays, closest points, signed distance and inside tests on the mesh's
bounding volume hierarchy."""

import numpy as np
import pytest

import _quarvel_core as qc
import quarvel as qv
from quarvel import _spatial


def grid_sheet(n=2):
    """An (n x n)-quad sheet on z = 0 over [0, n]^2, its quads wound to face +z."""
    xs, ys = np.meshgrid(np.arange(n + 1), np.arange(n + 1), indexing="xy")
    positions = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1)
    faces = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            faces.append([a, a + 1, a + n + 2, a + n + 1])
    return qv.from_numpy(positions, np.array(faces))


def down(points):
    points = np.asarray(points, float)
    return points, np.tile([0.0, 0.0, -1.0], (len(points), 1))


def test_rays_through_an_edge_or_a_vertex_hit_once():
    sheet = grid_sheet(2)
    # the middle vertex (four quads), the quads' diagonals and the edges
    # between quads, and a point inside a triangle
    origins, directions = down(
        [[1, 1, 1], [0.5, 0.5, 1], [1.5, 0.5, 1], [1, 0.5, 1], [0.5, 1, 1], [0.25, 0.7, 1]]
    )
    hits = qv.ray_hits(sheet, origins, directions)
    assert np.bincount(hits.ray, minlength=len(origins)).tolist() == [1] * len(origins)
    first = qv.ray_cast(sheet, origins, directions)
    assert first.hit.all()
    np.testing.assert_allclose(first.distance, 1.0)
    np.testing.assert_allclose(first.point, origins - [0, 0, 1])
    # the weights give back the point hit from the triangle's vertices
    positions = qv.to_numpy(sheet).positions
    back = (positions[first.vertices] * first.barycentric[..., None]).sum(axis=1)
    np.testing.assert_allclose(back, first.point, atol=1e-6)


def test_rays_along_a_cubes_edges_and_corners_cross_twice_or_not_at_all():
    cube = qv.create_cube(1.0)
    steps = np.arange(-0.75, 0.76, 0.25)
    for axis in range(3):
        a, b = np.meshgrid(steps, steps)
        origins = np.zeros((a.size, 3))
        others = [k for k in range(3) if k != axis]
        origins[:, others[0]], origins[:, others[1]] = a.ravel(), b.ravel()
        origins[:, axis] = -2.0
        directions = np.zeros_like(origins)
        directions[:, axis] = 1.0
        count = np.bincount(qv.ray_hits(cube, origins, directions).ray, minlength=a.size)
        inside = (np.abs(a) < 0.5) & (np.abs(b) < 0.5)
        on_edge = ((np.abs(a) == 0.5) & (np.abs(b) <= 0.5)) | (
            (np.abs(b) == 0.5) & (np.abs(a) <= 0.5)
        )
        assert (count[inside.ravel()] == 2).all()
        assert (count[~inside.ravel() & ~on_edge.ravel()] == 0).all()
        assert np.isin(count[on_edge.ravel()], [0, 2]).all()
    # along the main diagonal, in at one corner and out at the other
    hits = qv.ray_hits(cube, [[-1.0, -1.0, -1.0]], [[1.0, 1.0, 1.0]])
    np.testing.assert_allclose(hits.distance, [np.sqrt(3) / 2, 3 * np.sqrt(3) / 2], rtol=1e-6)


def test_a_ray_from_inside_a_closed_mesh_hits_its_inner_side():
    cube = qv.create_cube(1.0)
    first = qv.ray_cast(cube, [[0.0, 0.0, 0.0], [0.1, 0.2, 0.0]], [[1.0, 0, 0], [0, 0, -3.0]])
    np.testing.assert_allclose(first.distance, [0.5, 0.5])
    np.testing.assert_allclose(first.point, [[0.5, 0, 0], [0.1, 0.2, -0.5]], atol=1e-7)
    normals = qv.face_normals(cube)[first.face]
    np.testing.assert_allclose(normals, [[1, 0, 0], [0, 0, -1]], atol=1e-6)
    assert np.bincount(qv.ray_hits(cube, [[0.0, 0, 0]], [[0, 1.0, 0]]).ray).tolist() == [1]
    # beyond max_distance nothing is hit
    assert not qv.ray_cast(cube, [[0.0, 0, 0]], [[1.0, 0, 0]], max_distance=0.4).hit.any()


def analytic_torus(points, main=1.0, tube=0.4):
    ring = np.hypot(points[:, 0], points[:, 2]) - main
    return np.hypot(ring, points[:, 1]) - tube


def test_contains_and_signed_distance_on_a_torus_against_the_analytic_torus():
    torus = qv.create_torus(1.0, 0.4, 128, 64)
    # the facets lie inside the true torus by at most the sagitta of each circle
    faceting = 0.4 * (1 - np.cos(np.pi / 64)) + 1.4 * (1 - np.cos(np.pi / 128)) + 1e-5
    rng = np.random.default_rng(7)
    points = rng.uniform([-1.6, -0.6, -1.6], [1.6, 0.6, 1.6], (20000, 3))
    exact = analytic_torus(points)
    inside = qv.contains(torus, points)
    clear = np.abs(exact) > faceting
    assert (inside[clear] == (exact[clear] < 0)).all()
    assert inside.sum() > 1000
    sd = qv.signed_distance(torus, points)
    assert np.abs(sd - exact).max() <= faceting
    assert ((sd < 0) == inside).all()
    # the closest points lie on the surface, at the distance given
    closest = qv.closest_point(torus, points)
    np.testing.assert_allclose(np.abs(sd), closest.distance)
    np.testing.assert_allclose(
        np.linalg.norm(closest.point - points, axis=1), closest.distance, rtol=1e-5, atol=1e-6
    )
    assert np.abs(analytic_torus(closest.point)).max() <= faceting


def test_closest_point_names_the_face_and_weights_of_its_triangle():
    sphere = qv.create_sphere(1.0, 24, 12)
    rng = np.random.default_rng(3)
    points = rng.normal(size=(500, 3)) * 1.5
    found = qv.closest_point(sphere, points)
    positions = qv.to_numpy(sphere).positions
    back = (positions[found.vertices] * found.barycentric[..., None]).sum(axis=1)
    np.testing.assert_allclose(back, found.point, atol=1e-6)
    assert (found.barycentric >= -1e-6).all()
    np.testing.assert_allclose(found.barycentric.sum(axis=1), 1.0, atol=1e-6)
    # every triangle's vertices are corners of the face it names
    a = qv.to_numpy(sphere)
    for face, corners in zip(found.face[:50], found.vertices[:50], strict=True):
        face_corners = a.face_indices[a.face_offsets[face] : a.face_offsets[face + 1]]
        assert set(corners) <= set(face_corners)
    # brute force over the triangles agrees on the distance
    tri = qv.to_numpy(qv.triangulate(sphere))
    t = tri.positions[tri.face_indices.reshape(-1, 3)]
    centroids = t.mean(axis=1)
    nearest = np.linalg.norm(points[:, None] - centroids[None], axis=2).min(axis=1)
    assert (found.distance <= nearest + 1e-6).all()


def test_the_tree_is_kept_while_the_mesh_is_unchanged_and_rebuilt_after_an_edit():
    sphere = qv.create_sphere(1.0, 16, 8)
    qv.ray_cast(sphere, [[0, 0, 5.0]], [[0, 0, -1.0]])
    kept = sphere.__dict__["_bvh"]
    assert _spatial.tree(sphere, "tree") is kept
    qv.closest_point(sphere, [[0, 0, 0.0]])
    assert sphere.__dict__["_bvh"] is kept
    sphere.translate(qc.Vector3(0, 0, 1))  # the core's own method
    hit = qv.ray_cast(sphere, [[0, 0, 5.0]], [[0, 0, -1.0]])
    assert sphere.__dict__["_bvh"] is not kept
    np.testing.assert_allclose(hit.distance, [3.0], atol=1e-6)
    # faces alone changing (same positions) also makes the tree stale
    kept = sphere.__dict__["_bvh"]
    qv.delete_faces(sphere, qv.face_normals(sphere)[:, 2] > 0.5, unused_vertices=False)
    after = qv.ray_cast(sphere, [[0, 0, 5.0]], [[0, 0, -1.0]])
    assert sphere.__dict__["_bvh"] is not kept
    assert after.distance[0] > 3.5
    # a mesh of the core's class works, without a kept tree
    core = qc.create_cube(1.0)
    assert qv.ray_cast(core, [[0, 0, 5.0]], [[0, 0, -1.0]]).hit.all()


def test_float32_input_and_empty_queries():
    cube = qv.create_cube(2.0)
    points = np.array([[0, 0, 0], [3, 0, 0]], np.float32)
    assert qv.contains(cube, points).tolist() == [True, False]
    np.testing.assert_allclose(qv.signed_distance(cube, points), [-1.0, 2.0])
    none = np.zeros((0, 3))
    assert qv.contains(cube, none).shape == (0,)
    assert qv.ray_cast(cube, none, none).distance.shape == (0,)
    assert qv.ray_hits(cube, none, none).ray.shape == (0,)
    assert qv.closest_point(cube, none).point.shape == (0, 3)


def open_box():
    box = qv.create_cube(1.0)
    qv.delete_faces(box, [0])
    return box


QUERIES = {
    "ray_cast": lambda m, p: qv.ray_cast(m, p, np.ones_like(p)),
    "ray_hits": lambda m, p: qv.ray_hits(m, p, np.ones_like(p)),
    "closest_point": qv.closest_point,
    "contains": qv.contains,
    "signed_distance": qv.signed_distance,
}
GOOD = np.zeros((2, 3))


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize(
    ("mesh", "points", "error", "message"),
    [
        (lambda: qv.Mesh("empty"), GOOD, ValueError, "has no faces"),
        (lambda: qv.create_cube(), np.array([[0, 0, 0], [np.nan, 0, 0]]), ValueError, "row 1"),
        (lambda: qv.create_cube(), np.array([[np.inf, 0, 0]]), ValueError, "not finite"),
        (lambda: qv.create_cube(), np.zeros((2, 2)), ValueError, r"shape \(n, 3\)"),
        (lambda: qv.create_cube(), np.zeros(3), ValueError, r"shape \(n, 3\)"),
        (lambda: qv.create_cube(), np.array([["a", "b", "c"]]), TypeError, "float array"),
    ],
)
def test_bad_input_is_refused_with_a_clear_error(name, mesh, points, error, message):
    with pytest.raises(error, match=message):
        QUERIES[name](mesh(), points)


@pytest.mark.parametrize("query", [qv.ray_cast, qv.ray_hits])
def test_rays_of_zero_length_or_mismatched_are_refused(query):
    cube = qv.create_cube()
    with pytest.raises(ValueError, match="direction 1 has zero length"):
        query(cube, GOOD, np.array([[1.0, 0, 0], [0, 0, 0]]))
    with pytest.raises(ValueError, match="2 origins but 1 directions"):
        query(cube, GOOD, np.ones((1, 3)))


def test_ray_cast_names_the_first_bad_ray_of_a_large_batch():
    # rays are checked as they are traced, in blocks on two threads; the
    # error still names the first bad row, a number not finite ahead of a
    # direction of zero length, and huge finite numbers are no fault
    sphere = qv.create_sphere(1.0, 32, 16)
    origins, directions = np.zeros((5000, 3)), np.ones((5000, 3))
    origins[0] = (1e308, 1e308, 1e308)
    directions[1000] = 0.0
    directions[4000, 1] = np.nan
    origins[3000, 2] = -np.inf
    with pytest.raises(ValueError, match="origins: row 3000 is not finite"):
        qv.ray_cast(sphere, origins, directions)
    origins[3000, 2] = 0.0
    with pytest.raises(ValueError, match="directions: row 4000 is not finite"):
        qv.ray_cast(sphere, origins, directions)
    directions[4000, 1] = 1.0
    with pytest.raises(ValueError, match="direction 1000 has zero length"):
        qv.ray_cast(sphere, origins, directions)
    directions[1000] = 1.0
    hits = qv.ray_cast(sphere, origins, directions)
    assert not hits.hit[0] and hits.hit[1:].all()


@pytest.mark.parametrize("query", [qv.contains, qv.signed_distance])
def test_inside_needs_a_closed_mesh(query):
    with pytest.raises(ValueError, match=r"needs a closed mesh.*4 edges on its boundary"):
        query(open_box(), GOOD)
    # the open box still answers rays and closest points
    assert qv.closest_point(open_box(), GOOD).distance.tolist() == [0.5, 0.5]


def test_faces_naming_missing_vertices_are_refused():
    mesh = qc.Mesh("bad")
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        mesh.add_vertex(qc.Vector3(*p))
    mesh.add_face([0, 1, 7])
    with pytest.raises(ValueError, match="outside its vertices"):
        qv.closest_point(mesh, GOOD)


def combined(*meshes):
    """One mesh of the triangles of all `meshes`."""
    parts = [qv.to_numpy(qv.triangulate(m)) for m in meshes]
    positions, faces, offset = [], [], 0
    for a in parts:
        positions.append(a.positions)
        faces.append(a.face_array() + offset)
        offset += len(a.positions)
    return qv.from_numpy(np.concatenate(positions), np.concatenate(faces))


def parity(mesh, points, direction=(0.31, 0.52, 0.79)):
    """Inside by counting every crossing of a ray from each point."""
    directions = np.tile(direction, (len(points), 1))
    hits = qv.ray_hits(mesh, points, directions)
    crossings = np.bincount(hits.ray[hits.distance > 0], minlength=len(points))
    return crossings % 2 == 1


def test_contains_agrees_with_counting_crossings_near_and_far_from_the_surface():
    # a hollow cube (the cavity a second cube inside it) beside a torus,
    # and points anywhere, beyond the meshes too, and within 1e-5 of the
    # cubes' faces, edges and corners (but no nearer than 2e-6)
    outer, inner = qv.create_cube(2.0), qv.create_cube(1.0)
    torus = qv.create_torus(1.0, 0.3, 24, 12)
    torus.translate(qc.Vector3(3.0, 0, 0))
    mesh = combined(outer, inner, torus)
    rng = np.random.default_rng(11)
    anywhere = rng.uniform([-2, -2, -2], [5, 2, 2], (6000, 3))
    corners = rng.choice([-1.0, -0.5, 0.5, 1.0], (3000, 3))
    on_edges = corners.copy()
    on_edges[:, 0] = rng.uniform(-1, 1, 3000)
    # (a point closer than about 1e-7 to a face lies on it, in single
    # precision, and may come out either way)
    offsets = rng.uniform(2e-6, 1e-5, (6000, 3)) * rng.choice([-1, 1], (6000, 3))
    near = np.concatenate([corners, on_edges]) + offsets
    points = np.concatenate([anywhere, near])
    inside = qv.contains(mesh, points)
    np.testing.assert_array_equal(inside, parity(mesh, points))
    assert 300 < inside[:6000].sum() < 700
    assert ((qv.signed_distance(mesh, points) < 0) == inside).all()


def test_contains_of_a_closed_surface_without_volume():
    # two triangles back to back: closed, and nothing inside
    mesh = qv.from_numpy(
        np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]), np.array([[0, 1, 2], [0, 2, 1]])
    )
    rng = np.random.default_rng(5)
    points = rng.uniform(-0.5, 1.5, (5000, 3))
    assert not qv.contains(mesh, points).any()
    np.testing.assert_allclose(
        qv.signed_distance(mesh, points), closest_by_brute_force(mesh, points), rtol=1e-5
    )


def closest_by_brute_force(mesh, points):
    """The distance from each point to the nearest of the mesh's triangles,
    as the least of the distances to the triangles' planes (where the point
    lies over the triangle) and to their edges."""
    a = qv.to_numpy(qv.triangulate(mesh))
    t = a.positions[a.face_array()].astype(np.float64)
    p = points[:, None, :]
    best = np.full(len(points), np.inf)
    for i, j in [(0, 1), (1, 2), (2, 0)]:
        o, e = t[None, :, i], t[None, :, j] - t[None, :, i]
        s = np.clip(((p - o) * e).sum(-1) / (e * e).sum(-1), 0, 1)
        best = np.minimum(best, np.linalg.norm(p - o - s[..., None] * e, axis=-1).min(axis=1))
    n = np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0])
    n /= np.linalg.norm(n, axis=1)[:, None]
    h = ((p - t[None, :, 0]) * n[None]).sum(-1)
    foot = p - h[..., None] * n[None]
    over = np.ones(h.shape, bool)
    for i, j in [(0, 1), (1, 2), (2, 0)]:
        side = np.cross(t[None, :, j] - t[None, :, i], foot - t[None, :, i])
        over &= (side * n[None]).sum(-1) >= 0
    plane = np.where(over, np.abs(h), np.inf).min(axis=1)
    return np.minimum(best, plane)


def test_closest_point_agrees_with_brute_force_at_every_distance():
    # a lumpy closed surface, points from on it to far away, more of them
    # than one batch so that they are taken in their own order
    a = qv.to_numpy(qv.triangulate(qv.create_sphere(1.0, 16, 8)))
    rng = np.random.default_rng(9)
    lumpy = qv.from_numpy(
        a.positions * rng.uniform(0.8, 1.2, (len(a.positions), 1)), a.face_array()
    )
    scale = np.repeat([0.0, 0.5, 0.9, 1.1, 2.0, 10.0], 1000)[:, None]
    points = rng.normal(size=(6000, 3))
    points = points / np.linalg.norm(points, axis=1)[:, None] * scale
    found = qv.closest_point(lumpy, points)
    np.testing.assert_allclose(
        found.distance, closest_by_brute_force(lumpy, points), rtol=1e-5, atol=1e-6
    )
    np.testing.assert_allclose(
        np.linalg.norm(found.point - points, axis=1), found.distance, rtol=1e-5, atol=1e-6
    )


def test_the_first_hit_is_the_nearest_of_all_hits_on_a_deep_tree():
    # enough triangles for several levels of the tree rays walk, and rays
    # from inside and outside the sphere and torus, in every direction,
    # all inside the cube, so that every ray hits something
    sphere = qv.create_sphere(1.0, 60, 60)
    torus = qv.create_torus(1.5, 0.3, 48, 24)
    mesh = combined(sphere, qv.create_cube(6.0), torus)
    rng = np.random.default_rng(5)
    origins = rng.uniform(-2.5, 2.5, (4000, 3))
    directions = rng.normal(size=(4000, 3))
    first = qv.ray_cast(mesh, origins, directions)
    every = qv.ray_hits(mesh, origins, directions)
    nearest = np.full(len(origins), np.inf)
    np.minimum.at(nearest, every.ray, every.distance)
    assert np.array_equal(first.hit, np.isfinite(nearest))
    assert first.hit.all()
    np.testing.assert_allclose(first.distance[first.hit], nearest[first.hit], rtol=1e-6, atol=1e-9)


def test_points_on_an_edge_are_their_own_closest_points():
    # rounding puts (-1, -0.996, 1) just outside this triangle's long edge;
    # it must come back where it is, not at the far corner
    triangle = np.array(
        [[-1.0, -0.7596839666366577, 0.7612075805664062], [-1.0, -1.0, 1.0], [-1.0, -0.75, 1.0]]
    )
    one = qv.from_numpy(triangle, np.array([[0, 1, 2]]))
    t = np.linspace(0.0, 1.0, 501)[:, None]
    on_edges = np.concatenate(
        [triangle[i] + t * (triangle[j] - triangle[i]) for i, j in [(0, 1), (1, 2), (2, 0)]]
    )
    found = qv.closest_point(one, on_edges)
    assert found.distance.max() < 1e-6
    # and on every edge of a lumpy surface
    a = qv.to_numpy(qv.triangulate(qv.create_sphere(1.0, 16, 8)))
    rng = np.random.default_rng(5)
    p = a.positions * rng.uniform(0.8, 1.2, (len(a.positions), 1))
    tri = a.face_array()
    ends = p[tri[:, [0, 1, 1, 2, 2, 0]]].reshape(-1, 2, 3)
    s = rng.uniform(size=(len(ends), 1))
    assert (
        qv.closest_point(
            qv.from_numpy(p, tri), ends[:, 0] + s * (ends[:, 1] - ends[:, 0])
        ).distance.max()
        < 1e-5
    )
