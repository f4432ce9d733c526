"""Modelling many faces at once: extrusion, inset, deletion, subdivision and
transforms, and the measures and selections that go with them.

Every operation takes faces as an array of face positions or a boolean mask
over the faces, checks every position before changing anything
(``IndexError`` naming the first bad one), works in one native pass,
recomputes the normals once, and returns the positions of the faces it
created or changed, and ``source``: for every face of the result, the face
it came from, so that a selection carries across (``mask[result.source]``).
An empty selection changes nothing and returns empty arrays.  They work on
any mesh, the core's class included.

Connectivity is the surface's: vertices at the same position are one point,
whatever uvs or normals set them apart, so faces across a uv seam or a hard
edge are neighbours, and an operation across a seam keeps the surface closed
and each side's own attributes.  Normals are recomputed over the surface:
copies of a point whose normals agreed (a uv seam) get one normal, copies
whose normals differed (a hard edge) keep theirs apart.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _adjacency, _modelling
from .arrays import checked_arrays
from .attributes import carry, hold

__all__ = [
    "ExtrudeResult",
    "InsetResult",
    "DeleteResult",
    "SubdivideResult",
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


class _Extruded(NamedTuple):
    caps: np.ndarray
    """The selected faces, now the moved caps."""
    sides: np.ndarray
    """The side quads that were added."""


class ExtrudeResult(_Extruded):
    """``caps, sides = extrude_faces(...)``, and ``source``: for every face
    of the mesh now, the face it came from (itself, or for a side quad the
    cap it walls)."""

    source: np.ndarray


class _Inset(NamedTuple):
    inner: np.ndarray
    """The selected faces, now the inset inner faces."""
    border: np.ndarray
    """The border quads that were added."""


class InsetResult(_Inset):
    """``inner, border = inset_faces(...)``, and ``source``: for every face
    of the mesh now, the face it came from (itself, or for a border quad the
    inner face it borders)."""

    source: np.ndarray


class DeleteResult(NamedTuple):
    face_map: np.ndarray
    """Old face position to new position, -1 where the face was removed."""
    vertex_map: np.ndarray
    """Old vertex position to new position, -1 where the vertex was removed."""

    @property
    def source(self) -> np.ndarray:
        """For every face left, its old position."""
        return np.flatnonzero(self.face_map >= 0).astype(np.int32)


class SubdivideResult(NamedTuple):
    faces: np.ndarray
    """Every face position of the result."""
    source: np.ndarray
    """For every face of the result, the face of the mesh before that it
    lies in."""


def _with_source(result: Any, face_count: int, added_from: np.ndarray) -> Any:
    source = np.arange(face_count, dtype=np.int32)
    source[face_count - len(added_from) :] = added_from
    result.source = source
    return result


_ONE = {"faces": "face", "vertices": "vertex"}


def _positions(selection: Any, count: int, what: str) -> np.ndarray:
    """int32 positions from an index array or a boolean mask of `count`."""
    a = np.asarray(selection)
    if a.dtype == bool:
        if a.shape != (count,):
            raise ValueError(
                f"a mask of {what} must have one entry per {_ONE[what]} "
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
            f"{_ONE[what]} {int(a[bad[0]])} does not exist: the mesh has {count} {what}"
        )
    return a.astype(np.int32)


def _faces(mesh: Mesh, faces: Any) -> np.ndarray:
    return _positions(faces, mesh.face_count, "faces")


def _matrix(matrix: Any) -> np.ndarray:
    m = np.asarray(matrix, np.float64)
    if m.shape == (3, 3):
        full = np.eye(4)
        full[:3, :3] = m
        m = full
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
    held, nv = hold(mesh, "extrude_faces"), mesh.vertex_count
    caps, sides, sides_from, copied = _modelling.extrude_faces(mesh, sel, d, per_face, region)
    out: ExtrudeResult = _with_source(ExtrudeResult(caps, sides), mesh.face_count, sides_from)
    if held is not None:
        carry(mesh, held, faces=out.source, vertices=_appended(nv, copied))
    return out


def _appended(n: int, copied: np.ndarray) -> np.ndarray:
    """The vertex map of an operation that kept n vertices and appended
    copies of `copied`."""
    return np.concatenate([np.arange(n, dtype=np.int32), copied])


def inset_faces(
    mesh: Mesh, faces: Any, thickness: float, depth: float = 0.0, *, region: bool = False
) -> InsetResult:
    """Insets the faces: a border `thickness` wide on every edge, the inner
    part moved by `depth` along the normal; each face on its own, or (with
    ``region=True``) only the boundary of each region.  Returns the inner
    faces and the new border faces."""
    if not (np.isfinite(thickness) and np.isfinite(depth)):
        raise ValueError("thickness and depth must be finite")
    sel = _faces(mesh, faces)
    held, nv = hold(mesh, "inset_faces"), mesh.vertex_count
    inner, border, border_from, copied = _modelling.inset_faces(
        mesh, sel, float(thickness), float(depth), region
    )
    out: InsetResult = _with_source(InsetResult(inner, border), mesh.face_count, border_from)
    if held is not None:
        carry(mesh, held, faces=out.source, vertices=_appended(nv, copied))
    return out


def delete_faces(mesh: Mesh, faces: Any, *, unused_vertices: bool = True) -> DeleteResult:
    """Removes the faces (and, with `unused_vertices`, every vertex no face
    names any more), compacting the storage; returns the old-to-new maps."""
    sel = _faces(mesh, faces)
    held = hold(mesh, "delete_faces")
    out = DeleteResult(*_modelling.delete_faces(mesh, sel, unused_vertices))
    _carry_deletion(mesh, held, out)
    return out


def _carry_deletion(mesh: Mesh, held: Any, out: DeleteResult) -> None:
    if held is not None:
        carry(mesh, held, faces=out.source, vertices=np.flatnonzero(out.vertex_map >= 0))


def delete_vertices(mesh: Mesh, vertices: Any) -> DeleteResult:
    """Removes the vertices and every face that names one of them; returns
    the old-to-new maps."""
    sel = _positions(vertices, mesh.vertex_count, "vertices")
    held = hold(mesh, "delete_vertices")
    out = DeleteResult(*_modelling.delete_vertices(mesh, sel))
    _carry_deletion(mesh, held, out)
    return out


def subdivide(mesh: Mesh, levels: int = 1, *, method: str = "catmull-clark") -> SubdivideResult:
    """Subdivides every face `levels` times into quads through its centre
    and edge midpoints: ``"catmull-clark"`` smooths (boundaries kept as
    creases; the copies of a point along a seam move as one), ``"linear"``
    keeps the surface.  Uvs are interpolated on each side of a seam.
    Returns every face position and the face each came from."""
    if method not in ("catmull-clark", "linear"):
        raise ValueError(f"method must be 'catmull-clark' or 'linear', got {method!r}")
    if not isinstance(levels, int) or isinstance(levels, bool) or not 0 <= levels <= 64:
        raise ValueError(f"levels must be an int from 0 to 64, got {levels!r}")
    _modelling.check_entries(mesh, "subdivide")
    if levels == 0:
        faces = np.arange(mesh.face_count, dtype=np.int32)
        return SubdivideResult(faces, faces.copy())
    held = hold(mesh, "subdivide")
    colors = held.colors if held is not None else None
    source, carried = _modelling.subdivide(mesh, levels, method == "catmull-clark", colors)
    if held is not None:  # colours go as the uvs go, through the native pass
        carry(mesh, held._replace(colors=carried), faces=source)
    return SubdivideResult(np.arange(len(source), dtype=np.int32), source)


def transform_faces(mesh: Mesh, faces: Any, matrix: Any, *, pivot: Any = None) -> np.ndarray:
    """Applies a 3 x 3 or 4 x 4 matrix (scale, rotation, shear, translation)
    to the vertices of the faces, about each region's centroid or about
    `pivot`; each vertex moves once.  Returns the faces."""
    sel = _faces(mesh, faces)
    p = None
    if pivot is not None:
        p = np.asarray(pivot, np.float32).reshape(-1)
        if p.shape != (3,) or not np.isfinite(p).all():
            raise ValueError(f"pivot: expected three finite numbers, got {pivot!r}")
    out: np.ndarray = _modelling.transform_faces(mesh, sel, _matrix(matrix), p)
    return out


def transform(mesh: Mesh, matrix: Any) -> None:
    """Applies a 3 x 3 or 4 x 4 matrix to the whole mesh; a mirroring matrix
    turns the faces over so the mesh stays outward.  The stored vertex and
    face normals are carried, not recomputed: multiplied by the inverse
    transpose of the matrix and renormalised, so hard edges and shared seams
    stay as they are.  For a rotation, a mirror or a scale alike on every
    axis that is what recomputing gives, up to float rounding; for a shear
    or a scale that differs by axis it is the standard carried normal, which
    weighs the faces around a vertex differently from a recomputation (call
    ``quarvel.smooth_normals`` or ``calculate_normals`` for that)."""
    _modelling.check_entries(mesh, "transform")
    _modelling.transform(mesh, _matrix(matrix))


# ------------------------------------------------------------------ measures


def face_sizes(mesh: Mesh) -> np.ndarray:
    """The number of corners of every face, int64."""
    out: np.ndarray = _modelling.face_sizes(mesh)
    return out


def face_centroids(mesh: Mesh) -> np.ndarray:
    """(m, 3) float64 mean of every face's corners (NaN for an empty face)."""
    out: np.ndarray = _modelling.face_rows(mesh, "face_centroids")
    return out


