"""Edges, loops, rings and selections of the surface; holes filled, pieces
split, mirror and spin: hand-worked shapes, and one table over the
operations for closedness, attributes at seams and bad selections."""

import math

import numpy as np
import pytest

import quarvel as qv
from quarvel import loops as qe
from quarvel import shaping


def uvs(mesh):
    return qv.to_numpy(mesh).uvs


def positions(mesh):
    return qv.to_numpy(mesh).positions


def closed(mesh):
    return qv.is_watertight(mesh) and qv.is_winding_consistent(mesh)


def half_cube():
    """The half x >= 0 of the unit cube centred on the origin, open at x = 0."""
    box = qv.create_cube(extents=(0.5, 1, 1), center=(0.25, 0, 0))
    qv.delete_faces(box, qv.select_faces(box, normal=(-1, 0, 0), max_angle=1))
    return box


def cube_without_two_faces():
    cube = qv.create_cube(1.0)
    gone = qv.select_faces(cube, normal=(0, 1, 0), max_angle=1) | qv.select_faces(
        cube, normal=(1, 0, 0), max_angle=1
    )
    qv.delete_faces(cube, gone)
    return cube


# ------------------------------------------------------------ edges, loops


def test_edges_of_the_cube_join_its_split_corners():
    cube = qv.create_cube(1.0)
    e = qe.edges(cube)
    assert cube.vertex_count == 24
    assert e.ends.shape == (12, 2)
    assert (e.counts == 2).all() and not e.boundary.any()
    shadow = qv.shadow_index(cube)
    assert set(np.unique(e.ends)) <= set(shadow.tolist())
    # every corner's edge joins its points
    p = positions(cube)
    for f in range(cube.face_count):
        corners = cube.faces[f].indices
        for k, c in enumerate(corners):
            edge = e.corner_edges[e.corner_offsets[f] + k]
            a, b = shadow[c], shadow[corners[(k + 1) % len(corners)]]
            assert sorted(e.ends[edge]) == sorted((a, b))
            assert f in e.faces_of(edge)
    assert np.allclose(np.abs(p[e.ends[:, 0]] - p[e.ends[:, 1]]).sum(axis=1), 1)


def test_the_edge_table_kept_between_calls_follows_every_change():
    def edit(mesh, look):
        qe.bevel(mesh, [0], 0.1)
        look(mesh)
        mesh.add_face([0, 1, 2])  # the core's method
        look(mesh)
        view = qv.positions_view(mesh)
        view[3] = view[0]  # two points made one through a view
        del view
        look(mesh)
        mesh.translate(qv.Vector3(1.0, 0.0, 0.0))
        return qe.edges(mesh)

    kept = edit(qv.create_cube(1.0), qe.edges)
    made = edit(qv.create_cube(1.0), lambda mesh: None)
    for a, b in zip(kept, made, strict=True):
        assert np.array_equal(a, b)
    # kept for the calls that follow, so read-only
    with pytest.raises(ValueError):
        kept.ends[0, 0] = 5


def test_loop_and_ring_around_the_sphere_cross_its_uv_seam():
    segments, rings = 12, 8
    sphere = qv.create_sphere(1.0, segments, rings)
    e = qe.edges(sphere)
    p = positions(sphere)
    a, b = p[e.ends[:, 0]], p[e.ends[:, 1]]
    # a latitude edge at the equator, and a meridian edge beside it
    equator = np.flatnonzero((np.abs(a[:, 1]) < 1e-6) & (np.abs(b[:, 1]) < 1e-6))
    loop = qe.edge_loop(sphere, int(equator[0]))
    assert loop.closed and len(loop.edges) == segments == len(loop.vertices)
    assert sorted(loop.edges.tolist()) == sorted(equator.tolist())
    assert np.allclose(p[loop.vertices][:, 1], 0, atol=1e-6)
    meridian = np.flatnonzero((np.abs(a[:, 1]) < 1e-6) != (np.abs(b[:, 1]) < 1e-6))
    ring = qe.edge_ring(sphere, int(meridian[0]))
    assert ring.closed and len(ring.edges) == segments == len(ring.faces)
    # the loop along a meridian runs from pole to pole and stops at the poles
    up = qe.edge_loop(sphere, int(meridian[0]))
    assert not up.closed and len(up.edges) == rings - 2
    # a pair of vertices names the same edge as its position
    v0, v1 = e.ends[equator[0]]
    assert qe.edge_loop(sphere, (int(v0), int(v1))).edges.tolist() == loop.edges.tolist()


def test_loops_stop_at_poles_and_boundaries_on_a_grid():
    plane = qv.create_plane(2.0, 4)
    e = qe.edges(plane)
    p = positions(plane)
    assert len(e.ends) == 40 and e.boundary.sum() == 16
    inner = int(np.flatnonzero(~e.boundary)[0])
    loop = qe.edge_loop(plane, inner)
    assert not loop.closed and len(loop.edges) == 4
    line = p[loop.vertices]
    assert np.ptp(line[:, 0]) == 0 or np.ptp(line[:, 2]) == 0  # straight across
    ring = qe.edge_ring(plane, inner)
    assert not ring.closed and len(ring.edges) == 5 and len(ring.faces) == 4
    # along the boundary, a loop runs from corner to corner
    side = qe.edge_loop(plane, int(np.flatnonzero(e.boundary)[0]))
    assert len(side.edges) == 4 and not side.closed


def test_boundary_loops_of_an_open_cube():
    cube = cube_without_two_faces()
    loops = qe.boundary_loops(cube)
    # the two missing faces share an edge: one hole of six edges
    assert [len(loop.edges) for loop in loops] == [6]
    assert len(qe.boundary_loops(qv.create_cube())) == 0
    cube = qv.create_cube()
    qv.delete_faces(cube, [0, 1] if _opposite(cube, 0, 1) else [0, _opposite_of(cube, 0)])
    assert sorted(len(loop.edges) for loop in qe.boundary_loops(cube)) == [4, 4]


def _normals(mesh):
    return qv.face_normals(mesh)


def _opposite(mesh, f, g):
    n = _normals(mesh)
    return bool(np.allclose(n[f], -n[g]))


def _opposite_of(mesh, f):
    n = _normals(mesh)
    return int(np.flatnonzero(np.all(np.isclose(n, -n[f]), axis=1))[0])


def test_selection_conversions_and_growing_on_a_grid():
    plane = qv.create_plane(2.0, 5)
    centre = qv.select_faces(plane, inside=((-0.1, -1, -0.1), (0.1, 1, 0.1)))
    assert centre.sum() == 1
    edges = qe.edge_selection(plane, faces=centre)
    assert edges.sum() == 4
    assert qe.face_selection(plane, edges=edges).tolist() == centre.tolist()
    verts = qe.vertex_selection(plane, faces=centre)
    assert verts.sum() == 4
    assert qe.face_selection(plane, vertices=verts).tolist() == centre.tolist()
    assert qe.edge_selection(plane, vertices=verts).tolist() == edges.tolist()
    assert qe.vertex_selection(plane, edges=edges).tolist() == verts.tolist()
    nine = qe.grow_faces(plane, centre)
    assert nine.sum() == 9 and qe.grow_faces(plane, centre, 2).sum() == 25
    assert qe.shrink_faces(plane, nine).tolist() == centre.tolist()
    assert qe.shrink_faces(plane, centre).sum() == 0
    assert qe.grow_vertices(plane, verts).sum() == 12  # along edges only
    assert qe.shrink_vertices(plane, qe.grow_vertices(plane, verts)).tolist() == verts.tolist()


