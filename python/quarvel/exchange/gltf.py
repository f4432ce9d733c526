"""glTF 2.0, as a binary ``.glb`` or a ``.gltf`` JSON file with its buffers
embedded (``data:`` URIs) or beside it.

Reading walks the default scene (or every root node) and applies each node's
transform; every node with a mesh is one object for ``load_all``, named after
the node, or else its mesh.  Triangles, strips and fans become triangles,
lines two-corner faces, and points vertices without faces.

Materials, textures, images and samplers are read into the meshes'
``materials`` (see ``gltf_materials``), each primitive's material becoming
the material index of its faces.  Writing keeps every mesh as a node of its
own, with a primitive per material; a GLB holds its images in its binary
chunk, a ``.gltf`` in ``data:`` URIs.  Polygons are triangulated;
a mesh without faces is written as points.  glTF requires unit normals: a
normal that is zero or not finite is replaced by the normal of a face that
uses its vertex, or by (0, 0, 1) when no face does, and every normal is
scaled to unit length.  Texture coordinates are written with v flipped (glTF
counts v from the top of the image) and flipped back on reading.

Vertex colours are ``COLOR_0``: read as floats, normalized unsigned bytes or
shorts, RGB (alpha 1) or RGBA; written as float RGBA, on a primitive with
glTF's default material (white), so that they show as they are.  The values
go through unchanged (glTF defines them as linear; no colour space
conversion is made either way, as trimesh does).
"""

from __future__ import annotations

import base64
import binascii
import json
import struct
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np

from _quarvel_core import Mesh

from .. import _exchange
from ..arrays import entry_error
from ..attributes import check_in_step, join_tables, materials_of, set_colors
from ._assets import attach_table
from ._beside import read_uri
from ._common import (
    MeshFileError,
    MeshSoup,
    RecordsRead,
    SoupObject,
    subsoup,
    triangles,
    warn_short_count,
    warn_short_faces,
)
from .gltf_materials import MaterialWriter, read_materials_of

if TYPE_CHECKING:
    from ..mesh import Mesh as QMesh

_T = TypeVar("_T")

_COMPONENTS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4}
_MAX_VERTICES = 2**31 - 1  # the core numbers vertices with int32
_COMPONENT_SIZE = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}

# What the node graph of one file may make of it, relative to the file's
# size.  Nodes listed under several parents and meshes named by several
# nodes are instances, which multiply: without a bound, a file of a few
# hundred bytes makes billions.  Real scenes that instance more than this
# can be read after raising them, e.g.
# ``quarvel.exchange.gltf.MAX_INSTANCES_PER_BYTE = 10``.
MAX_INSTANCES_PER_BYTE = 0.25  # node instances, at least 10,000
MAX_OUTPUT_PER_BYTE = 64  # bytes of flattened geometry, at least 64 MiB


class _Bad(Exception):
    """A malformed glTF document; becomes MeshFileError with the file's name."""


# ------------------------------------------------------------------- reading


def _split_glb(data: bytes) -> tuple[bytes, memoryview | None]:
    if len(data) < 12:
        raise _Bad("byte 0: too short for a GLB header")
    magic, version, length = struct.unpack_from("<4sII", data)
    if magic != b"glTF":
        raise _Bad("byte 0: not a GLB file (no 'glTF' magic)")
    if version != 2:
        raise _Bad(f"byte 4: GLB version {version}; only version 2 is read")
    if length > len(data):
        raise _Bad(f"byte 8: the header announces {length} bytes, but the file has {len(data)}")
    # The chunks are views of the file's bytes: a copy of the binary chunk
    # would cost as much as reading the file again.
    at, js, binary = 12, None, None
    whole = memoryview(data)
    while at + 8 <= length:
        size, kind = struct.unpack_from("<I4s", data, at)
        if at + 8 + size > length:
            raise _Bad(f"byte {at}: a chunk of {size} bytes runs past the end of the file")
        if kind == b"JSON" and js is None:
            js = data[at + 8 : at + 8 + size]
        elif kind == b"BIN\0" and binary is None:
            binary = whole[at + 8 : at + 8 + size]
        at += 8 + size
    if js is None:
        raise _Bad("byte 12: the file has no JSON chunk")
    return js, binary


def _document(text: bytes) -> dict[str, Any]:
    try:
        doc = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise _Bad(f"the JSON part cannot be read: {e}") from None
    if not isinstance(doc, dict):
        raise _Bad("the JSON part is not an object")
    asset = doc.get("asset")
    version = asset.get("version") if isinstance(asset, dict) else None
    if not isinstance(version, str) or not version.startswith("2."):
        raise _Bad(f"glTF version {version!r}; only 2.x is read")
    for ext in doc.get("extensionsRequired", []) or []:
        raise _Bad(f"the file requires the extension {ext!r}, which quarvel does not read")
    return doc


def _items(doc: dict[str, Any], key: str) -> list[Any]:
    value = doc.get(key, [])
    if not isinstance(value, list):
        raise _Bad(f"{key!r} is not a list")
    return value


_SINGULAR = {"meshes": "mesh", "accessors": "accessor", "bufferViews": "bufferView"}


