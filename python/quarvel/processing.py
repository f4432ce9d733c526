"""Geometry processing on the surface: smoothing, decimation and remeshing.

Both work on points, not vertex records: vertices at one position are one
point of the surface (see ``quarvel.shadow_index``), so a uv seam or a hard
edge stays closed, and every vertex keeps its own uvs.
"""

from __future__ import annotations

import math
import sys
from typing import NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _modelling, _processing
from .attributes import carry, hold

__all__ = ["DecimateResult", "RemeshResult", "decimate", "remesh", "smooth"]

_METHODS = ("taubin", "laplacian")


def smooth(
    mesh: Mesh,
    iterations: int = 10,
    *,
    method: str = "taubin",
    lam: float = 0.5,
    mu: float = -0.53,
    pin_boundary: bool = True,
    crease_angle: float | None = None,
) -> int:
    """Smooths the surface in place, `iterations` times; returns how many
    points were free to move.

    Each step moves every point by `lam` toward the mean of its neighbours
    along the edges (uniform weights).  ``method="taubin"`` follows each
    step with one by `mu` (negative, a little larger than `lam` in size),
    which keeps the surface from shrinking; ``"laplacian"`` takes the
    shrinking steps only.  Points on the boundary stay (unless
    `pin_boundary` is false), so do points on edges of more than two faces
    and, with `crease_angle` (degrees), points on edges whose faces part by
    more than it.  All the vertices at a point move together; normals are
    recomputed."""
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)}, got {method!r}")
    if (
        isinstance(iterations, bool)
        or not isinstance(iterations, int)
        or not 0 <= iterations < 2**31
    ):
        raise ValueError(
            f"iterations must be a whole number from 0 to 2**31 - 1, got {iterations!r}"
        )
    for name, value in (("lam", lam), ("mu", mu)):
        if not math.isfinite(value):
            raise ValueError(f"{name} must be finite, got {value!r}")
    degrees = -1.0
    if crease_angle is not None:
        degrees = float(crease_angle)
        if not 0.0 <= degrees <= 180.0:
            raise ValueError(f"crease_angle must be from 0 to 180 degrees, got {crease_angle!r}")
    moved: int = _processing.smooth(
        mesh, iterations, float(lam), float(mu), method == "taubin", pin_boundary, degrees
    )
    return moved


class DecimateResult(NamedTuple):
    """What `decimate` made: for every triangle of the result the face it
    came from (``source``), and for every vertex the vertex it was
    (``vertex_source``)."""

    source: np.ndarray
    vertex_source: np.ndarray


def decimate(
    mesh: Mesh,
    target_faces: int | None = None,
    *,
    ratio: float | None = None,
    max_error: float | None = None,
    keep_boundary: bool = True,
) -> DecimateResult:
    """Reduces the mesh in place to about `target_faces` triangles (or
    `ratio` of its triangles) by quadric error edge collapses, the
    cheapest first.

    The faces are triangulated first: the result is triangles.  With
    `max_error`, the decimation stops before a collapse whose quadric error
    is larger: the sum, over the original triangles around the points
    merged, of each one's area times the squared distance of the new point
    from its plane (so an error of a * d**2 moves a surface of area a by
    about d).  A collapse
    never turns a triangle over and never makes the surface non-manifold;
    points with several vertices (uv seams, hard edges) never move, nor,
    with `keep_boundary`, points on the boundary.  Every vertex left keeps
    its uvs and colours (and each triangle its face's material), normals
    recomputed over the surface."""
    if target_faces is not None and ratio is not None:
        raise ValueError("give target_faces or ratio, not both")
    if ratio is not None:
        if not 0.0 <= float(ratio) <= 1.0:
            raise ValueError(f"ratio must be from 0 to 1, got {ratio!r}")
        triangles = int(np.maximum(_modelling.face_sizes(mesh) - 2, 0).sum())
        target = int(round(triangles * float(ratio)))
    elif target_faces is not None:
        if isinstance(target_faces, bool) or not isinstance(target_faces, int) or target_faces < 0:
            raise ValueError(
                f"target_faces must be a whole number of 0 or more, got {target_faces!r}"
            )
        target = target_faces
    elif max_error is None:
        raise ValueError("give target_faces, ratio or max_error")
    else:
        target = 0
    error = -1.0
    if max_error is not None:
        if not (math.isfinite(max_error) and max_error >= 0):
            raise ValueError(f"max_error must be finite and 0 or more, got {max_error!r}")
        error = float(max_error)
    held = hold(mesh, "decimate")
    target = min(target, sys.maxsize)  # more than there can be: nothing to collapse
    source, vertex_source = _processing.decimate(mesh, target, error, keep_boundary)
    carry(mesh, held, faces=source, vertices=vertex_source)
    return DecimateResult(source, vertex_source)


