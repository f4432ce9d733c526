"""GLB reading, binary PLY writing and OBJ writing with vt/vn, side by side
with the peer that leads each (PyVista, meshio, PyVista).

Run with the project's Python:  .venv/bin/python bench/bench_files_gap.py [--quick]

One 1000x1000 sphere (1M quads) with normals and uvs.  Every round times
each contender once, in turn, so that a slow spell of the machine falls on
all of them; the table gives medians and ratio = peer's median / ours (above
1: quarvel is faster).  quarvel's saves are timed durable (the file flushed
to the disk before it replaces the old one, as by default) and with
``durable=False``; the difference is the flush, which no peer does.  Peers
write to plain files without a flush.

Reads are timed twice over: repeated loads in this process, and the first
and second load in a process of its own (started afresh for each round and
contender, the library already imported).  They differ: a new process has
no memory of its own yet, and on a virtual machine that returns free memory
to its host, the first pages it takes come back zeroed by the host.
"""

from __future__ import annotations

import argparse
import gc
import inspect
import mmap
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from peers import meshio, pv

import quarvel as qv


def sphere(n: int) -> qv.Mesh:
    mesh = qv.create_sphere(1.0, n, n)
    a = qv.to_numpy(mesh)
    if not a.uvs[:, :2].any():  # uvs for every vertex, so that vt lines are written
        qv.set_uvs(mesh, a.positions[:, :2] * 0.5 + 0.5)
    return mesh


