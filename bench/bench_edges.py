"""The edge and loop operations against Blender's bmesh and the peers that
have the same operation, and against `calculate_normals` of their output.

Run with the project's Python:  .venv/bin/python bench/bench_edges.py [--quick] [--no-blender]

    --quick         smaller meshes, fewer runs
    --no-blender    skip Blender even when `blender` is on PATH

Each task runs on a fresh mesh built outside the timing, best and median of
several runs.  Blender (Debian's `blender -b`) builds the same meshes with
bmesh and times only the bmesh operation: `mirror`, `spin`,
`subdivide_edgering`, `bridge_loops` (of wire circles: bmesh bridges edges,
the package bridges the boundaries of two n-gons), `holes_fill` and `bevel`
(the edges of faces spread over the plane, a quarter of a quad wide; no
peer has a bevel).  The
peers: trimesh's and PyVista's hole filling and splitting, and PyVista's
`extrude_rotate`, on the same shapes (triangulated for trimesh).  "normals"
is `calculate_normals` of the output mesh: each operation's budget is 5x it.
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from peers import pv, timed, trimesh

import quarvel as qv

BLENDER_SCRIPT = r"""
import bmesh, bpy, json, math, statistics, sys, time
from mathutils import Matrix, Vector
args = json.loads(sys.argv[sys.argv.index("--") + 1])
runs = args["runs"]
out = {}

def best(name, make, op):
    times = []
    faces = 0
    for _ in range(runs):
        bm = make()
        t = time.perf_counter()
        op(bm)
        times.append(time.perf_counter() - t)
        faces = len(bm.faces)
        bm.free()
    out[name] = [min(times), statistics.median(times), faces]

n = args["plane"]
def grid():
    bm = bmesh.new()
    bmesh.ops.create_grid(bm, x_segments=n, y_segments=n, size=1.0)
    bmesh.ops.translate(bm, vec=Vector((1.0, 0, 0)), verts=bm.verts)
    return bm
best("mirror", grid, lambda bm: bmesh.ops.mirror(
    bm, geom=list(bm.verts) + list(bm.edges) + list(bm.faces), axis="X", merge_dist=1e-5))

k, steps = args["profile"], args["steps"]
def profile():
    bm = bmesh.new()
    vs = [bm.verts.new((1.0 + 0.2 * math.cos(math.pi * i / (k - 1)), 0.0,
                        2.0 * i / (k - 1))) for i in range(k)]
    for a, b in zip(vs, vs[1:]):
        bm.edges.new((a, b))
    return bm
best("spin", profile, lambda bm: bmesh.ops.spin(
    bm, geom=list(bm.verts) + list(bm.edges), cent=(0, 0, 0), axis=(0, 0, 1),
    angle=2 * math.pi, steps=steps, use_merge=True, use_duplicate=False))

segments, cuts = args["cylinder"], args["cuts"]
def cylinder():
    bm = bmesh.new()
    bmesh.ops.create_cone(bm, cap_ends=True, segments=segments, radius1=1.0, radius2=1.0,
                          depth=2.0)
    return bm
def edgering(bm):
    ring = [e for e in bm.edges if abs(e.verts[0].co.z - e.verts[1].co.z) > 1.0]
    t = time.perf_counter()
    bmesh.ops.subdivide_edgering(bm, edges=ring, cuts=cuts)
    return time.perf_counter() - t
times = []
for _ in range(runs):
    bm = cylinder()
    times.append(edgering(bm))
    faces = len(bm.faces)
    bm.free()
out["loop cut"] = [min(times), statistics.median(times), faces]

m = args["bridge"]
def circles():
    bm = bmesh.new()
    bmesh.ops.create_circle(bm, cap_ends=False, segments=m, radius=1.0)
    top = bmesh.ops.create_circle(bm, cap_ends=False, segments=m, radius=1.0)
    bmesh.ops.translate(bm, vec=Vector((0, 0, 1.0)), verts=top["verts"])
    return bm
best("bridge", circles, lambda bm: bmesh.ops.bridge_loops(bm, edges=list(bm.edges)))

holes = args["holes"]
def holey():
    bm = grid()
    bm.faces.ensure_lookup_table()
    pick = args["picks"]
    bmesh.ops.delete(bm, geom=[bm.faces[i] for i in pick], context="FACES_ONLY")
    return bm
best("fill holes", holey, lambda bm: bmesh.ops.holes_fill(bm, edges=list(bm.edges), sides=4))

