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
from ._assets import attach_table
from ._common import (
    MeshFileError,
    MeshSoup,
    RecordsRead,
    checked_records,
    records_from_native,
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


def _utf8(data: bytes) -> bytes:
    """The text of a file with a byte order mark in UTF-8; any other as it is."""
    for mark, codec in _MARKS:
        if data.startswith(mark):
            try:
                return data[len(mark) :].decode(codec).encode("utf-8")
            except UnicodeDecodeError as e:
                raise MeshFileError(
                    f"byte {e.start + len(mark)}: the file is marked as {codec} text, but is not"
                ) from None
    return data


def _refuse_other_text(data: bytes, empty: bool) -> None:
    """Refuses text without an OBJ statement that gave nothing."""
    if empty and _TEXT.search(data) and not _STATEMENT.search(data):
        raise MeshFileError("not an OBJ file: none of its lines is an OBJ statement (v, f, o, ...)")


def read_obj(data: bytes, path: Path) -> MeshSoup:
    data = _utf8(data)
    parsed = _exchange.read_obj(data)
    soup = soup_from_native(parsed)
    if parsed["material_statements"]:
        soup.materials, soup.material_indices = obj_materials(
            parsed["material_statements"], path, soup.face_count, soup.notes
        )
    _refuse_other_text(data, not (soup.vertex_count or soup.face_count or soup.objects))
    return soup


def load_obj_records(data: bytes, path: Path, mesh: Mesh) -> RecordsRead:
    """Fills `mesh` as `read_obj` and the mesh made of its soup would."""
    data = _utf8(data)
    parsed = _exchange.read_obj_records(mesh, data)
    read = records_from_native(parsed, mesh)
    if parsed["material_statements"]:
        materials, idx = obj_materials(
            parsed["material_statements"], path, mesh.face_count, read.notes
        )
        attach_table(mesh, materials, idx)
    _refuse_other_text(data, not (mesh.vertex_count or mesh.face_count or read.objects))
    return read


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
obj_record_loaders = {"obj": load_obj_records}
obj_exporters = {"obj": write_obj}
obj_record_exporters = {"obj": write_obj_records}