def alternated(tasks: dict[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    """Median seconds of each task, the tasks taking turns round by round;
    the median CPU seconds (process time, all threads) of each under
    "<name> cpu"."""
    times: dict[str, list[float]] = {k: [] for k in tasks}
    cpus: dict[str, list[float]] = {k: [] for k in tasks}
    for _ in range(rounds):
        for name, fn in tasks.items():
            gc.collect()
            c, t = time.process_time(), time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
            cpus[name].append(time.process_time() - c)
    out = {k: statistics.median(v) for k, v in times.items()}
    out.update({f"{k} cpu": statistics.median(v) for k, v in cpus.items()})
    return out


def fresh_pages(nbytes: int, rounds: int) -> tuple[float, float]:
    """Median seconds (wall, CPU) to take `nbytes` of new memory and write
    every page of it once: the floor of a reader that makes that much
    output."""
    t = alternated({"floor": lambda: touch_new_memory(nbytes)}, rounds)
    return t["floor"], t["floor cpu"]


def touch_new_memory(nbytes: int) -> None:
    """Maps `nbytes` of new memory in small pages, as the readers' records
    are, and writes every page of it once."""
    m = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    m.madvise(mmap.MADV_NOHUGEPAGE)
    a = np.frombuffer(m, np.uint8)
    a.fill(1)
    del a
    m.close()


def fdatasync_floor(folder: Path, nbytes: int, rounds: int) -> float:
    """Median seconds of fdatasync alone on a new file of `nbytes` written
    just before (not timed): what flushing a file of that size costs this
    disk, whoever wrote it."""
    block = np.ones(nbytes, np.uint8).tobytes()
    times = []
    for i in range(rounds):
        path = folder / f"sync{i}.bin"
        with open(path, "wb") as f:
            f.write(block)
            f.flush()
            t = time.perf_counter()
            os.fdatasync(f.fileno())
            times.append(time.perf_counter() - t)
        path.unlink()
    return statistics.median(times)


# A new process: imports its library, then times two loads of the file,
# printing "wall cpu" seconds for each (cpu: process time, all threads).
_FRESH = {
    "quarvel": "import quarvel as qv\nread = qv.load",
    "pyvista": "import pyvista as pv\nread = pv.read",
    # touch_new_memory's own source, without this module's imports
    "floor": "import mmap\nimport numpy as np\n{touch}\n"
    "def read(path):\n    touch_new_memory(int(sys.argv[2]))",
}
_TIMED = """
import sys, time
{setup}
for _ in range(2):
    c, t = time.process_time(), time.perf_counter()
    kept = read(sys.argv[1])
    print(time.perf_counter() - t, time.process_time() - c)
    del kept
"""


def fresh_process_reads(
    path: Path, floor_bytes: int, rounds: int, contenders: list[str]
) -> dict[str, float]:
    """Medians of the first and the second read in a new process for each
    contender ("<name> first", "<name> second", and each with " cpu"), the
    contenders taking turns round by round.  "floor" takes `floor_bytes`
    of new memory and writes every page of it, as a first read must."""
    samples: dict[str, list[float]] = {}
    for _ in range(rounds):
        for name in contenders:
            setup = _FRESH[name].replace("{touch}", inspect.getsource(touch_new_memory))
            code = _TIMED.format(setup=setup)
            out = subprocess.run(
                [sys.executable, "-c", code, str(path), str(floor_bytes)],
                capture_output=True,
                text=True,
                check=True,
            ).stdout.split()
            for i, which in enumerate(("first", "second")):
                wall, cpu = float(out[2 * i]), float(out[2 * i + 1])
                samples.setdefault(f"{name} {which}", []).append(wall)
                samples.setdefault(f"{name} {which} cpu", []).append(cpu)
    return {k: statistics.median(v) for k, v in samples.items()}


def pyvista_mesh(mesh: qv.Mesh) -> Any:
    """The mesh for PyVista, its normals and uvs as point data, so that its
    writers may write them."""
    a = qv.to_numpy(mesh)
    poly = qv.to_pyvista(mesh)
    poly.point_data["Normals"] = a.normals
    poly.point_data.active_normals_name = "Normals"
    poly.active_texture_coordinates = np.ascontiguousarray(a.uvs[:, :2])
    return poly


def meshio_mesh(mesh: qv.Mesh) -> Any:
    a = qv.to_numpy(mesh)
    data = {k: np.ascontiguousarray(a.normals[:, i]) for i, k in enumerate(("nx", "ny", "nz"))}
    data.update(s=np.ascontiguousarray(a.uvs[:, 0]), t=np.ascontiguousarray(a.uvs[:, 1]))
    sizes = a.face_sizes
    starts = a.face_offsets[:-1]
    cells = []
    for kind, k in (("triangle", 3), ("quad", 4)):  # the poles are triangles
        first = starts[sizes == k]
        if len(first):
            cells.append((kind, a.face_indices[first[:, None] + np.arange(k)]))
    if sum(len(c[1]) for c in cells) != len(sizes):
        raise ValueError("the sphere has faces of other sizes than 3 and 4")
    return meshio.Mesh(a.positions, cells, point_data=data)


def soup_load(path: Path) -> qv.Mesh:
    """``load`` as it was: the file's arrays first, then the records."""
    from quarvel.exchange import _mesh, first_name, name_from_path, read_soup

    soup = read_soup(path)
    return _mesh(soup, first_name(soup, name_from_path(path)), path)


def row(task: str, ours: str, peer: str, medians: dict[str, float]) -> str:
    cpu = f"{medians[ours + ' cpu'] * 1e3:8.1f}"
    if peer not in medians:
        return (
            f"{task:<34} {medians[ours] * 1e3:9.1f} {'-':>9} {'-':>9} {cpu} {'-':>8} {'-':>8}"
            f"  ({peer} not installed)"
        )
    ratio = medians[peer] / medians[ours]
    cpu_ratio = medians[peer + " cpu"] / medians[ours + " cpu"]
    return (
        f"{task:<34} {medians[ours] * 1e3:9.1f} {medians[peer] * 1e3:9.1f} {ratio:8.2f}x "
        f"{cpu} {medians[peer + ' cpu'] * 1e3:8.1f} {cpu_ratio:7.2f}x  {peer}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 300x300 sphere, three rounds")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument(
        "--only", choices=("glb", "ply", "obj"), action="append", help="these rows alone"
    )
    args = parser.parse_args()
    n, rounds = (300, 3) if args.quick else (1000, args.rounds)
    mesh = sphere(n)
    print(
        f"Python {sys.version.split()[0]}; a {n}x{n} sphere: {mesh.vertex_count} vertices, "
        f"{mesh.face_count} quads, with normals and uvs; {rounds} alternated rounds"
    )
    lines = [
        f"{'task':<34} {'quarvel':>9} {'peer':>9} {'ratio':>9} {'CPU ours':>8} {'peer':>8}"
        f" {'ratio':>8}  (median ms)"
    ]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        glb = qv.save(mesh, folder / "m.glb")
        only = set(args.only or ("glb", "ply", "obj"))
        write: dict[str, Callable[[], Any]]
        if "glb" in only:
            read: dict[str, Callable[[], Any]] = {
                "quarvel": lambda: qv.load(glb),
                "through arrays": lambda: soup_load(glb),
            }
            if pv is not None:
                read["pyvista"] = lambda: pv.read(glb)
            t = alternated(read, rounds)
            lines.append(row("GLB read, repeated in one process", "quarvel", "pyvista", t))
            lines.append(row("GLB read through arrays (before)", "through arrays", "pyvista", t))
            loaded = qv.load(glb)
            out_bytes = (loaded.vertex_count + loaded.face_count) * 40  # the records made
            floor, floor_cpu = fresh_pages(out_bytes, rounds)
            lines.append(
                f"  fresh-page floor of its {out_bytes / 2**20:.0f} MB of records:"
                f" {floor * 1e3:.1f} ms, CPU {floor_cpu * 1e3:.1f} ms"
                f" (the read takes {t['quarvel'] / floor:.2f}x that)"
            )
            contenders = ["quarvel", "floor"] + (["pyvista"] if pv is not None else [])
            f = fresh_process_reads(glb, out_bytes, rounds, contenders)
            for which in ("first", "second"):
                lines.append(
                    row(
                        f"GLB read, {which} in a new process",
                        f"quarvel {which}",
                        f"pyvista {which}",
                        f,
                    )
                )
                lines.append(
                    f"  fresh-page floor, {which} in a new process:"
                    f" {f[f'floor {which}'] * 1e3:.1f} ms,"
                    f" CPU {f[f'floor {which} cpu'] * 1e3:.1f} ms"
                    f" (the read takes {f[f'quarvel {which}'] / f[f'floor {which}']:.2f}x that)"
                )

        if "ply" in only:
            ply = folder / "m.ply"
            write = {
                "durable": lambda: qv.save(mesh, ply),
                "scratch": lambda: qv.save(mesh, ply, durable=False),
            }
            if meshio is not None:
                mm = meshio_mesh(mesh)
                write["meshio"] = lambda: meshio.write(folder / "peer.ply", mm, binary=True)
            t = alternated(write, rounds)
            lines.append(row("PLY binary write", "durable", "meshio", t))
            lines.append(row("PLY binary write, durable=False", "scratch", "meshio", t))
            lines.append(f"{'  of which the flush':<34} {(t['durable'] - t['scratch']) * 1e3:9.1f}")
            size = ply.stat().st_size
            sync = fdatasync_floor(folder, size, rounds)
            lines.append(
                f"  this disk's fdatasync of a fresh {size / 1e6:.0f} MB file alone: "
                f"{sync * 1e3:.1f} ms (meshio never flushes)"
            )

        if "obj" in only:
            obj = folder / "m.obj"
            write = {
                "durable": lambda: qv.save(mesh, obj),
                "scratch": lambda: qv.save(mesh, obj, durable=False),
            }
            if pv is not None:
                poly = pyvista_mesh(mesh)
                write["pyvista"] = lambda: poly.save(folder / "peer.obj")
                # as the mesh converts (to_pyvista), without normals and uvs: v and f only
                bare = qv.to_pyvista(mesh)
                write["pyvista v/f"] = lambda: bare.save(folder / "bare.obj")
            t = alternated(write, rounds)
            lines.append(row("OBJ write, v/vt/vn", "durable", "pyvista", t))
            lines.append(row("OBJ write, v/vt/vn, durable=False", "scratch", "pyvista", t))
            lines.append(f"{'  of which the flush':<34} {(t['durable'] - t['scratch']) * 1e3:9.1f}")
            if "pyvista v/f" in t:
                lines.append(row("OBJ write against PyVista's v, f", "durable", "pyvista v/f", t))
            if pv is not None:
                text = (folder / "peer.obj").read_bytes()
                kinds = [k for k in ("vt", "vn") if b"\n" + k.encode() + b" " in text]
                has = ", ".join(kinds) or "no vt, vn"
                lines.append(
                    f"  (PyVista's OBJ: {len(text) / 1e6:.0f} MB with {has};"
                    f" quarvel's: {obj.stat().st_size / 1e6:.0f} MB with vt, vn)"
                )
    print("\n".join(lines))
    print("ratio = peer's median / quarvel's median; above 1, quarvel is faster")


if __name__ == "__main__":
    main()
