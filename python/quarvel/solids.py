"""Solids: the convex hull of a mesh or of points, and the mass properties
(volume, centre of mass, inertia tensor) of a closed mesh."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from _quarvel_core import Mesh

from . import _spatial
from .arrays import checked_arrays, from_numpy
from .geometry import volume
from .mesh import Mesh as QMesh

__all__ = ["MassProperties", "convex_hull", "mass_properties"]


def convex_hull(source: Mesh | Any) -> QMesh:
    """The convex hull of a mesh's vertices (NaN positions left out) or of
    an (n, 3) array of points, as a new closed mesh of triangles wound
    outwards, its vertices the points on the hull (points within rounding
    of a hull face are left out of it).  Raises ValueError for points that
    span no volume (fewer than four, or all on a line or in a plane)."""
    if isinstance(source, Mesh):
        p = checked_arrays(source, "convex_hull").positions.astype(np.float64)
        p = p[np.isfinite(p).all(axis=1)]
        name = f"{source.name} hull"
    else:
        a = np.asarray(source)
        if a.dtype.kind not in "fiu":
            raise TypeError(f"convex_hull: expected an (n, 3) float array, got dtype {a.dtype}")
        if a.ndim != 2 or a.shape[1] != 3:
            raise ValueError(f"convex_hull: expected an array of shape (n, 3), got shape {a.shape}")
        p = np.ascontiguousarray(a, dtype=np.float64)
        finite = np.isfinite(p).all(axis=1)
        if not finite.all():
            row = int(np.flatnonzero(~finite)[0])
            raise ValueError(f"convex_hull: point {row} is not finite ({p[row].tolist()})")
        name = "Hull"
    try:
        triangles = _spatial.convex_hull(p)
    except ValueError as e:
        raise ValueError(f"convex_hull: {e} ({len(p)} points)") from None
    used, remap = np.unique(triangles, return_inverse=True)
    return from_numpy(p[used], remap.reshape(-1, 3).astype(np.int32), name)


class MassProperties(NamedTuple):
    volume: float
    """The enclosed volume."""
    mass: float
    """volume x density."""
    center_of_mass: np.ndarray
    """(3,) float64 centre of mass (of uniform density)."""
    inertia: np.ndarray
    """(3, 3) float64 inertia tensor about the centre of mass, in the
    mesh's axes (mass x length squared)."""


def mass_properties(mesh: Mesh, density: float = 1.0) -> MassProperties:
    """The volume, mass, centre of mass and inertia tensor of the solid a
    closed, consistently wound mesh encloses, of uniform `density`, in
    double precision (each face fanned from its first corner, exact for
    planar faces), whichever way the mesh is wound.  Raises ValueError for a
    mesh that encloses no volume, as ``volume`` does."""
    density = float(density)
    if not (np.isfinite(density) and density > 0):
        raise ValueError(f"mass_properties: density must be a positive number, got {density!r}")
    if mesh.face_count == 0:
        raise ValueError(f"mass_properties: mesh {mesh.name!r} has no faces")
    volume(mesh)  # raises for an open, non-manifold or inconsistently wound mesh
    signed, centre, inertia = _spatial.mass_properties(mesh)
    if signed < 0:  # wound inwards: every integral changes sign
        signed, inertia = -signed, -inertia
    return MassProperties(float(signed), float(signed) * density, centre, inertia * density)
