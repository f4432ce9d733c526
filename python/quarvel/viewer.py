"""An interactive viewer: one self-contained HTML page that draws meshes with
WebGL, for notebooks (``show``) and for ``quarvel view`` (``view_files``).

The page loads nothing from anywhere: the meshes travel inside it as base64
of little-endian typed arrays in a JSON script element, and the small viewer
(``viewer.js`` beside this module) is inlined.  In a notebook the page sits
in a sandboxed ``<iframe srcdoc>``, so that it cannot touch the notebook's
own page and several views never share element ids or scripts.
"""

from __future__ import annotations

import base64
import html
import importlib.resources
import json
import math
import os
import tempfile
import warnings
import webbrowser
from collections.abc import Iterable, Sequence
from functools import cache
from pathlib import Path
from typing import Any

import numpy as np

from _quarvel_core import Mesh

from . import _exchange
from .arrays import MeshArrays, checked_arrays
from .geometry import flat_shaded, shadow_index

__all__ = ["BACKGROUND", "PALETTE", "View", "show", "view_files"]

BACKGROUND: tuple[int, int, int] = (240, 241, 244)
"""The page's background colour (sRGB, 0-255)."""

PALETTE: tuple[tuple[int, int, int], ...] = (
    (66, 133, 214),  # blue
    (232, 131, 44),  # orange
    (72, 168, 96),  # green
    (206, 72, 84),  # red
    (140, 98, 198),  # violet
    (48, 166, 176),  # teal
    (196, 160, 40),  # ochre
    (196, 98, 160),  # pink
)
"""Mesh colours (sRGB, 0-255), taken in turn: mesh k gets ``PALETTE[k % 8]``."""

# Lit colours are the mesh colour times a factor in [0.34, 1] and nothing
# is added on top (no highlight), so a lit pixel keeps its mesh's hue; the
# browser tests rely on that to tell the meshes apart.

_WIRE = (30, 32, 38)


def _rgb(c: tuple[int, int, int]) -> list[float]:
    return [round(v / 255, 4) for v in c]


def _css(c: tuple[int, int, int]) -> str:
    return f"rgb({c[0]}, {c[1]}, {c[2]})"


@cache
def _viewer_js() -> str:
    """The viewer's script, checked once that it cannot end its own script
    element early."""
    text = (
        importlib.resources.files(__package__ or "quarvel")
        .joinpath("viewer.js")
        .read_text(encoding="utf-8")
    )
    lowered = text.lower()
    if "</script" in lowered or "<!--" in lowered:
        raise RuntimeError("viewer.js must not contain '</script' or '<!--': it is inlined")
    return text


def _script_json(value: object) -> str:
    """`value` as JSON that is safe inside a ``<script>`` element: ``<``,
    ``>`` and ``&`` become \\u escapes, so no text in it can close the element
    or open a comment, and so do U+2028/2029, which older JavaScript parsers
    take for line ends."""
    text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return text.translate(
        {
            ord("<"): "\\u003c",
            ord(">"): "\\u003e",
            ord("&"): "\\u0026",
            0x2028: "\\u2028",
            0x2029: "\\u2029",
        }
    )


def _b64(array: np.ndarray, dtype: str) -> str:
    return base64.b64encode(np.ascontiguousarray(array, dtype=dtype).tobytes()).decode("ascii")


def _polygon_edges(a: MeshArrays, points: np.ndarray) -> np.ndarray:
    """(e, 2) unique undirected edges of the polygons (not of their
    triangles, so a quad shows four sides) between points of the surface
    (`points` maps each vertex to the first at its position, so an edge along
    a seam or a hard edge is drawn once), each pair ordered low to high;
    degenerate edges (a point to itself) are left out."""
    idx = points[a.face_indices].astype(np.int64)
    offsets = a.face_offsets
    sizes = np.diff(offsets)
    following = np.arange(1, len(idx) + 1, dtype=np.int64)
    closing = sizes > 0
    following[offsets[1:][closing] - 1] = offsets[:-1][closing]  # last corner back to the first
    b = idx[following] if len(idx) else idx
    lo, hi = np.minimum(idx, b), np.maximum(idx, b)
    keep = lo != hi
    n = max(len(a.positions), 1)
    keys = np.sort(lo[keep] * n + hi[keep])
    if len(keys):  # np.unique's hashing is many times slower than a sort here
        keys = keys[np.concatenate(([True], keys[1:] != keys[:-1]))]
    return np.stack([keys // n, keys % n], axis=1)


def _shading_normals(
    positions: np.ndarray, normals: np.ndarray, triangles: np.ndarray
) -> np.ndarray:
    """Unit (n, 3) float32 normals: the mesh's own where they have a length,
    otherwise the area-weighted mean of the normals of the triangles around
    the vertex (meshes built by hand or read from STL often carry none), and
    zero where neither exists (the shader then lights the point head-on)."""
    n = normals.astype(np.float64)
    length = np.linalg.norm(n, axis=1)
    missing = ~(np.isfinite(length) & (length > 1e-12))
    if missing.any() and len(triangles):
        with np.errstate(over="ignore", invalid="ignore"):
            c = positions.astype(np.float64)[triangles]
            face = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])
        face = np.nan_to_num(face, nan=0.0, posinf=0.0, neginf=0.0)
        acc = np.zeros_like(n)
        for corner in range(3):
            for axis in range(3):
                acc[:, axis] += np.bincount(
                    triangles[:, corner], weights=face[:, axis], minlength=len(n)
                )
        n[missing] = acc[missing]
    n[~np.isfinite(n).all(axis=1)] = 0.0
    length = np.linalg.norm(n, axis=1)
    good = length > 1e-12
    n[good] /= length[good, None]
    n[~good] = 0.0
    return n.astype(np.float32)