def _item(doc: dict[str, Any], key: str, i: Any, where: str) -> dict[str, Any]:
    items = _items(doc, key)
    one = _SINGULAR.get(key) or key.removesuffix("s")  # buffers, nodes, scenes
    if not isinstance(i, int) or isinstance(i, bool) or not 0 <= i < len(items):
        raise _Bad(f"{where} names {one} {i!r}, but the file has {len(items)}")
    item = items[i]
    if not isinstance(item, dict):
        raise _Bad(f"{one} {i} is not an object")
    return item


def _count(value: Any, what: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise _Bad(f"{what} is {value!r}, not a count")
    return value


def _buffers(
    doc: dict[str, Any], binary: memoryview | None, path: Path
) -> list[bytes | memoryview]:
    out: list[bytes | memoryview] = []
    for i, b in enumerate(_items(doc, "buffers")):
        if not isinstance(b, dict):
            raise _Bad(f"buffer {i} is not an object")
        length = _count(b.get("byteLength"), f"buffer {i}'s byteLength")
        uri = b.get("uri")
        data: bytes | memoryview
        if uri is None:
            if i != 0 or binary is None:
                raise _Bad(f"buffer {i} has no uri and there is no binary chunk")
            data = binary
        elif not isinstance(uri, str):
            raise _Bad(f"buffer {i}'s uri is not a string")
        elif uri.startswith("data:"):
            head, _, payload = uri.partition(",")
            if not head.endswith(";base64"):
                raise _Bad(f"buffer {i}: only base64 data URIs are read")
            try:
                data = base64.b64decode(payload, validate=True)
            except binascii.Error, ValueError:
                raise _Bad(f"buffer {i}: the data URI is not valid base64") from None
        else:
            data = _external(uri, path, i)
        if len(data) < length:
            raise _Bad(f"buffer {i} holds {len(data)} bytes, fewer than its byteLength {length}")
        out.append(data)
    return out


def _external(uri: str, path: Path, i: int) -> bytes:
    """A buffer in a file beside the document (see ``_beside``)."""
    try:
        return read_uri(uri, path, f"buffer {i}")
    except ValueError as e:
        raise _Bad(str(e)) from None


class _Accessors:
    def __init__(
        self, doc: dict[str, Any], buffers: list[bytes | memoryview], file_size: int
    ) -> None:
        self.doc, self.buffers, self.file_size = doc, buffers, file_size

    def _layout(
        self, i: Any
    ) -> tuple[dict[str, Any], int, int, bytes | memoryview | None, int, int]:
        acc = _item(self.doc, "accessors", i, "a primitive")
        if "sparse" in acc:
            raise _Bad(f"accessor {i} is sparse, which quarvel does not read")
        ctype = acc.get("componentType")
        if ctype not in _COMPONENT_SIZE:
            raise _Bad(f"accessor {i} has component type {ctype!r}")
        comps = _COMPONENTS.get(acc.get("type"))  # type: ignore[arg-type]
        if comps is None:
            raise _Bad(f"accessor {i} has type {acc.get('type')!r}")
        count = _count(acc.get("count"), f"accessor {i}'s count")
        if "bufferView" not in acc:
            if count > self.file_size:
                raise _Bad(f"accessor {i}: {count} elements without data")
            return acc, comps, count, None, 0, 0
        view = _item(self.doc, "bufferViews", acc["bufferView"], f"accessor {i}")
        _item(self.doc, "buffers", view.get("buffer"), f"accessor {i}'s view")
        data = self.buffers[view["buffer"]]
        start = _count(view.get("byteOffset", 0), "a view's byteOffset")
        length = _count(view.get("byteLength"), "a view's byteLength")
        element = comps * _COMPONENT_SIZE[ctype]
        stride = _count(view.get("byteStride", 0), "a view's byteStride") or element
        offset = _count(acc.get("byteOffset", 0), f"accessor {i}'s byteOffset")
        if start + length > len(data) or (
            count and offset + stride * (count - 1) + element > length
        ):
            raise _Bad(f"accessor {i}: {count} elements do not fit in their buffer view")
        return acc, comps, count, data, start + offset, stride

    def count(self, i: Any) -> int:
        acc = _item(self.doc, "accessors", i, "a primitive")
        return _count(acc.get("count"), f"accessor {i}'s count")

    def floats(self, i: Any, want: tuple[int, ...]) -> np.ndarray:
        acc, comps, count, data, offset, stride = self._layout(i)
        if comps not in want:
            raise _Bad(f"accessor {i} has {comps} components per element, expected {want[0]}")
        if data is None:
            return np.zeros((count, comps), np.float32)
        out: np.ndarray = _exchange.gather_floats(
            data,
            offset,
            stride,
            count,
            acc["componentType"],
            comps,
            bool(acc.get("normalized", False)),
            int(i),
        )
        return out

    def layout(self, i: Any, want: tuple[int, ...]) -> tuple[Any, ...]:
        """Where the elements of a float accessor lie, for the native reader:
        (buffer or None, offset, stride, component type, components,
        normalized, accessor, count)."""
        acc, comps, count, data, offset, stride = self._layout(i)
        if comps not in want:
            raise _Bad(f"accessor {i} has {comps} components per element, expected {want[0]}")
        normalized = bool(acc.get("normalized", False))
        return (data, offset, stride, acc["componentType"], comps, normalized, int(i), count)

    def index_layout(self, i: Any) -> tuple[Any, ...]:
        """`layout` of an accessor of indices."""
        acc, comps, count, data, offset, stride = self._layout(i)
        if comps != 1 or acc["componentType"] not in (5121, 5123, 5125):
            raise _Bad(f"accessor {i} cannot hold indices")
        return (data, offset, stride, acc["componentType"], 1, False, int(i), count)

    def indices(self, i: Any) -> np.ndarray:
        acc, comps, count, data, offset, stride = self._layout(i)
        if comps != 1 or acc["componentType"] not in (5121, 5123, 5125):
            raise _Bad(f"accessor {i} cannot hold indices")
        if data is None:
            return np.zeros(count, np.uint32)
        out: np.ndarray = _exchange.gather_indices(
            data, offset, stride, count, acc["componentType"], int(i)
        )
        return out


def _faces(mode: int, idx: np.ndarray) -> tuple[np.ndarray, int]:
    """(faces as a (m, k) int32 array, k) for a primitive's drawing mode;
    `idx` int32.  Strips and fans make three entries of every index, so
    they are built in place, without temporaries of their size."""
    n = len(idx)
    if mode == 4:
        return idx[: n - n % 3].reshape(-1, 3), 3
    if mode in (5, 6) and n >= 3:
        t = np.empty((n - 2, 3), np.int32)
        t[:, 0] = idx[:-2] if mode == 5 else idx[0]
        t[:, 1] = idx[1:-1]
        t[:, 2] = idx[2:]
        if mode == 5:  # every other triangle of a strip is wound the other way
            odd = t[1::2, 0].copy()
            t[1::2, 0] = t[1::2, 1]
            t[1::2, 1] = odd
        return t, 3
    if mode == 1:
        return idx[: n - n % 2].reshape(-1, 2), 2
    if mode in (2, 3) and n >= 2:
        ends = np.append(idx[1:], idx[:1]) if mode == 2 else idx[1:]
        return np.stack([idx[: len(ends)], ends], axis=1), 2
    if mode in (0, 2, 3, 5, 6):
        return np.empty((0, 3), np.int32), 3
    raise _Bad(f"a primitive has drawing mode {mode!r}")


def _local_matrix(node: dict[str, Any], i: int) -> np.ndarray:
    try:
        if "matrix" in node:
            m = np.array(node["matrix"], np.float64)
            if m.shape != (16,):
                raise ValueError
            return m.reshape(4, 4).T  # glTF stores columns
        t = np.array(node.get("translation", [0, 0, 0]), np.float64).reshape(3)
        x, y, z, w = np.array(node.get("rotation", [0, 0, 0, 1]), np.float64).reshape(4)
        s = np.array(node.get("scale", [1, 1, 1]), np.float64).reshape(3)
    except ValueError, TypeError:
        raise _Bad(f"node {i} has a malformed transform") from None
    r = np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )
    m = np.eye(4)
    m[:3, :3] = r * s
    m[:3, 3] = t
    return m