def test_selections_take_every_copy_of_a_point():
    cube = qv.create_cube()
    top = qv.select_faces(cube, normal=(0, 1, 0), max_angle=1)
    verts = qe.vertex_selection(cube, faces=top)
    assert verts.sum() == 12  # four points, each on three faces
    assert qe.grow_faces(cube, top).sum() == 5
    assert qe.face_selection(cube, vertices=verts).tolist() == top.tolist()


# ----------------------------------------------------------- hand-worked


def test_mirror_of_half_a_cube_is_the_unit_cube():
    half = half_cube()
    assert not qv.is_watertight(half)
    result = shaping.mirror(half, "x")
    assert half.face_count == 10 and len(result.faces) == 5
    assert closed(half)
    assert qv.volume(half) == pytest.approx(1.0, abs=1e-6)
    assert result.source[result.faces].tolist() == list(range(5))
    # the points on the plane are shared; the others got one copy each
    assert len(result.vertices) == 12  # 20 vertices, 8 of them on the plane
    assert np.allclose(
        positions(half)[:, 0][result.vertices], -positions(half)[:, 0][result.vertex_source]
    )
    # flat sides stay flat: every vertex's normal is its face's
    for f in range(half.face_count):
        n = half.faces[f].normal
        for v in half.faces[f].indices:
            m = half.vertices[v].normal
            assert (m.x, m.y, m.z) == pytest.approx((n.x, n.y, n.z), abs=1e-6)


def test_solidify_of_a_plane_is_a_closed_box():
    plane = qv.create_plane(2.0, 4)
    result = shaping.solidify(plane, 0.1)
    assert result.rims == 16 and plane.face_count == 16 + 16 + 16
    assert closed(plane)
    assert qv.volume(plane) == pytest.approx(2 * 2 * 0.1, rel=1e-5)
    lo, hi = qv.bounds(plane)
    assert lo[1] == pytest.approx(-0.1) and hi[1] == pytest.approx(0.0)
    inner = result.faces[: plane.face_count - 32 + 16]
    assert np.allclose(qv.face_normals(plane)[inner[:16]], [0, -1, 0])
    assert result.source[result.faces[:16]].tolist() == list(range(16))
    # the rims are hard against the faces (their vertices face sideways)
    # and smooth along the rim
    rim = np.unique(np.concatenate([plane.faces[int(f)].indices for f in result.faces[-16:]]))
    normals = qv.to_numpy(plane).normals[rim]
    assert np.allclose(normals[:, 1], 0, atol=1e-6)
    assert np.allclose(np.linalg.norm(normals, axis=1), 1, atol=1e-5)
    outward = qv.create_plane(2.0, 2)
    shaping.solidify(outward, -0.5)
    assert closed(outward) and qv.volume(outward) == pytest.approx(2.0, rel=1e-5)
    assert qv.bounds(outward)[1][1] == pytest.approx(0.5)


def test_limited_dissolve_of_a_subdivided_plane_is_one_face():
    plane = qv.create_plane(2.0, 6)
    result = qe.limited_dissolve(plane)
    assert plane.face_count == 1 and qv.face_sizes(plane).tolist() == [4]
    assert plane.vertex_count == 4 and (result.vertex_map >= 0).sum() == 4
    assert qv.surface_area(plane) == pytest.approx(4.0, abs=1e-5)
    assert result.source.tolist() == [0] and (result.face_map >= 0).sum() == 1
    # the corners keep their uvs
    assert sorted(map(tuple, uvs(plane)[:, :2].tolist())) == [(0, 0), (0, 1), (1, 0), (1, 1)]


def test_limited_dissolve_of_a_subdivided_cube_and_a_sphere():
    cube = qv.create_cube()
    qv.subdivide(cube, 2, method="linear")
    qe.limited_dissolve(cube)
    assert cube.face_count == 6 and (qv.face_sizes(cube) == 4).all()
    assert closed(cube) and qv.volume(cube) == pytest.approx(1.0, abs=1e-6)
    sphere = qv.create_sphere(1.0, 16, 8)
    faces = sphere.face_count
    qe.limited_dissolve(sphere, 1.0)
    assert sphere.face_count == faces and closed(sphere)
    qe.limited_dissolve(sphere, 60.0)
    assert sphere.face_count < faces and closed(sphere)


def test_fill_holes_of_a_cube_with_two_faces_deleted():
    for method, faces in [("face", 1), ("fan", 4), ("triangles", 2)]:
        cube = qv.create_cube()
        for _ in range(2):
            qv.delete_faces(cube, [0])
        result = qe.fill_holes(cube, method=method)
        assert result.holes == 2 and len(result.faces) == 2 * faces
        assert closed(cube), method
        assert qv.volume(cube) == pytest.approx(1.0, abs=1e-6)
        # the new faces are flat and face out, with hard rims
        for f in result.faces:
            n = cube.faces[int(f)].normal
            for v in cube.faces[int(f)].indices:
                m = cube.vertices[v].normal
                assert (m.x, m.y, m.z) == pytest.approx((n.x, n.y, n.z), abs=1e-5)


def test_fill_holes_of_a_hole_of_six_edges():
    cube = cube_without_two_faces()
    result = qe.fill_holes(cube, method="triangles")
    assert result.holes == 1 and len(result.faces) == 4
    # the hole is bent round an edge: the triangles cut across the corner
    assert closed(cube) and 5 / 6 - 1e-6 <= qv.volume(cube) <= 1 + 1e-6
    assert qe.fill_holes(cube).holes == 0  # nothing left to fill


def test_fill_holes_max_sides_and_fan_sources():
    cube = qv.create_cube()
    qv.delete_faces(cube, [0])
    assert qe.fill_holes(cube, max_sides=3).holes == 0
    result = qe.fill_holes(cube, method="fan", max_sides=4, smooth=True)
    assert result.holes == 1 and len(result.vertices) == 1
    offsets, records, weights = result.vertex_sources
    assert offsets.tolist() == [0, 4] and np.allclose(weights, 0.25)
    centre = positions(cube)[result.vertices[0]]
    assert np.allclose(centre, positions(cube)[records].mean(axis=0))
    assert np.allclose(uvs(cube)[result.vertices[0]], uvs(cube)[records].mean(axis=0))
    assert closed(cube)


def test_spun_circle_is_the_torus():
    R, r, M, T = 1.0, 0.4, 24, 12
    torus = qv.create_torus(R, r, M, T)
    v = np.arange(T) / T * 2 * np.pi
    profile = np.stack([R + r * np.cos(v), r * np.sin(v), np.zeros(T)], axis=1)
    spun = shaping.spin(profile, axis=(0, -1, 0), steps=M, closed=True)
    assert spun.face_count == torus.face_count == M * T
    assert closed(spun)
    assert qv.volume(spun) == pytest.approx(qv.volume(torus), rel=1e-5)
    # the polygon's volume: the profile's area times the path of its centroid
    area = 0.5 * T * r * r * math.sin(2 * math.pi / T)
    assert qv.volume(spun) < 2 * math.pi * R * area
    a, b = positions(spun), positions(torus)
    gap = np.linalg.norm(a[:, None] - b[None], axis=2)
    assert gap.min(axis=1).max() < 2e-5 and gap.min(axis=0).max() < 2e-5


