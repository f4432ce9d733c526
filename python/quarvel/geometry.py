"""Inspection and clean-up: bounds, area, volume, a validity report, welding,
triangulation, flipping and flat shading.

The functions read a mesh through bulk arrays and never change it; the
clean-up functions return a new mesh with its normals computed.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field

import numpy as np

from _quarvel_core import Mesh

from .arrays import MeshArrays, checked_arrays, entry_problems, from_numpy, to_numpy
from . import _exchange

__all__ = ["bounds", "surface_area", "volume", "signed_volume", "ValidityReport", "validate",
           "weld", "triangulate", "flip", "flat_shaded"]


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
        warnings.warn(f"{fanned} self-intersecting faces were split into a fan of triangles",
                      stacklevel=3)
    out: np.ndarray = tris
    return out


def _triangles(mesh: Mesh, what: str) -> np.ndarray:
    a = checked_arrays(mesh, what)
    corners: np.ndarray = a.positions.astype(np.float64)[triangle_indices(a)]
    return corners


def surface_area(mesh: Mesh) -> float:
    """The total area of all faces."""
    t = _triangles(mesh, "surface_area")
    return float(0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1).sum())


def signed_volume(mesh: Mesh) -> float:
    """The volume enclosed by a closed mesh, positive when its faces are wound
    counter-clockwise seen from outside and negative when they face inwards
    (as the generated sphere's do).  Meaningless for an open mesh."""
    t = _triangles(mesh, "signed_volume")
    return float(np.einsum("ij,ij->i", t[:, 0], np.cross(t[:, 1], t[:, 2])).sum() / 6.0)


def volume(mesh: Mesh) -> float:
    """The volume enclosed by a closed mesh, whatever its winding."""
    return abs(signed_volume(mesh))


@dataclass
class ValidityReport:
    """What ``validate`` found; ``ok`` is true when nothing was."""

    invalid_entries: list[tuple[int, int, int]] = field(default_factory=list)
    """(face, entry position, vertex) of every face entry outside the vertices."""
    degenerate_faces: list[int] = field(default_factory=list)
    """Faces of fewer than three entries, or whose first three corners span no plane."""
    unused_vertices: list[int] = field(default_factory=list)
    """Vertices that no face names."""

    @property
    def ok(self) -> bool:
        return not (self.invalid_entries or self.degenerate_faces or self.unused_vertices)

    def summary(self) -> str:
        if self.ok:
            return "valid"
        parts = []
        for label, items in (("invalid face entries", self.invalid_entries),
                             ("degenerate faces", self.degenerate_faces),
                             ("unused vertices", self.unused_vertices)):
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
    full = np.flatnonzero(sizes >= 3)
    if len(full):
        first = a.face_offsets[full]
        corners = a.face_indices[first[:, None] + np.arange(3)]
        valid = ((corners >= 0) & (corners < n)).all(axis=1)
        p = a.positions.astype(np.float64)[np.where(valid[:, None], corners, 0)]
        cross = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
        flat = ~(np.einsum("ij,ij->i", cross, cross) > 0)
        degenerate[full[valid & flat]] = True
    report.degenerate_faces = np.flatnonzero(degenerate).tolist()
    return report


def _rebuilt(mesh: Mesh, positions: np.ndarray, flat: np.ndarray, offsets: np.ndarray) -> Mesh:
    return from_numpy(positions, (flat, offsets), mesh.name)


def weld(mesh: Mesh, tolerance: float = 1e-6) -> Mesh:
    """A new mesh in which vertices whose coordinates round to the same
    multiple of `tolerance` are one vertex (the first of them keeps its
    place); faces are renumbered, not removed, and normals recomputed."""
    if not tolerance > 0:
        raise ValueError(f"tolerance must be positive, got {tolerance!r}")
    a = checked_arrays(mesh, "weld")
    keys = np.round(a.positions.astype(np.float64) / tolerance)
    _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    order = np.argsort(first)  # keep the vertices in their original order
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    remap = rank[inverse.ravel()]
    return _rebuilt(mesh, a.positions[first[order]], remap[a.face_indices].astype(np.int32),
                    a.face_offsets)


def triangulate(mesh: Mesh) -> Mesh:
    """A new mesh with every face of three or more entries split into
    triangles (concave faces included); shorter faces are dropped."""
    a = checked_arrays(mesh, "triangulate")
    tris = triangle_indices(a)
    return from_numpy(a.positions, tris, mesh.name)


def flip(mesh: Mesh) -> Mesh:
    """A new mesh with the winding of every face reversed (the first corner
    stays first), so that every normal points the other way."""
    a = checked_arrays(mesh, "flip")
    sizes = a.face_sizes
    face = np.repeat(np.arange(len(sizes)), sizes)
    k = np.arange(len(a.face_indices)) - a.face_offsets[:-1][face]
    # corner k goes to (size - k) % size: 0 stays, the rest reverse
    src = a.face_offsets[:-1][face] + (sizes[face] - k) % np.maximum(sizes[face], 1)
    return _rebuilt(mesh, a.positions, a.face_indices[src], a.face_offsets)


def flat_shaded(mesh: Mesh) -> Mesh:
    """A new mesh with one copy of a vertex per face corner, so that each face
    has its own vertices and shades with hard edges (a cube's corners get
    three vertices, one per face).  Each vertex normal is its face's normal."""
    a = checked_arrays(mesh, "flat_shaded")
    positions = a.positions[a.face_indices]
    flat = np.arange(len(a.face_indices), dtype=np.int32)
    return _rebuilt(mesh, positions, flat, a.face_offsets)
