"""Object File Format (OFF, and NOFF, STOFF, COFF on reading): polygons of
any size.  Written as plain OFF, positions and faces only, which every reader
understands, or as COFF with vertex colours (four bytes each; read as bytes
when every colour value is a whole number and some pass 1, else as floats);
normals are computed again on reading.  Several meshes are
joined into one; the format has no names."""

from __future__ import annotations

from typing import Any

from _quarvel_core import Mesh

from .. import _exchange
from ..attributes import get_colors
from ._common import (
    MeshSoup,
    checked_records,
    native_reader,
    native_record_loader,
    warn_short_count,
    warn_short_faces,
    write_records,
)


def write_off(soup: MeshSoup, **options: Any) -> list[Any]:
    warn_short_faces(soup, "OFF")
    return [
        _exchange.write_off(soup.positions, None, None, soup.indices, soup.offsets, soup.colors)
    ]


def write_off_records(mesh: Mesh, **options: Any) -> list[Any]:
    """`write_off` of one mesh, read from its records in place, and sent to
    the file a piece at a time, never whole in memory."""
    warn_short_count(checked_records(mesh), "OFF")
    colors = get_colors(mesh)

    def stream(fd: int, durable: bool) -> None:
        # the entries are checked again: the mesh may have changed meanwhile
        write_records(mesh, _exchange.write_off_records, colors, fd, durable)

    return [stream]


off_loaders = {"off": native_reader(_exchange.read_off)}
off_record_loaders = {"off": native_record_loader(_exchange.read_off_records)}
off_exporters = {"off": write_off}
off_record_exporters = {"off": write_off_records}