def test_spin_welds_the_axis_into_a_closed_sphere():
    k = 9
    t = np.linspace(-np.pi / 2, np.pi / 2, k)
    profile = np.stack([np.cos(t), np.sin(t), np.zeros(k)], axis=1)
    profile[[0, -1], 0] = 0.0
    ball = shaping.spin(profile, steps=16)
    assert closed(ball)
    assert qv.volume(ball) > 0.9 * 4 / 3 * math.pi
    sizes = qv.face_sizes(ball)
    assert (sizes == 3).sum() == 32 and (sizes == 4).sum() == 16 * (k - 3)
    half = shaping.spin(profile, angle=180, steps=8)
    assert not qv.is_watertight(half) and half.face_count == 8 * (k - 1)
    screw = shaping.spin(profile[1:-1] + [2, 0, 0], steps=32, screw=3.0)
    assert np.ptp(positions(screw)[:, 1]) == pytest.approx(3.0 + np.ptp(profile[1:-1, 1]), abs=1e-5)


def test_split_into_pieces():
    a = qv.create_cube()
    a.join(qv.create_sphere(0.5, 8, 6), (3, 0, 0))
    a.join(qv.create_cube(), (-3, 0, 0))
    pieces = qe.split(a)
    assert [p.mesh.face_count for p in pieces] == [6, 48, 6]
    assert all(isinstance(p.mesh, qv.Mesh) and closed(p.mesh) for p in pieces)
    assert pieces[2].faces.tolist() == list(range(54, 60))
    assert np.array_equal(positions(pieces[1].mesh), positions(a)[pieces[1].vertices])
    assert sum(qv.volume(p.mesh) for p in pieces) == pytest.approx(qv.volume(a), rel=1e-6)


def test_dissolving_the_inner_edges_of_a_subdivided_plane():
    for points, corners in ((False, 8), (True, 4)):
        plane = qv.create_plane(2.0, 2)
        before = _uvs_by_position(plane)
        e = qe.edges(plane)
        result = qe.dissolve_edges(plane, ~e.boundary, dissolve_vertices=points)
        assert plane.face_count == 1 and qv.face_sizes(plane).tolist() == [corners]
        assert result.faces.tolist() == [0] and result.source.tolist() == [0]
        assert result.face_map.tolist() == [0, -1, -1, -1]
        assert plane.vertex_count == corners and (result.vertex_map >= 0).sum() == corners
        assert qv.surface_area(plane) == pytest.approx(4.0, abs=1e-6)
        assert qv.face_normals(plane)[0] == pytest.approx([0, 1, 0])
        # the corners keep their uvs
        assert all(uv <= before[p] for p, uv in _uvs_by_position(plane).items())


def test_dissolving_one_edge_of_the_cube():
    cube = qv.create_cube()
    result = qe.dissolve_edges(cube, [0])
    assert sorted(qv.face_sizes(cube).tolist()) == [4, 4, 4, 4, 6]
    assert closed(cube) and qv.volume(cube) == pytest.approx(1.0, abs=1e-6)
    assert len(result.faces) == 1 and qv.face_sizes(cube)[result.faces[0]] == 6
    assert cube.vertex_count == 22  # one copy of each end of the edge went
    # the ends are left on two edges: dissolving them cuts the cube in half
    cube = qv.create_cube()
    qe.dissolve_edges(cube, [0], dissolve_vertices=True)
    assert sorted(qv.face_sizes(cube).tolist()) == [3, 3, 4, 4, 4]
    assert closed(cube) and qv.volume(cube) == pytest.approx(0.5, abs=1e-6)
    # a point of two edges only leaves its faces' outlines
    cube = qv.create_cube()
    qe.dissolve_edges(cube, [0])
    end = int(qe.edges(qv.create_cube()).ends[0, 0])
    result = qe.dissolve_vertices(cube, [end - int(end > 0)])
    assert sorted(qv.face_sizes(cube).tolist()) == [3, 4, 4, 4, 5]
    assert closed(cube) and len(result.faces) == 2


def test_dissolving_a_corner_of_the_cube_and_a_point_of_a_grid():
    cube = qv.create_cube()
    result = qe.dissolve_vertices(cube, [0])
    assert sorted(qv.face_sizes(cube).tolist()) == [4, 4, 4, 6]
    assert closed(cube) and qv.volume(cube) < 1  # the hexagon is not flat
    assert cube.vertex_count == 24 - 3 - 3  # the corner's copies, and one of each neighbour
    assert len(result.source) == 4
    plane = qv.create_plane(2.0, 4)
    centre = int(np.flatnonzero(np.abs(positions(plane)).sum(axis=1) == 0)[0])
    result = qe.dissolve_vertices(plane, [centre])
    assert plane.face_count == 13 and sorted(qv.face_sizes(plane))[-1] == 8
    assert qv.surface_area(plane) == pytest.approx(4.0, abs=1e-6)
    assert not (np.abs(positions(plane)).sum(axis=1) == 0).any()


def test_dissolving_a_patch_of_faces():
    plane = qv.create_plane(2.0, 5)
    centre = qv.select_faces(plane, inside=((-0.1, -1, -0.1), (0.1, 1, 0.1)))
    patch = qe.grow_faces(plane, centre)
    result = qe.dissolve_faces(plane, patch)
    assert plane.face_count == 25 - 8
    assert qv.face_sizes(plane)[result.faces].tolist() == [12]
    assert plane.vertex_count == 36 - 4  # the four points inside the patch went
    assert qv.surface_area(plane) == pytest.approx(4.0, abs=1e-6)
    assert result.source[result.faces[0]] == np.flatnonzero(patch)[0]
    # two patches apart are two faces; a face alone stays
    plane = qv.create_plane(2.0, 5)
    result = qe.dissolve_faces(plane, [0, 1, 5, 6, 12, 23, 24])
    assert plane.face_count == 25 - 3 - 1 and len(result.faces) == 2
    assert qv.face_sizes(plane)[result.faces].tolist() == [8, 6]


@pytest.mark.parametrize(
    "make",
    [
        lambda: qv.create_sphere(1.0, 12, 8),
        lambda: qv.create_torus(1.0, 0.3, 12, 8),
        lambda: qv.create_cylinder(1.0, 2.0, 12),
        lambda: qv.create_cube(1.0),
    ],
    ids=["sphere", "torus", "cylinder", "cube"],
)
def test_dissolving_edges_is_the_same_with_the_edge_table_kept_or_not(make):
    # With the table kept the merge reads only the faces near the edges;
    # without it, it reads the whole mesh.  Seams and refusals included.
    rng = np.random.default_rng(3)
    count = len(qe.edges(make()).ends)
    for _ in range(40):
        chosen = rng.choice(count, size=int(rng.integers(1, 7)), replace=False)
        points = bool(rng.integers(2))
        outcomes = []
        for keep in (True, False):
            mesh = make()
            if keep:
                qe.edges(mesh)
            try:
                r = qe.dissolve_edges(mesh, chosen, dissolve_vertices=points)
            except ValueError as error:
                outcomes.append(str(error))
                continue
            a = qv.to_numpy(mesh)
            outcomes.append(
                [
                    x.tolist()
                    for x in (*r, a.positions, a.normals, a.uvs, a.face_indices, a.face_offsets)
                ]
            )
        assert outcomes[0] == outcomes[1]


