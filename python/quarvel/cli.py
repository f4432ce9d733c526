"""The quarvel command line."""

from __future__ import annotations

import argparse
import sys
import time

import quarvel as qv


def _demo(args: argparse.Namespace) -> int:
    scene = [
        ("cube", lambda: qv.create_cube(1.0)),
        ("plane", lambda: qv.create_plane(2.0, 8)),
        ("sphere", lambda: qv.create_sphere(1.0, 32, 16)),
        ("cylinder", lambda: qv.create_cylinder(0.5, 2.0, 24)),
        ("cone", lambda: qv.create_cone(0.7, 1.5, 24)),
        ("torus", lambda: qv.create_torus(1.0, 0.3, 48, 16)),
    ]
    print(f"{'mesh':<12}{'name':<10}{'vertices':>10}{'faces':>8}{'ms':>8}")
    for label, make in scene:
        start = time.perf_counter()
        mesh = make()
        ms = (time.perf_counter() - start) * 1e3
        print(f"{label:<12}{mesh.name:<10}{mesh.vertex_count:>10}{mesh.face_count:>8}{ms:>8.2f}")

    tower = qv.create_cube(1.0)
    tower.extrude_face(1, 1.0)
    tower.extrude_face(1, 0.5)
    tower.scale_face(1, 0.5)
    tower.rotate_y(0.3)
    tower.join(qv.create_sphere(0.5, 16, 8), qv.Vector3(3.0, 0.0, 0.0))
    print(f"{'composite':<12}{tower.name:<10}{tower.vertex_count:>10}{tower.face_count:>8}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="quarvel", description="Quarvel mesh tools")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="build a small scene and print a summary")
    demo.set_defaults(run=_demo)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (OSError, ValueError) as exc:
        print(f"quarvel: {exc}", file=sys.stderr)
        return 1
