"""The interactive viewer: the page it writes, and what that page draws in a
real browser (headless Chromium on software WebGL)."""

import base64
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import webbrowser
import zlib
from dataclasses import dataclass
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest
from conftest import build

import _quarvel_core as qc
import quarvel as qv
from quarvel.viewer import BACKGROUND, PALETTE, show, view_files

# ---------------------------------------------------------------- reading pages


class _Page(HTMLParser):
    """Tags, script texts and the title of a page, as a browser parses them."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.scripts, self.title, self._open = [], [], "", None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        self._open = tag
        if tag == "script":
            self.scripts.append((dict(attrs), ""))

    def handle_endtag(self, tag):
        self._open = None

    def handle_data(self, data):
        if self._open == "script":
            attrs, text = self.scripts[-1]
            self.scripts[-1] = (attrs, text + data)
        elif self._open == "title":
            self.title += data


def page_data(text):
    """The JSON the page's viewer reads."""
    (data,) = [t for a, t in _Page(text).scripts if a.get("type") == "application/json"]
    return json.loads(data, parse_constant=lambda c: pytest.fail(f"{c} in the page's JSON"))


def arrays(record):
    def words(key, dtype, width):
        return np.frombuffer(base64.b64decode(record[key]), dtype).reshape(-1, width)

    return {
        "positions": words("positions", "<f4", 3),
        "normals": words("normals", "<f4", 3),
        "triangles": words("triangles", "<u4", 3),
        "edges": words("edges", "<u4", 2),
    }


def moved(mesh, x=0.0, y=0.0, z=0.0):
    mesh.translate(qv.Vector3(x, y, z))
    return mesh


# ---------------------------------------------------------------- the page itself


def test_page_is_self_contained():
    page = show([qv.create_cube(), qv.create_torus()]).html()
    assert not re.search(r"""(?i)\b(src|href|action|srcset)\s*=\s*["']?\s*(https?:|//)""", page)
    assert not re.search(r"https?://", page)
    assert not re.search(r"""\bimport\s*\(|\bimport\b[^;\n]*\bfrom\s*["']|@import""", page)
    for word in ("fetch(", "XMLHttpRequest", "WebSocket", "EventSource", "sendBeacon", "url("):
        assert word not in page
    for attrs, _ in _Page(page).scripts:
        assert "src" not in attrs


@pytest.mark.parametrize(
    "name",
    [
        "</script><script>alert(1)</script>",
        "</SCRIPT ><!--<script>",
        "\"'><img src=x onerror=alert(1)>",
        "a & b &amp; \u2028\u2029 end",
    ],
)
def test_names_and_titles_cannot_leave_their_place(name):
    view = show([qv.Mesh(name), qv.create_cube()], title=name)
    for text in (view.html(), show(moved(qv.create_cube()), title=None).html()):
        page = _Page(text)
        assert [t for t, _ in page.tags if t == "script"] == ["script"] * 3
        assert not {t for t, _ in page.tags} & {"img", "iframe", "object", "embed"}
    page = _Page(view.html())
    assert page.title == name
    assert [m["name"] for m in page_data(view.html())["meshes"]] == [name, "Cube"]
    for mark in ("\u2028", "\u2029"):
        assert mark not in page.scripts[1][1]

    (tag,) = _Page(view._repr_html_()).tags  # the notebook's iframe holds the same page
    assert tag[0] == "iframe" and tag[1]["srcdoc"] == view.html()


def test_notebook_iframe_is_sandboxed_and_sized():
    view = show(qv.create_sphere(), width=640, height=360)
    (tag,) = _Page(view._repr_html_()).tags
    name, attrs = tag
    assert name == "iframe"
    assert (attrs["width"], attrs["height"]) == ("640", "360")
    assert attrs["sandbox"].split() == [
        "allow-scripts"
    ]  # no same origin: cut off from the notebook


def test_save_writes_the_page_as_utf8(tmp_path):
    view = show(moved(qv.create_torus()), title="Würfel \u2603")
    path = view.save(tmp_path / "torus.html")
    assert path == tmp_path / "torus.html"
    assert path.read_bytes().decode("utf-8") == view.html()
    assert view.save(str(tmp_path / "again.html")).read_text(encoding="utf-8") == view.html()


