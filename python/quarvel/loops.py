"""Edges, loops and selections of the surface; holes filled and pieces
split apart.

An edge is a pair of points of the surface: vertices at one position are one
point (``quarvel.shadow_index``), so the edges between copies of the same two
points, across a uv seam or a hard edge, are one edge.  ``edges(mesh)``
numbers them (in order of their lower point, then of first appearance) and
names each point by its first vertex; every function here that takes or
returns edges means those positions.

Vertex selections are masks or positions over the vertices; a point counts as
selected when any of its vertices is, and a selection returned selects every
vertex of each point it holds.  Bad positions raise ``IndexError`` naming the
first one, before anything changes.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _edges
from .attributes import carry, hold, hold_copy
from .modelling import _positions

__all__ = [
    "Edges",
    "EdgeLoop",
    "EdgeRing",
    "FillResult",
    "Piece",
    "Sources",
    "edges",
    "edge_loop",
    "edge_ring",
    "boundary_loops",
    "edge_selection",
    "face_selection",
    "vertex_selection",
    "grow_faces",
    "shrink_faces",
    "grow_vertices",
    "shrink_vertices",
    "fill_holes",
    "split",
    "BridgeResult",
    "bridge_loops",
    "CutResult",
    "loop_cut",
    "DissolveResult",
    "limited_dissolve",
    "BevelResult",
    "bevel",
    "bevel_vertices",
    "MergeResult",
    "dissolve_edges",
    "dissolve_vertices",
    "dissolve_faces",
]


class Edges(NamedTuple):
    """The edges of a mesh's surface."""

    ends: np.ndarray
    """(E, 2) int32: the two points of every edge, each named by its first
    vertex, the lower first."""
    face_offsets: np.ndarray
    """(E + 1,) int64: the faces of edge e are ``faces[face_offsets[e]:face_offsets[e + 1]]``."""
    faces: np.ndarray
    """The faces along every edge, ascending, a face once per side it has
    there."""
    corner_edges: np.ndarray
    """The edge from every face corner to the next (faces in order, corners
    in order; face f's corners start at ``corner_offsets[f]``), -1 where the
    two corners are one point."""
    corner_offsets: np.ndarray
    """(F + 1,) int64: where each face's corners start in ``corner_edges``."""

    @property
    def counts(self) -> np.ndarray:
        """The number of faces along every edge: 1 on the boundary, 2 inside
        a closed surface, more where it is not manifold."""
        out: np.ndarray = np.diff(self.face_offsets)
        return out

    @property
    def boundary(self) -> np.ndarray:
        """A mask of the edges of exactly one face."""
        out: np.ndarray = self.counts == 1
        return out

    def faces_of(self, edge: int) -> np.ndarray:
        """The faces along `edge`."""
        e = _edge_position(self, edge)
        out: np.ndarray = self.faces[self.face_offsets[e] : self.face_offsets[e + 1]]
        return out

    def find(self, a: int, b: int) -> int:
        """The edge between the points of vertices `a` and `b`, or -1."""
        lo, hi = sorted((int(a), int(b)))
        hit = np.flatnonzero((self.ends[:, 0] == lo) & (self.ends[:, 1] == hi))
        return int(hit[0]) if len(hit) else -1


class _Surface(NamedTuple):
    edges: Edges
    shadow: np.ndarray


def _surface(mesh: Mesh) -> _Surface:
    ends, face_offsets, faces, corner_edges, corner_offsets, shadow = _edges.surface_edges(mesh)
    return _Surface(Edges(ends, face_offsets, faces, corner_edges, corner_offsets), shadow)


def edges(mesh: Mesh) -> Edges:
    """The unique edges of the surface, with the faces along each.

    The mesh keeps the table until it changes, so that the selections and
    operations that follow number the edges once: the arrays are read-only
    views of it."""
    return _surface(mesh).edges


def _edge_position(e: Edges, edge: int) -> int:
    i = int(edge)
    n = len(e.ends)
    if not 0 <= i < n:
        raise IndexError(f"edge {i} does not exist: the mesh has {n} edges")
    return i


