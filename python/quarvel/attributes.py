"""Vertex colours and per-face material indices: attributes that a
``quarvel.Mesh`` keeps beside its records.

The core's records hold a position, a normal and a uv, and nothing else;
these attributes live in the mesh object itself (its ``__dict__``), in
native storage of their own, and cost nothing to a mesh that has none.

* **Colours** are RGBA, one row per vertex, float32 in [0, 1] (values
  outside are kept as they are, and clamped only by the files that store
  bytes).  A mesh that has some and gains vertices from something without
  colours gives those vertices opaque white, ``DEFAULT_COLOR``.
* **Material indices** are int32, one per face, positions in the mesh's
  ``materials`` list; ``NO_MATERIAL`` (-1) is a face without a material
  (the format's default).

Every operation of the package keeps them in step with the records: copies
keep their source's, new vertices interpolate them as uvs are, joined
meshes merge their material tables.  The core class's own methods
(``_quarvel_core.Mesh.extrude_face(mesh, ...)`` and the like) know nothing
of them: the next use of the attributes (a view, an operation, a file)
then raises ``OutOfStepError``, saying what happened.

``colors_view`` and ``material_indices_view`` are writable views straight
into the storage, with the rule of ``positions_view``: while one lives,
whatever would move or free the storage raises BufferError.

New operations carry the attributes with two calls: ``held = hold(mesh,
what)`` before changing anything (it checks, and refuses with BufferError
while views are alive), then ``carry(result, held, faces=..., vertices=...)``
with the maps of the operation (see ``carry``).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _arrays

__all__ = [
    "DEFAULT_COLOR",
    "NO_MATERIAL",
    "OutOfStepError",
    "colors_view",
    "material_indices_view",
    "set_colors",
    "set_material_indices",
    "get_colors",
    "get_material_indices",
]

DEFAULT_COLOR = (1.0, 1.0, 1.0, 1.0)
"""The colour of a vertex that came from a mesh without colours: opaque white."""

NO_MATERIAL = -1
"""The material index of a face without a material."""

_COLORS = "_colors"
_MATERIALS = "_material_indices"
_WHITE = np.ones(4, np.float32)
_NONE = np.full(1, NO_MATERIAL, np.int32)


class OutOfStepError(RuntimeError):
    """A mesh's colours or material indices no longer match its records:
    something that does not carry them (the core class's own methods)
    added or removed vertices or faces."""


def _dict(mesh: object) -> dict[str, Any] | None:
    d: dict[str, Any] | None = getattr(mesh, "__dict__", None)
    return d


def _channels(mesh: object) -> tuple[Any, Any]:
    d = _dict(mesh)
    if not d:
        return None, None
    return d.get(_COLORS), d.get(_MATERIALS)


def check_in_step(mesh: Mesh, what: str = "") -> None:
    """Raises OutOfStepError when the mesh's attributes and records differ
    in count."""
    colors, materials = _channels(mesh)
    for channel, count, noun, name in (
        (colors, mesh.vertex_count, "vertices", "colours"),
        (materials, mesh.face_count, "faces", "material indices"),
    ):
        if channel is not None and channel.rows != count:
            prefix = f"{what}: " if what else ""
            raise OutOfStepError(
                f"{prefix}mesh {mesh.name!r} has {count} {noun} but {name} for "
                f"{channel.rows}: its {noun} were changed by something that does not "
                f"carry {name} (the core class's own methods, such as "
                f"_quarvel_core.Mesh.extrude_face(mesh, ...)); use quarvel.Mesh's "
                f"methods and the package's operations, or set the {name} again"
            )


def _needs_attributes(mesh: object) -> dict[str, Any]:
    d = _dict(mesh)
    if d is None or not isinstance(mesh, Mesh):
        raise TypeError(
            f"colours and material indices need a quarvel.Mesh, got {type(mesh).__name__}"
        )
    return d


# ---------------------------------------------------------------- public


def colors_view(mesh: Mesh) -> np.ndarray:
    """A writable (n, 4) float32 view of the vertex colours (RGBA in [0, 1]):
    no copy.  While it (or an array made from it) is alive, whatever would
    move or free the colours raises BufferError, as with ``positions_view``.
    ValueError when the mesh has no colours (``set_colors`` gives it some)."""
    return _view(mesh, _COLORS, "vertex colours", "set_colors")


def material_indices_view(mesh: Mesh) -> np.ndarray:
    """A writable (m,) int32 view of the faces' material indices (positions
    in ``mesh.materials``, -1 for none), with the rule of ``colors_view``."""
    return _view(mesh, _MATERIALS, "material indices", "set_material_indices")[:, 0]


def _view(mesh: Mesh, key: str, noun: str, setter: str) -> np.ndarray:
    d = _needs_attributes(mesh)
    channel = d.get(key)
    if channel is None:
        raise ValueError(f"mesh {mesh.name!r} has no {noun}: {setter}(mesh, ...) gives it some")
    check_in_step(mesh, key.strip("_").replace("_", " ") + " view")
    view: np.ndarray = np.asarray(channel.view())
    return view


def get_colors(mesh: Mesh) -> np.ndarray | None:
    """A copy of the vertex colours, (n, 4) float32, or None."""
    colors, _ = _channels(mesh)
    if colors is None:
        return None
    check_in_step(mesh, "colours")
    out: np.ndarray = colors.array()
    return out


def get_material_indices(mesh: Mesh) -> np.ndarray | None:
    """A copy of the material indices, (m,) int32, or None."""
    _, materials = _channels(mesh)
    if materials is None:
        return None
    check_in_step(mesh, "material indices")
    out: np.ndarray = materials.array()[:, 0]
    return out


def color_array(values: object, n: int, what: str = "colors") -> np.ndarray:
    """(n, 4) float32 colours from (n, 3) or (n, 4) values: floats as they
    are, uint8 divided by 255, uint16 by 65535; alpha 1 when not given."""
    a = np.asarray(values)
    if a.ndim != 2 or a.shape[1] not in (3, 4) or a.shape[0] != n:
        raise ValueError(
            f"{what}: expected an array of shape ({n}, 3) or ({n}, 4), got shape {a.shape}"
        )
    # times the float32 reciprocal, as the file readers scale them
    if a.dtype == np.uint8:
        f = a.astype(np.float32) * np.float32(1 / 255)
    elif a.dtype == np.uint16:
        f = a.astype(np.float32) * np.float32(1 / 65535)
    elif a.dtype.kind in "fb" or a.dtype.kind in "iu":
        f = a.astype(np.float32)
    else:
        raise TypeError(f"{what}: expected numbers, got dtype {a.dtype}")
    if not np.isfinite(f).all():
        raise ValueError(f"{what}: every value must be finite")
    if f.shape[1] == 3:
        f = np.concatenate([f, np.ones((n, 1), np.float32)], axis=1)
    return np.ascontiguousarray(f, np.float32)


def set_colors(mesh: Mesh, colors: object) -> None:
    """Gives every vertex a colour from an (n, 3) or (n, 4) array (floats in
    [0, 1], or uint8 / uint16 scaled to it; alpha 1 when not given); None
    removes the colours."""
    d = _needs_attributes(mesh)
    _set(d, _COLORS, None if colors is None else color_array(colors, mesh.vertex_count), 4)


def set_material_indices(mesh: Mesh, indices: object) -> None:
    """Gives every face a material index (int, -1 for none) from an (m,)
    array; None removes them."""
    d = _needs_attributes(mesh)
    if indices is None:
        _set(d, _MATERIALS, None, 1)
        return
    a = np.asarray(indices)
    m = mesh.face_count
    if a.shape != (m,):
        raise ValueError(f"material indices: expected shape ({m},), got {a.shape}")
    if a.size and a.dtype.kind not in "iu":
        raise TypeError(f"material indices: expected integers, got dtype {a.dtype}")
    if a.size and (a.min() < -1 or a.max() > np.iinfo(np.int32).max):
        raise ValueError("material indices: expected -1 (none) or a position in materials")
    _set(d, _MATERIALS, np.ascontiguousarray(a, np.int32), 1)


def _set(d: dict[str, Any], key: str, values: np.ndarray | None, width: int) -> None:
    channel = d.get(key)
    if values is not None:
        values = np.ascontiguousarray(values, np.float32 if key == _COLORS else np.int32)
    if values is None:
        if channel is not None:
            channel.refuse_if_exported()
            del d[key]
        return
    if channel is None:
        what = "colours" if key == _COLORS else "material indices"
        channel = _arrays.Channel("f" if key == _COLORS else "i", width, what)
        channel.assign(values)
        d[key] = channel
    else:
        channel.assign(values)


# --------------------------------------------------------------- carrying


class Held(NamedTuple):
    """Copies of a mesh's attributes taken before an operation."""

    colors: np.ndarray | None
    material_indices: np.ndarray | None
    materials: list[Any]
    vertex_count: int
    face_count: int


