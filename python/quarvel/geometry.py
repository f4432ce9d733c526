"""Inspection and clean-up: bounds, area, volume, how faces meet at their
edges, a validity report, orientation, welding, triangulation, flipping and
flat shading.

The inspecting functions never change a mesh; the clean-up functions return
a new mesh with its normals computed, except ``orient``, which works in place
like ``calculate_normals``.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field

import numpy as np

from _quarvel_core import Mesh

from . import _arrays, _exchange, _modelling
from .arrays import (
    MeshArrays,
    Polygons,
    checked_arrays,
    entry_problems,
    from_numpy,
    set_normals,
    set_uvs,
    to_numpy,
)
from .attributes import carry, hold, hold_copy
from .mesh import Mesh as QMesh

__all__ = [
    "bounds",
    "surface_area",
    "volume",
    "signed_volume",
    "EdgeCounts",
    "edge_counts",
    "is_watertight",
    "is_winding_consistent",
    "is_manifold",
    "orient",
    "ValidityReport",
    "validate",
    "weld",
    "shadow_index",
    "smooth_normals",
    "triangulate",
    "triangle_source",
    "flip",
    "flat_shaded",
    "newell_normals",
]


def bounds(mesh: Mesh) -> tuple[np.ndarray, np.ndarray]:
    """The lower and upper corners of the axis-aligned box around all
    vertices (NaN positions ignored).  Raises ValueError for a mesh without
    vertices."""
    p = to_numpy(mesh).positions
    p = p[~np.isnan(p).any(axis=1)]
    if len(p) == 0:
        raise ValueError(f"mesh {mesh.name!r} has no vertices, so it has no bounds")
    return p.min(axis=0), p.max(axis=0)


def triangle_indices(a: MeshArrays) -> np.ndarray:
    """(t, 3) int32 triangles of every face of three or more entries (ear
    clipping in the face's plane, so concave faces are split correctly);
    faces of fewer entries are dropped."""
    tris, _, fanned = _exchange.triangulate(a.positions, a.face_indices, a.face_offsets)
    if fanned:
        warnings.warn(
            f"{fanned} self-intersecting faces were split into a fan of triangles", stacklevel=3
        )
    out: np.ndarray = tris
    return out


def surface_area(mesh: Mesh) -> float:
    """The total area of all faces, in one pass over the records: each face
    counts half the length of its Newell vector, its exact area when it is
    planar, concave or not.  A face whose corners do not lie in one plane
    counts the area of its outline projected onto its best-fit plane, which
    is less than the area of any triangulation of it, and a face that
    crosses itself counts its loops with their windings (a bow tie's two
    opposite loops cancel), as ``face_areas`` does."""
    return float(_modelling.surface_area(mesh, "surface_area"))


def signed_volume(mesh: Mesh) -> float:
    """The volume enclosed by a closed mesh, positive when its faces are wound
    counter-clockwise seen from outside and negative when they face inwards:
    a sum over the faces of the triangles of each face's fan from its first
    corner, in one pass over the records.  Exact for planar faces, however
    the fan crosses itself; a face whose corners do not lie in one plane
    counts as its fan of triangles from its first corner.  Meaningless for
    an open mesh; ``volume`` checks."""
    return float(_modelling.signed_volume(mesh, "signed_volume"))


@dataclass(frozen=True)
class EdgeCounts:
    """How the faces meet along their edges (vertices at the same position
    count as one, so a sphere's seam is no boundary)."""

    edges: int
    boundary: int
    """Edges of one face."""
    non_manifold: int
    """Edges of three faces or more."""
    inconsistent: int
    """Edges of two faces that run the same way along them."""


def edge_counts(mesh: Mesh) -> EdgeCounts:
    """Counts of the mesh's edges by how many faces meet there and how
    (kept with the mesh until it changes; see ``volume``)."""
    return EdgeCounts(*_modelling.edge_counts(mesh, "edge_counts"))


def is_watertight(mesh: Mesh) -> bool:
    """Whether every edge is shared by exactly two faces."""
    c = edge_counts(mesh)
    return c.boundary == 0 and c.non_manifold == 0


def is_winding_consistent(mesh: Mesh) -> bool:
    """Whether the two faces at every edge of two faces run opposite ways
    along it."""
    return edge_counts(mesh).inconsistent == 0


def is_manifold(mesh: Mesh) -> bool:
    """Whether every edge is shared by at most two faces, running opposite
    ways along it."""
    c = edge_counts(mesh)
    return c.non_manifold == 0 and c.inconsistent == 0


def volume(mesh: Mesh) -> float:
    """The volume enclosed by a closed, consistently wound mesh, whatever its
    overall orientation: ``abs(signed_volume(mesh))``, with non-planar faces
    counted as their fans of triangles from their first corners.  Raises
    ValueError naming the reason for a mesh that encloses no volume: open,
    non-manifold or inconsistently wound (edges counted over the surface, as
    ``edge_counts`` does).  The counts are kept with the mesh: while its
    faces and the positions they name stay as they are (told by a
    fingerprint taken in the same pass as the sum), a later ``volume`` or
    ``edge_counts`` reads them instead of counting again; any edit, made any
    way, makes them stale."""
    boundary, non_manifold, inconsistent, signed = _modelling.volume(mesh, "edge_counts")
    name = mesh.name
    if boundary:
        raise ValueError(
            f"mesh {name!r} is open ({boundary} edges on its boundary), so it encloses no volume"
        )
    if non_manifold:
        raise ValueError(
            f"mesh {name!r} has {non_manifold} edges of three faces or more, so "
            "it encloses no single volume"
        )
    if inconsistent:
        raise ValueError(
            f"mesh {name!r} is wound inconsistently ({inconsistent} edges); "
            "quarvel.orient(mesh) fixes that"
        )
    return abs(float(signed))


def orient(mesh: Mesh) -> int:
    """Makes the winding of every connected piece of the mesh consistent
    and, for closed pieces, outward (positive volume); an open piece keeps
    the winding of most of its faces.  Works in place, recomputes the
    normals, and returns the number of faces turned over."""
    turned, _, _ = _modelling.orient(mesh)
    return int(turned)


@dataclass
class ValidityReport:
    """What ``validate`` found; ``ok`` is true when nothing was."""

    invalid_entries: list[tuple[int, int, int]] = field(default_factory=list)
    """(face, entry position, vertex) of every face entry outside the vertices."""
    degenerate_faces: list[int] = field(default_factory=list)
    """Faces of fewer than three entries, or whose corners span no area."""
    unused_vertices: list[int] = field(default_factory=list)
    """Vertices that no face names."""
    edges: EdgeCounts | None = None
    """How the faces meet (None when face entries are invalid)."""

    @property
    def watertight(self) -> bool:
        return self.edges is not None and self.edges.boundary == self.edges.non_manifold == 0

    @property
    def winding_consistent(self) -> bool:
        return self.edges is not None and self.edges.inconsistent == 0

    @property
    def ok(self) -> bool:
        return not (self.invalid_entries or self.degenerate_faces or self.unused_vertices)

    def summary(self) -> str:
        if self.ok:
            return "valid"
        parts = []
        for label, items in (
            ("invalid face entries", self.invalid_entries),
            ("degenerate faces", self.degenerate_faces),
            ("unused vertices", self.unused_vertices),
        ):
            if items:
                parts.append(f"{len(items)} {label}")
        return ", ".join(parts)


def validate(mesh: Mesh) -> ValidityReport:
    """Checks every face entry, every face's shape and every vertex's use."""
    a = to_numpy(mesh)
    n = len(a.positions)
    report = ValidityReport(invalid_entries=entry_problems(a))
    sizes = a.face_sizes
    ok = (a.face_indices >= 0) & (a.face_indices < n)
    used = np.zeros(n, bool)
    used[a.face_indices[ok]] = True
    report.unused_vertices = np.flatnonzero(~used).tolist()
    degenerate = sizes < 3
    face_ok = np.ones(len(sizes), bool)
    if report.invalid_entries:
        face_ok[[f for f, _, _ in report.invalid_entries]] = False
        safe = np.where(ok, a.face_indices, 0).astype(np.int32)
        a = MeshArrays(
            a.positions if n else np.zeros((1, 3), np.float32),
            a.normals,
            a.uvs,
            safe,
            a.face_offsets,
        )
    else:
        report.edges = edge_counts(mesh)
    area = newell_normals(a)
    degenerate |= face_ok & ~(np.einsum("ij,ij->i", area, area) > 0)
    report.degenerate_faces = np.flatnonzero(degenerate).tolist()
    return report


def newell_normals(a: MeshArrays) -> np.ndarray:
    """(m, 3) float64 area vectors of the faces by Newell's method over all
    corners: twice the face's area long, along its normal, so a face whose
    first corners coincide still gets its true normal.  Zero for faces of
    fewer than three corners."""
    m = len(a.face_offsets) - 1
    out = np.zeros((m, 3))
    idx = a.face_indices
    if len(idx) == 0:
        return out
    sizes = a.face_sizes
    face = np.repeat(np.arange(m), sizes)
    pos = np.arange(len(idx))
    following = pos + 1
    last = a.face_offsets[1:][face] - 1
    following[pos == last] = a.face_offsets[:-1][face[pos == last]]
    p = a.positions.astype(np.float64)
    here, there = p[idx], p[idx[following]]
    cross = np.cross(here, there)
    np.add.at(out, face, cross)
    out[sizes < 3] = 0
    return out


def _rebuilt(
    mesh: Mesh, positions: np.ndarray, flat: np.ndarray, offsets: np.ndarray, uvs: np.ndarray
) -> QMesh:
    """A new mesh of the same name with these arrays, uvs carried over."""
    out = from_numpy(positions, Polygons(flat, offsets), mesh.name)
    if uvs.any():
        set_uvs(out, uvs)
    return out


def weld(mesh: Mesh, tolerance: float = 1e-6) -> QMesh:
    """A new mesh in which vertices whose coordinates round to the same
    multiple of `tolerance` are one vertex (the first of them keeps its
    place, and its uv); faces are renumbered, not removed, and normals
    recomputed.  This merges the vertices that files split at seams and
    hard edges."""
    tolerance = float(tolerance)
    if not tolerance >= np.finfo(np.float32).tiny:
        raise ValueError(
            f"tolerance must be a positive number of at least "
            f"{np.finfo(np.float32).tiny:.3g}, got {tolerance!r}"
        )
    a = checked_arrays(mesh, "weld")
    with np.errstate(over="ignore", invalid="ignore"):
        keys = np.round(a.positions.astype(np.float64) / tolerance)
    _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    order = np.argsort(first)  # keep the vertices in their original order
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    remap = rank[inverse.ravel()]
    keep = first[order]
    out = _rebuilt(
        mesh, a.positions[keep], remap[a.face_indices].astype(np.int32), a.face_offsets, a.uvs[keep]
    )
    carry(out, hold_copy(mesh, "weld"), vertices=keep)
    return out


def shadow_index(mesh: Mesh) -> np.ndarray:
    """The package's rule of connectivity as an array: for every vertex, the
    first vertex at the same position (coordinates equal, -0 equal to 0; a
    vertex with a NaN coordinate is its own).  Vertices that share an entry
    are one point of the surface, whatever uvs or normals set them apart;
    every operation of the package that depends on connectivity reads this."""
    out: np.ndarray = _modelling.shadow_index(mesh)
    return out


def smooth_normals(mesh: Mesh, crease_angle: float | None = None) -> int:
    """Smooth vertex normals over the surface, in place.

    Without `crease_angle`, every copy of a point (vertices split for their
    uvs or their normals) gets the one normal of all the faces around the
    point.  With an angle in degrees, an edge whose faces' normals part by
    more than it is hard: the faces around a point fall into fans between
    hard edges, a vertex used by several fans is split into one vertex per
    fan (appended after the others, with its uv), and each vertex gets its
    fan's normal, as Blender's auto smooth and PyVista's
    ``compute_normals(split_vertices=True)`` do.  Returns the number of
    vertices appended."""
    if crease_angle is None:
        degrees = -1.0
    else:
        degrees = float(crease_angle)
        if not 0.0 <= degrees <= 180.0:
            raise ValueError(f"crease_angle must be from 0 to 180 degrees, got {crease_angle!r}")
    held, n = (hold(mesh, "smooth_normals"), mesh.vertex_count) if degrees >= 0 else (None, 0)
    source = _modelling.smooth_normals(mesh, degrees)
    if held is not None and len(source):
        carry(mesh, held, vertices=np.concatenate([np.arange(n, dtype=np.int32), source]))
    return len(source)


def triangulate(mesh: Mesh) -> QMesh:
    """A new mesh with every face of three or more entries split into
    triangles (concave faces included); shorter faces are dropped.  The
    vertices stay as they are, normals and uvs included; each triangle's
    normal is its own.  ``triangle_source(mesh)`` gives the face each
    triangle comes from."""
    out = QMesh(mesh.name)
    held = hold_copy(mesh, "triangulate")
    fanned = _modelling.triangulate(out, mesh)
    if held is not None:
        carry(out, held, faces=triangle_source(mesh))
    if fanned:
        warnings.warn(
            f"{fanned} self-intersecting faces were split into a fan of triangles", stacklevel=2
        )
    return out


def triangle_source(mesh: Mesh) -> np.ndarray:
    """For every triangle that ``triangulate(mesh)`` makes, in order, the
    face of `mesh` it comes from."""
    sizes = _modelling.face_sizes(mesh)
    keep = sizes >= 3
    return np.repeat(np.flatnonzero(keep), sizes[keep] - 2).astype(np.int32)


def flip(mesh: Mesh) -> QMesh:
    """A new mesh with the winding of every face reversed, so that every
    normal points the other way.  The first corner stays first unless that
    would start the face at coinciding corners."""
    out = copy_of(mesh, "flip")
    _modelling.turn_over(out)
    return out


def copy_of(mesh: Mesh, what: str = "copy") -> QMesh:
    """A quarvel.Mesh copy of any mesh, checked first."""
    checked_arrays(mesh, what)
    out = QMesh(mesh.name)
    _arrays.copy_into(out, mesh)
    carry(out, hold_copy(mesh, what))
    return out


def flat_shaded(mesh: Mesh) -> QMesh:
    """A new mesh with one copy of a vertex per face corner, so that each face
    has its own vertices and shades with hard edges (a cube's corners get
    three vertices, one per face).  Each vertex normal is its face's normal
    by Newell's method over all its corners."""
    a = checked_arrays(mesh, "flat_shaded")
    positions = a.positions[a.face_indices]
    flat = np.arange(len(a.face_indices), dtype=np.int32)
    out = _rebuilt(mesh, positions, flat, a.face_offsets, a.uvs[a.face_indices])
    carry(out, hold_copy(mesh, "flat_shaded"), vertices=a.face_indices)
    area = newell_normals(a)
    length = np.linalg.norm(area, axis=1, keepdims=True)
    unit = np.divide(area, length, out=np.zeros_like(area), where=length > 0)
    set_normals(out, np.repeat(unit, a.face_sizes, axis=0))
    return out
