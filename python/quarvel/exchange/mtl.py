"""Wavefront material libraries (``.mtl``) and the materials of an OBJ file.

Reading keeps of each ``newmtl``: ``Kd`` (base colour), ``d`` or ``Tr``
(its alpha), ``Pm``/``Pr`` (metallic and roughness; without them an OBJ
material is not metallic), ``Ke`` (emissive), the textures ``map_Kd`` (base
colour), ``norm``/``map_Bump``/``bump`` (normal map, ``-bm`` its scale),
``map_Ke`` (emissive), ``map_Pr`` with ``map_Pm`` on the same file (glTF's
metallic-roughness texture), ``map_ao`` (occlusion) and ``map_d`` (kept as
an extra), and every other statement as it stands in ``Material.extras``.
Library and texture names are resolved as glTF uris are: a file in the
OBJ's folder or below, never outside it; a texture that cannot be read
leaves its slot empty with a warning.  A library that is not there at all
(OBJ files often travel without theirs) is passed over without one: the
materials that ``usemtl`` names are still made, plain white.

Writing gives ``<stem>.mtl`` beside the OBJ and copies every texture beside
it under a file name of its own.
"""

from __future__ import annotations

import os
import re
import warnings
from pathlib import Path
from typing import Any

import numpy as np

from ..materials import Material, Sampler, Texture, media_type_of
from ._beside import OutsideError, read_name, resolve

# Options of a map_ statement and how many values each takes (-o, -s, -t:
# up to three numbers).
_OPTIONS = {
    "-blendu": 1,
    "-blendv": 1,
    "-bm": 1,
    "-boost": 1,
    "-cc": 1,
    "-clamp": 1,
    "-imfchan": 1,
    "-mm": 2,
    "-texres": 1,
    "-type": 1,
    "-o": 3,
    "-s": 3,
    "-t": 3,
}
_NUMBER = re.compile(r"^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")


def _map(args: list[str]) -> tuple[str, dict[str, list[str]]]:
    """(file name, options) of a map_ statement's arguments."""
    options: dict[str, list[str]] = {}
    i = 0
    while i < len(args) and args[i].startswith("-") and args[i] in _OPTIONS:
        key, n = args[i], _OPTIONS[args[i]]
        i += 1
        values: list[str] = []
        while len(values) < n and i < len(args) - 1:
            if key in ("-o", "-s", "-t", "-mm") and not _NUMBER.match(args[i]):
                break
            values.append(args[i])
            i += 1
        options[key] = values
    return " ".join(args[i:]), options


def _float(args: list[str], default: float) -> float:
    try:
        return float(args[0])
    except IndexError, ValueError:
        return default


def _color(args: list[str]) -> tuple[float, float, float] | None:
    if args and args[0] in ("spectral", "xyz"):
        return None
    try:
        v = [float(x) for x in args[:3]]
    except ValueError:
        return None
    if len(v) == 1:
        v = v * 3
    return (v[0], v[1], v[2]) if len(v) == 3 else None


