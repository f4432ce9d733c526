"""Stanford PLY, ASCII and binary of either byte order: polygons of any size,
normals (``nx ny nz``), texture coordinates (``s t``, ``u v``,
``texture_u texture_v``), triangle strips, and the mesh's name as a
``comment name`` line.  Written as binary little-endian unless
``ascii=True``; several meshes are joined into one."""

from __future__ import annotations

from typing import Any

from .. import _exchange
from ._common import MeshSoup, native_reader, warn_short_faces


def write_ply(soup: MeshSoup, *, ascii: bool = False, **options: Any) -> list[Any]:
    warn_short_faces(soup, "PLY")
    return [
        _exchange.write_ply(
            soup.positions,
            soup.normals,
            soup.uvs,
            soup.indices,
            soup.offsets,
            [(o.name, o.first_face, o.first_vertex) for o in soup.objects[:1]],
            not ascii,
        )
    ]


ply_loaders = {"ply": native_reader(_exchange.read_ply)}
ply_exporters = {"ply": write_ply}
