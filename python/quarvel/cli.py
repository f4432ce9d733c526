"""The quarvel command line: ``quarvel make``, ``info``, ``convert``, ``view``
and ``demo`` (also ``python -m quarvel``).

Errors print one line on stderr and exit with status 1, or 2 for a command
line that asks for something impossible; there is never a traceback.  The
arguments are parsed and checked before the package's modules (numpy among
them) are imported, so that ``--help``, ``--version`` and a mistake in the
arguments answer at once: nothing at the top of this module may import them.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import warnings

TYPE_CHECKING = False  # the typing module itself takes a while to import
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from pathlib import Path
    from typing import NoReturn, SupportsFloat, TypedDict

    import _quarvel_core
    import quarvel as qv
    from quarvel.exchange import MeshSoup

    class Bounds(TypedDict):
        min: list[float | None]
        max: list[float | None]

    class FileReport(TypedDict):
        file: str
        format: str
        objects: list[str]
        vertices: int
        faces: int
        bounds: Bounds | None
        surface_area: float | None
        volume: float | None
        no_volume_because: str | None
        watertight: bool
        winding_consistent: bool
        boundary_edges: int | None
        non_manifold_edges: int | None
        inconsistent_edges: int | None
        normals: bool
        uvs: bool
        valid: bool
        validity: str
        invalid_entries: int
        degenerate_faces: int
        unused_vertices: int


# The format registries are in quarvel.exchange, whose import brings numpy;
# the command line names the formats before that, and a test holds these
# equal to the registries.
READ_FORMATS = ("glb", "gltf", "obj", "off", "ply", "stl")
WRITE_FORMATS = ("glb", "gltf", "obj", "off", "ply", "stl")

COUNT_LIMIT = 2**31 - 1  # the core numbers vertices and faces with int32
FLOAT32_MAX = 3.4028234663852886e38
FLOAT32_TINY = 1.1754943508222875e-38  # the smallest normal float32


class UsageError(Exception):
    """A command line that cannot be carried out as given (exit status 2)."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, not the usage and then the error
        raise UsageError(f"{self.prog}: {message}")


class _Param:
    """An option of a shape: a size (float) or a count (int) of which the
    shape needs at least `least`."""

    __slots__ = ("name", "kind", "default", "least")

    def __init__(
        self, name: str, kind: type[int] | type[float], default: float, least: int = 0
    ) -> None:
        self.name, self.kind, self.default, self.least = name, kind, default, least

    @property
    def flag(self) -> str:
        return "--" + self.name.replace("_", "-")


def _size(name: str, default: float) -> _Param:
    return _Param(name, float, default)


def _count(name: str, default: int, least: int) -> _Param:
    return _Param(name, int, default, least)


# shape: (what it is, its options, (vertices, faces) for given options, as
# the core's generators make them)
SHAPES: dict[str, tuple[str, list[_Param], Callable[..., tuple[int, int]]]] = {
    "cube": ("an axis-aligned cube", [_size("size", 1.0)], lambda size: (24, 6)),
    "plane": (
        "a square grid of quads in y = 0, facing +y",
        [_size("size", 2.0), _count("subdivisions", 1, 1)],
        lambda size, subdivisions: ((subdivisions + 1) ** 2, subdivisions**2),
    ),
    "sphere": (
        "a UV sphere around the y axis",
        [_size("radius", 1.0), _count("segments", 16, 3), _count("rings", 16, 2)],
        lambda radius, segments, rings: (
            2 * segments + (segments + 1) * (rings - 1),
            segments * rings,
        ),
    ),
    "cylinder": (
        "a capped cylinder around the y axis",
        [_size("radius", 1.0), _size("height", 2.0), _count("segments", 16, 3)],
        lambda radius, height, segments: (4 + 4 * segments, 3 * segments),
    ),
    "cone": (
        "a cone around the y axis, its apex up",
        [_size("radius", 1.0), _size("height", 2.0), _count("segments", 16, 3)],
        lambda radius, height, segments: (2 + 3 * segments, 2 * segments),
    ),
    "torus": (
        "a ring torus in the xz plane",
        [
            _size("main_radius", 1.0),
            _size("tube_radius", 0.4),
            _count("main_segments", 32, 3),
            _count("tube_segments", 16, 3),
        ],
        lambda main_radius, tube_radius, main_segments, tube_segments: (
            (main_segments + 1) * (tube_segments + 1),
            main_segments * tube_segments,
        ),
    ),
}


