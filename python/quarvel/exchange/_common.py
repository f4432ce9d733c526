"""What every format shares: the plain arrays between files and meshes, the
one check of a mesh before it is written, triangles for the formats that
need them, and writing a file without ever truncating a good one."""

from __future__ import annotations

import errno
import os
import signal
import stat
import tempfile
import threading
import warnings
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from _quarvel_core import Mesh

from .. import _exchange
from ..arrays import Polygons, _snapshot, entry_error, from_numpy
from ..mesh import Mesh as QMesh

__all__ = ["MeshFileError", "MeshSoup", "SoupObject"]


class MeshFileError(ValueError):
    """A mesh file that cannot be read, with the file and the place where
    reading failed."""


@dataclass(frozen=True)
class SoupObject:
    """A named part of a soup: faces from `first_face` and the vertices the
    file gave from `first_vertex`, each up to the next object's."""

    name: str
    first_face: int
    first_vertex: int


@dataclass
class MeshSoup:
    """A polygon soup as files hold it.

    ``positions`` (n, 3) float32; faces as flat int32 ``indices`` with int64
    ``offsets`` (m + 1 values); optional ``normals`` (n, 3) float32, a NaN row
    where the file gave none; optional ``uvs`` (n, 2) float32; optional
    ``colors`` (n, 4) float32 RGBA in [0, 1]; the named ``objects`` in file
    order (none: one unnamed object)."""

    positions: np.ndarray
    indices: np.ndarray
    offsets: np.ndarray
    normals: np.ndarray | None = None
    uvs: np.ndarray | None = None
    objects: list[SoupObject] = field(default_factory=list)
    # the file's materials and each face's position among them (-1: none)
    materials: list[Any] = field(default_factory=list)
    material_indices: np.ndarray | None = None
    skipped_faces: int = 0
    # what the reader skipped or mended, one message each, to warn about
    notes: list[str] = field(default_factory=list)
    colors: np.ndarray | None = None

    @property
    def vertex_count(self) -> int:
        return len(self.positions)

    @property
    def face_count(self) -> int:
        return len(self.offsets) - 1

    @property
    def sizes(self) -> np.ndarray:
        return np.diff(self.offsets)

    def parts(self) -> list[tuple[str, slice, slice]]:
        """(name, face range, file vertex range) of every object."""
        objects = self.objects or [SoupObject("", 0, 0)]
        faces = [o.first_face for o in objects[1:]] + [self.face_count]
        verts = [o.first_vertex for o in objects[1:]] + [self.vertex_count]
        return [
            (o.name, slice(o.first_face, f), slice(o.first_vertex, v))
            for o, f, v in zip(objects, faces, verts)
        ]


@dataclass
class RecordsRead:
    """What a reader that fills a mesh's records itself gives besides them:
    the file's objects, faces it skipped, what it mended (as a soup's)."""

    objects: list[SoupObject] = field(default_factory=list)
    skipped_faces: int = 0
    notes: list[str] = field(default_factory=list)


def decode_name(raw: bytes) -> str:
    """Names are UTF-8; bytes that are not come back as U+FFFD."""
    return raw.decode("utf-8", "replace")


def soup_from_native(parsed: dict[str, Any]) -> MeshSoup:
    return MeshSoup(
        positions=parsed["positions"],
        indices=parsed["indices"],
        offsets=parsed["offsets"],
        normals=parsed["normals"],
        uvs=parsed["uvs"],
        objects=[SoupObject(decode_name(n), int(f), int(v)) for n, f, v in parsed["objects"]],
        skipped_faces=int(parsed["skipped_faces"]),
        notes=list(parsed["notes"]),
        colors=parsed.get("colors"),
    )


def native_reader(read: Any) -> Any:
    """A reader for the registry from a native one of _exchange."""

    def reader(data: bytes, path: Path) -> MeshSoup:
        return soup_from_native(read(data))

    return reader


def records_from_native(parsed: dict[str, Any], mesh: Mesh) -> RecordsRead:
    """What a native reader that filled `mesh`'s records gave besides them;
    its vertex colours go onto the mesh."""
    if parsed["colors"] is not None:
        from ..attributes import set_colors

        set_colors(mesh, parsed["colors"])
    return RecordsRead(
        objects=[SoupObject(decode_name(n), int(f), int(v)) for n, f, v in parsed["objects"]],
        skipped_faces=int(parsed["skipped_faces"]),
        notes=list(parsed["notes"]),
    )