def test_dissolving_refuses_what_would_not_make_one_face():
    plane = qv.create_plane(2.0, 3)
    ring = np.ones(9, bool)
    ring[4] = False
    with pytest.raises(ValueError, match="face 0: the region of chosen faces around it has no"):
        qe.dissolve_faces(plane, ring)
    e = qe.edges(plane)
    around = qe.edge_selection(plane, faces=ring) & ~e.boundary
    around &= ~qe.edge_selection(plane, faces=~ring)
    with pytest.raises(ValueError, match=f"edge {np.flatnonzero(around)[0]}: the faces it joins"):
        qe.dissolve_edges(plane, around)
    assert plane.face_count == 9 and plane.vertex_count == 16
    # an edge with one face on both sides, and an edge of three faces
    mesh = qv.Mesh("Odd")
    for p in [(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1), (2, 0, 0)]:
        mesh.add_vertex(p)
    mesh.add_face([0, 1, 2, 1, 4, 3])
    twice = qe.edges(mesh).find(1, 2)
    with pytest.raises(ValueError, match=f"edge {twice} has face 0 on both sides"):
        qe.dissolve_edges(mesh, [twice])
    fan = qv.Mesh("Fan")
    for p in [(0, 0, 0), (0, 1, 0), (1, 0, 0), (-1, 0, 0), (0, 0, 1)]:
        fan.add_vertex(p)
    for tip in (2, 3, 4):
        fan.add_face([0, 1, tip])
    spine = qe.edges(fan).find(0, 1)
    with pytest.raises(ValueError, match=f"edge {spine} is not manifold: it has 3 faces"):
        qe.dissolve_edges(fan, [spine])
    with pytest.raises(ValueError, match=f"vertex 1 is on edge {spine}, which is not manifold"):
        qe.dissolve_vertices(fan, [1])
    fan.add_vertex((5, 5, 5))
    with pytest.raises(ValueError, match="vertex 5 is on no face"):
        qe.dissolve_vertices(fan, [5])
    with pytest.raises(ValueError, match="vertex 2: dissolving it would leave face 0 with fewer"):
        qe.dissolve_vertices(fan, [2])
    assert fan.face_count == 3 and fan.vertex_count == 6


# ---------------------------------------------------- one table over all


def seamed_sphere():
    return qv.create_sphere(1.0, 8, 6)


def _uvs_by_position(mesh):
    """For every position, the set of uvs its vertices carry."""
    out = {}
    for p, uv in zip(map(tuple, positions(mesh)), map(tuple, uvs(mesh)), strict=True):
        out.setdefault(p, set()).add(uv)
    return out


def _mirror(m):
    return shaping.mirror(m, "x", origin=(3, 0, 0))


def _open(m):
    qv.delete_faces(m, [m.face_count - 1, 20, 21])


def _none(m):
    pass


def _open_poles(m):
    qv.delete_faces(m, qv.face_sizes(m) == 3)


def _bridge(m):
    first, second = qe.boundary_loops(m)
    return qe.bridge_loops(m, first, second)


def _meridian(m):
    e = qe.edges(m)
    y = positions(m)[e.ends][:, :, 1]
    return int(np.flatnonzero((np.abs(y) < 0.9).all(axis=1) & (y[:, 0] != y[:, 1]))[0])


def _equator_and_meridian(m):
    """The equator (across the seam) and a meridian from it to the pole."""
    e = qe.edges(m)
    y = positions(m)[e.ends][:, :, 1]
    equator = (np.abs(y) < 1e-6).all(axis=1)
    up = (y.max(axis=1) > 0.999) & (np.abs(y.min(axis=1)) > 0.4)
    return np.flatnonzero(equator | (up & (np.arange(len(y)) == np.flatnonzero(up)[0])))


def _square_of_faces(m):
    """The edges of four quads round a point of the seam: corners of two,
    three and four beveled edges."""
    p = positions(m)
    at = np.flatnonzero((np.abs(p[:, 2]) < 1e-6) & (p[:, 0] > 0.5) & (np.abs(p[:, 1]) < 1e-6))
    assert len(at) == 2  # the seam
    around = [f for f in range(m.face_count) if np.isin(m.faces[f].indices, at).any()]
    assert len(around) == 4
    return qe.edge_selection(m, faces=around)


def _pole_and_seam(m):
    p = positions(m)
    return np.flatnonzero((p[:, 1] > 0.999) | ((np.abs(p[:, 2]) < 1e-6) & (p[:, 0] > 0)))


def _seam_point(m):
    """A vertex at the equator on the uv seam."""
    p, u = positions(m), uvs(m)[:, 0]
    return int(np.flatnonzero((np.abs(p[:, 1]) < 1e-6) & (u == 1))[0])


def _seam_edge(m):
    """An edge along the uv seam, beside the equator."""
    e = qe.edges(m)
    point = qv.shadow_index(m)[_seam_point(m)]
    along = np.flatnonzero((e.ends == point).any(axis=1))
    p = positions(m)[e.ends[along]]
    return int(along[np.flatnonzero(np.abs(p[:, 0, 2] - p[:, 1, 2]) < 1e-6)[0]])


def _two_seam_edges(m):
    """Two edges along the seam that meet at the equator, which is then
    left on two edges."""
    loop = qe.edge_loop(m, _seam_edge(m)).edges.tolist()
    i = loop.index(_seam_edge(m))
    return loop[i : i + 2] if i + 1 < len(loop) else loop[i - 1 : i + 1]


def _seam_face(m):
    return int(qe.edges(m).faces_of(_seam_edge(m))[0])


OPERATIONS = {  # name: (prepare, operate)
    "loop_cut": (_none, lambda m: qe.loop_cut(m, _meridian(m), 2)),
    "mirror": (_none, _mirror),
    "fill_holes": (_open, qe.fill_holes),
    "fill_holes fan": (_open, lambda m: qe.fill_holes(m, method="fan")),
    "fill_holes smooth": (_open, lambda m: qe.fill_holes(m, smooth=True)),
    "split": (_none, qe.split),
    "limited_dissolve": (_none, lambda m: qe.limited_dissolve(m, 40.0)),
    "solidify": (_none, lambda m: shaping.solidify(m, 0.1)),
    "bridge_loops": (_open_poles, _bridge),
    "dissolve_edges": (_none, lambda m: qe.dissolve_edges(m, [_meridian(m), _seam_edge(m)])),
    "dissolve_edges and vertices": (
        _none,
        lambda m: qe.dissolve_edges(m, _two_seam_edges(m), dissolve_vertices=True),
    ),
    "dissolve_vertices": (_none, lambda m: qe.dissolve_vertices(m, [_seam_point(m)])),
    "dissolve_faces": (_none, lambda m: qe.dissolve_faces(m, qe.grow_faces(m, [_seam_face(m)]))),
    "bridge_loops smooth": (
        _open_poles,
        lambda m: qe.bridge_loops(m, *qe.boundary_loops(m), smooth=True),
    ),
    "bevel": (_none, lambda m: qe.bevel(m, _equator_and_meridian(m), 0.1, 2)),
    "bevel patch": (_none, lambda m: qe.bevel(m, _square_of_faces(m), 0.08, 3)),
    "bevel vertices": (_none, lambda m: qe.bevel_vertices(m, _pole_and_seam(m), 0.1, 2)),
}


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_operations_keep_the_sphere_closed_and_both_sides_of_its_seam(name):
    mesh = seamed_sphere()
    prepare, operate = OPERATIONS[name]
    prepare(mesh)
    before = _uvs_by_position(mesh)
    seam = [p for p, s in before.items() if len(s) > 1]
    assert seam  # the sphere has a uv seam
    result = operate(mesh)
    meshes = [p.mesh for p in result] if name == "split" else [mesh]
    for m in meshes:
        assert closed(m), name
        after = _uvs_by_position(m)
        for p in seam:  # both sides' uvs are still there
            if p in after:
                assert before[p] <= after[p]


def _fresh(mesh):
    """The same records and faces in a new mesh, whose points are found afresh."""
    a = qv.to_numpy(mesh)
    return qv.from_numpy(a.positions, qv.Polygons(a.face_indices, a.face_offsets))