def _check_shape(args: argparse.Namespace) -> None:
    """Refuses, naming the option, what the generators would turn into a
    degenerate mesh, a mesh of infinite coordinates or an allocation that
    cannot succeed."""
    _, params, counts = SHAPES[args.shape]
    for p in params:
        value = getattr(args, p.name)
        if p.kind is int:
            if value < p.least:
                raise UsageError(f"quarvel: {p.flag} must be at least {p.least}, got {value}")
        elif not math.isfinite(value):
            raise UsageError(f"quarvel: {p.flag} must be a finite number, got {value}")
        elif value <= 0:
            raise UsageError(f"quarvel: {p.flag} must be greater than 0, got {value:g}")
        elif value < FLOAT32_TINY or value > FLOAT32_MAX:
            # coordinates are 32-bit floats: this would round to 0 or infinity
            raise UsageError(
                f"quarvel: {p.flag} must be between {FLOAT32_TINY:.3g} and "
                f"{FLOAT32_MAX:.3g}, got {value:g}"
            )
    vertices, faces = counts(**{p.name: getattr(args, p.name) for p in params})
    for total, what in ((vertices, "vertices"), (faces, "faces")):
        if total > COUNT_LIMIT:
            given = [f"{p.flag} {getattr(args, p.name)}" for p in params if p.kind is int]
            verb = "give" if len(given) > 1 else "gives"
            raise UsageError(
                f"quarvel: {' and '.join(given)} {verb} {total} {what}, more "
                f"than the limit of {COUNT_LIMIT}"
            )


def _check_output(path: str) -> None:
    """Refuses an output whose suffix names no format before any work is
    done (save would say the same, but only after the reading)."""
    fmt = os.path.splitext(path)[1].lstrip(".").lower()
    if fmt not in WRITE_FORMATS:
        raise UsageError(
            f"quarvel: unknown mesh format {fmt or '(none)'!r} for {path!r}; "
            f"use one of {', '.join(WRITE_FORMATS)}"
        )


# ---------------------------------------------------------------- progress


class _Spinner:
    """A line on stderr with the current step and the time spent, drawn once
    the command has run for a second.  The native readers and writers report
    no progress, so this only shows that work goes on; it is updated from a
    thread of its own."""

    def __init__(self, show: bool) -> None:
        import threading

        from quarvel.batch import stderr_is_terminal

        self.step = ""
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        if show and stderr_is_terminal():
            self._thread = threading.Thread(target=self._draw, name="quarvel-progress", daemon=True)

    def __enter__(self) -> _Spinner:
        if self._thread is not None:
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def _draw(self) -> None:
        if self._stop.wait(1.0):
            return
        try:
            from tqdm import tqdm
        except ImportError:  # progress is a nicety, never a reason to fail
            return
        bar = tqdm(total=None, bar_format="{desc} {elapsed}", file=sys.stderr, leave=False)
        try:
            turn = 0
            while True:
                bar.set_description_str(f"{self.step} {'|/-\\'[turn % 4]}", refresh=True)
                turn += 1
                if self._stop.wait(0.2):
                    return
        finally:
            bar.close()


# ---------------------------------------------------------------- commands


def _make(args: argparse.Namespace) -> int:
    _check_shape(args)
    _check_output(args.output)
    import quarvel as qv

    _, params, _ = SHAPES[args.shape]
    make: Callable[..., qv.Mesh] = getattr(qv, "create_" + args.shape)
    with _Spinner(not args.quiet) as spinner:
        spinner.step = f"building the {args.shape}"
        mesh = make(**{p.name: getattr(args, p.name) for p in params})
        spinner.step = f"writing {args.output}"
        qv.save(mesh, args.output)
    if not args.quiet:
        print(
            f"wrote {args.output}: {mesh.name}, {mesh.vertex_count} vertices, "
            f"{mesh.face_count} faces"
        )
    return 0


