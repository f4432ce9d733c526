"""Vertex colours through files: every format that holds them gives them
back, the forms other writers use are read, and a format that cannot hold
them says what it dropped."""

import base64
import json
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quarvel as qv


def as_bytes(colors):
    return np.rint(np.asarray(colors) * 255).astype(int)


@pytest.fixture
def cube():
    m = qv.create_cube()
    qv.set_colors(m, np.random.default_rng(3).integers(0, 256, (24, 4), dtype=np.uint8))
    return m


@pytest.mark.parametrize(
    ("fmt", "ascii"),
    [
        ("ply", False),
        ("ply", True),
        ("obj", False),
        ("off", False),
        ("glb", False),
        ("gltf", False),
    ],
)
@pytest.mark.parametrize("meshes", [1, 2])
def test_round_trip(tmp_path, cube, fmt, ascii, meshes):
    plain = qv.create_cube()
    path = tmp_path / f"c.{fmt}"
    qv.save([cube, plain][:meshes] if meshes > 1 else cube, path, ascii=ascii)
    back = qv.get_colors(qv.load(path))
    assert back is not None and back.shape == (24 * meshes, 4)
    np.testing.assert_array_equal(as_bytes(back[:24]), as_bytes(qv.get_colors(cube)))
    assert (back[24:] == 1).all()  # the mesh without colours: opaque white
    if fmt in ("obj", "glb", "gltf"):  # floats: exact
        np.testing.assert_array_equal(back[:24], qv.get_colors(cube))


def test_a_mesh_without_colours_writes_none(tmp_path):
    for fmt in ("ply", "obj", "off", "glb"):
        qv.save(qv.create_cube(), tmp_path / f"p.{fmt}")
        assert qv.get_colors(qv.load(tmp_path / f"p.{fmt}")) is None
    assert b"red" not in (tmp_path / "p.ply").read_bytes()


PLY_HEADER = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
PLY_HEADER += "property float z\n{props}element face 1\nproperty list uchar int vertex_indices\n"
PLY_HEADER += "end_header\n"


@pytest.mark.parametrize(
    ("props", "values", "want"),
    [
        ("uchar red|uchar green|uchar blue", "255 0 51", (1, 0, 0.2, 1)),
        ("uchar red|uchar green|uchar blue|uchar alpha", "255 0 51 0", (1, 0, 0.2, 0)),
        ("ushort red|ushort green|ushort blue", "65535 0 13107", (1, 0, 0.2, 1)),
        ("float red|float green|float blue|float alpha", "1 0 0.2 0.5", (1, 0, 0.2, 0.5)),
        ("uchar diffuse_red|uchar diffuse_green|uchar diffuse_blue", "255 0 51", (1, 0, 0.2, 1)),
    ],
)
@pytest.mark.parametrize("binary", [False, True])
def test_ply_colour_forms(tmp_path, props, values, want, binary):
    decl = "".join(f"property {p}\n" for p in props.split("|"))
    rows = [f"{x} 0 0 {values}" for x in range(3)]
    if binary:  # the same records, little-endian
        header = PLY_HEADER.replace("ascii", "binary_little_endian").format(props=decl)
        codes = {"uchar": "B", "ushort": "H", "float": "f"}
        fmt = "<fff" + "".join(codes[p.split()[0]] for p in props.split("|"))
        body = b"".join(
            struct.pack(fmt, *map(float, r.split()[:3]), *map(_num, values.split())) for r in rows
        )
        data = header.encode() + body + struct.pack("<Biii", 3, 0, 1, 2)
    else:
        data = (PLY_HEADER.format(props=decl) + "\n".join(rows) + "\n3 0 1 2\n").encode()
    (tmp_path / "f.ply").write_bytes(data)
    got = qv.get_colors(qv.load(tmp_path / "f.ply"))
    np.testing.assert_allclose(got, np.tile(want, (3, 1)), atol=1e-6)


def _num(text):
    return float(text) if "." in text else int(text)


@pytest.mark.parametrize(
    ("text", "want"),
    [
        (
            "COFF\n3 1 0\n0 0 0 255 0 51 255\n1 0 0 255 0 51 255\n0 1 0 255 0 51 255\n3 0 1 2\n",
            (1, 0, 0.2, 1),
        ),
        (
            "COFF\n3 1 0\n0 0 0 1.0 0 0.2\n1 0 0 1.0 0 0.2\n0 1 0 1.0 0 0.2\n3 0 1 2\n",
            (1, 0, 0.2, 1),
        ),
        (
            "STCOFF\n3 1 0\n0 0 0 1.0 0 0.2 0.5 0.25 0.75\n1 0 0 1.0 0 0.2 0.5 0 0\n"
            "0 1 0 1.0 0 0.2 0.5 0 0\n3 0 1 2\n",
            (1, 0, 0.2, 0.5),
        ),
    ],
)
def test_off_colour_forms(tmp_path, text, want):
    (tmp_path / "f.off").write_text(text)
    m = qv.load(tmp_path / "f.off")
    np.testing.assert_allclose(qv.get_colors(m), np.tile(want, (3, 1)), atol=1e-6)
    if text.startswith("ST"):
        assert tuple(qv.to_numpy(m).uvs[0, :2]) == (0.25, 0.75)