def _turned(p, degrees):
    t = math.radians(degrees)
    return [p[0] * math.cos(t) + p[2] * math.sin(t), p[1], p[2] * math.cos(t) - p[0] * math.sin(t)]


_ARC = [[1.0, -1, 0], [1.5, 0, 0.2], [1.0, 1, 0]]


@pytest.mark.parametrize(
    ("profile", "options"),
    [
        (_ARC, {}),
        (_ARC, {"closed": True}),
        (_ARC, {"angle": 90, "steps": 1}),
        (_ARC, {"screw": 2.0, "angle": 720, "steps": 16}),
        ([[0, -1, 0], [1, 0, 0], [0, 1, 0]], {}),  # both ends on the axis
        ([[0, -1, 0], [1, 0, 0], [0, 1, 0]], {"screw": 1.0}),
        ([[1, 0, 0], [1, 0, 0], [2, 0, 0]], {}),  # a point twice
        ([[1, 0, 0], [1, 1, 0], _turned([1, 1, 0], 45)], {"steps": 8}),  # on the next row
        ([[1e4 + 1e-4, 0, 0], [1e4, 1, 0]], {"origin": (1e4, 0, 0), "steps": 64}),
    ],
)
def test_spin_joins_the_points_its_rows_share(profile, options):
    """The points of a spun surface are those its positions make: a point on
    the axis is one point in every row, the last row of a whole turn the
    first, and points that rows bring together (or that turn too little to
    part) are joined too."""
    spun = shaping.spin(np.array(profile, np.float64), **options)
    mine, fresh = qe.edges(spun), qe.edges(_fresh(spun))
    assert np.array_equal(mine.ends, fresh.ends)
    assert np.array_equal(mine.faces, fresh.faces)


def test_mirror_about_a_coordinate_plane_joins_only_on_the_plane():
    plane = qv.create_plane(2.0, 4, center=(1, 0, 0))
    result = shaping.mirror(plane, "x")
    assert len(qe.boundary_loops(plane)) == 1
    assert np.array_equal(qe.edges(plane).ends, qe.edges(_fresh(plane)).ends)
    assert len(result.vertices) == 20  # every vertex off the plane, none on it
    # a mesh on both sides: images land on points already there
    both = qv.create_plane(2.0, 4)
    shaping.mirror(both, "x")
    assert np.array_equal(qe.edges(both).ends, qe.edges(_fresh(both)).ends)


def test_spin_keeps_both_sides_of_its_seam():
    profile = np.array([[1.0, -1, 0], [1.5, 0, 0], [1.0, 1, 0]])
    m = shaping.spin(profile, steps=6, closed=True)
    assert closed(m)
    by = _uvs_by_position(m)
    us = {uv[0] for s in by.values() for uv in s if len(s) > 1}
    assert {0.0, 1.0} <= us  # the seam has u = 0 on one side and 1 on the other


BAD = [
    (lambda m: qe.edge_loop(m, 99), IndexError, "edge 99 does not exist: the mesh has 12 edges"),
    (lambda m: qe.edge_ring(m, -1), IndexError, "edge -1 does not exist"),
    (lambda m: qe.edge_loop(m, (0, 0)), ValueError, "no edge joins vertices 0 and 0"),
    (lambda m: qe.edge_loop(m, (0, 99)), IndexError, "vertex 99 does not exist"),
    (lambda m: qe.edge_selection(m, faces=[6]), IndexError, "face 6 does not exist"),
    (lambda m: qe.face_selection(m, edges=[12]), IndexError, "edge 12 does not exist"),
    (lambda m: qe.grow_vertices(m, [24]), IndexError, "vertex 24 does not exist"),
    (lambda m: qe.fill_holes(m, method="hole"), ValueError, "method must be"),
    (lambda m: qe.loop_cut(m, 12), IndexError, "edge 12 does not exist"),
    (lambda m: qe.loop_cut(m, 0, 0), ValueError, "cuts must be"),
    (lambda m: qe.bridge_loops(m, [0], [1]), ValueError, "edge 0 is not on the boundary"),
    (lambda m: shaping.mirror(m, "w"), ValueError, "axis"),
    (lambda m: shaping.mirror(m, (0, 0, 0)), ValueError, "non-zero"),
    (lambda m: shaping.solidify(m, 0.0), ValueError, "thickness"),
    (lambda m: qe.limited_dissolve(m, 180), ValueError, "max_angle"),
    (lambda m: qe.bevel(m, [12], 0.1), IndexError, "edge 12 does not exist"),
    (lambda m: qe.bevel(m, [0], 0.0), ValueError, "width must be a finite number above 0"),
    (lambda m: qe.bevel(m, [0], float("nan")), ValueError, "width must be"),
    (lambda m: qe.bevel(m, [0], 0.1, 0), ValueError, "segments must be"),
    (lambda m: qe.bevel(m, [0], 0.1, 2, profile=1.5), ValueError, "profile must lie"),
    (lambda m: qe.bevel(m, [0], vertices=[0], width=0.1), TypeError, "exactly one of"),
    (lambda m: qe.bevel_vertices(m, [24], 0.1), IndexError, "vertex 24 does not exist"),
    (lambda m: qe.bevel(m, np.ones(11, bool), 0.1), ValueError, r"one entry per edge \(12\)"),
    (lambda m: qe.dissolve_edges(m, [12]), IndexError, "edge 12 does not exist"),
    (lambda m: qe.dissolve_edges(m, np.ones(11, bool)), ValueError, "one entry per edge .12."),
    (lambda m: qe.dissolve_edges(m, np.arange(12)), ValueError, "edge 0: the faces it joins"),
    (lambda m: qe.dissolve_vertices(m, [24]), IndexError, "vertex 24 does not exist"),
    (lambda m: qe.dissolve_faces(m, [6]), IndexError, "face 6 does not exist"),
    (lambda m: qe.dissolve_faces(m, np.arange(6)), ValueError, "face 0: the region"),
]


@pytest.mark.parametrize("call, error, message", BAD)
def test_bad_selections_are_refused_before_any_change(call, error, message):
    cube = qv.create_cube()
    before = (cube.vertex_count, cube.face_count, positions(cube).copy())
    with pytest.raises(error, match=message):
        call(cube)
    assert before[:2] == (cube.vertex_count, cube.face_count)
    assert np.array_equal(before[2], positions(cube))


def test_dissolving_a_boundary_edge_is_refused():
    cube = cube_without_two_faces()
    e = qe.edges(cube)
    edge = int(np.flatnonzero(e.boundary)[0])
    with pytest.raises(ValueError, match=f"edge {edge} is on the boundary: it has one face"):
        qe.dissolve_edges(cube, [int(np.flatnonzero(~e.boundary)[0]), edge])
    assert cube.face_count == 4


def test_a_ring_needs_a_quad():
    cone = qv.create_cone(1.0, 2.0, 8)
    e = qe.edges(cone)
    p = positions(cone)
    apex = int(np.argmax(p[:, 1]))
    spoke = int(np.flatnonzero((e.ends == qv.shadow_index(cone)[apex]).any(axis=1))[0])
    with pytest.raises(
        ValueError, match=f"edge {spoke} is in no ring: none of its faces is a quad"
    ):
        qe.edge_ring(cone, spoke)