@pytest.mark.parametrize(
    "make, names",
    [
        (lambda: qv.create_sphere(), ["Sphere"]),
        (lambda: qc.create_cube(), ["Cube"]),  # the core's own mesh class
        (lambda: [qv.create_cube(), qv.create_cone()], ["Cube", "Cone"]),
        (
            lambda: (m for m in [qv.create_plane(), qv.create_cube(), qv.create_torus()]),
            ["Plane", "Cube", "Torus"],
        ),
    ],
)
def test_one_mesh_or_several(make, names):
    data = page_data(show(make()).html())
    assert [m["name"] for m in data["meshes"]] == names
    colours = [tuple(m["color"]) for m in data["meshes"]]
    assert len(set(colours)) == len(colours)


@pytest.mark.parametrize(
    "positions, faces, edges, triangles",
    [
        ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], 3, 1),
        ([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2, 3]], 4, 2),  # a quad, not 5 edges
        ([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2, 3], [3, 2, 1, 0]], 4, 4),
        ([(0, 0, 0), (1, 0, 0), (2, 1, 0)], [[0, 1], [1, 2], [2, 1]], 2, 0),  # lines only
        ([(0, 0, 0), (1, 0, 0)], [[0], [1, 1], []], 0, 0),
        # an L-shaped hexagon: concave, triangulated inside its outline
        (
            [(0, 0, 0), (2, 0, 0), (2, 1, 0), (1, 1, 0), (1, 2, 0), (0, 2, 0)],
            [[0, 1, 2, 3, 4, 5]],
            6,
            4,
        ),
    ],
)
def test_embedded_edges_are_the_polygons(positions, faces, edges, triangles):
    mesh = build(positions, faces)
    (record,) = page_data(show(mesh).html())["meshes"]
    a = arrays(record)
    np.testing.assert_array_equal(a["positions"], np.array(positions, np.float32))
    assert len(a["edges"]) == record["edgeCount"] == edges
    assert len(a["triangles"]) == record["triangleCount"] == triangles
    sides = {
        frozenset((f[k], f[(k + 1) % len(f)]))
        for f in faces
        if len(f) > 1
        for k in range(len(f))
        if f[k] != f[(k + 1) % len(f)]
    }
    assert {frozenset(e) for e in a["edges"].tolist()} == sides
    if triangles:
        area = sum(
            np.linalg.norm(np.cross(*(np.array(positions)[t[1:]] - np.array(positions)[t[0]]))) / 2
            for t in a["triangles"]
        )
        assert area == pytest.approx(qv.surface_area(mesh))  # the concave polygon too


def test_cube_edges_are_twelve():
    (record,) = page_data(show(qv.create_cube()).html())["meshes"]
    assert record["edgeCount"] == 12 and record["triangleCount"] == 12


def test_missing_normals_are_made_from_the_faces():
    mesh = build([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (5, 5, 5)], [[0, 1, 2, 3]])
    a = arrays(page_data(show(mesh).html())["meshes"][0])
    np.testing.assert_allclose(a["normals"][:4], [(0, 0, 1)] * 4, atol=1e-6)
    np.testing.assert_array_equal(a["normals"][4], (0, 0, 0))  # on no face: no direction


def test_positions_that_are_not_numbers_are_left_out():
    nan = float("nan")
    mesh = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (nan, 0, 0), (9, 9, 9)], [[0, 1, 2], [1, 3, 2]])
    data = page_data(show(mesh).html())
    a = arrays(data["meshes"][0])
    assert a["triangles"].tolist() == [[0, 1, 2]]
    assert {frozenset(e) for e in a["edges"].tolist()} == {
        frozenset(e) for e in [(0, 1), (1, 2), (0, 2)]
    }
    assert data["frame"]["centre"] == pytest.approx([0.5, 0.5, 0])  # not pulled to (9, 9, 9)


@pytest.mark.parametrize(
    "meshes, says",
    [
        (qv.Mesh("Empty"), "the mesh \u201cEmpty\u201d has no faces"),
        (build([(0, 0, 0), (1, 2, 3)], []), "has no faces"),
        ([qv.Mesh("a"), qv.Mesh("b")], "none of the 2 meshes"),
        ([], "no meshes were given"),
    ],
)
def test_nothing_to_draw_says_so(meshes, says):
    page = show(meshes).html()
    assert "Nothing to show" in page and says in page
    assert page_data(page)["frame"] is None