def _duplicate(children: list[Any]) -> Any:
    """The first entry of `children` that is listed twice, or None."""
    seen: set[int] = set()
    for c in children:
        if isinstance(c, int):
            if c in seen:
                return c
            seen.add(c)
    return None


def _instances(doc: dict[str, Any], file_size: int) -> list[tuple[int, str, np.ndarray | None]]:
    """(mesh, name, world matrix) of every node with a mesh in the scene."""
    nodes = _items(doc, "nodes")
    scenes = _items(doc, "scenes")
    if scenes:
        s = doc.get("scene", 0)
        roots = _item(doc, "scenes", s, "the document").get("nodes", [])
    elif nodes:
        children = {
            c
            for n in nodes
            if isinstance(n, dict)
            for c in n.get("children", []) or []
            if isinstance(c, int)
        }
        roots = [i for i in range(len(nodes)) if i not in children]
    else:  # meshes without nodes: each as it is
        meshes = _items(doc, "meshes")
        return [
            (i, str(m.get("name", "")) if isinstance(m, dict) else "", None)
            for i, m in enumerate(meshes)
        ]
    out: list[tuple[int, str, np.ndarray | None]] = []
    if not isinstance(roots, list):
        raise _Bad("a scene's nodes are not a list")
    if (twice := _duplicate(roots)) is not None:
        raise _Bad(f"the scene lists node {twice} twice")
    limit = max(10_000, int(MAX_INSTANCES_PER_BYTE * file_size))
    made = 0
    # Depth first, in file order, without recursion (a valid chain of nodes
    # may be deeper than Python's stack).  An entry (i, None) leaves node i.
    on_path: set[int] = set()
    stack: list[tuple[Any, np.ndarray | None]] = [(r, np.eye(4)) for r in reversed(roots)]
    while stack:
        i, parent = stack.pop()
        if parent is None:
            on_path.discard(i)
            continue
        node = _item(doc, "nodes", i, "the scene")
        if i in on_path:
            raise _Bad(f"node {i} is its own ancestor")
        made += 1
        if made > limit:
            raise _Bad(
                f"the node graph makes more than {limit} node instances of a file of "
                f"{file_size} bytes (nodes listed under several parents multiply); "
                "raise quarvel.exchange.gltf.MAX_INSTANCES_PER_BYTE to read it"
            )
        world = parent @ _local_matrix(node, i)
        if "mesh" in node:
            mesh = _item(doc, "meshes", node["mesh"], f"node {i}")
            name = node.get("name") or mesh.get("name") or ""
            out.append((node["mesh"], str(name), world))
        kids = node.get("children", []) or []
        if not isinstance(kids, list):
            raise _Bad(f"node {i}'s children are not a list")
        if (twice := _duplicate(kids)) is not None:
            raise _Bad(f"node {i} lists node {twice} twice among its children")
        on_path.add(i)
        stack.append((i, None))
        stack.extend((c, world) for c in reversed(kids))
    return out


