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

from .io import FORMATS, MeshFileError, load, save
from .arrays import MeshArrays, from_numpy, set_normals, set_positions, set_uvs, to_numpy

__all__ = [
    "FORMATS",
    "MeshFileError",
    "load",
    "save",
    "MeshArrays",
    "from_numpy",
    "set_normals",
    "set_positions",
    "set_uvs",
    "to_numpy",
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