def inspect_file(path: str, spinner: _Spinner | None = None) -> FileReport:
    """What ``quarvel info`` reports about a mesh file, as JSON-ready values
    in a fixed order of keys."""
    import numpy as np

    from quarvel.arrays import Polygons, from_numpy
    from quarvel.exchange import MeshFileError, read_soup
    from quarvel.exchange._common import name_from_path

    if spinner:
        spinner.step = f"reading {path}"
    soup = read_soup(path)
    parts = soup.parts()
    # named as load_all names them
    names = [parts[0][0] or name_from_path(path)] if len(parts) == 1 else [n for n, _, _ in parts]
    if spinner:
        spinner.step = f"inspecting {path}"
    try:
        mesh = from_numpy(soup.positions, Polygons(soup.indices, soup.offsets), names[0])
    except ValueError as e:  # a reader let a bad entry through: still the file's fault
        raise MeshFileError(f"{path}: {e}") from None
    # Positions that are NaN or infinite give NaN areas and volumes, reported
    # as n/a: numpy's warnings about them would only be noise.
    with np.errstate(all="ignore"):
        return _report(path, soup, mesh, names)


def _report(path: str, soup: MeshSoup, mesh: qv.Mesh, names: list[str]) -> FileReport:
    from pathlib import Path

    import numpy as np

    import quarvel as qv
    from quarvel.exchange._common import printable_path

    report = qv.validate(mesh)
    edges = report.edges

    box: Bounds | None = None
    if mesh.vertex_count:
        try:
            lo, hi = qv.bounds(mesh)
            # positions are float32: their shortest decimals, not float64 noise
            box = {
                "min": [_number(str(x)) for x in lo.astype(np.float32)],
                "max": [_number(str(x)) for x in hi.astype(np.float32)],
            }
        except ValueError:  # every position NaN
            pass
    area = _number(qv.surface_area(mesh)) if edges is not None else None
    volume, why = None, None
    if mesh.face_count == 0:
        why = "no faces"
    elif edges is None:
        why = "face entries outside the vertices"
    elif edges.boundary:
        why = f"open, {edges.boundary} edges on its boundary"
    elif edges.non_manifold:
        why = f"{edges.non_manifold} edges of three faces or more"
    elif edges.inconsistent:
        why = f"wound inconsistently at {edges.inconsistent} edges"
    else:
        volume = _number(abs(qv.signed_volume(mesh)))
        if volume is None:
            why = "positions that are not finite numbers"

    return {
        "file": printable_path(path),
        "format": Path(path).suffix.lstrip(".").lower(),
        "objects": names,
        "vertices": mesh.vertex_count,
        "faces": mesh.face_count,
        "bounds": box,
        "surface_area": area,
        "volume": volume,
        "no_volume_because": why,
        "watertight": report.watertight,
        "winding_consistent": report.winding_consistent,
        "boundary_edges": None if edges is None else edges.boundary,
        "non_manifold_edges": None if edges is None else edges.non_manifold,
        "inconsistent_edges": None if edges is None else edges.inconsistent,
        "normals": soup.normals is not None and len(soup.normals) > 0,
        "uvs": soup.uvs is not None and len(soup.uvs) > 0,
        "valid": report.ok,
        "validity": report.summary(),
        "invalid_entries": len(report.invalid_entries),
        "degenerate_faces": len(report.degenerate_faces),
        "unused_vertices": len(report.unused_vertices),
    }


def _number(x: SupportsFloat | str) -> float | None:
    """A float for JSON, which has no NaN or infinity."""
    f = float(x)
    return f if math.isfinite(f) else None


def _g(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.6g}"


def _yes(flag: object) -> str:
    return "yes" if flag else "no"


def _info(args: argparse.Namespace) -> int:
    """One report per file, in the order given.  Of several files, one that
    cannot be read gets its error line on stderr and the others are still
    reported (exit status 1); a single file's error ends the command."""
    reports: list[FileReport] = []
    for path in args.files:
        try:
            with _Spinner(not args.quiet) as spinner:
                info = inspect_file(path, spinner)
        except Exception as e:
            if len(args.files) == 1:
                raise
            print(f"quarvel: {_one_line(e)}", file=sys.stderr)
            continue
        if not args.json:
            if reports:
                print()
            _print_info(info)
        reports.append(info)
    if args.json:
        import json

        value = reports[0] if len(args.files) == 1 else reports
        print(json.dumps(value, indent=2, ensure_ascii=False, allow_nan=False))
    return 0 if len(reports) == len(args.files) else 1