def two_squares(gap=1.0, sides=(4, 4)):
    """A polygon facing down at y = 0 and one facing up at y = gap."""
    mesh = qv.Mesh("Squares")
    for height, k, up in ((0.0, sides[0], False), (gap, sides[1], True)):
        first = mesh.vertex_count
        for i in range(k):
            t = 2 * math.pi * (i + 0.5) / k
            mesh.add_vertex((math.cos(t) / math.sqrt(2), height, math.sin(t) / math.sqrt(2)))
        ring = list(range(first, first + k))
        mesh.add_face(ring[::-1] if up else ring)
    qv.orient(mesh)
    return mesh


def test_bridging_two_squares_makes_a_box_and_then_a_tube():
    mesh = two_squares()
    assert not qv.is_watertight(mesh)
    loops = qe.boundary_loops(mesh)
    assert [len(loop.edges) for loop in loops] == [4, 4]
    result = qe.bridge_loops(mesh, loops[0], loops[1])
    assert len(result.faces) == 4 and (qv.face_sizes(mesh)[result.faces] == 4).all()
    assert closed(mesh)
    assert qv.volume(mesh) == pytest.approx(1.0, abs=1e-6)  # a unit cube, turned 45 degrees
    assert result.source[result.faces].tolist() == [0] * 4
    # without its end faces, the band is a tube with two holes
    qv.delete_faces(mesh, [0, 1])
    assert not qv.is_watertight(mesh) and qv.is_winding_consistent(mesh)
    assert sorted(len(loop.edges) for loop in qe.boundary_loops(mesh)) == [4, 4]
    assert qv.surface_area(mesh) == pytest.approx(4.0, abs=1e-5)


def test_bridging_with_a_twist_and_unequal_counts():
    def band(twist):
        mesh = two_squares()
        loops = qe.boundary_loops(mesh)
        faces = qe.bridge_loops(mesh, loops[0].edges, loops[1].edges, twist=twist).faces
        assert closed(mesh)
        p = positions(mesh)
        return sorted(tuple(np.round(p[mesh.faces[int(f)].indices], 5).ravel()) for f in faces)

    # each bottom corner now rises to the next top corner round
    assert band(1) != band(0) and band(4) == band(0)
    spread = two_squares(sides=(4, 8))
    loops = qe.boundary_loops(spread)
    result = qe.bridge_loops(spread, loops[0], loops[1])
    sizes = qv.face_sizes(spread)[result.faces]
    assert (sizes == 4).sum() + (sizes == 3).sum() == len(result.faces)
    assert len(result.faces) == 8 and (sizes == 3).sum() == 4
    assert closed(spread)


def test_bridge_refuses_loops_that_are_not_loops():
    mesh = two_squares()
    loops = qe.boundary_loops(mesh)
    with pytest.raises(ValueError, match="does not lie on one closed loop"):
        qe.bridge_loops(mesh, loops[0].edges[:3], loops[1])
    with pytest.raises(ValueError, match=f"edge {loops[0].edges[0]} is in both loops"):
        qe.bridge_loops(mesh, loops[0], loops[0])
    cube = qv.create_cube()
    with pytest.raises(ValueError, match="edge 0 is not on the boundary: it has 2 faces"):
        qe.bridge_loops(cube, [0], [1])
    with pytest.raises(IndexError, match="edge 12 does not exist"):
        qe.bridge_loops(cube, [12], [1])
    assert cube.face_count == 6 and mesh.face_count == 2


def _vertical_edge(mesh):
    e = qe.edges(mesh)
    p = positions(mesh)
    d = p[e.ends[:, 1]] - p[e.ends[:, 0]]
    return int(np.flatnonzero((np.abs(d[:, 0]) < 1e-6) & (np.abs(d[:, 2]) < 1e-6))[0])


def test_loop_cut_around_the_cylinder():
    segments = 12
    cyl = qv.create_cylinder(1.0, 2.0, segments)
    volume, faces, area = qv.volume(cyl), cyl.face_count, qv.surface_area(cyl)
    edge = _vertical_edge(cyl)
    assert qe.edge_ring(cyl, edge).closed
    result = qe.loop_cut(cyl, edge)
    assert cyl.face_count == faces + segments and len(result.faces) == segments
    assert closed(cyl)
    assert qv.volume(cyl) == pytest.approx(volume, rel=1e-6)
    assert qv.surface_area(cyl) == pytest.approx(area, rel=1e-6)
    p = positions(cyl)
    assert np.allclose(p[result.vertices][:, 1], 0, atol=1e-6)
    # one more vertex at the uv seam: each side keeps its own u
    assert len(result.vertices) == segments + 1
    u = uvs(cyl)[result.vertices][:, 0]
    assert sorted(u)[0] == pytest.approx(0) and sorted(u)[-1] == pytest.approx(1)
    src, w = result.vertex_source, result.vertex_weights
    expected = (uvs(cyl)[src] * w[:, :, None]).sum(axis=1)
    assert np.allclose(uvs(cyl)[result.vertices], expected, atol=1e-6)
    # the new loop is an edge loop of its own, round the middle
    e = qe.edges(cyl)
    middle = np.flatnonzero(np.abs(p[e.ends]).max(axis=1)[:, 1] < 1e-6)
    loop = qe.edge_loop(cyl, int(middle[0]))
    assert loop.closed and len(loop.edges) == segments


def test_loop_cut_at_chosen_fractions_with_a_face_beside_the_ring():
    cyl = qv.create_cylinder(1.0, 2.0, 8)
    result = qe.loop_cut(cyl, _vertical_edge(cyl), 2, fractions=[0.25, 0.5])
    heights = sorted(set(np.round(positions(cyl)[result.vertices][:, 1], 5)))
    assert heights == [-0.5, 0.0] or heights == [0.0, 0.5]
    assert closed(cyl)
    # an open ring ends beside a fan of triangles: the triangle takes the points
    plane = qv.create_plane(2.0, 3)
    qv.delete_faces(plane, qv.select_faces(plane, inside=((-0.1, -1, -0.1), (0.1, 1, 0.1))))
    assert qe.fill_holes(plane, method="fan", max_sides=4, smooth=True).holes == 1
    e = qe.edges(plane)
    across = qe.edge_selection(plane, faces=qv.face_sizes(plane) == 3) & ~e.boundary
    edge = int(np.flatnonzero(across & (e.counts == 2))[0])
    ring = qe.edge_ring(plane, edge)
    assert not ring.closed
    result = qe.loop_cut(plane, edge, 3)
    assert len(result.faces) == 3 * len(ring.faces)
    assert sorted(qv.face_sizes(plane)[qv.face_sizes(plane) != 4].tolist()) == [3, 3, 3, 6]
    assert qv.is_winding_consistent(plane) and qv.is_manifold(plane)
    assert len(qe.boundary_loops(plane)) == 1
    assert qv.surface_area(plane) == pytest.approx(4.0, abs=1e-5)


