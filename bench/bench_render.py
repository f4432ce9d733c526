"""Preview rendering: a sphere of a million quads (two million triangles)
drawn to a 1024 x 1024 PNG, against ten ``calculate_normals`` of the same
mesh, the matplotlib drawing that ``render`` used to do, and PyVista's
off-screen screenshot where it works.

Run with the project's Python:  .venv/bin/python bench/bench_render.py [--quick]

Prints the best and the median of several runs, the time of each step of a
render, and ratios (above 1: quarvel's render is faster, or for the budget,
the render takes that many ``calculate_normals``).
"""

from __future__ import annotations

import argparse
import gc
import math
import statistics
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import quarvel as qv
from quarvel import _render
from quarvel.arrays import _snapshot
from quarvel.geometry import triangle_indices
from quarvel.render import Camera, _matrices, _write_png

warnings.simplefilter("ignore")


def timed(fn: Callable[[], Any], runs: int) -> tuple[float, float]:
    """(best, median) seconds of `fn`."""
    times: list[float] = []
    for _ in range(runs):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def interleaved(fns: list[Callable[[], Any]], runs: int) -> list[tuple[float, float]]:
    """(best, median) seconds of each of `fns`, run in turn `runs` times, so
    that all of them see the machine in the same state (another process
    starting or stopping moves every figure alike, not the ratios)."""
    times: list[list[float]] = [[] for _ in fns]
    for _ in range(runs):
        for fn, spent in zip(fns, times):
            gc.collect()
            t = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - t)
    return [(min(t), statistics.median(t)) for t in times]


def ms(t: tuple[float, float]) -> str:
    return f"best {t[0] * 1e3:8.1f} ms   median {t[1] * 1e3:8.1f} ms"


# --- the drawing render() did before, with matplotlib -----------------------