class _Textures:
    """The base colour textures of the page, each once, as data URIs of
    their file's bytes: the browser decodes them, nothing here does."""

    def __init__(self) -> None:
        self.uris: list[str] = []
        self._slot: dict[int, int] = {}

    def add(self, texture: object) -> int:
        data = getattr(texture, "data", None)
        media = str(getattr(texture, "media_type", "") or "")
        if not isinstance(data, bytes) or not media.startswith("image/"):
            return -1
        if id(texture) not in self._slot:
            self.uris.append(f"data:{media};base64," + base64.b64encode(data).decode("ascii"))
            self._slot[id(texture)] = len(self.uris) - 1
        return self._slot[id(texture)]


class _Part:
    """One mesh as the page needs it."""

    def __init__(
        self,
        mesh: Mesh,
        index: int,
        edges: bool = True,
        flat: bool = False,
        textures: _Textures | None = None,
    ) -> None:
        if flat:
            mesh = flat_shaded(mesh)
        a = checked_arrays(mesh, "show")
        finite = np.isfinite(a.positions).all(axis=1)
        tris, face_of, _ = _exchange.triangulate(a.positions, a.face_indices, a.face_offsets)
        tris = tris.astype(np.int64).reshape(-1, 3)
        keep = finite[tris].all(axis=1)
        tris, face_of = tris[keep], face_of[keep]
        all_edges = _polygon_edges(a, shadow_index(mesh))
        all_edges = all_edges[finite[all_edges].all(axis=1)]
        used = np.zeros(len(a.positions), bool)
        used[tris.ravel()] = True
        used[all_edges.ravel()] = True
        self.name = mesh.name
        self.color = PALETTE[index % len(PALETTE)]
        self.positions = a.positions
        self.normals = _shading_normals(a.positions, a.normals, tris)
        self.triangles = tris
        # vertex colours (RGB; alpha is not drawn), or None
        self.colors: np.ndarray | None = (
            None if a.colors is None else np.clip(a.colors[:, :3], 0, 1)
        )
        # without the wireframe where there are faces to draw; a mesh of lines
        # is nothing but its edges
        self.edges = all_edges if edges or not len(tris) else np.empty((0, 2), np.int64)
        self.shown = a.positions[used].astype(np.float64)
        self.uvs: np.ndarray | None = None
        self.groups: list[dict[str, object]] = []
        if a.colors is not None or a.material_indices is not None:
            self._materials(mesh, a, face_of, textures if textures is not None else _Textures())

    def _materials(
        self, mesh: Mesh, a: MeshArrays, face_of: np.ndarray, textures: _Textures
    ) -> None:
        """Vertex colours, and the triangles in runs of one material each
        with its base colour and texture."""
        from .attributes import materials_of

        if a.colors is not None and len(a.colors) == len(a.positions):
            self.colors = np.ascontiguousarray(np.clip(a.colors[:, :3], 0, 1), np.float32)
        own = _rgb(self.color) if self.colors is None else [1.0, 1.0, 1.0]
        table = materials_of(mesh)
        idx = a.material_indices
        if idx is None or not table or len(idx) != len(a.face_offsets) - 1:
            return
        of_triangle = idx[face_of]
        of_triangle = np.where(of_triangle < len(table), of_triangle, -1)
        order = np.argsort(of_triangle, kind="stable")
        self.triangles = self.triangles[order]
        of_triangle = of_triangle[order]
        has_uvs = bool(a.uvs[:, :2].any()) if len(a.uvs) else False
        starts = np.flatnonzero(np.concatenate([[True], of_triangle[1:] != of_triangle[:-1]]))
        ends = list(starts[1:]) + [len(of_triangle)]
        for lo, hi in zip(starts, ends):
            if hi <= lo:
                continue
            k = int(of_triangle[lo])
            m: Any = table[k] if k >= 0 else None
            color = (
                [round(float(c), 4) for c in m.base_color[:3]] if hasattr(m, "base_color") else own
            )
            tex = getattr(m, "base_color_texture", None)
            slot = textures.add(tex) if tex is not None and has_uvs else -1
            self.groups.append(
                {"first": int(lo), "count": int(hi - lo), "color": color, "texture": slot}
            )
        if any(g["texture"] != -1 for g in self.groups):
            self.uvs = np.ascontiguousarray(a.uvs[:, :2], np.float32)

    def record(self) -> dict[str, object]:
        extra: dict[str, object] = {}
        if self.uvs is not None:
            extra["uvs"] = _b64(self.uvs, "<f4")
        if self.groups:
            extra["groups"] = self.groups
        return {
            **extra,
            "name": self.name,
            "color": _rgb(self.color),
            "vertexCount": len(self.positions),
            "triangleCount": len(self.triangles),
            "edgeCount": len(self.edges),
            "positions": _b64(self.positions, "<f4"),
            "normals": _b64(self.normals, "<f4"),
            "triangles": _b64(self.triangles, "<u4"),
            "edges": _b64(self.edges, "<u4"),
            **({} if self.colors is None else {"colors": _b64(self.colors, "<f4")}),
        }