def hold(mesh: Mesh, what: str = "") -> Held | None:
    """Before an operation that changes records, or makes a new mesh from
    them: None when `mesh` has no attributes (nothing to carry, at no cost),
    else copies of them.  Raises OutOfStepError when they are out of step
    with the records, and BufferError while views of them are alive (an
    operation that changes the mesh in place would move them)."""
    return _held(mesh, what, True)


def hold_copy(mesh: Mesh, what: str = "") -> Held | None:
    """``hold`` for an operation that reads the mesh only: live views do
    not matter."""
    return _held(mesh, what, False)


def _held(mesh: Mesh, what: str, editing: bool) -> Held | None:
    d = _dict(mesh)
    if not d:
        return None
    colors, materials = d.get(_COLORS), d.get(_MATERIALS)
    table = d.get("_materials")
    if colors is None and materials is None and not table:
        return None
    check_in_step(mesh, what)
    if editing:
        for channel in (colors, materials):
            if channel is not None:
                channel.refuse_if_exported()
    return Held(
        None if colors is None else colors.array(),
        None if materials is None else materials.array()[:, 0],
        list(table or []),
        mesh.vertex_count,
        mesh.face_count,
    )


Sources = np.ndarray | tuple[np.ndarray, np.ndarray, np.ndarray | None] | None


