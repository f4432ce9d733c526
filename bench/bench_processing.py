"""Spatial queries, slicing, smoothing, decimation and remeshing on a sphere of a
million quads (two million triangles), side by side with trimesh (with
embree through embreex, and rtree, where installed), PyVista,
fast_simplification and Open3D where installed.

Run with the project's Python:  .venv/bin/python bench/bench_processing.py [--quick]
    [--only queries|reduction]

Prints the best and the median of several runs of each task and the ratio
of each peer's median to quarvel's (above 1: quarvel is faster).  Where a
peer is too slow for the whole batch it runs on a part of it and its time
is scaled up; the task's row says so.  Open3D publishes no wheel for Python
3.14, so its column stays empty here.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
from peers import o3d, optional, pv, timed, trimesh

import quarvel as qv
from quarvel import _spatial


def scaled(fn: Any, part: int, whole: int, runs: int = 1) -> tuple[float, float]:
    best, median = timed(fn, runs)
    return best * whole / part, median * whole / part


def peer(times: dict[str, tuple[float, float]], name: str, measure: Any) -> None:
    """Times a peer's task, leaving it out when the peer refuses it (trimesh's
    proximity queries stop at a memory limit of their own)."""
    try:
        times[name] = measure()
    except MemoryError as e:
        print(f"{name}: {e}")


CPU: dict[str, float] = {}
"""The CPU time (all threads) of quarvel's last run of each task."""


def ours(task: str, fn: Callable[[], Any], runs: int) -> tuple[float, float]:
    """`timed(fn, runs)`, noting the CPU time of one more run under `task`."""
    result = timed(fn, runs)
    t = time.process_time()
    fn()
    CPU[task] = time.process_time() - t
    return result