def read_mtl(
    text: bytes, document: Path, mtl_path: Path, notes: list[str], cache: dict[str, Texture]
) -> list[Material]:
    """The materials of a material library read from `mtl_path`; textures
    are read beside `document` (the OBJ) through `cache`, one Texture per
    file; what cannot be read is noted in `notes`."""
    out: list[Material] = []
    cur: Material | None = None
    raw: dict[str, Any] = {}

    def texture(name: str, what: str) -> Texture | None:
        name = name.replace("\\", "/")
        if name in cache:
            return cache[name]
        try:
            data = read_name(name, document, what, relative_to=mtl_path)
        except ValueError as e:
            notes.append(f"{e}; the texture was left out")
            return None
        tex = Texture(data, media_type_of(data, name), name=Path(name).name)
        cache[name] = tex
        return tex

    def finish() -> None:
        if cur is None:
            return
        pr, pm = raw.get("map_Pr"), raw.get("map_Pm")
        if pr is not None and pm is not None and pr == pm:
            cur.metallic_roughness_texture = texture(pr, f"material {cur.name!r}")
        else:
            for key, value in (("map_Pr", pr), ("map_Pm", pm)):
                if value is not None:
                    cur.extras[key] = value
        out.append(cur)

    for line in text.decode("utf-8", "replace").splitlines():
        parts = line.strip().split()
        if not parts or parts[0].startswith("#"):
            continue
        key, args = parts[0], parts[1:]
        if key == "newmtl":
            finish()
            cur = Material(" ".join(args), metallic=0.0)
            raw = {}
            continue
        if cur is None:
            continue
        what = f"material {cur.name!r}"
        if key == "Kd":
            c = _color(args)
            if c is not None:
                cur.base_color = (*c, cur.base_color[3])
        elif key == "d":
            cur.base_color = (*cur.base_color[:3], _float(args, 1.0))
        elif key == "Tr" and "d" not in raw:
            cur.base_color = (*cur.base_color[:3], 1.0 - _float(args, 0.0))
        elif key == "Pm":
            cur.metallic = _float(args, cur.metallic)
        elif key == "Pr":
            cur.roughness = _float(args, cur.roughness)
        elif key == "Ke":
            c = _color(args)
            if c is not None:
                cur.emissive = c
        elif key in ("map_Kd", "map_Ke", "map_ao", "norm", "map_Bump", "bump", "map_bump"):
            name, options = _map(args)
            if not name:
                continue
            tex = texture(name, what)
            if key == "map_Kd":
                cur.base_color_texture = tex
            elif key == "map_Ke":
                cur.emissive_texture = tex
            elif key == "map_ao":
                cur.occlusion_texture = tex
            elif cur.normal_texture is None or key == "norm":
                cur.normal_texture = tex
                if "-bm" in options:
                    cur.normal_scale = _float(options["-bm"], 1.0)
        elif key in ("map_Pr", "map_Pm"):
            raw[key] = _map(args)[0].replace("\\", "/")
        else:
            cur.extras[key] = " ".join(args)
        raw[key] = True if key not in raw else raw[key]
    finish()
    return out


def _number(x: float) -> str:
    return f"{x:.6g}"


def texture_files(
    materials: list[Material], stem: str, folder: Path | None = None
) -> dict[int, str]:
    """A file name for every texture of `materials` (by id), unique among
    them: the texture's own name when it is a plain file name, else one
    made from `stem`; never the name of another file in `folder` (one with
    the same bytes is the texture itself, and is written over)."""
    names: dict[int, str] = {}
    taken: dict[str, Texture] = {}
    for m in materials:
        for slot, tex in m.textures().items():
            if id(tex) in names:
                continue
            base = Path(tex.name).name if tex.name else ""
            if not base or not re.fullmatch(r"[\w.\- ]+", base) or base.startswith("."):
                base = f"{stem}_{slot.removesuffix('_texture')}{tex.extension}"
            name, k = base, 1
            while (name in taken and taken[name] != tex) or _other_file(folder, name, tex):
                k += 1
                name = f"{Path(base).stem}_{k}{Path(base).suffix}"
            taken[name] = tex
            names[id(tex)] = name
    return names


def _other_file(folder: Path | None, name: str, tex: Texture) -> bool:
    if folder is None:
        return False
    target = folder / name
    try:
        if target.is_symlink() or not target.is_file():
            return target.exists() or target.is_symlink()
        return target.stat().st_size != len(tex.data) or target.read_bytes() != tex.data
    except OSError:
        return True