def carry(target: Mesh, held: Held | None, *, faces: Any = None, vertices: Sources = None) -> None:
    """Sets `target`'s attributes from `held` (what ``hold`` took from the
    mesh an operation started from) through the operation's maps:

    * `faces`: for every face of `target`, the face of the source it comes
      from (-1: a face of no source, given ``NO_MATERIAL``); None when the
      faces are the source's, in order.
    * `vertices`: for every vertex of `target`, the source vertex it copies
      (-1: of no source, given ``DEFAULT_COLOR``); or a weighted mix as CSR
      arrays ``(offsets, records, weights)``: vertex v is the sum over
      ``k in range(offsets[v], offsets[v + 1])`` of ``weights[k]`` times
      the colour of source vertex ``records[k]`` (weights None: equal parts;
      no records: ``DEFAULT_COLOR``); None when the vertices are the
      source's, in order.

    `target` may be the source mesh (an operation in place) or a new mesh;
    a new mesh also gets a copy of the source's ``materials`` list.  With
    `held` None, nothing happens."""
    if held is None:
        return
    d = _needs_attributes(target)
    if held.materials and not d.get("_materials"):
        d["_materials"] = list(held.materials)
    if held.colors is not None:
        _set(d, _COLORS, _carry_vertices(held.colors, vertices, target.vertex_count), 4)
    if held.material_indices is not None:
        idx = held.material_indices
        if faces is not None:
            src = np.asarray(faces, np.int64)
            idx = np.where(src >= 0, idx[np.clip(src, 0, None)] if len(idx) else -1, -1)
        if len(idx) != target.face_count:
            raise ValueError(
                f"material indices: the face map gives {len(idx)}, the mesh has "
                f"{target.face_count} faces"
            )
        _set(d, _MATERIALS, np.ascontiguousarray(idx, np.int32), 1)


def _carry_vertices(colors: np.ndarray, vertices: Sources, n: int) -> np.ndarray:
    if vertices is None:
        out = colors
    elif isinstance(vertices, tuple):
        offsets, records, weights = (np.asarray(x) if x is not None else None for x in vertices)
        assert offsets is not None and records is not None
        counts = np.diff(offsets)
        if weights is None:
            weights = np.repeat(1.0 / np.maximum(counts, 1), counts)
        parts = colors[records] * np.asarray(weights, np.float32)[:, None]
        out = np.empty((len(counts), 4), np.float32)
        out[:] = _WHITE
        filled = counts > 0
        if filled.any():
            out[filled] = np.add.reduceat(parts, offsets[:-1][filled], axis=0)
    else:
        src = np.asarray(vertices, np.int64)
        out = colors[np.clip(src, 0, None)] if len(colors) else np.empty((len(src), 4), np.float32)
        missing = src < 0
        if missing.any():
            out[missing] = _WHITE
    if len(out) != n:
        raise ValueError(f"colours: the vertex map gives {len(out)}, the mesh has {n} vertices")
    return out


