from collections.abc import Buffer

import numpy as np

from _quarvel_core import Mesh

def write_field(mesh: Mesh, field: int, data: Buffer, /) -> None: ...
def build(name: str, positions: Buffer, vertex_count: int, indices: Buffer, entries: int,
          offsets: Buffer, face_count: int, /) -> Mesh: ...
def snapshot(mesh: Mesh, /) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                   tuple[int, int] | None]: ...
