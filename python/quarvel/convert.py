"""Conversions to and from other Python mesh libraries, imported lazily so
that they stay optional: ``pip install quarvel[trimesh]`` or
``quarvel[pyvista]``."""

from __future__ import annotations

import importlib
from typing import Any

import numpy as np

from _quarvel_core import Mesh

from . import _arrays
from .arrays import Polygons, from_numpy, to_numpy
from .geometry import triangle_indices
from .mesh import Mesh as QMesh

__all__ = ["to_trimesh", "from_trimesh", "to_pyvista", "from_pyvista"]


def _require(module: str, extra: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(
            f"this needs {module}, which is not installed: pip install 'quarvel[{extra}]'"
        ) from None


def _bytes(colors: np.ndarray) -> np.ndarray:
    """RGBA in [0, 1] as uint8, rounded and clamped."""
    out: np.ndarray = np.rint(np.clip(colors, 0, 1) * 255).astype(np.uint8)
    return out


def to_trimesh(mesh: Mesh) -> Any:
    """A ``trimesh.Trimesh`` of the mesh, polygons split into triangles,
    with its vertex normals, its vertex colours (``visual.vertex_colors``,
    RGBA bytes as trimesh keeps them) and the mesh's name in
    ``metadata['name']``."""
    trimesh = _require("trimesh", "trimesh")
    a = to_numpy(mesh)
    return trimesh.Trimesh(
        vertices=a.positions.astype(np.float64),
        faces=triangle_indices(a).astype(np.int64),
        vertex_normals=a.normals,
        vertex_colors=None if a.colors is None else _bytes(a.colors),
        process=False,
        metadata={"name": mesh.name},
    )


def from_trimesh(tm: Any, name: str | None = None) -> QMesh:
    """A new mesh from a ``trimesh.Trimesh``, with its vertex colours when
    its visual holds some; normals are computed."""
    if name is None:
        name = str(getattr(tm, "metadata", {}).get("name", "Mesh"))
    colors = None
    visual: Any = getattr(tm, "visual", None)
    if getattr(visual, "kind", None) == "vertex":
        colors = np.asarray(visual.vertex_colors)
    return from_numpy(np.asarray(tm.vertices), np.asarray(tm.faces), name, colors=colors)


# The point arrays that from_pyvista reads as colours, in order: what
# to_pyvista writes, then the names VTK's and PyVista's readers give.
_PYVISTA_COLORS = ("RGBA", "RGB", "colors", "Colors")


def to_pyvista(mesh: Mesh) -> Any:
    """A ``pyvista.PolyData`` of the mesh with its polygons kept, and its
    vertex colours as the point array ``"RGBA"`` ((n, 4) float32 in [0, 1],
    which ``plot(scalars="RGBA", rgb=True)`` draws)."""
    pv = _require("pyvista", "pyvista")
    a = to_numpy(mesh)
    sizes = a.face_sizes
    cells = np.insert(a.face_indices.astype(np.int64), a.face_offsets[:-1], sizes)
    poly = pv.PolyData(a.positions.astype(np.float64), cells)
    if a.colors is not None:
        poly.point_data["RGBA"] = a.colors
    return poly


def from_pyvista(poly: Any, name: str = "Mesh") -> QMesh:
    """A new mesh from a ``pyvista.PolyData`` made of polygons, with vertex
    colours from a point array ``"RGBA"``, ``"RGB"``, ``"colors"`` or
    ``"Colors"`` of 3 or 4 components (bytes, or floats in [0, 1]).  Raises
    ValueError for a face array that is not a sequence of cells (each its
    number of points, at least one, then the points)."""
    cells = np.ascontiguousarray(poly.faces, np.int64)
    if cells.ndim != 1:
        raise ValueError(f"faces: expected a flat cell array, got shape {cells.shape}")
    starts = _arrays.cell_starts(cells)
    sizes = cells[starts]
    offsets = np.zeros(len(sizes) + 1, np.int64)
    np.cumsum(sizes, out=offsets[1:])
    indices = np.delete(cells, starts)
    colors = None
    point_data = getattr(poly, "point_data", None) or {}
    for key in _PYVISTA_COLORS:
        if key in point_data:
            values = np.asarray(point_data[key])
            if values.ndim == 2 and values.shape[1] in (3, 4):
                colors = values
                break
    return from_numpy(np.asarray(poly.points), Polygons(indices, offsets), name, colors=colors)
