"""Per-face queries and the shadow index on a 1M-quad sphere, against
`calculate_normals` of the same mesh, numpy and Blender's bmesh; and the
operations that now follow the surface, against another revision.

Run with the project's Python:  .venv/bin/python bench/bench_surface.py [--quick]
    [--against DIR]   also time the operations with the quarvel installed in
                      DIR (pip install --target DIR at another revision), in a
                      process of its own, and print new / old
    [--no-blender]    skip Blender even when `blender` is on PATH

Every figure is the best and the median of several runs; the ratio column
divides by the median of `calculate_normals` (the budget: at most 2x).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from peers import timed

import quarvel as qv
from quarvel.geometry import newell_normals

HERE = Path(__file__).resolve().parent


def queries(n: int, runs: int) -> list[tuple[str, tuple[float, float]]]:
    sphere = qv.create_sphere(1.0, n, n)
    rows = [
        (f"calculate_normals, {sphere.face_count} faces", timed(sphere.calculate_normals, runs))
    ]
    bare = sphere.copy()
    vars(bare).pop("_surface", None)  # nothing kept: made afresh at every call
    rows.append(("shadow_index, made afresh", timed(lambda: qv.shadow_index(bare), runs)))
    rows.append(("shadow_index, kept and checked", timed(lambda: qv.shadow_index(sphere), runs)))
    for name in ("face_sizes", "face_centroids", "face_normals", "face_areas"):
        fn = getattr(qv, name)
        rows.append((name, timed(lambda fn=fn: fn(sphere), runs)))
    rows.append(
        (
            "select_faces(normal=(0, 1, 0), max_angle=30)",
            timed(lambda: qv.select_faces(sphere, normal=(0, 1, 0), max_angle=30), runs),
        )
    )
    rows.append(
        (
            "select_faces(inside=callable)",
            timed(lambda: qv.select_faces(sphere, inside=lambda c: c[:, 1] > 0.5), runs),
        )
    )
    # the same Newell normals in plain numpy, for scale
    a = qv.to_numpy(sphere)
    rows.append(
        ("  numpy: face normals from to_numpy's arrays", timed(lambda: newell_normals(a), 1))
    )
    return rows


BLENDER_SCRIPT = """
import bmesh, bpy, math, statistics, sys, time
from mathutils import Vector
n = int(sys.argv[sys.argv.index("--") + 1])
runs = int(sys.argv[sys.argv.index("--") + 2])
bpy.ops.mesh.primitive_uv_sphere_add(segments=n, ring_count=n, radius=1.0)
bm = bmesh.new()
bm.from_mesh(bpy.context.object.data)
bm.faces.ensure_lookup_table()
up = Vector((0, 1, 0))
limit = math.cos(math.radians(30))
times = []
for _ in range(runs):
    t = time.perf_counter()
    for f in bm.faces:
        f.select = f.normal.dot(up) >= limit
    times.append(time.perf_counter() - t)
print("BLENDER", len(bm.faces), min(times), statistics.median(times))
"""


def blender(n: int, runs: int) -> tuple[int, tuple[float, float]] | None:
    exe = shutil.which("blender")
    if exe is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "select.py"
        script.write_text(BLENDER_SCRIPT)
        out = subprocess.run(
            [exe, "-b", "--factory-startup", "--python", str(script), "--", str(n), str(runs)],
            capture_output=True,
            text=True,
            timeout=1800,
        ).stdout
    for line in out.splitlines():
        if line.startswith("BLENDER "):
            _, faces, best, median = line.split()
            return int(faces), (float(best), float(median))
    return None


def half_flipped(n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    plane = qv.to_numpy(qv.create_plane(2.0, n))
    quads = plane.face_array().copy()
    quads[::2] = quads[::2, ::-1]
    flat = quads.ravel().astype(np.int32)
    return plane.positions, flat, np.arange(len(quads) + 1, dtype=np.int64) * 4


def operations(quick: bool) -> dict[str, tuple[float, float]]:
    """The figures that the surface rule must keep, as bench_modelling and
    bench_geometry measure them, with this process's quarvel."""
    n, runs = (300, 3) if quick else (1000, 5)
    k = 1000 if quick else 10_000
    sel = np.linspace(0, n * n - 1, k).astype(np.int32)
    out = {}
    out[f"region extrusion of {k} faces, {n}x{n} plane"] = timed(
        lambda m: qv.extrude_faces(m, sel, 0.1), runs, lambda: qv.create_plane(2.0, n)
    )
    s = 150 if quick else 500
    sphere = qv.create_sphere(1.0, s, s)
    out[f"Catmull-Clark, create_sphere(1, {s}, {s})"] = timed(
        lambda m: qv.subdivide(m), runs, lambda: sphere.copy()
    )
    pos, flat, offsets = half_flipped(n)
    out[f"orient, {n * n} quads half turned over"] = timed(
        qv.orient, runs, lambda: qv.from_numpy(pos, qv.Polygons(flat, offsets), "Flipped")
    )
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--against", type=Path)
    parser.add_argument("--no-blender", action="store_true")
    parser.add_argument("--operations-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.operations_json:
        print(json.dumps(operations(args.quick)))
        return

    n, runs = (300, 3) if args.quick else (1000, 7)
    rows = queries(n, runs)
    budget = rows[0][1][1]
    print(f"{'task':52} {'best ms':>9} {'median ms':>10} {'/ normals':>10}")
    for name, (best, median) in rows:
        print(f"{name:52} {best * 1e3:9.1f} {median * 1e3:10.1f} {median / budget:9.2f}x")

    if not args.no_blender:
        found = blender(n, 3)
        if found is None:
            print("Blender: not found (Debian's blender, run as blender -b)")
        else:
            faces, (best, median) = found
            ours = next(t for name, t in rows if name.startswith("select_faces(normal"))
            print(
                f"Blender bmesh select by normal, {faces} faces: best {best * 1e3:.0f} ms, "
                f"median {median * 1e3:.0f} ms; quarvel {median / ours[1]:.1f}x faster"
            )

    if args.against:
        new = operations(args.quick)
        env = dict(os.environ, PYTHONPATH=str(args.against))
        cmd = [sys.executable, str(Path(__file__)), "--operations-json"]
        if args.quick:
            cmd.append("--quick")
        # the other revision imports from DIR, this file's peers from bench/
        old = json.loads(
            subprocess.run(
                cmd, env=env, capture_output=True, text=True, check=True, cwd=HERE
            ).stdout
        )
        print(f"\n{'operation':52} {'new ms':>9} {'old ms':>9} {'new/old':>8}")
        for name, (_, median) in new.items():
            before = old[name][1]
            print(f"{name:52} {median * 1e3:9.1f} {before * 1e3:9.1f} {median / before:7.2f}x")


if __name__ == "__main__":
    main()
