"""Preview images: meshes drawn to PNG or JPEG by the package's own software
rasteriser (``quarvel._render``), with nothing to install beyond numpy.

Faces are lit from both sides by default, so a mesh shows whichever way its
faces are wound; ``backface="cull"`` leaves out the faces turned away from
the camera instead.  y is up in the picture, as it is in the meshes.  The
PNG is written with the standard library's zlib, JPEG by ``quarvel._jpeg``;
Pillow, where installed, draws the titles of a contact sheet.
"""

from __future__ import annotations

import math
import os
import struct
import sys
import types
import warnings
import zlib
from collections.abc import Iterable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, fields, replace
from importlib import import_module
from pathlib import Path
from typing import Any, Literal

import numpy as np

from _quarvel_core import Mesh

from . import _exchange, _render
from .arrays import MeshArrays, _snapshot
from .exchange._common import write_atomically

__all__ = ["Camera", "render"]

Rgb = tuple[float, float, float]

_DEFAULT_COLOR: Rgb = (0.55, 0.65, 0.85)
# Of the picture's width and height, the share the framed shape may fill.
_FILL = 0.9
# Edges in the mesh's colour at a fifth of its brightness: darker than any
# face, which never falls below the ambient light's 0.3.
_EDGE_SHADE = 0.2
# The farthest a camera may be from its target.
_FARTHEST = 1e150
# Title size in points, as the previews have always had them.
_TITLE_POINTS = 11.0


@dataclass(frozen=True)
class Camera:
    """Where the picture is taken from.

    By default the camera looks at the centre of the meshes' bounds from
    `azimuth` degrees around the y axis (0 looks from +z, 90 from +x) and
    `elevation` degrees above the xz plane, from as far as frames the bounds
    (or from `distance`).  `eye` places it explicitly, looking at `target`
    (default: the centre of the bounds) with `up` upwards.  `fov` is the
    vertical field of view of the perspective projection; an orthographic
    camera given a distance or an eye sees as much of the target's plane as
    a perspective one would."""

    azimuth: float = 35.0
    elevation: float = 22.0
    distance: float | None = None
    eye: tuple[float, float, float] | None = None
    target: tuple[float, float, float] | None = None
    up: tuple[float, float, float] = (0.0, 1.0, 0.0)
    projection: Literal["perspective", "orthographic"] = "perspective"
    fov: float = 30.0

    def __post_init__(self) -> None:
        for name in ("azimuth", "elevation", "fov"):
            _finite(getattr(self, name), f"camera.{name}")
        if not 0 < self.fov < 180:
            raise ValueError(f"camera.fov: expected degrees between 0 and 180, got {self.fov}")
        if self.distance is not None and not _finite(self.distance, "camera.distance") > 0:
            raise ValueError(f"camera.distance: expected a positive number, got {self.distance}")
        for name in ("eye", "target", "up"):
            value = getattr(self, name)
            if value is not None:
                object.__setattr__(self, name, _vector(value, f"camera.{name}"))
        if not any(self.up):
            raise ValueError("camera.up: expected a direction, got a zero vector")
        if self.projection not in ("perspective", "orthographic"):
            raise ValueError(
                f"camera.projection: expected 'perspective' or 'orthographic', "
                f"got {self.projection!r}"
            )


