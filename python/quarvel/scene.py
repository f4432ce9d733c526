"""Scenes: named nodes in a hierarchy, each with a transform, its children
and maybe a mesh, the same mesh shared by every node that shows it.

``load_scene`` reads a glTF/GLB file's node graph as the file gives it: a
node's transform stays a 4 x 4 ``matrix`` or ``translation``/``rotation``/
``scale`` (whichever the file used), and a mesh named by several nodes is
one `quarvel.Mesh` that they share (instancing kept, not copied).  Other
formats give a flat scene: a node per OBJ object, or one node for the file.

``Scene.save`` writes GLB/glTF with the hierarchy (each shared mesh once);
to other formats it writes ``flatten()``: OBJ one object per node with a
mesh, its transform applied; PLY, STL and OFF everything joined.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from .mesh import Mesh
    from .viewer import View

__all__ = ["Node", "Scene", "load_scene"]

PathLike = str | os.PathLike[str]


def _trs(
    translation: Sequence[float] | None,
    rotation: Sequence[float] | None,
    scale: Sequence[float] | None,
) -> np.ndarray:
    """The 4 x 4 matrix of a translation, a unit quaternion (x, y, z, w) and
    a scale, applied scale first."""
    t = np.zeros(3) if translation is None else np.asarray(translation, np.float64)
    x, y, z, w = (0.0, 0.0, 0.0, 1.0) if rotation is None else (float(v) for v in rotation)
    s = np.ones(3) if scale is None else np.asarray(scale, np.float64)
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


def _vector(value: Any, n: int, what: str) -> tuple[float, ...] | None:
    if value is None:
        return None
    out = tuple(float(x) for x in np.asarray(value, np.float64).reshape(-1))
    if len(out) != n or not all(np.isfinite(out)):
        raise ValueError(f"{what}: expected {n} finite numbers, got {value!r}")
    return out


@dataclass(eq=False)
class Node:
    """A node of a scene: a `name`, a `mesh` (a ``quarvel.Mesh``, possibly
    shared with other nodes, or None), its `children`, and its transform
    relative to its parent, either a 4 x 4 `matrix` or `translation` (x, y,
    z), `rotation` (a unit quaternion x, y, z, w) and `scale` (each None
    for none).  ``local`` is the transform as one matrix."""

    name: str = ""
    mesh: Mesh | None = None
    children: list[Node] = field(default_factory=list)
    matrix: np.ndarray | None = None
    translation: tuple[float, float, float] | None = None
    rotation: tuple[float, float, float, float] | None = None
    scale: tuple[float, float, float] | None = None

    def __post_init__(self) -> None:
        if self.matrix is not None:
            m = np.array(self.matrix, np.float64)
            if m.shape != (4, 4) or not np.isfinite(m).all():
                raise ValueError(f"matrix: expected a finite 4 x 4 matrix, got shape {m.shape}")
            self.matrix = m
        self.translation = _vector(self.translation, 3, "translation")  # type: ignore[assignment]
        self.rotation = _vector(self.rotation, 4, "rotation")  # type: ignore[assignment]
        self.scale = _vector(self.scale, 3, "scale")  # type: ignore[assignment]

    @property
    def local(self) -> np.ndarray:
        """The node's transform relative to its parent, a 4 x 4 float64 matrix."""
        if self.matrix is not None:
            return np.array(self.matrix)
        return _trs(self.translation, self.rotation, self.scale)

    def __repr__(self) -> str:
        parts = [repr(self.name)]
        if self.mesh is not None:
            parts.append(f"mesh={self.mesh.name!r}")
        if self.children:
            parts.append(f"{len(self.children)} children")
        return f"<Node {' '.join(parts[:1])}{', ' if parts[1:] else ''}{', '.join(parts[1:])}>"