def _print_info(info: FileReport) -> None:
    names = info["objects"]
    shown = ", ".join(names[:10]) + (f" and {len(names) - 10} more" if len(names) > 10 else "")
    bounds = info["bounds"]
    if bounds is None:
        box = "none (no vertices)"
    else:
        box = f"({', '.join(map(_g, bounds['min']))}) to ({', '.join(map(_g, bounds['max']))})"
    if info["surface_area"] is None and info["invalid_entries"]:
        area = "n/a (face entries outside the vertices)"
    else:
        area = _g(info["surface_area"])
    volume = (
        _g(info["volume"]) if info["volume"] is not None else f"none: {info['no_volume_because']}"
    )
    lines = [
        ("file", info["file"]),
        ("objects", f"{len(names)}: {shown}"),
        ("vertices", str(info["vertices"])),
        ("faces", str(info["faces"])),
        ("bounds", box),
        ("surface area", area),
        ("volume", volume),
        ("watertight", _yes(info["watertight"])),
        ("winding consistent", _yes(info["winding_consistent"])),
        ("normals in file", _yes(info["normals"])),
        ("uvs in file", _yes(info["uvs"])),
        ("validity", info["validity"]),
    ]
    for label, value in lines:
        print(f"{label:<20}{value}")


class Converter:
    """Converts one file of a batch: ``quarvel convert`` hands an instance to
    worker processes, so it holds only what names each output, never the
    whole list of files.  An input under one of `folders` keeps its place
    below that folder; any other input keeps its place below `root` (the
    folder the loose inputs share), so that two files of one name in two
    folders stay apart.  Without `out` each output goes beside its input;
    with `flatten` every output goes directly into `out`."""

    def __init__(
        self,
        fmt: str,
        out: str | None,
        folders: Sequence[str],
        ascii: bool,
        root: str | None = None,
        flatten: bool = False,
    ) -> None:
        self.fmt, self.out, self.folders, self.ascii = fmt, out, tuple(folders), ascii
        self.root, self.flatten = root, flatten

    def target(self, path: Path) -> Path:
        """Where `path` is written."""
        renamed = path.with_suffix("." + self.fmt)
        if self.out is None:
            return renamed
        if self.flatten:
            return type(path)(self.out) / renamed.name
        for folder in sorted(self.folders, key=len, reverse=True):
            if path.is_relative_to(folder):
                return type(path)(self.out) / renamed.relative_to(folder)
        whole = type(path)(os.path.abspath(renamed))
        if self.root is not None and whole.is_relative_to(self.root):
            return type(path)(self.out) / whole.relative_to(self.root)
        return type(path)(self.out) / renamed.name

    def __call__(self, path: Path) -> tuple[Path, list[str]]:
        """Writes the file's objects to its target; returns the target and
        the warnings given on the way, for the parent process to print."""
        target = self.target(path)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            convert_file(path, target, self.ascii)
        return target, [str(w.message) for w in caught]


def convert_file(
    source: str | Path, target: str | Path, ascii: bool
) -> Sequence[_quarvel_core.Mesh]:
    """Reads `source` and writes its objects to `target`, with a warning for
    each kind of data that the target's format has no place for."""
    from pathlib import Path

    from quarvel.exchange import _meshes_of_soup, read_soup, save

    soup = read_soup(source)
    meshes = _meshes_of_soup(soup, source)
    fmt = Path(target).suffix.lstrip(".").lower()
    for note in dropped(soup, fmt, ascii):
        warnings.warn(note, stacklevel=2)
    Path(target).parent.mkdir(parents=True, exist_ok=True)
    save(meshes, target, ascii=ascii)
    return meshes


