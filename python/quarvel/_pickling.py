"""Pickling of meshes and vectors, the core's classes included: registered
with copyreg when the package is imported, without adding a member to the
core's classes.  A mesh pickles as its name, its vertex records as raw bytes,
and its faces and face normals as arrays, so a copy is exact."""

import copyreg
from typing import Any

import _quarvel_core as _core

from . import _arrays


def reduce_mesh(mesh: _core.Mesh, extra: dict[str, Any] | None = None) -> tuple[Any, ...]:
    vertices, indices, offsets, normals = _arrays.records(mesh)
    state: tuple[Any, ...] = (mesh.name, vertices, indices, offsets, normals)
    if extra is not None:  # a quarvel.Mesh's colours, material indices and materials
        state += (extra,)
    return (rebuild_mesh, (type(mesh), state))


def rebuild_mesh(cls: type[_core.Mesh], state: tuple[Any, ...]) -> _core.Mesh:
    import numpy as np

    name, vertices, indices, offsets, normals = state[:5]
    mesh = cls.__new__(cls)
    _core.Mesh.__init__(mesh, name)
    _arrays.restore(
        mesh,
        vertices,
        np.asarray(indices, np.int32),
        np.asarray(offsets, np.int64),
        np.asarray(normals, np.float32),
    )
    if len(state) > 5 and state[5] is not None:
        from .attributes import restore

        restore(mesh, state[5])
    return mesh


def _reduce_vector(v: _core.Vector3) -> tuple[Any, ...]:
    return (_core.Vector3, (v.x, v.y, v.z))


copyreg.pickle(_core.Mesh, reduce_mesh)
copyreg.pickle(_core.Vector3, _reduce_vector)