def rows(quick: bool) -> Iterator[tuple[str, dict[str, tuple[float, float]]]]:
    segments, rings = (300, 150) if quick else (1414, 707)
    count = 100_000 if quick else 1_000_000
    runs = 3
    sphere = qv.create_sphere(1.0, segments, rings)
    a = qv.to_numpy(qv.triangulate(sphere))
    tris = a.face_array()
    quads = sphere.face_count
    tm = trimesh.Trimesh(a.positions.astype(np.float64), tris, process=False) if trimesh else None
    poly = None
    if pv is not None:
        cells = np.hstack([np.full((len(tris), 1), 3), tris]).ravel()
        poly = pv.PolyData(a.positions.astype(np.float64), cells)

    scene = None
    if o3d is not None:  # Open3D's RaycastingScene, on Embree
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(
            o3d.t.geometry.TriangleMesh(
                o3d.core.Tensor(a.positions.astype(np.float32)),
                o3d.core.Tensor(tris.astype(np.uint32)),
            )
        )

    def build() -> None:
        sphere.__dict__.pop("_bvh", None)
        _spatial.tree(sphere, "bench")

    task = f"BVH build, {quads} quads"
    yield task, {"quarvel": ours(task, build, runs), "core": timed(sphere.calculate_normals, runs)}

    # what the first closest point, inside test and ray cast on a new tree
    # add (a coarser tree of blocks, a grid of the space around, a tree of
    # eight children a node)
    def first_queries() -> None:
        build()
        qv.closest_point(sphere, np.zeros((1, 3)))
        qv.contains(sphere, np.zeros((1, 3)))
        qv.ray_cast(sphere, np.zeros((1, 3)), np.ones((1, 3)))

    task = "BVH build + first closest_point, contains, ray_cast"
    yield task, {"quarvel": ours(task, first_queries, runs)}
    _spatial.tree(sphere, "bench")

    rng = np.random.default_rng(0)
    origins = rng.uniform(-1.5, 1.5, (count, 3))
    directions = rng.normal(size=(count, 3))
    task = f"ray_cast, {count} random rays (first hit)"
    times = {"quarvel": ours(task, lambda: qv.ray_cast(sphere, origins, directions), runs)}
    if tm is not None:
        try:
            from trimesh.ray.ray_pyembree import RayMeshIntersector

            embree = RayMeshIntersector(tm)
            times["trimesh"] = timed(lambda: embree.intersects_first(origins, directions), 1)
        except ImportError:
            part = count // 100
            times["trimesh"] = scaled(
                lambda: tm.ray.intersects_first(origins[:part], directions[:part]), part, count
            )
    if scene is not None:
        rays = o3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32))
        times["open3d"] = timed(lambda: scene.cast_rays(rays), runs)
    if poly is not None:
        part = 2000
        ends = origins + directions * 10
        times["pyvista"] = scaled(
            lambda: [
                poly.ray_trace(o, e, first_point=True)
                for o, e in zip(origins[:part], ends[:part], strict=True)
            ],
            part,
            count,
        )
    yield task, times

    # points around the surface (a shell from r = 0.5 to 1.5): near the
    # centre of a sphere every triangle is about as close as any other
    r = rng.uniform(0.5, 1.5, count)
    u = rng.normal(size=(count, 3))
    points = u / np.linalg.norm(u, axis=1)[:, None] * r[:, None]
    task = f"closest_point, {count} points near the surface"
    times = {"quarvel": ours(task, lambda: qv.closest_point(sphere, points), runs)}
    some = o3d.core.Tensor(points[: count // 10].astype(np.float32)) if scene is not None else None
    if scene is not None:
        times["open3d"] = scaled(lambda: scene.compute_closest_points(some), count // 10, count)
    if tm is not None:
        part = 200
        peer(
            times,
            "trimesh",
            lambda: scaled(lambda: trimesh.proximity.closest_point(tm, points[:part]), part, count),
        )
    if poly is not None:
        part = count // 10
        times["pyvista"] = scaled(
            lambda: poly.find_closest_cell(points[:part], return_closest_point=True), part, count
        )
    yield task, times

    task = f"signed_distance, {count} points near the surface"
    times = {"quarvel": ours(task, lambda: qv.signed_distance(sphere, points), runs)}
    if scene is not None:
        times["open3d"] = scaled(lambda: scene.compute_signed_distance(some), count // 10, count)
    if tm is not None:
        part = 200
        peer(
            times,
            "trimesh",
            lambda: scaled(
                lambda: trimesh.proximity.signed_distance(tm, points[:part]), part, count
            ),
        )
    if poly is not None:
        part = count // 10
        cloud = pv.PolyData(points[:part])
        times["pyvista"] = scaled(lambda: cloud.compute_implicit_distance(poly), part, count)
    yield task, times

    task = f"contains, {count} points near the surface"
    times = {"quarvel": ours(task, lambda: qv.contains(sphere, points), runs)}
    if scene is not None:
        every = o3d.core.Tensor(points.astype(np.float32))
        times["open3d"] = timed(lambda: scene.compute_occupancy(every), runs)
    if tm is not None:
        part = count // 10
        times["trimesh"] = scaled(lambda: tm.contains(points[:part]), part, count)
    if poly is not None:
        part = count // 10
        cloud = pv.PolyData(points[:part])
        times["pyvista"] = scaled(
            lambda: cloud.select_enclosed_points(poly, check_surface=False), part, count
        )
    yield task, times

    # the cost of closest points grows with the distance: nearer points
    # find their triangle sooner
    for far in (0.01, 0.1):
        near_points = (
            u / np.linalg.norm(u, axis=1)[:, None] * rng.uniform(1 - far, 1 + far, count)[:, None]
        )
        task = f"closest_point, {count} points within {far}"
        yield task, {"quarvel": ours(task, lambda: qv.closest_point(sphere, near_points), runs)}

    heights = np.linspace(-0.99, 0.99, 200)
    times = {"quarvel": timed(lambda: qv.sections(sphere, (0, 0, 0), (0, 1, 0), heights), runs)}
    if tm is not None:
        times["trimesh"] = timed(
            lambda: trimesh.intersections.mesh_multiplane(tm, [0, 0, 0], [0, 1, 0], heights), 1
        )
    if poly is not None:
        times["pyvista"] = timed(
            lambda: poly.slice_along_axis(n=200, axis="y", bounds=[0, 0, -0.99, 0.99, 0, 0]), 1
        )
    yield "200 parallel sections", times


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
    if o3d is not None:
        row(
            "open3d filter_smooth_taubin",
            lambda m: m.filter_smooth_taubin(number_of_iterations=10),
            lambda: o3d.geometry.TriangleMesh(
                o3d.utility.Vector3dVector(pts), o3d.utility.Vector3iVector(tris.astype(np.int32))
            ),
            runs,
        )
    else:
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
    if o3d is not None:
        row(
            "open3d simplify_quadric_decimation",
            lambda m: m.simplify_quadric_decimation(target),
            lambda: o3d.geometry.TriangleMesh(
                o3d.utility.Vector3dVector(pts), o3d.utility.Vector3iVector(tris.astype(np.int32))
            ),
            1,
        )
    else:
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
    # from the unit sphere (both results of the same 2M triangles), and the
    # Hausdorff distance to the input both ways, on samples of each surface.
    done = sphere.copy()
    qv.decimate(done, target)
    a = qv.to_numpy(done)
    ours = deviation(a.positions, a.face_array())
    print(f"  deviation from the sphere, quarvel: centres {ours[0]:.2e}, vertices {ours[1]:.2e}")
    print(f"  Hausdorff to the input (sampled, both ways), quarvel: {hausdorff(sphere, done):.2e}")
    if fast_simplification is not None:
        p2, f2 = fast_simplification.simplify(pts, tris, target_reduction=0.9)
        theirs = deviation(p2, f2)
        print(
            f"  deviation from the sphere, fast_simplification: centres {theirs[0]:.2e}, "
            f"vertices {theirs[1]:.2e}"
        )
        print(
            "  Hausdorff to the input (sampled, both ways), fast_simplification: "
            f"{hausdorff(sphere, qv.from_numpy(p2, f2)):.2e}"
        )
    if o3d is not None:
        reduced = o3d.geometry.TriangleMesh(
            o3d.utility.Vector3dVector(pts), o3d.utility.Vector3iVector(tris.astype(np.int32))
        ).simplify_quadric_decimation(target)
        p3 = np.asarray(reduced.vertices)
        f3 = np.asarray(reduced.triangles).astype(np.int64)
        theirs = deviation(p3, f3)
        print(
            f"  deviation from the sphere, open3d: centres {theirs[0]:.2e}, "
            f"vertices {theirs[1]:.2e}"
        )
        print(
            "  Hausdorff to the input (sampled, both ways), open3d: "
            f"{hausdorff(sphere, qv.from_numpy(p3, f3)):.2e}"
        )


def hausdorff(a: qv.Mesh, b: qv.Mesh, samples: int = 50_000) -> float:
    """The larger of the two one-sided distances between the surfaces, each
    the farthest of `samples` points spread over one from the other."""
    ab = qv.closest_point(b, qv.sample_surface(a, samples, seed=1).point).distance.max()
    ba = qv.closest_point(a, qv.sample_surface(b, samples, seed=2).point).distance.max()
    return float(max(ab, ba))


def remeshing(n: int, runs: int) -> None:
    length = 4.0 / n
    print(f"Isotropic remeshing of create_sphere(1, {n}, {n}) to edges of {length:g}, 5 iterations")
    sphere = qv.create_sphere(1.0, n, n)
    row("quarvel remesh", lambda m: qv.remesh(m, length), sphere.copy, runs)
    print("  (no peer: trimesh, PyVista and fast_simplification have no isotropic remeshing)")
    row("calculate_normals (the budget's unit)", lambda m: m.calculate_normals(), sphere.copy, runs)


def deviation(points: np.ndarray, faces: np.ndarray) -> tuple[float, float]:
    p = points.astype(np.float64)
    centres = np.abs(1 - np.linalg.norm(p[faces].mean(axis=1), axis=1)).max()
    corners = np.abs(1 - np.linalg.norm(p[np.unique(faces)], axis=1)).max()
    return float(centres), float(corners)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument(
        "--only",
        choices=["queries", "reduction"],
        help="only the spatial queries and sections, or only smoothing and decimation",
    )
    args = parser.parse_args()
    if args.only != "queries":
        n, runs = (200, 2) if args.quick else (1000, 3)
        smoothing(n, runs)
        decimation(n, runs if args.quick else 1)
        remeshing(100 if args.quick else 300, runs)
        print()
    if args.only == "reduction":
        return
    names = ["quarvel", "core", "trimesh", "open3d", "pyvista"]
    if o3d is None:
        print("open3d: not installed (pip install --group bench)")
    print(f"{'task':<50}" + "".join(f"{n:>18}" for n in names))
    for task, times in rows(args.quick):
        cells = [
            f"{times[n][0] * 1e3:8.1f} /{times[n][1] * 1e3:7.1f}" if n in times else "-"
            for n in names
        ]
        print(f"{task:<50}" + "".join(f"{c:>18}" for c in cells), flush=True)
        q = times["quarvel"][1]
        ratios = ", ".join(f"{n} {times[n][1] / q:.2f}x" for n in names[1:] if n in times)
        if ratios:
            print(f"{'':<50}  ratios (peer median / quarvel median): {ratios}", flush=True)
        if task in CPU:
            count = next((int(w) for w in task.replace(",", " ").split() if w.isdigit()), 0)
            rate = (
                f", {CPU[task] / count * 1e6:.2f} us a query"
                if " points" in task or " rays" in task
                else ""
            )
            print(f"{'':<50}  quarvel cpu (all threads) {CPU[task] * 1e3:.1f} ms{rate}", flush=True)
    print("times in ms, best / median; trimesh's and PyVista's point queries run on part")
    print("of the batch (200 points for trimesh's proximity, a tenth otherwise) and are scaled")


if __name__ == "__main__":
    main()
