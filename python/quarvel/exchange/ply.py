r"""Stanford PLY, ASCII and binary of either byte order: polygons of any size,
normals (``nx ny nz``), texture coordinates (``s t``, ``u v``,
``texture_u texture_v``), vertex colours (``red green blue`` and maybe
``alpha``, as bytes, shorts or floats; written as four bytes), triangle
strips, and the mesh's name as a
``comment name`` line.  Written as binary little-endian unless
``ascii=True``; several meshes are joined into one.

A PLY header is ASCII (plyfile, for one, refuses any other byte), so the
name is written with Python-style escapes: ``\\`` for a backslash and
``\xNN``, ``\uNNNN`` or ``\UNNNNNNNN`` for a control character or one
beyond ASCII; reading undoes them, and reads the raw UTF-8 that other
writers may put there as it is."""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path
from typing import Any

from _quarvel_core import Mesh

from .. import _exchange
from ..attributes import get_colors
from ._common import (
    MeshSoup,
    RecordsRead,
    census,
    native_reader,
    records_from_native,
    warn_short_count,
    warn_short_faces,
    write_records,
)

_ESCAPE = re.compile(r"\\(\\|x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8})")


def escape_name(name: str) -> str:
    """`name` in printable ASCII, every other character escaped."""
    if name.isascii() and name.isprintable() and "\\" not in name:
        return name
    out = []
    for ch in name:
        c = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif 0x20 <= c < 0x7F:
            out.append(ch)
        elif c < 0x100:
            out.append(f"\\x{c:02x}")
        elif c < 0x10000:
            out.append(f"\\u{c:04x}")
        else:
            out.append(f"\\U{c:08x}")
    return "".join(out)


def unescape_name(text: str) -> str:
    """The name that `escape_name` gave `text`; a backslash that starts no
    escape stays as it is, and an escape of no character (a surrogate, or
    beyond U+10FFFF) reads as U+FFFD, as bytes that are not UTF-8 do."""
    if "\\" not in text:
        return text

    def one(m: re.Match[str]) -> str:
        code = m.group(1)
        if code == "\\":
            return "\\"
        c = int(code[1:], 16)
        return chr(c) if c <= 0x10FFFF and not 0xD800 <= c < 0xE000 else "\ufffd"

    return _ESCAPE.sub(one, text)


def write_ply(soup: MeshSoup, *, ascii: bool = False, **options: Any) -> list[Any]:
    warn_short_faces(soup, "PLY")
    return [
        _exchange.write_ply(
            soup.positions,
            soup.normals,
            soup.uvs,
            soup.indices,
            soup.offsets,
            [(escape_name(o.name), o.first_face, o.first_vertex) for o in soup.objects[:1]],
            not ascii,
            soup.colors,
        )
    ]


def write_ply_records(mesh: Mesh, *, ascii: bool = False, **options: Any) -> list[Any]:
    """`write_ply` of one mesh, read from its records in place, and sent to
    the file a piece at a time, never whole in memory."""
    objects = [(escape_name(mesh.name), 0, 0)]
    colors = get_colors(mesh)
    short, counts = census(mesh)
    warn_short_count(short, "PLY")

    def stream(fd: int, durable: bool) -> None:
        # the entries are checked again as they are written: the mesh may
        # have changed meanwhile
        write_records(
            mesh, _exchange.write_ply_records, objects, not ascii, fd, durable, colors, counts
        )

    return [stream]


_read_native: Callable[[bytes, Path], MeshSoup] = native_reader(_exchange.read_ply)


def read_ply(data: bytes, path: Path) -> MeshSoup:
    soup = _read_native(data, path)
    soup.objects = [replace(o, name=unescape_name(o.name)) for o in soup.objects]
    return soup


def load_ply_records(data: bytes, path: Path, mesh: Mesh) -> RecordsRead:
    """Fills `mesh` as `read_ply` and the mesh made of its soup would."""
    read = records_from_native(_exchange.read_ply_records(mesh, data), mesh)
    read.objects = [replace(o, name=unescape_name(o.name)) for o in read.objects]
    return read


ply_loaders = {"ply": read_ply}
ply_record_loaders = {"ply": load_ply_records}
ply_exporters = {"ply": write_ply}
ply_record_exporters = {"ply": write_ply_records}
