"""``quarvel.Mesh``: the core's mesh with checked edits, copies, pickling, a
readable repr and the package's functions as methods.

The core class keeps its contract (a face that does not exist is a silent
no-op for the face edits; ``add_face`` stores what it is given); this class
checks first and raises, then lets the core do the work.  It is a subclass,
so every core function and method accepts it.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex

import _quarvel_core as _core

from . import _arrays, _modelling
from ._pickling import reduce_mesh

if TYPE_CHECKING:
    import numpy as np

    from .arrays import MeshArrays

    # A vector argument: a Vector3, or three numbers in a tuple, a list or a
    # numpy array.
    VectorLike = _core.Vector3 | Sequence[SupportsFloat] | np.ndarray

__all__ = ["Mesh"]

# The core's name property, which this class's own wraps.
_CORE_NAME: Any = _core.Mesh.__dict__["name"]


# Whether a mesh keeps attributes in its __dict__ (see quarvel.attributes,
# imported only by a mesh that has some).
def _attributed(d: dict[str, Any]) -> bool:
    return "_colors" in d or "_material_indices" in d or bool(d.get("_materials"))


class Mesh(_core.Mesh):
    """A named polygon mesh.

    Besides everything the core's ``Mesh`` does, it checks its edits
    (``IndexError`` for a face or vertex that does not exist, before anything
    changes), copies (``copy()``, ``copy.copy``, ``copy.deepcopy``) and
    pickles, and offers the package's functions as methods: ``save``,
    ``to_numpy``.

    It may carry vertex colours and per-face material indices into its
    ``materials`` list (see ``quarvel.attributes``): its own methods and the
    package's operations keep them in step with the records.
    """

    def __init__(self, name: str = "Mesh") -> None:
        super().__init__(_text(name))

    @property
    def name(self) -> str:
        """The mesh's name, UTF-8 text."""
        value: str = _CORE_NAME.__get__(self)
        return value

    @name.setter
    def name(self, value: str | bytes | bytearray) -> None:
        _CORE_NAME.__set__(self, _text(value))

    # ---------------------------------------------------------- checked edits

    def _face(self, face_index: SupportsIndex) -> int:
        i = face_index.__index__()
        n = self.face_count
        if not 0 <= i < n:
            raise IndexError(f"face {i} does not exist: mesh {self.name!r} has {n} faces")
        return i

    def translate_face(self, face_index: SupportsIndex, offset: VectorLike) -> None:
        """Moves the corners of a face by `offset` (a Vector3 or three
        numbers); IndexError for a face that does not exist."""
        super().translate_face(self._face(face_index), _vector(offset, "offset"))

    def scale_face(self, face_index: SupportsIndex, factor: SupportsFloat) -> None:
        """Scales a face about its centre; IndexError for a face that does
        not exist."""
        super().scale_face(self._face(face_index), factor)

    def extrude_face(self, face_index: SupportsIndex, distance: SupportsFloat) -> None:
        """Pushes a face out along its normal with side walls; IndexError for
        a face that does not exist.  The new corners copy the colours of the
        corners they come from, the walls the face's material."""
        i = self._face(face_index)
        if not _attributed(self.__dict__):
            super().extrude_face(i, distance)
            return
        from . import attributes

        held = attributes.hold(self, "extrude_face")
        corners = _arrays.face_entries(self, i)
        nv, nf = self.vertex_count, self.face_count
        super().extrude_face(i, distance)
        if held is not None:
            import numpy as np

            attributes.carry(
                self,
                held,
                faces=np.concatenate([np.arange(nf), np.full(self.face_count - nf, i)]),
                vertices=np.concatenate([np.arange(nv), corners[: self.vertex_count - nv]]),
            )

    def add_face(self, indices: Sequence[SupportsIndex]) -> None:
        """Appends a face; IndexError at once for an entry that names no
        vertex of the mesh.  With material indices, the face has none (-1)."""
        entries = [i.__index__() for i in indices]
        n = self.vertex_count
        for k, i in enumerate(entries):
            if not 0 <= i < n:
                raise IndexError(
                    f"entry {k} of the face names vertex {i}, but mesh "
                    f"{self.name!r} has {n} vertices"
                )
        d = self.__dict__
        if "_material_indices" not in d:
            super().add_face(entries)
            return
        self._grow(super().add_face, entries, "add_face", 0, 1)

    def _grow(self, edit: Any, arg: Any, what: str, vertices: int, faces: int) -> None:
        """`edit(arg)` on a mesh with attributes: checked first, and the
        new rows given the defaults after."""
        from . import attributes

        colors, materials = attributes.refuse_growth(self, what)
        for channel, count in ((colors, vertices), (materials, faces)):
            if channel is not None and count:
                channel.refuse_if_exported()
        edit(arg)
        attributes.grow(self, vertices, faces)

    def join(self, other: _core.Mesh, offset: VectorLike | None = None) -> None:
        """Appends a copy of `other` (moved by `offset`, a Vector3 or three
        numbers) in one native pass: its records keep their normals and
        uvs, its faces are renumbered, and nothing is recomputed (the mesh's
        own normals stay as they are).  Raises before anything changes when
        one of `other`'s faces names a vertex it does not have."""
        from .arrays import _check_mesh, entry_error

        _check_mesh(other)
        shift = _vector(offset, "offset") if offset is not None else _core.Vector3(0, 0, 0)
        mine = _attributed(self.__dict__)
        theirs = _attributed(getattr(other, "__dict__", None) or {})
        if not (mine or theirs):
            bad = _modelling.join(self, other, shift.x, shift.y, shift.z)
        else:
            from . import attributes

            held = attributes.hold(self, "join")
            other_held = attributes.hold_copy(other, "join")
            bad = _modelling.join(self, other, shift.x, shift.y, shift.z)
            if bad is None:
                attributes.join(self, held, other, other_held)
        if bad is not None:
            raise entry_error(other.name, bad[0], bad[1], other.vertex_count, "join")

    # ------------------------------------------------------- whole-mesh moves

    def add_vertex(self, position: VectorLike) -> None:
        """Appends a vertex at `position` (a Vector3 or three numbers); with
        colours, it is opaque white."""
        p = _vector(position, "position")
        if "_colors" not in self.__dict__:
            super().add_vertex(p)
            return
        self._grow(super().add_vertex, p, "add_vertex", 1, 0)

    def clear(self) -> None:
        """Removes every vertex and face (colours and material indices
        too); the name and the materials stay."""
        d = self.__dict__
        if not ("_colors" in d or "_material_indices" in d):
            super().clear()
            return
        for key in ("_colors", "_material_indices"):
            if key in d:
                d[key].refuse_if_exported()
        super().clear()
        for key in ("_colors", "_material_indices"):
            if key in d:
                channel = d[key]
                channel.assign(channel.array()[:0])

    @property
    def materials(self) -> list[Any]:
        """The mesh's material table, a plain list that the faces' material
        indices refer into (empty unless a file or the user fills it)."""
        d = self.__dict__
        table: list[Any] | None = d.get("_materials")
        if table is None:
            table = d["_materials"] = []
        return table

    @materials.setter
    def materials(self, value: Sequence[Any]) -> None:
        self.__dict__["_materials"] = list(value)

    def translate(self, offset: VectorLike) -> None:
        """Moves every position by `offset` (a Vector3 or three numbers)."""
        super().translate(_vector(offset, "offset"))

    def scale(self, factors: VectorLike | SupportsFloat) -> None:
        """Scales every position by per-axis factors (a Vector3 or three
        numbers), or by one number on every axis; normals stay as they are.
        Factors whose product is negative mirror the mesh, which would turn
        it inside out: the faces are turned over too, and the stored normals
        carried by the inverse transpose of the scale and renormalised (the
        normals a recomputation gives, when the factors are alike up to
        sign), so it stays outward."""
        factors = _factors(factors)
        if factors.x * factors.y * factors.z < 0:
            _modelling.scale(self, factors.x, factors.y, factors.z)  # checks every entry first
        else:
            super().scale(factors)

    def rotate_x(self, angle: SupportsFloat) -> None:
        """Rotates the mesh about the x axis by `angle` radians (right-handed),
        positions as the core rotates them.  The stored vertex and face
        normals are rotated and renormalised, not recomputed: the normals a
        recomputation gives up to float rounding when they were up to date,
        hard edges and shared seams kept.  After editing positions by other
        means, call ``calculate_normals`` (or ``quarvel.smooth_normals``)."""
        _modelling.rotate(self, angle, 0)

    def rotate_y(self, angle: SupportsFloat) -> None:
        """Rotates the mesh about the y axis, carrying its normals (see
        ``rotate_x``)."""
        _modelling.rotate(self, angle, 1)

    def rotate_z(self, angle: SupportsFloat) -> None:
        """Rotates the mesh about the z axis, carrying its normals (see
        ``rotate_x``)."""
        _modelling.rotate(self, angle, 2)

    # ------------------------------------------------------- copies, pickles

    def copy(self) -> Mesh:
        """An independent copy: same name, vertices, faces and normals,
        colours and material indices, and a copy of the materials list (the
        same material objects)."""
        out = type(self).__new__(type(self))
        _core.Mesh.__init__(out, self.name)
        _arrays.copy_into(out, self)
        if _attributed(self.__dict__):
            from . import attributes

            attributes.copy_into(out, self)
        return out

    def __copy__(self) -> Mesh:
        return self.copy()

    def __deepcopy__(self, memo: dict[int, Any]) -> Mesh:
        out = self.copy()
        if out.__dict__.get("_materials"):
            import copy

            out.__dict__["_materials"] = copy.deepcopy(self.__dict__["_materials"], memo)
        return out

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        if not _attributed(self.__dict__):
            return reduce_mesh(self)
        from . import attributes

        return reduce_mesh(self, attributes.state(self))

    # ------------------------------------------------------------ reading

    def __repr__(self) -> str:
        return (
            f"<quarvel.{type(self).__name__} {self.name!r}: {self.vertex_count} vertices, "
            f"{self.face_count} faces>"
        )

    def to_numpy(self) -> MeshArrays:
        """Copies of positions, normals, uvs and faces (see ``quarvel.to_numpy``)."""
        from .arrays import to_numpy

        return to_numpy(self)

    def orient(self) -> int:
        """Makes the winding consistent and outward (see ``quarvel.orient``)."""
        from .geometry import orient

        return orient(self)

    def save(
        self,
        path: str | Path,
        format: str | None = None,
        *,
        ascii: bool = False,
        durable: bool = True,
    ) -> Path:
        """Writes the mesh to a file (see ``quarvel.save``; ``durable=False``
        skips the flush to disk, for scratch files)."""
        from .exchange import save

        return save(self, path, format, ascii=ascii, durable=durable)