class Scene:
    """Root nodes of a hierarchy (see `Node`).  ``walk()`` visits every
    node with its world transform; ``meshes()`` lists each mesh once;
    ``flatten()`` gives a copy of every node's mesh placed in the world."""

    def __init__(self, nodes: Sequence[Node] = (), name: str = "Scene") -> None:
        self.nodes: list[Node] = list(nodes)
        self.name = name

    def walk(self) -> Iterator[tuple[Node, np.ndarray]]:
        """(node, world transform) of every node, depth first, parents
        before their children.  ValueError for a node that is its own
        ancestor."""
        stack: list[tuple[Node, np.ndarray, tuple[int, ...]]] = [
            (n, np.eye(4), ()) for n in reversed(self.nodes)
        ]
        while stack:
            node, parent, path = stack.pop()
            if id(node) in path:
                raise ValueError(f"node {node.name!r} is its own ancestor")
            world = parent @ node.local
            yield node, world
            inner = (*path, id(node))
            stack.extend((c, world, inner) for c in reversed(node.children))

    def meshes(self) -> list[Mesh]:
        """Every mesh of the scene, once however many nodes show it."""
        seen: dict[int, Mesh] = {}
        for node, _ in self.walk():
            if node.mesh is not None:
                seen.setdefault(id(node.mesh), node.mesh)
        return list(seen.values())

    def flatten(self) -> list[Mesh]:
        """A new mesh for every node with a mesh, named after the node (or
        its mesh), with the node's world transform applied; colours,
        materials and material indices come along."""
        from .modelling import transform

        out = []
        for node, world in self.walk():
            if node.mesh is None:
                continue
            mesh = node.mesh.copy()
            mesh.name = node.name or node.mesh.name
            if not np.array_equal(world, np.eye(4)):
                transform(mesh, world)
            out.append(mesh)
        return out

    def save(self, path: PathLike, format: str | None = None, *, durable: bool = True) -> Path:
        """Writes the scene: GLB and glTF with its hierarchy, every shared
        mesh once; any other format (see the module) its ``flatten()``."""
        from .exchange import EXPORTERS, _format_of, save

        path = Path(path)
        fmt = _format_of(path, format, EXPORTERS)
        if fmt not in ("glb", "gltf"):
            return save(self.flatten(), path, fmt, durable=durable)
        from .exchange._common import write_atomically

        chunks = _write_gltf(self, fmt)
        write_atomically(path, chunks, durable=durable)
        return path

    def show(self, **options: Any) -> View:
        """A ``View`` of the flattened scene (see ``quarvel.show``)."""
        from .viewer import show

        options.setdefault("title", self.name)
        return show(self.flatten(), **options)

    def __repr__(self) -> str:
        lines = [f"<Scene {self.name!r}: {len(self.meshes())} meshes>"]
        stack: list[tuple[Node, int]] = [(n, 1) for n in reversed(self.nodes)]
        shown = 0
        while stack and shown < 200:
            node, depth = stack.pop()
            what = []
            if node.mesh is not None:
                what.append(
                    f"mesh {node.mesh.name!r} ({node.mesh.vertex_count} vertices, "
                    f"{node.mesh.face_count} faces)"
                )
            if node.matrix is not None:
                what.append("matrix")
            for key in ("translation", "rotation", "scale"):
                value = getattr(node, key)
                if value is not None:
                    what.append(f"{key} ({', '.join(f'{v:.4g}' for v in value)})")
            lines.append("  " * depth + f"{node.name or '(unnamed)'}: " + ", ".join(what or ["-"]))
            stack.extend((c, depth + 1) for c in reversed(node.children))
            shown += 1
        if stack:
            lines.append("  ...")
        return "\n".join(lines)


# ------------------------------------------------------------------ reading


def load_scene(path: PathLike, format: str | None = None) -> Scene:
    """Reads a mesh file as a `Scene`: a glTF/GLB file's node hierarchy
    with its transforms as given and its meshes shared between nodes; an
    OBJ file a node per object; any other file one node."""
    from .exchange import LOADERS, _format_of, load_all
    from .exchange._common import name_from_path

    path = Path(path)
    fmt = _format_of(path, format, LOADERS)
    if fmt in ("glb", "gltf"):
        return _read_gltf_scene(path, fmt)
    meshes = load_all(path, fmt)
    return Scene([Node(m.name, m) for m in meshes], name_from_path(path))


