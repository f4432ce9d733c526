"""Reading and writing mesh files.

One module per format, each ending with its ``*_loaders`` and
``*_exporters``; this module merges them into the registries from which the
list of formats, the dispatch and the command line's choices all come.
Readers turn a file's bytes into a `MeshSoup` of plain arrays and writers
turn a soup into bytes; meshes become soups, and soups meshes, only here.
For one mesh, the formats skip the soup: ``load`` fills the new mesh's
records from what the native reader parsed, with no arrays of Python's on
the way (``RECORD_LOADERS``), and
``save`` of one mesh writes most formats from its records in place
(``RECORD_EXPORTERS``), with the same results either way.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from _quarvel_core import Mesh

from .. import _exchange
from ..mesh import Mesh as QMesh
from ._assets import add_materials, attach, has_materials
from ._common import (
    DroppedDataWarning,
    MeshFileError,
    MeshSoup,
    RecordsRead,
    first_name,
    mesh_from_soup,
    name_from_path,
    read_regular,
    soup_from_meshes,
    subsoup,
    warn_dropped,
    write_atomically,
)
from .gltf import gltf_exporters, gltf_loaders, gltf_record_exporters, gltf_record_loaders
from .obj import obj_exporters, obj_loaders, obj_record_exporters, obj_record_loaders
from .off import off_exporters, off_loaders, off_record_exporters, off_record_loaders
from .ply import ply_exporters, ply_loaders, ply_record_exporters, ply_record_loaders
from .stl import stl_exporters, stl_loaders, stl_record_exporters, stl_record_loaders

__all__ = [
    "FORMATS",
    "DroppedDataWarning",
    "MeshFileError",
    "MeshSoup",
    "load",
    "load_all",
    "save",
    "read_soup",
]

Loader = Callable[[bytes, Path], MeshSoup]
Exporter = Callable[..., list[Any]]

LOADERS: dict[str, Loader] = {
    **obj_loaders,
    **ply_loaders,
    **stl_loaders,
    **gltf_loaders,
    **off_loaders,
}
EXPORTERS: dict[str, Exporter] = {
    **obj_exporters,
    **ply_exporters,
    **stl_exporters,
    **gltf_exporters,
    **off_exporters,
}
# Writers of one mesh that read its records in place, without arrays of the
# whole mesh in between; they give the same bytes as EXPORTERS.
RECORD_EXPORTERS: dict[str, Callable[..., list[Any]]] = {
    **obj_record_exporters,
    **ply_record_exporters,
    **off_record_exporters,
    **stl_record_exporters,
    **gltf_record_exporters,
}
# Those of them that write a mesh's materials too.
_RECORDS_WITH_MATERIALS = frozenset(gltf_record_exporters)
# Readers that fill one new mesh's records themselves, without a soup in
# between: what ``load`` uses.  The mesh is the one that ``load`` of the
# soup would make, record for record.
RECORD_LOADERS: dict[str, Callable[[bytes, Path, Any], RecordsRead]] = {
    **obj_record_loaders,
    **ply_record_loaders,
    **off_record_loaders,
    **stl_record_loaders,
    **gltf_record_loaders,
}
FORMATS = tuple(sorted(set(LOADERS) | set(EXPORTERS)))
# Formats that hold a choice between text and binary.
_ENCODINGS = {"ply", "stl"}

PathLike = str | os.PathLike[str]


def _format_of(path: Path, fmt: str | None, table: dict[str, Any]) -> str:
    f = (fmt or path.suffix.lstrip(".")).lower()
    if f not in table:
        raise ValueError(
            f"unknown mesh format {f or '(none)'!r} for {str(path)!r}; "
            f"use one of {', '.join(sorted(table))}"
        )
    return f


def read_soup(path: PathLike, format: str | None = None) -> MeshSoup:
    """The file's plain arrays, before they become meshes."""
    path = Path(path)
    fmt = _format_of(path, format, LOADERS)
    data = read_regular(path)
    with _file_errors(path, data, fmt):
        soup = LOADERS[fmt](data, path)
    _warn_read(path, soup.notes, soup.skipped_faces, 3)
    return soup


@contextmanager
def _file_errors(path: Path, data: bytes, fmt: str) -> Iterator[None]:
    """A reader's errors as MeshFileError naming the file."""
    try:
        yield
    except (MeshFileError, _exchange.FileError) as e:
        raise MeshFileError(f"{path}: {_found_instead(data, fmt) or e}") from None
    except MemoryError:
        raise MeshFileError(f"{path}: not enough memory to read the file") from None


def _warn_read(path: Path, notes: list[str], skipped_faces: int, stacklevel: int) -> None:
    """Warns of what the reader skipped or mended, on behalf of the frame
    `stacklevel` levels up from the caller."""
    for note in notes:
        warnings.warn(f"{path}: {note}", stacklevel=stacklevel + 1)
    if skipped_faces:
        warnings.warn(
            f"{path}: skipped {skipped_faces} faces with fewer than three corners",
            stacklevel=stacklevel + 1,
        )