def _vector(value: object, what: str) -> _core.Vector3:
    """A Vector3 from a Vector3, or from three numbers in a sequence or a
    one-dimensional array."""
    if isinstance(value, _core.Vector3):
        return value
    if isinstance(value, (str, bytes, bytearray)) or getattr(value, "ndim", 1) != 1:
        items = None
    else:
        try:
            items = list(value)  # type: ignore[call-overload]
        except TypeError:
            items = None
    if items is None:
        raise TypeError(f"{what}: expected a Vector3 or three numbers, got {value!r}")
    if len(items) != 3:
        raise ValueError(f"{what}: expected three numbers, got {len(items)}")
    try:
        return _core.Vector3(*(float(c) for c in items))
    except TypeError:
        raise TypeError(f"{what}: expected a Vector3 or three numbers, got {value!r}") from None


def _factors(value: object) -> _core.Vector3:
    """Per-axis factors, or one number for every axis."""
    if isinstance(value, _core.Vector3) or getattr(value, "ndim", 0) != 0:
        return _vector(value, "factors")
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(value, "__float__"):
        return _vector(value, "factors")
    f = float(value)
    return _core.Vector3(f, f, f)


def _text(name: object) -> str:
    """A name as text: bytes that are not UTF-8 are refused here, before the
    core stores them and every later read of the name fails."""
    if isinstance(name, (bytes, bytearray)):
        try:
            return bytes(name).decode("utf-8")
        except UnicodeDecodeError as e:
            raise ValueError(
                f"a mesh name must be UTF-8 text; byte {e.start} of {bytes(name)!r} is not"
            ) from None
    if not isinstance(name, str):
        raise TypeError(f"a mesh name must be a str, got {type(name).__name__}")
    return name