def dropped(soup: MeshSoup, fmt: str, ascii: bool) -> list[str]:
    """What of `soup` a file of format `fmt` cannot hold, with counts.  Faces
    of one or two corners are left to the writers, which warn of them."""
    import numpy as np

    name = fmt.upper() if fmt != "gltf" else "glTF"
    notes = []
    if soup.uvs is not None and len(soup.uvs) and fmt in ("stl", "off"):
        notes.append(
            f"{name} has no place for texture coordinates: "
            f"those of {soup.vertex_count} vertices were not written"
        )
    if soup.normals is not None and len(soup.normals) and fmt in ("stl", "off"):
        given = int(np.count_nonzero(~np.isnan(soup.normals).any(axis=1)))
        if given:
            notes.append(
                f"{name} has no place for vertex normals: those {given} vertices have in the "
                "file were not written"
            )
    if fmt in ("stl", "glb", "gltf"):
        polygons = int(np.count_nonzero(soup.sizes > 3))
        if polygons:
            notes.append(
                f"{name} holds triangles only: {polygons} faces of more than three corners "
                "were split into triangles"
            )
    objects = len(soup.parts())
    if objects > 1 and (fmt in ("ply", "off") or (fmt == "stl" and not ascii)):
        notes.append(
            f"{name} holds one object: the file's {objects} objects were joined into one"
            + (" (ASCII STL keeps them apart: --ascii)" if fmt == "stl" else "")
        )
    return notes


def _convert(args: argparse.Namespace) -> int:
    if args.to is None and args.out is None and not args.recursive:
        return _convert_one(args)
    if args.to is None:
        raise UsageError("quarvel convert: --out and --recursive need --to FORMAT")
    if args.flatten and args.out is None:
        raise UsageError("quarvel convert: --flatten needs --out DIR")
    return _convert_many(args)


def _convert_one(args: argparse.Namespace) -> int:
    if len(args.inputs) != 2:
        raise UsageError(
            "quarvel convert: give an input file and an output file, or inputs "
            "(files or folders) with --to FORMAT [--out DIR]"
        )
    source, target = args.inputs
    if os.path.isdir(source):
        raise UsageError(
            f"quarvel convert: {source} is a folder: convert its files with --to FORMAT [--out DIR]"
        )
    _check_output(target)
    with _Spinner(not args.quiet) as spinner:
        spinner.step = f"converting {source}"
        meshes = convert_file(source, target, args.ascii)
    if not args.quiet:
        print(
            f"wrote {target}: {len(meshes)} {'object' if len(meshes) == 1 else 'objects'}, "
            f"{sum(m.vertex_count for m in meshes)} vertices, "
            f"{sum(m.face_count for m in meshes)} faces"
        )
    return 0


def _convert_many(args: argparse.Namespace) -> int:
    from pathlib import Path

    from quarvel.batch import map_files, mesh_files, reason

    folders = [item for item in args.inputs if os.path.isdir(item)]
    loose = [os.path.dirname(os.path.abspath(item)) for item in args.inputs if item not in folders]
    root = os.path.commonpath(loose) if loose else None
    convert = Converter(args.to, args.out, folders, args.ascii, root, args.flatten)
    files: dict[Path, None] = {}
    for item in args.inputs:
        if item in folders:
            found = mesh_files(item, recursive=args.recursive)
            if not found:
                raise RuntimeError(
                    f"{item}: no mesh files ({_suffixes(READ_FORMATS)}) "
                    f"{'below' if args.recursive else 'in'} this folder"
                )
            files.update(dict.fromkeys(found))
        elif os.path.exists(item):
            files[Path(item)] = None
        else:  # a mistyped name: before any work, not as one failure among many
            raise FileNotFoundError(2, "No such file or directory", item)
    # Two inputs onto one output, or onto another input, would race in the pool.
    writer: dict[Path, Path] = {}
    for path in files:
        target = convert.target(path)
        if target in writer:
            hint = (
                "drop --flatten to keep their folders apart"
                if args.flatten
                else "convert one of them in a run of its own"
            )
            raise UsageError(
                f"quarvel convert: {writer[target]} and {path} would both be written as "
                f"{target}: {hint}"
            )
        if target != path and target in files:
            raise UsageError(
                f"quarvel convert: {path} would be written as {target}, which is also to be read"
            )
        writer[target] = path
    if args.out is not None:
        os.makedirs(args.out, exist_ok=True)

    result = map_files(convert, list(files), progress=not args.quiet)
    for path, (_, notes) in result.results.items():
        for note in notes:
            print(
                f"quarvel: warning: {path}: {reason(path, RuntimeWarning(note))}", file=sys.stderr
            )
    for path, error in result.errors.items():
        print(f"quarvel: {path}: {reason(path, error)}", file=sys.stderr)
    if not args.quiet or not result.ok:
        where = f" in {args.out}" if args.out is not None else ""
        failed = f", {len(result.errors)} failed" if result.errors else ""
        print(
            f"converted {len(result.results)} of {len(files)} files to "
            f"{args.to.upper()}{where}{failed}"
        )
    return 0 if result.ok else 1


