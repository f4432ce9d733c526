"""Preview rendering: pictures of small scenes checked pixel by pixel, the PNG
files read back with zlib alone, and the arguments refused."""

import struct
import sys
import zlib

import numpy as np
import pytest
from conftest import build, run_python

import quarvel as qv
from quarvel import _render
from quarvel.render import Camera

WHITE = (255, 255, 255)
FRONT = {"azimuth": 0.0, "elevation": 0.0}


def read_png(path):
    """The RGB pixels of an 8-bit RGB PNG whose rows are filtered by nothing
    or by the row above, every chunk's CRC checked; and the pixels per metre
    of its pHYs chunk."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header, phys = 8, b"", None, None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            assert not idat, "one IDAT chunk"
            idat = body
        elif kind == b"pHYs":
            phys = struct.unpack(">IIB", body)
        pos += 12 + length
        if kind == b"IEND":
            break
    assert pos == len(data)
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0)
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + 3 * width)
    assert set(raw[:, 0].tolist()) <= {0, 2}
    rows = raw[:, 1:].copy()
    for y in range(1, height):
        if raw[y, 0] == 2:
            rows[y] += rows[y - 1]  # wraps around at 256, as the filter does
    return rows.reshape(height, width, 3), phys


def pixels(tmp_path, meshes, **kw):
    path = qv.render(meshes, tmp_path / "p.png", **kw)
    return read_png(path)[0]


def translated(mesh, offset):
    mesh.translate(qv.Vector3(*offset))
    return mesh


def is_red(p):
    return p[0] > 60 and p[1] == 0 and p[2] == 0


def is_blue(p):
    return p[2] > 60 and p[0] == 0 and p[1] == 0


def background_share(img, colour=WHITE):
    return float((img == colour).all(axis=2).mean())


# --- scenes -----------------------------------------------------------------


@pytest.mark.parametrize("backface", ["light", "cull"])
@pytest.mark.parametrize("projection", ["perspective", "orthographic"])
def test_cube_from_the_front_covers_the_middle_only(tmp_path, backface, projection):
    img = pixels(
        tmp_path,
        qv.create_cube(),
        size=(32, 24),
        backface=backface,
        camera={**FRONT, "projection": projection},
    )
    assert tuple(img[12, 16]) != WHITE
    for y, x in [(0, 0), (0, 31), (23, 0), (23, 31)]:
        assert tuple(img[y, x]) == WHITE
    # seen square on, the front face is one shade, and it is the only face
    face = img[(img != WHITE).any(axis=2)]
    assert (face == face[0]).all()


@pytest.mark.parametrize("background", [(0.0, 0.0, 0.0), (0.2, 0.4, 0.6), (1, 1, 1)])
def test_background_where_nothing_is(tmp_path, background):
    img = pixels(tmp_path, qv.create_sphere(0.5, 16, 8), size=(20, 30), background=background)
    expected = tuple(round(c * 255) for c in background)
    assert tuple(img[0, 0]) == expected and tuple(img[29, 19]) == expected
    assert tuple(img[15, 10]) != expected


def test_culling_from_inside_leaves_the_background(tmp_path):
    inside = {"eye": (0, 0, 0), "target": (0, 0, -1), "fov": 60}
    lit = pixels(tmp_path, qv.create_cube(4.0), size=(16, 16), camera=inside)
    culled = pixels(tmp_path, qv.create_cube(4.0), size=(16, 16), camera=inside, backface="cull")
    assert background_share(lit) == 0
    assert background_share(culled) == 1


@pytest.mark.parametrize("order", [0, 1])
def test_the_nearer_of_two_meshes_wins(tmp_path, order):
    near = translated(qv.create_cube(1.0), (0.3, 0.3, 1.0))
    far = translated(qv.create_cube(1.0), (-0.3, -0.3, -1.0))
    meshes, colours = [near, far], [(1, 0, 0), (0, 0, 1)]
    if order:
        meshes, colours = meshes[::-1], colours[::-1]
    img = pixels(tmp_path, meshes, size=(60, 60), color=colours, camera=FRONT)
    assert is_red(img[30, 30])  # both cubes lie there
    reds = sum(is_red(p) for p in img.reshape(-1, 3))
    blues = sum(is_blue(p) for p in img.reshape(-1, 3))
    assert reds > blues > 0


def test_flat_and_smooth_shade_a_sphere_differently(tmp_path):
    sphere = qv.create_sphere(1.0, 24, 12)
    flat = pixels(tmp_path, sphere, size=(80, 80), shading="flat")
    smooth = pixels(tmp_path, sphere, size=(80, 80), shading="smooth")
    covered = (flat != WHITE).any(axis=2)
    assert (covered == (smooth != WHITE).any(axis=2)).all()
    assert (flat != smooth).any(axis=2).sum() > covered.sum() // 4
    # within a face the flat picture keeps one shade, the smooth one varies
    assert len(np.unique(smooth[covered], axis=0)) > 2 * len(np.unique(flat[covered], axis=0))


def test_smooth_without_normals_uses_the_faces(tmp_path):
    a = qv.to_numpy(qv.create_sphere(1.0, 24, 12))
    bare = qv.from_numpy(a.positions, qv.arrays.Polygons(a.face_indices, a.face_offsets))
    img = pixels(tmp_path, bare, size=(40, 40), shading="smooth")
    assert 0.2 < background_share(img) < 0.9


def test_a_sphere_is_round_and_lit_from_both_sides(tmp_path):
    sphere = qv.flip(qv.create_sphere(1.0, 32, 16))  # facing inwards
    img = pixels(tmp_path, sphere, size=(200, 200))
    shape = (img != WHITE).any(axis=2)
    ys, xs = np.nonzero(shape)
    width, height = xs.max() - xs.min(), ys.max() - ys.min()
    assert 0.93 < width / height < 1.07
    assert img[shape].max() > 128 and (img[shape].mean(axis=1) > 25).all()


def test_edges_draw_dark_lines(tmp_path):
    cube = qv.create_cube()
    plain = pixels(tmp_path, cube, size=(64, 64))
    lined = pixels(tmp_path, cube, size=(64, 64), edges=True)
    changed = (plain != lined).any(axis=2)
    assert 20 < changed.sum() < 64 * 64 // 4
    assert (lined[changed].astype(int).sum(axis=1) < plain[changed].astype(int).sum(axis=1)).all()


def test_near_plane_and_broken_positions_do_not_crash(tmp_path):
    ground = qv.create_plane(100.0, 8)
    eye = {"eye": (0, 1, 0), "target": (0, 0.5, -10)}
    img = pixels(tmp_path, ground, size=(40, 30), camera=eye)
    assert (img[-1] != WHITE).any(axis=1).all() and tuple(img[0, 20]) == WHITE
    nan, inf = float("nan"), float("inf")
    broken = build(
        [(0, 0, 0), (1, 0, 0), (0, 1, 0), (nan, 0, 0), (inf, 1, 0), (0, -inf, 1), (1e30, 1e30, 0)],
        [[0, 1, 2], [0, 3, 1], [4, 5, 6], [1, 6, 2], [0, 1, 2, 3, 4, 5]],
    )
    img = pixels(tmp_path, broken, size=(30, 30))
    assert img.shape == (30, 30, 3)
    only_nan = build([(nan, nan, nan)] * 3, [[0, 1, 2]])
    assert background_share(pixels(tmp_path, only_nan, size=(8, 8))) == 1


def test_faces_naming_missing_vertices_are_left_out(tmp_path):
    mesh = build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2], [0, 1, 7], [-1, 1, 2]])
    img = pixels(tmp_path, mesh, size=(30, 30), camera=FRONT)
    assert 0.2 < background_share(img) < 0.9


@pytest.mark.parametrize(
    "mesh", [qv.Mesh("empty"), build([(0, 0, 0), (1, 1, 1)], [])], ids=["no vertices", "no faces"]
)
def test_nothing_to_draw_is_the_background(tmp_path, mesh):
    img = pixels(tmp_path, [mesh, qv.Mesh("other")], size=(5, 4), background=(0, 1, 0))
    assert (img == (0, 255, 0)).all()


@pytest.mark.parametrize("size", [(1, 1), (4096, 1), (1, 300), (3, 2)])
def test_extreme_sizes(tmp_path, size):
    path = qv.render(qv.create_torus(), tmp_path / "t.png", size=size)
    img, _ = read_png(path)
    assert img.shape == (size[1], size[0], 3)


# --- files ------------------------------------------------------------------


def test_png_is_valid_with_and_without_pillow(tmp_path, monkeypatch):
    scene = [qv.create_cone(), translated(qv.create_torus(), (1, 0, 0))]
    with_default, phys = read_png(qv.render(scene, tmp_path / "a.png", size=(70, 50), dpi=254))
    assert phys == (10000, 10000, 1)  # 254 dots per inch
    monkeypatch.setitem(sys.modules, "PIL", None)  # as if Pillow were not installed
    plain, phys = read_png(qv.render(scene, tmp_path / "b.png", size=(70, 50), dpi=254))
    assert phys == (10000, 10000, 1)
    assert (plain == with_default).all()
    assert with_default.shape == (50, 70, 3) and background_share(with_default) < 0.9


def test_pillow_reads_what_is_written(tmp_path, monkeypatch):
    image = pytest.importorskip("PIL.Image")
    monkeypatch.setitem(sys.modules, "PIL", None)
    path = qv.render(qv.create_cube(), tmp_path / "c.png", size=(33, 17))
    monkeypatch.undo()
    with image.open(path) as im:
        assert im.size == (33, 17) and im.mode == "RGB"
        assert (np.asarray(im) == read_png(path)[0]).all()


def test_large_picture_compressed_in_parts(tmp_path):
    # Over two MiB of rows: zlib works on them in parts joined into one stream.
    img, _ = read_png(qv.render(qv.create_torus(), tmp_path / "t.png", size=(1024, 800)))
    assert img.shape == (800, 1024, 3) and 0.3 < background_share(img) < 0.95
    assert (img[:2] == WHITE).all() and (img[-2:] == WHITE).all()


def test_render_returns_the_path(tmp_path):
    target = str(tmp_path / "x.png")
    assert qv.render(qv.create_cube(), target, size=(8, 8)) == tmp_path / "x.png"


# --- the contact sheet --------------------------------------------------------


@pytest.mark.parametrize("count, size", [(1, (50, 40)), (3, (120, 40)), (5, (90, 90))])
def test_sheet_has_one_cell_per_mesh(tmp_path, count, size):
    colours = [(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 0), (0, 1, 1)][:count]
    meshes = [qv.create_sphere(1.0, 16, 8) for _ in range(count)]
    img = pixels(
        tmp_path,
        meshes,
        sheet=True,
        size=size,
        color=colours,
        titles=[str(k) for k in range(count)],
    )
    assert img.shape == (size[1], size[0], 3)
    cols = min(count, int(np.ceil(np.sqrt(count * size[0] / size[1]))))
    rows = int(np.ceil(count / cols))
    cw, ch = size[0] // cols, size[1] // rows
    for k, colour in enumerate(colours):
        cell = img[(k // cols) * ch : (k // cols + 1) * ch, (k % cols) * cw : (k % cols + 1) * cw]
        hue = np.array(colour) > 0
        shaded = (cell[..., hue] > 40).all(axis=-1) & (cell[..., ~hue] == 0).all(axis=-1)
        assert shaded.sum() > cell.shape[0] * cell.shape[1] // 20, k
        others = [c for c in colours if c != colour]
        for other in others:  # no other mesh's colour in this cell
            h = np.array(other) > 0
            assert not ((cell[..., h] > 40).all(axis=-1) & (cell[..., ~h] == 0).all(axis=-1)).any()


def test_sheet_titles_need_room_not_a_library(tmp_path, monkeypatch):
    meshes = [qv.create_cube(), qv.create_cone()]
    monkeypatch.setitem(sys.modules, "PIL", None)
    img = pixels(tmp_path, meshes, sheet=True, size=(100, 50))
    assert img.shape == (50, 100, 3)


def test_dpi_scales_only_the_titles(tmp_path):
    mesh = qv.create_torus()
    small = pixels(tmp_path, mesh, size=(60, 40), dpi=50)
    large = pixels(tmp_path, mesh, size=(60, 40), dpi=300)
    assert (small == large).all()


def test_render_never_imports_matplotlib():
    result = run_python("""
        import sys, tempfile, pathlib
        import quarvel as qv
        with tempfile.TemporaryDirectory() as d:
            qv.render([qv.create_cube(), qv.create_torus()], pathlib.Path(d) / "g.png",
                      sheet=True, size=(64, 32))
        assert "matplotlib" not in sys.modules, "matplotlib imported"
    """)
    assert result.returncode == 0, result.stderr


# --- arguments ----------------------------------------------------------------


@pytest.mark.parametrize(
    "kw",
    [
        {"size": (0, 10)},
        {"size": (10, -1)},
        {"size": (1.5, 2)},
        {"size": (True, 3)},
        {"size": (10,)},
        {"size": "10x10"},
        {"size": (100000, 1)},
        {"size": (16384, 16384)},
        {"color": (1, 2, 3)},
        {"color": (0.5, 0.5)},
        {"color": "red"},
        {"color": [(1, 0, 0)] * 3},
        {"color": (float("nan"), 0, 0)},
        {"background": (0, 0, -0.1)},
        {"background": (0, 0)},
        {"backface": "front"},
        {"shading": "gouraud"},
        {"dpi": 0},
        {"dpi": -72},
        {"dpi": float("nan")},
        {"dpi": "high"},
        {"camera": {"azimuth": 10, "zoom": 2}},
        {"camera": {"projection": "fisheye"}},
        {"camera": {"fov": 180}},
        {"camera": {"distance": -1}},
        {"camera": {"eye": (1, 2)}},
        {"camera": {"up": (0, 0, 0)}},
        {"camera": {"eye": (1, 1, 1), "target": (1, 1, 1)}},
        {"camera": "front"},
        {"titles": ["only one"]},
    ],
    ids=lambda kw: f"{next(iter(kw))}={next(iter(kw.values()))!r}",
)
def test_bad_arguments_raise_value_error(tmp_path, kw):
    with pytest.raises(ValueError):
        qv.render([qv.create_cube(), qv.create_cone()], tmp_path / "x.png", **kw)
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("meshes", [[], [qv.create_cube(), "cube"], "cube", None])
def test_not_meshes_raise_type_error(tmp_path, meshes):
    with pytest.raises(TypeError):
        qv.render(meshes, tmp_path / "x.png")


def test_camera_as_dict_or_dataclass(tmp_path):
    mesh = qv.create_cone()
    settings = {"azimuth": 60.0, "elevation": -10.0, "projection": "orthographic"}
    a = pixels(tmp_path, mesh, size=(40, 40), camera=settings)
    b = pixels(tmp_path, mesh, size=(40, 40), camera=Camera(**settings))
    c = pixels(tmp_path, mesh, size=(40, 40))
    assert (a == b).all() and (a != c).any()


@pytest.mark.parametrize(
    "camera",
    [
        {"distance": 50.0},
        {"eye": (0, 0, 5)},
        {"eye": (0, 5, 0)},
        {"eye": (0, -5, 0)},
        {"elevation": 90},
        {"elevation": -90},
        {"target": (100, 0, 0)},
        {"eye": (0, 0, 5), "projection": "orthographic"},
        {"distance": 1e-6},
    ],
    ids=str,
)
def test_camera_placements_draw_something_or_nothing_safely(tmp_path, camera):
    img = pixels(tmp_path, qv.create_torus(), size=(30, 20), camera=camera)
    assert img.shape == (20, 30, 3)


# --- the native canvas ----------------------------------------------------------


def test_canvas_reads_any_integer_triangles():
    positions = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], np.float32)
    view, projection = np.eye(4), np.eye(4)
    images = []
    for dtype in (np.int32, np.uint32, np.int64, np.uint64, np.int16, np.uint8):
        canvas = _render.Canvas(8, 8, (1, 1, 1))
        tris = np.array([[0, 1, 2], [0, 2, 3], [0, 1, 9], [3, 2, 4]], dtype)
        skipped = canvas.draw(positions, tris, view, projection, color=(1, 0, 0))
        assert skipped == (2, 0)
        images.append(canvas.image())
    negative = np.array([[0, 1, 2], [0, 2, 3], [-1, 1, 2]], np.int32)
    assert _render.Canvas(8, 8, (1, 1, 1)).draw(positions, negative, view, projection) == (1, 0)
    assert all((im == images[0]).all() for im in images)
    assert (images[0] != 255).any(axis=2).all()  # the square fills the picture


def test_extent_leaves_out_broken_rows():
    nan, inf = float("nan"), float("inf")
    p = np.array([[nan, 5, 5], [1, 2, 3], [-1, 4, 0], [2, -inf, 9], [0, 0, -2]], np.float32)
    lo, hi, extremes = _render.extent(p)
    assert list(lo) == [-1, 0, -2] and list(hi) == [1, 4, 3]
    assert extremes.tolist() == [
        [-1, 4, 0],
        [0, 0, -2],
        [0, 0, -2],
        [1, 2, 3],
        [-1, 4, 0],
        [1, 2, 3],
    ]
    assert _render.extent(np.full((3, 3), nan, np.float32)) is None
    assert _render.extent(np.zeros((0, 3), np.float32)) is None


def test_canvas_colours_per_triangle_and_shapes_checked():
    positions = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], np.float32)
    tris = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    canvas = _render.Canvas(8, 8, (0, 0, 0))
    colours = np.array([[1, 0, 0], [0, 0, 1]], np.float32)
    canvas.draw(positions, tris, np.eye(4), np.eye(4), colors=colours)
    img = canvas.image()
    assert is_red(img[7, 7]) and is_blue(img[0, 0])  # below and above the diagonal
    for kw in [
        {"normals": np.zeros((3, 3))},
        {"colors": np.zeros((3, 3))},
        {"face_normals": np.zeros((2, 2))},
        {"edges": np.zeros((2, 3), np.int32)},
        {"shading": "phong"},
        {"backface": "none"},
        {"threads": -1},
    ]:
        with pytest.raises(ValueError):
            canvas.draw(positions, tris, np.eye(4), np.eye(4), **kw)
    with pytest.raises(ValueError):
        canvas.draw(positions, tris, np.eye(3), np.eye(4))
    with pytest.raises(TypeError):
        canvas.draw(positions, tris.astype(float), np.eye(4), np.eye(4))
    for size in [(0, 1), (1, 0), (_render.MAX_SIDE + 1, 1)]:
        with pytest.raises(ValueError):
            _render.Canvas(*size, (0, 0, 0))


def test_canvas_survives_random_hostile_input():
    rng = np.random.default_rng(7)
    specials = np.array([np.nan, np.inf, -np.inf, 3e38, -3e38, 1e-38, 0.0], np.float32)
    for trial in range(200):
        n = int(rng.integers(1, 30))
        positions = (rng.standard_normal((n, 3)) * 10 ** rng.uniform(-3, 6)).astype(np.float32)
        hit = rng.random((n, 3)) < 0.1
        positions[hit] = rng.choice(specials, hit.sum())
        tris = rng.integers(-2, n + 2, (int(rng.integers(0, 40)), 3))
        edges = rng.integers(-2, n + 2, (int(rng.integers(0, 20)), 2))
        view = rng.standard_normal((4, 4)) if trial % 3 else np.eye(4)
        projection = rng.standard_normal((4, 4)) * 10 ** rng.uniform(-3, 3)
        if trial % 5 == 0:
            projection[rng.random((4, 4)) < 0.2] = rng.choice(specials)
        width, height = (int(v) for v in rng.integers(1, 40, 2))
        canvas = _render.Canvas(width, height, (0.5, 0.5, 0.5))
        canvas.draw(
            positions,
            tris,
            view,
            projection,
            normals=positions,
            shading="smooth" if trial % 2 else "flat",
            backface="cull" if trial % 4 == 0 else "light",
            edges=edges,
            threads=int(rng.integers(0, 4)),
        )
        assert canvas.image().shape == (height, width, 3)


@pytest.mark.parametrize("name", ["p.jpg", "p.JPEG", "p.jpeg"])
def test_render_writes_jpeg_for_a_jpeg_path(tmp_path, name):
    pil = pytest.importorskip("PIL.Image")
    scene = [qv.create_torus(), qv.create_cube(0.5)]
    kw = {"size": (101, 67), "edges": True, "dpi": 150}  # no whole blocks: edges padded
    png, _ = read_png(qv.render(scene, tmp_path / "p.png", **kw))
    path = qv.render(scene, tmp_path / name, **kw)
    assert path.read_bytes()[:3] == b"\xff\xd8\xff"
    with pil.open(path) as img:
        assert img.format == "JPEG" and img.size == (101, 67) and img.info["dpi"] == (150, 150)
        jpg = np.asarray(img.convert("RGB")).astype(int)
    # the same picture, within what the lossy coding changes
    assert np.abs(jpg - png).mean() < 3 and np.percentile(np.abs(jpg - png), 99) < 40


@pytest.mark.parametrize("name", ["p.bmp", "p.gif", "p.webp", "picture", "p.png.txt"])
def test_render_refuses_formats_it_does_not_write(tmp_path, name):
    with pytest.raises(ValueError, match=r"render writes PNG \(\.png\) and JPEG"):
        qv.render(qv.create_cube(), tmp_path / name, size=(8, 8))
    assert not (tmp_path / name).exists()


def test_jpeg_of_flat_and_busy_pictures():
    pil = pytest.importorskip("PIL.Image")
    import io

    from quarvel._jpeg import jpeg

    rng = np.random.default_rng(5)
    y, x = np.mgrid[:48, :40]
    pictures = {
        "flat": np.full((16, 16, 3), 200, np.uint8),  # only end-of-block codes
        "noise": rng.integers(0, 256, (19, 23, 3), dtype=np.uint8),  # long codes, 0xFF bytes
        "gradient": np.stack([x * 6, y * 5, (x ^ y) * 4], -1).astype(np.uint8),
    }
    for name, picture in pictures.items():
        with pil.open(io.BytesIO(jpeg(picture, 72))) as img:
            back = np.asarray(img.convert("RGB")).astype(int)
        assert back.shape == picture.shape
        assert np.abs(back - picture).mean() < {"flat": 0.5, "noise": 8, "gradient": 4}[name]


def test_vertex_colours_are_drawn(tmp_path):
    left, right = qv.create_cube(), translated(qv.create_cube(), (2, 0, 0))
    for mesh, rgb in ((left, (1, 0, 0)), (right, (0, 0, 1))):
        qv.set_colors(mesh, np.tile(rgb, (mesh.vertex_count, 1)))
    # the colours win over `color`, which is for meshes without them
    img = pixels(tmp_path, [left, right], color=(0, 1, 0))
    reds = np.array([is_red(p) for p in img.reshape(-1, 3)])
    blues = np.array([is_blue(p) for p in img.reshape(-1, 3)])
    assert reds.sum() > 1000 and blues.sum() > 1000
    columns = (
        np.nonzero(reds.reshape(img.shape[:2]))[1],
        np.nonzero(blues.reshape(img.shape[:2]))[1],
    )
    assert columns[0].mean() < columns[1].mean()
