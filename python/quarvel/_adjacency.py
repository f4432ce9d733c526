"""Faces that share an edge, in time and memory proportional to the
number of pairs found (n log n): many faces on one edge (a fan of 4000
triangles around one hinge) make every one of them a neighbour of every
other, and nothing more."""

from __future__ import annotations

import numpy as np

__all__ = ["face_adjacency"]


def face_adjacency(
    face_indices: np.ndarray, face_offsets: np.ndarray, vertex_count: int
) -> tuple[np.ndarray, np.ndarray]:
    """Faces that share an edge (a pair of vertex entries, either way round)
    as CSR arrays ``(offsets, faces)``: int64 offsets of m + 1 values and the
    int32 neighbours of each face, each once, ascending, never the face
    itself.  Edges join consecutive entries of a face (the last to the
    first); an edge from a vertex to itself joins nothing.  The entries must
    already be checked against `vertex_count`."""
    indices = np.asarray(face_indices, np.int64)
    offsets = np.asarray(face_offsets, np.int64)
    m = len(offsets) - 1
    sizes = np.diff(offsets)
    face = np.repeat(np.arange(m, dtype=np.int64), sizes)
    following = np.arange(1, len(indices) + 1, dtype=np.int64)
    ends = offsets[1:][sizes > 0] - 1
    following[ends] = offsets[:-1][sizes > 0]
    u, v = indices, indices[following]
    keep = (u != v) & (sizes[face] >= 2)
    u, v, face = u[keep], v[keep], face[keep]
    key = np.minimum(u, v) * (vertex_count + 1) + np.maximum(u, v)
    order = np.argsort(key, kind="stable")
    key, face = key[order], face[order]
    # Runs of one edge: each member pairs with every later member of its run.
    starts = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1])))
    run_end = np.repeat(np.append(starts[1:], len(key)), np.diff(np.append(starts, len(key))))
    later = run_end - np.arange(len(key)) - 1
    total = int(later.sum())
    first = np.repeat(np.arange(len(key)), later)
    second = np.arange(total, dtype=np.int64) - np.repeat(np.cumsum(later) - later, later)
    second += first + 1
    a, b = face[first], face[second]
    del first, second
    apart = a != b
    a, b = a[apart], b[apart]
    both = np.concatenate([a * m + b, b * m + a])
    del a, b
    both.sort()  # by face, then by neighbour
    if len(both):
        both = both[np.concatenate(([True], both[1:] != both[:-1]))]
    out = np.searchsorted(both, np.arange(m + 1, dtype=np.int64) * m)
    if m:
        np.remainder(both, m, out=both)
    return out.astype(np.int64), both.astype(np.int32)
