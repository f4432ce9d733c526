"""Sections and slices: the polylines where a plane cuts a mesh (one plane
or many parallel ones, as printing layers), saved as SVG or as plain text,
turned into faces, and a mesh cut by a plane with its cut capped.

A corner that lies on a plane counts as above it, so a plane through
vertices cuts the surface once; the points where the plane crosses an edge
are computed from the edge's ends in a fixed order, so that the faces on
either side (across a uv seam too) agree on them exactly.
"""

from __future__ import annotations

import html
import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from _quarvel_core import Mesh

from . import _spatial
from .arrays import Polygons, checked_arrays, from_numpy, set_normals, set_uvs
from .mesh import Mesh as QMesh

__all__ = ["Section", "section", "sections", "slice_plane"]


def _plane(origin: Any, normal: Any) -> tuple[np.ndarray, np.ndarray]:
    o = np.asarray(origin, np.float64).reshape(-1)
    n = np.asarray(normal, np.float64).reshape(-1)
    if o.shape != (3,) or not np.isfinite(o).all():
        raise ValueError(f"origin: expected three finite numbers, got {origin!r}")
    if n.shape != (3,) or not np.isfinite(n).all():
        raise ValueError(f"normal: expected three finite numbers, got {normal!r}")
    length = float(np.linalg.norm(n))
    if not length > 0:
        raise ValueError("normal: the plane's normal has zero length")
    return o, n / length


