"""Modelling many faces at once: extrusion, inset, deletion, subdivision and
transforms, and the measures and selections that go with them.

Every operation takes faces as an array of face positions or a boolean mask
over the faces, checks every position before changing anything
(``IndexError`` naming the first bad one), works in one native pass,
recomputes the normals once, and returns the positions of the faces it
created or changed.  An empty selection changes nothing and returns empty
arrays.  They work on any mesh, the core's class included.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _modelling
from .arrays import checked_arrays, to_numpy
from .geometry import newell_normals

__all__ = [
    "ExtrudeResult",
    "InsetResult",
    "DeleteResult",
    "extrude_faces",
    "inset_faces",
    "delete_faces",
    "delete_vertices",
    "subdivide",
    "transform_faces",
    "transform",
    "face_sizes",
    "face_centroids",
    "face_normals",
    "face_areas",
    "vertex_faces",
    "face_adjacency",
    "select_faces",
]


class ExtrudeResult(NamedTuple):
    caps: np.ndarray
    """The selected faces, now the moved caps."""
    sides: np.ndarray
    """The side quads that were added."""


class InsetResult(NamedTuple):
    inner: np.ndarray
    """The selected faces, now the inset inner faces."""
    border: np.ndarray
    """The border quads that were added."""


class DeleteResult(NamedTuple):
    face_map: np.ndarray
    """Old face position to new position, -1 where the face was removed."""
    vertex_map: np.ndarray
    """Old vertex position to new position, -1 where the vertex was removed."""


def _positions(selection: Any, count: int, what: str) -> np.ndarray:
    """int32 positions from an index array or a boolean mask of `count`."""
    a = np.asarray(selection)
    if a.dtype == bool:
        if a.shape != (count,):
            raise ValueError(
                f"a mask of {what} must have one entry per {what[:-1]} "
                f"({count}), got shape {a.shape}"
            )
        return np.flatnonzero(a).astype(np.int32)
    if a.size == 0:
        return np.empty(0, np.int32)
    if a.dtype.kind not in "iu":
        raise TypeError(
            f"{what}: expected integer positions or a boolean mask, got dtype {a.dtype}"
        )
    a = a.reshape(-1)
    bad = np.flatnonzero((a < 0) | (a >= count))
    if len(bad):
        raise IndexError(
            f"{what[:-1]} {int(a[bad[0]])} does not exist: the mesh has {count} {what}"
        )
    return a.astype(np.int32)


def _faces(mesh: Mesh, faces: Any) -> np.ndarray:
    return _positions(faces, mesh.face_count, "faces")


def _matrix(matrix: Any) -> np.ndarray:
    m = np.asarray(matrix, np.float64)
    if m.shape == (3, 3):
        full = np.eye(4)
        full[:3, :3] = m
        return full
    if m.shape != (4, 4):
        raise ValueError(f"matrix: expected a 3 x 3 or 4 x 4 array, got shape {m.shape}")
    if not np.isfinite(m).all():
        raise ValueError("matrix: every entry must be finite")
    return np.ascontiguousarray(m)


def extrude_faces(mesh: Mesh, faces: Any, distance: Any, *, region: bool = True) -> ExtrudeResult:
    """Extrudes the faces by `distance` (a number, or one per selected face).

    With ``region=True`` faces that share edges move together along their
    region's average normal and only the region's boundary gets side walls;
    with ``region=False`` every face moves on its own along its own normal
    with a wall on every edge.  Returns the caps and the new side faces."""
    sel = _faces(mesh, faces)
    d = np.asarray(distance, np.float32).reshape(-1)
    per_face = d.size != 1
    if per_face and d.size != len(sel):
        raise ValueError(
            f"distance: expected one number or one per selected face ({len(sel)}), got {d.size}"
        )
    if not np.isfinite(d).all():
        raise ValueError("distance: every value must be finite")
    caps, sides = _modelling.extrude_faces(mesh, sel, d, per_face, region)
    return ExtrudeResult(caps, sides)


def inset_faces(
    mesh: Mesh, faces: Any, thickness: float, depth: float = 0.0, *, region: bool = False
) -> InsetResult:
    """Insets the faces: a border `thickness` wide on every edge, the inner
    part moved by `depth` along the normal; each face on its own, or (with
    ``region=True``) only the boundary of each region.  Returns the inner
    faces and the new border faces."""
    if not (np.isfinite(thickness) and np.isfinite(depth)):
        raise ValueError("thickness and depth must be finite")
    inner, border = _modelling.inset_faces(
        mesh, _faces(mesh, faces), float(thickness), float(depth), region
    )
    return InsetResult(inner, border)


def delete_faces(mesh: Mesh, faces: Any, *, unused_vertices: bool = True) -> DeleteResult:
    """Removes the faces (and, with `unused_vertices`, every vertex no face
    names any more), compacting the storage; returns the old-to-new maps."""
    face_map, vertex_map = _modelling.delete_faces(mesh, _faces(mesh, faces), unused_vertices)
    return DeleteResult(face_map, vertex_map)


def delete_vertices(mesh: Mesh, vertices: Any) -> DeleteResult:
    """Removes the vertices and every face that names one of them; returns
    the old-to-new maps."""
    sel = _positions(vertices, mesh.vertex_count, "vertices")
    face_map, vertex_map = _modelling.delete_vertices(mesh, sel)
    return DeleteResult(face_map, vertex_map)


def subdivide(mesh: Mesh, levels: int = 1, *, method: str = "catmull-clark") -> np.ndarray:
    """Subdivides every face `levels` times into quads through its centre
    and edge midpoints: ``"catmull-clark"`` smooths (boundaries kept as
    creases), ``"linear"`` keeps the surface.  Uvs are interpolated.
    Returns every face position."""
    if method not in ("catmull-clark", "linear"):
        raise ValueError(f"method must be 'catmull-clark' or 'linear', got {method!r}")
    if not isinstance(levels, int) or levels < 0:
        raise ValueError(f"levels must be a non-negative int, got {levels!r}")
    _modelling.check_entries(mesh, "subdivide")
    out: np.ndarray = _modelling.subdivide(mesh, levels, method == "catmull-clark")
    return out


def transform_faces(mesh: Mesh, faces: Any, matrix: Any, *, pivot: Any = None) -> np.ndarray:
    """Applies a 3 x 3 or 4 x 4 matrix (scale, rotation, shear, translation)
    to the vertices of the faces, about each region's centroid or about
    `pivot`; each vertex moves once.  Returns the faces."""
    sel = _faces(mesh, faces)
    p = None if pivot is None else [float(x) for x in np.asarray(pivot, np.float64).reshape(3)]
    out: np.ndarray = _modelling.transform_faces(mesh, sel, _matrix(matrix), p)
    return out


def transform(mesh: Mesh, matrix: Any) -> None:
    """Applies a 3 x 3 or 4 x 4 matrix to the whole mesh; a mirroring matrix
    turns the faces over so the mesh stays outward.  Normals are recomputed."""
    _modelling.check_entries(mesh, "transform")
    _modelling.transform(mesh, _matrix(matrix))


# ------------------------------------------------------------------ measures


def face_sizes(mesh: Mesh) -> np.ndarray:
    """The number of corners of every face, int64."""
    return np.diff(to_numpy(mesh).face_offsets)


def face_centroids(mesh: Mesh) -> np.ndarray:
    """(m, 3) float64 mean of every face's corners (NaN for an empty face)."""
    a = checked_arrays(mesh, "face_centroids")
    sizes = np.diff(a.face_offsets)
    sums = np.zeros((len(sizes), 3))
    face = np.repeat(np.arange(len(sizes)), sizes)
    np.add.at(sums, face, a.positions[a.face_indices].astype(np.float64))
    with np.errstate(invalid="ignore", divide="ignore"):
        out: np.ndarray = sums / sizes[:, None]
    return out


