"""Primitives, orientation, triangulation of concave polygons and volume,
side by side with the core, trimesh, Open3D and PyVista where installed.

Run with the project's Python:  .venv/bin/python bench/bench_geometry.py [--quick]

Prints the best and the median of several runs of each task and the ratio
of each peer's median to quarvel's (above 1: quarvel is faster).
"""

from __future__ import annotations

import argparse
from typing import Any

import numpy as np
from peers import o3d, pv, timed, trimesh

import _quarvel_core as qc
import quarvel as qv


def half_flipped(n: int) -> tuple[np.ndarray, np.ndarray]:
    """A sphere of n x n quads, every other face turned over."""
    a = qv.to_numpy(qv.create_sphere(1.0, n, n))
    quads = a.face_array().copy()
    quads[1::2] = quads[1::2, ::-1]
    return a.positions, quads


def concave_polygons(count: int) -> tuple[np.ndarray, np.ndarray]:
    """`count` star-shaped 12-gons (6 reflex corners each) in a row."""
    t = np.linspace(0, 2 * np.pi, 12, endpoint=False)
    r = np.where(np.arange(12) % 2 == 0, 1.0, 0.45)
    star = np.stack([r * np.cos(t), r * np.sin(t), np.zeros(12)], 1)
    shift = np.stack([np.arange(count) * 3.0, np.zeros(count), np.zeros(count)], 1)
    positions = (star[None] + shift[:, None]).reshape(-1, 3).astype(np.float32)
    return positions, np.arange(12 * count).reshape(count, 12)


def rows(quick: bool) -> list[tuple[str, dict[str, tuple[float, float]]]]:
    n = 300 if quick else 1000
    runs = 3 if quick else 5
    out = []

    out.append(
        (
            f"create_sphere(1, {n}, {n})",
            {
                "quarvel": timed(lambda: qv.create_sphere(1.0, n, n), runs),
                "core": timed(lambda: qc.create_sphere(1.0, n, n), runs),
            },
        )
    )

    pos, quads = half_flipped(n)
    flat = quads.ravel().astype(np.int32)
    offsets = np.arange(len(quads) + 1, dtype=np.int64) * 4
    times = {
        "quarvel": timed(
            qv.orient, runs, lambda: qv.from_numpy(pos, qv.Polygons(flat, offsets), "Flipped")
        )
    }
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    if trimesh is not None:
        times["trimesh"] = timed(
            lambda m: m.fix_normals(),
            1 if not quick else runs,
            lambda: trimesh.Trimesh(pos, tris, process=False),
        )
    if o3d is not None:

        def o3d_mesh() -> Any:
            return o3d.geometry.TriangleMesh(
                o3d.utility.Vector3dVector(pos.astype(np.float64)),
                o3d.utility.Vector3iVector(tris.astype(np.int32)),
            )

        times["open3d"] = timed(lambda m: m.orient_triangles(), runs, o3d_mesh)
    out.append((f"orient, {len(quads)} quads half turned over", times))

    count = 20_000 if quick else 100_000
    pos, polys = concave_polygons(count)
    mesh = qv.from_numpy(pos, polys, "Stars")
    times = {"quarvel": timed(lambda: qv.triangulate(mesh), runs)}
    if pv is not None:
        cells = np.hstack([np.full((count, 1), 12), polys]).ravel()
        poly = pv.PolyData(pos.astype(np.float64), cells)
        times["pyvista"] = timed(lambda: poly.triangulate(), runs)
    if trimesh is not None:
        try:
            import shapely  # noqa: F401  (trimesh's polygon triangulation needs it)
            from trimesh.creation import triangulate_polygon

            shapes = [shapely.Polygon(pos[p, :2]) for p in polys[:2000]]
            best, median = timed(lambda: [triangulate_polygon(s) for s in shapes], 1)
            scale = count / len(shapes)  # measured on 2,000 polygons, scaled
            times["trimesh"] = (best * scale, median * scale)
        except Exception:
            pass
    out.append((f"triangulate {count} concave 12-gons", times))

    sphere = qv.create_sphere(1.0, n, n)
    a = qv.to_numpy(qv.triangulate(sphere))
    times = {"quarvel": timed(lambda: qv.volume(sphere), runs)}
    if trimesh is not None:
        times["trimesh"] = timed(
            lambda m: m.volume,
            runs,
            lambda: trimesh.Trimesh(a.positions, a.face_array(), process=False),
        )
    out.append((f"volume, {sphere.face_count} quads", times))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    names = ["quarvel", "core", "trimesh", "open3d", "pyvista"]
    print(f"{'task':<44}" + "".join(f"{n:>18}" for n in names))
    for task, times in rows(args.quick):
        cells = [
            f"{times[n][0] * 1e3:8.1f} /{times[n][1] * 1e3:7.1f}" if n in times else "-"
            for n in names
        ]
        print(f"{task:<44}" + "".join(f"{c:>18}" for c in cells))
        q = times["quarvel"][1]
        ratios = ", ".join(f"{n} {times[n][1] / q:.2f}x" for n in names[1:] if n in times)
        print(f"{'':<44}  ratios (peer median / quarvel median): {ratios}")
    print("times in ms, best / median")


if __name__ == "__main__":
    main()