times = []
for _ in range(runs):
    bm = grid()
    bm.faces.ensure_lookup_table()
    chosen = list({e for i in args["picks"] for e in bm.faces[i].edges})
    offset = 0.25 * chosen[0].calc_length()
    t = time.perf_counter()
    bmesh.ops.bevel(bm, geom=chosen, offset=offset, offset_type="OFFSET", segments=args["segments"],
                    profile=0.5, affect="EDGES")
    times.append(time.perf_counter() - t)
    faces = len(bm.faces)
    bm.free()
out["bevel"] = [min(times), statistics.median(times), faces]
print("BLENDER " + json.dumps(out))
"""


def blender(args: dict[str, Any]) -> dict[str, list[float]] | None:
    exe = shutil.which("blender")
    if exe is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "edges.py"
        script.write_text(BLENDER_SCRIPT)
        result = subprocess.run(
            [exe, "-b", "--factory-startup", "--python", str(script), "--", json.dumps(args)],
            capture_output=True,
            text=True,
            timeout=3600,
        )
    for line in result.stdout.splitlines():
        if line.startswith("BLENDER "):
            found: dict[str, list[float]] = json.loads(line[len("BLENDER ") :])
            return found
    print(result.stdout[-2000:], result.stderr[-2000:])
    return None


def spread(count: int, total: int, n: int) -> np.ndarray:
    """`count` faces of an n x n grid, none touching another or the rim."""
    side = int(np.ceil(np.sqrt(count)))
    step = max(2, (n - 2) // side)
    rows = 1 + step * np.arange(side)
    cells = (rows[:, None] * n + rows[None, :]).ravel()[:count]
    return cells[cells < total].astype(np.int32)


def normals_of(mesh: Any, runs: int) -> tuple[float, float]:
    return timed(lambda: mesh.calculate_normals(), runs)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-blender", action="store_true")
    opts = parser.parse_args()
    quick = opts.quick
    runs = 3 if quick else 5
    n = 300 if quick else 1000  # plane of n x n quads
    k, steps = (300, 300) if quick else (1000, 1000)
    segments, cuts = (300, 8) if quick else (1000, 8)
    loop = 2000 if quick else 10_000
    holes = 1000 if quick else 10_000
    bevel_segments = 1
    picks = spread(holes, n * n, n)

    rows: list[tuple[str, tuple[float, float], Any, str]] = []  # name, time, output, peer note

    def run(name: str, setup: Callable[[], Any], op: Callable[[Any], Any]) -> Any:
        made: list[Any] = []

        def keep(m: Any) -> None:
            op(m)
            made[:] = [m]

        t = timed(keep, runs, setup)
        rows.append((name, t, made[0], ""))
        return made[0]

    def plane() -> Any:
        m = qv.create_plane(2.0, n)
        qv.transform(m, np.array([[1, 0, 0, 1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]]))
        return m

    run(f"mirror, {n * n} quads", plane, lambda m: qv.mirror(m, "x"))

    t = np.linspace(0, np.pi, k)
    profile = np.stack([1.0 + 0.2 * np.cos(t), np.linspace(0, 2, k), np.zeros(k)], axis=1)
    run(f"spin, {k} points x {steps} steps", lambda: None, lambda _: qv.spin(profile, steps=steps))
    # spin makes its mesh: time it again to keep the output for the normals
    spun = qv.spin(profile, steps=steps)
    rows[-1] = (rows[-1][0], rows[-1][1], spun, "")

    def cylinder() -> Any:
        return qv.create_cylinder(1.0, 2.0, segments)

    probe = cylinder()
    e = qv.edges(probe)
    p = qv.to_numpy(probe).positions
    vertical = int(np.flatnonzero(np.abs(p[e.ends[:, 0], 1] - p[e.ends[:, 1], 1]) > 1.0)[0])
    run(
        f"loop cut, {cuts} cuts, {segments}-segment cylinder",
        cylinder,
        lambda m: qv.loop_cut(m, vertical, cuts),
    )

    def polygons() -> Any:
        a = np.linspace(0, 2 * np.pi, loop, endpoint=False)
        ring = np.stack([np.cos(a), np.zeros(loop), np.sin(a)], axis=1)
        pos = np.concatenate([ring, ring + [0, 1, 0]]).astype(np.float32)
        idx = np.concatenate([np.arange(loop), np.arange(2 * loop - 1, loop - 1, -1)])
        m = qv.from_numpy(pos, qv.Polygons(idx.astype(np.int32), np.array([0, loop, 2 * loop])))
        qv.orient(m)
        return m

    bridged = polygons()
    loops = qv.boundary_loops(bridged)
    run(f"bridge two {loop}-edge loops", polygons, lambda m: qv.bridge_loops(m, loops[0], loops[1]))

    def holey() -> Any:
        m = qv.create_plane(2.0, n)
        qv.delete_faces(m, picks)
        return m

    run(f"fill {len(picks)} holes, {n}x{n} plane", holey, lambda m: qv.fill_holes(m, max_sides=4))
    filled_name = rows[-1][0]

    def cubes() -> Any:
        m = qv.create_cube(0.5)
        for _ in range(int(np.log2(holes))):
            m.join(m, (m.vertex_count * 0.01, 0, 0))
        return m

    def bevelled() -> Any:
        return qv.create_plane(2.0, n)

    ring_edges = qv.edge_selection(bevelled(), faces=picks)
    cell = 2.0 / n
    run(
        f"bevel the edges of {len(picks)} faces, {n}x{n} plane",
        bevelled,
        lambda m: qv.bevel(m, ring_edges, 0.25 * cell, bevel_segments),
    )

    many = cubes()
    run(f"split into {many.face_count // 6} cubes", lambda: many, qv.split)
    rows[-1] = (rows[-1][0], rows[-1][1], many, "")

    # the peers
    peers: list[tuple[str, tuple[float, float], str]] = []
    holey_arrays = qv.to_numpy(qv.triangulate(holey()))
    tris = holey_arrays.face_array()
    if trimesh is not None:
        tm = trimesh.Trimesh(holey_arrays.positions, tris, process=False)
        peers.append(
            (
                "  trimesh fill_holes",
                timed(lambda m: trimesh.repair.fill_holes(m), runs, lambda: tm.copy()),
                filled_name,
            )
        )
        cube_tris = qv.to_numpy(qv.triangulate(many))
        tc = trimesh.Trimesh(cube_tris.positions, cube_tris.face_array(), process=False)
        peers.append(
            ("  trimesh split", timed(lambda: tc.split(only_watertight=False), runs), rows[-1][0])
        )
    if pv is not None:
        cells = np.hstack([np.full((len(tris), 1), 3), tris]).ravel()
        poly = pv.PolyData(holey_arrays.positions.astype(np.float64), cells)
        peers.append(
            ("  PyVista fill_holes", timed(lambda: poly.fill_holes(0.01), runs), filled_name)
        )
        cube_tris = qv.to_numpy(qv.triangulate(many))
        cc = np.hstack(
            [np.full((len(cube_tris.face_array()), 1), 3), cube_tris.face_array()]
        ).ravel()
        pc = pv.PolyData(cube_tris.positions.astype(np.float64), cc)
        peers.append(
            ("  PyVista split_bodies", timed(lambda: pc.split_bodies(), runs), rows[-1][0])
        )
        line = pv.lines_from_points(profile)
        peers.append(
            (
                "  PyVista extrude_rotate",
                timed(lambda: line.extrude_rotate(resolution=steps, capping=False), runs),
                rows[1][0],
            )
        )

    bl: dict[str, list[float]] | None = None
    if not opts.no_blender:
        bl = blender(
            {
                "runs": 3 if quick else 3,
                "plane": n,
                "profile": k,
                "steps": steps,
                "cylinder": segments,
                "cuts": cuts,
                "bridge": loop,
                "holes": holes,
                "picks": picks.tolist(),
                "segments": bevel_segments,
            }
        )
        if bl is None:
            print("Blender: not found or failed (Debian's blender, run as blender -b)")
    blender_key = ["mirror", "spin", "loop cut", "bridge", "fill holes", "bevel", None]

    print(
        f"{'task':<48}{'best':>9}{'median':>9}{'normals':>9}{'x normals':>10}"
        f"{'bmesh':>9}{'x faster':>9}"
    )
    for (name, (b, m), mesh, _), key in zip(rows, blender_key, strict=True):
        nb, nm = normals_of(mesh, runs)
        line = f"{name:<48}{b * 1e3:9.1f}{m * 1e3:9.1f}{nm * 1e3:9.1f}{m / nm:10.2f}"
        if bl is not None and key is not None and key in bl:
            line += f"{bl[key][1] * 1e3:9.0f}{bl[key][1] / m:9.1f}"
        print(line)
    medians = {name: m for name, (b, m), _, _ in rows}
    for name, (b, m), against in peers:
        print(f"{name:<48}{b * 1e3:9.1f}{m * 1e3:9.1f}   {m / medians[against]:.1f}x quarvel's")
    print(
        "times in ms; 'x normals' is the median over calculate_normals of the output "
        "(the budget is 5); 'x faster' is bmesh's median over quarvel's"
    )


if __name__ == "__main__":
    main()
