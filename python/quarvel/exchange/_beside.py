"""Files a document names beside itself: glTF buffers and images, OBJ
material libraries and their textures.

A name comes from the file being read, so it may only name a file in the
document's folder or below it: no other scheme, no absolute path, no way up
with '..' (symbolic links followed, then checked)."""

from __future__ import annotations

import os
from pathlib import Path
from urllib.parse import unquote

from ._common import MeshFileError, read_regular


class OutsideError(ValueError):
    """A name that is not a file in the document's folder or below."""


def resolve(name: str, document: Path, relative_to: Path | None = None) -> str:
    """The real path of `name`, relative to `relative_to`'s folder (the
    document's by default), checked to be in `document`'s folder or below:
    OutsideError otherwise."""
    if ":" in name.split("/", 1)[0] or name.startswith(("/", "\\")) or "\0" in name:
        raise OutsideError(f"{name!r} is not a relative file name")
    folder = os.path.realpath(document.parent)
    base = os.path.realpath((relative_to or document).parent)
    target = os.path.realpath(os.path.join(base, name))
    if os.path.commonpath([folder, target]) != folder:
        raise OutsideError(f"{name!r} points outside the file's folder")
    return target


def read_uri(uri: str, document: Path, what: str) -> bytes:
    """The bytes of the file a glTF uri names beside `document`; ValueError
    starting with `what` when it cannot be read or is not allowed."""
    return read_name(unquote(uri), document, what, shown=uri)


def read_name(
    name: str,
    document: Path,
    what: str,
    relative_to: Path | None = None,
    shown: str | None = None,
) -> bytes:
    """The bytes of the file `name` beside `document` (see ``resolve``)."""
    shown = name if shown is None else shown
    try:
        target = resolve(name, document, relative_to)
    except OutsideError as e:
        if "outside" in str(e):
            raise ValueError(f"{what}: uri {shown!r} points outside the file's folder") from None
        raise ValueError(f"{what}: uri {shown!r} is not a relative file name") from None
    try:
        return read_regular(target)
    except MeshFileError as e:
        raise ValueError(f"{what}: {e}") from None
    except OSError as e:
        raise ValueError(f"{what}: cannot read {shown!r}: {e.strerror}") from None
