"""STL, binary or ASCII: triangles only, so polygons are triangulated on
writing; corners at the same position are merged on reading.  Several solids
of an ASCII file are kept apart by ``load_all``."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from _quarvel_core import Mesh

from .. import _exchange
from ._common import (
    MeshSoup,
    RecordsRead,
    SoupObject,
    decode_name,
    native_reader,
    warn_short_count,
    warn_short_faces,
    write_records,
)


def write_stl(soup: MeshSoup, *, ascii: bool = False, **options: Any) -> list[Any]:
    warn_short_faces(soup, "STL")
    return [
        _exchange.write_stl(
            soup.positions,
            soup.indices,
            soup.offsets,
            [(o.name, o.first_face, o.first_vertex) for o in soup.objects],
            not ascii,
        )
    ]


def write_stl_records(mesh: Mesh, *, ascii: bool = False, **options: Any) -> list[Any]:
    """`write_stl` of one mesh, read from its records in place."""
    out, short = write_records(mesh, _exchange.write_stl_records, [(mesh.name, 0, 0)], not ascii)
    warn_short_count(short, "STL")
    return [out]


def load_stl_records(data: bytes, path: Path, mesh: Mesh) -> RecordsRead:
    """Fills `mesh` from an STL file's bytes, as ``read_stl`` and the mesh
    made of its soup would be, without the soup."""
    objects, skipped = _exchange.read_stl_records(mesh, data)
    return RecordsRead(
        objects=[SoupObject(decode_name(n), int(f), int(v)) for n, f, v in objects],
        skipped_faces=int(skipped),
    )


stl_loaders = {"stl": native_reader(_exchange.read_stl)}
stl_record_loaders = {"stl": load_stl_records}
stl_exporters = {"stl": write_stl}
stl_record_exporters = {"stl": write_stl_records}
