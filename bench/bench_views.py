"""Building and dropping the views of a large mesh: `mesh.vertices` and
`mesh.faces`, one Python object per record.

Run with the project's Python:  .venv/bin/python bench/bench_views.py [--core DIR] [--runs N]

Prints the best and the median of N runs (default 25) of making the list of
views of a 1M-vertex sphere and dropping it again, in milliseconds.  With
--core DIR, `_quarvel_core` is imported from DIR instead (a build of another
revision), so that two revisions can be compared on the same machine; run
the two alternately a few times, since the first touches of fresh memory
cost this machine a varying amount.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core", help="directory to import _quarvel_core from")
    parser.add_argument("--runs", type=int, default=25)
    args = parser.parse_args()
    if args.core:
        sys.path.insert(0, args.core)
    import _quarvel_core as qc

    mesh = qc.create_sphere(1.0, 999, 999)
    print(f"_quarvel_core from {qc.__file__}")
    for what in ("vertices", "faces"):
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            views = getattr(mesh, what)
            del views
            times.append((time.perf_counter() - start) * 1e3)
        count = mesh.vertex_count if what == "vertices" else mesh.face_count
        print(
            f"mesh.{what} ({count} views): best {min(times):.1f} ms, "
            f"median {statistics.median(times):.1f} ms"
        )


if __name__ == "__main__":
    main()