def test_a_face_naming_a_missing_vertex_is_refused():
    mesh = qc.Mesh("Broken")
    mesh.add_vertex(qv.Vector3(0, 0, 0))
    mesh.add_face([0, 1, 2])
    with pytest.raises(ValueError, match="Broken"):
        show(mesh)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((42,), {}, TypeError),
        (("cube",), {}, TypeError),
        ((None,), {}, TypeError),
        (([qv.create_cube(), "x"],), {}, TypeError),
        ((np.zeros((3, 3)),), {}, TypeError),
        ((qv.create_cube(),), {"width": "800"}, TypeError),
        ((qv.create_cube(),), {"height": 2.5}, TypeError),
        ((qv.create_cube(),), {"width": 0}, ValueError),
        ((qv.create_cube(),), {"title": 3}, TypeError),
    ],
)
def test_wrong_arguments(args, kwargs, error):
    with pytest.raises(error):
        show(*args, **kwargs)


# ---------------------------------------------------------------- view_files


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    qv.save([qv.create_cube(), moved(qv.create_cone(), x=3)], tmp_path / "two.obj")
    qv.save(qv.create_torus(), tmp_path / "torus.ply")
    return [str(tmp_path / "two.obj"), str(tmp_path / "torus.ply")]


class _Browser:
    def __init__(self):
        self.opened = []

    def open(self, url):
        self.opened.append(url)
        return True


def test_view_files_shows_every_mesh_of_every_file(files, monkeypatch):
    browser = _Browser()
    monkeypatch.setattr(webbrowser, "get", lambda *a: browser)
    path = view_files(files)
    assert path.parent.name.startswith("quarvel-view-") and path.suffix == ".html"
    data = page_data(path.read_text(encoding="utf-8"))
    assert len(data["meshes"]) == 3
    assert sum(m["triangleCount"] for m in data["meshes"]) == sum(
        len(qv.geometry.triangle_indices(qv.to_numpy(m))) for f in files for m in qv.load_all(f)
    )
    assert browser.opened == [path.as_uri()]
    assert view_files(files[1:], open_browser=False).parent != path.parent
    assert browser.opened == [path.as_uri()]


def test_view_files_without_a_browser_still_writes(files, monkeypatch):
    def no_browser(*args):
        raise webbrowser.Error("could not locate runnable browser")

    monkeypatch.setattr(webbrowser, "get", no_browser)
    assert view_files(files[:1]).is_file()


@pytest.mark.parametrize(
    "paths, error",
    [
        ("model.obj", TypeError),
        ([], ValueError),
        (["no such file.obj"], OSError),
    ],
)
def test_view_files_refuses(paths, error, files, monkeypatch):
    monkeypatch.setattr(webbrowser, "get", lambda *a: pytest.fail("no page to open"))
    with pytest.raises(error):
        view_files(paths)
    assert not any(Path(tempfile.gettempdir()).iterdir())  # no folder left behind


# ---------------------------------------------------------------- in a browser

# Software WebGL through SwiftShader.  --disable-gpu is left out on purpose:
# with it the compositor reads the canvas back and Chromium logs "GPU stall
# due to ReadPixels" into the page's console, which is not the page's doing.
_FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--use-angle=swiftshader",
    "--enable-unsafe-swiftshader",
    "--window-size=800,500",
    "--hide-scrollbars",
    "--no-first-run",
    "--no-default-browser-check",
    "--virtual-time-budget=5000",
    "--enable-logging=stderr",
    "--v=0",
]
_W, _H = 800, 500


@pytest.fixture(scope="module")
def chromium():
    path = shutil.which("chromium")
    if path is None:
        pytest.skip(
            "no chromium found (Debian: apt-get install chromium); "
            "the viewer is not tried in a browser"
        )
    return path