def test_loop_cut_through_a_triangle_keeps_the_surface_closed():
    cube = qv.create_cube()
    top = int(np.flatnonzero(qv.select_faces(cube, normal=(0, 1, 0), max_angle=1))[0])
    qv.delete_faces(cube, [top])
    qe.fill_holes(cube, method="fan")
    e = _vertical_edge(cube)
    ring = qe.edge_ring(cube, e)
    assert ring.closed and len(ring.edges) == 4  # round the four sides
    qe.loop_cut(cube, e, 1)
    assert closed(cube) and qv.volume(cube) == pytest.approx(1.0, abs=1e-6)
    sides = qe.edge_ring(cube, _vertical_edge(cube))
    assert len(sides.edges) == 4
    with pytest.raises(ValueError, match="fractions must rise"):
        qe.loop_cut(cube, e, 2, fractions=[0.5, 0.25])


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_operations_carry_colours_and_material_indices(name):
    """Colours made from the uvs stay equal to them through every copy and
    interpolation; each face keeps its source's material index."""
    mesh = seamed_sphere()
    prepare, operate = OPERATIONS[name]
    prepare(mesh)
    uv = qv.to_numpy(mesh).uvs[:, :2]
    n = mesh.vertex_count
    qv.set_colors(mesh, np.column_stack([uv, np.full(n, 0.5), np.ones(n)]).astype(np.float32))
    materials = (np.arange(mesh.face_count) % 5).astype(np.int32)
    qv.set_material_indices(mesh, materials)
    result = operate(mesh)
    pieces = [(p.mesh, p.faces) for p in result] if name == "split" else [(mesh, result.source)]
    for m, source in pieces:
        a = qv.to_numpy(m)
        np.testing.assert_allclose(a.colors[:, :2], a.uvs[:, :2], atol=1e-5)
        assert (a.colors[:, 2:] == [0.5, 1.0]).all()
        np.testing.assert_array_equal(a.material_indices, materials[source])


# ------------------------------------------------------------------- bevel


def _points(mesh):
    """The distinct positions that the faces name."""
    used = np.unique(np.concatenate([list(f.indices) for f in mesh.faces]))
    return np.unique(positions(mesh)[used], axis=0)


def test_bevel_of_every_edge_of_the_cube_is_the_chamfered_cube():
    w = 0.1
    cube = qv.create_cube(1.0)
    result = qe.bevel(cube, np.arange(12), w)
    # 6 shrunk sides, 12 strips along the edges, 8 triangles at the corners
    assert cube.face_count == 6 + 12 + 8 and len(result.faces) == 20
    assert sorted(qv.face_sizes(cube).tolist()) == [3] * 8 + [4] * 18
    assert len(_points(cube)) == 24  # each corner cut to three points
    assert closed(cube)
    # From the unit cube go, along each edge, a prism of cross-section the
    # right triangle of legs w (area w^2 / 2) over the edge's length less its
    # two corner cubes (1 - 2w): 12 * w^2 / 2 * (1 - 2w) = 6w^2 - 12w^3.
    # In each corner cube [0, w]^3 what goes lies below the triangle's plane
    # x + y + z = 2w (the strips' planes x + y = w lie below it there): the
    # corner cube less the tetrahedron above, w^3 - w^3 / 6 = 5/6 w^3, eight
    # times.  Volume: 1 - 6w^2 + 12w^3 - 20/3 w^3 = 1 - 6w^2 + 16/3 w^3.
    assert qv.volume(cube) == pytest.approx(1 - 6 * w**2 + 16 / 3 * w**3, abs=1e-6)
    assert qv.volume(cube) == pytest.approx(0.9453333, abs=1e-6)
    p = positions(cube).astype(np.float64)
    lengths = {}
    for f in range(cube.face_count):
        corners = p[cube.faces[f].indices]
        sides = np.linalg.norm(corners - np.roll(corners, 1, axis=0), axis=1)
        lengths.setdefault(len(corners), set()).update(np.round(sides, 5).tolist())
    # triangles of side w * sqrt(2); sides 1 - 2w square; strips 1 - 2w by w * sqrt(2)
    assert lengths[3] == {round(w * math.sqrt(2), 5)}
    assert lengths[4] == {round(1 - 2 * w, 5), round(w * math.sqrt(2), 5)}
    # every side keeps its place and its normal; the rest are made beside a side
    assert result.source[:6].tolist() == list(range(6))
    assert set(result.source[result.faces].tolist()) <= set(range(6))
    assert np.allclose(np.abs(qv.face_normals(cube)[:6]).max(axis=1), 1)


@pytest.mark.parametrize("segments, faces", [(2, 54), (3, 98), (4, 150)])
def test_rounded_bevel_of_the_cube_stays_closed_on_its_arcs(segments, faces):
    w = 0.1
    cube = qv.create_cube(1.0)
    qe.bevel(cube, np.arange(12), w, segments)
    # 6 sides, 12 strips of `segments` quads, and at each corner three
    # grids of (segments // 2)^2 quads, with for odd segments a triangle in
    # the middle and a row of quads between each two grids
    h = segments // 2
    corner = 3 * h * h + (3 * h + 1 if segments % 2 else 0)
    assert cube.face_count == faces == 6 + 12 * segments + 8 * corner
    assert closed(cube)
    # every new point lies on the rounded cube: w from the cube shrunk by w
    # (along the edges on quarter circles, at the corners on spheres)
    p = _points(cube)
    inner = np.clip(p, -0.5 + w, 0.5 - w)
    near = np.linalg.norm(p - inner, axis=1)
    on_sides = (np.abs(p) > 0.5 - 1e-6).sum(axis=1) == 1
    assert np.allclose(near[~on_sides], w, atol=1e-6)
    # between the chamfer and the smooth rounded cube
    smooth = 1 - 12 * (1 - 2 * w) * w**2 * (1 - math.pi / 4) - 8 * w**3 * (1 - math.pi / 6)
    assert 1 - 6 * w**2 + 16 / 3 * w**3 < qv.volume(cube) < smooth


def test_profiles_from_hollow_to_square():
    w = 0.1
    volumes = []
    for profile in (0.05, 0.1, 0.25, 0.5, 0.9, 1.0):
        cube = qv.create_cube(1.0)
        qe.bevel(cube, np.arange(12), w, 4, profile)
        assert closed(cube)
        volumes.append(qv.volume(cube))
    # the flat chamfer, and volumes rising from the hollow to the square edge
    assert volumes[2] == pytest.approx(1 - 6 * w**2 + 16 / 3 * w**3, abs=1e-6)
    assert volumes == sorted(volumes)
    assert volumes[-1] == pytest.approx(1.0, abs=1e-6)  # the square profile keeps the cube
    # the hollow goes in further below the chamfer than the round comes out above it
    assert volumes[2] - volumes[0] > volumes[3] - volumes[2] > 0


@pytest.mark.parametrize("segments", [2, 3, 4, 5])
def test_the_hollow_square_profile_closes_the_cube_corners_without_folds(segments):
    # profile 0 notches every edge by a w x w square; at a corner the three
    # notches' legs are one another's, so the strips close it themselves
    # (with an odd number of segments, a triangle across the legs' middles,
    # each strip's inner corner then cut by legs of w / segments)
    w = 0.1
    cube = qv.create_cube(1.0)
    result = qe.bevel(cube, np.arange(12), w, segments, 0.0)
    odd = segments % 2
    assert cube.face_count == 6 + 12 * segments + 8 * odd
    assert closed(cube)
    assert np.all(qv.face_areas(cube) > 1e-4)
    # no two faces fold onto each other: each corner's faces all face out of it
    normals = qv.face_normals(cube)[result.faces]
    centres = np.array(
        [positions(cube)[cube.faces[int(f)].indices].mean(axis=0) for f in result.faces]
    )
    assert np.all(np.einsum("ij,ij->i", normals, np.sign(centres)) > 0)
    c = w / segments
    kept = odd * (12 * (1 - 2 * w) * c * c / 2 + 8 * c**3 / 6)
    assert qv.volume(cube) == pytest.approx(1 - 12 * w**2 + 16 * w**3 + kept, abs=1e-6)


def _tetrahedron():
    p = np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]], float) / 2
    return qv.from_numpy(p, np.array([[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2]]))


def _triangular_prism():
    a = np.radians([90, 210, 330])
    ends = np.stack([0.6 * np.cos(a), 0.6 * np.sin(a), np.full(3, -0.5)], axis=1)
    sides = [[0, 1, 4, 3], [1, 2, 5, 4], [2, 0, 3, 5]]
    return qv.from_numpy(np.vstack([ends, ends + [0, 0, 1]]), [[0, 2, 1], [3, 4, 5], *sides])