def face_normals(mesh: Mesh) -> np.ndarray:
    """(m, 3) float64 unit normals by Newell's method over all corners (zero
    for a face without area)."""
    out: np.ndarray = _modelling.face_rows(mesh, "face_normals")
    return out


def face_areas(mesh: Mesh) -> np.ndarray:
    """(m,) float64 area of every face: half the length of its Newell vector,
    exact for a planar face, concave or not; for a bent face, the area of
    its outline projected onto its best-fit plane."""
    out: np.ndarray = _modelling.face_rows(mesh, "face_areas")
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
    """Faces that share an edge of the surface (a pair of points, vertices
    at one position being one point) as CSR arrays ``(offsets, faces)``,
    each neighbour once, ascending."""
    a = checked_arrays(mesh, "face_adjacency")
    points = _modelling.shadow_index(mesh)[a.face_indices]
    return _adjacency.face_adjacency(points, a.face_offsets, len(a.positions))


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
        want = np.asarray(normal, np.float64).reshape(-1)
        if want.shape != (3,):
            raise ValueError(f"normal: expected three numbers, got {normal!r}")
        length = np.linalg.norm(want)
        if not (length > 0 and np.isfinite(length)):
            raise ValueError("normal: expected a finite, non-zero vector")
        if not np.isfinite(max_angle):
            raise ValueError(f"max_angle: expected a finite number of degrees, got {max_angle!r}")
        cosine = float(np.cos(np.radians(max_angle))) - 1e-12
        mask &= _modelling.faces_facing(mesh, want / length, cosine)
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