def _unfilter(raw, width, height, channels):
    """PNG scanlines (8-bit samples) to an (h, w, c) array."""
    stride = width * channels
    out = bytearray(height * stride)
    prior = bytearray(stride)
    pos = 0
    for y in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1 : pos + 1 + stride])
        pos += stride + 1
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prior))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + prior[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                corner = prior[i - channels] if i >= channels else 0
                up = prior[i]
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + guess) & 255
        elif kind != 0:
            raise ValueError(f"PNG filter {kind}")
        out[y * stride : (y + 1) * stride] = line
        prior = line
    return np.frombuffer(bytes(out), np.uint8).reshape(height, width, channels)


def decode_png(data):
    """An 8-bit RGB or RGBA, non-interlaced PNG (what Chromium writes) as an
    (h, w, 3) uint8 array."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    return _unfilter(zlib.decompress(b"".join(idat)), width, height, channels)[..., :3]


def read_png(path):
    """The picture as an (h, w, 3) uint8 array, through Pillow where it is
    installed."""
    try:
        from PIL import Image
    except ImportError:
        return decode_png(path.read_bytes())
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


@dataclass
class Shot:
    image: np.ndarray
    dom: str
    console: list
    png: Path

    def attribute(self, name):
        found = re.search(rf'{name}="([^"]*)"', self.dom)
        return found and found.group(1)


def browse(chromium, page, tmp_path, name, actions=None, flags=(), before=None):
    """Opens `page` in Chromium, running the script `before` ahead of the
    viewer and the script `actions` (which may call key, drag and wheel)
    after it, and returns its screenshot, its document and the lines it
    logged to the console."""
    if before is not None:
        page = page.replace(
            '<script type="application/json"',
            f'<script>{before}</script><script type="application/json"',
            1,
        )
    if actions is not None:
        page = page.replace("</body>", f"<script>{_ACTIONS % actions}</script></body>")
    source, png = tmp_path / f"{name}.html", tmp_path / f"{name}.png"
    source.write_text(page, encoding="utf-8")
    run = subprocess.run(
        [
            chromium,
            *_FLAGS,
            *flags,
            f"--user-data-dir={tmp_path / ('profile-' + name)}",
            f"--screenshot={png}",
            "--dump-dom",
            source.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=90,
        # the sanitizer run preloads its runtime, which the browser must not get
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )
    assert run.returncode == 0 and png.exists(), run.stderr[-3000:]
    console = [line for line in run.stderr.splitlines() if ":CONSOLE" in line]
    image = read_png(png)
    assert image.shape == (_H, _W, 3)
    return Shot(image, run.stdout, console, png)


_ACTIONS = """(function () {
  var canvas = document.getElementById("qv-canvas");
  document.documentElement.setAttribute("data-test-height", String(canvas.clientHeight));
  function key(k) {
    window.dispatchEvent(new KeyboardEvent("keydown", {key: k, bubbles: true, cancelable: true}));
  }
  function drag(button, shift, dx, dy) {
    var o = {pointerId: 1, pointerType: "mouse", isPrimary: true, button: button,
             buttons: button === 2 ? 2 : 1, shiftKey: shift, clientX: 300, clientY: 200,
             bubbles: true, cancelable: true};
    canvas.dispatchEvent(new PointerEvent("pointerdown", o));
    for (var i = 1; i <= 8; i++) {
      o.button = -1; o.clientX = 300 + dx * i / 8; o.clientY = 200 + dy * i / 8;
      canvas.dispatchEvent(new PointerEvent("pointermove", o));
    }
    o.button = button;
    canvas.dispatchEvent(new PointerEvent("pointerup", o));
  }
  function wheel(dy) {
    canvas.dispatchEvent(new WheelEvent("wheel", {deltaY: dy, deltaMode: 0, clientX: 300,
                                                  clientY: 200, bubbles: true, cancelable: true}));
  }
  %s
})();"""


def assert_clean(shot):
    assert shot.console == []
    assert shot.attribute("data-qv-state") == "drawn"
    assert shot.attribute("data-qv-problems") is None


def background(image):
    return np.abs(image.astype(int) - BACKGROUND).max(axis=2) <= 3


def coloured(image, colour, tolerance=0.03):
    """Pixels lit in `colour`: the viewer only scales a mesh's colour, so its
    hue survives; the legend's swatches in the top left do not count."""
    rgb = image.astype(float)
    hue = rgb / np.maximum(rgb.sum(axis=2, keepdims=True), 1)
    want = np.array(colour, float) / sum(colour)
    mask = (np.abs(hue - want).max(axis=2) < tolerance) & ~background(image)
    mask[:80, :240] = False
    return mask