def _view(args: argparse.Namespace) -> int:
    try:
        from quarvel.viewer import view_files
    except ImportError as e:
        raise RuntimeError(f"the viewer is not available in this installation ({e})") from None
    from pathlib import Path

    page = view_files(
        [Path(item) for item in args.files], open_browser=not args.no_browser, out=args.output
    )
    print(page)
    return 0


def demo_scene() -> list[qv.Mesh]:
    """Every primitive, an extruded and rotated composite, and a join."""
    import quarvel as qv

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
    tower.extrude_face(1, 0.8)  # the +z face, twice, narrowing as it goes
    tower.scale_face(1, 0.6)
    tower.extrude_face(1, 0.8)
    tower.scale_face(1, 0.5)
    tower.extrude_face(3, 0.6)  # a side arm
    tower.rotate_x(-1.5707964)  # stand it up along +y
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
    import time
    from pathlib import Path

    import quarvel as qv

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    scene = demo_scene()
    build_ms = (time.perf_counter() - start) * 1e3
    print(f"{'mesh':<10}{'vertices':>10}{'faces':>8}{'area':>10}  validity")
    for mesh in scene:
        print(
            f"{mesh.name:<10}{mesh.vertex_count:>10}{mesh.face_count:>8}"
            f"{qv.surface_area(mesh):>10.3f}  {qv.validate(mesh).summary()}"
        )
    print(f"built {len(scene)} meshes in {build_ms:.1f} ms")
    for name in ("scene.glb", "scene.obj"):
        qv.save(scene, out / name)
        print(f"wrote {out / name}")
    qv.render(scene, out / "gallery.png", sheet=True, size=(1200, 640))
    print(f"wrote {out / 'gallery.png'}")
    return 0


# ------------------------------------------------------------------ parser


