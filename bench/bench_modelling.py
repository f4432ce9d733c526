"""Batch modelling against one-face-at-a-time edits and the peers'
subdivision, and zero-copy views against copies.

Run with the project's Python:  .venv/bin/python bench/bench_modelling.py [--quick]

Each task is timed on a fresh mesh (built outside the timing), best and
median of several runs.  Batch operations are compared with three
`calculate_normals` of the same mesh (the cost they may not exceed), the
1000 extrusions with the core doing them one at a time, and subdivision
with PyVista, Open3D and trimesh on the same mesh triangulated (their
algorithms differ: Loop, linear or butterfly on triangles against
Catmull-Clark on quads; compared per output face).
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any

import numpy as np
from peers import o3d, pv, trimesh
from peers import timed as timed_runs

import _quarvel_core as qc
import quarvel as qv


def timed(fn: Callable[[Any], Any], setup: Callable[[], Any], runs: int) -> tuple[float, float]:
    """Each run on a fresh mesh from `setup`."""
    return timed_runs(fn, runs, setup)


def spread(count: int, total: int) -> np.ndarray:
    return np.linspace(0, total - 1, count).astype(np.int32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, runs = (300, 3) if args.quick else (1000, 5)
    rows: list[tuple[str, tuple[float, float], str]] = []

    big = qv.create_plane(2.0, n)
    normals = timed(lambda m: m.calculate_normals(), lambda: big, runs)
    budget = 3 * normals[1]
    rows.append((f"calculate_normals, {n * n} quads", normals, "3x is the budget below"))

    def against_budget(t: tuple[float, float]) -> str:
        return f"{t[1] / budget:.2f} of the budget"

    small = 100
    picks = spread(1000, small * small)
    one_by_one = timed(
        lambda m: [qc.Mesh.extrude_face(m, int(f), 0.1) for f in picks],
        lambda: qv.create_plane(2.0, small),
        runs,
    )
    batch = timed(
        lambda m: qv.extrude_faces(m, picks, 0.1, region=False),
        lambda: qv.create_plane(2.0, small),
        runs,
    )
    rows.append(
        (
            f"1000 extrusions, {small}x{small} plane, batch",
            batch,
            f"{one_by_one[1] / batch[1]:.0f}x faster than the core one at a time "
            f"({one_by_one[1] * 1e3:.0f} ms)",
        )
    )

    k = 10_000 if not args.quick else 1000
    sel = spread(k, n * n)
    t = timed(lambda m: qv.extrude_faces(m, sel, 0.1), lambda: qv.create_plane(2.0, n), runs)
    rows.append((f"region extrusion of {k} faces, {n}x{n} plane", t, against_budget(t)))
    t = timed(
        lambda m: qv.extrude_faces(m, sel, 0.1, region=False), lambda: qv.create_plane(2.0, n), runs
    )
    rows.append((f"individual extrusion of {k} faces", t, against_budget(t)))
    t = timed(lambda m: qv.inset_faces(m, sel, 0.0005), lambda: qv.create_plane(2.0, n), runs)
    rows.append((f"inset of {k} faces", t, against_budget(t)))
    t = timed(
        lambda m: qv.transform_faces(m, sel, np.diag([0.5, 1, 0.5])),
        lambda: qv.create_plane(2.0, n),
        runs,
    )
    rows.append((f"transform of {k} faces", t, against_budget(t)))
    half = np.arange(0, n * n, 2, dtype=np.int32)
    t = timed(lambda m: qv.delete_faces(m, half), lambda: qv.create_plane(2.0, n), runs)
    rows.append((f"delete half of {n * n} faces", t, against_budget(t)))

    s = 500 if not args.quick else 150
    quads = qv.create_sphere(1.0, s, s)
    out_faces = 4 * quads.face_count
    t = timed(lambda m: qv.subdivide(m), lambda: quads.copy(), runs)
    rows.append((f"Catmull-Clark, {quads.face_count} quads -> {out_faces}", t, ""))
    t_lin = timed(lambda m: qv.subdivide(m, method="linear"), lambda: quads.copy(), runs)
    rows.append(("linear subdivision, same mesh", t_lin, ""))
    tri = qv.to_numpy(qv.triangulate(quads))
    faces = tri.face_array()
    per_face = t[1] / out_faces
    if pv is not None:
        cells = np.hstack([np.full((len(faces), 1), 3), faces]).ravel()
        poly = pv.PolyData(tri.positions.astype(np.float64), cells)
        p = timed(lambda m: m.subdivide(1, "linear"), lambda: poly, runs)
        rows.append(
            (
                f"  PyVista linear subdivide, {len(faces)} tris -> {4 * len(faces)}",
                p,
                f"per output face {p[1] / (4 * len(faces)) / per_face:.1f}x quarvel's",
            )
        )
    if o3d is not None:
        om = o3d.geometry.TriangleMesh(
            o3d.utility.Vector3dVector(tri.positions.astype(np.float64)),
            o3d.utility.Vector3iVector(faces.astype(np.int32)),
        )
        p = timed(lambda m: m.subdivide_loop(1), lambda: om, runs)
        rows.append(
            (
                f"  Open3D subdivide_loop, {len(faces)} tris -> {4 * len(faces)}",
                p,
                f"per output face {p[1] / (4 * len(faces)) / per_face:.1f}x quarvel's",
            )
        )
    if trimesh is not None:
        tm = trimesh.Trimesh(tri.positions, faces, process=False)
        p = timed(lambda m: m.subdivide(), lambda: tm, runs)
        rows.append(
            (
                f"  trimesh subdivide, {len(faces)} tris -> {4 * len(faces)}",
                p,
                f"per output face {p[1] / (4 * len(faces)) / per_face:.1f}x quarvel's",
            )
        )

    sphere = qv.create_sphere(1.0, n, n)
    calls = 10_000  # one call is too short to time alone
    view = timed(lambda m: [qv.positions_view(m) for _ in range(calls)], lambda: sphere, runs)
    view = (view[0] / calls, view[1] / calls)
    copy = timed(lambda m: qv.to_numpy(m).positions, lambda: sphere, runs)
    rows.append(
        (
            f"positions_view, {sphere.vertex_count} vertices",
            view,
            f"{view[1] * 1e6:.1f} us; to_numpy {copy[1] * 1e3:.1f} ms",
        )
    )

    print(f"{'task':<58}{'best':>10}{'median':>10}  note")
    for name, (b, m), note in rows:
        print(f"{name:<58}{b * 1e3:9.2f} {m * 1e3:9.2f}  {note}")
    print("times in ms")


if __name__ == "__main__":
    main()