def face_normals(mesh: Mesh) -> np.ndarray:
    """(m, 3) float64 unit normals by Newell's method over all corners (zero
    for a face without area)."""
    area = newell_normals(checked_arrays(mesh, "face_normals"))
    length = np.linalg.norm(area, axis=1, keepdims=True)
    out: np.ndarray = np.divide(area, length, out=np.zeros_like(area), where=length > 0)
    return out


def face_areas(mesh: Mesh) -> np.ndarray:
    """(m,) float64 area of every face (of its best-fit plane's polygon)."""
    out: np.ndarray = 0.5 * np.linalg.norm(
        newell_normals(checked_arrays(mesh, "face_areas")), axis=1
    )
    return out


def vertex_faces(mesh: Mesh) -> tuple[np.ndarray, np.ndarray]:
    """The faces around every vertex as CSR arrays ``(offsets, faces)``:
    the faces of vertex v are ``faces[offsets[v]:offsets[v + 1]]``, ascending,
    a face listed once per corner that names v."""
    a = checked_arrays(mesh, "vertex_faces")
    sizes = np.diff(a.face_offsets)
    face = np.repeat(np.arange(len(sizes), dtype=np.int32), sizes)
    order = np.argsort(a.face_indices, kind="stable")
    counts = np.bincount(a.face_indices, minlength=len(a.positions))
    offsets = np.zeros(len(a.positions) + 1, np.int64)
    np.cumsum(counts, out=offsets[1:])
    return offsets, face[order]