# What a file that a reader refused holds instead, from its first bytes:
# (test, format or None for no mesh format, what to call it).
_SIGNATURES: list[tuple[Callable[[bytes], bool], str | None, str]] = [
    (lambda d: d.startswith(b"glTF"), "glb", "a binary glTF (GLB)"),
    (
        lambda d: (
            d[:64].lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"{") and b'"asset"' in d[: 1 << 16]
        ),
        "gltf",
        "a JSON glTF",
    ),
    (lambda d: d[:4] in (b"ply\n", b"ply\r"), "ply", "a PLY file"),
    (
        lambda d: d[:16].split(None, 1)[:1] in ([b"OFF"], [b"NOFF"], [b"COFF"], [b"STOFF"]),
        "off",
        "an OFF file",
    ),
    (
        lambda d: d[:64].lstrip().startswith(b"solid") and b"facet" in d[: 1 << 16],
        "stl",
        "an ASCII STL",
    ),
    (
        lambda d: len(d) >= 84 and len(d) == 84 + 50 * int.from_bytes(d[80:84], "little"),
        "stl",
        "a binary STL",
    ),
    (lambda d: d.startswith(b"\x89PNG\r\n\x1a\n"), None, "a PNG image"),
    (lambda d: d.startswith(b"\xff\xd8\xff"), None, "a JPEG image"),
    (lambda d: d.startswith(b"PK\x03\x04"), None, "a zip archive"),
    (lambda d: d.startswith(b"\x1f\x8b"), None, "a gzip archive"),
    (lambda d: d.startswith(b"%PDF"), None, "a PDF document"),
]


def _found_instead(data: bytes, fmt: str) -> str | None:
    """For a file its reader refused: what it holds, when that is plainly
    something other than `fmt`, and how to read it."""
    for test, found, what in _SIGNATURES:
        if found == fmt or (found == "glb" and fmt == "gltf") or not test(data):
            continue
        if found is None:
            return f"this is {what}, not a mesh file"
        return (
            f"this is {what}, not {fmt.upper()} as its name says: "
            f"read it with format={found!r}, or rename it to .{found}"
        )
    return None


def load(path: PathLike, format: str | None = None) -> QMesh:
    """Reads a mesh file (OBJ, PLY, STL, glTF/GLB or OFF) into one new mesh:
    every object of the file joined, named after the first named object, or
    else after the file.  Raises MeshFileError, a ValueError naming the file
    and the place, for a file that cannot be read."""
    path = Path(path)
    fmt = _format_of(path, format, LOADERS)
    if fmt not in RECORD_LOADERS:
        soup = read_soup(path, format)
        return _mesh(soup, first_name(soup, name_from_path(path)), path)
    data = read_regular(path)
    mesh = QMesh(name_from_path(path))
    with _file_errors(path, data, fmt):
        read = RECORD_LOADERS[fmt](data, path, mesh)
    mesh.name = next((o.name for o in read.objects if o.name), mesh.name)
    _warn_read(path, read.notes, read.skipped_faces, 2)
    return mesh


def load_all(path: PathLike, format: str | None = None) -> list[QMesh]:
    """Reads a mesh file into one named mesh per object: OBJ objects
    (``o``), glTF nodes with a mesh (their transforms applied), STL solids.
    A file without objects gives one mesh, as ``load`` does."""
    return _meshes_of_soup(read_soup(path, format), path)


def _meshes_of_soup(soup: MeshSoup, path: PathLike) -> list[QMesh]:
    """The meshes ``load_all`` makes of the soup read from `path`."""
    parts = soup.parts()
    if len(parts) == 1:
        return [_mesh(soup, parts[0][0] or name_from_path(path), path)]
    return [
        _mesh(subsoup(soup, faces, vertices), name, path, compact=True)
        for name, faces, vertices in parts
    ]


def _mesh(soup: MeshSoup, name: str, path: PathLike, compact: bool = False) -> QMesh:
    try:
        mesh = mesh_from_soup(soup, name)
    except ValueError as e:  # a reader let a bad entry through: still the file's fault
        raise MeshFileError(f"{path}: {e}") from None
    attach(mesh, soup, compact)  # materials: only those its faces use when a part
    return mesh


def save(
    mesh_or_meshes: Mesh | Iterable[Mesh],
    path: PathLike,
    format: str | None = None,
    *,
    ascii: bool = False,
    durable: bool = True,
) -> Path:
    """Writes one mesh, or several, to `path` in the format its suffix names
    (or `format`).  OBJ and glTF keep several meshes apart; PLY, STL and OFF
    join them into one.  PLY and STL are binary unless ``ascii=True``.

    Every face entry is checked before any file is opened (ValueError); the
    file is written beside `path` and moved onto it only once complete, so a
    failure never leaves a truncated file or harms the one that was there.
    The file is flushed to the disk before it replaces the old one;
    ``durable=False`` skips that for scratch files (the replace stays atomic,
    but a power loss may lose the file).  Returns the path.

    Vertex colours are written to PLY (as bytes), OBJ, OFF (COFF) and
    glTF/GLB; whatever the format has no place for (colours in STL,
    material indices and materials so far) is left out with one
    ``DroppedDataWarning`` naming it and its count."""
    path = Path(path)
    fmt = _format_of(path, format, EXPORTERS)
    if ascii and fmt == "glb":
        raise ValueError(f"{fmt.upper()} is a binary format; ascii=True applies to PLY and STL")
    if isinstance(mesh_or_meshes, Mesh):
        meshes = [mesh_or_meshes]
    else:
        meshes = list(mesh_or_meshes)
        for m in meshes:
            if not isinstance(m, Mesh):
                raise TypeError(f"expected a Mesh or a sequence of Meshes, got {type(m).__name__}")
    warn_dropped(meshes, fmt, path)
    if (
        len(meshes) == 1
        and fmt in RECORD_EXPORTERS
        and (fmt in _RECORDS_WITH_MATERIALS or not has_materials(meshes))
    ):
        chunks = RECORD_EXPORTERS[fmt](meshes[0], ascii=ascii)
    else:
        soup = soup_from_meshes(meshes)
        add_materials(soup, meshes)
        beside: list[tuple[Path, bytes]] = []  # files that go with it: OBJ's .mtl, textures
        chunks = EXPORTERS[fmt](soup, ascii=ascii, path=path, beside=beside)
        for file, data in beside:
            write_atomically(file, [data], durable=durable)
    write_atomically(path, chunks, durable=durable)
    return path
