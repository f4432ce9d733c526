"""Reading and writing mesh files: Wavefront OBJ, binary PLY, binary STL and
glTF binary (.glb).

OBJ and PLY keep polygons as they are and are read back; STL and glTF need
triangles, so polygons are fanned from their first corner.  Writers and
readers are our own, vectorised with numpy: none of the common libraries
keeps polygons in both directions, and the glTF writer is a few lines of JSON.
A file that cannot be read raises MeshFileError naming the file and the line
or byte where reading failed; nothing half-read is returned.
"""

from __future__ import annotations

import itertools
import json
import operator
import os
import re
import struct
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from _quarvel_core import Mesh, Vector3

from .arrays import MeshArrays, checked_arrays, from_numpy, set_normals

__all__ = ["MeshFileError", "save", "load", "FORMATS", "triangulate_arrays"]

FORMATS = ("obj", "ply", "stl", "glb")
PathLike = str | os.PathLike[str]


class MeshFileError(ValueError):
    """A mesh file that cannot be read, with the place where reading failed."""


# ------------------------------------------------------------------ helpers

def _format_of(path: Path, fmt: str | None) -> str:
    f = (fmt or path.suffix.lstrip(".")).lower()
    if f not in FORMATS:
        raise ValueError(f"unknown mesh format {f or '(none)'!r} for {str(path)!r}; "
                         f"use one of {', '.join(FORMATS)}")
    return f


def _meshes(mesh_or_meshes: Mesh | Iterable[Mesh]) -> list[Mesh]:
    meshes = [mesh_or_meshes] if isinstance(mesh_or_meshes, Mesh) else list(mesh_or_meshes)
    if not meshes or not all(isinstance(m, Mesh) for m in meshes):
        raise TypeError("expected a Mesh or a non-empty sequence of Meshes")
    return meshes


def triangulate_arrays(a: MeshArrays) -> np.ndarray:
    """(t, 3) triangles fanned from the first corner of every face of three
    or more entries; faces of fewer entries are dropped."""
    sizes = np.diff(a.face_offsets)
    starts = a.face_offsets[:-1]
    tris_per_face = np.maximum(sizes - 2, 0)
    total = int(tris_per_face.sum())
    if total == 0:
        return np.empty((0, 3), np.int32)
    face_of_tri = np.repeat(np.arange(len(sizes)), tris_per_face)
    k = np.arange(total) - np.repeat(np.cumsum(tris_per_face) - tris_per_face, tris_per_face)
    first = starts[face_of_tri]
    idx = a.face_indices
    return np.stack([idx[first], idx[first + 1 + k], idx[first + 2 + k]], axis=1).astype(np.int32)


def _joined(meshes: Sequence[Mesh]) -> Mesh:
    if len(meshes) == 1:
        return meshes[0]
    out = Mesh(meshes[0].name)
    zero = Vector3(0, 0, 0)
    for m in meshes:
        out.join(m, zero)
    return out


# ---------------------------------------------------------------------- OBJ

def _fmt_rows(prefix: str, arr: np.ndarray) -> str:
    if len(arr) == 0:
        return ""
    row = prefix + " %.9g %.9g %.9g\n"
    return (row * len(arr)) % tuple(arr.astype(np.float64).ravel())


def _write_obj(meshes: Sequence[Mesh], path: Path) -> None:
    parts = ["# written by quarvel\n"]
    base = 0
    for mesh in meshes:
        a = checked_arrays(mesh)
        parts.append(f"o {json.dumps(mesh.name)[1:-1]}\n")
        parts.append(_fmt_rows("v", a.positions))
        parts.append(_fmt_rows("vn", a.normals))
        sizes = a.face_sizes
        one = a.face_indices.astype(np.int64) + 1 + base
        if len(sizes) and sizes[0] > 0 and np.all(sizes == sizes[0]):
            pattern = "f" + " %d//%d" * int(sizes[0]) + "\n"
            parts.append((pattern * len(sizes)) % tuple(np.repeat(one, 2).tolist()))
        else:
            ends = a.face_offsets.tolist()
            flat = one.tolist()
            parts.append("".join(
                "f" + "".join(f" {i}//{i}" for i in flat[ends[f]:ends[f + 1]]) + "\n"
                for f in range(len(sizes))))
        base += len(a.positions)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(parts))


