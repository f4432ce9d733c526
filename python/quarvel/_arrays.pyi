from collections.abc import Buffer

import numpy as np

from _quarvel_core import Mesh

def write_field(mesh: Mesh, field: int, data: Buffer, /) -> None: ...
def build(
    mesh: Mesh,
    positions: Buffer,
    vertex_count: int,
    indices: Buffer,
    entries: int,
    offsets: Buffer,
    face_count: int,
    normals: Buffer | None = None,
    uvs: Buffer | None = None,
) -> None: ...
def snapshot(
    mesh: Mesh, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, tuple[int, int] | None]: ...
def records(mesh: Mesh, /) -> tuple[bytes, np.ndarray, np.ndarray, np.ndarray]: ...
def restore(
    mesh: Mesh, vertices: bytes, indices: Buffer, offsets: Buffer, normals: Buffer, /
) -> None: ...
def copy_into(dst: Mesh, src: Mesh, /) -> None: ...
def cell_starts(cells: Buffer, /) -> np.ndarray: ...

class VertexField:
    def __buffer__(self, flags: int, /) -> memoryview: ...

def vertex_field(mesh: Mesh, field: int, /) -> VertexField: ...
