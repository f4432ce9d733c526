"""Bulk arrays in and out of meshes.

Reading ``mesh.vertices`` builds one Python object per vertex; these functions
copy whole fields with one native loop instead.  They return and take copies,
never views into the records, since the records move when a mesh grows.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _arrays
from .mesh import Mesh as QMesh

__all__ = [
    "MeshArrays",
    "Polygons",
    "to_numpy",
    "from_numpy",
    "set_positions",
    "set_normals",
    "set_uvs",
    "positions_view",
    "normals_view",
    "uvs_view",
]

_FIELDS = {"positions": 0, "normals": 1, "uvs": 2}


@dataclass(frozen=True)
class MeshArrays:
    """Copies of a mesh's data: (n, 3) float32 positions, normals and uvs;
    the faces as flat int32 indices with int64 offsets (m + 1 entries, face f
    is ``face_indices[face_offsets[f]:face_offsets[f + 1]]``); the vertex
    colours ((n, 4) float32 RGBA) and the faces' material indices ((m,)
    int32), each None for a mesh without them."""

    positions: np.ndarray
    normals: np.ndarray
    uvs: np.ndarray
    face_indices: np.ndarray
    face_offsets: np.ndarray
    colors: np.ndarray | None = None
    material_indices: np.ndarray | None = None

    @property
    def face_sizes(self) -> np.ndarray:
        return np.diff(self.face_offsets)

    def face_array(self) -> np.ndarray:
        """The faces as an (m, k) int32 array; all faces must have k entries."""
        sizes = self.face_sizes
        if len(sizes) == 0:
            return np.empty((0, 0), np.int32)
        k = int(sizes[0])
        if not np.all(sizes == k):
            raise ValueError(
                f"faces have between {int(sizes.min())} and {int(sizes.max())} entries; "
                "an (m, k) array needs all faces to have the same number"
            )
        return self.face_indices.reshape(len(sizes), k)


def _check_mesh(mesh: object) -> Mesh:
    if not isinstance(mesh, Mesh):
        raise TypeError(f"expected a quarvel Mesh, got {type(mesh).__name__}")
    return mesh


def _snapshot(mesh: Mesh) -> tuple[MeshArrays, tuple[int, int] | None]:
    _check_mesh(mesh)
    p, n, u, indices, offsets, bad = _arrays.snapshot(mesh)
    colors = material_indices = None
    if getattr(mesh, "__dict__", None):
        from .attributes import get_colors, get_material_indices

        colors, material_indices = get_colors(mesh), get_material_indices(mesh)
    return MeshArrays(
        positions=p,
        normals=n,
        uvs=u,
        face_indices=indices,
        face_offsets=offsets,
        colors=colors,
        material_indices=material_indices,
    ), bad


def to_numpy(mesh: Mesh) -> MeshArrays:
    """Copies positions, normals, uvs and faces of `mesh` into numpy arrays,
    all taken at one moment (another thread cannot interleave an edit)."""
    return _snapshot(mesh)[0]


def entry_problems(a: MeshArrays) -> list[tuple[int, int, int]]:
    """(face, entry position, vertex) of every face entry outside the vertices."""
    idx = a.face_indices
    bad = np.flatnonzero((idx < 0) | (idx >= len(a.positions)))
    faces = np.searchsorted(a.face_offsets, bad, side="right") - 1
    return [(int(f), int(b - a.face_offsets[f]), int(idx[b])) for f, b in zip(faces, bad)]


def entry_error(
    mesh_name: str, face: int, vertex: int, vertex_count: int, what: str | None = None
) -> ValueError:
    """The one error for a mesh whose face names a vertex it does not have."""
    prefix = f"{what}: " if what else ""
    return ValueError(
        f"{prefix}face {face} names vertex {vertex}, but mesh {mesh_name!r} "
        f"has {vertex_count} vertices"
    )


def checked_arrays(mesh: Mesh, what: str | None = None) -> MeshArrays:
    """``to_numpy(mesh)``, refusing with ValueError (prefixed by `what`) a mesh
    with a face entry outside its vertices."""
    a, bad = _snapshot(mesh)
    if bad is not None:
        raise entry_error(mesh.name, bad[0], bad[1], len(a.positions), what)
    return a


def _vectors(
    array: object, n: int | None, what: str, widths: tuple[int, ...] = (3,), pad: bool = True
) -> np.ndarray:
    a = np.asarray(array)
    if a.dtype.kind not in "fiub":
        raise TypeError(f"{what}: expected a float array, got dtype {a.dtype}")
    if a.ndim != 2 or a.shape[1] not in widths or (n is not None and a.shape[0] != n):
        rows = str(n) if n is not None else "n"
        want = " or ".join(f"({rows}, {w})" for w in widths)
        raise ValueError(f"{what}: expected an array of shape {want}, got shape {a.shape}")
    if pad and a.shape[1] < 3:  # (n, 2) texture coordinates: w is 0
        a = np.concatenate([a, np.zeros((a.shape[0], 3 - a.shape[1]), a.dtype)], axis=1)
    return np.ascontiguousarray(a, dtype=np.float32)


def _set(mesh: Mesh, array: object, field: str) -> None:
    _check_mesh(mesh)
    data = _vectors(array, mesh.vertex_count, field, (2, 3) if field == "uvs" else (3,))
    _arrays.write_field(mesh, _FIELDS[field], data)


def set_positions(mesh: Mesh, array: object) -> None:
    """Writes an (n, 3) array into the vertex positions (n = vertex count).
    Normals are left as they are; call ``mesh.calculate_normals()`` after."""
    _set(mesh, array, "positions")


def set_normals(mesh: Mesh, array: object) -> None:
    """Writes an (n, 3) array into the vertex normals."""
    _set(mesh, array, "normals")


def set_uvs(mesh: Mesh, array: object) -> None:
    """Writes an (n, 2) or (n, 3) array into the vertex texture coordinates
    (an (n, 2) array leaves the third component 0)."""
    _set(mesh, array, "uvs")


def _view(mesh: Mesh, field: str) -> np.ndarray:
    _check_mesh(mesh)
    view: np.ndarray = np.asarray(_arrays.vertex_field(mesh, _FIELDS[field]))
    return view


def positions_view(mesh: Mesh) -> np.ndarray:
    """A writable (n, 3) float32 view straight into the vertex positions: no
    copy, whatever the mesh's size.

    Writing to it writes to the mesh (call ``mesh.calculate_normals()``
    after).  While any such view (or an array derived from it) is alive,
    whatever would move or free the vertex storage raises BufferError:
    ``add_vertex`` beyond the capacity, ``extrude_face``, ``join``, ``clear``
    and the package's operations that rebuild a mesh; once the views are
    gone, everything works again.  ``to_numpy`` is the copying path."""
    return _view(mesh, "positions")


def normals_view(mesh: Mesh) -> np.ndarray:
    """A writable (n, 3) view of the vertex normals (see ``positions_view``)."""
    return _view(mesh, "normals")


def uvs_view(mesh: Mesh) -> np.ndarray:
    """A writable (n, 3) view of the vertex texture coordinates (u, v, w)
    (see ``positions_view``)."""
    return _view(mesh, "uvs")


class Polygons(NamedTuple):
    """Faces of any sizes as flat vertex indices with offsets (m + 1 values):
    face f is ``indices[offsets[f]:offsets[f + 1]]``.  The explicit form for
    ``from_numpy``: a plain pair of sequences means two faces."""

    indices: Any
    offsets: Any


def _faces(faces: object) -> tuple[np.ndarray, np.ndarray]:
    if isinstance(faces, Polygons):
        flat, offsets = np.asarray(faces.indices), np.asarray(faces.offsets)
        if flat.ndim != 1 or offsets.ndim != 1 or len(offsets) < 1:
            raise ValueError("faces: expected Polygons of two 1-d arrays with at least one offset")
    elif isinstance(faces, np.ndarray):
        if faces.ndim != 2:
            raise ValueError(
                f"faces: expected an (m, k) array, Polygons(indices, offsets) or "
                f"a sequence of faces, got an array of shape {faces.shape}"
            )
        m, k = faces.shape
        flat = faces.reshape(-1)
        offsets = np.arange(m + 1, dtype=np.int64) * k
    else:  # a sequence of faces, of any sizes
        if isinstance(faces, (str, bytes)) or not isinstance(faces, Sequence):
            raise TypeError(
                f"faces: expected an (m, k) array, Polygons(indices, offsets) or a "
                f"sequence of faces, got {type(faces).__name__}"
            )
        lists = [np.asarray(f).reshape(-1) for f in faces]
        sizes = np.array([len(f) for f in lists], np.int64)
        offsets = np.zeros(len(lists) + 1, np.int64)
        np.cumsum(sizes, out=offsets[1:])
        flat = np.concatenate(lists) if lists else np.empty(0, np.int64)
    for what, a in (("face indices", flat), ("face offsets", offsets)):
        if a.size and a.dtype.kind not in "iub":
            raise TypeError(f"{what}: expected integers, got dtype {a.dtype}")
    if flat.size and (flat.min() < np.iinfo(np.int32).min or flat.max() > np.iinfo(np.int32).max):
        raise ValueError("face indices: values outside the 32-bit range")
    return (
        np.ascontiguousarray(flat, dtype=np.int32),
        np.ascontiguousarray(offsets, dtype=np.int64),
    )


def from_numpy(
    positions: object,
    faces: object,
    name: str = "Mesh",
    *,
    normals: object = None,
    uvs: object = None,
    colors: object = None,
    material_indices: object = None,
) -> QMesh:
    """A new mesh from an (n, 3) positions array and faces given as an (m, k)
    index array, as a sequence of faces of any sizes, or as
    ``Polygons(indices, offsets)``; its normals are computed, and replaced by
    `normals` ((n, 3); a row of NaN keeps the computed one) when given.
    `uvs` is an (n, 2) or (n, 3) array, `colors` an (n, 3) or (n, 4) one (see
    ``set_colors``), `material_indices` one int per face.  Raises ValueError
    for indices outside the positions."""
    pos = _vectors(positions, None, "positions")
    flat, offsets = _faces(faces)
    n = len(pos)
    given = None if normals is None else _vectors(normals, n, "normals")
    coords = None if uvs is None else _vectors(uvs, n, "uvs", (2, 3), pad=False)
    mesh = QMesh(name)
    try:
        _arrays.build(mesh, pos, n, flat, len(flat), offsets, len(offsets) - 1, given, coords)
    except IndexError as e:
        raise ValueError(str(e)) from None
    if colors is not None or material_indices is not None:
        from .attributes import set_colors, set_material_indices

        if colors is not None:
            set_colors(mesh, colors)
        if material_indices is not None:
            set_material_indices(mesh, material_indices)
    return mesh