def _edge_of(mesh: Mesh, edge: Any) -> int:
    """An edge position from a position or a pair of vertex positions."""
    if np.ndim(edge) == 0:
        return int(edge)
    pair = np.asarray(edge).reshape(-1)
    if pair.shape != (2,) or pair.dtype.kind not in "iu":
        raise ValueError(f"edge: expected a position or two vertex positions, got {edge!r}")
    n = mesh.vertex_count
    for v in pair:
        if not 0 <= int(v) < n:
            raise IndexError(f"vertex {int(v)} does not exist: the mesh has {n} vertices")
    s = _surface(mesh)
    found = s.edges.find(int(s.shadow[pair[0]]), int(s.shadow[pair[1]]))
    if found < 0:
        raise ValueError(f"no edge joins vertices {int(pair[0])} and {int(pair[1])}")
    return found


class EdgeLoop(NamedTuple):
    edges: np.ndarray
    """The edges in order."""
    vertices: np.ndarray
    """The points in order, each named by its first vertex: one more than
    the edges when the loop is open, as many when it is closed."""
    closed: bool
    """Whether the last edge returns to the first point."""


class EdgeRing(NamedTuple):
    edges: np.ndarray
    """The edges in order, each across a quad from the one before."""
    faces: np.ndarray
    """The quad between each edge and the next (and, when the ring is
    closed, between the last and the first)."""
    closed: bool
    """Whether the ring comes back to its first edge."""


def edge_loop(mesh: Mesh, edge: Any) -> EdgeLoop:
    """The loop through `edge` (a position in ``edges(mesh)``, or two vertex
    positions), walked as Blender walks it: straight on across every point
    where four edges between quads meet, stopping at poles, beside other
    faces and at the boundary; a boundary edge's loop runs along the
    boundary through points of three edges."""
    loop_edges, points, closed = _edges.edge_loop(mesh, _edge_of(mesh, edge))
    return EdgeLoop(loop_edges, points, bool(closed))


def edge_ring(mesh: Mesh, edge: Any) -> EdgeRing:
    """The ring through `edge`: from edge to opposite edge across quads,
    until it comes back or meets a boundary, another kind of face or an edge
    of more than two faces.  ``ValueError`` when no quad holds the edge."""
    ring_edges, faces, _flipped, closed = _edges.edge_ring(mesh, _edge_of(mesh, edge))
    return EdgeRing(ring_edges, faces, bool(closed))


def boundary_loops(mesh: Mesh) -> list[EdgeLoop]:
    """The holes of the surface: every closed chain of edges of one face,
    followed the way its faces run along it.  Each loop's vertices are those
    its faces name at the start of each edge."""
    offsets, records, loop_edges = _edges.boundary_loops(mesh)
    return [
        EdgeLoop(loop_edges[a:b], records[a:b], True)
        for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist(), strict=True)
    ]


# ---------------------------------------------------------------- selections


def _edge_mask(e: Edges, selection: Any) -> np.ndarray:
    n = len(e.ends)
    a = np.asarray(selection)
    if a.dtype == bool:
        if a.shape != (n,):
            raise ValueError(
                f"a mask of edges must have one entry per edge ({n}), got shape {a.shape}"
            )
        return a
    if a.size and a.dtype.kind not in "iu":
        raise TypeError(f"edges: expected integer positions or a boolean mask, got {a.dtype}")
    a = a.reshape(-1)
    bad = np.flatnonzero((a < 0) | (a >= n))
    if len(bad):
        raise IndexError(f"edge {int(a[bad[0]])} does not exist: the mesh has {n} edges")
    mask = np.zeros(n, bool)
    mask[a] = True
    return mask


def _face_mask(mesh: Mesh, selection: Any) -> np.ndarray:
    mask = np.zeros(mesh.face_count, bool)
    mask[_positions(selection, mesh.face_count, "faces")] = True
    return mask


def _point_mask(mesh: Mesh, shadow: np.ndarray, selection: Any) -> np.ndarray:
    points = np.zeros(mesh.vertex_count, bool)
    points[shadow[_positions(selection, mesh.vertex_count, "vertices")]] = True
    return points


def _corner_faces(e: Edges) -> np.ndarray:
    return np.repeat(
        np.arange(len(e.corner_offsets) - 1, dtype=np.int32), np.diff(e.corner_offsets)
    )


def _corner_points(mesh: Mesh, shadow: np.ndarray) -> np.ndarray:
    from .arrays import checked_arrays

    out: np.ndarray = shadow[checked_arrays(mesh, "selection").face_indices]
    return out


def _one_of(**given: Any) -> tuple[str, Any]:
    chosen = [(k, v) for k, v in given.items() if v is not None]
    if len(chosen) != 1:
        raise TypeError(f"give exactly one of {', '.join(given)}")
    return chosen[0]