class RemeshResult(NamedTuple):
    """What `remesh` made: for every triangle of the result a face of the
    input it lies on (``source``), and for every vertex the vertex of the
    input whose attributes weigh most in it (``vertex_source``)."""

    source: np.ndarray
    vertex_source: np.ndarray


_MOST_TRIANGLES = 50_000_000


def remesh(
    mesh: Mesh,
    target_edge_length: float,
    iterations: int = 5,
    *,
    keep_boundary: bool = True,
    feature_angle: float | None = None,
) -> RemeshResult:
    """Remeshes the surface in place into triangles of about equal sides,
    `target_edge_length` (L) long.

    Each iteration splits the edges longer than 4/3 L in the middle,
    collapses those shorter than 4/5 L (never making an edge longer than
    4/3 L, turning a triangle over or making the surface non-manifold),
    flips edges to bring every point toward six neighbours (four on the
    boundary), moves every free point toward its neighbours' mean within
    its tangent plane, and puts it back on the surface as it was.  The
    result is triangles.

    Feature lines stay where they are: uv seams and hard edges (where the
    vertices of a point differ from one side of an edge to the other) and,
    with ``keep_boundary=False``, the boundary.  Their points never move;
    their edges are split in the middle, and a point on one goes only
    into its neighbour along the line, where the line runs nearly straight.
    With `keep_boundary` (the default) no point of the boundary moves or
    goes: its long edges are split, and the new points stay as well.
    Points of edges of more than two faces, points where feature lines
    meet, and points whose vertices differ with no line through them (a
    sphere's pole) never move or go.

    With `feature_angle` (degrees), edges whose two faces part by more than
    it are feature lines as well, whether or not the vertices differ there
    (a cube welded into one vertex a corner keeps its edges): they are
    never flipped away, their edges are split in the middle and collapse
    only along them, and where such a line runs nearly straight and its
    points have one vertex each, the smoothing moves them along the line
    only.  A point where more than two feature lines meet (a corner) never
    moves or goes.

    New vertices interpolate the uvs and colours of the input where they lie:
    on a feature line, along the line on their own side; elsewhere, on the
    closest input triangle of their side of any seam.  Every triangle takes
    the material of the face it lies on.  Normals are recomputed over the
    surface, hard edges kept."""
    length = float(target_edge_length)
    if not (math.isfinite(length) and length > 0):
        raise ValueError(
            f"target_edge_length must be finite and more than 0, got {target_edge_length!r}"
        )
    if (
        isinstance(iterations, bool)
        or not isinstance(iterations, int)
        or not 0 <= iterations < 2**31
    ):
        raise ValueError(
            f"iterations must be a whole number from 0 to 2**31 - 1, got {iterations!r}"
        )
    degrees = -1.0
    if feature_angle is not None:
        degrees = float(feature_angle)
        if not 0.0 <= degrees <= 180.0:
            raise ValueError(f"feature_angle must be from 0 to 180 degrees, got {feature_angle!r}")
    if mesh.face_count == 0:
        raise ValueError("remesh: the mesh has no faces")
    area = _modelling.surface_area(mesh, "remesh")
    if area / (length * length * math.sqrt(3) / 4) > _MOST_TRIANGLES:
        raise ValueError(
            f"target_edge_length {target_edge_length!r} would make more than "
            f"{_MOST_TRIANGLES} triangles of a surface of area {area:.6g}"
        )
    held = hold(mesh, "remesh")
    source, vertex_source, offsets, records, weights = _processing.remesh(
        mesh, length, iterations, keep_boundary, degrees
    )
    carry(mesh, held, faces=source, vertices=(offsets, records, weights))
    return RemeshResult(source, vertex_source)
