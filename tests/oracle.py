"""A pure-Python model of the mesh semantics, in single precision, used as an
oracle by the stateful tests.

It works on plain numpy float32 arrays.  Every operation computes what the
module must produce from the current state; the tests compare within a small
tolerance and then adopt the module's floats, so that rounding differences of
one operation (fused multiply-adds, reciprocals) never add up over a run.
"""

from __future__ import annotations

import ctypes
import ctypes.util

import numpy as np

F = np.float32
INT_MIN, INT_MAX = -(2**31), 2**31 - 1

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
for _fn in ("sinf", "cosf"):
    getattr(_libm, _fn).restype = ctypes.c_float
    getattr(_libm, _fn).argtypes = [ctypes.c_float]


def sincos(angle: float) -> tuple[np.float32, np.float32]:
    a = F(angle)
    return F(_libm.sinf(a)), F(_libm.cosf(a))


class Refused(Exception):
    """The operation must raise `kind` with `message` (when not None)."""

    def __init__(self, kind: type[BaseException], message: str | None = None):
        super().__init__(message)
        self.kind, self.message = kind, message


def _normalised(v: np.ndarray) -> np.ndarray:
    with np.errstate(all="ignore"):
        sq = v[0] * v[0] + v[1] * v[1] + v[2] * v[2]
        if sq > 0:
            return (v * (F(1) / np.sqrt(sq))).astype(F)
    return v


