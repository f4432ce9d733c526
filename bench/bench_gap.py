"""Area, volume, whole-mesh transforms and join on a sphere of a million
quads, side by side with Open3D, PyVista and trimesh where installed, with
the core's own rotation and join and the normal calculation of the same mesh
beside them, and this machine's memory bandwidth for the moves.

Run with the project's Python:  .venv/bin/python bench/bench_gap.py [--quick]
    [--no-blender]    skip Blender (Debian's `blender`, run as `blender -b`)

Prints the best and the median of several runs of each task and the ratio
of each peer's median to quarvel's (above 1: quarvel is faster).  Every
mesh has normals and uvs; the peers get the same positions, faces (as
triangles where they take nothing else) and vertex normals.
"""

from __future__ import annotations

import argparse
import gc
import shutil
import statistics
import subprocess
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from peers import o3d, optional, pv, trimesh

import _quarvel_core as qc
import quarvel as qv

m3d = optional("manifold3d")

NAMES = ["quarvel", "core", "open3d", "pyvista", "trimesh", "blender", "manifold3d"]

# Blender's side, in its own process: bmesh's volume, and the mesh API's
# rotation of the whole mesh, on its UV sphere of the same size.
BLENDER_SCRIPT = """
import bmesh, bpy, statistics, sys, time
from mathutils import Matrix
n = int(sys.argv[sys.argv.index("--") + 1])
runs = int(sys.argv[sys.argv.index("--") + 2])
bpy.ops.mesh.primitive_uv_sphere_add(segments=n, ring_count=n, radius=1.0)
me = bpy.context.object.data
bm = bmesh.new()
bm.from_mesh(me)
turn = Matrix.Rotation(0.3, 4, "Y")
for name, fn in (("volume", lambda: bm.calc_volume(signed=False)),
                 ("rotate_y", lambda: me.transform(turn))):
    walls, cpus = [], []
    for _ in range(runs):
        c, t = time.process_time(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    print("BLENDER", name, len(bm.faces), min(walls), statistics.median(walls),
          statistics.median(cpus))
"""


def blender(n: int, runs: int) -> dict[str, tuple[float, float, float]]:
    """Blender's (best, median wall, median CPU) per task, by task name;
    empty when `blender` is not on PATH."""
    exe = shutil.which("blender")
    if exe is None:
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        script = f"{tmp}/gap.py"
        with open(script, "w") as f:
            f.write(BLENDER_SCRIPT)
        out = subprocess.run(
            [exe, "-b", "--factory-startup", "--python", script, "--", str(n), str(runs)],
            capture_output=True,
            text=True,
            timeout=1800,
        ).stdout
    found = {}
    for line in out.splitlines():
        if line.startswith("BLENDER "):
            _, name, _faces, best, median, cpu = line.split()
            found[name] = (float(best), float(median), float(cpu))
    return found


def timed(
    fn: Callable[..., Any], runs: int, setup: Callable[[], Any] | None = None
) -> tuple[float, float, float]:
    """(best, median) wall seconds of `fn` and its median CPU seconds (the
    process's, all threads), called with what `setup` returns (not timed)
    when there is a setup.  On a loaded machine the CPU time is the steadier
    figure; a task on two threads counts both."""
    walls: list[float] = []
    cpus: list[float] = []
    for _ in range(runs):
        arg = setup() if setup else None
        gc.collect()
        c, t = time.process_time(), time.perf_counter()
        fn(arg) if setup else fn()
        walls.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    return min(walls), statistics.median(walls), statistics.median(cpus)


def peers_of(mesh: qv.Mesh) -> dict[str, Any]:
    """Makers of the same mesh in each installed peer, normals included."""
    a = qv.to_numpy(mesh)
    tris = qv.to_numpy(qv.triangulate(mesh)).face_array().astype(np.int32)
    sizes = a.face_sizes
    cells = np.empty(len(a.face_indices) + len(sizes), np.int64)
    heads = a.face_offsets[:-1] + np.arange(len(sizes))
    cells[heads] = sizes
    body = np.ones(len(cells), bool)
    body[heads] = False
    cells[body] = a.face_indices
    pos64 = a.positions.astype(np.float64)
    makers: dict[str, Any] = {}
    if o3d is not None:

        def o3d_mesh() -> Any:
            m = o3d.geometry.TriangleMesh(
                o3d.utility.Vector3dVector(pos64), o3d.utility.Vector3iVector(tris)
            )
            m.vertex_normals = o3d.utility.Vector3dVector(a.normals.astype(np.float64))
            return m

        makers["open3d"] = o3d_mesh
    if pv is not None:

        def pv_mesh() -> Any:
            p = pv.PolyData(a.positions.copy(), cells)
            p.point_data["Normals"] = a.normals.copy()
            p.point_data.active_normals_name = "Normals"
            return p

        makers["pyvista"] = pv_mesh
    if trimesh is not None:

        def tm_mesh() -> Any:
            return trimesh.Trimesh(
                pos64, tris, vertex_normals=a.normals.astype(np.float64), process=False
            )

        makers["trimesh"] = tm_mesh
    return makers