def native_record_loader(read: Any) -> Any:
    """A loader for the record registry from a native one of _exchange that
    fills a mesh's records."""

    def load(data: bytes, path: Path, mesh: Mesh) -> RecordsRead:
        return records_from_native(read(mesh, data), mesh)

    return load


# ------------------------------------------------------------- soup to meshes


def mesh_from_soup(soup: MeshSoup, name: str) -> QMesh:
    """One mesh of the whole soup; file normals replace the computed ones
    where the file gave them."""
    normals = soup.normals if soup.normals is not None and len(soup.normals) else None
    uvs = soup.uvs if soup.uvs is not None and len(soup.uvs) else None
    return from_numpy(
        soup.positions,
        Polygons(soup.indices, soup.offsets),
        name,
        normals=normals,
        uvs=uvs,
        colors=soup.colors,
    )


def subsoup(soup: MeshSoup, faces: slice, vertices: slice) -> MeshSoup:
    """The faces in `faces` with the vertices in `vertices` and every other
    vertex they name, renumbered in their original order."""
    lo, hi = soup.offsets[faces.start], soup.offsets[faces.stop]
    entries = soup.indices[lo:hi]
    # sorted, so the vertices keep their order; no mask over the whole soup,
    # which would make splitting a file into many parts quadratic
    keep = np.union1d(np.arange(vertices.start, vertices.stop), entries)
    return MeshSoup(
        positions=soup.positions[keep],
        indices=np.searchsorted(keep, entries).astype(np.int32),
        offsets=soup.offsets[faces.start : faces.stop + 1] - lo,
        normals=None if soup.normals is None else soup.normals[keep],
        uvs=None if soup.uvs is None else soup.uvs[keep],
        colors=None if soup.colors is None else soup.colors[keep],
        materials=soup.materials,
        material_indices=(None if soup.material_indices is None else soup.material_indices[faces]),
    )


def name_from_path(path: str | os.PathLike[str]) -> str:
    """A mesh's name from its file's stem; bytes of the name that are not
    UTF-8 (Python keeps them as lone surrogates) read as U+FFFD."""
    return decode_name(os.fsencode(Path(path).stem))


def printable_path(path: str | os.PathLike[str]) -> str:
    """`path` for a message or a page, bytes that are not UTF-8 as U+FFFD."""
    return decode_name(os.fsencode(path))


def first_name(soup: MeshSoup, default: str) -> str:
    return next((o.name for o in soup.objects if o.name), default)


# ------------------------------------------------------------- meshes to soup


def soup_from_meshes(meshes: Sequence[Mesh]) -> MeshSoup:
    """All meshes as one soup with one object each, every face entry checked
    first: one ValueError, whatever the format and the number of meshes."""
    arrays = []
    for mesh in meshes:
        a, bad = _snapshot(mesh)
        if bad is not None:
            raise entry_error(mesh.name, bad[0], bad[1], len(a.positions), "cannot write")
        arrays.append(a)
    objects, v, f = [], 0, 0
    for mesh, a in zip(meshes, arrays):
        objects.append(SoupObject(mesh.name, f, v))
        v += len(a.positions)
        f += len(a.face_offsets) - 1
    if len(arrays) == 1:
        a = arrays[0]
        positions, normals, uvs = a.positions, a.normals, a.uvs
        indices, offsets = a.face_indices, a.face_offsets
    elif not arrays:
        positions = normals = uvs = np.empty((0, 3), np.float32)
        indices, offsets = np.empty(0, np.int32), np.zeros(1, np.int64)
    else:
        positions = np.concatenate([a.positions for a in arrays])
        normals = np.concatenate([a.normals for a in arrays])
        uvs = np.concatenate([a.uvs for a in arrays])
        starts = np.cumsum([0] + [len(a.positions) for a in arrays[:-1]])
        indices = np.concatenate([a.face_indices + np.int32(s) for a, s in zip(arrays, starts)])
        ends = np.cumsum([0] + [int(a.face_offsets[-1]) for a in arrays[:-1]])
        offsets = np.concatenate(
            [np.zeros(1, np.int64)] + [a.face_offsets[1:] + e for a, e in zip(arrays, ends)]
        )
    has_uvs = bool(uvs[:, :2].any()) if len(uvs) else False
    colors = None
    if any(a.colors is not None for a in arrays):  # white for a mesh without
        colors = np.concatenate(
            [
                a.colors if a.colors is not None else np.ones((len(a.positions), 4), np.float32)
                for a in arrays
            ]
        )
    return MeshSoup(
        positions=positions,
        indices=indices,
        offsets=offsets,
        normals=normals,
        uvs=np.ascontiguousarray(uvs[:, :2]) if has_uvs else None,
        objects=objects,
        colors=colors,
    )