def _index_count(mode: Any, n: int) -> int:
    """How many face entries a primitive's `n` indices make."""
    if mode in (5, 6):
        return 3 * max(n - 2, 0)
    if mode in (2, 3):
        return 2 * n
    return 0 if mode == 0 else n


class _Placed:
    """A primitive of the scene, its counts checked, with its node's
    transform (None: none)."""

    def __init__(
        self, mesh_index: int, prim: dict[str, Any], world: np.ndarray | None, count: int
    ) -> None:
        self.mesh_index, self.prim, self.count = mesh_index, prim, count
        self.attrs: dict[str, Any] = prim["attributes"]
        self.mode = prim.get("mode", 4)
        self.world = None if world is None or np.array_equal(world, np.eye(4)) else world


def _scene(
    doc: dict[str, Any],
    acc: _Accessors,
    file_size: int,
    instances: list[tuple[int, str, np.ndarray | None]] | None = None,
) -> tuple[list[_Placed], list[SoupObject], _Materials]:
    """The primitives of the scene's meshes, each placed by its node, every
    count checked; the objects, and the material of each primitive's faces.
    With `instances` given, (mesh, name, transform) of the objects to
    read."""
    placed: list[_Placed] = []
    objects: list[SoupObject] = []
    nv = nf = 0
    # positions, normals and uvs of a vertex; an entry as int64, then int32
    output, limit = 0, max(64 << 20, MAX_OUTPUT_PER_BYTE * file_size)
    used: list[tuple[int, int]] = []  # (material or -1, faces) of every primitive read
    if instances is None:
        instances = _instances(doc, file_size)
    for mesh_index, name, world in instances:
        objects.append(SoupObject(name, nf, nv))
        mesh = _item(doc, "meshes", mesh_index, "a node")
        for prim in mesh.get("primitives", []) or []:
            if not isinstance(prim, dict) or not isinstance(prim.get("attributes"), dict):
                raise _Bad(f"mesh {mesh_index} has a malformed primitive")
            attrs = prim["attributes"]
            if "POSITION" not in attrs:
                continue
            count = acc.count(attrs["POSITION"])
            mode = prim.get("mode", 4)
            entries = acc.count(prim["indices"]) if "indices" in prim else count
            output += 32 * count + 12 * _index_count(mode, entries)
            if output > limit:
                raise _Bad(
                    f"the scene flattens into more than {limit} bytes of geometry from a file of "
                    f"{file_size} bytes (meshes named by many nodes multiply); "
                    "raise quarvel.exchange.gltf.MAX_OUTPUT_PER_BYTE to read it"
                )
            for key in ("NORMAL", "TEXCOORD_0", "COLOR_0"):
                if key in attrs and acc.count(attrs[key]) != count:
                    raise _Bad(
                        f"mesh {mesh_index}: a primitive has {acc.count(attrs[key])} {key} "
                        f"elements for {count} positions"
                    )
            if nv + count > _MAX_VERTICES:
                raise _Bad(f"the scene has more than {_MAX_VERTICES} vertices")
            faces = _face_count(mode, entries)
            placed.append(_Placed(mesh_index, prim, world, count))
            used.append((_material_of(prim), faces))
            nv += count
            nf += faces
    return placed, objects, _Materials(used)


class _Materials:
    """The material (or -1) of every face, as a run per primitive that has
    faces: what the material table's renumbering works on before it is
    spread over the faces.  `runs` is None when no primitive names a
    material."""

    def __init__(self, used: list[tuple[int, int]]) -> None:
        kept = [(m, n) for m, n in used if n]
        self.counts = [n for _, n in kept]
        self.runs: np.ndarray | None = None
        if any(m >= 0 for m, _ in used):
            self.runs = np.array([m for m, _ in kept], np.int32)

    def per_face(self, runs: np.ndarray | None) -> np.ndarray | None:
        """`runs` (these or renumbered ones), one per face."""
        return None if runs is None else np.repeat(runs, self.counts)


def _face_count(mode: Any, n: int) -> int:
    """How many faces a primitive's `n` indices make (`_faces` checks the
    mode)."""
    if mode in (5, 6):
        return max(n - 2, 0)
    if mode == 2:
        return n if n >= 2 else 0
    if mode == 3:
        return max(n - 1, 0)
    return n // 3 if mode == 4 else n // 2 if mode == 1 else 0