@pytest.mark.parametrize(
    "make",
    [
        _tetrahedron,  # three edges at 60 degrees, faces at 70.5
        _triangular_prism,  # 60 degrees between the sides, square to the ends
        lambda: qv.create_sphere(1.0, 4, 2),  # the octahedron: four edges at 60 degrees
        lambda: qv.create_cylinder(1.0, 2.0, 8),  # eight spokes at each cap's middle
        lambda: qv.create_cone(1.0, 2.0, 8),  # the apex and the base's middle
    ],
    ids=["tetrahedron", "prism", "octahedron", "cylinder", "cone"],
)
@pytest.mark.parametrize("segments", [2, 3, 4, 5])
def test_the_hollow_profile_closes_corners_that_are_not_square_without_folds(make, segments):
    # The strips' hollows at such a corner cross one another (at the
    # tetrahedron's they reach past the point), so no patch across their
    # ends is without a fold: every edge beveled, the result must still be
    # closed, every face must face out of the (convex) body, and the hollow
    # takes more than the flat chamfer does.
    w = 0.08
    body = make()
    middle = positions(body).mean(axis=0)
    before = qv.volume(body)
    chamfered = make()
    qe.bevel(chamfered, np.arange(len(qe.edges(chamfered).ends)), w, segments, 0.25)
    qe.bevel(body, np.arange(len(qe.edges(body).ends)), w, segments, 0.0)
    assert closed(body)
    assert np.all(qv.face_areas(body) > 1e-9)
    p = positions(body)
    centres = np.array([p[body.faces[f].indices].mean(axis=0) for f in range(body.face_count)])
    outward = np.einsum("ij,ij->i", qv.face_normals(body), centres - middle)
    assert np.all(outward > 0)
    assert qv.volume(body) < qv.volume(chamfered) < before


def test_one_beveled_edge_of_the_cube_tapers_onto_its_neighbours():
    w = 0.1
    cube = qv.create_cube(1.0)
    e = qe.edges(cube)
    a, b = positions(cube)[e.ends[0]]
    result = qe.bevel(cube, [0], w)
    assert cube.face_count == 7 and len(result.faces) == 1
    # the two sides along the edge stay quads; the two at its ends take a
    # corner more (pentagons)
    assert sorted(qv.face_sizes(cube).tolist()) == [4] * 5 + [5] * 2
    assert len(_points(cube)) == 10 and closed(cube)
    assert qv.volume(cube) == pytest.approx(1 - w * w / 2, abs=1e-6)
    # the strip's corners lie on the edges out of its ends, w from them
    strip = positions(cube)[cube.faces[int(result.faces[0])].indices]
    for end in (a, b):
        near = strip[np.linalg.norm(strip - end, axis=1) < 2 * w]
        assert len(near) == 2
        assert np.allclose(np.linalg.norm(near - end, axis=1), w)
        assert np.allclose((np.abs(near - end) > 1e-6).sum(axis=1), 1)  # along an axis
    rounded = qv.create_cube(1.0)
    qe.bevel(rounded, [0], w, 3)
    assert rounded.face_count == 9 and closed(rounded)
    assert sorted(qv.face_sizes(rounded).tolist()) == [4] * 7 + [7] * 2


def test_two_beveled_edges_run_on_and_a_grid_corner_gets_a_triangle():
    cube = qv.create_cube(1.0)
    top = qv.select_faces(cube, normal=(0, 1, 0), max_angle=1)
    result = qe.bevel(cube, qe.edge_selection(cube, faces=top), 0.1, 2)
    # four strips of two quads meet each other round the top: no patches
    assert cube.face_count == 6 + 8 and len(result.faces) == 8 and closed(cube)
    assert (qv.face_sizes(cube) == 4).all()
    # in a flat grid, a corner of two beveled edges and two more gets a triangle
    plane = qv.create_plane(2.0, 4)
    centre = qv.select_faces(plane, inside=((-0.6, -1, -0.6), (0, 1, 0)))
    assert centre.sum() == 1
    area = qv.surface_area(plane)
    result = qe.bevel(plane, qe.edge_selection(plane, faces=centre), 0.1)
    sizes = qv.face_sizes(plane)[result.faces]
    assert sorted(sizes.tolist()) == [3] * 4 + [4] * 4
    assert qv.surface_area(plane) == pytest.approx(area, abs=1e-5)  # still flat
    assert qv.is_winding_consistent(plane) and qv.is_manifold(plane)
    assert np.allclose(positions(plane)[:, 1], 0)


def test_bevel_of_the_cube_s_corners():
    w = 0.1
    cube = qv.create_cube(1.0)
    result = qe.bevel_vertices(cube, np.arange(cube.vertex_count), w)
    # octagons for the sides and a triangle for each corner, w along its edges
    assert sorted(qv.face_sizes(cube).tolist()) == [3] * 8 + [8] * 6
    assert len(result.faces) == 8 and closed(cube)
    assert qv.volume(cube) == pytest.approx(1 - 8 * w**3 / 6, abs=1e-6)
    rounded = qv.create_cube(1.0)
    qe.bevel(rounded, vertices=[0], width=w, segments=4)
    # three sides take the corner's arc; the patch is three grids of 2 x 2
    assert sorted(qv.face_sizes(rounded).tolist()) == [4] * 15 + [8] * 3
    assert closed(rounded) and 1 - w**3 / 6 < qv.volume(rounded) < 1


def test_bevel_keeps_the_seam_sides_apart_and_carries_selections():
    sphere = seamed_sphere()
    edges = _equator_and_meridian(sphere)
    n = sphere.vertex_count
    result = qe.bevel(sphere, edges, 0.1, 2)
    assert closed(sphere)
    offsets, records, weights = result.vertex_sources
    assert np.allclose(np.add.reduceat(weights, offsets[:-1]), 1, atol=1e-5)
    assert (records < n).all()
    # each new vertex's uv is its sources' mix: the seam's points have two
    u = uvs(sphere)
    mixed = np.add.reduceat(u[records] * weights[:, None], offsets[:-1])
    assert np.allclose(u[result.vertices], mixed, atol=1e-5)
    by = _uvs_by_position(sphere)
    seam = [p for p, s in by.items() if len(s) > 1 and abs(p[1]) < 0.2]
    assert seam and all({0.0, 1.0} <= {uv[0] for uv in by[p]} for p in seam)
    assert len(result.source) == sphere.face_count


def test_bevel_refuses_edges_at_the_boundary():
    cube = cube_without_two_faces()
    e = qe.edges(cube)
    edge = int(np.flatnonzero(e.boundary)[0])
    before = (cube.vertex_count, cube.face_count)
    with pytest.raises(ValueError, match=f"edge {edge} is on the boundary"):
        qe.bevel(cube, [edge], 0.1)
    rim = np.unique(e.ends[e.boundary])
    inner = np.flatnonzero(~e.boundary & np.isin(e.ends, rim).any(axis=1))
    with pytest.raises(
        ValueError, match=f"edge {inner[0]} ends at a point that lies on the boundary"
    ):
        qe.bevel(cube, inner[:1], 0.1)
    with pytest.raises(ValueError, match="vertex 0 lies on the boundary"):
        qe.bevel_vertices(cube, [0], 0.1)
    assert before == (cube.vertex_count, cube.face_count)
    assert len(qe.bevel(cube, [], 0.1).faces) == 0