def test_obj_colours_and_copies(tmp_path):
    # the second vertex is split by its two normals: both copies keep its colour
    text = (
        "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0\nv 1 1 0 0 0 1 0.5\n"
        "vn 0 0 1\nvn 0 0 -1\nf 1//1 2//1 3//1\nf 2//2 4//2 3//2\n"
    )
    (tmp_path / "f.obj").write_text(text)
    m = qv.load(tmp_path / "f.obj")
    c = qv.get_colors(m)
    positions = qv.to_numpy(m).positions
    assert m.vertex_count == 6
    for row, color in zip(positions, c):
        want = {(0, 0): (1, 0, 0, 1), (1, 0): (0, 1, 0, 1), (0, 1): (1, 1, 1, 1)}.get(
            (row[0], row[1]), (0, 0, 1, 0.5)
        )
        assert tuple(color) == want


def _gltf(colors, ctype, kind, normalized):
    pos = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], "<f4")
    blob = pos.tobytes() + colors.tobytes()
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [
            {"byteLength": len(blob), "uri": "data:;base64," + base64.b64encode(blob).decode()}
        ],
        "bufferViews": [
            {"buffer": 0, "byteOffset": 0, "byteLength": 36},
            {"buffer": 0, "byteOffset": 36, "byteLength": colors.nbytes},
        ],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
            {
                "bufferView": 1,
                "componentType": ctype,
                "count": 3,
                "type": kind,
                "normalized": normalized,
            },
        ],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "COLOR_0": 1}}]}],
        "nodes": [{"mesh": 0}],
    }
    return json.dumps(doc)


@pytest.mark.parametrize(
    ("colors", "ctype", "kind", "normalized"),
    [
        (np.array([[255, 0, 51, 255]] * 3, "u1"), 5121, "VEC4", True),
        (np.array([[65535, 0, 13107]] * 3, "<u2"), 5123, "VEC3", True),
        (np.array([[1, 0, 0.2]] * 3, "<f4"), 5126, "VEC3", False),
    ],
)
def test_gltf_colour_forms(tmp_path, colors, ctype, kind, normalized):
    (tmp_path / "f.gltf").write_text(_gltf(colors, ctype, kind, normalized))
    got = qv.get_colors(qv.load(tmp_path / "f.gltf"))
    np.testing.assert_allclose(got, np.tile((1, 0, 0.2, 1), (3, 1)), atol=1e-6)


def test_stl_warns_once_naming_what_it_drops(tmp_path, cube):
    qv.set_material_indices(cube, np.zeros(6, int))
    cube.materials = ["paint"]
    with pytest.warns(qv.exchange.DroppedDataWarning) as caught:
        qv.save(cube, tmp_path / "c.stl")
    assert len(caught) == 1
    text = str(caught[0].message)
    assert "vertex colours of 24 vertices" in text and "material indices of 6 faces" in text
    assert "1 materials" in text
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qv.save(qv.create_cube(), tmp_path / "plain.stl")  # nothing to drop, no warning


def test_convert_prints_the_drops(tmp_path, cube):
    qv.save(cube, tmp_path / "c.ply")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "quarvel",
            "convert",
            str(tmp_path / "c.ply"),
            str(tmp_path / "c.stl"),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "vertex colours of 24 vertices" in result.stderr


def test_peers_read_what_is_written(tmp_path, cube):
    trimesh = pytest.importorskip("trimesh")
    qv.set_uvs(cube, np.zeros((24, 2)))  # with uvs trimesh keeps a PLY's colours as a texture's
    want = as_bytes(qv.get_colors(cube))
    for fmt in ("ply", "glb"):
        qv.save(cube, tmp_path / f"c.{fmt}")
        t = trimesh.load(tmp_path / f"c.{fmt}", force="mesh", process=False)
        np.testing.assert_array_equal(np.asarray(t.visual.vertex_colors, int), want)
        t.export(tmp_path / f"t.{fmt}")
        back = qv.get_colors(qv.load(tmp_path / f"t.{fmt}"))
        np.testing.assert_array_equal(as_bytes(back), want)