def _finite(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{what}: expected a number, got {value!r}")
    if not math.isfinite(value):
        raise ValueError(f"{what}: expected a finite number, got {value!r}")
    return float(value)


def _vector(value: object, what: str) -> tuple[float, float, float]:
    if not isinstance(value, (Sequence, np.ndarray)) or isinstance(value, str) or len(value) != 3:
        raise ValueError(f"{what}: expected three numbers, got {value!r}")
    x, y, z = (_finite(v, what) for v in value)
    return (x, y, z)


def _rgb(value: object, what: str) -> Rgb:
    if not isinstance(value, (Sequence, np.ndarray)) or isinstance(value, str) or len(value) != 3:
        raise ValueError(f"{what}: expected three numbers in [0, 1], got {value!r}")
    rgb = tuple(_finite(v, what) for v in value)
    if not all(0 <= c <= 1 for c in rgb):
        raise ValueError(f"{what}: expected three numbers in [0, 1], got {value!r}")
    return (rgb[0], rgb[1], rgb[2])


def _colors(value: object, count: int) -> list[Rgb]:
    """One colour for every mesh, or a sequence of one colour per mesh."""
    if (
        isinstance(value, (Sequence, np.ndarray))
        and not isinstance(value, str)
        and len(value)
        and all(isinstance(v, (Sequence, np.ndarray)) for v in value)
    ):
        if len(value) != count:
            raise ValueError(
                f"color: expected one colour, or one per mesh ({count}), got {len(value)}"
            )
        return [_rgb(v, f"color[{k}]") for k, v in enumerate(value)]
    return [_rgb(value, "color")] * count


def _size(value: object) -> tuple[int, int]:
    if (
        not isinstance(value, (Sequence, np.ndarray))
        or isinstance(value, str)
        or len(value) != 2
        or not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in value)
    ):
        raise ValueError(f"size: expected two positive integers (width, height), got {value!r}")
    w, h = int(value[0]), int(value[1])
    if w < 1 or h < 1:
        raise ValueError(f"size: expected two positive integers (width, height), got {value!r}")
    if w > _render.MAX_SIDE or h > _render.MAX_SIDE or w * h > _render.MAX_PIXELS:
        raise ValueError(
            f"size: {w} x {h} is too large: each side may be at most "
            f"{_render.MAX_SIDE} pixels and the whole {_render.MAX_PIXELS}"
        )
    return w, h


def _camera(value: object) -> Camera:
    if value is None:
        return Camera()
    if isinstance(value, Camera):
        return value
    if isinstance(value, Mapping):
        known = {f.name for f in fields(Camera)}
        unknown = sorted(str(k) for k in value if k not in known)
        if unknown:
            raise ValueError(
                f"camera: unknown keys {', '.join(unknown)}; expected some of "
                f"{', '.join(sorted(known))}"
            )
        return Camera(**value)
    raise ValueError(f"camera: expected None, a Camera or a dict, got {type(value).__name__}")


@dataclass
class _Drawable:
    """A mesh's arrays as the rasteriser reads them, with the corners of the
    box around its finite positions and some of the positions themselves,
    to frame it by."""

    positions: np.ndarray
    triangles: np.ndarray
    normals: np.ndarray | None
    edges: np.ndarray | None
    lo: np.ndarray | None = field(default=None)
    hi: np.ndarray | None = field(default=None)
    sample: np.ndarray | None = field(default=None)
    # per triangle: its material's base colour (NaN: none, the mesh's
    # colour), and the mean colour of its corners (None: no vertex colours)
    base: np.ndarray | None = field(default=None)
    tint: np.ndarray | None = field(default=None)

    def triangle_colors(self, color: Rgb) -> np.ndarray | None:
        """(t, 3) float32 colours of the triangles, or None for `color`
        alone."""
        if self.base is None and self.tint is None:
            return None
        out = np.empty((len(self.triangles), 3), np.float32)
        out[:] = color if self.tint is None else (1.0, 1.0, 1.0)  # colours win over `color`
        if self.base is not None:
            given = ~np.isnan(self.base[:, 0])
            out[given] = self.base[given]
        if self.tint is not None:
            out *= self.tint
        result: np.ndarray = np.ascontiguousarray(np.clip(out, 0.0, 1.0))
        return result


# Positions a frame is fitted to, at most: every vertex of a small mesh, an
# even spread of a large one, and always the outermost along each axis.
_SAMPLE = 4096