def write_mtl(materials: list[Material], files: dict[int, str]) -> bytes:
    """The material library of `materials`, textures named by `files`."""
    lines = ["# quarvel material library"]
    for m in materials:
        r, g, b, a = m.base_color
        lines += ["", f"newmtl {m.name}"]
        lines.append(f"Kd {_number(r)} {_number(g)} {_number(b)}")
        lines.append(f"d {_number(a)}")
        lines.append(f"Pm {_number(m.metallic)}")
        lines.append(f"Pr {_number(m.roughness)}")
        if any(m.emissive):
            lines.append("Ke " + " ".join(_number(x) for x in m.emissive))
        for key, value in m.extras.items():
            if key not in ("Kd", "d", "Tr", "Pm", "Pr", "Ke", "newmtl") and not key.startswith(
                "map_"
            ):
                lines.append(f"{key} {value}".rstrip())
        if m.base_color_texture is not None:
            lines.append(f"map_Kd {files[id(m.base_color_texture)]}")
        if m.normal_texture is not None:
            name = files[id(m.normal_texture)]
            bm = f"-bm {_number(m.normal_scale)} " if m.normal_scale != 1.0 else ""
            lines += [f"norm {bm}{name}", f"map_Bump {bm}{name}"]
        if m.metallic_roughness_texture is not None:
            name = files[id(m.metallic_roughness_texture)]
            lines += [f"map_Pr -imfchan g {name}", f"map_Pm -imfchan b {name}"]
        if m.emissive_texture is not None:
            lines.append(f"map_Ke {files[id(m.emissive_texture)]}")
        if m.occlusion_texture is not None:
            lines.append(f"map_ao -imfchan r {files[id(m.occlusion_texture)]}")
    return ("\n".join(lines) + "\n").encode("utf-8")


# ------------------------------------------------------------- OBJ statements

# What ``usemtl`` names for faces without a material (as Blender's older
# exporter wrote it), unless a library defines a material of that name.
NO_MATERIAL = "(null)"


def obj_materials(
    statements: list[tuple[bool, bytes, int]], path: Path, face_count: int, notes: list[str]
) -> tuple[list[Material], np.ndarray | None]:
    """The materials an OBJ's ``mtllib`` statements name and the material
    index of each of its `face_count` faces from its ``usemtl`` statements
    (None when it has none), from the reader's (library?, words, faces
    before it) of each.  A ``usemtl`` naming a material no library has
    makes a plain white one of that name."""
    materials: list[Material] = []
    by_name: dict[str, int] = {}
    cache: dict[str, Texture] = {}
    uses: list[tuple[int, int]] = []  # (first face, material)
    for library, raw, first_face in statements:
        arg = raw.decode("utf-8", "replace")
        if library:
            for lib in _libraries(arg, path):
                if _missing(lib, path):
                    continue  # OBJ files often travel without theirs: usemtl still names them
                try:
                    text = read_name(lib, path, "material library")
                except ValueError as e:
                    notes.append(f"{e}; its materials were left out")
                    continue
                for mat in read_mtl(text, path, path.parent / lib, notes, cache):
                    if mat.name not in by_name:
                        by_name[mat.name] = len(materials)
                        materials.append(mat)
        elif arg == NO_MATERIAL and arg not in by_name:
            uses.append((int(first_face), -1))
        else:
            if arg not in by_name:
                by_name[arg] = len(materials)
                materials.append(Material(arg, metallic=0.0))
            uses.append((int(first_face), by_name[arg]))
    if not any(slot >= 0 for _, slot in uses):
        return materials, None
    idx = np.full(face_count, -1, np.int32)
    for (lo, slot), (hi, _) in zip(uses, uses[1:] + [(face_count, -1)]):
        idx[lo:hi] = slot
    return materials, idx


def _missing(name: str, document: Path) -> bool:
    try:
        return not os.path.lexists(resolve(name, document))
    except OutsideError:
        return False  # reading it says why it is refused


def _libraries(arg: str, path: Path) -> list[str]:
    """The file names of a mtllib statement: one name with spaces when such
    a file exists, else a name per word."""
    whole = arg.replace("\\", "/")
    if (path.parent / whole).is_file() or " " not in whole:
        return [whole]
    return whole.split()