def _obj_index(token: str, count: int, where: str) -> int:
    try:
        i = int(token)
    except ValueError:
        raise MeshFileError(f"{where}: {token!r} is not a vertex number") from None
    if i < 0:
        i += count + 1
    if not 1 <= i <= count:
        raise MeshFileError(f"{where}: vertex {token} does not exist ({count} so far)")
    return i - 1


def _read_obj(path: Path) -> Mesh:
    with open(path, encoding="utf-8", errors="strict") as f:
        try:
            text = f.read()
        except UnicodeDecodeError as e:
            raise MeshFileError(f"{path}: byte {e.start}: not UTF-8 text") from None
    mesh = _read_obj_bulk(text, path)
    return mesh if mesh is not None else _read_obj_lines(text, path)


def _obj_name(rest: str) -> str:
    name = rest.strip()
    try:
        return str(json.loads(f'"{name}"'))
    except ValueError:
        return name


def _read_obj_bulk(text: str, path: Path) -> Mesh | None:
    """Reads a plain OBJ file in bulk, with string methods and numpy, several
    times faster than line by line; or returns None when the file has
    anything that only the line reader handles the same way: leading blanks,
    tabs or other control characters, non-ASCII text, vertices after the
    first face, "v" lines that are not three numbers, relative or
    out-of-range numbers, corners of mixed forms, and every error, which the
    line reader then reports with its line number.

    Corners take one form throughout the file: "v", "v/t", "v//n" or
    "v/t/n"."""
    if "#" in text:
        text = re.sub(r"#[^\n]*", "", text)
    padded = f"\n{text}\n"
    if (not text.isascii() or "\n " in padded or re.search(r"[\x00-\x09\x0b-\x1f\x7f]", text)
            or any(f"\n{key}\n" in padded for key in ("v", "vn", "f", "o"))):
        return None
    at = 0 if text.startswith("f ") else text.find("\nf ") + 1
    if at == 0 and not text.startswith("f "):
        return None  # no faces
    tail = text[at:]
    if "\nv " in tail or "\nvn " in tail:
        return None  # corners may only name what comes before the first face
    head = text[:at].split("\n")
    try:
        positions = _obj_vectors([line[2:] for line in head if line.startswith("v ")])
        normals = _obj_vectors([line[3:] for line in head if line.startswith("vn ")])
    except ValueError:
        return None
    faces = [line[2:] for line in tail.split("\n") if line.startswith("f ")]
    tokens = " ".join(faces).split()
    corners = len(tokens)
    slashes = set(map(operator.methodcaller("count", "/"), tokens))
    if len(slashes) > 1:
        return None
    per_corner = slashes.pop() if slashes else 0
    corner_text = " ".join(tokens)  # single spaces between corners
    vertex_parts: list[str]
    normal_parts: list[str] | None = None
    same_numbers = False  # whether every corner names the normal of its own number
    if per_corner == 0:
        vertex_parts = tokens
    elif per_corner == 1:
        pieces = corner_text.replace("/", " ").split()
        if len(pieces) != 2 * corners:
            return None
        vertex_parts = pieces[0::2]
    elif per_corner == 2 and corner_text.count("//") == corners:
        pieces = corner_text.replace("//", " ").split()
        if len(pieces) != 2 * corners:
            return None
        vertex_parts, normal_parts = pieces[0::2], pieces[1::2]
        if vertex_parts == normal_parts:
            normal_parts = None
            same_numbers = True  # the usual case, and our own files
    elif per_corner == 2 and "//" not in corner_text:
        pieces = corner_text.replace("/", " ").split()
        if len(pieces) != 3 * corners:
            return None
        vertex_parts, normal_parts = pieces[0::3], pieces[2::3]
    else:
        return None
    try:
        entries = np.array(list(map(int, vertex_parts)), np.int64)
        named_normals = entries if same_numbers else None if normal_parts is None else np.array(
            list(map(int, normal_parts)), np.int64)
    except (ValueError, OverflowError):
        return None
    nv, nn = len(positions), len(normals)
    if corners and not (entries.min() >= 1 and entries.max() <= nv):
        return None
    if named_normals is not None and corners and not (
            named_normals.min() >= 1 and named_normals.max() <= nn):
        return None
    # Corners per face: spaces plus one, unless some face has extra blanks.
    counts = np.fromiter(map(operator.methodcaller("count", " "), faces), np.int64, len(faces)) + 1
    if int(counts.sum()) != corners:
        counts = np.fromiter(map(len, map(str.split, faces)), np.int64, len(faces))
    offsets = np.zeros(len(faces) + 1, np.int64)
    np.cumsum(counts, out=offsets[1:])
    o_line = next((line for line in head if line.startswith("o ")), None)
    if o_line is None and "\no " in tail:
        return None  # named only after the first face
    name = _obj_name(o_line[2:]) if o_line is not None else path.stem
    mesh = from_numpy(positions, ((entries - 1).astype(np.int32), offsets), name)
    # Our own files name each vertex's normal by the vertex's own number; keep
    # them when every corner does so, otherwise the computed ones stay.
    if nn and nn == nv and (corners == 0 or (
            named_normals is not None and np.array_equal(named_normals, entries))):
        set_normals(mesh, normals)
    return mesh