def edge_selection(mesh: Mesh, *, faces: Any = None, vertices: Any = None) -> np.ndarray:
    """A mask over ``edges(mesh)``: the edges of the `faces`, or the edges
    whose two points are both among the `vertices`."""
    kind, sel = _one_of(faces=faces, vertices=vertices)
    s = _surface(mesh)
    e = s.edges
    mask = np.zeros(len(e.ends), bool)
    if kind == "faces":
        chosen = _face_mask(mesh, sel)[_corner_faces(e)] & (e.corner_edges >= 0)
        mask[e.corner_edges[chosen]] = True
        return mask
    points = _point_mask(mesh, s.shadow, sel)
    out: np.ndarray = points[e.ends].all(axis=1)
    return out


def face_selection(mesh: Mesh, *, edges: Any = None, vertices: Any = None) -> np.ndarray:
    """A mask over the faces: those all of whose edges are among the
    `edges`, or all of whose corners are among the `vertices`."""
    kind, sel = _one_of(edges=edges, vertices=vertices)
    s = _surface(mesh)
    e = s.edges
    corner_face = _corner_faces(e)
    if kind == "edges":
        chosen = _edge_mask(e, sel)
        has = e.corner_edges >= 0
        missing = has & ~chosen[np.where(has, e.corner_edges, 0)]
        some = np.bincount(corner_face[has], minlength=mesh.face_count) > 0
        out: np.ndarray = some & (np.bincount(corner_face[missing], minlength=mesh.face_count) == 0)
        return out
    points = _point_mask(mesh, s.shadow, sel)
    corner_points = _corner_points(mesh, s.shadow)
    outside = np.bincount(corner_face[~points[corner_points]], minlength=mesh.face_count)
    sizes = np.diff(e.corner_offsets)
    out = (outside == 0) & (sizes > 0)
    return out


def vertex_selection(mesh: Mesh, *, faces: Any = None, edges: Any = None) -> np.ndarray:
    """A mask over the vertices: every vertex of every point of the `faces`
    or of the `edges`."""
    kind, sel = _one_of(faces=faces, edges=edges)
    s = _surface(mesh)
    e = s.edges
    points = np.zeros(mesh.vertex_count, bool)
    if kind == "faces":
        corner_points = _corner_points(mesh, s.shadow)
        points[corner_points[_face_mask(mesh, sel)[_corner_faces(e)]]] = True
    else:
        points[e.ends[_edge_mask(e, sel)].reshape(-1)] = True
    out: np.ndarray = points[s.shadow]
    return out


def _check_steps(steps: int) -> int:
    if not isinstance(steps, int) or isinstance(steps, bool) or steps < 0:
        raise ValueError(f"steps must be an int of at least 0, got {steps!r}")
    return steps


def grow_faces(mesh: Mesh, faces: Any, steps: int = 1) -> np.ndarray:
    """The faces with every face that shares a point with them, `steps`
    times over (as Blender's Select More does), as a mask."""
    s = _surface(mesh)
    corner_face = _corner_faces(s.edges)
    corner_points = _corner_points(mesh, s.shadow)
    mask = _face_mask(mesh, faces)
    for _ in range(_check_steps(steps)):
        points = np.zeros(mesh.vertex_count, bool)
        points[corner_points[mask[corner_face]]] = True
        mask = np.bincount(corner_face[points[corner_points]], minlength=mesh.face_count) > 0
    return mask


def shrink_faces(mesh: Mesh, faces: Any, steps: int = 1) -> np.ndarray:
    """The faces less those that touch a point of an unselected face, `steps`
    times over (as Blender's Select Less does), as a mask: what growing the
    unselected faces leaves."""
    out: np.ndarray = ~grow_faces(mesh, ~_face_mask(mesh, faces), steps)
    return out


def grow_vertices(mesh: Mesh, vertices: Any, steps: int = 1) -> np.ndarray:
    """The vertices with every point joined to them by an edge, `steps`
    times over, as a mask over the vertices."""
    s = _surface(mesh)
    ends = s.edges.ends
    points = _point_mask(mesh, s.shadow, vertices)
    for _ in range(_check_steps(steps)):
        touched = points[ends].any(axis=1)
        points = points.copy()
        points[ends[touched].reshape(-1)] = True
    out: np.ndarray = points[s.shadow]
    return out


