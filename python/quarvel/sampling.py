"""Points on a mesh's surface: uniform by area, and Poisson-disk (no two
closer than a radius), each with its face, the vertices of the triangle of
the face it lies on, their barycentric weights, and the vertices' normals
uvs and colours interpolated there."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _exchange, _spatial
from .arrays import checked_arrays
from .attributes import get_colors

__all__ = ["SurfaceSamples", "sample_surface", "sample_poisson"]


class SurfaceSamples(NamedTuple):
    point: np.ndarray
    """(n, 3) float64 points."""
    face: np.ndarray
    """(n,) int64 face of each point."""
    vertices: np.ndarray
    """(n, 3) int32 vertices of the triangle of the face it lies on."""
    barycentric: np.ndarray
    """(n, 3) float64 weights of those vertices."""
    normal: np.ndarray
    """(n, 3) float64 vertex normals interpolated (unit; zero where they cancel)."""
    uv: np.ndarray
    """(n, 3) float64 uvs interpolated."""
    color: np.ndarray | None = None
    """(n, 4) float64 RGBA vertex colours interpolated, or None when the mesh
    has no colours."""


def _triangles(mesh: Mesh, what: str) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    a = checked_arrays(mesh, what)
    tris, face_of, _ = _exchange.triangulate(a.positions, a.face_indices, a.face_offsets)
    p = a.positions.astype(np.float64)
    t = p[tris]
    area = 0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1)
    area[~np.isfinite(area)] = 0
    if not area.sum() > 0:
        raise ValueError(f"{what}: mesh {mesh.name!r} has no faces with area to sample")
    return tris, face_of, area, p


def _samples(
    mesh: Mesh,
    tris: np.ndarray,
    face_of: np.ndarray,
    p: np.ndarray,
    pick: np.ndarray,
    rng: np.random.Generator,
) -> SurfaceSamples:
    r1, r2 = rng.random(len(pick)), rng.random(len(pick))
    s = np.sqrt(r1)
    w = np.stack([1 - s, s * (1 - r2), s * r2], axis=1)
    corners = tris[pick]
    a = checked_arrays(mesh)
    point = np.einsum("ij,ijk->ik", w, p[corners])
    normal = np.einsum("ij,ijk->ik", w, a.normals[corners].astype(np.float64))
    length = np.linalg.norm(normal, axis=1, keepdims=True)
    normal = np.divide(normal, length, out=np.zeros_like(normal), where=length > 0)
    uv = np.einsum("ij,ijk->ik", w, a.uvs[corners].astype(np.float64))
    colors = get_colors(mesh)
    color = None
    if colors is not None:
        color = np.einsum("ij,ijk->ik", w, colors[corners].astype(np.float64))
    return SurfaceSamples(point, face_of[pick], corners.astype(np.int32), w, normal, uv, color)


def sample_surface(mesh: Mesh, count: int, *, seed: int | None = None) -> SurfaceSamples:
    """`count` points spread uniformly over the surface by area (faces split
    into triangles as ``triangulate`` splits them), from a random generator
    seeded with `seed`."""
    count = int(count)
    if count < 0:
        raise ValueError(f"sample_surface: count must be 0 or more, got {count}")
    if mesh.face_count == 0:
        raise ValueError(f"sample_surface: mesh {mesh.name!r} has no faces")
    tris, face_of, area, p = _triangles(mesh, "sample_surface")
    rng = np.random.default_rng(seed)
    cumulative = np.cumsum(area)
    pick = np.searchsorted(cumulative, rng.random(count) * cumulative[-1], side="right")
    pick = np.minimum(pick, len(area) - 1)
    return _samples(mesh, tris, face_of, p, pick, rng)


def sample_poisson(
    mesh: Mesh, radius: float, *, seed: int | None = None, oversample: int = 8
) -> SurfaceSamples:
    """Points on the surface no two of which are closer than `radius`
    (straight-line distance), by sample elimination: `oversample` times as
    many uniform samples as discs of that radius would cover the surface,
    taken in random order and kept when no kept point lies within the
    radius.  The result covers the surface evenly, without the clumps of
    uniform sampling."""
    radius = float(radius)
    if not (np.isfinite(radius) and radius > 0):
        raise ValueError(f"sample_poisson: radius must be a positive number, got {radius!r}")
    if mesh.face_count == 0:
        raise ValueError(f"sample_poisson: mesh {mesh.name!r} has no faces")
    tris, face_of, area, p = _triangles(mesh, "sample_poisson")
    total = float(area.sum())
    wanted = int(oversample * total / (np.pi * radius * radius / 4)) + 16
    if wanted > 50_000_000:
        raise ValueError(
            f"sample_poisson: radius {radius!r} is too small for a surface of area {total:.6g}"
        )
    rng = np.random.default_rng(seed)
    cumulative = np.cumsum(area)
    pick = np.minimum(
        np.searchsorted(cumulative, rng.random(wanted) * cumulative[-1], side="right"),
        len(area) - 1,
    )
    candidates = _samples(mesh, tris, face_of, p, pick, rng)
    idx = _spatial.eliminate_within(candidates.point, radius)
    c = candidates
    color = None if c.color is None else c.color[idx]
    return SurfaceSamples(
        c.point[idx],
        c.face[idx],
        c.vertices[idx],
        c.barycentric[idx],
        c.normal[idx],
        c.uv[idx],
        color,
    )