def grow(mesh: Mesh, vertices: int, faces: int) -> None:
    """After `vertices` and `faces` were appended by something that copies
    no source (``add_vertex``, ``add_face``): default rows for them."""
    colors, materials = _channels(mesh)
    if colors is not None:
        colors.resize(colors.rows + vertices, _WHITE)
    if materials is not None:
        materials.resize(materials.rows + faces, _NONE)


def refuse_growth(mesh: Mesh, what: str) -> tuple[Any, Any]:
    """The channels, after checking they are in step (before an edit)."""
    colors, materials = _channels(mesh)
    if colors is not None or materials is not None:
        check_in_step(mesh, what)
    return colors, materials


def join(target: Mesh, held: Held | None, other: Mesh, other_held: Held | None) -> None:
    """After `other` was appended to `target` (whose attributes before were
    `held`): the two sets of attributes end to end.  A side without colours
    gets ``DEFAULT_COLOR``; `other`'s materials are added to `target`'s
    table (one already there, by equality, is reused) and its indices
    renumbered."""
    if held is None and other_held is None:
        return
    d = _needs_attributes(target)
    nv = target.vertex_count
    mine_v = held.vertex_count if held else nv - (other_held.vertex_count if other_held else 0)
    theirs_v = nv - mine_v
    colors_a = held.colors if held else None
    colors_b = other_held.colors if other_held else None
    if colors_a is not None or colors_b is not None:
        a = colors_a if colors_a is not None else np.tile(_WHITE, (mine_v, 1))
        b = colors_b if colors_b is not None else np.tile(_WHITE, (theirs_v, 1))
        _set(d, _COLORS, np.concatenate([a, b]), 4)
    table: list[Any] = d.setdefault("_materials", [])
    nf = target.face_count
    mine_f = held.face_count if held else nf - (other_held.face_count if other_held else 0)
    idx_a = held.material_indices if held else None
    idx_b = other_held.material_indices if other_held else None
    remap = np.empty(0, np.int32)
    if other_held is not None and other_held.materials:
        remap = np.asarray(join_tables(table, other_held.materials), np.int32)
    if idx_a is not None or idx_b is not None:
        a = idx_a if idx_a is not None else np.full(mine_f, NO_MATERIAL, np.int32)
        if idx_b is None:
            b = np.full(nf - mine_f, NO_MATERIAL, np.int32)
        else:
            inside = (idx_b >= 0) & (idx_b < len(remap))
            b = np.where(inside, remap[np.clip(idx_b, 0, max(len(remap) - 1, 0))], NO_MATERIAL)
            b = np.where(idx_b >= 0, b, NO_MATERIAL)
        _set(d, _MATERIALS, np.ascontiguousarray(np.concatenate([a, b]), np.int32), 1)


def join_tables(table: list[Any], more: Sequence[Any]) -> list[int]:
    """Adds the materials of `more` to `table`, reusing one already there
    (the same object, or an equal one); returns the position of each."""
    slots = []
    for m in more:
        for k, t in enumerate(table):
            if t is m or t == m:
                slots.append(k)
                break
        else:
            slots.append(len(table))
            table.append(m)
    return slots


def copy_into(target: Mesh, source: Mesh) -> None:
    """`target` (a fresh copy of `source`'s records) gets copies of
    `source`'s attributes and of its materials list."""
    carry(target, hold_copy(source))


def state(mesh: Mesh) -> dict[str, Any] | None:
    """What pickling keeps of the attributes, or None."""
    held = hold_copy(mesh)
    if held is None:
        return None
    return {
        "colors": held.colors,
        "material_indices": held.material_indices,
        "materials": held.materials,
    }


def restore(mesh: Mesh, saved: dict[str, Any]) -> None:
    """The inverse of ``state``."""
    d = _needs_attributes(mesh)
    if saved.get("materials"):
        d["_materials"] = list(saved["materials"])
    if saved.get("colors") is not None:
        set_colors(mesh, saved["colors"])
    if saved.get("material_indices") is not None:
        set_material_indices(mesh, saved["material_indices"])


def materials_of(mesh: object) -> Sequence[Any]:
    """The mesh's materials list (empty for a mesh that cannot hold one)."""
    d = _dict(mesh)
    return d.get("_materials", []) if d else []