def _valid_faces(a: MeshArrays) -> MeshArrays:
    """`a` without the faces that name a vertex it does not have: a preview
    draws what it can."""
    idx, offsets = a.face_indices, a.face_offsets
    sizes = np.diff(offsets)
    bad = (idx < 0) | (idx >= len(a.positions))
    bad_faces = np.zeros(len(sizes), bool)
    bad_faces[np.repeat(np.arange(len(sizes)), sizes)[bad]] = True
    keep = np.repeat(~bad_faces, sizes)
    new_offsets = np.zeros(len(sizes) - int(bad_faces.sum()) + 1, np.int64)
    np.cumsum(sizes[~bad_faces], out=new_offsets[1:])
    return replace(a, face_indices=idx[keep], face_offsets=new_offsets)


def _polygon_edges(a: MeshArrays) -> np.ndarray:
    """Every side of every face of two or more entries as an (e, 2) array,
    each written smaller vertex first so that the two faces sharing a side
    draw the same line."""
    idx, offsets = a.face_indices, a.face_offsets
    sizes = np.diff(offsets)
    nxt = np.arange(1, len(idx) + 1)
    closing = sizes > 0
    nxt[offsets[1:][closing] - 1] = offsets[:-1][closing]
    pairs = np.stack([idx, idx[nxt % max(len(idx), 1)]], axis=1)
    pairs = pairs[np.repeat(sizes >= 2, sizes)]
    pairs.sort(axis=1)
    return np.ascontiguousarray(pairs, dtype=np.int32)


def _vertex_normals(positions: np.ndarray, triangles: np.ndarray) -> np.ndarray:
    """Area-weighted vertex normals, for smooth shading of a mesh whose
    normals were never computed."""
    p = positions.astype(np.float64)
    t = p[triangles]
    with np.errstate(invalid="ignore", over="ignore"):  # broken positions shade as they can
        face = np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0])
    out = np.empty((len(p), 3), np.float32)
    corners = triangles.reshape(-1)
    for k in range(3):
        out[:, k] = np.bincount(corners, weights=np.repeat(face[:, k], 3), minlength=len(p))
    return out


def _attribute_colors(
    mesh: Mesh, a: MeshArrays, triangles: np.ndarray, face_of: np.ndarray
) -> tuple[np.ndarray | None, np.ndarray | None]:
    """(base, tint) of `_Drawable` for a mesh with vertex colours or
    materials."""
    from .attributes import materials_of

    base = tint = None
    if a.colors is not None and len(a.colors) == len(a.positions) and len(triangles):
        tint = a.colors[:, :3][triangles].mean(axis=1).astype(np.float32)
    table = materials_of(mesh)
    idx = a.material_indices
    if idx is not None and table and len(idx) == len(a.face_offsets) - 1:
        rgb = np.full((len(table) + 1, 3), np.nan, np.float32)
        for k, m in enumerate(table):
            color = getattr(m, "base_color", None)
            if color is not None:
                rgb[k] = color[:3]
        of_triangle = idx[face_of]
        base = rgb[np.where((of_triangle >= 0) & (of_triangle < len(table)), of_triangle, -1)]
    return base, tint


def _drawable(mesh: Mesh, shading: str, edges: bool, attributes: bool = False) -> _Drawable:
    a, bad = _snapshot(mesh)  # to_numpy, and whether a face names a missing vertex
    if bad is not None:
        a = _valid_faces(a)
    with warnings.catch_warnings():
        # A face that crosses itself is fanned and drawn all the same.
        warnings.simplefilter("ignore")
        triangles, face_of, _ = _exchange.triangulate(a.positions, a.face_indices, a.face_offsets)
    normals = None
    if shading == "smooth":
        normals = a.normals
        if len(triangles) and not normals.any():
            normals = _vertex_normals(a.positions, triangles)
    d = _Drawable(a.positions, triangles, normals, _polygon_edges(a) if edges else None)
    if attributes and (a.colors is not None or a.material_indices is not None):
        d.base, d.tint = _attribute_colors(mesh, a, triangles, face_of)
    if len(triangles) or (edges and d.edges is not None and len(d.edges)):
        _frame_points(d)
    return d