def matplotlib_render(mesh: qv.Mesh, path: Path, size: tuple[int, int]) -> None:
    """The former render(mesh, path, size=size): flat-shaded polygons of a
    Poly3DCollection on 3-D axes, saved by the Agg canvas."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # type: ignore[import-untyped]

    def direction(elevation: float, azimuth: float) -> np.ndarray:
        e, a = math.radians(elevation), math.radians(azimuth)
        return np.array([math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)])

    light = direction(22.0 + 25.0, -55.0 - 30.0)
    a = qv.to_numpy(mesh)
    n = len(a.positions)
    pts = a.positions.astype(np.float64)[:, [0, 2, 1]] * [1, -1, 1]
    polys, shades = [], []
    offs = a.face_offsets
    for f in range(len(offs) - 1):
        idx = a.face_indices[offs[f] : offs[f + 1]]
        if len(idx) < 3 or idx.min() < 0 or idx.max() >= n:
            continue
        p = pts[idx]
        if not np.isfinite(p).all():
            continue
        normal = np.cross(p[1] - p[0], p[2] - p[0])
        length = np.linalg.norm(normal)
        polys.append(p)
        shades.append(0.2 + 0.8 * (abs(normal @ light) / length if length > 0 else 0.0))
    fig = Figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1, projection="3d")
    colors = np.clip(np.outer(shades, (0.55, 0.65, 0.85)), 0, 1)
    ax.add_collection3d(
        Poly3DCollection(polys, facecolors=colors, edgecolors=colors * 0.8, linewidths=0.2)
    )
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    centre, half = (lo + hi) / 2, max(float((hi - lo).max()) / 2, 1e-6)
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_zlim(centre[2] - half, centre[2] + half)
    ax.set_box_aspect((1, 1, 1))
    ax.view_init(elev=22.0, azim=-55.0)
    ax.set_axis_off()
    fig.subplots_adjust(left=0, right=1, bottom=0, top=0.95, wspace=0, hspace=0.1)
    fig.savefig(path, format="png", facecolor="white")


def pyvista_render(mesh: qv.Mesh, path: Path, size: tuple[int, int]) -> None:
    import pyvista as pv

    pv.OFF_SCREEN = True
    plotter = pv.Plotter(off_screen=True, window_size=list(size))
    plotter.add_mesh(qv.to_pyvista(mesh), color=(0.55, 0.65, 0.85))
    plotter.screenshot(str(path))
    plotter.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smaller sphere, fewer runs")
    args = parser.parse_args()
    n = 300 if args.quick else 1000
    runs = 3 if args.quick else 7
    size = (1024, 1024)
    out = Path(tempfile.mkdtemp(prefix="bench_render_"))
    sphere = qv.create_sphere(1.0, n, n)
    print(
        f"sphere of {sphere.face_count} quads, {sphere.vertex_count} vertices, "
        f"into {size[0]} x {size[1]}; {runs} runs each\n"
    )

    qv.render(sphere, out / "warm.png", size=size)  # first-call costs are not the subject
    render, smooth, normals = interleaved(
        [
            lambda: qv.render(sphere, out / "q.png", size=size),
            lambda: qv.render(sphere, out / "s.png", size=size, shading="smooth"),
            sphere.calculate_normals,
        ],
        runs,
    )
    ten = (10 * normals[0], 10 * normals[1])
    print(f"{'render (flat)':<28}{ms(render)}")
    print(f"{'render (smooth)':<28}{ms(smooth)}")
    print(f"{'10 x calculate_normals':<28}{ms(ten)}")
    print(
        f"{'render / calculate_normals':<28}best {render[0] / normals[0]:8.1f} x   "
        f"median {render[1] / normals[1]:8.1f} x   (budget: 10 x)\n"
    )

    # The steps of a render, one by one.
    a = qv.to_numpy(sphere)
    tris = triangle_indices(a)
    view, projection = _matrices(
        Camera(),
        (
            a.positions.min(0).astype(float),
            a.positions.max(0).astype(float),
            a.positions[::256].astype(float),
        ),
        1.0,
    )

    def draw(threads: int) -> np.ndarray:
        canvas = _render.Canvas(size[0], size[1], (1, 1, 1))
        canvas.draw(a.positions, tris, view, projection, color=(0.55, 0.65, 0.85), threads=threads)
        image: np.ndarray = canvas.image()
        return image

    image = draw(0)
    steps = [
        ("to_numpy", lambda: _snapshot(sphere)),
        ("triangle_indices", lambda: triangle_indices(a)),
        ("rasterise (all threads)", lambda: draw(0)),
        ("rasterise (1 thread)", lambda: draw(1)),
        ("PNG (zlib, in parts)", lambda: _write_png(out / "p.png", image, 100.0)),
    ]
    for name, fn in steps:
        print(f"  {name:<26}{ms(timed(fn, runs))}")
    print()

    # The former matplotlib drawing takes minutes for the big sphere: it runs
    # once, on a smaller one, beside quarvel on the same.
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib: not installed")
    else:
        small = qv.create_sphere(1.0, 100, 100)
        old = timed(lambda: matplotlib_render(small, out / "m.png", size), 1)
        new = timed(lambda: qv.render(small, out / "n.png", size=size), runs)
        print(f"{'matplotlib, 10k quads, once':<28}{old[0] * 1e3:8.1f} ms")
        print(f"{'quarvel, 10k quads':<28}{ms(new)}")
        print(f"{'matplotlib / quarvel':<28}{old[0] / new[1]:8.1f} x (10k quads)\n")

    try:
        import pyvista  # noqa: F401

        pyvista_render(qv.create_cube(), out / "warm.png", (64, 64))
    except Exception as e:  # no display, no OpenGL, not installed
        print(f"pyvista: off-screen screenshot unavailable here ({type(e).__name__}: {e})")
    else:
        pv = timed(lambda: pyvista_render(sphere, out / "v.png", size), max(1, runs // 2))
        print(f"{'pyvista screenshot':<28}{ms(pv)}")
        print(
            f"{'pyvista / quarvel':<28}best {pv[0] / render[0]:8.1f} x   "
            f"median {pv[1] / render[1]:8.1f} x"
        )
    print(f"\npictures in {out}")


if __name__ == "__main__":
    main()
