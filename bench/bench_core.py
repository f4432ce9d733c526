"""Speed of the native core against numpy (and trimesh where it installs).

Run with the project's Python:  .venv/bin/python bench/bench_core.py [--quick]

Prints two tables: the best of several runs of each task, and how many times
faster Quarvel is than each peer (ratio = peer time / Quarvel time); then the
bulk array functions of the quarvel package against the views and numpy.
"""

import argparse
import gc
import sys
import time

import numpy as np
import numpy_ref as ref

import _quarvel_core as qc

try:
    import trimesh
except ImportError:  # optional peer
    trimesh = None


def best(fn, repeat, budget=0.5):
    """Best time of at least `repeat` runs, more while they fit in `budget` seconds.

    Short tasks get more runs: on a shared machine a few runs of a 15 ms task
    often all land on a disturbance.
    """
    times = []
    spent = 0.0
    while len(times) < repeat or (spent < budget and len(times) < 50):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        spent += times[-1]
    return min(times)


def triangles(quads):
    """Quads fanned into triangles from their first corner, for trimesh."""
    return np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])


def rows(quick):
    n = 300 if quick else 1000
    r = 3 if quick else 5
    out = []

    # Generators with their normals.
    out.append(
        (
            f"create_sphere(1, {n}, {n})",
            best(lambda: qc.create_sphere(1.0, n, n), r),
            best(lambda: ref.sphere(1.0, n, n), r),
            None,
        )
    )
    out.append(
        (
            f"create_torus(1, 0.4, {n}, {n})",
            best(lambda: qc.create_torus(1.0, 0.4, n, n), r),
            best(lambda: ref.torus(1.0, 0.4, n, n), r),
            None,
        )
    )

    # Normals of the big sphere.
    mesh = qc.create_sphere(1.0, n, n)
    pos, quads, _, _ = ref.sphere(1.0, n, n)
    tm = None
    if trimesh is not None:

        def tm_normals():
            t = trimesh.Trimesh(vertices=pos, faces=triangles(quads), process=False)
            return t.vertex_normals

        tm = best(tm_normals, r)
    out.append(
        (
            f"calculate_normals ({n * n} quads)",
            best(mesh.calculate_normals, r),
            best(lambda: ref.normals(pos, quads), r),
            tm,
        )
    )

    # Whole-mesh rotation (with the normal recomputation it ends with).
    tm = None
    if trimesh is not None:
        tmesh = trimesh.Trimesh(vertices=pos.copy(), faces=triangles(quads), process=False)
        rot = trimesh.transformations.rotation_matrix(0.3, [0, 1, 0])

        def tm_rotate():
            tmesh.apply_transform(rot)
            return tmesh.vertex_normals

        tm = best(tm_rotate, r)
    p2 = pos.copy()
    out.append(
        (
            f"rotate_y ({n}x{n} sphere)",
            best(lambda: mesh.rotate_y(0.3), r),
            best(lambda: ref.rotate_y(p2, quads, 0.3), r),
            tm,
        )
    )
    mesh = None  # free the big sphere before the next task

    # 1000 successive extrusions of a growing 64x64 sphere.
    steps = 200 if quick else 1000

    def qv_extrude():
        m = qc.create_sphere(1.0, 64, 64)
        for k in range(steps):
            m.extrude_face((k * 37) % m.face_count, 0.01)

    def np_extrude():
        p, f, fn, _ = ref.sphere(1.0, 64, 64)
        for k in range(steps):
            p, f, fn, _ = ref.extrude(p, f, fn, (k * 37) % len(f), 0.01)

    out.append(
        (
            f"{steps} x extrude_face (64x64 sphere)",
            best(qv_extrude, 1 if not quick else 2),
            best(np_extrude, 1),
            None,
        )
    )

    # Join of 100 spheres into one mesh.
    count = 30 if quick else 100
    spheres = [qc.create_sphere(1.0, 64, 64) for _ in range(count)]
    sp, sf, _, _ = ref.sphere(1.0, 64, 64)

    def qv_join():
        m = qc.Mesh("all")
        for k, s in enumerate(spheres):
            m.join(s, qc.Vector3(3.0 * k, 0, 0))

    def np_join():
        p, f = np.empty((0, 3), np.float32), np.empty((0, 4), np.int32)
        for k in range(count):
            p, f, _, _ = ref.join(p, f, sp, sf, np.float32([3.0 * k, 0, 0]))

    tm = None
    if trimesh is not None:
        tmeshes = [
            trimesh.Trimesh(vertices=sp + [3.0 * k, 0, 0], faces=triangles(sf), process=False)
            for k in range(count)
        ]

        def tm_join():
            return trimesh.util.concatenate(tmeshes).vertex_normals

        tm = best(tm_join, 2)
    out.append(
        (f"join {count} spheres 64x64 (one at a time)", best(qv_join, 2), best(np_join, 2), tm)
    )

    # Reading views: one Python object per vertex.
    big = qc.create_sphere(1.0, n - 1, n - 1)
    view_time = best(lambda: big.vertices, r)
    out.append((f"mesh.vertices ({big.vertex_count} views)", view_time, None, None))
    return out