def _frame_points(d: _Drawable) -> None:
    found = _render.extent(d.positions)
    if found is None:  # no finite position: nothing will show
        return
    d.lo, d.hi, extremes = found
    sample = d.positions[:: max(1, len(d.positions) // _SAMPLE)]
    sample = sample[np.isfinite(sample).all(axis=1)]
    d.sample = np.concatenate([sample.astype(np.float64), extremes])


def _extent(drawables: Iterable[_Drawable]) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """The box around all the drawables and the points to frame."""
    parts = [d for d in drawables if d.lo is not None and d.hi is not None]
    if not parts:
        return None
    return (
        np.min([d.lo for d in parts], axis=0),
        np.max([d.hi for d in parts], axis=0),
        np.concatenate([d.sample for d in parts if d.sample is not None]),
    )


def _look_at(eye: np.ndarray, target: np.ndarray, up: np.ndarray) -> np.ndarray:
    forward = target - eye
    forward /= np.linalg.norm(forward)
    side = np.cross(forward, up)
    if np.linalg.norm(side) < 1e-9 * np.linalg.norm(up):
        # Looking along `up`: any other axis will do for the picture's top.
        other = np.array([0.0, 0.0, -1.0]) if abs(forward[2]) < 0.9 else np.array([0.0, 1.0, 0.0])
        side = np.cross(forward, other)
    side /= np.linalg.norm(side)
    top = np.cross(side, forward)
    view = np.eye(4)
    view[0, :3], view[1, :3], view[2, :3] = side, top, -forward
    view[:3, 3] = -view[:3, :3] @ eye
    return view


def _matrices(
    camera: Camera, extent: tuple[np.ndarray, np.ndarray, np.ndarray] | None, aspect: float
) -> tuple[np.ndarray, np.ndarray]:
    """View and projection matrices for `camera` over `extent` (the corners
    of a box and points to frame)."""
    lo, hi, points = extent if extent is not None else (np.zeros(3), np.zeros(3), np.zeros((1, 3)))
    centre = (lo + hi) / 2
    corners = np.array(
        [[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])]
    )
    radius = float(np.linalg.norm(hi - lo)) / 2 or 1.0
    target = np.array(camera.target) if camera.target is not None else centre
    up = np.array(camera.up)
    tan_y = math.tan(math.radians(camera.fov) / 2)
    tan_x = tan_y * aspect
    if camera.eye is not None:
        eye = np.array(camera.eye)
        distance = math.hypot(*(eye - target))  # no overflow on the way
        if distance <= 1e-12 * max(radius, 1.0):
            raise ValueError("camera: eye and target are the same point")
        direction = (eye - target) / distance
    else:
        e, a = math.radians(camera.elevation), math.radians(camera.azimuth)
        direction = np.array([math.cos(e) * math.sin(a), math.sin(e), math.cos(e) * math.cos(a)])
        basis = _look_at(direction, np.zeros(3), up)[:3, :3]
        rel = (points - target) @ basis.T  # right, up, towards the camera
        half_y = max(float(np.abs(rel[:, 1]).max()), float(np.abs(rel[:, 0]).max()) / aspect)
        half_y = half_y / _FILL or radius
        if camera.distance is not None:
            distance = camera.distance
        elif camera.projection == "perspective":
            need = (
                rel[:, 2] + np.maximum(np.abs(rel[:, 0]) / tan_x, np.abs(rel[:, 1]) / tan_y) / _FILL
            )
            distance = float(need.max())
            if not distance > float(rel[:, 2].max()):
                distance = float(rel[:, 2].max()) + radius
        else:
            distance = float(rel[:, 2].max()) + radius
        eye = target + direction * distance
    if not distance < _FARTHEST:  # the projection's terms would overflow
        raise ValueError(
            f"camera: the eye is {distance:g} from the target, farther than the "
            f"{_FARTHEST:g} that can be drawn"
        )
    view = _look_at(eye, target, up)
    depths = -(np.c_[corners, np.ones(8)] @ view.T)[:, 2]  # in front of the eye
    # Room around the bounds, so that rounding cannot put a flat mesh seen
    # square on beyond its own near or far plane.
    pad = 0.01 * float(depths.max() - depths.min()) + 0.001 * radius
    # A camera far from the meshes sees them at depths that differ in no
    # bit: the planes still need to be apart.
    pad = max(pad, 1e-6 * float(np.abs(depths).max()))
    near, far = float(depths.min()) - pad, float(depths.max()) + pad
    projection = np.zeros((4, 4))
    if camera.projection == "perspective":
        if far <= 0:  # everything behind the camera
            near, far = 1.0, 2.0
        near = max(near, far * 1e-4)
        projection[0, 0], projection[1, 1] = 1 / tan_x, 1 / tan_y
        projection[2, 2] = (far + near) / (near - far)
        projection[2, 3] = 2 * far * near / (near - far)
        projection[3, 2] = -1.0
    else:
        if camera.eye is not None or camera.distance is not None:
            half_y = distance * tan_y
        projection[0, 0], projection[1, 1] = 1 / (half_y * aspect), 1 / half_y
        projection[2, 2] = -2 / (far - near)
        projection[2, 3] = -(far + near) / (far - near)
        projection[3, 3] = 1.0
    return view, projection


def _draw(
    drawables: Sequence[_Drawable],
    colors: Sequence[Rgb],
    size: tuple[int, int],
    camera: Camera,
    background: Rgb,
    backface: str,
    shading: str,
) -> np.ndarray:
    canvas = _render.Canvas(size[0], size[1], background)
    view, projection = _matrices(camera, _extent(drawables), size[0] / size[1])
    for d, color in zip(drawables, colors):
        if not len(d.triangles) and (d.edges is None or not len(d.edges)):
            continue
        canvas.draw(
            d.positions,
            d.triangles,
            view,
            projection,
            normals=d.normals,
            colors=d.triangle_colors(color),
            color=color,
            shading=shading,
            backface=backface,
            edges=d.edges,
            edge_color=tuple(_EDGE_SHADE * c for c in color),
        )
    image: np.ndarray = canvas.image()
    return image


def _label(
    image: np.ndarray, text: str, box: tuple[int, int, int, int], pixels: int, background: Rgb
) -> None:
    """Writes `text` centred in `box` (x0, y0, x1, y1) of `image`, if Pillow
    is there to draw it."""
    try:
        from PIL import Image, ImageDraw, ImageFont
    except ImportError:
        return
    x0, y0, x1, y1 = box
    strip = Image.fromarray(np.ascontiguousarray(image[y0:y1, x0:x1]))
    draw = ImageDraw.Draw(strip)
    font = ImageFont.load_default(size=pixels)
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
    light = 0.299 * background[0] + 0.587 * background[1] + 0.114 * background[2] > 0.5
    ink = (30, 30, 30) if light else (230, 230, 230)
    draw.text(
        ((x1 - x0 - (right - left)) / 2 - left, (y1 - y0 - (bottom - top)) / 2 - top),
        text,
        font=font,
        fill=ink,
    )
    image[y0:y1, x0:x1] = np.asarray(strip)


def _has_pillow() -> bool:
    try:
        import PIL.ImageDraw  # noqa: F401
    except ImportError:
        return False
    return True


def _sheet(
    drawables: Sequence[_Drawable],
    colors: Sequence[Rgb],
    titles: Sequence[str],
    size: tuple[int, int],
    camera: Camera,
    background: Rgb,
    backface: str,
    shading: str,
    dpi: float,
) -> np.ndarray:
    """A grid of cells, one per mesh, each framed on its own mesh and titled."""
    width, height = size
    n = len(drawables)
    cols = min(n, math.ceil(math.sqrt(n * width / height)))
    rows = math.ceil(n / cols)
    cell_w, cell_h = width // cols, height // rows
    if cell_w < 1 or cell_h < 1:
        raise ValueError(f"size: {width} x {height} leaves no room for a sheet of {n} meshes")
    image = np.empty((height, width, 3), np.uint8)
    image[:] = np.round(np.array(background) * 255).astype(np.uint8)
    pixels = max(6, round(_TITLE_POINTS * dpi / 72))
    # Titles take at most a quarter of a cell, or are left out.
    strip = pixels + pixels // 2 if _has_pillow() and 4 * (pixels + pixels // 2) <= cell_h else 0
    for k, (d, color) in enumerate(zip(drawables, colors)):
        x0, y0 = (k % cols) * cell_w, (k // cols) * cell_h
        cell = _draw([d], [color], (cell_w, cell_h - strip), camera, background, backface, shading)
        image[y0 + strip : y0 + cell_h, x0 : x0 + cell_w] = cell
        if strip and titles[k]:
            _label(image, titles[k], (x0, y0, x0 + cell_w, y0 + strip), pixels, background)
    return image


def _deflate(raw: np.ndarray, level: int = 1) -> bytes:
    """A zlib stream of `raw`'s bytes.  A large buffer is compressed in parts
    on several threads (zlib lets go of the interpreter while it works),
    each part a raw deflate stream flushed to a byte boundary, so that the
    parts joined are one stream."""
    data = memoryview(raw).cast("B")
    count = max(1, min(os.cpu_count() or 1, 4, len(data) >> 20))

    def part(k: int) -> bytes:
        chunk = data[len(data) * k // count : len(data) * (k + 1) // count]
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        return c.compress(chunk) + c.flush(zlib.Z_FINISH if k == count - 1 else zlib.Z_SYNC_FLUSH)

    if count == 1:
        body, check = [part(0)], zlib.adler32(data)
    else:
        with ThreadPoolExecutor(count + 1) as pool:
            summed = pool.submit(zlib.adler32, data)
            body = list(pool.map(part, range(count)))
            check = summed.result()
    # 0x78 0x01: deflate with a 32 KiB window, header check bits included.
    return b"".join([b"\x78\x01", *body, struct.pack(">I", check)])


def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _png(image: np.ndarray, dpi: float) -> bytes:
    """An RGB8 PNG of `image`: every row filtered by its difference from the
    row above, one IDAT chunk, and the resolution in a pHYs chunk."""
    height, width, _ = image.shape
    rows = image.reshape(height, width * 3)
    raw = np.empty((height, width * 3 + 1), np.uint8)
    raw[:, 0] = 2  # "up"
    raw[0, 1:] = rows[0]
    np.subtract(rows[1:], rows[:-1], out=raw[1:, 1:])
    per_metre = round(dpi / 0.0254)
    return b"".join(
        [
            b"\x89PNG\r\n\x1a\n",
            _png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)),
            _png_chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1)),
            _png_chunk(b"IDAT", _deflate(raw)),
            _png_chunk(b"IEND", b""),
        ]
    )