def _meshes(mesh_or_meshes: object) -> list[Mesh]:
    if isinstance(mesh_or_meshes, Mesh):
        return [mesh_or_meshes]
    if isinstance(mesh_or_meshes, (str, bytes)) or not isinstance(mesh_or_meshes, Iterable):
        raise TypeError(
            f"expected a quarvel Mesh or a sequence of them, got {type(mesh_or_meshes).__name__}"
        )
    meshes = list(mesh_or_meshes)
    for k, m in enumerate(meshes):
        if not isinstance(m, Mesh):
            raise TypeError(
                f"expected a quarvel Mesh or a sequence of them, "
                f"but item {k} is a {type(m).__name__}"
            )
    return meshes


def _size(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, got {type(value).__name__}")
    if value <= 0:
        raise ValueError(f"{what} must be positive, got {value}")
    return value


_HELP = (
    "drag: orbit \u00b7 right-drag or shift-drag: pan \u00b7 wheel: zoom \u00b7 "
    "w: wireframe \u00b7 n: normal colours \u00b7 r: reset view"
)

# Runs before the viewer, in a script element of its own so that it also
# hears of a viewer that fails to parse: every error or warning is shown in
# the page rather than lost in a console nobody opens (and the browser tests
# read them from the page).
_GUARD_JS = """(function () {
  "use strict";
  var root = document.documentElement, list = document.getElementById("qv-problems"), count = 0;
  function note(kind, text) {
    var item = document.createElement("li");
    item.textContent = kind + ": " + text;
    list.appendChild(item);
    list.hidden = false;
    root.setAttribute("data-qv-problems", String(++count));
  }
  window.addEventListener("error", function (e) { note("error", e.message || String(e)); });
  window.addEventListener("unhandledrejection", function (e) { note("error", String(e.reason)); });
  ["error", "warn"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      note(level, Array.prototype.map.call(arguments, String).join(" "));
      return original.apply(console, arguments);
    };
  });
  window.quarvelNote = note;
})();"""

_CSS = """
[hidden] { display: none !important; }
html, body { margin: 0; height: 100%; overflow: hidden; background: BG;
  font: 12px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: #2a2d33; }
#qv-canvas { position: fixed; left: 0; top: 0; width: 100%; height: 100%; display: block;
  outline: none; touch-action: none; cursor: grab; }
#qv-canvas:active { cursor: grabbing; }
#qv-legend { position: fixed; left: 8px; top: 8px; max-width: 45%; max-height: calc(100% - 52px);
  overflow: auto; padding: 4px 8px; background: rgba(255, 255, 255, 0.72); border-radius: 4px; }
#qv-legend ul { margin: 0; padding: 0; list-style: none; }
#qv-legend h1 { font-size: 13px; margin: 0 0 2px; font-weight: 600; }
#qv-legend li { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#qv-legend .swatch { display: inline-block; width: 10px; height: 10px; margin-right: 6px;
  border-radius: 2px; vertical-align: -1px; }
#qv-legend .none { color: #777; }
#qv-help { position: fixed; left: 8px; bottom: 6px; right: 8px; color: #5d6270;
  pointer-events: none; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#qv-message { position: fixed; left: 0; top: 0; right: 0; bottom: 0; display: flex;
  align-items: center; justify-content: center; padding: 2em; text-align: center;
  font-size: 15px; }
#qv-problems { position: fixed; right: 8px; top: 8px; max-width: 50%; max-height: 50%;
  overflow: auto; margin: 0; padding: 6px 10px 6px 24px; background: #fde8e8; color: #8a1020;
  border: 1px solid #e8a0a8; border-radius: 4px; }
"""


def _legend(parts: list[_Part], title: str | None) -> str:
    rows = []
    for p in parts:
        drawable = len(p.triangles) or len(p.edges)
        note = "" if drawable else ' <span class="none">(nothing to draw)</span>'
        rows.append(
            f'<li><span class="swatch" style="background: {_css(p.color)}"></span>'
            f"{html.escape(p.name)}{note}</li>"
        )
    heading = f"<h1>{html.escape(title)}</h1>" if title else ""
    return f'<div id="qv-legend">{heading}<ul>{"".join(rows)}</ul></div>'


def _nothing_to_show(parts: list[_Part]) -> str:
    if not parts:
        return "Nothing to show: no meshes were given."
    if len(parts) == 1:
        return f"Nothing to show: the mesh \u201c{parts[0].name}\u201d has no faces to draw."
    return f"Nothing to show: none of the {len(parts)} meshes has faces to draw."


def _frame(parts: list[_Part]) -> dict[str, object] | None:
    """The sphere the camera frames: centred on the box around everything
    drawn and just reaching its farthest point (the box's own corners would
    leave a sphere small in the window); None when nothing is drawn."""
    shown = np.concatenate([p.shown for p in parts]) if parts else np.empty((0, 3))
    if not len(shown):
        return None
    centre = (shown.min(axis=0) + shown.max(axis=0)) / 2
    radius = float(np.sqrt(((shown - centre) ** 2).sum(axis=1)).max())
    if not (math.isfinite(radius) and radius > 0):  # one point, or too far out to measure
        radius = float(np.abs(centre).max()) * 0.1 or 1.0
    return {"centre": centre.tolist(), "radius": radius}


def _page(parts: list[_Part], title: str, textures: _Textures | None = None) -> str:
    frame = _frame(parts)
    data = {
        "background": _rgb(BACKGROUND),
        "wire": _rgb(_WIRE),
        "frame": frame,
        "meshes": [p.record() for p in parts],
        "textures": textures.uris if textures is not None else [],
    }
    message = "" if frame is not None else html.escape(_nothing_to_show(parts))
    state = "loading" if frame is not None else "empty"
    return f"""<!DOCTYPE html>
<html lang="en" data-qv-state="{state}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>{html.escape(title)}</title>
<style>{_CSS.replace("BG", _css(BACKGROUND))}</style>
</head>
<body>
<ul id="qv-problems" hidden></ul>
<script>{_GUARD_JS}</script>
<canvas id="qv-canvas" tabindex="0" aria-label="{html.escape(title)}: 3D view"></canvas>
{_legend(parts, title if len(parts) != 1 or title != parts[0].name else None)}
<div id="qv-help">{_HELP}</div>
<div id="qv-message"{"" if message else " hidden"}>{message}</div>
<script type="application/json" id="qv-data">{_script_json(data)}</script>
<script>{_viewer_js()}</script>
</body>
</html>
"""


# Characters of a page (almost all ASCII: bytes) beyond which show() warns.
LARGE_PAGE = 20_000_000


class View:
    """A page that shows meshes, made by ``show``.

    Notebooks display it inline through ``_repr_html_``; ``html()`` gives the
    standalone page and ``save`` writes it to a file.  The meshes are read
    when the view is made: later edits do not change it."""

    def __init__(self, page: str, *, width: int, height: int, title: str) -> None:
        self._page = page
        self.width = width
        self.height = height
        self.title = title

    def html(self) -> str:
        """Returns the standalone page: one HTML document that needs no other
        file and no network."""
        return self._page

    def _repr_html_(self) -> str:
        """Returns the page as an ``<iframe srcdoc>`` of the view's size.  It
        is sandboxed (scripts only, an opaque origin), so the viewer cannot
        reach the notebook and several views on one page do not clash."""
        return (
            f'<iframe srcdoc="{html.escape(self._page, quote=True)}" '
            f'width="{self.width}" height="{self.height}" '
            f'title="{html.escape(self.title, quote=True)}" sandbox="allow-scripts" '
            f'style="border: 1px solid #d0d3da; border-radius: 4px; max-width: 100%;">'
            f"</iframe>"
        )

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the standalone page to `path` as UTF-8 and returns the path.
        The page is written beside `path` and moved onto it once complete, as
        meshes are.  Raises OSError when the file cannot be written."""
        from .exchange._common import write_atomically

        out = Path(path)
        write_atomically(out, [self._page.encode("utf-8")])
        return out

    def __repr__(self) -> str:
        return f"<quarvel View {self.title!r} {self.width}x{self.height}>"


def show(
    mesh_or_meshes: Mesh | Iterable[Mesh],
    *,
    width: int = 800,
    height: int = 500,
    title: str | None = None,
    edges: bool = True,
    shading: str = "smooth",
) -> View:
    """Returns a ``View`` of one mesh or several together, each in its own
    colour from ``PALETTE`` (a mesh with vertex colours in those,
    interpolated across its faces), framed by the camera around all of them.
    `width` and `height` size the view inside a notebook (the standalone page
    fills its window); `title` names the page (by default the mesh names).
    The page carries the meshes' wireframe for the `w` key; ``edges=False``
    leaves it out, which makes the page of a large mesh about a third
    smaller.  A page of more than about 20 MB, which browsers and notebooks
    are slow to show, gives a warning that says so.  `shading` is "smooth"
    (the vertices' own normals, as a file of the mesh shades elsewhere) or
    "flat" (one normal per face).  A mesh with vertex colours or materials
    is drawn in them: each face in its material's base colour, times its
    base colour texture (the image file's bytes travel inside the page as
    they are, for the browser to decode) and times the vertex colours.

    Meshes with no faces are listed but not drawn; when nothing at all can be
    drawn the page says so.  Raises TypeError for anything that is not a mesh
    or an iterable of meshes, or for a size that is not an int; ValueError
    for a size that is not positive or for a face that names a vertex the
    mesh does not have."""
    meshes = _meshes(mesh_or_meshes)
    width, height = _size(width, "width"), _size(height, "height")
    if title is not None and not isinstance(title, str):
        raise TypeError(f"title must be a str, got {type(title).__name__}")
    if shading not in ("smooth", "flat"):
        raise ValueError(f"shading must be 'smooth' or 'flat', got {shading!r}")
    textures = _Textures()
    parts = [_Part(m, k, bool(edges), shading == "flat", textures) for k, m in enumerate(meshes)]
    if title is None:
        names = [p.name for p in parts]
        title = names[0] if len(names) == 1 else f"{len(names)} meshes" if names else "Nothing"
    page = _page(parts, title, textures)
    if len(page) > LARGE_PAGE:
        wire = sum(len(p.edges) for p in parts if len(p.triangles)) * 8 * 4 // 3
        hint = (
            f"; show(..., edges=False) leaves out the wireframe, {wire / 1e6:.0f} MB of it"
            if wire
            else ""
        )
        warnings.warn(
            f"the page is {len(page) / 1e6:.0f} MB, which browsers and notebooks are slow "
            f"to show{hint}",
            stacklevel=2,
        )
    return View(page, width=width, height=height, title=title)


def view_files(
    paths: Sequence[str | os.PathLike[str]],
    *,
    open_browser: bool = True,
    out: str | os.PathLike[str] | None = None,
) -> Path:
    """Shows every mesh of every file in `paths` on one page (the files are
    read with ``quarvel.load_all``), written to `out`, or else as
    ``view.html`` into a new folder from ``tempfile.mkdtemp``.  With
    `open_browser` the page is opened in the default web browser, when there
    is one.  Returns the page's path.

    Raises TypeError when `paths` is a single path rather than a sequence,
    ValueError when it is empty, and what ``load_all`` raises for a file that
    cannot be read (OSError, quarvel.MeshFileError); nothing is written then."""
    from .exchange import load_all
    from .exchange._common import printable_path

    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("expected a sequence of paths, got a single path")
    if not paths:
        raise ValueError("no files to view")
    meshes = [mesh for p in paths for mesh in load_all(p)]
    title = ", ".join(printable_path(Path(p).name) for p in paths)
    view = show(meshes, title=title)
    if out is None:
        out = Path(tempfile.mkdtemp(prefix="quarvel-view-")) / "view.html"
    page = view.save(out).absolute()
    if open_browser:
        try:
            browser = webbrowser.get()
        except webbrowser.Error:
            return page  # no browser here (a server, CI): the caller prints the path
        browser.open(page.as_uri())
    return page