def _primitive_faces(acc: _Accessors, p: _Placed) -> tuple[np.ndarray, int]:
    """The faces of a primitive as `_faces` makes them, every index checked."""
    idx = (
        acc.indices(p.prim["indices"])
        if "indices" in p.prim
        else np.arange(p.count, dtype=np.uint32)
    )
    if len(idx) and int(idx.max()) >= p.count:
        raise _Bad(
            f"mesh {p.mesh_index}: an index names vertex {int(idx.max())}, "
            f"but the primitive has {p.count}"
        )
    faces, k = _faces(p.mode, idx.view(np.int32))
    if p.world is not None and np.linalg.det(p.world[:3, :3]) < 0:
        faces = faces[:, ::-1]  # a mirroring transform turns the winding over
    return faces, k


def _normal_matrix(world: np.ndarray) -> np.ndarray:
    """What a node's transform makes of normals: the inverse transpose."""
    r = world[:3, :3]
    return np.linalg.inv(r).T if np.linalg.det(r) else np.eye(3)


def _read_document(
    doc: dict[str, Any],
    buffers: list[bytes | memoryview],
    file_size: int,
    instances: list[tuple[int, str, np.ndarray | None]] | None = None,
) -> MeshSoup:
    """The soup of the scene's meshes, each placed by its node; with
    `instances` given, (mesh, name, transform) of the objects to read."""
    acc = _Accessors(doc, buffers, file_size)
    placed, objects, materials = _scene(doc, acc, file_size, instances)
    material_indices = materials.per_face(materials.runs)
    # positions, normals, uvs, face entries (int32), corners per face, colours
    parts: list[
        tuple[np.ndarray, np.ndarray | None, np.ndarray | None, np.ndarray, int, np.ndarray | None]
    ] = []
    nv = nf = 0
    for one in placed:
        attrs, world = one.attrs, one.world
        p = acc.floats(attrs["POSITION"], (3,))
        normals = acc.floats(attrs["NORMAL"], (3,)) if "NORMAL" in attrs else None
        uvs = acc.floats(attrs["TEXCOORD_0"], (2,)) if "TEXCOORD_0" in attrs else None
        colors = acc.floats(attrs["COLOR_0"], (4, 3)) if "COLOR_0" in attrs else None
        if colors is not None and colors.shape[1] == 3:
            colors = np.concatenate([colors, np.ones((len(colors), 1), np.float32)], axis=1)
        faces, k = _primitive_faces(acc, one)
        if world is not None:
            p = (p.astype(np.float64) @ world[:3, :3].T + world[:3, 3]).astype(np.float32)
            if normals is not None:
                n = normals.astype(np.float64) @ _normal_matrix(world).T
                length = np.linalg.norm(n, axis=1, keepdims=True)
                normals = (n / np.where(length > 0, length, 1)).astype(np.float32)
        if uvs is not None:
            # in place: the gathered array is this reader's own
            np.subtract(1, uvs[:, 1], out=uvs[:, 1])
        flat = np.add(faces, nv, dtype=np.int32).ravel() if nv else faces.ravel()
        parts.append((p, normals, uvs, flat, k, colors))
        nv += len(p)
        nf += len(faces)
    if not parts:
        return MeshSoup(
            np.empty((0, 3), np.float32),
            np.empty(0, np.int32),
            np.zeros(1, np.int64),
            objects=objects,
        )
    any_normals = any(q[1] is not None for q in parts)
    any_uvs = any(q[2] is not None for q in parts)
    any_colors = any(q[5] is not None for q in parts)
    # Offsets straight from each part's face size: no array of sizes.
    offsets = np.empty(nf + 1, np.int64)
    offsets[0] = at = f = 0
    for q in parts:
        m = len(q[3]) // q[4]
        offsets[f + 1 : f + m + 1] = np.arange(at + q[4], at + q[4] * m + 1, q[4])
        at, f = at + q[4] * m, f + m

    def joined(arrays: list[np.ndarray]) -> np.ndarray:
        return arrays[0] if len(arrays) == 1 else np.concatenate(arrays)

    return MeshSoup(
        material_indices=material_indices,
        positions=joined([q[0] for q in parts]),
        indices=joined([q[3] for q in parts]),
        offsets=offsets,
        normals=joined(
            [
                q[1] if q[1] is not None else np.full((len(q[0]), 3), np.nan, np.float32)
                for q in parts
            ]
        )
        if any_normals
        else None,
        uvs=joined(
            [q[2] if q[2] is not None else np.zeros((len(q[0]), 2), np.float32) for q in parts]
        ).astype(np.float32, copy=False)
        if any_uvs
        else None,
        objects=objects,
        colors=joined(
            [q[5] if q[5] is not None else np.ones((len(q[0]), 4), np.float32) for q in parts]
        ).astype(np.float32, copy=False)
        if any_colors
        else None,
    )