def _obj_vectors(rests: list[str]) -> np.ndarray:
    """The (n, 3) float32 array of "v" or "vn" lines of exactly three numbers;
    ValueError for anything else."""
    fields = " ".join(rests).split()
    if len(fields) != 3 * len(rests) or (
            rests and set(map(operator.methodcaller("count", " "), rests)) != {2}
            and any(len(r.split()) != 3 for r in rests)):
        raise ValueError("not three numbers per line")
    return np.array(list(map(float, fields)), np.float32).reshape(-1, 3)


def _read_obj_lines(text: str, path: Path) -> Mesh:
    positions: list[list[float]] = []
    normals: list[list[float]] = []
    faces: list[list[int]] = []
    corner_normals: list[list[int | None]] = []
    name = path.stem
    named = False
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}, line {number}"
        key, _, rest = line.partition(" ")
        fields = rest.split()
        if key in ("v", "vn"):
            if len(fields) < 3:
                raise MeshFileError(f"{where}: expected 3 numbers after {key!r}, got {line!r}")
            try:
                xyz = [float(t) for t in fields[:3]]
            except ValueError:
                raise MeshFileError(f"{where}: {line!r} holds something that is not a number") from None
            (positions if key == "v" else normals).append(xyz)
        elif key == "f":
            face: list[int] = []
            fn: list[int | None] = []
            for token in fields:
                parts = token.split("/")
                face.append(_obj_index(parts[0], len(positions), where))
                if len(parts) == 3 and parts[2]:
                    fn.append(_obj_index(parts[2], len(normals), where))
                else:
                    fn.append(None)
            faces.append(face)
            corner_normals.append(fn)
        elif key == "o" and not named:
            name, named = _obj_name(rest), True
    pos = np.array(positions, np.float32).reshape(-1, 3)
    offsets = np.zeros(len(faces) + 1, np.int64)
    offsets[1:] = np.cumsum([len(fc) for fc in faces])
    flat = np.fromiter((i for fc in faces for i in fc), np.int32, int(offsets[-1]))
    mesh = from_numpy(pos, (flat, offsets), name)
    # Our own files name each vertex's normal by the vertex's own number; keep
    # them when every corner does so, otherwise the computed ones stay.
    if normals and len(normals) == len(positions) and all(
            n == v for fc, fn in zip(faces, corner_normals) for v, n in zip(fc, fn)):
        set_normals(mesh, np.array(normals, np.float32))
    return mesh


# ---------------------------------------------------------------------- PLY

_PLY_TYPES = {
    "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
    "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
    "float": "f4", "float32": "f4", "double": "f8", "float64": "f8",
}