def version() -> str:
    """The installed distribution's version, else the package's
    ``__version__``, else "unknown".

    The version comes from the distribution's metadata beside the package
    when it is there: importlib.metadata, which looks the same up through
    every entry of sys.path, takes longer than all the rest of --version."""
    site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        infos = [
            n for n in os.listdir(site) if n.startswith("quarvel-") and n.endswith(".dist-info")
        ]
    except OSError:
        infos = []
    if len(infos) == 1:  # several: a stale one among them, left to importlib
        try:
            with open(os.path.join(site, infos[0], "METADATA"), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("Version:"):
                        return line.partition(":")[2].strip()
                    if not line.strip():  # the end of the headers
                        break
        except OSError:
            pass
    try:
        from importlib.metadata import version as installed

        return installed("quarvel")
    except Exception:  # not installed as a distribution: a checkout on sys.path
        found = getattr(sys.modules.get("quarvel"), "__version__", None)
        return str(found) if found else "unknown"


class _Version(argparse.Action):
    """--version, looking the version up only when asked."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: object) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="print the version and exit",
        )

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: str | None = None,
    ) -> None:
        print(f"quarvel {version()}")
        parser.exit(0)


def _suffixes(formats: Sequence[str]) -> str:
    return ", ".join("." + f for f in formats)


def _warn(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: object = None,
    line: str | None = None,
) -> None:
    text = f"quarvel: warning: {message}"
    progress = sys.modules.get("tqdm")
    if progress is not None:  # clears a progress line first, and draws it again after
        progress.tqdm.write(text, file=sys.stderr)
    else:
        print(text, file=sys.stderr)


_MAIN = """\
Build, inspect, convert and view polygon meshes in OBJ, PLY, STL, glTF/GLB
and OFF files."""

_MAIN_EPILOG = """\
Run 'quarvel COMMAND --help' for what a command does and prints.  Errors
print one line on stderr and exit with status 1 (2 for a wrong command
line)."""

_MAKE_EPILOG = """\
Prints one line (none with --quiet): the file written, the mesh's name, and
its numbers of vertices and faces.  Counts below what the shape needs, sizes that are not
positive finite numbers, and meshes of more than 2147483647 vertices are
refused (exit status 2)."""

_INFO = f"""\
Reads mesh files ({_suffixes(READ_FORMATS)}) and reports what is in each:
its objects, numbers of vertices and faces, bounding box, surface area,
the volume when the mesh is closed and consistently wound (else why there is
none), whether it is watertight and consistently wound, whether the file
gives normals and texture coordinates, and what quarvel.validate finds."""

_INFO_EPILOG = """\
Prints one 'label  value' line per item, a blank line between files.
With --json, prints one JSON object instead (a list of them for several
files), with these keys in this order: file, format, objects (the
names), vertices, faces, bounds ({"min": [x, y, z], "max": [x, y, z]} or
null), surface_area, volume (null when there is none), no_volume_because,
watertight, winding_consistent, boundary_edges, non_manifold_edges,
inconsistent_edges, normals, uvs, valid, validity, invalid_entries,
degenerate_faces, unused_vertices.  Numbers are JSON numbers; null marks
what does not apply.  Of several files, one that cannot be read gets an
error line on stderr, the others are reported, and the exit status is 1."""

_CONVERT = f"""\
Reads mesh files and writes them in another format, keeping their objects
apart where the format can (OBJ, glTF).  Reads {_suffixes(READ_FORMATS)};
writes {_suffixes(WRITE_FORMATS)}.

  quarvel convert IN OUT
      one file, in the format OUT's suffix names; OUT may be IN itself
  quarvel convert IN... --to FORMAT [--out DIR] [--recursive]
      every file given, and every mesh file in each folder given (with
      --recursive, in its subfolders too), converted in parallel into DIR
      or beside each input.  In DIR, files keep the folders they have below
      the folder given, or below the folder that the files given share (so
      a/x.obj and b/x.obj become DIR/a/x.FORMAT and DIR/b/x.FORMAT); with
      --flatten, every file goes directly into DIR.

A warning names each kind of data the target format cannot hold (texture
coordinates, normals, polygons, objects), with counts."""

_CONVERT_EPILOG = """\
Prints 'wrote OUT: ...' for one file; for several, one summary line
(converted N of M files), with the reason for each file that failed on
stderr, and exits with status 1 if any failed.  A file is replaced only
once its new content is complete.  A progress line shows on a terminal
when the work takes more than a second."""

_VIEW_EPILOG = """\
Prints the path of the page written."""

_DEMO_EPILOG = """\
Prints a table of the meshes (vertices, faces, area, validity), the time
taken to build them, and the files written: scene.glb, scene.obj and
gallery.png, drawn by quarvel's own rasteriser."""


def _parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = _Parser(
        prog="quarvel",
        description=_MAIN,
        epilog=_MAIN_EPILOG,
        formatter_class=raw,
        suggest_on_error=True,
    )
    parser.add_argument("-V", "--version", action=_Version)
    sub = parser.add_subparsers(
        dest="command", required=True, parser_class=_Parser, title="commands", metavar="COMMAND"
    )

    def command(name: str, summary: str, description: str, epilog: str) -> argparse.ArgumentParser:
        p: argparse.ArgumentParser = sub.add_parser(
            name,
            help=summary,
            description=description,
            epilog=epilog,
            formatter_class=raw,
            suggest_on_error=True,
        )
        return p

    make = command(
        "make",
        "build a primitive and write it to a file",
        "Builds a primitive shape and writes it to a file, in the format the file's\nsuffix names.",
        _MAKE_EPILOG,
    )
    shapes = make.add_subparsers(
        dest="shape", required=True, parser_class=_Parser, title="shapes", metavar="SHAPE"
    )
    for shape, (what, params, _) in SHAPES.items():
        p = shapes.add_parser(
            shape,
            help=what,
            formatter_class=raw,
            epilog=_MAKE_EPILOG,
            description=f"Builds {what} and writes it to the file -o names.",
        )
        for param in params:
            if param.kind is int:
                text = f"a whole number, at least {param.least} (default {param.default})"
            else:
                text = f"a positive number (default {param.default})"
            p.add_argument(
                param.flag,
                dest=param.name,
                type=param.kind,
                default=param.default,
                metavar="N" if param.kind is int else "X",
                help=text,
            )
        p.add_argument(
            "-o",
            "--output",
            required=True,
            metavar="FILE",
            help=f"the file to write ({_suffixes(WRITE_FORMATS)})",
        )
        p.add_argument(
            "-q",
            "--quiet",
            action="store_true",
            help="print only errors and warnings; no progress line",
        )
        p.set_defaults(run=_make)

    info = command("info", "report what mesh files hold", _INFO, _INFO_EPILOG)
    info.add_argument("files", nargs="+", metavar="FILE", help="mesh files")
    info.add_argument("--json", action="store_true", help="print one JSON object")
    info.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    info.set_defaults(run=_info)

    convert = command("convert", "convert mesh files to another format", _CONVERT, _CONVERT_EPILOG)
    convert.add_argument(
        "inputs",
        nargs="+",
        metavar="PATH",
        help="IN OUT, or files and folders to convert with --to",
    )
    convert.add_argument(
        "--to",
        type=str.lower,
        choices=WRITE_FORMATS,
        metavar="FORMAT",
        help=f"the format to write: {', '.join(WRITE_FORMATS)}",
    )
    convert.add_argument(
        "--out",
        metavar="DIR",
        help="the folder to write into (made if missing; default: beside each input)",
    )
    convert.add_argument(
        "-r",
        "--recursive",
        action="store_true",
        help="convert the files in the folders' subfolders too",
    )
    convert.add_argument(
        "--flatten",
        action="store_true",
        help="write every file directly into --out, without the folders it came from",
    )
    convert.add_argument("--ascii", action="store_true", help="write PLY or STL as text")
    convert.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="print only errors and warnings; no progress line",
    )
    convert.set_defaults(run=_convert)

    view = command(
        "view",
        "show mesh files in 3D in the web browser",
        "Writes an HTML page that shows the meshes of the files in 3D, and opens "
        "it in the\nweb browser.",
        _VIEW_EPILOG,
    )
    view.add_argument("files", nargs="+", metavar="FILE", help="mesh files")
    view.add_argument("--no-browser", action="store_true", help="write the page without opening it")
    view.add_argument(
        "-o",
        "--output",
        metavar="PAGE",
        help="the page to write (default: view.html in a new temporary folder)",
    )
    view.set_defaults(run=_view)

    demo = command(
        "demo",
        "build a scene of every shape, write it and a gallery",
        "Builds every primitive, an extruded and rotated composite and a join of "
        "two tori,\nand writes them, with a rendered contact sheet, into a folder.",
        _DEMO_EPILOG,
    )
    demo.add_argument(
        "--out",
        default="quarvel-demo",
        metavar="DIR",
        help="the folder to write into (default quarvel-demo)",
    )
    demo.set_defaults(run=_demo)
    return parser