def _build_records(
    mesh: QMesh, doc: dict[str, Any], buffers: list[bytes | memoryview], file_size: int
) -> tuple[list[SoupObject], np.ndarray | None, _Materials]:
    """Fills `mesh` with the scene's meshes straight from the buffers, as
    `_read_document` and ``from_numpy`` would: (objects, vertex colours or
    None, the faces' materials)."""
    acc = _Accessors(doc, buffers, file_size)
    placed, objects, materials = _scene(doc, acc, file_size)
    items = []
    for q in placed:
        attrs, world = q.attrs, q.world
        layouts = [
            acc.layout(attrs[key], want) if key in attrs else None
            for key, want in (("POSITION", (3,)), ("NORMAL", (3,)), ("TEXCOORD_0", (2,)))
        ]
        colors = acc.layout(attrs["COLOR_0"], (4, 3)) if "COLOR_0" in attrs else None
        faces: Any = None
        if q.mode == 4 and "indices" in q.prim:
            faces = acc.index_layout(q.prim["indices"])
        elif q.mode != 4:
            faces = np.ascontiguousarray(_primitive_faces(acc, q)[0], np.int32)
        place = normal = None
        flip = False
        if world is not None:
            place = [float(x) for x in world[:3, :4].ravel()]
            normal = [float(x) for x in _normal_matrix(world).ravel()]
            flip = bool(np.linalg.det(world[:3, :3]) < 0)
        items.append((q.count, *layouts, colors, faces, place, normal, flip, q.mesh_index))
    colours = _exchange.build_gltf(mesh, items)
    return objects, colours, materials


def _material_of(prim: dict[str, Any]) -> int:
    m = prim.get("material", -1)
    if not isinstance(m, int) or isinstance(m, bool) or m < -1:
        raise _Bad(f"a primitive names material {m!r}")
    return m


def _guarded(read: Callable[[], _T]) -> _T:
    """`read()`, with whatever a malformed document makes it raise as
    MeshFileError."""
    try:
        return read()
    except (_Bad, _exchange.FileError) as e:
        raise MeshFileError(str(e)) from None
    except (KeyError, IndexError, TypeError, ValueError, AttributeError, OverflowError) as e:
        if isinstance(e, MeshFileError):
            raise
        raise MeshFileError(f"malformed glTF document ({type(e).__name__}: {e})") from None


def _parts(data: bytes, path: Path, binary: bool) -> tuple[dict[str, Any], list[Any]]:
    """The document and its buffers."""
    if binary or data[:4] == b"glTF":
        js, chunk = _split_glb(data)
    else:
        js, chunk = data, None
    doc = _document(js)
    return doc, _buffers(doc, chunk, path)


def _materials(
    doc: dict[str, Any], buffers: list[Any], path: Path, notes: list[str], idx: np.ndarray | None
) -> tuple[list[Any], np.ndarray | None]:
    try:
        return read_materials_of(doc, buffers, path, notes, idx)
    except ValueError as e:
        raise _Bad(str(e)) from None


def _reader(binary: bool) -> Any:
    def read(data: bytes, path: Path) -> MeshSoup:
        def run() -> MeshSoup:
            doc, buffers = _parts(data, path, binary)
            soup = _read_document(doc, buffers, len(data))
            soup.materials, soup.material_indices = _materials(
                doc, buffers, path, soup.notes, soup.material_indices
            )
            return soup

        return _guarded(run)

    return read


def _record_loader(binary: bool) -> Any:
    def load(data: bytes, path: Path, mesh: QMesh) -> RecordsRead:
        """Fills `mesh` as the soup of `data` would, without the soup."""

        def run() -> RecordsRead:
            doc, buffers = _parts(data, path, binary)
            objects, colors, used = _build_records(mesh, doc, buffers, len(data))
            read = RecordsRead(objects=objects)
            # renumbered a run at a time: the same as face by face
            materials, runs = _materials(doc, buffers, path, read.notes, used.runs)
            idx = used.per_face(runs)
            if colors is not None:
                set_colors(mesh, colors)
            if materials or idx is not None:
                attach_table(mesh, materials, idx)
            return read

        return _guarded(run)

    return load


# ------------------------------------------------------------------- writing


def unit_normals(positions: np.ndarray, normals: np.ndarray, tris: np.ndarray) -> np.ndarray:
    """`normals` scaled to unit length, a zero or non-finite one replaced by
    the normal of a face that uses its vertex, or (0, 0, 1)."""
    n = normals.astype(np.float64)
    length = np.sqrt(np.einsum("ij,ij->i", n, n))
    bad = ~np.isfinite(length) | (length < 1e-30)
    if bad.any():
        fix = np.zeros((len(n), 3))
        fix[:, 2] = 1.0
        if len(tris):
            p = positions.astype(np.float64)[tris]
            tn = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
            tl = np.linalg.norm(tn, axis=1)
            ok = np.isfinite(tl) & (tl > 0)
            fix[tris[ok].ravel()] = np.repeat(tn[ok] / tl[ok, None], 3, axis=0)
        n[bad] = fix[bad]
        length[bad] = 1.0
    out: np.ndarray = (n / length[:, None]).astype("<f4")
    return out


@dataclass
class _Geometry:
    """The buffers of one mesh in glTF's layout: float32 positions with
    the bounds of the finite ones, unit normals, uvs with v flipped (or
    None), RGBA colours (or None), and uint32 triangles by material
    (position in the table, -1 for none; empty: the mesh has none)."""

    positions: Any
    low: list[float]
    high: list[float]
    normals: Any
    uvs: Any
    colors: Any
    groups: list[tuple[int, Any]]


