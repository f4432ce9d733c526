"""The primitives, as ``quarvel.Mesh`` objects a modeller can work on.

Every face is wound counter-clockwise seen from outside (normals point out,
the signed volume is positive, extrusion pushes out; the plane faces +y) and
every shape has texture coordinates (u around, v along; a unit square on
each face of the cube).  The sphere's poles and the cone's apex are closed
by triangle fans, with one vertex per fan triangle where the uvs need it, so
no face has zero area.  Where faces meet at an angle (the cube's edges, the
rims of the cylinder's and cone's caps) the vertices are split, so those
edges shade hard; everywhere else the copies of a point (along a uv seam)
share one normal.  By the package's rule of connectivity (vertices at one
position are one point) each shape is one closed surface, the plane an open
sheet.

Each takes an optional ``center`` (moves the shape there) and
``transform`` (a 3 x 3 or 4 x 4 matrix applied first, about the origin).
The core's own ``_quarvel_core.create_*`` keep their layout.
"""

from __future__ import annotations

from typing import Any, SupportsFloat, SupportsIndex

import numpy as np

from . import _modelling
from .mesh import Mesh
from .modelling import transform as _transform

__all__ = [
    "create_cone",
    "create_cube",
    "create_cylinder",
    "create_plane",
    "create_sphere",
    "create_torus",
]


def _placed(mesh: Mesh, center: Any, transform: Any) -> Mesh:
    if transform is not None:
        _transform(mesh, transform)
    if center is not None:
        c = np.asarray(center, np.float64).reshape(-1)
        if c.shape != (3,) or not np.isfinite(c).all():
            raise ValueError(f"center: expected three finite numbers, got {center!r}")
        matrix = np.eye(4)
        matrix[:3, 3] = c
        _transform(mesh, matrix)
    return mesh


def create_cube(
    size: SupportsFloat = 1.0,
    *,
    extents: Any = None,
    center: Any = None,
    transform: Any = None,
) -> Mesh:
    """An axis-aligned cube of edge `size`, or a box of `extents` (three
    edge lengths along x, y, z): 6 quads with 4 vertices each, flat normals
    and a unit square of uvs on every face."""
    if extents is None:
        sx = sy = sz = float(size)
    else:
        e = np.asarray(extents, np.float64).reshape(-1)
        if e.shape != (3,):
            raise ValueError(f"extents: expected three edge lengths, got {extents!r}")
        sx, sy, sz = (float(x) for x in e)
    mesh = Mesh("Cube")
    _modelling.create_cube(mesh, sx, sy, sz)
    return _placed(mesh, center, transform)


def create_plane(
    size: SupportsFloat = 2.0,
    subdivisions: SupportsIndex = 1,
    *,
    center: Any = None,
    transform: Any = None,
) -> Mesh:
    """A square grid of `subdivisions` x `subdivisions` quads in y = 0,
    facing +y, with uvs over the unit square."""
    mesh = Mesh("Plane")
    _modelling.create_plane(mesh, size, subdivisions)
    return _placed(mesh, center, transform)


def create_sphere(
    radius: SupportsFloat = 1.0,
    segments: SupportsIndex = 16,
    rings: SupportsIndex = 16,
    *,
    center: Any = None,
    transform: Any = None,
) -> Mesh:
    """A sphere of `segments` steps around y (at least 3) and `rings` from
    pole to pole (at least 2): a triangle fan at each pole and quads
    between, smooth all over, with uvs (the seam repeats its vertices)."""
    mesh = Mesh("Sphere")
    _modelling.create_sphere(mesh, radius, segments, rings)
    return _placed(mesh, center, transform)


def create_cylinder(
    radius: SupportsFloat = 1.0,
    height: SupportsFloat = 2.0,
    segments: SupportsIndex = 16,
    *,
    center: Any = None,
    transform: Any = None,
) -> Mesh:
    """A capped cylinder around the y axis (at least 3 segments): smooth
    sides, flat fan caps, hard rims."""
    mesh = Mesh("Cylinder")
    _modelling.create_cylinder(mesh, radius, height, segments)
    return _placed(mesh, center, transform)


def create_cone(
    radius: SupportsFloat = 1.0,
    height: SupportsFloat = 2.0,
    segments: SupportsIndex = 16,
    *,
    center: Any = None,
    transform: Any = None,
) -> Mesh:
    """A cone with its base at y = -height/2 and its apex at y = height/2
    (at least 3 segments): smooth sides, a flat fan base, a hard rim."""
    mesh = Mesh("Cone")
    _modelling.create_cone(mesh, radius, height, segments)
    return _placed(mesh, center, transform)


def create_torus(
    main_radius: SupportsFloat = 1.0,
    tube_radius: SupportsFloat = 0.4,
    main_segments: SupportsIndex = 32,
    tube_segments: SupportsIndex = 16,
    *,
    center: Any = None,
    transform: Any = None,
) -> Mesh:
    """A ring torus in the xz plane (at least 3 segments each way), smooth,
    with uvs."""
    mesh = Mesh("Torus")
    _modelling.create_torus(mesh, main_radius, tube_radius, main_segments, tube_segments)
    return _placed(mesh, center, transform)