class _names_as_given:
    """File names that are not UTF-8 reach Python as lone surrogates, which
    a UTF-8 stdout refuses: for the command's duration they are written as
    the bytes they came from, as ls writes them."""

    def __enter__(self) -> None:
        self.errors = getattr(sys.stdout, "errors", None)
        if self.errors == "strict" and hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="surrogateescape")

    def __exit__(self, *exc: object) -> None:
        if self.errors == "strict" and hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="strict")


def _one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        where = f"{error.filename}: " if error.filename is not None else ""
        text = f"{where}{error.strerror}"
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default ``sys.argv[1:]``) and returns
    the exit status."""
    args_given = sys.argv[1:] if argv is None else list(argv)
    try:
        parser = _parser()
        if not args_given:
            parser.print_help()
            return 0
        try:
            args = parser.parse_args(args_given)
        except SystemExit as e:  # --help and --version
            return e.code if isinstance(e.code, int) else 0
        with warnings.catch_warnings(), _names_as_given():
            warnings.showwarning = _warn
            return int(args.run(args))
    except UsageError as e:
        print(e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("quarvel: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # a reader such as `head` stopped early: not an error of ours
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except OSError, ValueError:
            pass
        return 1
    except Exception as e:  # one line, never a traceback
        print(f"quarvel: {_one_line(e)}", file=sys.stderr)
        return 1