class DocumentWriter:
    """Builds a glTF document: meshes (each once, however many nodes name
    it), nodes, materials with their images, and the one binary buffer.
    With `images_in_buffer`, images go in the buffer (GLB), else in data
    URIs."""

    def __init__(self, images_in_buffer: bool = True) -> None:
        self.chunks: list[Any] = []
        self.offset = 0
        self.views: list[dict[str, Any]] = []
        self.accessors: list[dict[str, Any]] = []
        self.meshes: list[dict[str, Any]] = []
        self.nodes: list[dict[str, Any]] = []
        self.materials = MaterialWriter(self._image if images_in_buffer else lambda data: None)

    def _view(self, blob: bytes | memoryview, target: int | None) -> int:
        size = memoryview(blob).nbytes
        view: dict[str, Any] = {"buffer": 0, "byteOffset": self.offset, "byteLength": size}
        if target is not None:
            view["target"] = target
        self.views.append(view)
        self.chunks.append(blob)
        self.offset += size
        if size % 4:  # views stay aligned to 4 bytes
            self.chunks.append(b"\0" * (-size % 4))
            self.offset += -size % 4
        return len(self.views) - 1

    def _image(self, data: bytes) -> int:
        return self._view(data, None)

    def _add(self, array: np.ndarray, target: int, ctype: int, kind: str, **extra: Any) -> int:
        """An accessor of `array`'s rows, in a view of its bytes (which go
        into the buffer as they are, without a copy)."""
        data = memoryview(np.ascontiguousarray(array)).cast("B")
        view = self._view(data, target)
        self.accessors.append(
            {"bufferView": view, "componentType": ctype, "count": len(array), "type": kind, **extra}
        )
        return len(self.accessors) - 1

    def mesh(self, part: MeshSoup, name: str) -> int | None:
        """Adds the mesh of `part` (its materials in ``part.materials``),
        one primitive per material; None for a part without vertices (glTF
        has no empty meshes)."""
        if part.vertex_count == 0:
            return None
        tris, face_of = triangles(part)
        pos = np.ascontiguousarray(part.positions, "<f4")
        finite = np.isfinite(pos).all(axis=1)
        lo = pos[finite].min(axis=0) if finite.any() else np.zeros(3)
        hi = pos[finite].max(axis=0) if finite.any() else np.zeros(3)
        normals = part.normals if part.normals is not None else np.zeros_like(pos)
        uv = None
        if part.uvs is not None:
            uv = np.empty((part.vertex_count, 2), "<f4")
            uv[:, 0] = part.uvs[:, 0]
            uv[:, 1] = 1 - part.uvs[:, 1]
        idx = part.material_indices
        if not len(tris):
            groups = []
        elif idx is None or not part.materials:
            groups = [(-1, tris)]
        else:
            of_tri = idx[face_of]
            of_tri = np.where(of_tri < len(part.materials), of_tri, -1)
            groups = [(int(k), tris[of_tri == k]) for k in np.unique(of_tri)]
        return self.geometry(
            _Geometry(
                positions=pos,
                low=[float(x) for x in lo],
                high=[float(x) for x in hi],
                normals=unit_normals(pos, normals, tris),
                uvs=uv,
                colors=None if part.colors is None else np.ascontiguousarray(part.colors, "<f4"),
                groups=[(k, g.astype("<u4").ravel()) for k, g in groups],
            ),
            part.materials,
            name,
        )

    def geometry(self, g: _Geometry, materials: list[Any], name: str) -> int:
        """Adds a mesh of `g`'s buffers, one primitive per group of
        triangles (`materials` are the table the groups name), or one of
        points when there are no triangles."""
        add = self._add
        attrs = {"POSITION": add(g.positions, 34962, 5126, "VEC3", min=g.low, max=g.high)}
        attrs["NORMAL"] = add(g.normals, 34962, 5126, "VEC3")
        if g.uvs is not None:
            attrs["TEXCOORD_0"] = add(g.uvs, 34962, 5126, "VEC2")
        if g.colors is not None:
            # faces without a material get none: glTF's default one is white,
            # so that the colours show as they are, and readers (trimesh)
            # take them as the mesh's
            attrs["COLOR_0"] = add(g.colors, 34962, 5126, "VEC4")

        def plain() -> dict[str, Any]:
            return {} if g.colors is not None else {"material": self.materials.default()}

        prims: list[dict[str, Any]] = []
        if not g.groups:  # vertices without faces are points, not triangles
            prims.append({"attributes": attrs, **plain(), "mode": 0})
        for k, group in g.groups:
            material = plain() if k < 0 else {"material": self.materials.material(materials[k])}
            index = add(group, 34963, 5125, "SCALAR")
            prims.append({"attributes": attrs, "indices": index, **material, "mode": 4})
        self.meshes.append({"name": name, "primitives": prims})
        return len(self.meshes) - 1

    def node(self, node: dict[str, Any]) -> int:
        self.nodes.append(node)
        return len(self.nodes) - 1

    def finish(self, roots: list[int]) -> tuple[dict[str, Any], bytes]:
        doc, chunks = self.finish_chunks(roots)
        return doc, b"".join(chunks)

    def finish_chunks(self, roots: list[int]) -> tuple[dict[str, Any], list[Any]]:
        """The document and its binary buffer in pieces, each view's bytes
        as they were given (a GLB writes them without joining them)."""
        doc: dict[str, Any] = {"asset": {"version": "2.0", "generator": "quarvel"}}
        if self.nodes:
            doc["scene"] = 0
            doc["scenes"] = [{"nodes": roots}]
            doc["nodes"] = self.nodes
        if self.meshes:
            doc["meshes"] = self.meshes
        self.materials.finish(doc)
        if self.offset:
            doc["buffers"] = [{"byteLength": self.offset}]
            doc["bufferViews"] = self.views
            if self.accessors:
                doc["accessors"] = self.accessors
        return doc, self.chunks


