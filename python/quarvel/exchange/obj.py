"""Wavefront OBJ: polygons, texture coordinates and normals per corner, and
named objects (``o``).

Reading splits a position into several vertices where its corners give it
different normals or texture coordinates (hard edges, uv seams), and keeps
one vertex where they agree; ``quarvel.weld`` merges split vertices back.
Faces of one or two corners are written as ``p`` and ``l`` elements and read
back as such.
"""

from __future__ import annotations

from typing import Any

from .. import _exchange
from ._common import MeshSoup, native_reader


def write_obj(soup: MeshSoup, **options: Any) -> list[Any]:
    return [
        _exchange.write_obj(
            soup.positions,
            soup.normals,
            soup.uvs,
            soup.indices,
            soup.offsets,
            [(o.name, o.first_face, o.first_vertex) for o in soup.objects],
        )
    ]


obj_loaders = {"obj": native_reader(_exchange.read_obj)}
obj_exporters = {"obj": write_obj}