def shrink_vertices(mesh: Mesh, vertices: Any, steps: int = 1) -> np.ndarray:
    """The vertices less those joined by an edge to an unselected point,
    `steps` times over, as a mask over the vertices: what growing the
    unselected points leaves."""
    s = _surface(mesh)
    points = _point_mask(mesh, s.shadow, vertices)
    out: np.ndarray = ~grow_vertices(mesh, ~points[s.shadow], steps)
    return out


# ------------------------------------------------------------- holes, pieces


class Sources(NamedTuple):
    """What every new vertex was made from, for carrying attributes across:
    vertex i is ``sum(weights[k] * old[records[k]])`` over
    ``k in range(offsets[i], offsets[i + 1])``."""

    offsets: np.ndarray
    records: np.ndarray
    weights: np.ndarray


class FillResult(NamedTuple):
    faces: np.ndarray
    """The faces that fill the holes."""
    holes: int
    """The number of holes filled."""
    vertices: np.ndarray
    """The vertices that were added."""
    vertex_sources: Sources
    """For every vertex added, the vertices it is made from."""
    source: np.ndarray
    """For every face of the mesh now, the face it came from: itself, or for
    a filling face the face across its hole's first edge."""


_FILL = {"face": 0, "fan": 1, "triangles": 2}


def fill_holes(
    mesh: Mesh, *, method: str = "face", max_sides: int | None = None, smooth: bool = False
) -> FillResult:
    """Fills every hole of the surface (every boundary loop, of at most
    `max_sides` edges when it is given): with one face (``"face"``), a fan
    of triangles around a new point at the middle of the hole (``"fan"``),
    or triangles by ear clipping in the hole's plane (``"triangles"``).
    Each filling face runs against its neighbours, so a closed result is
    wound like them.

    By default the filling faces get vertices of their own (copies of their
    neighbours' with the uvs kept), so the rim is a hard edge and no normal
    around the hole changes; with ``smooth=True`` they share their
    neighbours' vertices and the normals blend across the rim."""
    if method not in _FILL:
        raise ValueError(f"method must be 'face', 'fan' or 'triangles', got {method!r}")
    limit = 0
    if max_sides is not None:
        if not isinstance(max_sides, int) or isinstance(max_sides, bool) or max_sides < 3:
            raise ValueError(f"max_sides must be an int of at least 3, got {max_sides!r}")
        limit = max_sides
    held = hold(mesh, "fill_holes")
    faces, faces_from, records, offsets, sources, weights, holes = _edges.fill_holes(
        mesh, _FILL[method], limit, bool(smooth)
    )
    source = np.arange(mesh.face_count, dtype=np.int32)
    source[mesh.face_count - len(faces) :] = faces_from
    if held is not None:
        carry(
            mesh,
            held,
            faces=source,
            vertices=_vertex_mix(mesh.vertex_count, records, offsets, sources, weights),
        )
    return FillResult(faces, int(holes), records, Sources(offsets, sources, weights), source)


