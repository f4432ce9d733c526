"""Wavefront OBJ: polygons, texture coordinates and normals per corner,
vertex colours (the common extension ``v x y z r g b``, floats in [0, 1],
with a fourth component when an alpha is not 1), and named objects
(``o``).

Reading splits a position into several vertices where its corners give it
different normals or texture coordinates (hard edges, uv seams), and keeps
one vertex where they agree; ``quarvel.weld`` merges split vertices back.
Faces of one or two corners are written as ``p`` and ``l`` elements and read
back as such.  A file in UTF-16 or UTF-32 with a byte order mark (what
PowerShell's ``>`` writes) is read as the text it holds; a file without a
single OBJ statement among lines of text is not an OBJ file, and is refused
(one of comments alone is an empty OBJ, as the writer gives for no meshes).
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

from _quarvel_core import Mesh

from .. import _exchange
from ..attributes import get_colors
from ._common import (
    MeshFileError,
    MeshSoup,
    checked_records,
    soup_from_native,
    write_records,
)
from .mtl import obj_materials, with_library

# Longest first: UTF-32's little-endian mark starts like UTF-16's.
_MARKS = [
    (b"\xff\xfe\x00\x00", "UTF-32-LE"),
    (b"\x00\x00\xfe\xff", "UTF-32-BE"),
    (b"\xff\xfe", "UTF-16-LE"),
    (b"\xfe\xff", "UTF-16-BE"),
]
# A statement of the OBJ format, geometry or not, at the start of a line.
_STATEMENT = re.compile(
    rb"^[ \t]*(?:v|vt|vn|vp|f|p|l|o|g|s|mg|mtllib|usemtl|cstype|deg|curv|curv2|surf)(?:[ \t\r]|$)",
    re.MULTILINE,
)
# A line with something on it besides a comment.
_TEXT = re.compile(rb"^[ \t]*[^#\s]", re.MULTILINE)


def read_obj(data: bytes, path: Path) -> MeshSoup:
    for mark, codec in _MARKS:
        if data.startswith(mark):
            try:
                data = data[len(mark) :].decode(codec).encode("utf-8")
            except UnicodeDecodeError as e:
                raise MeshFileError(
                    f"byte {e.start + len(mark)}: the file is marked as {codec} text, but is not"
                ) from None
            break
    parsed = _exchange.read_obj(data)
    soup = soup_from_native(parsed)
    if parsed["material_statements"]:
        soup.materials, soup.material_indices = obj_materials(
            parsed["material_statements"], path, soup.face_count, soup.notes
        )
    empty = not (soup.vertex_count or soup.face_count or soup.objects)
    if empty and _TEXT.search(data) and not _STATEMENT.search(data):
        raise MeshFileError("not an OBJ file: none of its lines is an OBJ statement (v, f, o, ...)")
    return soup


def write_obj(soup: MeshSoup, **options: Any) -> list[Any]:
    text = _exchange.write_obj(
        soup.positions,
        soup.normals,
        soup.uvs,
        soup.indices,
        soup.offsets,
        [(o.name, o.first_face, o.first_vertex) for o in soup.objects],
        soup.colors,
    )
    if soup.material_indices is None and not soup.materials:
        return [text]
    return with_library(text, soup, options.get("path"), options.get("beside"))


def write_obj_records(mesh: Mesh, **options: Any) -> list[Any]:
    """`write_obj` of one mesh, read from its records in place, and sent to
    the file a piece at a time, never whole in memory."""
    checked_records(mesh)
    objects = [(mesh.name, 0, 0)]
    colors = get_colors(mesh)

    def stream(fd: int, durable: bool) -> None:
        # the entries are checked again: the mesh may have changed meanwhile
        write_records(mesh, _exchange.write_obj_records, objects, fd, durable, colors)

    return [stream]


obj_loaders = {"obj": read_obj}
obj_exporters = {"obj": write_obj}
obj_record_exporters = {"obj": write_obj_records}
