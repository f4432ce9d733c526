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

from .convert import from_pyvista, from_trimesh, to_pyvista, to_trimesh
from .geometry import (
    ValidityReport,
    bounds,
    flat_shaded,
    flip,
    signed_volume,
    surface_area,
    triangulate,
    validate,
    volume,
    weld,
)
from .render import render
from .io import FORMATS, MeshFileError, load, save
from .arrays import MeshArrays, from_numpy, set_normals, set_positions, set_uvs, to_numpy

__all__ = [
    "render",
    "ValidityReport",
    "bounds",
    "flat_shaded",
    "flip",
    "from_pyvista",
    "from_trimesh",
    "signed_volume",
    "surface_area",
    "to_pyvista",
    "to_trimesh",
    "triangulate",
    "validate",
    "volume",
    "weld",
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
