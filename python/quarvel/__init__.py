"""Quarvel: a small polygon-mesh modelling library.

The classes and generators come from the native core, ``_quarvel_core``.
"""

from _quarvel_core import (
    Face,
    Mesh,
    Vector3,
    Vertex,
    create_cone,
    create_cube,
    create_cylinder,
    create_plane,
    create_sphere,
    create_torus,
)

__all__ = [
    "Face",
    "Mesh",
    "Vector3",
    "Vertex",
    "create_cone",
    "create_cube",
    "create_cylinder",
    "create_plane",
    "create_sphere",
    "create_torus",
]
