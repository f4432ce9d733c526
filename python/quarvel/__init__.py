"""Quarvel: a small polygon-mesh modelling library.

The records come from the native core, ``_quarvel_core``; ``quarvel.Mesh``
subclasses its mesh with checked edits, copies and pickling, and the
primitives here face outwards.  The package adds bulk numpy arrays, files,
inspection and clean-up, orientation, conversions to other libraries,
previews, batches of files and a command line.

Importing the package is cheap: each name below is bound at its first use,
which imports the module that defines it (and numpy with it), so that the
command line answers ``--help`` at once.  The package is a plain module
(names come from a module ``__getattr__``), so functions that use it pickle
by reference, as they do with any other package.
"""

from _quarvel_core import Face, Vector3, Vertex

from . import _pickling  # noqa: F401  (the core's classes pickle from here on)

TYPE_CHECKING = False  # the typing module itself takes a while to import
if TYPE_CHECKING:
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
    from .attributes import (
        OutOfStepError,
        colors_view,
        get_colors,
        get_material_indices,
        material_indices_view,
        set_colors,
        set_material_indices,
    )
    from .batch import BatchResult, map_files, mesh_files
    from .booleans import difference, from_manifold, intersection, to_manifold, union
    from .convert import from_pyvista, from_trimesh, to_pyvista, to_trimesh
    from .exchange import FORMATS, MeshFileError, load, load_all, save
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
        shadow_index,
        signed_volume,
        smooth_normals,
        surface_area,
        triangle_source,
        triangulate,
        validate,
        volume,
        weld,
    )
    from .loops import (
        BevelResult,
        BridgeResult,
        CutResult,
        DissolveResult,
        EdgeLoop,
        EdgeRing,
        Edges,
        FillResult,
        MergeResult,
        Piece,
        Sources,
        bevel,
        bevel_vertices,
        boundary_loops,
        bridge_loops,
        dissolve_edges,
        dissolve_faces,
        dissolve_vertices,
        edge_loop,
        edge_ring,
        edge_selection,
        edges,
        face_selection,
        fill_holes,
        grow_faces,
        grow_vertices,
        limited_dissolve,
        loop_cut,
        shrink_faces,
        shrink_vertices,
        split,
        vertex_selection,
    )
    from .materials import Material, Sampler, Texture
    from .mesh import Mesh
    from .modelling import (
        DeleteResult,
        ExtrudeResult,
        InsetResult,
        SubdivideResult,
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
    from .processing import DecimateResult, RemeshResult, decimate, remesh, smooth
    from .render import Camera, render
    from .sampling import SurfaceSamples, sample_poisson, sample_surface
    from .scene import Node, Scene, load_scene
    from .shapes import (
        create_cone,
        create_cube,
        create_cylinder,
        create_plane,
        create_sphere,
        create_torus,
    )
    from .shaping import MirrorResult, SolidifyResult, mirror, solidify, spin
    from .slicing import Section, section, sections, slice_plane
    from .solids import MassProperties, convex_hull, mass_properties
    from .spatial import (
        AllRayHits,
        ClosestPoints,
        RayHits,
        closest_point,
        contains,
        ray_cast,
        ray_hits,
        signed_distance,
    )
    from .viewer import View, show

# The module that defines each name bound at first use: the same as the
# imports above, which are for type checkers and readers.
_HOME = {
    "Mesh": "mesh",
    **dict.fromkeys(
        [
            "create_cone",
            "create_cube",
            "create_cylinder",
            "create_plane",
            "create_sphere",
            "create_torus",
        ],
        "shapes",
    ),
    **dict.fromkeys(
        [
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
        ],
        "arrays",
    ),
    **dict.fromkeys(
        ["difference", "from_manifold", "intersection", "to_manifold", "union"], "booleans"
    ),
    **dict.fromkeys(["from_pyvista", "from_trimesh", "to_pyvista", "to_trimesh"], "convert"),
    **dict.fromkeys(
        [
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
            "shadow_index",
            "signed_volume",
            "smooth_normals",
            "surface_area",
            "triangle_source",
            "triangulate",
            "validate",
            "volume",
            "weld",
        ],
        "geometry",
    ),
    **dict.fromkeys(["FORMATS", "MeshFileError", "load", "load_all", "save"], "exchange"),
    **dict.fromkeys(
        ["DecimateResult", "RemeshResult", "decimate", "remesh", "smooth"], "processing"
    ),
    **dict.fromkeys(
        [
            "DeleteResult",
            "ExtrudeResult",
            "InsetResult",
            "SubdivideResult",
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
        ],
        "modelling",
    ),
    **dict.fromkeys(
        [
            "OutOfStepError",
            "colors_view",
            "get_colors",
            "get_material_indices",
            "material_indices_view",
            "set_colors",
            "set_material_indices",
        ],
        "attributes",
    ),
    **dict.fromkeys(["Material", "Sampler", "Texture"], "materials"),
    **dict.fromkeys(["Node", "Scene", "load_scene"], "scene"),
    **dict.fromkeys(
        [
            "BevelResult",
            "BridgeResult",
            "CutResult",
            "DissolveResult",
            "EdgeLoop",
            "EdgeRing",
            "Edges",
            "FillResult",
            "MergeResult",
            "Piece",
            "Sources",
            "bevel",
            "bevel_vertices",
            "boundary_loops",
            "bridge_loops",
            "dissolve_edges",
            "dissolve_faces",
            "dissolve_vertices",
            "edge_loop",
            "edge_ring",
            "edge_selection",
            "edges",
            "face_selection",
            "fill_holes",
            "grow_faces",
            "grow_vertices",
            "limited_dissolve",
            "loop_cut",
            "shrink_faces",
            "shrink_vertices",
            "split",
            "vertex_selection",
        ],
        "loops",
    ),
    **dict.fromkeys(["MirrorResult", "SolidifyResult", "mirror", "solidify", "spin"], "shaping"),
    "Camera": "render",
    "render": "render",
    **dict.fromkeys(["View", "show"], "viewer"),
    **dict.fromkeys(["MassProperties", "convex_hull", "mass_properties"], "solids"),
    **dict.fromkeys(["Section", "section", "sections", "slice_plane"], "slicing"),
    **dict.fromkeys(["SurfaceSamples", "sample_poisson", "sample_surface"], "sampling"),
    **dict.fromkeys(
        [
            "AllRayHits",
            "ClosestPoints",
            "RayHits",
            "closest_point",
            "contains",
            "ray_cast",
            "ray_hits",
            "signed_distance",
        ],
        "spatial",
    ),
    **dict.fromkeys(["BatchResult", "map_files", "mesh_files"], "batch"),
}


# Submodules reachable as attributes once the package is imported, as
# ``quarvel.batch`` is: imported at their first use too.
_SUBMODULES = frozenset(
    [
        "arrays",
        "attributes",
        "batch",
        "booleans",
        "cli",
        "convert",
        "exchange",
        "geometry",
        "loops",
        "materials",
        "mesh",
        "modelling",
        "processing",
        "render",
        "sampling",
        "scene",
        "shapes",
        "shaping",
        "slicing",
        "solids",
        "spatial",
        "viewer",
    ]
)


def __getattr__(name: str) -> object:
    from importlib import import_module

    home = _HOME.get(name)
    if home is None:
        if name in _SUBMODULES:
            # the import binds it here; quarvel.render is a module that can
            # be called like the function it is named after
            return import_module(f"{__name__}.{name}")
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = import_module(f"{__name__}.{home}")
    if home != name:
        value = getattr(value, name)
        globals()[name] = value  # later uses find it without coming here
    return value


def __dir__() -> list[str]:
    return sorted(set(__all__) | _SUBMODULES)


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
    # vertex colours and material indices
    "OutOfStepError",
    "colors_view",
    "get_colors",
    "get_material_indices",
    "material_indices_view",
    "set_colors",
    "set_material_indices",
    # files
    "FORMATS",
    "MeshFileError",
    "load",
    "load_all",
    "save",
    # materials, textures and scenes
    "Material",
    "Sampler",
    "Texture",
    "Node",
    "Scene",
    "load_scene",
    # batches of files
    "BatchResult",
    "map_files",
    "mesh_files",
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
    "shadow_index",
    "signed_volume",
    "smooth_normals",
    "surface_area",
    "triangle_source",
    "triangulate",
    "validate",
    "volume",
    "weld",
    # modelling many faces at once
    "DeleteResult",
    "ExtrudeResult",
    "InsetResult",
    "SubdivideResult",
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
    # geometry processing
    "DecimateResult",
    "RemeshResult",
    "decimate",
    "remesh",
    "smooth",
    # edges, loops, holes and pieces
    "BevelResult",
    "BridgeResult",
    "CutResult",
    "DissolveResult",
    "EdgeLoop",
    "EdgeRing",
    "Edges",
    "FillResult",
    "MergeResult",
    "Piece",
    "Sources",
    "bevel",
    "bevel_vertices",
    "boundary_loops",
    "bridge_loops",
    "dissolve_edges",
    "dissolve_faces",
    "dissolve_vertices",
    "edge_loop",
    "edge_ring",
    "edge_selection",
    "edges",
    "face_selection",
    "fill_holes",
    "grow_faces",
    "grow_vertices",
    "limited_dissolve",
    "loop_cut",
    "shrink_faces",
    "shrink_vertices",
    "split",
    "vertex_selection",
    # shapes from shapes
    "MirrorResult",
    "SolidifyResult",
    "mirror",
    "solidify",
    "spin",
    # solids and spatial queries
    "MassProperties",
    "convex_hull",
    "mass_properties",
    "Section",
    "section",
    "sections",
    "slice_plane",
    "SurfaceSamples",
    "sample_poisson",
    "sample_surface",
    "AllRayHits",
    "ClosestPoints",
    "RayHits",
    "closest_point",
    "contains",
    "ray_cast",
    "ray_hits",
    "signed_distance",
    # booleans (through manifold3d)
    "difference",
    "intersection",
    "union",
    # other libraries and previews
    "from_manifold",
    "from_pyvista",
    "from_trimesh",
    "Camera",
    "View",
    "render",
    "show",
    "to_manifold",
    "to_pyvista",
    "to_trimesh",
]