def extent(mask):
    ys, xs = np.nonzero(mask)
    return xs.min(), xs.max(), ys.min(), ys.max()


def centroid(mask):
    ys, xs = np.nonzero(mask)
    return xs.mean(), ys.mean()


def test_browser_draws_a_sphere(chromium, tmp_path):
    shot = browse(
        chromium, show(moved(qv.create_sphere(1.0, 32, 16), 5, -3, 2)).html(), tmp_path, "sphere"
    )
    assert_clean(shot)
    image = shot.image
    # the reader for machines without Pillow reads Chromium's PNG right
    np.testing.assert_array_equal(decode_png(shot.png.read_bytes()), image)
    for corner in (image[:4, :4], image[:4, -4:], image[-4:, :4], image[-4:, -4:]):
        assert background(corner).all()
    sphere = coloured(image, PALETTE[0])
    middle = sphere[_H // 2 - 40 : _H // 2 + 40, _W // 2 - 40 : _W // 2 + 40]
    assert middle.all()
    left, right, top, bottom = extent(sphere)
    assert (right - left) / (bottom - top) == pytest.approx(1, abs=0.04)  # round, not stretched
    assert 0.55 * _H < bottom - top < 0.95 * _H  # framed: all of it, filling the window
    assert centroid(sphere) == pytest.approx((_W / 2, _H / 2), abs=6)


def test_browser_draws_each_mesh_in_its_colour(chromium, tmp_path):
    scene = [
        moved(qv.create_cube(1.5), x=-2.5),
        moved(qv.create_sphere(0.8), x=2.5),
        moved(qv.create_torus(0.6, 0.2), z=-1),
        qv.Mesh("nothing"),
    ]
    shot = browse(chromium, show(scene).html(), tmp_path, "scene")
    assert_clean(shot)
    cube, sphere, torus = (coloured(shot.image, PALETTE[k]) for k in range(3))
    assert cube.sum() > 2000 and sphere.sum() > 2000 and torus.sum() > 500
    assert centroid(cube)[0] < _W / 2 - 100 < _W / 2 + 100 < centroid(sphere)[0]
    for corner in (shot.image[:4, :4], shot.image[-4:, -4:]):
        assert background(corner).all()


def test_browser_two_notebook_views_on_one_page(chromium, tmp_path):
    first = show(qv.create_sphere(), width=380, height=300)
    second = show([qv.Mesh("</script>"), qv.create_torus()], width=380, height=300)
    host = (
        '<!DOCTYPE html><html><head><meta charset="utf-8"></head>'
        '<body style="margin: 10px; background: rgb(240, 241, 244)">'
        f"{first._repr_html_()}{second._repr_html_()}</body></html>"
    )
    # Chromium runs sandboxed iframes in processes of their own, whose frames
    # a headless screenshot does not always wait for (about one run in eight
    # came out blank here); in the page's own process it always does.
    shot = browse(
        chromium, host, tmp_path, "notebook", flags=["--disable-features=IsolateSandboxedIframes"]
    )
    assert shot.console == []
    sphere, torus = coloured(shot.image, PALETTE[0]), coloured(shot.image, PALETTE[1])
    assert sphere.sum() > 2000 and torus.sum() > 2000
    # each in its own frame (the second legend's swatch has the sphere's colour)
    assert centroid(sphere)[0] < 390 < centroid(torus)[0] and not torus[:, :390].any()


def _edges_everywhere(image):
    dark = image.max(axis=2) < 50
    cells = dark.reshape(4, dark.shape[0] // 4, 4, dark.shape[1] // 4).sum(axis=(1, 3))
    return cells.min() >= 5


def _sphere():
    return qv.create_sphere(1.0, 32, 16)


def _plane():
    return qv.create_plane(2.0, 4)


@pytest.mark.parametrize(
    "make, actions, check",
    [
        # w: dark polygon edges over the faces, on every part of the front (the
        # sphere's quads are some 35 pixels wide); a second w takes them away
        (_sphere, "key('w');", lambda s, m: _edges_everywhere(s.image[150:350, 300:500])),
        (_sphere, "key('w'); key('W');", lambda s, m: (s.image.max(axis=2) < 50).sum() == 0),
        # n: colours from the normals, so the mesh's own colour is gone
        (
            _sphere,
            "key('n');",
            lambda s, m: m.sum() < 2000 and (~background(s.image)).sum() > 60000,
        ),
        # the wheel moves away; r comes back
        (_sphere, "wheel(400);", lambda s, m: extent(m)[3] - extent(m)[2] < 0.45 * _H),
        (
            _sphere,
            "wheel(400); drag(2, false, 150, 80); key('r');",
            lambda s, m: (
                centroid(m) == pytest.approx((_W / 2, _H / 2), abs=6)
                and extent(m)[3] - extent(m)[2] > 0.55 * _H
            ),
        ),
        # a plane seen from a little above looks flat; dragged down, from above,
        # it looks square
        (
            _plane,
            "",
            lambda s, m: (extent(m)[3] - extent(m)[2]) < 0.6 * (extent(m)[1] - extent(m)[0]),
        ),
        (
            _plane,
            "drag(0, false, 0, 140);",
            lambda s, m: (extent(m)[3] - extent(m)[2]) > 0.8 * (extent(m)[1] - extent(m)[0]),
        ),
    ],
)
def test_browser_keys_and_mouse(chromium, tmp_path, make, actions, check):
    shot = browse(chromium, show(make()).html(), tmp_path, "actions", actions)
    assert_clean(shot)
    assert check(shot, coloured(shot.image, PALETTE[0]))


@pytest.mark.parametrize("button, shift", [(2, False), (0, True)])
def test_browser_pan_follows_the_pointer(chromium, tmp_path, button, shift):
    # Zoomed out first, so that perspective hardly moves the outline's centre
    # off the sphere's centre.
    shot = browse(
        chromium,
        show(_sphere()).html(),
        tmp_path,
        "pan",
        f"wheel(400); drag({button}, {str(shift).lower()}, 90, 50);",
    )
    assert_clean(shot)
    # The drag ran at the page's first height; the screenshot's window may be
    # taller, and the scene grows with it.
    scale = _H / int(shot.attribute("data-test-height"))
    x, y = centroid(coloured(shot.image, PALETTE[0]))
    assert (x - _W / 2, y - _H / 2) == pytest.approx((90 * scale, 50 * scale), abs=5)


@pytest.mark.parametrize("actions", ["", "drag(0, false, 0, -140);"])
def test_browser_lights_both_sides_alike(chromium, tmp_path, actions):
    # A plane and the same plane turned over, side by side: however they are
    # seen, from above or below, they are lit alike.
    up = moved(_plane(), x=-1.4)
    down = moved(qv.flip(_plane()), x=1.4)
    shot = browse(chromium, show([up, down]).html(), tmp_path, "sides", actions)
    assert_clean(shot)
    light = []
    for k in range(2):
        mask = coloured(shot.image, PALETTE[k])
        assert mask.sum() > 1500
        light.append(np.median(shot.image[mask].max(axis=1)) / max(PALETTE[k]))
    assert light[0] == pytest.approx(light[1], abs=0.02)


_WEBGL1 = """HTMLCanvasElement.prototype.getContext = (function (get) {
  return function (kind, options) { return kind === "webgl2" ? null : get.call(this, kind, options); };
})(HTMLCanvasElement.prototype.getContext);"""
_WEBGL1_SHORT = (
    _WEBGL1
    + """
WebGLRenderingContext.prototype.getExtension = (function (get) {
  return function (name) { return name === "OES_element_index_uint" ? null : get.call(this, name); };
})(WebGLRenderingContext.prototype.getExtension);"""
)


@pytest.mark.parametrize("before", [_WEBGL1, _WEBGL1_SHORT])
def test_browser_draws_with_webgl1(chromium, tmp_path, before):
    shot = browse(
        chromium,
        show(
            [moved(qv.create_sphere(), x=-1.5), moved(qv.create_cube(), x=1.5)],
        ).html(),
        tmp_path,
        "webgl1",
        "key('w');",
        before=before,
    )
    assert_clean(shot)
    assert coloured(shot.image, PALETTE[0]).sum() > 3000
    assert coloured(shot.image, PALETTE[1]).sum() > 3000
    assert (shot.image.max(axis=2) < 50).sum() > 300  # the edges, through the same indices


def test_browser_says_what_16_bit_indices_cannot_draw(chromium, tmp_path):
    big = qv.create_sphere(1.0, 400, 200)
    assert big.vertex_count > 65536
    big.name = "Big"
    shot = browse(
        chromium,
        show([big, moved(qv.create_cube(), x=3)]).html(),
        tmp_path,
        "short",
        before=_WEBGL1_SHORT,
    )
    assert shot.console == [] and shot.attribute("data-qv-problems") is None
    assert shot.attribute("data-qv-state") == "partial"
    assert re.search(r'<div id="qv-message">[^<]*16-bit indices[^<]*: Big</div>', shot.dom)
    assert coloured(shot.image, PALETTE[1]).sum() > 2000  # the cube still shows


@pytest.mark.parametrize(
    "meshes, flags, state, says",
    [
        (qv.Mesh("Empty"), [], "empty", "Nothing to show"),
        (qv.create_sphere(), ["--disable-3d-apis"], "no-webgl", "WebGL is not available"),
    ],
)
def test_browser_says_why_nothing_is_drawn(chromium, tmp_path, meshes, flags, state, says):
    shot = browse(chromium, show(meshes).html(), tmp_path, state, flags=flags)
    assert shot.console == [] and shot.attribute("data-qv-problems") is None
    assert shot.attribute("data-qv-state") == state
    assert re.search(rf'<div id="qv-message">[^<]*{says}', shot.dom)
    assert not coloured(shot.image, PALETTE[0]).any()
    assert (~background(shot.image[150:350, 100:700])).sum() > 200  # the message's letters


def test_a_large_page_warns_and_can_leave_the_wireframe_out(monkeypatch):
    from quarvel import viewer

    sphere = qv.create_sphere(1.0, 64, 32)
    full = qv.show(sphere).html()
    monkeypatch.setattr(viewer, "LARGE_PAGE", len(full) - 1)
    with pytest.warns(
        UserWarning, match=r"the page is 0 MB.*edges=False\) leaves out the wireframe"
    ):
        qv.show(sphere)
    thin = qv.show(sphere, edges=False).html()  # small enough now: no warning
    assert len(thin) < 0.8 * len(full)
    wire = qv.from_numpy(
        np.eye(3, dtype=np.float32),
        qv.Polygons(np.array([0, 1, 1, 2], np.int32), np.array([0, 2, 4])),
    )
    assert '"edgeCount":2' in qv.show(wire, edges=False).html()  # lines are all there is to draw


def test_vertex_colours_reach_the_page():
    cube = qv.create_cube()
    qv.set_colors(cube, np.tile((1.0, 0.5, 0.0, 0.25), (24, 1)))
    plain, coloured_record = page_data(show([qv.create_torus(), cube]).html())["meshes"]
    assert "colors" not in plain
    got = np.frombuffer(base64.b64decode(coloured_record["colors"]), "<f4").reshape(-1, 3)
    assert got.shape == (24, 3) and (got == (1.0, 0.5, 0.0)).all()


def test_browser_draws_vertex_colours(chromium, tmp_path):
    half = moved(qv.create_cube(1.5), x=-1.5), moved(qv.create_cube(1.5), x=1.5)
    qv.set_colors(half[0], np.tile((1.0, 0.0, 0.0), (24, 1)))
    qv.set_colors(half[1], np.tile((0.0, 0.0, 1.0), (24, 1)))
    shot = browse(chromium, show(list(half)).html(), tmp_path, "vertex-colours")
    assert_clean(shot)
    red, blue = coloured(shot.image, (1, 0, 0)), coloured(shot.image, (0, 0, 1))
    assert red.sum() > 2000 and blue.sum() > 2000
    assert centroid(red)[0] < centroid(blue)[0]
