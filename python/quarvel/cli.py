"""The quarvel command line: ``quarvel make``, ``info``, ``convert`` and ``demo``
(also ``python -m quarvel``).  Errors print one line and exit with status 1
(2 for a malformed command line); there is never a traceback."""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import NoReturn

import quarvel as qv
from quarvel.exchange import EXPORTERS, LOADERS

# shape: (generator, [(parameter, type, default)])
SHAPES: dict[str, tuple[Callable[..., qv.Mesh], list[tuple[str, type, float | int]]]] = {
    "cube": (qv.create_cube, [("size", float, 1.0)]),
    "plane": (qv.create_plane, [("size", float, 2.0), ("subdivisions", int, 1)]),
    "sphere": (qv.create_sphere, [("radius", float, 1.0), ("segments", int, 16), ("rings", int, 16)]),
    "cylinder": (qv.create_cylinder, [("radius", float, 1.0), ("height", float, 2.0),
                                      ("segments", int, 16)]),
    "cone": (qv.create_cone, [("radius", float, 1.0), ("height", float, 2.0), ("segments", int, 16)]),
    "torus": (qv.create_torus, [("main_radius", float, 1.0), ("tube_radius", float, 0.4),
                                ("main_segments", int, 32), ("tube_segments", int, 16)]),
}


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, not usage plus error
        raise UsageError(f"{self.prog}: {message}")


def _make(args: argparse.Namespace) -> int:
    make, params = SHAPES[args.shape]
    kwargs = {name: getattr(args, name) for name, _, _ in params}
    mesh = make(**kwargs)
    qv.save(mesh, args.output)
    print(f"wrote {args.output}: {mesh.name}, {mesh.vertex_count} vertices, {mesh.face_count} faces")
    return 0


def _info(args: argparse.Namespace) -> int:
    mesh = qv.load(args.file)
    report = qv.validate(mesh)
    print(f"file      {args.file}")
    print(f"name      {mesh.name}")
    print(f"vertices  {mesh.vertex_count}")
    print(f"faces     {mesh.face_count}")
    if mesh.vertex_count:
        lo, hi = qv.bounds(mesh)
        print(f"bounds    ({lo[0]:.6g}, {lo[1]:.6g}, {lo[2]:.6g}) to ({hi[0]:.6g}, {hi[1]:.6g}, {hi[2]:.6g})")
    if not report.invalid_entries:
        print(f"area      {qv.surface_area(mesh):.6g}")
    print(f"validity  {report.summary()}")
    return 0


def _convert(args: argparse.Namespace) -> int:
    mesh = qv.load(args.input)
    qv.save(mesh, args.output, ascii=args.ascii)
    print(f"wrote {args.output}: {mesh.vertex_count} vertices, {mesh.face_count} faces")
    return 0


def demo_scene() -> list[qv.Mesh]:
    """Every primitive, an extruded and rotated composite, and a join."""
    scene = [
        qv.create_cube(1.0),
        qv.create_plane(2.0, 8),
        qv.create_sphere(1.0, 32, 16),
        qv.create_cylinder(0.6, 2.0, 24),
        qv.create_cone(0.8, 1.6, 24),
        qv.create_torus(1.0, 0.3, 48, 16),
    ]
    tower = qv.create_cube(1.0)
    tower.name = "Tower"
    tower.extrude_face(1, 0.8)    # the +z face, twice, narrowing as it goes
    tower.scale_face(1, 0.6)
    tower.extrude_face(1, 0.8)
    tower.scale_face(1, 0.5)
    tower.extrude_face(3, 0.6)    # a side arm
    tower.rotate_x(-1.5707964)    # stand it up along +y
    tower.rotate_y(0.5)
    scene.append(tower)
    pair = qv.create_torus(0.8, 0.25, 32, 12)
    pair.name = "Joined"
    ring = qv.create_torus(0.8, 0.25, 32, 12)
    ring.rotate_x(1.5707964)
    pair.join(ring, qv.Vector3(0.8, 0.0, 0.0))
    scene.append(pair)
    return scene


def _demo(args: argparse.Namespace) -> int:
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    scene = demo_scene()
    build_ms = (time.perf_counter() - start) * 1e3
    print(f"{'mesh':<10}{'vertices':>10}{'faces':>8}{'area':>10}  validity")
    for mesh in scene:
        print(f"{mesh.name:<10}{mesh.vertex_count:>10}{mesh.face_count:>8}"
              f"{qv.surface_area(mesh):>10.3f}  {qv.validate(mesh).summary()}")
    print(f"built {len(scene)} meshes in {build_ms:.1f} ms")
    for name in ("scene.glb", "scene.obj"):
        qv.save(scene, out / name)
        print(f"wrote {out / name}")
    try:
        qv.render(scene, out / "gallery.png", sheet=True, size=(1200, 640))
        print(f"wrote {out / 'gallery.png'}")
    except ImportError as e:
        print(f"no gallery: {e}")
    return 0


def _suffixes(table: Mapping[str, object]) -> str:
    return ", ".join("." + f for f in sorted(table))


def _warn(message: Warning | str, category: type[Warning], filename: str, lineno: int,
          file: object = None, line: str | None = None) -> None:
    print(f"quarvel: warning: {message}", file=sys.stderr)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quarvel", description="Quarvel mesh tools")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    make = sub.add_parser("make", help="build a primitive and write it to a file")
    shapes = make.add_subparsers(dest="shape", required=True, parser_class=_Parser,
                                 metavar="{" + ",".join(SHAPES) + "}")
    for shape, (_, params) in SHAPES.items():
        p = shapes.add_parser(shape, help=f"a {shape}")
        for name, kind, default in params:
            p.add_argument("--" + name.replace("_", "-"), dest=name, type=kind, default=default,
                           help=f"{kind.__name__} (default {default})")
        p.add_argument("-o", "--output", required=True,
                       help=f"output file ({_suffixes(EXPORTERS)})")
        p.set_defaults(run=_make)

    info = sub.add_parser("info", help=f"counts, bounds and validity of a mesh file "
                                       f"({_suffixes(LOADERS)})")
    info.add_argument("file")
    info.set_defaults(run=_info)

    convert = sub.add_parser("convert", help="read a mesh file and write it in the format "
                                             "that the output's suffix names")
    convert.add_argument("input", help=f"a mesh file ({_suffixes(LOADERS)})")
    convert.add_argument("output", help=f"the file to write ({_suffixes(EXPORTERS)}); "
                                        "it may be the input itself")
    convert.add_argument("--ascii", action="store_true", help="write PLY or STL as text")
    convert.set_defaults(run=_convert)

    demo = sub.add_parser("demo", help="build a scene of every shape, write it and a gallery")
    demo.add_argument("--out", default="quarvel-demo", help="output directory (default quarvel-demo)")
    demo.set_defaults(run=_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
    except UsageError as e:
        print(e, file=sys.stderr)
        return 2
    warnings.showwarning = _warn
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        print("quarvel: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # one line, never a traceback
        text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        where = f"{e.filename}: " if isinstance(e, OSError) and e.filename else ""
        print(f"quarvel: {where}{text}", file=sys.stderr)
        return 1