def _vertex_mix(
    n: int, added: np.ndarray, offsets: np.ndarray, records: np.ndarray, weights: Any
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The weighted vertex map (CSR) of a mesh of `n` vertices in which
    `added` are mixes of (`offsets`, `records`, `weights`) and every other
    vertex is itself."""
    old = n - len(added)
    records = np.asarray(records, np.int64)
    weights = (
        np.repeat(1.0 / np.maximum(np.diff(offsets), 1), np.diff(offsets))
        if weights is None
        else np.asarray(weights, np.float64)
    )
    if len(records) and records.max() >= old:  # a mix of vertices the operation made too
        offsets, records, weights = _flatten_mix(old, added, offsets, records, weights)
    counts = np.ones(n, np.int64)
    counts[added] = np.diff(offsets)
    starts = np.zeros(n + 1, np.int64)
    np.cumsum(counts, out=starts[1:])
    src = np.repeat(np.arange(n, dtype=np.int64), counts)
    w = np.ones(int(starts[-1]), np.float32)
    if len(added):
        at = np.concatenate([np.arange(starts[v], starts[v + 1]) for v in added])
        src[at] = records
        w[at] = weights
    return starts, src, w


def _flatten_mix(
    old: int, added: np.ndarray, offsets: np.ndarray, records: np.ndarray, weights: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The same mixes with every vertex the operation made replaced by its
    own mix of the `old` vertices (a fan's centre, say)."""
    own = {int(v): i for i, v in enumerate(added)}
    done: dict[int, dict[int, float]] = {}

    def mix(i: int, depth: int = 0) -> dict[int, float]:
        if i in done:
            return done[i]
        out: dict[int, float] = {}
        for k in range(int(offsets[i]), int(offsets[i + 1])):
            r, w = int(records[k]), float(weights[k])
            if r < old or depth > 8:
                out[r] = out.get(r, 0.0) + w
            else:
                for rr, ww in mix(own[r], depth + 1).items():
                    out[rr] = out.get(rr, 0.0) + w * ww
        done[i] = out
        return out

    mixes = [mix(i) for i in range(len(added))]
    new_offsets = np.zeros(len(mixes) + 1, np.int64)
    np.cumsum([len(m) for m in mixes], out=new_offsets[1:])
    new_records = np.fromiter((r for m in mixes for r in m), np.int64, int(new_offsets[-1]))
    new_weights = np.fromiter((w for m in mixes for w in m.values()), np.float64, len(new_records))
    return new_offsets, new_records, new_weights


def _vertex_copies(n: int, added: np.ndarray, copied: np.ndarray) -> np.ndarray:
    """The vertex map of a mesh of `n` vertices in which `added` copy
    `copied` and every other vertex is itself."""
    vmap = np.arange(n, dtype=np.int64)
    vmap[np.asarray(added, np.int64)] = copied
    return vmap


class Piece(NamedTuple):
    mesh: Any
    """The piece, a new mesh of the same class as the one split."""
    faces: np.ndarray
    """For every face of the piece, its position in the mesh split."""
    vertices: np.ndarray
    """For every vertex of the piece, its position in the mesh split."""


def split(mesh: Mesh) -> list[Piece]:
    """The connected pieces of the surface (faces that share a point are in
    one piece) as meshes of their own, in order of each piece's first face;
    vertices no face names are left out.  The mesh is not changed."""
    cls = type(mesh)
    name = mesh.name

    def make() -> Mesh:
        made: Mesh = cls.__new__(cls)
        Mesh.__init__(made, name)
        return made

    held = hold_copy(mesh, "split")
    pieces = [Piece(m, f, v) for m, f, v in _edges.split(mesh, make)]
    for piece in pieces:
        carry(piece.mesh, held, faces=piece.faces, vertices=piece.vertices)
    return pieces


class BridgeResult(NamedTuple):
    faces: np.ndarray
    """The faces of the band that were added."""
    vertices: np.ndarray
    """The vertices that were added."""
    vertex_source: np.ndarray
    """For every vertex added, the vertex it copies."""
    source: np.ndarray
    """For every face of the mesh now, the face it came from: itself, or for
    a face of the band the face along its edge of the first loop."""


def _loop_edges(mesh: Mesh, loop: Any) -> np.ndarray:
    """Edge positions from positions (checked natively), a mask or a loop."""
    if isinstance(loop, EdgeLoop):
        loop = loop.edges
    a = np.asarray(loop)
    if a.dtype == bool:
        return np.flatnonzero(_edge_mask(edges(mesh), a)).astype(np.int32)
    if a.size and a.dtype.kind not in "iu":
        raise TypeError(f"edges: expected integer positions or a boolean mask, got {a.dtype}")
    return np.ascontiguousarray(a.reshape(-1), np.int32)


def bridge_loops(
    mesh: Mesh, first: Any, second: Any, *, twist: int = 0, smooth: bool = False
) -> BridgeResult:
    """Joins two closed loops of boundary edges (edge positions, masks or
    ``EdgeLoop``s, as ``boundary_loops`` gives) with a band of quads, the
    extra edges of the longer loop spread along it as triangles.  The band
    runs against the faces along both loops, so two holes facing apart join
    into one closed surface.  The loops are paired point to point as they
    lie about their centres, then turned `twist` steps.

    By default the band gets vertices of its own (copies with the uvs kept),
    so its rims are hard edges and the normals beside them do not change;
    with ``smooth=True`` it shares the loops' vertices.  ``ValueError`` names
    an edge that is off the boundary, in both loops, or not on one closed
    loop, before anything changes."""
    if not isinstance(twist, int) or isinstance(twist, bool):
        raise TypeError(f"twist must be an int, got {twist!r}")
    a = _loop_edges(mesh, first)
    b = _loop_edges(mesh, second)
    held = hold(mesh, "bridge_loops")
    faces, faces_from, records, records_from = _edges.bridge_loops(mesh, a, b, twist, bool(smooth))
    source = np.arange(mesh.face_count, dtype=np.int32)
    source[mesh.face_count - len(faces) :] = faces_from
    if held is not None:
        carry(
            mesh,
            held,
            faces=source,
            vertices=_vertex_copies(mesh.vertex_count, records, records_from),
        )
    return BridgeResult(faces, records, records_from, source)


class CutResult(NamedTuple):
    faces: np.ndarray
    """The faces that were added (the first quad of each face cut keeps
    its place)."""
    vertices: np.ndarray
    """The vertices that were added, cut by cut along each edge of the ring,
    once for each side of a seam."""
    vertex_source: np.ndarray
    """(n, 2): for every vertex added, the two vertices it lies between."""
    vertex_weights: np.ndarray
    """(n, 2): the weight of each of those two."""
    source: np.ndarray
    """For every face of the mesh now, the face it was cut from (itself for
    the faces that were there)."""


def loop_cut(mesh: Mesh, edge: Any, cuts: int = 1, *, fractions: Any = None) -> CutResult:
    """Cuts `cuts` loops across the ring through `edge` (see ``edge_ring``),
    as Blender's Loop Cut does: every edge of the ring is split at
    `fractions` (ascending, between 0 and 1, from the ring's first side;
    evenly spaced by default), each quad of the ring becomes ``cuts + 1``
    quads, and any other face along a ring edge takes the new points into
    its corners, so a closed surface stays closed.  Uvs and normals are
    interpolated on each side of a seam.  ``ValueError`` when no quad holds
    the edge."""
    if not isinstance(cuts, int) or isinstance(cuts, bool) or cuts < 1:
        raise ValueError(f"cuts must be an int of at least 1, got {cuts!r}")
    if fractions is None:
        at = np.arange(1, cuts + 1, dtype=np.float64) / (cuts + 1)
    else:
        at = np.asarray(fractions, np.float64).reshape(-1)
        if len(at) != cuts:
            raise ValueError(f"fractions: expected {cuts} numbers, got {len(at)}")
        if not (np.all(at > 0) and np.all(at < 1) and np.all(np.diff(at) > 0)):
            raise ValueError(f"fractions must rise strictly between 0 and 1, got {fractions!r}")
    held = hold(mesh, "loop_cut")
    faces, faces_from, records, sources, weights = _edges.loop_cut(
        mesh, _edge_of(mesh, edge), np.ascontiguousarray(at)
    )
    source = np.arange(mesh.face_count, dtype=np.int32)
    source[mesh.face_count - len(faces) :] = faces_from
    pairs = np.asarray(sources).reshape(-1, 2)
    if held is not None:
        carry(
            mesh,
            held,
            faces=source,
            vertices=_vertex_mix(
                mesh.vertex_count,
                records,
                np.arange(0, 2 * len(pairs) + 1, 2),
                pairs.ravel(),
                np.asarray(weights, np.float32).ravel(),
            ),
        )
    return CutResult(faces, records, sources, weights, source)


class DissolveResult(NamedTuple):
    face_map: np.ndarray
    """Old face position to new position, -1 where the face merged into
    another."""
    vertex_map: np.ndarray
    """Old vertex position to new position, -1 where the vertex went."""
    source: np.ndarray
    """For every face of the result, the first old face it was made from."""


def limited_dissolve(mesh: Mesh, max_angle: float = 5.0) -> DissolveResult:
    """Merges flat regions into n-gons, as Blender's Limited Dissolve does:
    faces meeting at an edge where their normals part by at most
    `max_angle` degrees (and that is no uv seam or hard edge, whose sides
    keep their vertices) become one face (its corners keep the vertices, so
    the uvs, their faces named), then every point left on just two edges
    that run on within `max_angle` of straight leaves the faces around it.
    A region whose outline is not one loop (a ring round a hole) is left as
    it was.  Vertices no face names afterwards are removed."""
    if not (np.isfinite(max_angle) and 0 <= max_angle < 180):
        raise ValueError(f"max_angle: expected degrees from 0 up to 180, got {max_angle!r}")
    held = hold(mesh, "limited_dissolve")
    face_map, vertex_map, source = _edges.limited_dissolve(mesh, float(max_angle))
    if held is not None:
        carry(mesh, held, faces=source, vertices=np.flatnonzero(np.asarray(vertex_map) >= 0))
    return DissolveResult(face_map, vertex_map, source)


class BevelResult(NamedTuple):
    faces: np.ndarray
    """The faces that were added: the strips along the edges and the
    patches at their corners."""
    vertices: np.ndarray
    """The vertices that were added, once for each side of a seam."""
    vertex_sources: Sources
    """For every vertex added, the vertices it is made from (the corners of
    the face it lies in, or of the faces it lies between)."""
    source: np.ndarray
    """For every face of the mesh now, the face it came from: itself (the
    faces round a beveled point keep their places, shrunk), or for a strip
    or patch face a face beside it."""


def _bevel_sizes(width: float, segments: int, profile: float) -> tuple[float, int, float]:
    if isinstance(width, bool) or not isinstance(width, (int, float, np.floating, np.integer)):
        raise TypeError(f"width must be a number, got {width!r}")
    if not (np.isfinite(width) and width > 0):
        raise ValueError(f"width must be a finite number above 0, got {width!r}")
    if not isinstance(segments, (int, np.integer)) or isinstance(segments, bool) or segments < 1:
        raise ValueError(f"segments must be an int of at least 1, got {segments!r}")
    if not (np.isfinite(profile) and 0 <= profile <= 1):
        raise ValueError(f"profile must lie between 0 and 1, got {profile!r}")
    return float(width), int(segments), float(profile)


def bevel(
    mesh: Mesh,
    edges: Any = None,
    width: float | None = None,
    segments: int = 1,
    profile: float = 0.5,
    *,
    vertices: Any = None,
) -> BevelResult:
    """Bevels the `edges` (positions in ``edges(mesh)``, a mask over them,
    or an ``EdgeLoop``), as Blender's Bevel does with its Offset width: each
    edge becomes a strip of `segments` faces whose sides run `width` inside
    the two faces along it (measured square to the edge in each face), and
    the faces along it shrink to meet the strip.

    `profile` shapes the strip across: 0.5 (the default, as Blender's) is a
    quarter circle where the faces meet square, 0.25 a flat chamfer, towards
    1 the square corner and towards 0 its inverse, a hollow; between these
    the superellipses Blender uses.

    At the ends of the edges: where one beveled edge ends, its strip tapers
    onto the edges beside it (their faces meet its end); where two meet, the
    strips run on into each other; where three or more meet, a patch closes
    the corner (a face for one segment, so the cube's corner gets a
    triangle, and for more a grid of quads round a middle point, or a
    middle face when `segments` is odd, laid on a sphere when the profile is
    round).  With the hollow profile (0) the strips close a square corner
    (the cube's) themselves; at other corners, where their hollows would
    cross, their ends there are made shallower (drawn towards the flat
    chamfer by halves until none crosses another) and a fan of triangles
    closes the corner, so that nothing folds.  An unbeveled edge between two
    beveled ones keeps its place.

    With ``vertices=`` (vertex positions or a mask, a point counting when
    any of its vertices is given) the points themselves are beveled, as
    Blender's vertex-only bevel: each edge there is cut `width` along it from
    the point, and the point is replaced by a face (or, with more segments,
    a patch whose sides curve round in the faces by the `profile`).

    New vertices are made once for each side of a uv seam or hard edge,
    their uvs and normals interpolated in their own faces; normals are then
    recomputed over the surface, so a closed surface stays closed and
    smooth across the new faces.  The points cut away keep their vertices,
    named by no face.  Nothing limits the width: a width past half the
    faces beside makes faces cross.  Refused, naming the edge (or vertex),
    before anything changes: ``IndexError`` for one that does not exist,
    ``ValueError`` for an edge on the boundary or along more than two
    faces, or one whose end is such a point."""
    if width is None:
        raise TypeError("bevel needs a width")
    w, n, p = _bevel_sizes(width, segments, profile)
    kind, sel = _one_of(edges=edges, vertices=vertices)
    mask_size = -1
    if kind == "edges":
        a = np.asarray(sel.edges if isinstance(sel, EdgeLoop) else sel)
        if a.dtype == bool and a.ndim == 1:  # its length is checked against the edges natively
            items = np.flatnonzero(a).astype(np.int32)
            mask_size = len(a)
        else:
            items = _loop_edges(mesh, sel)
    else:
        items = np.ascontiguousarray(_positions(sel, mesh.vertex_count, "vertices"), np.int32)
    held = hold(mesh, "bevel")
    faces, faces_from, records, offsets, sources, weights = _edges.bevel(
        mesh, items, mask_size, kind == "vertices", w, n, p
    )
    source = np.arange(mesh.face_count, dtype=np.int32)
    source[mesh.face_count - len(faces) :] = faces_from
    if held is not None:
        carry(
            mesh,
            held,
            faces=source,
            vertices=_vertex_mix(mesh.vertex_count, records, offsets, sources, weights),
        )
    return BevelResult(faces, records, Sources(offsets, sources, weights), source)


def bevel_vertices(
    mesh: Mesh, vertices: Any, width: float, segments: int = 1, profile: float = 0.5
) -> BevelResult:
    """``bevel(mesh, vertices=vertices, ...)``: each point given is cut off
    `width` along its edges."""
    return bevel(mesh, None, width, segments, profile, vertices=vertices)


# ---------------------------------------------------- dissolving a selection


class MergeResult(NamedTuple):
    faces: np.ndarray
    """The faces that were made by merging or that lost a corner, as
    positions in the result."""
    face_map: np.ndarray
    """Old face position to new position, -1 where the face merged into
    another."""
    vertex_map: np.ndarray
    """Old vertex position to new position, -1 where the vertex went."""
    source: np.ndarray
    """For every face of the result, the first old face it was made from."""


def _dissolve(
    mesh: Mesh, what: str, kind: int, chosen: np.ndarray, mask: int, points: bool
) -> MergeResult:
    held = hold(mesh, what)
    faces, face_map, vertex_map, source = _edges.dissolve(mesh, kind, chosen, mask, points)
    if held is not None:
        carry(mesh, held, faces=source, vertices=np.flatnonzero(np.asarray(vertex_map) >= 0))
    return MergeResult(faces, face_map, vertex_map, source)


def dissolve_edges(mesh: Mesh, edges: Any, *, dissolve_vertices: bool = False) -> MergeResult:
    """Removes the `edges` (positions in ``edges(mesh)`` or a mask over
    them), as Blender's Dissolve Edges does: the two faces beside each edge
    become one face, and every edge between faces merged into one goes too.
    Each merged face is the outline of its faces, its corners keeping the
    vertices (so the uvs) their faces named; it takes the place of its first
    face.  With `dissolve_vertices`, each end of a chosen edge that is left
    on just two edges leaves the faces around it as well (unless a face
    would keep fewer than three corners).  Vertices no face names afterwards
    are removed.

    ``ValueError`` names an edge on the boundary, of more than two faces or
    with one face on both sides, and an edge whose faces would not merge
    into one loop (they ring a hole, or their outline meets itself at a
    point); ``IndexError`` an edge that does not exist.  Nothing changes
    then."""
    a = np.asarray(edges)
    mask = -1
    if a.dtype == bool:
        if a.ndim != 1:
            raise ValueError(f"a mask of edges must have one entry per edge, got shape {a.shape}")
        mask = a.size
        a = np.flatnonzero(a)
    elif a.size and a.dtype.kind not in "iu":
        raise TypeError(f"edges: expected integer positions or a boolean mask, got {a.dtype}")
    chosen = np.ascontiguousarray(a.reshape(-1), np.int32)
    return _dissolve(mesh, "dissolve_edges", 0, chosen, mask, bool(dissolve_vertices))


def dissolve_vertices(mesh: Mesh, vertices: Any) -> MergeResult:
    """Removes the points of the `vertices` (positions or a mask; a point is
    every vertex at one position), as Blender's Dissolve Vertices does: the
    faces around a point of three edges or more become one face without it,
    and a point of just two edges leaves the outlines of its faces.  Merged
    faces keep their corners' vertices and take the place of their first
    face; vertices no face names afterwards are removed.

    ``ValueError`` names a vertex on no face, on an edge of more than two
    faces, one whose going would leave a face fewer than three corners, and
    one whose faces would not merge into one loop; ``IndexError`` a vertex
    that does not exist.  Nothing changes then."""
    chosen = _positions(vertices, mesh.vertex_count, "vertices")
    return _dissolve(mesh, "dissolve_vertices", 1, chosen, -1, False)


def dissolve_faces(mesh: Mesh, faces: Any) -> MergeResult:
    """Merges each connected region of the `faces` (positions or a mask;
    faces joined by edges of just two faces, both chosen) into one face, as
    Blender's Dissolve Faces does: the outline of the region, its corners
    keeping their vertices, in the place of the region's first face.  A
    chosen face alone stays as it is; vertices inside a region go.

    ``ValueError`` names the first face of a region whose outline is not one
    loop (a ring of faces round a hole, or an outline that meets itself at a
    point), and nothing changes; such a region is never merged in part."""
    chosen = _positions(faces, mesh.face_count, "faces")
    return _dissolve(mesh, "dissolve_faces", 2, chosen, -1, False)