def array_rows(quick):
    """Bulk arrays against reading the same data through the views, and
    against numpy copying arrays of the same sizes."""
    import quarvel as qv

    n = 300 if quick else 1000
    r = 3 if quick else 5
    mesh = qc.create_sphere(1.0, n, n)
    export = best(lambda: qv.to_numpy(mesh), r)
    a = qv.to_numpy(mesh)
    copy = best(
        lambda: [x.copy() for x in (a.positions, a.normals, a.uvs, a.face_indices, a.face_offsets)],
        r,
    )

    def through_views():
        rows = [(v.position, v.normal, v.uv) for v in mesh.vertices]
        pos = [(p.x, p.y, p.z) for p, _, _ in rows]
        nor = [(q.x, q.y, q.z) for _, q, _ in rows]
        uvs = [(u.x, u.y, u.z) for _, _, u in rows]
        faces = [f.indices for f in mesh.faces]
        return pos, nor, uvs, faces

    views = best(through_views, 1)
    imp = best(lambda: qv.from_numpy(a.positions, qv.Polygons(a.face_indices, a.face_offsets)), r)
    setp = best(lambda: qv.set_positions(mesh, a.positions), r)
    pcopy = best(lambda: a.positions.copy(), r)
    print(f"\nbulk arrays, {n}x{n} sphere ({mesh.vertex_count} vertices, {mesh.face_count} quads)")
    print(f"{'task':<44}{'quarvel ms':>11}{'other ms':>10}{'ratio':>9}  other")
    for name, q, other, label in [
        ("to_numpy", export, views, "reading the same through mesh.vertices/faces"),
        ("to_numpy", export, copy, "numpy copying arrays of the same sizes"),
        ("set_positions", setp, pcopy, "numpy copying the positions array"),
        ("from_numpy (with normals)", imp, None, ""),
    ]:
        ratio = f"{other / q:>9.1f}" if other else f"{'-':>9}"
        other_ms = f"{other * 1e3:>10.1f}" if other else f"{'-':>10}"
        print(f"{name:<44}{q * 1e3:>11.1f}{other_ms}{ratio}  {label}")


def file_rows(quick):
    """Writing and reading OBJ and binary PLY files, against trimesh."""
    import tempfile
    from pathlib import Path

    import quarvel as qv

    n = 100 if quick else 300
    mesh = qc.create_sphere(1.0, n, n)
    print(f"\nfiles, {n}x{n} sphere ({mesh.face_count} quads; trimesh writes and reads triangles)")
    print(f"{'task':<44}{'quarvel ms':>11}{'trimesh ms':>12}{'x trimesh':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        for ext in ("obj", "ply"):
            path = Path(tmp) / f"s.{ext}"
            save = best(lambda: qv.save(mesh, path), 2)
            load = best(lambda: qv.load(path), 2)
            tm_save = tm_load = None
            if trimesh is not None:
                tmesh = qv.to_trimesh(mesh)
                other = Path(tmp) / f"t.{ext}"
                tm_save = best(lambda: tmesh.export(other), 2)
                tm_load = best(lambda: trimesh.load(other, process=False), 2)
            for task, q, t in (
                (f"save {ext.upper()}", save, tm_save),
                (f"load {ext.upper()}", load, tm_load),
            ):
                other_ms = f"{t * 1e3:>12.1f}{t / q:>10.1f}" if t else f"{'-':>12}{'-':>10}"
                print(f"{task:<44}{q * 1e3:>11.1f}{other_ms}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    args = parser.parse_args()
    print(
        f"Python {sys.version.split()[0]}, numpy {np.__version__}, "
        f"trimesh {trimesh.__version__ if trimesh else 'not installed'}"
    )
    print(
        f"{'task':<44}{'quarvel ms':>11}{'numpy ms':>10}{'x numpy':>9}"
        f"{'trimesh ms':>12}{'x trimesh':>10}"
    )
    for name, q, npt, tm in rows(args.quick):

        def cell(t, w):
            return f"{t * 1e3:>{w}.1f}" if t is not None else f"{'-':>{w}}"

        def ratio(t, w):
            return f"{t / q:>{w}.1f}" if t is not None else f"{'-':>{w}}"

        print(f"{name:<44}{cell(q, 11)}{cell(npt, 10)}{ratio(npt, 9)}{cell(tm, 12)}{ratio(tm, 10)}")
    array_rows(args.quick)
    file_rows(args.quick)


if __name__ == "__main__":
    main()
