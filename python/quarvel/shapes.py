"""The primitives, as ``quarvel.Mesh`` objects that face outwards.

They take the core generators' arguments and have the core's vertex
positions and face order, but every face is wound counter-clockwise seen from
outside (normals point out, the signed volume is positive, extrusion pushes
out; the plane faces +y), each corner list starts at three corners that lie
apart (so no face normal is zero at a pole), and the plane, sphere, cylinder,
cone and torus carry texture coordinates (u around, v along).  The core's own
``_quarvel_core.create_*`` keep their layout.
"""

from __future__ import annotations

from typing import SupportsFloat, SupportsIndex

from . import _modelling
from .mesh import Mesh

__all__ = [
    "create_cone",
    "create_cube",
    "create_cylinder",
    "create_plane",
    "create_sphere",
    "create_torus",
]


def create_cube(size: SupportsFloat = 1.0) -> Mesh:
    """An axis-aligned cube of edge `size`: 8 shared corners, 6 quads."""
    mesh = Mesh("Cube")
    _modelling.create_cube(mesh, size)
    return mesh


def create_plane(size: SupportsFloat = 2.0, subdivisions: SupportsIndex = 1) -> Mesh:
    """A square grid of `subdivisions` x `subdivisions` quads in y = 0,
    facing +y, with uvs over the unit square."""
    mesh = Mesh("Plane")
    _modelling.create_plane(mesh, size, subdivisions)
    return mesh


def create_sphere(
    radius: SupportsFloat = 1.0, segments: SupportsIndex = 16, rings: SupportsIndex = 16
) -> Mesh:
    """A sphere of `segments` steps around y and `rings` from pole to pole,
    with uvs (the seam and the poles are repeated vertices)."""
    mesh = Mesh("Sphere")
    _modelling.create_sphere(mesh, radius, segments, rings)
    return mesh


def create_cylinder(
    radius: SupportsFloat = 1.0, height: SupportsFloat = 2.0, segments: SupportsIndex = 16
) -> Mesh:
    """A capped cylinder around the y axis."""
    mesh = Mesh("Cylinder")
    _modelling.create_cylinder(mesh, radius, height, segments)
    return mesh


def create_cone(
    radius: SupportsFloat = 1.0, height: SupportsFloat = 2.0, segments: SupportsIndex = 16
) -> Mesh:
    """A cone with its base at y = -height/2 and its apex at y = height/2."""
    mesh = Mesh("Cone")
    _modelling.create_cone(mesh, radius, height, segments)
    return mesh


def create_torus(
    main_radius: SupportsFloat = 1.0,
    tube_radius: SupportsFloat = 0.4,
    main_segments: SupportsIndex = 32,
    tube_segments: SupportsIndex = 16,
) -> Mesh:
    """A ring torus in the xz plane, with uvs."""
    mesh = Mesh("Torus")
    _modelling.create_torus(mesh, main_radius, tube_radius, main_segments, tube_segments)
    return mesh