class DroppedDataWarning(UserWarning):
    """A file was written without something the meshes hold, because its
    format has no place for it (vertex colours in STL, for one)."""


# What each format can hold beyond geometry.
HOLDS_COLORS = frozenset({"ply", "obj", "off", "gltf", "glb"})
HOLDS_MATERIALS = frozenset({"obj", "gltf", "glb"})


def dropped(meshes: Sequence[Mesh], fmt: str) -> list[str]:
    """What writing `meshes` as `fmt` leaves out, one phrase each with its
    count ("the colours of 24 vertices"); empty when nothing is."""
    colored = faces = materials = 0
    textures: set[int] = set()
    for mesh in meshes:
        d = getattr(mesh, "__dict__", None)
        if not d:
            continue
        if "_colors" in d:
            colored += mesh.vertex_count
        if "_material_indices" in d:
            faces += mesh.face_count
        materials += len(d.get("_materials") or ())
        for m in d.get("_materials") or ():
            textures.update(id(t) for t in getattr(m, "textures", dict)().values())
    out = []
    if colored and fmt not in HOLDS_COLORS:
        out.append(f"the vertex colours of {colored} vertices")
    if fmt not in HOLDS_MATERIALS:
        if faces:
            out.append(f"the material indices of {faces} faces")
        if materials:
            out.append(
                f"{materials} materials"
                + (f" (with {len(textures)} texture images)" if textures else "")
            )
    return out


def warn_dropped(meshes: Sequence[Mesh], fmt: str, path: Any) -> None:
    """One DroppedDataWarning naming everything `fmt` cannot hold."""
    lost = dropped(meshes, fmt)
    if lost:
        warnings.warn(
            f"{printable_path(path)}: {fmt.upper()} has no place for "
            f"{_listed(lost)}: they were not written",
            DroppedDataWarning,
            stacklevel=3,
        )


