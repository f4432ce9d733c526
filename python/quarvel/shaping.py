"""Shapes made from other shapes: a mesh mirrored about a plane, and a
profile spun around an axis.

Connectivity is the surface's: vertices at one position are one point, so a
mirrored half joins its original where their vertices lie at one position,
and a spun surface closes where its last step lies on its first, each side
of the seam keeping its own uvs.  Normals are recomputed over the surface as
the other modelling operations do.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _edges
from .attributes import carry, hold
from .loops import _vertex_copies

__all__ = ["MirrorResult", "SolidifyResult", "mirror", "solidify", "spin"]


class MirrorResult(NamedTuple):
    faces: np.ndarray
    """The mirrored faces that were added."""
    vertices: np.ndarray
    """The vertices that were added."""
    vertex_source: np.ndarray
    """For every vertex added, the vertex it mirrors."""
    source: np.ndarray
    """For every face of the mesh now, the face it came from: itself, or the
    face a mirrored face mirrors."""


_AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}


def _direction(value: Any, what: str) -> np.ndarray:
    if isinstance(value, str):
        if value not in _AXES:
            raise ValueError(f"{what}: expected 'x', 'y', 'z' or three numbers, got {value!r}")
        return np.array(_AXES[value])
    d = np.asarray(value, np.float64).reshape(-1)
    length = float(np.linalg.norm(d)) if d.shape == (3,) else 0.0
    if d.shape != (3,) or not (np.isfinite(length) and length > 0):
        raise ValueError(f"{what}: expected a finite, non-zero vector, got {value!r}")
    out: np.ndarray = d / length
    return out


def _point(value: Any, what: str) -> np.ndarray:
    p = np.asarray(value, np.float64).reshape(-1)
    if p.shape != (3,) or not np.isfinite(p).all():
        raise ValueError(f"{what}: expected three finite numbers, got {value!r}")
    return p


def mirror(
    mesh: Mesh, axis: Any = "x", *, origin: Any = (0.0, 0.0, 0.0), merge_distance: float = 1e-5
) -> MirrorResult:
    """Adds the mirror image of the whole mesh about the plane through
    `origin` across `axis` (``"x"``, ``"y"``, ``"z"`` or the plane's normal),
    its faces turned over so that a mesh wound outwards stays so.

    Vertices within `merge_distance` of the plane are moved onto it and
    shared by both halves, which join there (half a closed shape cut open
    along the plane comes out whole and closed); the normals across the
    plane are then smooth.  Every other vertex gets a mirrored copy (normal
    reflected, uv kept).  A face lying in the plane is its own image and is
    not copied."""
    n = _direction(axis, "axis")
    o = _point(origin, "origin")
    if not (np.isfinite(merge_distance) and merge_distance >= 0):
        raise ValueError(f"merge_distance: expected a finite number >= 0, got {merge_distance!r}")
    held = hold(mesh, "mirror")
    faces, faces_from, records, records_from = _edges.mirror(mesh, o, n, float(merge_distance))
    source = np.arange(mesh.face_count, dtype=np.int32)
    source[mesh.face_count - len(faces) :] = faces_from
    if held is not None:
        carry(
            mesh,
            held,
            faces=source,
            vertices=_vertex_copies(mesh.vertex_count, records, records_from),
        )
    return MirrorResult(faces, records, records_from, source)


class SolidifyResult(NamedTuple):
    faces: np.ndarray
    """The faces that were added: the inner faces, then the rims."""
    rims: int
    """The number of rim quads (the last of `faces`)."""
    vertices: np.ndarray
    """The vertices that were added."""
    vertex_source: np.ndarray
    """For every vertex added, the vertex it copies."""
    source: np.ndarray
    """For every face of the mesh now, the face it came from: itself, the
    face an inner face copies, or the face along a rim's edge."""


def solidify(mesh: Mesh, thickness: float) -> SolidifyResult:
    """Gives the surface a `thickness`, as Blender's Solidify does: an inner
    copy of every face, turned over and moved by `thickness` against the
    normal of each point (the mean of its faces' normals, weighted by their
    areas), and a rim quad along every boundary edge, so an open surface
    becomes a closed shell (a negative thickness grows it outwards).  The
    rims get vertices of their own, so they are hard against the faces and
    smooth along the rim (``quarvel.smooth_normals(mesh, 30)`` makes sharp
    turns of the rim hard too); the inner side keeps the outer side's uvs
    and seams."""
    if not (np.isfinite(thickness) and thickness != 0):
        raise ValueError(f"thickness: expected a finite, non-zero number, got {thickness!r}")
    held = hold(mesh, "solidify")
    faces, faces_from, records, records_from, rims = _edges.solidify(mesh, float(thickness))
    source = np.arange(mesh.face_count, dtype=np.int32)
    source[mesh.face_count - len(faces) :] = faces_from
    if held is not None:
        carry(
            mesh,
            held,
            faces=source,
            vertices=_vertex_copies(mesh.vertex_count, records, records_from),
        )
    return SolidifyResult(faces, int(rims), records, records_from, source)


def spin(
    profile: Any,
    *,
    axis: Any = "y",
    origin: Any = (0.0, 0.0, 0.0),
    angle: float = 360.0,
    steps: int = 32,
    screw: float = 0.0,
    closed: bool = False,
    name: str = "Spin",
) -> Any:
    """A surface of revolution, as Blender's Spin and Screw make it: the
    (n, 3) points of `profile` turned about the axis through `origin` along
    `axis` by `angle` degrees in `steps` steps, rising `screw` along the axis
    over the whole angle.  With `closed` the profile's last point joins its
    first (a ring, as for a torus).

    Profile points on the axis are one point at each height (the faces
    there become triangles), and a whole turn without screw closes on
    itself; both keep a seam of vertices for the uvs (u around, v along the
    profile).  A closed result encloses a positive volume; an open one
    faces away from the axis where the profile runs along the axis and the
    angle is positive.  Returns a new ``quarvel.Mesh``."""
    from .mesh import Mesh as PackageMesh

    points = np.ascontiguousarray(profile, np.float32)
    if points.ndim != 2 or points.shape[1] != 3 or len(points) < 2:
        raise ValueError(f"profile: expected an (n, 3) array of n >= 2 points, got {points.shape}")
    if not np.isfinite(points).all():
        raise ValueError("profile: every coordinate must be finite")
    if not isinstance(steps, int) or isinstance(steps, bool) or steps < 1:
        raise ValueError(f"steps must be an int of at least 1, got {steps!r}")
    if not (np.isfinite(angle) and angle != 0):
        raise ValueError(f"angle: expected a finite, non-zero number of degrees, got {angle!r}")
    if not np.isfinite(screw):
        raise ValueError(f"screw: expected a finite number, got {screw!r}")
    mesh = PackageMesh(name)
    _edges.spin(
        mesh,
        points,
        _point(origin, "origin"),
        _direction(axis, "axis"),
        float(np.radians(angle)),
        steps,
        float(screw),
        bool(closed),
    )
    return mesh