def _basis(normal: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Two unit axes of the plane, u x v = normal."""
    helper = np.eye(3)[int(np.argmin(np.abs(normal)))]
    u = np.cross(helper, normal)
    u /= np.linalg.norm(u)
    return u, np.cross(normal, u)


@dataclass
class Section:
    """The polylines where a plane cuts a surface."""

    origin: np.ndarray
    normal: np.ndarray
    """Unit normal of the plane."""
    polylines: list[np.ndarray] = field(default_factory=list)
    """(k, 3) float64 points of each polyline; a closed one does not repeat
    its first point.  Loops of a closed, outward-wound surface run
    counter-clockwise seen from the side the normal points to."""
    closed: np.ndarray = field(default_factory=lambda: np.zeros(0, bool))
    """Whether each polyline returns to its start."""

    def to_2d(self) -> list[np.ndarray]:
        """Each polyline as (k, 2) coordinates in the plane (from the
        origin, along two axes u, v with u x v = normal)."""
        u, v = _basis(self.normal)
        return [
            np.stack([(p - self.origin) @ u, (p - self.origin) @ v], axis=1) for p in self.polylines
        ]

    def to_svg(self) -> str:
        """The section as an SVG drawing in the plane's coordinates (v up)."""
        flat = self.to_2d()
        if flat:
            allp = np.concatenate(flat)
            lo, hi = allp.min(axis=0), allp.max(axis=0)
        else:
            lo, hi = np.zeros(2), np.ones(2)
        size = np.maximum(hi - lo, 1e-12)
        pad = 0.02 * float(size.max())
        paths = []
        for p, closed in zip(flat, self.closed, strict=True):
            pts = " L ".join(f"{x:.9g},{-y:.9g}" for x, y in p)
            paths.append(f'<path d="M {pts}{" Z" if closed else ""}"/>')
        view = (
            f"{lo[0] - pad:.9g} {-hi[1] - pad:.9g} {size[0] + 2 * pad:.9g} {size[1] + 2 * pad:.9g}"
        )
        return (
            f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="{html.escape(view)}">\n'
            f'<g fill="none" stroke="black" stroke-width="{pad / 4:.9g}">\n'
            + "\n".join(paths)
            + "\n</g>\n</svg>\n"
        )

    def to_text(self) -> str:
        """The polylines as plain text: for each, a line
        ``polyline <points> closed|open`` and then one ``x y z`` line a point."""
        lines = []
        for p, closed in zip(self.polylines, self.closed, strict=True):
            lines.append(f"polyline {len(p)} {'closed' if closed else 'open'}")
            lines.extend(f"{x:.9g} {y:.9g} {z:.9g}" for x, y, z in p)
        return "\n".join(lines) + ("\n" if lines else "")

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the section as SVG (a path ending in .svg) or as the plain
        text of ``to_text``."""
        text = self.to_svg() if str(path).lower().endswith(".svg") else self.to_text()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def to_mesh(self) -> QMesh:
        """The closed polylines as faces in the plane, facing along the
        normal: one face per outer loop, holes joined to it by a bridge.
        Raises ValueError when there is no closed polyline."""
        loops = [p for p, c in zip(self.polylines, self.closed, strict=True) if c and len(p) >= 3]
        if not loops:
            raise ValueError("the section has no closed polyline to make a face of")
        positions, faces = _faces_of_loops(loops, self.origin, self.normal, facing=1.0)
        out = from_numpy(positions, Polygons(*faces), "Section")
        return out


def _area(p: np.ndarray) -> float:
    x, y = p[:, 0], p[:, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))


def _inside(point: np.ndarray, poly: np.ndarray) -> bool:
    x, y = point
    xs, ys = poly[:, 0], poly[:, 1]
    xn, yn = np.roll(xs, -1), np.roll(ys, -1)
    crosses = (ys > y) != (yn > y)
    with np.errstate(divide="ignore", invalid="ignore"):
        at = xs + (y - ys) * (xn - xs) / (yn - ys)
    return bool(np.count_nonzero(crosses & (x < at)) % 2)


def _faces_of_loops(
    loops: list[np.ndarray], origin: np.ndarray, normal: np.ndarray, facing: float
) -> tuple[np.ndarray, tuple[np.ndarray, np.ndarray]]:
    """Faces over closed loops in a plane: outer loops (inside an even
    number of others) with the loops directly inside them bridged in as
    holes, wound to face `facing` x normal.  Returns the positions (the
    loops' points, bridge points repeated) and (flat indices, offsets)."""
    u, v = _basis(normal)
    flat = [np.stack([(p - origin) @ u, (p - origin) @ v], axis=1) for p in loops]
    depth = [
        sum(_inside(flat[i][0], flat[j]) for j in range(len(loops)) if j != i)
        for i in range(len(loops))
    ]
    positions: list[np.ndarray] = []
    flat_idx: list[np.ndarray] = []
    offsets = [0]
    count = 0
    for i in range(len(loops)):
        if depth[i] % 2:
            continue
        outer = np.arange(len(loops[i]))
        pts3 = [loops[i]]
        pts2 = [flat[i]]
        if _area(flat[i]) < 0:
            outer = outer[::-1]
        ring = [int(x) for x in outer]  # indices into the concatenation of pts
        base = len(loops[i])
        holes = [
            j
            for j in range(len(loops))
            if depth[j] == depth[i] + 1 and _inside(flat[j][0], flat[i])
        ]
        holes.sort(key=lambda j: -flat[j][:, 0].max())
        for j in holes:
            hole = np.arange(len(loops[j]))
            if _area(flat[j]) > 0:
                hole = hole[::-1]
            hp = flat[j][hole]
            k = int(np.argmax(hp[:, 0]))
            ring_pts = np.concatenate(pts2)[ring]
            d = np.linalg.norm(ring_pts - hp[k], axis=1)
            r = int(np.argmin(d))
            hole_ring = [base + int(h) for h in np.roll(hole, -k)] + [base + int(hole[k])]
            ring = ring[: r + 1] + hole_ring + ring[r:]
            pts3.append(loops[j])
            pts2.append(flat[j])
            base += len(loops[j])
        idx = np.array(ring)
        if facing < 0:
            idx = idx[::-1]
        allp = np.concatenate(pts3)
        # bridge points repeat a point: give each use its own record
        positions.append(allp[idx])
        flat_idx.append(np.arange(count, count + len(idx)))
        count += len(idx)
        offsets.append(count)
    return np.concatenate(positions), (
        np.concatenate(flat_idx).astype(np.int32),
        np.array(offsets, np.int64),
    )


def _cut(
    mesh: Mesh, normal: np.ndarray, heights: np.ndarray
) -> list[tuple[np.ndarray, np.ndarray]]:
    if mesh.face_count == 0:
        raise ValueError(f"section: mesh {mesh.name!r} has no faces")
    checked_arrays(mesh, "section")
    points, offsets, plane, closed = _spatial.cut(mesh, normal, heights)
    out: list[tuple[list[np.ndarray], list[bool]]] = [([], []) for _ in range(len(heights))]
    for loop in range(len(plane)):
        lines, flags = out[plane[loop]]
        lines.append(points[offsets[loop] : offsets[loop + 1]])
        flags.append(bool(closed[loop]))
    return [(lines, np.array(flags, bool)) for lines, flags in out]  # type: ignore[misc]


def section(mesh: Mesh, origin: Any, normal: Any) -> Section:
    """The polylines where the plane through `origin` with `normal` cuts the
    mesh's surface (closed loops for a closed surface)."""
    o, n = _plane(origin, normal)
    [(lines, closed)] = _cut(mesh, n, np.array([float(o @ n)]))
    return Section(o, n, lines, closed)  # type: ignore[arg-type]


def sections(mesh: Mesh, origin: Any, normal: Any, offsets: Any) -> list[Section]:
    """The sections of many parallel planes at once, as printing layers: the
    planes through origin + offset x normal (unit) for every offset, in one
    pass over the faces."""
    o, n = _plane(origin, normal)
    d = np.asarray(offsets, np.float64).reshape(-1)
    if not np.isfinite(d).all():
        raise ValueError("offsets: expected finite numbers")
    cut = _cut(mesh, n, float(o @ n) + d)
    return [
        Section(o + t * n, n, lines, closed)  # type: ignore[arg-type]
        for t, (lines, closed) in zip(d, cut, strict=True)
    ]


def slice_plane(mesh: Mesh, origin: Any, normal: Any, *, cap: bool = True) -> QMesh:
    """A new mesh of the part of `mesh` on the side of the plane its normal
    points to, faces cut along the plane (new vertices on cut edges with the
    uvs and normals of each side interpolated).  With `cap`, the closed
    loops of the cut are filled with faces facing away from the kept part
    (their own vertices at the same positions, so a closed mesh stays
    closed)."""
    o, n = _plane(origin, normal)
    a = checked_arrays(mesh, "slice_plane")
    if len(a.face_offsets) < 2:
        raise ValueError(f"slice_plane: mesh {mesh.name!r} has no faces")
    p = a.positions.astype(np.float64)
    level = float(o @ n)
    # as the section computes them, operation for operation, so that the cap
    # meets the cut faces exactly; a point on the plane is above it
    h = p[:, 0] * n[0] + p[:, 1] * n[1] + p[:, 2] * n[2]
    above = h >= level
    shadow = _spatial_shadow(mesh)
    sizes = np.diff(a.face_offsets)
    face_of = np.repeat(np.arange(len(sizes)), sizes)
    corner_above = above[a.face_indices]
    above_count = np.bincount(face_of, weights=corner_above, minlength=len(sizes))
    keep = (above_count == sizes) & (sizes > 0)
    mixed = (above_count > 0) & ~keep & (sizes >= 3)
    new_pos: list[np.ndarray] = []
    new_nrm: list[np.ndarray] = []
    new_uv: list[np.ndarray] = []
    made: dict[tuple[int, int], int] = {}
    nv = len(p)
    faces: list[np.ndarray] = [a.face_indices[np.isin(face_of, np.flatnonzero(keep))]]
    face_sizes: list[np.ndarray] = [sizes[keep]]
    extra_faces: list[list[int]] = []

    def crossing(i: int, j: int) -> int:
        key = (i, j) if i < j else (j, i)
        if key in made:
            return made[key]
        # the point from the edge's points in the shadow order, as the section has it
        x, y = (i, j) if shadow[i] < shadow[j] or (shadow[i] == shadow[j] and i < j) else (j, i)
        sx, sy = shadow[x], shadow[y]
        if sx > sy:
            sx, sy = sy, sx
        t_pt = (level - h[sx]) / (h[sy] - h[sx])
        point = p[sx] + t_pt * (p[sy] - p[sx])
        # the attributes of these records, at the same place along the edge
        t = (level - h[x]) / (h[y] - h[x])
        new_pos.append(point)
        nrm = a.normals[x] + t * (a.normals[y] - a.normals[x])
        new_nrm.append(nrm / max(np.linalg.norm(nrm), 1e-30))
        new_uv.append(a.uvs[x] + t * (a.uvs[y] - a.uvs[x]))
        made[key] = nv + len(new_pos) - 1
        return made[key]

    for f in np.flatnonzero(mixed):
        corners = a.face_indices[a.face_offsets[f] : a.face_offsets[f + 1]]
        out_face: list[int] = []
        for c in range(len(corners)):
            i, j = int(corners[c]), int(corners[(c + 1) % len(corners)])
            if above[i]:
                out_face.append(i)
            if above[i] != above[j]:
                out_face.append(crossing(i, j))
        extra_faces.append(out_face)
    positions = np.concatenate([p, np.array(new_pos).reshape(-1, 3)])
    normals = np.concatenate([a.normals, np.array(new_nrm).reshape(-1, 3)])
    uvs = np.concatenate([a.uvs, np.array(new_uv).reshape(-1, 3)])
    for ef in extra_faces:
        faces.append(np.array(ef, np.int32))
        face_sizes.append(np.array([len(ef)]))
    flat = np.concatenate(faces).astype(np.int32)
    fsizes = np.concatenate(face_sizes)
    if cap:
        cut = section(mesh, o, n)
        loops = [q for q, c in zip(cut.polylines, cut.closed, strict=True) if c and len(q) >= 3]
        if loops:
            cap_pos, (cap_idx, cap_off) = _faces_of_loops(loops, o, n, facing=-1.0)
            base = len(positions)
            positions = np.concatenate([positions, cap_pos])
            normals = np.concatenate([normals, np.tile(-n, (len(cap_pos), 1))])
            uvs = np.concatenate([uvs, np.zeros((len(cap_pos), 3))])
            flat = np.concatenate([flat, (cap_idx + base).astype(np.int32)])
            fsizes = np.concatenate([fsizes, np.diff(cap_off)])
    # drop the records that no face uses any more
    used = np.zeros(len(positions), bool)
    used[flat] = True
    renumber = np.cumsum(used) - 1
    offsets = np.concatenate([[0], np.cumsum(fsizes)]).astype(np.int64)
    out = from_numpy(
        positions[used].astype(np.float32),
        Polygons(renumber[flat].astype(np.int32), offsets),
        mesh.name,
    )
    set_uvs(out, uvs[used])
    set_normals(out, normals[used])
    return out


def _spatial_shadow(mesh: Mesh) -> np.ndarray:
    from .geometry import shadow_index

    return shadow_index(mesh)
