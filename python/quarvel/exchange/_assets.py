"""Materials between files and meshes: a soup's material table and face
indices onto a mesh, and the meshes' tables joined into a soup's."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import attributes
from ._common import MeshSoup


def has_materials(meshes: Sequence[Any]) -> bool:
    """Whether any of `meshes` has materials or material indices."""
    for m in meshes:
        d = getattr(m, "__dict__", None)
        if d and (d.get("_materials") or "_material_indices" in d):
            return True
    return False


def attach(mesh: Any, soup: MeshSoup, compact: bool = False) -> None:
    """Gives `mesh` (made from `soup`) the soup's materials and face
    indices; with `compact`, only the materials its faces use."""
    table, idx = list(soup.materials), soup.material_indices
    if idx is not None and len(idx) != mesh.face_count:
        idx = None
    if compact and idx is not None and table:
        used = np.unique(idx[idx >= 0])
        remap = np.full(len(table) + 1, -1, np.int32)
        remap[used] = np.arange(len(used), dtype=np.int32)
        table = [table[int(k)] for k in used]
        idx = remap[idx]  # -1 stays -1: remap[-1] is the extra slot
    if not table and idx is None:
        return
    mesh.materials = table
    if idx is not None:
        attributes.set_material_indices(mesh, idx)


def attach_table(mesh: Any, materials: list[Any], idx: np.ndarray | None) -> None:
    """`attach` of a material table and face indices that came without a
    soup (a reader that filled the mesh's records)."""
    table = MeshSoup(np.empty((0, 3), np.float32), np.empty(0, np.int32), np.zeros(1, np.int64))
    table.materials, table.material_indices = materials, idx
    attach(mesh, table)


def add_materials(soup: MeshSoup, meshes: Sequence[Any]) -> None:
    """Sets the soup (of `meshes`, end to end) a joined material table and
    every face's index into it, -1 for a face without a material."""
    if not has_materials(meshes):
        return
    table: list[Any] = []
    parts = []
    for m in meshes:
        own = attributes.materials_of(m)
        slots = np.asarray(attributes.join_tables(table, own), np.int32)
        idx = attributes.get_material_indices(m)
        if idx is None:
            parts.append(np.full(m.face_count, -1, np.int32))
            continue
        if not len(slots):
            parts.append(np.full(m.face_count, -1, np.int32))
            continue
        ok = (idx >= 0) & (idx < len(slots))
        parts.append(np.where(ok, slots[np.clip(idx, 0, len(slots) - 1)], -1))
    soup.materials = table
    soup.material_indices = (
        np.concatenate(parts).astype(np.int32) if parts else np.empty(0, np.int32)
    )


def unique_names(materials: Sequence[Any]) -> list[str]:
    """A distinct name for every material, without line breaks: its own
    where it is free, else one with a number after it."""
    out: list[str] = []
    seen: set[str] = set()
    for k, m in enumerate(materials):
        base = " ".join(str(getattr(m, "name", "") or "").split()) or f"material_{k}"
        name, n = base, 1
        while name in seen:
            n += 1
            name = f"{base}.{n}"
        seen.add(name)
        out.append(name)
    return out
