"""Quarvel: a small polygon-mesh modelling library.

The records come from the native core, ``_quarvel_core``; ``quarvel.Mesh``
subclasses its mesh with checked edits, copies and pickling, and the
primitives here face outwards.  The package adds bulk numpy arrays, files,
inspection and clean-up, orientation, conversions to other libraries,
previews and a command line.
"""

from _quarvel_core import Face, Vector3, Vertex

from .mesh import Mesh
from .shapes import (
    create_cone,
    create_cube,
    create_cylinder,
    create_plane,
    create_sphere,
    create_torus,
)
from .arrays import (
    MeshArrays,
    Polygons,
    from_numpy,
    normals_view,
    positions_view,
    set_normals,
    set_positions,
    set_uvs,
    to_numpy,
    uvs_view,
)
from .booleans import difference, from_manifold, intersection, to_manifold, union
from .convert import from_pyvista, from_trimesh, to_pyvista, to_trimesh
from .geometry import (
    EdgeCounts,
    ValidityReport,
    bounds,
    edge_counts,
    flat_shaded,
    flip,
    is_manifold,
    is_watertight,
    is_winding_consistent,
    orient,
    signed_volume,
    surface_area,
    triangulate,
    validate,
    volume,
    weld,
)
from .exchange import FORMATS, MeshFileError, load, load_all, save
from .modelling import (
    DeleteResult,
    ExtrudeResult,
    InsetResult,
    delete_faces,
    delete_vertices,
    extrude_faces,
    face_adjacency,
    face_areas,
    face_centroids,
    face_normals,
    face_sizes,
    inset_faces,
    select_faces,
    subdivide,
    transform,
    transform_faces,
    vertex_faces,
)
from .render import render
from .viewer import View, show

__all__ = [
    # meshes and their records
    "Face",
    "Mesh",
    "Vector3",
    "Vertex",
    # primitives
    "create_cone",
    "create_cube",
    "create_cylinder",
    "create_plane",
    "create_sphere",
    "create_torus",
    # bulk arrays
    "MeshArrays",
    "Polygons",
    "from_numpy",
    "normals_view",
    "positions_view",
    "set_normals",
    "set_positions",
    "set_uvs",
    "to_numpy",
    "uvs_view",
    # files
    "FORMATS",
    "MeshFileError",
    "load",
    "load_all",
    "save",
    # inspection and clean-up
    "EdgeCounts",
    "ValidityReport",
    "bounds",
    "edge_counts",
    "flat_shaded",
    "flip",
    "is_manifold",
    "is_watertight",
    "is_winding_consistent",
    "orient",
    "signed_volume",
    "surface_area",
    "triangulate",
    "validate",
    "volume",
    "weld",
    # modelling many faces at once
    "DeleteResult",
    "ExtrudeResult",
    "InsetResult",
    "delete_faces",
    "delete_vertices",
    "extrude_faces",
    "face_adjacency",
    "face_areas",
    "face_centroids",
    "face_normals",
    "face_sizes",
    "inset_faces",
    "select_faces",
    "subdivide",
    "transform",
    "transform_faces",
    "vertex_faces",
    # booleans (through manifold3d)
    "difference",
    "intersection",
    "union",
    # other libraries and previews
    "from_manifold",
    "from_pyvista",
    "from_trimesh",
    "View",
    "render",
    "show",
    "to_manifold",
    "to_pyvista",
    "to_trimesh",
]