def _write_ply(mesh: Mesh, path: Path) -> None:
    a = checked_arrays(mesh)
    n, sizes = len(a.positions), a.face_sizes
    count_type = "uchar" if len(sizes) == 0 or sizes.max() <= 255 else "uint"
    header = (
        "ply\nformat binary_little_endian 1.0\ncomment written by quarvel\n"
        f"comment name {json.dumps(mesh.name)}\n"
        f"element vertex {n}\n"
        + "".join(f"property float {p}\n" for p in ("x", "y", "z", "nx", "ny", "nz"))
        + f"element face {len(sizes)}\nproperty list {count_type} int vertex_indices\nend_header\n"
    )
    vert = np.empty((n, 6), "<f4")
    vert[:, :3], vert[:, 3:] = a.positions, a.normals
    cdt = np.dtype("<u1" if count_type == "uchar" else "<u4")
    # Each face record is its count followed by its entries; build all of
    # them in one byte buffer.
    rec_bytes = cdt.itemsize + 4 * sizes
    starts = np.zeros(len(sizes) + 1, np.int64)
    starts[1:] = np.cumsum(rec_bytes)
    buf = np.zeros(int(starts[-1]), np.uint8)
    counts = sizes.astype(cdt).view(np.uint8).reshape(-1, cdt.itemsize)
    for b in range(cdt.itemsize):
        buf[starts[:-1] + b] = counts[:, b]
    entry_face = np.repeat(np.arange(len(sizes)), sizes)
    entry_pos = starts[:-1][entry_face] + cdt.itemsize + 4 * (
        np.arange(len(a.face_indices)) - a.face_offsets[:-1][entry_face])
    entry_bytes = a.face_indices.astype("<i4").view(np.uint8).reshape(-1, 4)
    for b in range(4):
        buf[entry_pos + b] = entry_bytes[:, b]
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(vert.tobytes())
        f.write(buf.tobytes())


def _uniform_lists(data: bytes, at: int, order: str, count: int,
                   props: list[tuple[str, str, str | None]]) -> tuple[np.ndarray, int] | None:
    """The element's one list property as a (count, k) int64 array, and the
    bytes it takes in the file, when the element has just that property and
    every list has the first one's length k; None otherwise (the caller then
    reads list by list)."""
    if count == 0 or len(props) != 1 or props[0][2] is None:
        return None
    ct, it = np.dtype(order + props[0][1]), np.dtype(order + props[0][2])
    if at + ct.itemsize > len(data):
        return None
    k = int(np.frombuffer(data, ct, 1, at)[0])
    rec = np.dtype([("n", ct), ("v", it, (k,))])
    if at + rec.itemsize * count > len(data):
        return None
    records = np.frombuffer(data, rec, count, at)
    if not np.all(records["n"] == k):
        return None
    return records["v"].astype(np.int64).reshape(count, k), rec.itemsize * count