def face_line_starts(buf: np.ndarray) -> np.ndarray:
    """Byte offsets of the face lines (f, l, p) of an OBJ text we wrote."""
    starts = np.concatenate([[0], np.flatnonzero(buf == 10) + 1])
    starts = starts[starts < len(buf) - 1]
    first, second = buf[starts], buf[starts + 1]
    face = ((first == ord("f")) | (first == ord("l")) | (first == ord("p"))) & (second == 32)
    out: np.ndarray = starts[face]
    return out


def with_usemtl(
    text: Any, material_indices: np.ndarray, names: list[str], library: str
) -> list[Any]:
    """The OBJ `text` we wrote (bytes or a uint8 array) with a ``mtllib``
    line and a ``usemtl`` line where the faces' material changes; faces
    without a material after others are under ``usemtl (null)``."""
    buf = np.frombuffer(text, np.uint8) if isinstance(text, bytes) else np.asarray(text, np.uint8)
    starts = face_line_starts(buf)
    idx = np.asarray(material_indices)
    if len(starts) != len(idx):
        raise ValueError("OBJ writer: the faces and the material indices differ in count")
    change: Any = np.flatnonzero(np.concatenate([[True], idx[1:] != idx[:-1]])) if len(idx) else []
    head = 0
    if len(buf) and buf[0] == ord("#"):  # after the comment at the top
        newline = np.flatnonzero(buf == 10)
        head = int(newline[0]) + 1 if len(newline) else len(buf)
    out: list[Any] = [buf[:head], f"mtllib {library}\n".encode()]
    at = head
    for f in change:
        k = int(idx[f])
        if k < 0 and f == 0:
            continue
        out.append(buf[at : starts[f]])
        out.append(f"usemtl {names[k] if k >= 0 else NO_MATERIAL}\n".encode())
        at = int(starts[f])
    out.append(buf[at:])
    return out


def as_material(m: Any) -> Material:
    """A Material of an entry of a materials list (a name alone makes a
    plain one)."""
    return m if isinstance(m, Material) else Material(str(getattr(m, "name", m)))


def _warn_lost(materials: list[Material], path: Path | None) -> None:
    """One DroppedDataWarning for what of `materials` a .mtl has no place
    for: samplers, alpha modes, uv sets other than the first."""
    from ._common import DroppedDataWarning, _listed, printable_path

    textures = {id(t): t for m in materials for t in m.textures().values()}.values()
    lost = []
    for count, what in (
        (sum(t.sampler != Sampler() for t in textures), "the samplers of {} textures"),
        (sum(t.uv_set != 0 for t in textures), "the uv sets of {} textures"),
        (sum(m.alpha_mode != "OPAQUE" for m in materials), "the alpha modes of {} materials"),
    ):
        if count:
            lost.append(what.format(count))
    if lost:
        warnings.warn(
            f"{printable_path(path or 'OBJ')}: OBJ has no place for {_listed(lost)}: "
            "they were not written",
            DroppedDataWarning,
            stacklevel=5,
        )


def with_library(
    text: Any, soup: Any, path: Path | None, beside: list[tuple[Path, bytes]] | None
) -> list[bytes]:
    """The OBJ `text` with its ``mtllib`` and ``usemtl`` lines; the material
    library and the textures to write beside `path` go to `beside`."""
    from ._assets import unique_names

    materials = [as_material(m) for m in soup.materials]
    _warn_lost(materials, path)
    names = unique_names(materials)
    stem = path.stem if path is not None else "materials"
    library = f"{stem}.mtl"
    files = texture_files(materials, stem, path.parent if path is not None else None)
    renamed = [Material(**{**m.__dict__, "name": n}) for m, n in zip(materials, names)]
    if beside is not None and path is not None:
        beside.append((path.with_name(library), write_mtl(renamed, files)))
        written: set[str] = set()
        for m in materials:
            for tex in m.textures().values():
                name = files[id(tex)]
                if name not in written:
                    written.add(name)
                    beside.append((path.with_name(name), tex.data))
    idx = soup.material_indices
    if idx is None:
        idx = np.full(soup.face_count, -1, np.int32)
    return with_usemtl(text, idx, names, library)
