"""Boolean operations on closed meshes through manifold3d, an optional
dependency (``pip install 'quarvel[booleans]'``), imported when first used.

Polygons are triangulated on the way in and the result comes back as
triangles.  Vertex colours go through as manifold3d's vertex properties
(interpolated where the solids cut each other), material indices as its
face ids, and the materials of all the meshes end up in one table.  An
input must be a closed, consistently wound manifold; vertices at the same
position (a sphere's seam and poles) are joined first.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from _quarvel_core import Mesh

from . import _modelling
from .arrays import checked_arrays, from_numpy
from .attributes import NO_MATERIAL, Held, carry, hold_copy, join_tables
from .convert import _require
from .geometry import triangle_indices, triangle_source
from .mesh import Mesh as QMesh

__all__ = ["to_manifold", "from_manifold", "union", "difference", "intersection"]


def to_manifold(mesh: Mesh) -> Any:
    """A ``manifold3d.Manifold`` of a closed mesh.  Raises ValueError naming
    the mesh when it is not a closed manifold."""
    return _solid(mesh, False, None)


def _solid(mesh: Mesh, colors: bool, face_base: int | None) -> Any:
    """``to_manifold``; with `colors`, every record is a property vertex
    with its RGBA colour (white without colours) after its position, joined
    to the first record at its position; with `face_base`, every triangle's
    face id is `face_base` plus the face it comes from, so that both come
    through a boolean."""
    m3d = _require("manifold3d", "booleans")
    a = checked_arrays(mesh, "to_manifold")
    # Seams repeat positions: one vertex for each point, and the
    # triangles that shrink to a line there left out.
    shadow = _modelling.shadow_index(mesh)
    records = triangle_indices(a)
    tris = shadow[records]
    keep = (tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])
    tris = tris[keep]
    if len(tris) == 0:
        raise ValueError(f"mesh {mesh.name!r} has no faces, so it is not a closed manifold")
    if face_base is not None:
        face_id = np.ascontiguousarray(triangle_source(mesh)[keep] + face_base, np.uint32)
    if colors:
        rgba = a.colors if a.colors is not None else np.ones((len(a.positions), 4), np.float32)
        moved = np.flatnonzero(shadow != np.arange(len(shadow)))
        soup = m3d.Mesh(
            vert_properties=np.ascontiguousarray(np.hstack([a.positions, rgba]), np.float32),
            tri_verts=np.ascontiguousarray(records[keep], np.uint32),
            merge_from_vert=np.ascontiguousarray(moved, np.uint32),
            merge_to_vert=np.ascontiguousarray(shadow[moved], np.uint32),
            face_id=face_id,
        )
    elif face_base is not None:
        soup = m3d.Mesh(
            vert_properties=np.ascontiguousarray(a.positions, np.float32),
            tri_verts=np.ascontiguousarray(tris, np.uint32),
            face_id=face_id,
        )
    else:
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
    meshes = (first, *others)
    held = [hold_copy(m, op) for m in meshes]
    if all(h is None for h in held):
        result = to_manifold(first)
        for other in others:
            result = _OPS[op](result, to_manifold(other))
        return from_manifold(result, first.name)
    # Colours ride along as vertex properties, material indices as face ids:
    # each mesh's faces numbered after the faces of those before it.
    colors = any(h is not None and h.colors is not None for h in held)
    bases = np.cumsum([0] + [m.face_count for m in meshes])
    result = _solid(first, colors, 0)
    for k, other in enumerate(others, 1):
        result = _OPS[op](result, _solid(other, colors, int(bases[k])))
    out = result.to_mesh()
    props = np.asarray(out.vert_properties, np.float32)
    tris = np.asarray(out.tri_verts, np.int64)
    mesh = from_numpy(props[:, :3], tris, first.name)
    # Each mesh's materials end to end in one table, the first's own first,
    # and each mesh's indices renumbered into it; -1 for a face of a mesh
    # without material indices.
    table: list[Any] = []
    index_of = []
    for h, m in zip(held, meshes):
        if h is not None and h.material_indices is not None:
            slot = np.asarray(join_tables(table, h.materials) + [NO_MATERIAL], np.int32)
            local = np.where(h.material_indices >= len(h.materials), -1, h.material_indices)
            index_of.append(slot[local])  # -1 picks the NO_MATERIAL at the end
        else:
            if h is not None:
                join_tables(table, h.materials)
            index_of.append(np.full(m.face_count, NO_MATERIAL, np.int32))
    any_materials = any(h is not None and h.material_indices is not None for h in held)
    mats = None
    if any_materials:
        everything = np.concatenate(index_of)
        face_id = np.asarray(out.face_id, np.int64)
        mats = everything[np.clip(face_id, 0, len(everything) - 1)] if len(everything) else None
    carry(mesh, Held(props[:, 3:7] if colors else None, mats, table, len(props), len(tris)))
    return mesh


_OPS = {
    "union": lambda a, b: a + b,
    "difference": lambda a, b: a - b,
    "intersection": lambda a, b: a ^ b,
}


def union(first: Mesh, *others: Mesh) -> QMesh:
    """The space inside any of the meshes, as a new mesh named after the first."""
    return _apply("union", first, others)


def difference(first: Mesh, *others: Mesh) -> QMesh:
    """The space inside the first mesh and outside all the others."""
    return _apply("difference", first, others)


def intersection(first: Mesh, *others: Mesh) -> QMesh:
    """The space inside every one of the meshes."""
    return _apply("intersection", first, others)