def _read_ply(path: Path) -> Mesh:
    data = path.read_bytes()
    end = data.find(b"end_header")
    if not data.startswith(b"ply") or end < 0:
        raise MeshFileError(f"{path}: byte 0: not a PLY file (no 'ply' ... 'end_header' header)")
    nl = data.find(b"\n", end)
    body_at = len(data) if nl < 0 else nl + 1
    fmt, name = None, path.stem
    elements: list[tuple[str, int, list[tuple[str, str, str | None]]]] = []
    for number, raw in enumerate(data[:end].decode("ascii", "replace").splitlines(), 1):
        words = raw.split()
        where = f"{path}, line {number}"
        if not words:
            continue
        if words[0] == "format":
            fmt = words[1] if len(words) > 1 else None
        elif words[0] == "comment" and len(words) > 2 and words[1] == "name":
            try:
                name = json.loads(raw.split(None, 2)[2])
            except ValueError:
                pass
        elif words[0] == "element":
            try:
                elements.append((words[1], int(words[2]), []))
            except (IndexError, ValueError):
                raise MeshFileError(f"{where}: malformed element line {raw!r}") from None
        elif words[0] == "property":
            if not elements:
                raise MeshFileError(f"{where}: property before any element")
            try:
                if words[1] == "list":
                    elements[-1][2].append((words[4], _PLY_TYPES[words[2]], _PLY_TYPES[words[3]]))
                else:
                    elements[-1][2].append((words[2], _PLY_TYPES[words[1]], None))
            except (IndexError, KeyError):
                raise MeshFileError(f"{where}: unknown property type in {raw!r}") from None
    if fmt not in ("ascii", "binary_little_endian", "binary_big_endian"):
        raise MeshFileError(f"{path}: unsupported PLY format {fmt!r}")
    order = "<" if fmt != "binary_big_endian" else ">"
    values: dict[str, dict[str, Any]] = {}
    if fmt == "ascii":
        tokens = data[body_at:].split()
        at = 0

        def take(count: int, what: str) -> np.ndarray:
            nonlocal at
            if at + count > len(tokens):
                raise MeshFileError(f"{path}: the data ends inside {what}")
            try:
                out = np.array([float(t) for t in tokens[at:at + count]])
            except ValueError:
                raise MeshFileError(f"{path}: {what} holds something that is not a number") from None
            at += count
            return out
        for ename, count, props in elements:
            cols: dict[str, Any] = {p[0]: [] for p in props}
            for i in range(count):
                for pname, ptype, itype in props:
                    if itype is None:
                        cols[pname].append(take(1, f"{ename} {i}")[0])
                    else:
                        k = int(take(1, f"{ename} {i}")[0])
                        cols[pname].append(take(k, f"{ename} {i}").astype(np.int64))
            values[ename] = cols
    else:
        at = body_at
        for ename, count, props in elements:
            cols = {}
            if all(itype is None for _, _, itype in props):
                dt = np.dtype([(p, order + t) for p, t, _ in props])
                need = dt.itemsize * count
                if at + need > len(data):
                    raise MeshFileError(f"{path}: byte {len(data)}: the file ends inside the "
                                        f"{ename} data (needs {need} bytes from byte {at})")
                rec = np.frombuffer(data, dt, count, at)
                cols = {p: rec[p] for p, _, _ in props}
                at += need
            elif (uniform := _uniform_lists(data, at, order, count, props)) is not None:
                # Every list as long as the first (all triangles, all quads):
                # read the element in one go, as an (m, k) array.
                cols, at = {props[0][0]: uniform[0]}, at + uniform[1]
            else:
                lists: dict[str, Any] = {p: [] for p, _, _ in props}
                for i in range(count):
                    for pname, ptype, itype in props:
                        if itype is None:
                            dt1 = np.dtype(order + ptype)
                            if at + dt1.itemsize > len(data):
                                raise MeshFileError(f"{path}: byte {at}: the file ends inside {ename} {i}")
                            lists[pname].append(np.frombuffer(data, dt1, 1, at)[0])
                            at += dt1.itemsize
                        else:
                            ct, it = np.dtype(order + ptype), np.dtype(order + itype)
                            if at + ct.itemsize > len(data):
                                raise MeshFileError(f"{path}: byte {at}: the file ends inside {ename} {i}")
                            k = int(np.frombuffer(data, ct, 1, at)[0])
                            at += ct.itemsize
                            if at + k * it.itemsize > len(data):
                                raise MeshFileError(f"{path}: byte {at}: the file ends inside {ename} {i}")
                            lists[pname].append(np.frombuffer(data, it, k, at).astype(np.int64))
                            at += k * it.itemsize
                cols = lists
            values[ename] = cols
    vert = values.get("vertex")
    if vert is None or not all(c in vert for c in "xyz"):
        raise MeshFileError(f"{path}: no vertex element with x, y and z")
    pos = np.stack([np.asarray(vert[c], np.float32) for c in "xyz"], axis=1).reshape(-1, 3)
    face_el = values.get("face", {})
    face_lists: Any = face_el.get("vertex_indices", face_el.get("vertex_index", []))
    if isinstance(face_lists, np.ndarray):
        sizes = np.full(len(face_lists), face_lists.shape[1], np.int64)
        flat = face_lists.reshape(-1)
    else:
        sizes = np.array([len(x) for x in face_lists], np.int64)
        flat = np.concatenate(face_lists).astype(np.int64) if face_lists else np.empty(0, np.int64)
    offsets = np.zeros(len(sizes) + 1, np.int64)
    offsets[1:] = np.cumsum(sizes)
    try:
        mesh = from_numpy(pos, (flat, offsets), name)
    except ValueError as e:
        raise MeshFileError(f"{path}: {e}") from None
    if all(c in vert for c in ("nx", "ny", "nz")):
        set_normals(mesh, np.stack([np.asarray(vert[c], np.float32) for c in ("nx", "ny", "nz")], 1))
    return mesh


# ---------------------------------------------------------------------- STL

def _write_stl(mesh: Mesh, path: Path) -> None:
    a = checked_arrays(mesh)
    tris = triangulate_arrays(a)
    p = a.positions[tris]  # (t, 3, 3)
    n = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    length = np.linalg.norm(n, axis=1)
    n[length > 0] /= length[length > 0, None]
    rec = np.zeros(len(tris), np.dtype([("n", "<f4", 3), ("v", "<f4", (3, 3)), ("attr", "<u2")]))
    rec["n"], rec["v"] = n, p
    header = f"quarvel {mesh.name}".encode("utf-8")[:80].ljust(80, b" ")
    with open(path, "wb") as f:
        f.write(header)
        f.write(struct.pack("<I", len(tris)))
        f.write(rec.tobytes())


# ---------------------------------------------------------------------- GLB