class OracleMesh:
    def __init__(self, name: str):
        self.name = name
        self.pos = np.zeros((0, 3), F)
        self.vn = np.zeros((0, 3), F)
        self.uv = np.zeros((0, 3), F)
        self.index: list[int] = []
        self.faces: list[list[int]] = []
        self.fn = np.zeros((0, 3), F)
        self.recomputed = False  # whether the last operation recomputed the normals
        self.generation = 0

    # ------------------------------------------------------------ records
    @property
    def nv(self) -> int:
        return len(self.pos)

    def add_vertex(self, p) -> None:
        self.pos = np.vstack([self.pos, np.array(p, F).reshape(1, 3)])
        self.vn = np.vstack([self.vn, np.zeros((1, 3), F)])
        self.uv = np.vstack([self.uv, np.zeros((1, 3), F)])
        self.index.append(self.nv - 1)

    def add_face(self, entries) -> None:
        entries = [int(e) for e in entries]
        if any(not INT_MIN <= e <= INT_MAX for e in entries):
            raise Refused(TypeError)
        self.faces.append(entries)
        self.fn = np.vstack([self.fn, np.zeros((1, 3), F)])

    def clear(self) -> None:
        generation = getattr(self, "generation", 0)
        self.__init__(self.name)
        self.generation = generation + 1  # views taken before are gone for good

    # ------------------------------------------------------------ normals
    def check_entries(self) -> None:
        for f, face in enumerate(self.faces):
            for e in face:
                if not 0 <= e < self.nv:
                    noun = "vertex" if self.nv == 1 else "vertices"
                    raise Refused(
                        IndexError,
                        f"face {f} names vertex {e}, but mesh '{self.name}' has {self.nv} {noun}",
                    )

    def normals(self) -> None:
        self.recomputed = True
        self.vn = np.zeros_like(self.pos)
        with np.errstate(all="ignore"):
            for f, face in enumerate(self.faces):
                if len(face) >= 3:
                    p0, p1, p2 = (self.pos[e] for e in face[:3])
                    a, b = p1 - p0, p2 - p0
                    n = np.array(
                        [
                            a[1] * b[2] - a[2] * b[1],
                            a[2] * b[0] - a[0] * b[2],
                            a[0] * b[1] - a[1] * b[0],
                        ],
                        F,
                    )
                    self.fn[f] = _normalised(n)
                for e in face:
                    self.vn[e] = self.vn[e] + self.fn[f]
            for i in range(self.nv):
                self.vn[i] = _normalised(self.vn[i])

    def calculate_normals(self) -> None:
        self.check_entries()
        self.normals()

    # ---------------------------------------------------------- transforms
    def translate(self, d) -> None:
        with np.errstate(all="ignore"):
            self.pos = (self.pos + np.array(d, F)).astype(F)

    def scale(self, s) -> None:
        with np.errstate(all="ignore"):
            self.pos = (self.pos * np.array(s, F)).astype(F)

    def rotate(self, axis: int, angle: float) -> None:
        self.check_entries()
        s, c = sincos(angle)
        x, y, z = self.pos[:, 0].copy(), self.pos[:, 1].copy(), self.pos[:, 2].copy()
        with np.errstate(all="ignore"):
            if axis == 0:
                self.pos[:, 1], self.pos[:, 2] = y * c - z * s, y * s + z * c
            elif axis == 1:
                self.pos[:, 0], self.pos[:, 2] = x * c + z * s, -x * s + z * c
            else:
                self.pos[:, 0], self.pos[:, 1] = x * c - y * s, x * s + y * c
        self.normals()

    # ---------------------------------------------------------- face edits
    def _face(self, face_index: int) -> list[int] | None:
        if not 0 <= face_index < len(self.faces):
            return None
        self.check_entries()
        return self.faces[face_index]

    def translate_face(self, face_index: int, d) -> None:
        face = self._face(face_index)
        if face is None:
            return
        d = np.array(d, F)
        with np.errstate(all="ignore"):
            for e in face:
                self.pos[e] = self.pos[e] + d
        self.normals()

    def scale_face(self, face_index: int, factor: float) -> None:
        face = self._face(face_index)
        if face is None:
            return
        k = F(factor)
        with np.errstate(all="ignore"):
            if face:
                c = np.zeros(3, F)
                for e in face:
                    c = c + self.pos[e]
                c = (c / F(len(face))).astype(F)
                for e in face:
                    self.pos[e] = c + (self.pos[e] - c) * k
        self.normals()

    def extrude_face(self, face_index: int, distance: float) -> None:
        face = self._face(face_index)
        if face is None:
            return
        old, n = list(face), len(face)
        move = (self.fn[face_index] * F(distance)).astype(F)
        if n:
            new = list(range(self.nv, self.nv + n))
            with np.errstate(all="ignore"):
                self.pos = np.vstack([self.pos, self.pos[old] + move]).astype(F)
            self.vn = np.vstack([self.vn, self.vn[old]])
            self.uv = np.vstack([self.uv, self.uv[old]])
            self.index.extend(new)
            for i in range(1, n + 1):
                j = i % n
                self.faces.append([old[i - 1], old[j], new[j], new[i - 1]])
            self.fn = np.vstack([self.fn, np.zeros((n, 3), F)])
            self.faces[face_index] = new
        self.normals()

    def join(self, other: OracleMesh, offset) -> None:
        other.check_entries()
        self.check_entries()
        d = np.array(offset, F)
        base = self.nv
        pos, vn, uv = other.pos.copy(), other.vn.copy(), other.uv.copy()
        faces, fn = [list(f) for f in other.faces], other.fn.copy()
        with np.errstate(all="ignore"):
            self.pos = np.vstack([self.pos, pos + d]).astype(F)
        self.vn = np.vstack([self.vn, vn])
        self.uv = np.vstack([self.uv, uv])
        self.index.extend(range(base, base + len(pos)))
        self.faces.extend([[e + base for e in f] for f in faces])
        self.fn = np.vstack([self.fn, fn])
        self.normals()

    # ------------------------------------------------------------ checking
    def reliable_normals(self) -> tuple[np.ndarray, np.ndarray]:
        """Which face and vertex normals the geometry decides: not those of
        faces whose first three corners are nearly collinear (there one
        rounding step may turn the normal anywhere), nor of vertices that
        such faces touch or whose sum nearly cancels."""
        faces_ok = np.ones(len(self.faces), bool)
        verts_ok = np.ones(self.nv, bool)
        p64 = self.pos.astype(np.float64)
        with np.errstate(all="ignore"):
            for f, face in enumerate(self.faces):
                if len(face) < 3 or not all(0 <= e < self.nv for e in face):
                    continue
                a, b = p64[face[1]] - p64[face[0]], p64[face[2]] - p64[face[0]]
                n = np.linalg.norm(np.cross(a, b))
                scale = np.linalg.norm(a) * np.linalg.norm(b)
                if not (
                    np.isfinite(n) and np.isfinite(scale) and n > 1e-3 * scale and scale > 1e-12
                ):
                    faces_ok[f] = False
                    for e in face:
                        verts_ok[e] = False
            total = np.zeros((self.nv, 3))
            count = np.zeros(self.nv)
            for f, face in enumerate(self.faces):
                for e in face:
                    if 0 <= e < self.nv:
                        total[e] += self.fn[f]
                        count[e] += 1
            length = np.linalg.norm(total, axis=1)
            verts_ok &= (count == 0) | (length > 1e-2)
        return faces_ok, verts_ok
