"""Boolean operations on closed meshes through manifold3d, an optional
dependency (``pip install 'quarvel[booleans]'``), imported when first used.

Polygons are triangulated on the way in and the result comes back as
triangles.  An input must be a closed, consistently wound manifold; vertices
at the same position (a sphere's seam and poles) are joined first.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from _quarvel_core import Mesh

from . import _modelling
from .arrays import checked_arrays, from_numpy
from .convert import _require
from .geometry import triangle_indices
from .mesh import Mesh as QMesh

__all__ = ["to_manifold", "from_manifold", "union", "difference", "intersection"]


def to_manifold(mesh: Mesh) -> Any:
    """A ``manifold3d.Manifold`` of a closed mesh.  Raises ValueError naming
    the mesh when it is not a closed manifold."""
    m3d = _require("manifold3d", "booleans")
    a = checked_arrays(mesh, "to_manifold")
    # Seams repeat positions: one vertex for each point, and the
    # triangles that shrink to a line there left out.
    tris = _modelling.shadow_index(mesh)[triangle_indices(a)]
    tris = tris[
        (tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])
    ]
    if len(tris) == 0:
        raise ValueError(f"mesh {mesh.name!r} has no faces, so it is not a closed manifold")
    soup = m3d.Mesh(
        vert_properties=np.ascontiguousarray(a.positions, np.float32),
        tri_verts=np.ascontiguousarray(tris, np.uint32),
    )
    try:
        solid = m3d.Manifold(soup)
        status = solid.status().name
    except Exception as e:  # manifold3d raises its own error for what it refuses
        if type(e).__name__ != "ManifoldError":
            raise
        status = str(e).title().replace(" ", "")
    if status != "NoError":
        reason = {
            "NotManifold": "it is not a closed manifold (open, or edges of more than "
            "two faces, or wound inconsistently)",
            "NonFiniteVertex": "it has a vertex that is not finite",
        }.get(status, f"manifold3d refuses it ({status})")
        raise ValueError(f"mesh {mesh.name!r}: {reason}")
    return solid


def from_manifold(solid: Any, name: str = "Mesh") -> QMesh:
    """A new mesh of a ``manifold3d.Manifold``'s triangles."""
    out = solid.to_mesh()
    positions = np.asarray(out.vert_properties, np.float32)[:, :3]
    return from_numpy(positions, np.asarray(out.tri_verts, np.int64), name)


def _apply(op: str, first: Mesh, others: tuple[Mesh, ...]) -> QMesh:
    if not others:
        raise TypeError(f"{op} needs at least two meshes")
    result = to_manifold(first)
    for other in others:
        solid = to_manifold(other)
        result = {
            "union": result.__add__,
            "difference": result.__sub__,
            "intersection": result.__xor__,
        }[op](solid)
    return from_manifold(result, first.name)


def union(first: Mesh, *others: Mesh) -> QMesh:
    """The space inside any of the meshes, as a new mesh named after the first."""
    return _apply("union", first, others)


def difference(first: Mesh, *others: Mesh) -> QMesh:
    """The space inside the first mesh and outside all the others."""
    return _apply("difference", first, others)


def intersection(first: Mesh, *others: Mesh) -> QMesh:
    """The space inside every one of the meshes."""
    return _apply("intersection", first, others)