def _write_png(path: Path, image: np.ndarray, dpi: float) -> None:
    # Not through Pillow: its encoder chooses a filter for every row by
    # trying them all, which made it three to four times slower than this on
    # the pictures measured in bench/bench_render.py.
    write_atomically(path, [_png(image, dpi)])


def _write_jpeg(path: Path, image: np.ndarray, dpi: float) -> None:
    from ._jpeg import jpeg

    path.write_bytes(jpeg(image, dpi))


# The formats render writes, by the path's suffix (any case).
_WRITERS = {".png": _write_png, ".jpg": _write_jpeg, ".jpeg": _write_jpeg}


def render(
    mesh_or_meshes: Mesh | Iterable[Mesh],
    path: str | os.PathLike[str],
    *,
    sheet: bool = False,
    titles: Sequence[str] | None = None,
    size: tuple[int, int] = (800, 600),
    color: Sequence[float] | Sequence[Sequence[float]] = _DEFAULT_COLOR,
    dpi: float = 100,
    camera: Camera | Mapping[str, Any] | None = None,
    background: Sequence[float] = (1.0, 1.0, 1.0),
    backface: Literal["light", "cull"] = "light",
    shading: Literal["flat", "smooth"] = "smooth",
    edges: bool = False,
    materials: bool = True,
) -> Path:
    """Renders one mesh, or several in one picture, to a PNG or a JPEG at
    `path`, as its suffix says (.png, .jpg or .jpeg; ValueError for any
    other), and returns the path.

    `size` is the picture's (width, height) in pixels.  With ``sheet=True``
    each mesh gets a cell of its own in a grid (a contact sheet), titled by
    `titles` or by the mesh names (titles need Pillow).  `color` is one RGB
    colour in [0, 1] or one per mesh, for the meshes without vertex colours
    (a mesh with colours draws each triangle in the mean of its corners'
    colours); `background` likewise.  `camera` is a
    ``Camera`` or a dict of its fields (default: framed on the bounds from
    above and to the front right).  `backface` is "light" (faces turned away
    are lit as if turned towards the camera) or "cull" (they are left out);
    `shading` is "smooth" (the vertex normals interpolated, as the mesh
    shades once saved; computed from the faces for a mesh that has none) or
    "flat" (one shade per face).
    ``edges=True`` draws the sides of the faces as thin lines.  A mesh with
    vertex colours or materials is drawn in them: each face in its
    material's base colour (for a face without one: white in a mesh with
    vertex colours, else `color`) times the mean of its corners' colours
    (textures are left to ``show``);
    ``materials=False`` draws in `color` alone.  `dpi` only
    scales the titles (11 points) and is recorded in the file.  A mesh
    without faces draws nothing."""
    meshes = [mesh_or_meshes] if isinstance(mesh_or_meshes, Mesh) else list(mesh_or_meshes)
    if not meshes or not all(isinstance(m, Mesh) for m in meshes):
        raise TypeError("expected a Mesh or a non-empty sequence of Meshes")
    width, height = _size(size)
    colors = _colors(color, len(meshes))
    bg = _rgb(background, "background")
    if not _finite(dpi, "dpi") > 0:
        raise ValueError(f"dpi: expected a positive number, got {dpi!r}")
    if backface not in ("light", "cull"):
        raise ValueError(f"backface: expected 'light' or 'cull', got {backface!r}")
    if shading not in ("flat", "smooth"):
        raise ValueError(f"shading: expected 'flat' or 'smooth', got {shading!r}")
    if titles is not None:
        titles = [str(t) for t in titles]
        if len(titles) != len(meshes):
            raise ValueError(f"titles: expected one per mesh ({len(meshes)}), got {len(titles)}")
    cam = _camera(camera)
    path = Path(path)
    write = _WRITERS.get(path.suffix.lower())
    if write is None:
        raise ValueError(
            f"render writes PNG (.png) and JPEG (.jpg, .jpeg); {str(path)!r} names neither"
        )
    drawables = [_drawable(m, shading, bool(edges), bool(materials)) for m in meshes]
    if sheet:
        image = _sheet(
            drawables,
            colors,
            titles or [m.name for m in meshes],
            (width, height),
            cam,
            bg,
            backface,
            shading,
            float(dpi),
        )
    else:
        image = _draw(drawables, colors, (width, height), cam, bg, backface, shading)
    write(path, image, float(dpi))
    return path


class _CallableModule(types.ModuleType):
    """This module, which ``quarvel.render`` names, is also callable as the
    function it is named after: ``import quarvel.render`` binds the module
    onto the package, and ``quarvel.render(mesh, path)`` keeps working.  It
    pickles as a reference to itself, as plain modules do for cloudpickle."""

    def __call__(self, *args: Any, **kwargs: Any) -> Path:
        return render(*args, **kwargs)

    def __reduce__(self) -> tuple[Any, ...]:
        return (import_module, (self.__name__,))


__wrapped__ = render  # so that inspect.signature(quarvel.render) is render's
sys.modules[__name__].__class__ = _CallableModule
