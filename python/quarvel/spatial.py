"""Spatial queries on a mesh's surface: rays, closest points, signed
distance and inside or outside, for millions of queries at once.

Every query runs on a bounding volume hierarchy over the triangles of the
faces (triangles as they are, quads split along a diagonal that lies inside
them, other faces by ear clipping in their plane).  A ``quarvel.Mesh`` keeps
its tree, stamped with checksums of its positions and faces, and reuses it
while the mesh is unchanged; after any edit the next query builds a new one.
A mesh of the core's class gets a new tree at every call.

Queries take (n, 3) float arrays (float64 or float32) and return numpy
arrays.  Every hit and closest point comes with its face, the three vertices
of the triangle of the face it lies on and their barycentric weights, so
that any vertex attribute can be interpolated there
(``(uvs[vertices] * barycentric[..., None]).sum(axis=1)``).  Positions are
single precision like the mesh's records, so distances are good to about
1e-7 of the mesh's size.

Rays hit both sides of a face.  A ray through an edge or a corner shared by
faces hits exactly one of them when it crosses the surface there (the test
is watertight, with a symbolic tie-break), so nothing is counted twice or
lost between faces.

``contains`` and ``signed_distance`` need a closed mesh (every edge of
exactly two faces, vertices at the same position being one point); they
decide inside or outside by ray parity: a point is inside when a ray from
it crosses the surface an odd number of times, which for a closed surface
is the same along every ray.  Orientation does not matter; points on the
surface itself may come out either way.  The first of them on a tree lays
a grid over the space around the surface (about one cell a triangle):
points in cells the surface stays clear of take their cell's answer at
once, and the others count the crossings on a short segment to such a
cell.

Large batches of queries run in the order of their points along a
space-filling curve, so that queries one after another read the same part
of the tree.  A closest point costs more the farther the point lies from
the surface, since every triangle about as near has to be looked at.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _spatial

__all__ = [
    "RayHits",
    "AllRayHits",
    "ClosestPoints",
    "ray_cast",
    "ray_hits",
    "closest_point",
    "signed_distance",
    "contains",
]


class RayHits(NamedTuple):
    """The first hit of every ray; a ray that hits nothing has distance
    ``inf``, point NaN, face and vertices -1 and weights 0."""

    distance: np.ndarray
    """(n,) float64 distances from the origins along the rays."""
    point: np.ndarray
    """(n, 3) float64 points hit."""
    face: np.ndarray
    """(n,) int32 faces hit."""
    vertices: np.ndarray
    """(n, 3) int32 vertices of the triangle hit."""
    barycentric: np.ndarray
    """(n, 3) float64 weights of those vertices at the point hit."""

    @property
    def hit(self) -> np.ndarray:
        """(n,) bool: whether each ray hit the surface."""
        out: np.ndarray = self.face >= 0
        return out


class AllRayHits(NamedTuple):
    """Every hit of every ray, grouped by ray in order and nearest first."""

    ray: np.ndarray
    """(k,) int64 ray of each hit."""
    distance: np.ndarray
    point: np.ndarray
    face: np.ndarray
    vertices: np.ndarray
    barycentric: np.ndarray


class ClosestPoints(NamedTuple):
    """The point of the surface closest to every query point."""

    point: np.ndarray
    """(n, 3) float64 closest points."""
    distance: np.ndarray
    """(n,) float64 distances to them."""
    face: np.ndarray
    """(n,) int32 faces they lie on."""
    vertices: np.ndarray
    """(n, 3) int32 vertices of the triangle they lie on."""
    barycentric: np.ndarray
    """(n, 3) float64 weights of those vertices."""


def _points(array: Any, what: str, *, finite: bool = True) -> np.ndarray:
    """`array` as a C-ordered (n, 3) float64 array of finite numbers (left
    to the caller unless `finite`)."""
    a = np.asarray(array)
    if a.dtype.kind not in "fiu":
        raise TypeError(f"{what}: expected an (n, 3) float array, got dtype {a.dtype}")
    if a.ndim != 2 or a.shape[1] != 3:
        raise ValueError(f"{what}: expected an array of shape (n, 3), got shape {a.shape}")
    a = np.ascontiguousarray(a, dtype=np.float64)
    if finite and not np.isfinite(a).all():
        row = int(np.flatnonzero(~np.isfinite(a).all(axis=1))[0])
        raise ValueError(f"{what}: row {row} is not finite ({a[row].tolist()})")
    return a


def _mesh(mesh: Mesh, what: str) -> None:
    if not isinstance(mesh, Mesh):
        raise TypeError(f"{what}: expected a quarvel Mesh, got {type(mesh).__name__}")
    if mesh.face_count == 0:
        raise ValueError(f"{what}: mesh {mesh.name!r} has no faces")


def _ray_arrays(
    mesh: Mesh, origins: Any, directions: Any, what: str, *, finite: bool = True
) -> tuple[np.ndarray, np.ndarray]:
    _mesh(mesh, what)
    o = _points(origins, f"{what}: origins", finite=finite)
    d = _points(directions, f"{what}: directions", finite=finite)
    if o.shape != d.shape:
        raise ValueError(
            f"{what}: {len(o)} origins but {len(d)} directions; expected one direction per origin"
        )
    return o, d


def _rays(mesh: Mesh, origins: Any, directions: Any, what: str) -> tuple[np.ndarray, np.ndarray]:
    """The origins and the directions made unit."""
    o, d = _ray_arrays(mesh, origins, directions, what)
    length = np.sqrt(np.einsum("ij,ij->i", d, d))
    zero = ~(length > 0)
    if zero.any():
        row = int(np.flatnonzero(zero)[0])
        raise ValueError(f"{what}: direction {row} has zero length")
    return o, d / length[:, None]


def ray_cast(mesh: Mesh, origins: Any, directions: Any, *, max_distance: float = np.inf) -> RayHits:
    """The first hit of each ray (from an origin along a direction of any
    nonzero length) at a distance from 0 to `max_distance`: a ray from a
    point of the surface hits that point."""
    max_distance = float(max_distance)
    if not max_distance >= 0:
        raise ValueError(f"ray_cast: max_distance must be 0 or more, got {max_distance!r}")
    # the native side checks that every number is finite as it goes, and
    # leaves naming the first that is not to the full check here
    o, d = _ray_arrays(mesh, origins, directions, "ray_cast", finite=False)
    found = _spatial.ray_cast(mesh, o, d, max_distance)
    if found is None:
        _ray_arrays(mesh, origins, directions, "ray_cast")
        raise AssertionError("ray_cast: a number that is not finite went unnamed")
    return RayHits(*found)


def ray_hits(mesh: Mesh, origins: Any, directions: Any) -> AllRayHits:
    """Every hit of each ray at a distance of 0 or more, nearest first."""
    o, d = _rays(mesh, origins, directions, "ray_hits")
    ray, t, face, vertices, weights = _spatial.ray_hits(mesh, o, d)
    return AllRayHits(ray, t, o[ray] + d[ray] * t[:, None], face, vertices, weights)


def closest_point(mesh: Mesh, points: Any) -> ClosestPoints:
    """The point of the surface closest to each query point."""
    _mesh(mesh, "closest_point")
    p = _points(points, "closest_point: points")
    return ClosestPoints(*_spatial.closest_point(mesh, p))


def contains(mesh: Mesh, points: Any) -> np.ndarray:
    """(n,) bool: whether each point lies inside the closed mesh, by ray
    parity.  Raises ValueError for a mesh that is not closed."""
    _mesh(mesh, "contains")
    p = _points(points, "contains: points")
    out: np.ndarray = _spatial.contains(mesh, p, "contains").view(bool)
    return out


def signed_distance(mesh: Mesh, points: Any) -> np.ndarray:
    """(n,) float64 distance from each point to the closed mesh's surface,
    negative inside (by ray parity) and positive outside.  Raises
    ValueError for a mesh that is not closed."""
    _mesh(mesh, "signed_distance")
    p = _points(points, "signed_distance: points")
    out: np.ndarray = _spatial.signed_distance(mesh, p)
    return out
