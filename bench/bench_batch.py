"""A batch of mesh files, one after another against quarvel.batch.map_files.

Run with the project's Python:
    .venv/bin/python bench/bench_batch.py [--files N] [--segments S]

Writes N OBJ spheres (default 300 of S x S/2 quads, S = 64: 0.3 MB each) into a
temporary folder, then converts them all twice: in a plain loop in this
process, and with ``map_files`` as it chooses by default: a process pool (one
process per core), or this process for a batch too small to pay for one.
Each conversion reads the OBJ, computes its surface area and writes it as
binary PLY.  It prints both times and their ratio (above 1: the pool
is faster).  The pool's time includes starting its processes and their
first import of quarvel, as a user of map_files waits for them.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import quarvel as qv
from quarvel.batch import map_files


def convert(path: Path) -> float:
    """One file's work: read, measure, write as PLY."""
    mesh = qv.load(path)
    area = qv.surface_area(mesh)
    qv.save(mesh, path.with_suffix(".ply"))
    return area


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--segments", type=int, default=64)
    options = parser.parse_args()
    n, segments = options.files, options.segments
    # the pole quads of fine spheres fold to slivers in float32, and say so;
    # the environment carries the silence to the pool's processes
    warnings.simplefilter("ignore")
    os.environ["PYTHONWARNINGS"] = "ignore"

    with tempfile.TemporaryDirectory(prefix="quarvel-bench-batch-") as tmp:
        folder = Path(tmp)
        paths = []
        for i in range(n):
            sphere = qv.create_sphere(1.0 + i / n, segments, segments // 2)
            paths.append(qv.save(sphere, folder / f"sphere{i:04d}.obj"))
        size = sum(p.stat().st_size for p in paths) / n / 1e6
        print(
            f"{n} OBJ files of {segments} x {segments // 2} quads, {size:.2f} MB each; "
            f"{os.process_cpu_count()} cores; Python {sys.version.split()[0]}"
        )

        start = time.perf_counter()
        serial = {p: convert(p) for p in paths}
        serial_s = time.perf_counter() - start

        start = time.perf_counter()
        result = map_files(convert, paths, progress=False)
        pool_s = time.perf_counter() - start

        if not result.ok or result.results != serial:
            raise SystemExit(f"the pool disagrees with the loop:\n{result.summary()}")
        print(f"{'serial loop':<24}{serial_s:>8.2f} s  {serial_s / n * 1e3:>7.2f} ms/file")
        print(f"{'map_files':<24}{pool_s:>8.2f} s  {pool_s / n * 1e3:>7.2f} ms/file")
        print(f"{'speed-up':<24}{serial_s / pool_s:>8.2f} x")


if __name__ == "__main__":
    main()