def _gltf_document(
    soup: MeshSoup, images_in_buffer: bool = True
) -> tuple[dict[str, Any], list[Any]]:
    writer = DocumentWriter(images_in_buffer)
    whole = len(soup.parts()) == 1
    for name, faces, vertices in soup.parts():
        part = soup if whole else subsoup(soup, faces, vertices)
        node: dict[str, Any] = {"name": name}
        mesh = writer.mesh(part, name)
        if mesh is not None:
            node["mesh"] = mesh
        writer.node(node)
    return writer.finish_chunks(list(range(len(writer.nodes))))


def document_chunks(doc: dict[str, Any], binary: bytes | list[Any], glb: bool) -> list[Any]:
    """The file of a document and its binary buffer (bytes, or pieces of
    it): a GLB, or a JSON glTF with the buffer in a data URI."""
    if not isinstance(binary, list):
        binary = [binary] if binary else []
    size = sum(memoryview(b).nbytes for b in binary)
    if not glb:
        if size:
            joined = b"".join(binary)
            doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + base64.b64encode(
                joined
            ).decode("ascii")
        return [json.dumps(doc, indent=1, allow_nan=False).encode("utf-8")]
    js = json.dumps(doc, separators=(",", ":"), allow_nan=False).encode("utf-8")
    js += b" " * (-len(js) % 4)
    if size % 4:
        binary.append(b"\0" * (-size % 4))
        size += -size % 4
    total = 12 + 8 + len(js) + (8 + size if size else 0)
    out = [struct.pack("<4sII", b"glTF", 2, total), struct.pack("<I4s", len(js), b"JSON"), js]
    if size:
        out += [struct.pack("<I4s", size, b"BIN\0"), *binary]
    return out


def write_glb(soup: MeshSoup, **options: Any) -> list[Any]:
    warn_short_faces(soup, "glTF")
    return document_chunks(*_gltf_document(soup), glb=True)


def write_gltf(soup: MeshSoup, **options: Any) -> list[Any]:
    warn_short_faces(soup, "glTF")
    return document_chunks(*_gltf_document(soup, images_in_buffer=False), glb=False)


def _records_document(mesh: Mesh, images_in_buffer: bool) -> tuple[dict[str, Any], list[Any]]:
    """The document of one mesh, its buffers read from the records in
    place: what `_gltf_document` makes of the mesh's soup."""
    table, slots = _material_slots(mesh)
    d = getattr(mesh, "__dict__", None) or {}
    colors = idx = None  # views of the rows as they are, no copies
    if "_colors" in d:
        check_in_step(mesh, "colours")
        colors = d["_colors"].view()
    if "_material_indices" in d and table:
        check_in_step(mesh, "material indices")
        idx = d["_material_indices"].view()
    writer = DocumentWriter(images_in_buffer)
    bad, short, count, fanned, pos, lo, hi, normals, uvs, groups = _exchange.gltf_records(
        mesh, idx, slots
    )
    if bad is not None:
        raise entry_error(mesh.name, bad[0], bad[1], count, "cannot write")
    warn_short_count(int(short), "glTF")
    if fanned:
        warnings.warn(
            f"{fanned} self-intersecting faces were split into a fan of triangles", stacklevel=4
        )
    node: dict[str, Any] = {"name": mesh.name}
    if count:
        colours = None if colors is None else np.asarray(colors)
        node["mesh"] = writer.geometry(
            _Geometry(pos, lo, hi, normals, uvs, colours, list(groups)), table, mesh.name
        )
    writer.node(node)
    return writer.finish_chunks([0])


def _material_slots(mesh: Mesh) -> tuple[list[Any], list[int]]:
    """The material table of one mesh as a soup of it has it (equal
    materials once) and the table position of each of its materials."""
    own = materials_of(mesh)
    table: list[Any] = []
    return table, join_tables(table, own)


def write_glb_records(mesh: Mesh, **options: Any) -> list[Any]:
    """`write_glb` of one mesh, read from its records in place."""
    return document_chunks(*_records_document(mesh, True), glb=True)


def write_gltf_records(mesh: Mesh, **options: Any) -> list[Any]:
    """`write_gltf` of one mesh, read from its records in place."""
    return document_chunks(*_records_document(mesh, False), glb=False)


gltf_loaders = {"glb": _reader(binary=True), "gltf": _reader(binary=False)}
gltf_record_exporters = {"glb": write_glb_records, "gltf": write_gltf_records}
gltf_record_loaders = {"glb": _record_loader(binary=True), "gltf": _record_loader(binary=False)}
gltf_exporters = {"glb": write_glb, "gltf": write_gltf}