def _write_glb(meshes: Sequence[Mesh], path: Path) -> None:
    chunks: list[bytes] = []
    offset = 0
    views, accessors, gl_meshes, nodes = [], [], [], []

    def add_view(blob: bytes, target: int) -> int:
        nonlocal offset
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(blob), "target": target})
        pad = (-len(blob)) % 4
        chunks.append(blob + b"\0" * pad)
        offset += len(blob) + pad
        return len(views) - 1

    for mesh in meshes:
        a = checked_arrays(mesh)
        tris = triangulate_arrays(a)
        pos = np.ascontiguousarray(a.positions, "<f4")
        attrs = {}
        if len(pos):
            finite = np.isfinite(pos).all(axis=1)
            lo = pos[finite].min(axis=0) if finite.any() else np.zeros(3)
            hi = pos[finite].max(axis=0) if finite.any() else np.zeros(3)
            accessors.append({"bufferView": add_view(pos.tobytes(), 34962), "componentType": 5126,
                              "count": len(pos), "type": "VEC3",
                              "min": [float(x) for x in lo], "max": [float(x) for x in hi]})
            attrs["POSITION"] = len(accessors) - 1
            nor = np.ascontiguousarray(a.normals, "<f4")
            accessors.append({"bufferView": add_view(nor.tobytes(), 34962), "componentType": 5126,
                              "count": len(nor), "type": "VEC3"})
            attrs["NORMAL"] = len(accessors) - 1
        prim = {"attributes": attrs, "material": 0, "mode": 4}
        if len(tris):
            idx = np.ascontiguousarray(tris.ravel(), "<u4")
            accessors.append({"bufferView": add_view(idx.tobytes(), 34963), "componentType": 5125,
                              "count": len(idx), "type": "SCALAR"})
            prim["indices"] = len(accessors) - 1
        if attrs:
            gl_meshes.append({"name": mesh.name, "primitives": [prim]})
            nodes.append({"name": mesh.name, "mesh": len(gl_meshes) - 1})
    doc = {
        "asset": {"version": "2.0", "generator": "quarvel"},
        "scene": 0,
        "scenes": [{"nodes": list(range(len(nodes)))}],
        "nodes": nodes,
        "meshes": gl_meshes,
        # The core's winding is written as it is (a sphere faces inwards);
        # double-sided, viewers that cull back faces still show every face.
        "materials": [{"name": "quarvel", "doubleSided": True,
                       "pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.8, 0.85, 1.0],
                                                "metallicFactor": 0.0, "roughnessFactor": 0.7}}],
    }
    if views:
        doc["buffers"] = [{"byteLength": offset}]
        doc["bufferViews"] = views
        doc["accessors"] = accessors
    js = json.dumps(doc, separators=(",", ":")).encode("utf-8")
    js += b" " * ((-len(js)) % 4)
    binary = b"".join(chunks)
    total = 12 + 8 + len(js) + (8 + len(binary) if binary else 0)
    with open(path, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, total))
        f.write(struct.pack("<I4s", len(js), b"JSON") + js)
        if binary:
            f.write(struct.pack("<I4s", len(binary), b"BIN\0") + binary)


# ---------------------------------------------------------------- entry points

def save(mesh_or_meshes: Mesh | Iterable[Mesh], path: PathLike, format: str | None = None) -> Path:
    """Writes one mesh, or several, to `path` in the format its suffix names
    (or `format`: obj, ply, stl, glb).  OBJ and glTF keep several meshes apart;
    PLY and STL join them into one.  Returns the path."""
    path = Path(path)
    fmt = _format_of(path, format)
    meshes = _meshes(mesh_or_meshes)
    if fmt == "obj":
        _write_obj(meshes, path)
    elif fmt == "glb":
        _write_glb(meshes, path)
    elif fmt == "ply":
        _write_ply(_joined(meshes), path)
    else:
        _write_stl(_joined(meshes), path)
    return path


def load(path: PathLike, format: str | None = None) -> Mesh:
    """Reads an OBJ or PLY file into a new mesh (polygons kept, several OBJ
    objects joined into one).  Raises MeshFileError for a malformed file."""
    path = Path(path)
    fmt = _format_of(path, format)
    if fmt == "obj":
        return _read_obj(path)
    if fmt == "ply":
        return _read_ply(path)
    raise ValueError(f"quarvel reads OBJ and PLY files, not {fmt.upper()}")
