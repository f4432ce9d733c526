"""Preview images: flat-shaded renders to PNG with matplotlib (an optional
extra, ``pip install quarvel[render]``).

Faces are lit from both sides, since the generated shapes are not all wound
outwards (the sphere faces inwards by design).  y is up in the picture, as
it is in the meshes.
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from _quarvel_core import Mesh

from .arrays import to_numpy

__all__ = ["render"]

_ELEVATION, _AZIMUTH = 22.0, -55.0


def _direction(elevation: float, azimuth: float) -> np.ndarray:
    e, a = math.radians(elevation), math.radians(azimuth)
    return np.array([math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)])


# A light a little above and to the left of the camera: faces turned to the
# viewer are bright, faces seen edge-on dark, which reads as a shape.
_LIGHT = _direction(_ELEVATION + 25.0, _AZIMUTH - 30.0)


def _polygons(mesh: Mesh) -> tuple[list[np.ndarray], np.ndarray, np.ndarray]:
    """Face polygons in plot coordinates (x, -z, y), their shade, and the points."""
    a = to_numpy(mesh)
    n = len(a.positions)
    pts = a.positions.astype(np.float64)[:, [0, 2, 1]] * [1, -1, 1]
    polys, shades = [], []
    offs = a.face_offsets
    for f in range(len(offs) - 1):
        idx = a.face_indices[offs[f]:offs[f + 1]]
        if len(idx) < 3 or idx.min() < 0 or idx.max() >= n:
            continue
        p = pts[idx]
        if not np.isfinite(p).all():
            continue
        normal = np.cross(p[1] - p[0], p[2] - p[0])
        length = np.linalg.norm(normal)
        lit = abs(normal @ _LIGHT) / length if length > 0 else 0.0
        polys.append(p)
        shades.append(0.2 + 0.8 * lit)
    return polys, np.array(shades), pts[np.isfinite(pts).all(axis=1)]


def _frame(ax: Any, pts: np.ndarray) -> None:
    """A cube of equal sides around the points, so that shapes keep their
    proportions."""
    if len(pts):
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        centre, half = (lo + hi) / 2, max(float((hi - lo).max()) / 2, 1e-6)
        ax.set_xlim(centre[0] - half, centre[0] + half)
        ax.set_ylim(centre[1] - half, centre[1] + half)
        ax.set_zlim(centre[2] - half, centre[2] + half)


def _draw(ax: Any, mesh: Mesh, color: Sequence[float], title: str | None) -> None:
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # type: ignore[import-untyped]

    polys, shades, pts = _polygons(mesh)
    if polys:
        colors = np.clip(np.outer(shades, color[:3]), 0, 1)
        coll = Poly3DCollection(polys, facecolors=colors, edgecolors=colors * 0.8,
                                linewidths=0.2)
        ax.add_collection3d(coll)
    _frame(ax, pts)
    ax.set_box_aspect((1, 1, 1))
    ax.view_init(elev=_ELEVATION, azim=_AZIMUTH)
    ax.set_axis_off()
    if title:
        ax.set_title(title, fontsize=11)


def render(mesh_or_meshes: Mesh | Iterable[Mesh], path: str | os.PathLike[str], *,
           sheet: bool = False, titles: Sequence[str] | None = None,
           size: tuple[int, int] = (800, 600), color: Sequence[float] = (0.55, 0.65, 0.85),
           dpi: int = 100) -> Path:
    """Renders one mesh, or several in one picture, to a PNG at `path`.

    With ``sheet=True`` each mesh gets a panel of its own in a grid (a
    contact sheet), titled by `titles` or by the mesh names.  `size` is the
    picture's size in pixels."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("render needs matplotlib, which is not installed: "
                          "pip install 'quarvel[render]'") from None
    meshes = [mesh_or_meshes] if isinstance(mesh_or_meshes, Mesh) else list(mesh_or_meshes)
    if not meshes or not all(isinstance(m, Mesh) for m in meshes):
        raise TypeError("expected a Mesh or a non-empty sequence of Meshes")
    path = Path(path)
    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi)
    FigureCanvasAgg(fig)
    if sheet:
        cols = math.ceil(math.sqrt(len(meshes) * size[0] / size[1]))
        rows = math.ceil(len(meshes) / cols)
        for k, mesh in enumerate(meshes):
            ax = fig.add_subplot(rows, cols, k + 1, projection="3d")
            _draw(ax, mesh, color, titles[k] if titles else mesh.name)
    else:
        ax = fig.add_subplot(1, 1, 1, projection="3d")
        for mesh in meshes:
            _draw(ax, mesh, color, None)
        if len(meshes) > 1:  # one frame around everything
            _frame(ax, np.concatenate([_polygons(m)[2] for m in meshes]))
    fig.subplots_adjust(left=0, right=1, bottom=0, top=0.95, wspace=0, hspace=0.1)
    fig.savefig(path, format="png", facecolor="white")
    return path