def bandwidth(megabytes: int, runs: int) -> float:
    """GB/s of a numpy copy of `megabytes` (counting the bytes read and
    written)."""
    src = np.ones(megabytes * 2**20 // 8)
    dst = np.empty_like(src)
    best, _, _ = timed(lambda: np.copyto(dst, src), runs)
    return 2 * src.nbytes / best / 1e9


def triad(megabytes: int, runs: int) -> float:
    """GB/s of the triad a = b + s c over arrays of `megabytes` each (three
    arrays moved: two read, one written)."""
    b = np.ones(megabytes * 2**20 // 8)
    c = np.ones_like(b)
    a = np.empty_like(b)

    def run() -> None:
        np.multiply(c, 1.5, out=a)
        np.add(a, b, out=a)

    best, _, _ = timed(run, runs)
    return 4 * b.nbytes / best / 1e9  # a is written, read and written again


def in_place(nbytes: int, runs: int) -> float:
    """GB/s of one native pass that reads and writes back `nbytes` in place
    (numpy's add of a constant to float32s): what translate does to its
    records."""
    buf = np.ones(nbytes // 4, np.float32)
    best, _, _ = timed(lambda: np.add(buf, 1.0, out=buf), runs)
    return 2 * buf.nbytes / best / 1e9


def fresh_pages(nbytes: int, runs: int) -> float:
    """Seconds (median) to take `nbytes` of new memory and write every page
    of it once: the floor of any operation that makes that much output."""

    def run() -> None:
        a = np.empty(nbytes, np.uint8)
        a.fill(1)

    return timed(run, runs)[1]


def floor_note(seconds: float, floor: float, nbytes: int) -> str:
    return (
        f"fresh-page floor for its {nbytes / 2**20:.0f} MB of output: {floor * 1e3:.1f} ms "
        f"(the operation takes {seconds / floor:.2f}x that)"
    )


def rows(
    quick: bool, with_blender: bool = True, only: set[str] | None = None
) -> list[tuple[str, dict[str, tuple[float, float, float]]]]:
    """The rows, each task's times by name; with `only`, just the tasks
    named there (and calculate_normals, which every row is compared with)."""
    n = 300 if quick else 1000
    runs = 3 if quick else 7

    def want(task: str) -> bool:
        return only is None or task in only

    theirs = blender(n, runs) if with_blender and (want("volume") or want("rotate_y")) else {}
    mesh = qv.create_sphere(1.0, n, n)
    other = qv.create_sphere(1.0, n, n)
    makers = peers_of(mesh)
    built = {name: make() for name, make in makers.items()}
    out: list[tuple[str, dict[str, tuple[float, float, float]]]] = []
    quads = f"{mesh.face_count} faces"

    times = {"quarvel": timed(lambda: mesh.calculate_normals(), runs)}
    out.append((f"calculate_normals, {quads}", times))

    if want("surface_area"):
        times = {"quarvel": timed(lambda: qv.surface_area(mesh), runs)}
        if "open3d" in built:
            times["open3d"] = timed(lambda: built["open3d"].get_surface_area(), runs)
        if "pyvista" in built:
            times["pyvista"] = timed(lambda: built["pyvista"].area, runs)
        if "trimesh" in makers:  # trimesh caches the area: a fresh mesh each run
            times["trimesh"] = timed(lambda m: m.area, runs, makers["trimesh"])
        out.append((f"surface_area, {quads}", times))

    if want("volume"):
        times = {"quarvel": timed(lambda: qv.volume(mesh), runs)}
        if "open3d" in makers:  # get_volume checks watertightness first, as ours does
            try:
                times["open3d"] = timed(lambda: built["open3d"].get_volume(), runs)
            except RuntimeError:  # the seam's vertices are apart: not watertight to Open3D
                pass
        if "pyvista" in built:
            times["pyvista"] = timed(lambda: built["pyvista"].volume, runs)
        if "trimesh" in makers:
            times["trimesh"] = timed(lambda m: m.volume, runs, makers["trimesh"])
        if "volume" in theirs:
            times["blender"] = theirs["volume"]
        out.append((f"volume, {quads}", times))

    if want("rotate_y"):
        times = {
            "quarvel": timed(lambda: mesh.rotate_y(0.3), runs),
            "core": timed(lambda: qc.Mesh.rotate_y(mesh, 0.3), runs),
        }
        if "open3d" in built:
            r = o3d.geometry.get_rotation_matrix_from_xyz((0.0, 0.3, 0.0)) if o3d else None
            times["open3d"] = timed(lambda: built["open3d"].rotate(r, center=(0, 0, 0)), runs)
        if "pyvista" in built:
            times["pyvista"] = timed(
                lambda: built["pyvista"].rotate_y(17.0, point=(0, 0, 0), inplace=True), runs
            )
        if "trimesh" in built:
            c, s = np.cos(0.3), np.sin(0.3)
            m4 = np.array([[c, 0, s, 0], [0, 1, 0, 0], [-s, 0, c, 0], [0, 0, 0, 1]])
            times["trimesh"] = timed(lambda: built["trimesh"].apply_transform(m4), runs)
        if "rotate_y" in theirs:
            times["blender"] = theirs["rotate_y"]
        out.append((f"rotate_y, {quads}", times))

    if want("translate"):
        times = {"quarvel": timed(lambda: mesh.translate((0.1, 0.0, 0.0)), runs)}
        if "open3d" in built:
            times["open3d"] = timed(lambda: built["open3d"].translate((0.1, 0.0, 0.0)), runs)
        if "pyvista" in built:
            times["pyvista"] = timed(
                lambda: built["pyvista"].translate((0.1, 0.0, 0.0), inplace=True), runs
            )
        if "trimesh" in built:
            times["trimesh"] = timed(lambda: built["trimesh"].apply_translation((0.1, 0, 0)), runs)
        out.append((f"translate, {quads}", times))

    if want("scale"):
        times = {"quarvel": timed(lambda: mesh.scale(1.001), runs)}
        if "open3d" in built:
            times["open3d"] = timed(lambda: built["open3d"].scale(1.001, center=(0, 0, 0)), runs)
        if "pyvista" in built:
            times["pyvista"] = timed(lambda: built["pyvista"].scale(1.001, inplace=True), runs)
        if "trimesh" in built:
            times["trimesh"] = timed(lambda: built["trimesh"].apply_scale(1.001), runs)
        out.append((f"scale, {quads}", times))

    if want("scale"):
        times = {"quarvel": timed(lambda: mesh.scale((-1.0, 1.0, 1.0)), runs)}
        out.append((f"scale mirroring, {quads}", times))

    if want("join"):
        times = {
            "quarvel": timed(lambda m: m.join(other, (3.0, 0.0, 0.0)), runs, mesh.copy),
            "core": timed(lambda m: qc.Mesh.join(m, other, qc.Vector3(3, 0, 0)), runs, mesh.copy),
        }
        if "open3d" in built:
            b = makers["open3d"]()
            times["open3d"] = timed(lambda: built["open3d"] + b, runs)
        if "pyvista" in built:
            b = makers["pyvista"]()
            times["pyvista"] = timed(lambda: built["pyvista"].merge(b, merge_points=False), runs)
        if "trimesh" in built:
            b = makers["trimesh"]()
            times["trimesh"] = timed(lambda: trimesh.util.concatenate([built["trimesh"], b]), runs)
        out.append((f"join of two, {quads} each", times))

    if want("difference"):
        # boolean difference of a sphere and a cube that cuts into it, beside
        # manifold3d called directly: it is given the same solids as its own
        # arrays (welded triangles) and makes both solids, the difference and
        # the arrays of the result, as ours makes both solids from the meshes,
        # the difference and a mesh with normals
        if m3d is not None:
            side = 100 if quick else 448
            ball = qv.create_sphere(1.0, side, side)
            box = qv.create_cube(1.0)
            box.translate((0.7, 0.3, 0.2))
            solids = [qv.to_manifold(m).to_mesh() for m in (ball, box)]
            given = [
                (np.array(s.vert_properties, np.float32), np.array(s.tri_verts, np.uint32))
                for s in solids
            ]

            def theirs_difference() -> Any:
                a, b = (m3d.Manifold(m3d.Mesh(vert_properties=v, tri_verts=t)) for v, t in given)
                out = (a - b).to_mesh()
                return np.asarray(out.vert_properties), np.asarray(out.tri_verts)

            times = {
                "quarvel": timed(lambda: qv.difference(ball, box), runs),
                "manifold3d": timed(theirs_difference, runs),
            }
            out.append((f"difference, {ball.face_count}-face sphere less a cube", times))

    if want("orient"):
        # orient: a plane of quads with every other one turned over; PyVista's
        # consistent normals do the same (make the winding agree, then normals)
        plane = qv.to_numpy(qv.create_plane(2.0, n))
        turned = plane.face_array().copy()
        turned[::2] = turned[::2, ::-1]
        flat = turned.ravel().astype(np.int32)
        offsets = np.arange(len(turned) + 1, dtype=np.int64) * 4
        times = {
            "quarvel": timed(
                qv.orient, runs, lambda: qv.from_numpy(plane.positions, qv.Polygons(flat, offsets))
            )
        }
        if pv is not None:
            cells = np.hstack([np.full((len(turned), 1), 4), turned]).ravel()
            times["pyvista"] = timed(
                lambda p: p.compute_normals(
                    consistent_normals=True,
                    auto_orient_normals=False,
                    split_vertices=False,
                    inplace=True,
                ),
                runs,
                lambda: pv.PolyData(plane.positions.copy(), cells),
            )
        out.append((f"orient, {len(turned)} quads half turned over", times))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-blender", action="store_true")
    parser.add_argument(
        "--only",
        help="comma-separated tasks to run (surface_area, volume, rotate_y, translate, scale, "
        "join, difference, orient); calculate_normals always runs",
    )
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else None
    print(f"{'task':<40}" + "".join(f"{n:>18}" for n in NAMES))
    results = rows(args.quick, not args.no_blender, only)
    normals, normals_cpu = results[0][1]["quarvel"][1:]
    for task, times in results:
        cells = [
            f"{times[n][0] * 1e3:8.1f} /{times[n][1] * 1e3:7.1f}" if n in times else "-"
            for n in NAMES
        ]
        print(f"{task:<40}" + "".join(f"{c:>18}" for c in cells))
        cpu = [f"{times[n][2] * 1e3:8.1f}" if n in times else "-" for n in NAMES]
        print(f"{'  CPU ms (median)':<40}" + "".join(f"{c:>18}" for c in cpu))
        q, qc_ = times["quarvel"][1], times["quarvel"][2]
        ratios = ", ".join(
            f"{n} {times[n][1] / q:.2f}x (CPU {times[n][2] / qc_:.2f}x)"
            for n in NAMES[1:]
            if n in times
        )
        ratios += (
            f"; {q / normals:.2f}x the time of calculate_normals (CPU {qc_ / normals_cpu:.2f}x)"
        )
        print(f"{'':<40}  ratios (peer median / quarvel median): {ratios}")
    # Memory bandwidth, measured in the same run as the operations (the
    # machine is shared: a figure from another hour would not compare).
    side = 300 if args.quick else 1000
    records = qv.create_sphere(1.0, side, side)
    touched = records.vertex_count * 40  # the vertex records, read and written back
    if only is None or only & {"translate", "scale"}:
        copy_gbs, triad_gbs = bandwidth(512, 3), triad(512, 3)
        pass_gbs = in_place(touched, 7)
        print(
            f"memory bandwidth: numpy copy of 512 MB {copy_gbs:.1f} GB/s, triad over 512 MB "
            f"arrays {triad_gbs:.1f} GB/s, one native read+write pass over "
            f"{touched / 2**20:.0f} MB (the size of the records) {pass_gbs:.1f} GB/s"
        )
        moves = {
            "translate": lambda: records.translate((0.1, 0.0, 0.0)),
            "scale": lambda: records.scale(1.001),
        }
        for name, fn in moves.items():
            best, median, _ = timed(fn, 7)
            gbs = 2 * touched / median / 1e9
            print(
                f"  {name} moves {gbs:.1f} GB/s of records (median): {gbs / pass_gbs:.0%} of "
                f"the native pass over the same bytes, {gbs / copy_gbs:.0%} of the 512 MB copy"
            )
    # A rotation reads and writes back every vertex and face record (each
    # face's normal shares its cache lines with its corners): beside it, one
    # native pass over as many bytes, as the CPU time of one thread.
    everything = (records.vertex_count + records.face_count) * 40
    rotation = [t for task, t in results if task.startswith("rotate_y")]
    if rotation:
        floor_cpu = timed(
            lambda b: np.add(b, 1.0, out=b), 7, lambda: np.ones(everything // 4, np.float32)
        )[2]
        print(
            f"  rotate_y: {rotation[0]['quarvel'][2] * 1e3:.1f} ms CPU; one native read+write "
            f"pass over its {everything / 2**20:.0f} MB of records {floor_cpu * 1e3:.1f} ms CPU"
        )
    # New meshes: the output's pages must be taken and written once, whatever
    # the operation does; beside the join, the time of that alone.  A mesh
    # with room appends in place: then only the appended half is new pages.
    joins = [t for task, t in results if task.startswith("join")]
    if joins:
        join = joins[0]["quarvel"][1]
        out_bytes = 2 * everything
        print("  join: " + floor_note(join, fresh_pages(out_bytes, 7), out_bytes))
        print(
            "  join: "
            + floor_note(join, fresh_pages(everything, 7), everything)
            + ", appended part"
        )
    print("times in ms, best / median wall; CPU: median process time")


if __name__ == "__main__":
    main()
