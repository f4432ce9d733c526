"""The edge and loop operations against Blender's bmesh and the peers that
have the same operation, and against `calculate_normals` of their output.

Run with the project's Python:

    .venv/bin/python bench/bench_edges.py [--quick] [--no-blender] [--only NAME ...]

    --quick         smaller meshes (a 300 x 300 plane instead of 1000 x 1000)
    --no-blender    skip Blender even when `blender` is on PATH
    --only NAME     only the rows whose name starts with NAME (e.g. "spin")
    --timeout S     seconds each Blender row may take (default 180, quick 120);
                    a row that takes longer prints "> 180 s", a bound on the ratio
    --budget S      seconds all Blender rows may take together (default 1800);
                    a safety net: the rows after that print "skipped"

Each row is printed as soon as it is measured.  Quarvel's operation runs on a
fresh mesh built outside the timing, best and median of several runs, with
the best CPU time (process time) beside the wall time: the machine is shared,
so the CPU time is the steadier figure and the ratios are taken on it.

Blender (Debian's `blender -b`, 3.4) builds the same mesh with bmesh in a
process of its own for every row, with a timeout, and times only the bmesh
operation, once at full size (a 1M-quad plane takes a minute or more to
build and select in Blender's Python):

    mirror            `mirror` of the 1000 x 1000 plane about a plane at its edge
    solidify          `solidify` of the plane (thickness a tenth of a quad)
    spin              `spin` of a 1000-point profile in 1000 steps, merged
    loop cut          `subdivide_edgering`, 8 cuts, around a 1000-segment cylinder
    bridge            `bridge_loops` of two 10k-edge wire circles (the package
                      bridges the boundaries of two n-gons)
    fill holes        `holes_fill` of 10k one-quad holes in the plane
    limited dissolve  `dissolve_limit` (5 degrees) of the plane in terraces: a
                      checkerboard of 10 x 10-quad blocks at two heights, the
                      quads between the blocks sloped, so each block and each
                      sloped strip is a flat region to dissolve
    dissolve faces    `dissolve_faces` of 10k 3 x 3-quad patches of the plane
    dissolve edges    `dissolve_edges` of the 12 inner edges of each patch
    dissolve vertices `dissolve_verts` of the 4 inner points of each patch
                      (all three leave 10k 12-gons)
    bevel             `bevel` of the edges of 10k faces spread over the plane,
                      a quarter of a quad wide, one segment

The peers, where they have the operation, on the same shapes (triangulated
for trimesh): trimesh's and PyVista's hole filling and splitting, PyVista's
`extrude_rotate` (spin), `extrude` with caps (a flat plane's solidify),
`ruled_surface` (bridging two polylines) and VTK's `vtkReflectionFilter`
(mirror, keeping the input).  No peer has loop cut, bevel or dissolve.
"normals" is `calculate_normals` of the output mesh: each operation's budget
is 5x it.
"""

from __future__ import annotations

import argparse
import gc
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from peers import pv, trimesh

import quarvel as qv

BLENDER_PRELUDE = r"""
import bmesh, bpy, json, math, sys, time
from mathutils import Vector
args = json.loads(sys.argv[sys.argv.index("--") + 1])
task = args["task"]
n = args.get("plane", 1)
cell = 2.0 / n

def grid():
    bm = bmesh.new()
    bmesh.ops.create_grid(bm, x_segments=n, y_segments=n, size=1.0)
    return bm

def cell_of(co):
    return int(math.floor((co.y + 1.0) / cell)), int(math.floor((co.x + 1.0) / cell))

def timed(bm, op):
    w, c = time.perf_counter(), time.process_time()
    op()
    w, c = time.perf_counter() - w, time.process_time() - c
    print("BLENDER " + json.dumps([w, c, len(bm.faces)]), flush=True)
"""