def _read_gltf_scene(path: Path, fmt: str) -> Scene:
    import warnings

    from . import _exchange
    from .exchange._assets import attach
    from .exchange._common import (
        MeshFileError,
        SoupObject,
        mesh_from_soup,
        name_from_path,
        read_regular,
        subsoup,
    )
    from .exchange.gltf import (
        _Bad,
        _buffers,
        _document,
        _instances,
        _item,
        _items,
        _read_document,
        _split_glb,
    )
    from .exchange.gltf_materials import read_materials_of

    data = read_regular(path)
    try:
        if fmt == "glb" or data[:4] == b"glTF":
            js, chunk = _split_glb(data)
        else:
            js, chunk = data, None
        doc = _document(js)
        buffers = _buffers(doc, chunk, path)
        _instances(doc, len(data))  # checks the graph: no cycles, bounded instancing
        meshes = _items(doc, "meshes")
        for k, m in enumerate(meshes):
            if not isinstance(m, dict):
                raise _Bad(f"mesh {k} is not an object")
        soup = _read_document(
            doc,
            buffers,
            len(data),
            [(k, str(m.get("name", "") or f"mesh_{k}"), None) for k, m in enumerate(meshes)],
        )
        soup.materials, soup.material_indices = read_materials_of(
            doc, buffers, path, soup.notes, soup.material_indices
        )
        built: list[Mesh | None] = []
        parts = soup.parts() if soup.objects else []
        by_mesh = {i: parts[i] for i in range(len(parts))}
        for k in range(len(meshes)):
            name, faces, vertices = by_mesh[k]
            piece = subsoup(soup, faces, vertices)
            piece.objects = [SoupObject(name, 0, 0)]
            if piece.vertex_count == 0:
                built.append(None)
                continue
            mesh = mesh_from_soup(piece, name)
            attach(mesh, piece, compact=True)
            built.append(mesh)
        nodes = _items(doc, "nodes")
        made: dict[int, Node] = {}

        def node_of(i: int) -> Node:
            if i in made:
                return made[i]
            raw = _item(doc, "nodes", i, "the scene")
            node = Node(str(raw.get("name", "") or ""))
            if "mesh" in raw:
                _item(doc, "meshes", raw["mesh"], f"node {i}")
                node.mesh = built[raw["mesh"]]
            try:
                if "matrix" in raw:
                    node.matrix = np.array(raw["matrix"], np.float64).reshape(4, 4).T
                    if not np.isfinite(node.matrix).all():
                        raise ValueError
                node.translation = _vector(raw.get("translation"), 3, "")  # type: ignore[assignment]
                node.rotation = _vector(raw.get("rotation"), 4, "")  # type: ignore[assignment]
                node.scale = _vector(raw.get("scale"), 3, "")  # type: ignore[assignment]
            except ValueError, TypeError:
                raise _Bad(f"node {i} has a malformed transform") from None
            made[i] = node
            return node

        # Every node is made before it is linked, without recursion (a valid
        # chain of nodes may be deeper than Python's stack); the graph was
        # checked above, so linking ends.
        roots = _roots(doc, nodes)
        order = list(roots)
        seen = set(order)
        at = 0
        while at < len(order):
            i = order[at]
            at += 1
            for c in _item(doc, "nodes", i, "the scene").get("children", []) or []:
                if c not in seen:
                    seen.add(c)
                    order.append(c)
        for i in order:
            parent = node_of(i)
            kids = _item(doc, "nodes", i, "the scene").get("children", []) or []
            parent.children = [node_of(c) for c in kids]
        scene_nodes = [node_of(i) for i in roots]
        if not nodes:  # meshes without nodes: a node for each
            scene_nodes = [Node(m.name, m) for m in built if m is not None]
    except _Bad as e:
        raise MeshFileError(f"{path}: {e}") from None
    except (KeyError, IndexError, TypeError, ValueError, AttributeError, OverflowError) as e:
        if isinstance(e, MeshFileError):
            raise
        raise MeshFileError(f"{path}: malformed glTF document ({type(e).__name__}: {e})") from None
    except _exchange.FileError as e:
        raise MeshFileError(f"{path}: {e}") from None
    for note in soup.notes:
        warnings.warn(f"{path}: {note}", stacklevel=3)
    return Scene(scene_nodes, name_from_path(path))


def _roots(doc: dict[str, Any], nodes: list[Any]) -> list[int]:
    from .exchange.gltf import _item, _items

    if _items(doc, "scenes"):
        roots: list[int] = _item(doc, "scenes", doc.get("scene", 0), "the document").get(
            "nodes", []
        )
        return roots
    children = {
        c
        for n in nodes
        if isinstance(n, dict)
        for c in n.get("children", []) or []
        if isinstance(c, int)
    }
    return [i for i in range(len(nodes)) if i not in children]


# ------------------------------------------------------------------ writing


def _write_gltf(scene: Scene, fmt: str) -> list[Any]:
    from .exchange._assets import add_materials
    from .exchange._common import soup_from_meshes
    from .exchange.gltf import DocumentWriter, document_chunks

    writer = DocumentWriter(images_in_buffer=fmt == "glb")
    mesh_index: dict[int, int | None] = {}
    node_index: dict[int, int] = {}
    pending: list[tuple[dict[str, Any], Node]] = []

    def add(node: Node) -> int:
        if id(node) in node_index:
            return node_index[id(node)]
        out: dict[str, Any] = {}
        if node.name:
            out["name"] = node.name
        if node.matrix is not None:
            out["matrix"] = [float(v) for v in np.asarray(node.matrix).T.reshape(-1)]
        for key in ("translation", "rotation", "scale"):
            value = getattr(node, key)
            if value is not None:
                out[key] = [float(v) for v in value]
        if node.mesh is not None:
            if id(node.mesh) not in mesh_index:
                soup = soup_from_meshes([node.mesh])
                add_materials(soup, [node.mesh])
                mesh_index[id(node.mesh)] = writer.mesh(soup, node.mesh.name)
            k = mesh_index[id(node.mesh)]
            if k is not None:
                out["mesh"] = k
        node_index[id(node)] = writer.node(out)
        pending.append((out, node))
        return node_index[id(node)]

    for _ in scene.walk():  # checks for cycles first
        pass
    roots = [add(n) for n in scene.nodes]
    while pending:
        out, node = pending.pop()
        if node.children:
            out["children"] = [add(c) for c in node.children]
    doc, binary = writer.finish(roots)
    return document_chunks(doc, binary, glb=fmt == "glb")
