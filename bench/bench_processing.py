"""Geometry processing side by side with the peers that have the same
operation, on a 1M-quad sphere (2M triangles) unless said otherwise.

Run with the project's Python:  .venv/bin/python bench/bench_processing.py [--quick]

Open3D has no wheel for Python 3.14 here: its columns read "not installed"
until it has one.  Every figure is the best and the median of a few runs;
CPU seconds are printed beside wall seconds, since on a shared machine the
wall clock measures the neighbours too.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from peers import o3d, optional, pv, timed, trimesh

import quarvel as qv

fast_simplification = optional("fast_simplification")


def cpu(fn: Callable[[Any], Any], setup: Callable[[], Any], runs: int) -> float:
    """The least CPU time of `fn(setup())` over `runs` runs."""
    best = float("inf")
    for _ in range(runs):
        arg = setup()
        t = time.process_time()
        fn(arg)
        best = min(best, time.process_time() - t)
    return best


def row(name: str, fn: Callable[[Any], Any] | None, setup: Callable[[], Any], runs: int) -> None:
    if fn is None:
        print(f"  {name:44} not installed")
        return
    best, median = timed(fn, runs, setup)
    print(f"  {name:44} best {best:7.3f} s  median {median:7.3f} s  cpu {cpu(fn, setup, 1):7.3f} s")


def sphere_triangles(n: int) -> tuple[np.ndarray, np.ndarray]:
    t = qv.to_numpy(qv.triangulate(qv.weld(qv.create_sphere(1.0, n, n))))
    return t.positions.astype(np.float64), t.face_array().astype(np.int64)


def smoothing(n: int, runs: int) -> None:
    print(f"Taubin smoothing, 10 iterations, create_sphere(1, {n}, {n})")
    sphere = qv.create_sphere(1.0, n, n)
    row("quarvel smooth", lambda m: qv.smooth(m, 10), sphere.copy, runs)
    pts, tris = sphere_triangles(n)
    if trimesh is not None:
        row(
            "trimesh smoothing.filter_taubin",
            lambda m: trimesh.smoothing.filter_taubin(m, iterations=10),
            lambda: trimesh.Trimesh(pts, tris, process=False),
            runs,
        )
    if pv is not None:
        faces = np.hstack([np.full((len(tris), 1), 3), tris]).ravel()
        row(
            "pyvista smooth_taubin",
            lambda m: m.smooth_taubin(n_iter=10),
            lambda: pv.PolyData(pts, faces),
            runs,
        )
    if o3d is None:
        row("open3d filter_smooth_taubin", None, lambda: None, runs)
    row("calculate_normals (the budget's unit)", lambda m: m.calculate_normals(), sphere.copy, runs)


def decimation(n: int, runs: int) -> None:
    tri_count = 2 * n * n
    target = tri_count // 10
    print(f"Decimation of create_sphere(1, {n}, {n}): {tri_count} triangles to {target}")
    sphere = qv.create_sphere(1.0, n, n)
    row("quarvel decimate", lambda m: qv.decimate(m, target), sphere.copy, runs)
    pts, tris = sphere_triangles(n)
    if fast_simplification is not None:
        row(
            "fast_simplification.simplify",
            lambda a: fast_simplification.simplify(a[0], a[1], target_reduction=0.9),
            lambda: (pts, tris),
            runs,
        )
    else:
        row("fast_simplification.simplify", None, lambda: None, runs)
    if o3d is None:
        row("open3d simplify_quadric_decimation", None, lambda: None, runs)
    if pv is not None:
        faces = np.hstack([np.full((len(tris), 1), 3), tris]).ravel()
        row(
            "pyvista decimate (vtkQuadricDecimation)",
            lambda m: m.decimate(0.9),
            lambda: pv.PolyData(pts, faces),
            runs,
        )
    # The shape kept: how far the result's face centres and vertices lie
    # from the unit sphere (both results of the same 2M triangles).
    done = sphere.copy()
    qv.decimate(done, target)
    a = qv.to_numpy(done)
    ours = deviation(a.positions, a.face_array())
    print(f"  deviation from the sphere, quarvel: centres {ours[0]:.2e}, vertices {ours[1]:.2e}")
    if fast_simplification is not None:
        p2, f2 = fast_simplification.simplify(pts, tris, target_reduction=0.9)
        theirs = deviation(p2, f2)
        print(
            f"  deviation from the sphere, fast_simplification: centres {theirs[0]:.2e}, "
            f"vertices {theirs[1]:.2e}"
        )


def deviation(points: np.ndarray, faces: np.ndarray) -> tuple[float, float]:
    p = points.astype(np.float64)
    centres = np.abs(1 - np.linalg.norm(p[faces].mean(axis=1), axis=1)).max()
    corners = np.abs(1 - np.linalg.norm(p[np.unique(faces)], axis=1)).max()
    return float(centres), float(corners)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, runs = (200, 2) if args.quick else (1000, 3)
    smoothing(n, runs)
    decimation(n, 1 if not args.quick else runs)


if __name__ == "__main__":
    main()