BLENDER_TASKS = {
    "mirror": r"""
bm = grid()
bmesh.ops.translate(bm, vec=Vector((1.0, 0, 0)), verts=bm.verts)
geom = list(bm.verts) + list(bm.edges) + list(bm.faces)
timed(bm, lambda: bmesh.ops.mirror(bm, geom=geom, axis="X", merge_dist=1e-5))
""",
    "solidify": r"""
bm = grid()
faces = list(bm.faces)
timed(bm, lambda: bmesh.ops.solidify(bm, geom=faces, thickness=0.1 * cell))
""",
    "spin": r"""
k, steps = args["profile"], args["steps"]
bm = bmesh.new()
vs = [bm.verts.new((1.0 + 0.2 * math.cos(math.pi * i / (k - 1)), 0.0, 2.0 * i / (k - 1)))
      for i in range(k)]
for a, b in zip(vs, vs[1:]):
    bm.edges.new((a, b))
geom = list(bm.verts) + list(bm.edges)
timed(bm, lambda: bmesh.ops.spin(bm, geom=geom, cent=(0, 0, 0), axis=(0, 0, 1),
                                 angle=2 * math.pi, steps=steps, use_merge=True,
                                 use_duplicate=False))
""",
    "loop cut": r"""
bm = bmesh.new()
bmesh.ops.create_cone(bm, cap_ends=True, segments=args["cylinder"], radius1=1.0, radius2=1.0,
                      depth=2.0)
ring = [e for e in bm.edges if abs(e.verts[0].co.z - e.verts[1].co.z) > 1.0]
timed(bm, lambda: bmesh.ops.subdivide_edgering(bm, edges=ring, cuts=args["cuts"]))
""",
    "bridge": r"""
m = args["bridge"]
bm = bmesh.new()
bmesh.ops.create_circle(bm, cap_ends=False, segments=m, radius=1.0)
top = bmesh.ops.create_circle(bm, cap_ends=False, segments=m, radius=1.0)
bmesh.ops.translate(bm, vec=Vector((0, 0, 1.0)), verts=top["verts"])
edges = list(bm.edges)
timed(bm, lambda: bmesh.ops.bridge_loops(bm, edges=edges))
""",
    "fill holes": r"""
bm = grid()
bm.faces.ensure_lookup_table()
bmesh.ops.delete(bm, geom=[bm.faces[i] for i in args["picks"]], context="FACES_ONLY")
edges = list(bm.edges)
timed(bm, lambda: bmesh.ops.holes_fill(bm, edges=edges, sides=4))
""",
    "limited dissolve": r"""
bm = grid()
for v in bm.verts:
    row, col = round((v.co.y + 1.0) / cell), round((v.co.x + 1.0) / cell)
    v.co.z = args["terrace"] * ((row // 10 + col // 10) % 2)
verts, edges = list(bm.verts), list(bm.edges)
timed(bm, lambda: bmesh.ops.dissolve_limit(bm, angle_limit=math.radians(5.0),
                                           use_dissolve_boundaries=False, verts=verts,
                                           edges=edges, delimit=set()))
""",
    "dissolve": r"""
bm = grid()
chosen = set()
for r0, c0 in args["patches"]:
    chosen.update((r0 + dr, c0 + dc) for dr in range(3) for dc in range(3))
faces = [f for f in bm.faces if cell_of(f.calc_center_median()) in chosen]
picked = set(faces)
kind = args["kind"]
if kind == "faces":
    timed(bm, lambda: bmesh.ops.dissolve_faces(bm, faces=faces, use_verts=False))
elif kind == "edges":
    edges = list({e for f in faces for e in f.edges
                  if len(e.link_faces) == 2 and all(g in picked for g in e.link_faces)})
    timed(bm, lambda: bmesh.ops.dissolve_edges(bm, edges=edges, use_verts=False))
else:
    verts = list({v for f in faces for v in f.verts
                  if len(v.link_faces) == 4 and all(g in picked for g in v.link_faces)})
    timed(bm, lambda: bmesh.ops.dissolve_verts(bm, verts=verts))
""",
    "bevel": r"""
bm = grid()
bm.faces.ensure_lookup_table()
chosen = list({e for i in args["picks"] for e in bm.faces[i].edges})
offset = 0.25 * chosen[0].calc_length()
timed(bm, lambda: bmesh.ops.bevel(bm, geom=chosen, offset=offset, offset_type="OFFSET",
                                  segments=1, profile=0.5, affect="EDGES"))
""",
}