def _listed(items: list[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def write_records(mesh: Mesh, write: Any, *args: Any) -> tuple[Any, int]:
    """(file bytes, faces of one or two corners) of a native writer that
    reads `mesh`'s records in place; a face entry outside the vertices is
    refused as `soup_from_meshes` refuses it, before anything is written."""
    out, bad, short, count = write(mesh, *args)
    if bad is not None:
        raise entry_error(mesh.name, bad[0], bad[1], count, "cannot write")
    return out, int(short)


def checked_records(mesh: Mesh) -> int:
    """The faces of one or two corners of `mesh`, refusing a face entry
    outside the vertices as `soup_from_meshes` does."""
    return census(mesh)[0]


def census(mesh: Mesh) -> tuple[int, Any]:
    """`checked_records`, and the counts that a writer may take instead of
    counting again (see ``_exchange.check_records``)."""
    bad, short, count, counts = _exchange.check_records(mesh)
    if bad is not None:
        raise entry_error(mesh.name, bad[0], bad[1], count, "cannot write")
    return int(short), counts


def warn_short_faces(soup: MeshSoup, format_name: str) -> None:
    warn_short_count(int(np.count_nonzero((soup.sizes > 0) & (soup.sizes < 3))), format_name)


def warn_short_count(short: int, format_name: str) -> None:
    if short:
        warnings.warn(
            f"{format_name} has no place for faces of one or two corners: "
            f"{short} such faces were not written",
            stacklevel=4,
        )


def triangles(soup: MeshSoup) -> tuple[np.ndarray, np.ndarray]:
    """(t, 3) int32 triangles of every face of three or more corners and the
    face each comes from, by the same triangulation as ``triangulate``."""
    tris, face_of, fanned = _exchange.triangulate(soup.positions, soup.indices, soup.offsets)
    if fanned:
        warnings.warn(
            f"{fanned} self-intersecting faces were split into a fan of triangles", stacklevel=4
        )
    return tris, face_of


# ------------------------------------------------------------- special files

_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def not_regular(path: Path | str, mode: int) -> str:
    """Why `path`, of st_mode `mode`, is not a file to read or replace: its
    kind, and where a symbolic link leads."""
    kind = next((name for test, name in _KINDS if test(mode)), "not a regular file")
    if os.path.islink(path):
        return f"links to {os.path.realpath(path)}, {kind}, not a regular file"
    return f"is {kind}, not a regular file"


def read_regular(path: Path | str) -> bytes:
    """The bytes of a regular file.  Anything else is refused with
    MeshFileError naming its kind: a FIFO would block forever, a device
    such as /dev/zero never ends.  The file is opened without blocking and
    checked again once open, in case it was swapped meanwhile."""
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        raise MeshFileError(f"{path}: {not_regular(path, mode)}")
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise MeshFileError(f"{path}: {not_regular(path, mode)}")
        return f.read()


# ------------------------------------------------------------------- writing


def write_atomically(path: Path | str, chunks: Iterable[Any], durable: bool = True) -> None:
    """Writes `chunks` (bytes-like, or callables that write to the file
    descriptor they are given, told whether it will be made durable) to a
    new file beside `path`, makes it durable, then moves it onto `path` in
    one step: a failure part-way (a full disk, an error, an interrupt) leaves
    the old file as it was and no temporary behind.  With ``durable=False``
    the data and the folder are not flushed to the disk: the replace stays
    atomic for every running program, but a power loss may leave the old
    file, or an empty one.  A `path` that exists and is not a regular file (a
    folder, a FIFO, a device such as /dev/null) is refused, never replaced."""
    target = Path(os.path.realpath(path))  # write through a symlink, keep the link
    try:
        mode = os.stat(target).st_mode
    except OSError:
        mode = stat.S_IFREG
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
    if not stat.S_ISREG(mode):
        raise OSError(
            errno.EINVAL, f"{not_regular(path, mode)}: only regular files are written", str(path)
        )
    tmp: str | None = None
    f: Any = None
    try:
        # An interrupt between making the temporary and knowing its name
        # would leak it and its descriptor: it waits until both are known.
        with _interrupt_deferred():
            try:
                fd, tmp = tempfile.mkstemp(
                    prefix=f".{target.name}.", suffix=".part", dir=target.parent
                )
            except OSError as e:  # name the file the caller asked for, not the temporary
                raise OSError(e.errno, e.strerror, str(path)) from None
            f = os.fdopen(fd, "wb")
        with f:
            for chunk in chunks:
                if callable(chunk):  # writes to the file's descriptor itself
                    f.flush()
                    chunk(f.fileno(), durable)
                else:
                    f.write(chunk)
            f.flush()
            if durable:
                os.fdatasync(f.fileno())
        os.chmod(tmp, _mode_for(target))
        try:
            os.replace(tmp, target)
        except OSError as e:
            raise OSError(e.errno, e.strerror, str(path)) from None
    except BaseException:
        if f is not None:
            f.close()
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        raise
    if durable:
        _sync_folder(target.parent)


@contextmanager
def _interrupt_deferred() -> Iterator[None]:
    """Holds back a Ctrl-C (SIGINT) for the duration, then delivers it to
    whatever handler was there.  Python raises KeyboardInterrupt only in the
    main thread, and only there may handlers change; elsewhere this does
    nothing."""
    if threading.current_thread() is not threading.main_thread() or not callable(
        signal.getsignal(signal.SIGINT)
    ):
        yield
        return
    caught: list[int] = []
    old = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)
    if caught:
        signal.raise_signal(signal.SIGINT)


def _mode_for(target: Path) -> int:
    """The old file's permissions, or what a plain open() would give."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        return 0o666 & ~_umask()


def _umask() -> int:
    # Reading the mask through os.umask would change it for a moment, under
    # the feet of other threads creating files; Linux reports it instead.
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError, ValueError:
        pass
    return 0o022


def _sync_folder(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