def face_adjacency(mesh: Mesh) -> tuple[np.ndarray, np.ndarray]:
    """Faces that share an edge (a pair of vertex positions) as CSR arrays
    ``(offsets, faces)``, each neighbour once, ascending."""
    a = checked_arrays(mesh, "face_adjacency")
    m = len(a.face_offsets) - 1
    sizes = np.diff(a.face_offsets)
    face = np.repeat(np.arange(m, dtype=np.int64), sizes)
    pos = np.arange(len(a.face_indices))
    following = pos + 1
    last = a.face_offsets[1:][face] - 1
    following[pos == last] = a.face_offsets[:-1][face[pos == last]]
    u, v = a.face_indices.astype(np.int64), a.face_indices[following].astype(np.int64)
    keep = (u != v) & (sizes[face] >= 2)
    u, v, f = u[keep], v[keep], face[keep]
    key = np.minimum(u, v) * (len(a.positions) + 1) + np.maximum(u, v)
    order = np.argsort(key, kind="stable")
    key, f = key[order], f[order]
    same = np.flatnonzero(key[1:] == key[:-1])
    # every pair of faces on one edge: for runs longer than two, pair each
    # with the run's others through repeated neighbours
    pairs = [np.stack([f[same], f[same + 1]], 1)]
    step = 2
    while True:
        more = np.flatnonzero(key[step:] == key[:-step])
        if len(more) == 0:
            break
        pairs.append(np.stack([f[more], f[more + step]], 1))
        step += 1
    p = np.concatenate(pairs) if pairs else np.empty((0, 2), np.int64)
    p = p[p[:, 0] != p[:, 1]]
    both = np.unique(np.concatenate([p, p[:, ::-1]]), axis=0)
    offsets = np.zeros(m + 1, np.int64)
    np.cumsum(np.bincount(both[:, 0], minlength=m), out=offsets[1:])
    return offsets, both[:, 1].astype(np.int32)


def select_faces(
    mesh: Mesh, *, normal: Any = None, max_angle: float = 30.0, inside: Any = None
) -> np.ndarray:
    """A boolean mask of the faces whose normal is within `max_angle`
    degrees of `normal`, and whose centroid lies `inside` a box
    ``(lower, upper)`` or satisfies a callable taking the (m, 3) centroids
    and returning a mask; conditions that are not given hold everywhere."""
    m = mesh.face_count
    mask = np.ones(m, bool)
    if normal is not None:
        want = np.asarray(normal, np.float64).reshape(3)
        length = np.linalg.norm(want)
        if not length > 0:
            raise ValueError("normal: expected a non-zero vector")
        cos = face_normals(mesh) @ (want / length)
        mask &= cos >= np.cos(np.radians(max_angle)) - 1e-12
    if inside is not None:
        c = face_centroids(mesh)
        if callable(inside):
            got = np.asarray(inside(c), bool)
            if got.shape != (m,):
                raise ValueError(
                    f"inside: the callable must return {m} booleans, got shape {got.shape}"
                )
            mask &= got
        else:
            lo, hi = (np.asarray(x, np.float64).reshape(3) for x in inside)
            mask &= np.all((c >= lo) & (c <= hi), axis=1)
    return mask