def blender(task: str, args: dict[str, Any], timeout: float) -> tuple[float, float, int] | str:
    """bmesh's (wall, cpu, faces) for one task, run in a Blender of its own,
    or why there is none."""
    exe = shutil.which("blender")
    if exe is None:
        return "no blender"
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "edges.py"
        script.write_text(BLENDER_PRELUDE + BLENDER_TASKS[task])
        command = [exe, "-b", "--factory-startup", "--python", str(script), "--"]
        try:
            result = subprocess.run(
                [*command, json.dumps(args)], capture_output=True, text=True, timeout=timeout
            )
        except subprocess.TimeoutExpired:
            return f"> {timeout:.0f} s"
    for line in result.stdout.splitlines():
        if line.startswith("BLENDER "):
            wall, cpu, faces = json.loads(line[len("BLENDER ") :])
            return float(wall), float(cpu), int(faces)
    print(result.stdout[-1500:], result.stderr[-1500:], file=sys.stderr)
    return "failed"


def measure(
    fn: Callable[..., Any], runs: int, setup: Callable[[], Any] | None = None
) -> tuple[float, float, float]:
    """(best wall, median wall, best CPU) seconds of `fn`, called with what
    `setup` returns (not timed) when there is a setup; a task slower than
    20 s runs once."""
    walls: list[float] = []
    cpus: list[float] = []
    while len(walls) < runs:
        arg = setup() if setup else None
        gc.collect()
        w, c = time.perf_counter(), time.process_time()
        fn(arg) if setup else fn()
        walls.append(time.perf_counter() - w)
        cpus.append(time.process_time() - c)
        if walls[-1] > 20:
            break
    return min(walls), statistics.median(walls), min(cpus)


def spread(count: int, total: int, n: int, size: int = 1) -> np.ndarray:
    """`count` faces of an n x n grid, each the corner of a `size` x `size`
    patch, no patch touching another or the rim."""
    side = int(np.ceil(np.sqrt(count)))
    step = max(size + 1, (n - 1 - size) // side)
    rows = 1 + step * np.arange(side)
    cells = (rows[:, None] * n + rows[None, :]).ravel()[:count]
    return cells[cells < total].astype(np.int32)


HEADER = (
    f"{'task':<46}{'best':>8}{'median':>8}{'cpu':>8}{'normals':>8}{'x norm':>7}"
    f"{'bmesh':>9}{'bm cpu':>9}{'x faster':>9}"
)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-blender", action="store_true")
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--timeout", type=float, default=None)
    parser.add_argument("--budget", type=float, default=1800.0)
    opts = parser.parse_args()
    quick = opts.quick
    runs = 3 if quick else 5
    peer_runs = 3
    n = 300 if quick else 1000  # plane of n x n quads
    k, steps = (300, 300) if quick else (1000, 1000)
    segments, cuts = (300, 8) if quick else (1000, 8)
    loop = 2000 if quick else 10_000
    holes = 1000 if quick else 10_000
    picks = spread(holes, n * n, n)
    patches = spread(holes, n * n, n, 3)
    timeout = opts.timeout or (120.0 if quick else 180.0)
    use_blender = not opts.no_blender and shutil.which("blender") is not None
    blender_spent = 0.0
    cell = 2.0 / n
    terrace = 0.05 * cell * 10

    def wanted(name: str) -> bool:
        return opts.only is None or any(name.startswith(o) for o in opts.only)

    print(
        f"load average {' '.join(f'{x:.1f}' for x in _load())}; plane {n} x {n}, "
        f"{'Blender per row, timeout ' + str(int(timeout)) + ' s' if use_blender else 'no Blender'}"
    )
    print(HEADER, flush=True)

    def row(
        name: str,
        label: str,
        setup: Callable[[], Any],
        op: Callable[[Any], Any],
        blender_args: dict[str, Any] | None,
        peers: list[tuple[str, Callable[[], tuple[float, float, float]]]] | None = None,
        output: Callable[[], Any] | None = None,
    ) -> None:
        nonlocal blender_spent
        if not wanted(name):
            return
        made: list[Any] = []

        def keep(m: Any) -> None:
            r = op(m)
            made[:] = [m if r is None or not isinstance(r, qv.Mesh) else r]

        best, median, cpu = measure(keep, runs, setup)
        out = output() if output is not None else made[0]
        _, nmed, ncpu = measure(lambda: out.calculate_normals(), runs)
        line = (
            f"{label:<46}{best * 1e3:8.1f}{median * 1e3:8.1f}{cpu * 1e3:8.1f}"
            f"{ncpu * 1e3:8.1f}{cpu / ncpu:7.1f}"
        )
        if blender_args is not None and use_blender:
            if blender_spent > opts.budget:
                line += f"{'skipped':>9}"
            else:
                start = time.perf_counter()
                script = blender_args.get("script", name)
                got = blender(script, {"task": name, **blender_args}, timeout)
                blender_spent += time.perf_counter() - start
                if isinstance(got, str):
                    line += f"{got:>9}"
                else:
                    bw, bc, _ = got
                    line += f"{bw * 1e3:9.0f}{bc * 1e3:9.0f}{bc / cpu:9.1f}"
        print(line, flush=True)
        for peer, run_peer in peers or []:
            pb, pm, pc = run_peer()
            print(
                f"  {peer:<44}{pb * 1e3:8.1f}{pm * 1e3:8.1f}{pc * 1e3:8.1f}"
                f"   {pc / cpu:.1f}x quarvel's cpu",
                flush=True,
            )

    base = {"plane": n}

    def plane() -> Any:
        return qv.create_plane(2.0, n)

    def shifted() -> Any:
        m = plane()
        qv.transform(m, np.array([[1, 0, 0, 1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]]))
        return m

    def polydata(m: Any) -> Any:
        a = qv.to_numpy(m)
        sizes = np.diff(a.face_offsets)
        cells = np.insert(a.face_indices, a.face_offsets[:-1], sizes)
        return pv.PolyData(a.positions.astype(np.float64), cells)

    peers: list[tuple[str, Callable[[], tuple[float, float, float]]]] = []
    if pv is not None and wanted("mirror"):
        from vtkmodules.vtkFiltersGeneral import vtkReflectionFilter

        flat = polydata(shifted())

        def reflect() -> None:
            f = vtkReflectionFilter()
            f.SetInputData(flat)
            f.SetPlaneToX()
            f.CopyInputOn()
            f.Update()

        peers = [("VTK vtkReflectionFilter (no merging)", lambda: measure(reflect, peer_runs))]
    row(
        "mirror",
        f"mirror, {n * n} quads",
        shifted,
        lambda m: qv.mirror(m, "x"),
        base,
        peers,
    )

    peers = []
    if pv is not None and wanted("solidify"):
        flat = polydata(plane())
        peers = [
            (
                "PyVista extrude with caps",
                lambda: measure(lambda: flat.extrude((0, -0.1 * cell, 0), capping=True), peer_runs),
            )
        ]
    row(
        "solidify",
        f"solidify, {n * n} quads",
        plane,
        lambda m: qv.solidify(m, 0.1 * cell),
        base,
        peers,
    )

    t = np.linspace(0, np.pi, k)
    profile = np.stack([1.0 + 0.2 * np.cos(t), np.linspace(0, 2, k), np.zeros(k)], axis=1)
    peers = []
    if pv is not None:
        line = pv.lines_from_points(profile)
        peers = [
            (
                "PyVista extrude_rotate",
                lambda: measure(
                    lambda: line.extrude_rotate(resolution=steps, capping=False), peer_runs
                ),
            )
        ]
    row(
        "spin",
        f"spin, {k} points x {steps} steps",
        lambda: None,
        lambda _: qv.spin(profile, steps=steps),
        {"profile": k, "steps": steps},
        peers,
    )

    def cylinder() -> Any:
        return qv.create_cylinder(1.0, 2.0, segments)

    if wanted("loop cut"):
        probe = cylinder()
        e = qv.edges(probe)
        p = qv.to_numpy(probe).positions
        vertical = int(np.flatnonzero(np.abs(p[e.ends[:, 0], 1] - p[e.ends[:, 1], 1]) > 1.0)[0])
        row(
            "loop cut",
            f"loop cut, {cuts} cuts, {segments}-segment cylinder",
            cylinder,
            lambda m: qv.loop_cut(m, vertical, cuts),
            {"cylinder": segments, "cuts": cuts},
        )

    def polygons() -> Any:
        a = np.linspace(0, 2 * np.pi, loop, endpoint=False)
        ring = np.stack([np.cos(a), np.zeros(loop), np.sin(a)], axis=1)
        pos = np.concatenate([ring, ring + [0, 1, 0]]).astype(np.float32)
        idx = np.concatenate([np.arange(loop), np.arange(2 * loop - 1, loop - 1, -1)])
        m = qv.from_numpy(pos, qv.Polygons(idx.astype(np.int32), np.array([0, loop, 2 * loop])))
        qv.orient(m)
        return m

    if wanted("bridge"):
        loops = qv.boundary_loops(polygons())
        peers = []
        if pv is not None:
            a = np.linspace(0, 2 * np.pi, loop, endpoint=False)
            ring = np.stack([np.cos(a), np.zeros(loop), np.sin(a)], axis=1)
            wires = pv.PolyData(
                np.concatenate([ring, ring + [0, 1, 0]]),
                lines=np.concatenate(
                    [[loop + 1], np.arange(loop), [0], [loop + 1], loop + np.arange(loop), [loop]]
                ),
            )
            peers = [("PyVista ruled_surface", lambda: measure(wires.ruled_surface, peer_runs))]
        row(
            "bridge",
            f"bridge two {loop}-edge loops",
            polygons,
            lambda m: qv.bridge_loops(m, loops[0], loops[1]),
            {"bridge": loop},
            peers,
        )

    def holey() -> Any:
        m = plane()
        qv.delete_faces(m, picks)
        return m

    peers = []
    if wanted("fill holes"):
        holey_arrays = qv.to_numpy(qv.triangulate(holey()))
        tris = holey_arrays.face_array()
        if trimesh is not None:
            tm = trimesh.Trimesh(holey_arrays.positions, tris, process=False)
            peers.append(
                (
                    "trimesh fill_holes",
                    lambda: measure(trimesh.repair.fill_holes, peer_runs, tm.copy),
                )
            )
        if pv is not None:
            cells = np.hstack([np.full((len(tris), 1), 3), tris]).ravel()
            poly = pv.PolyData(holey_arrays.positions.astype(np.float64), cells)
            peers.append(("PyVista fill_holes", lambda: measure(lambda: poly.fill_holes(0.01), 1)))
    row(
        "fill holes",
        f"fill {len(picks)} holes, {n}x{n} plane",
        holey,
        lambda m: qv.fill_holes(m, max_sides=4),
        {**base, "picks": picks.tolist()},
        peers,
    )

    def terraces() -> Any:
        m = plane()
        a = qv.to_numpy(m)
        pos = a.positions.copy()
        row_, col = np.divmod(np.arange(len(pos)), n + 1)
        pos[:, 1] = terrace * ((row_ // 10 + col // 10) % 2)
        return qv.from_numpy(pos, a.face_array(), uvs=a.uvs)

    row(
        "limited dissolve",
        f"limited dissolve, {n}x{n} plane in terraces",
        terraces,
        lambda m: qv.limited_dissolve(m, 5.0),
        {**base, "terrace": terrace},
    )

    offsets = np.array([0, 1, 2, n, n + 1, n + 2, 2 * n, 2 * n + 1, 2 * n + 2])
    patch_faces = (patches[:, None] + offsets).ravel()
    patch_args = {**base, "patches": np.stack(np.divmod(patches, n), axis=1).tolist()}
    if any(wanted(f"dissolve {w}") for w in ("faces", "edges", "vertices")):
        probe = plane()
        e = qv.edges(probe)
        chosen = np.zeros(probe.face_count, bool)
        chosen[patch_faces] = True
        two = e.counts == 2
        first = np.where(two, e.faces[np.minimum(e.face_offsets[:-1], len(e.faces) - 1)], 0)
        second = np.where(two, e.faces[np.minimum(e.face_offsets[:-1] + 1, len(e.faces) - 1)], 0)
        inner_edges = np.flatnonzero(two & chosen[first] & chosen[second]).astype(np.int32)
        r0, c0 = np.divmod(patches, n)
        inner_points = np.concatenate(
            [(r0 + dr) * (n + 1) + c0 + dc for dr in (1, 2) for dc in (1, 2)]
        ).astype(np.int32)
        for what, op, count in (
            ("faces", lambda m: qv.dissolve_faces(m, patch_faces), len(patch_faces)),
            ("edges", lambda m: qv.dissolve_edges(m, inner_edges), len(inner_edges)),
            ("vertices", lambda m: qv.dissolve_vertices(m, inner_points), len(inner_points)),
        ):
            row(
                f"dissolve {what}",
                f"dissolve {count} {what} ({len(patches)} patches)",
                plane,
                op,
                {**patch_args, "kind": what, "script": "dissolve"},
            )

    if wanted("bevel"):
        ring_edges = qv.edge_selection(plane(), faces=picks)
        row(
            "bevel",
            f"bevel the edges of {len(picks)} faces, {n}x{n} plane",
            plane,
            lambda m: qv.bevel(m, ring_edges, 0.25 * cell, 1),
            {**base, "picks": picks.tolist()},
        )

    def cubes() -> Any:
        m = qv.create_cube(0.5)
        for _ in range(9 if quick else 11):  # PyVista's split_bodies grows with the square
            m.join(m, (m.vertex_count * 0.01, 0, 0))
        return m

    if wanted("split"):
        many = cubes()
        cube_tris = qv.to_numpy(qv.triangulate(many))
        peers = []
        if trimesh is not None:
            tc = trimesh.Trimesh(cube_tris.positions, cube_tris.face_array(), process=False)
            peers.append(
                ("trimesh split", lambda: measure(lambda: tc.split(only_watertight=False), 1))
            )
        if pv is not None:
            cc = np.hstack(
                [np.full((len(cube_tris.face_array()), 1), 3), cube_tris.face_array()]
            ).ravel()
            pc = pv.PolyData(cube_tris.positions.astype(np.float64), cc)
            peers.append(("PyVista split_bodies", lambda: measure(pc.split_bodies, 1)))
        row(
            "split",
            f"split into {many.face_count // 6} cubes",
            lambda: many,
            qv.split,
            None,
            peers,
            output=lambda: many,
        )

    print(
        "times in ms; best and median wall, best CPU; 'x norm' is quarvel's CPU over "
        "calculate_normals' of the output (the budget is 5); 'bmesh' one run, wall and CPU; "
        "'x faster' is bmesh's CPU over quarvel's; peers: best, median wall, best CPU"
    )
    print(f"load average at the end {' '.join(f'{x:.1f}' for x in _load())}")


def _load() -> tuple[float, float, float]:
    import os

    return os.getloadavg()


if __name__ == "__main__":
    main()
