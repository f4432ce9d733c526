"""Mesh files: round trips of every format, files in the forms other tools
write, what a malformed file gives, and writes that never destroy data."""

import json
import os
import struct
import warnings

import numpy as np
import pytest
from conftest import build, run_python

import quarvel as qv
from quarvel.exchange import EXPORTERS, LOADERS

FORMATS = sorted(set(LOADERS) & set(EXPORTERS))
# Formats that keep polygons as they are (STL and glTF hold triangles).
POLYGONAL = ["obj", "ply", "off"]


def arrays(mesh):
    a = qv.to_numpy(mesh)
    return a.positions, [
        list(map(int, a.face_indices[s:e])) for s, e in zip(a.face_offsets[:-1], a.face_offsets[1:])
    ]


def ngon(k, radius=1.0, z=0.0):
    t = np.linspace(0, 2 * np.pi, k, endpoint=False)
    return [(radius * np.cos(a), radius * np.sin(a), z) for a in t]


def with_uvs(mesh):
    a = qv.to_numpy(mesh)
    qv.set_uvs(mesh, np.stack([a.positions[:, 0] * 0.5 + 0.25, a.positions[:, 1] * 0.5], 1))
    return mesh


FIXTURES = {
    "empty": lambda: qv.Mesh("Empty"),
    "points": lambda: build([(0, 0, 0), (1, 2, 3), (-1.5, 0.25, 1e-7)], [], "Points"),
    "ngons": lambda: build(
        ngon(300) + ngon(5, 2.0, 1.0) + [(0, 0, 3)],
        [list(range(300)), list(range(300, 305)), [300, 301, 305]],
        "Ngons",
    ),
    "sphere_uvs": lambda: with_uvs(qv.create_sphere(1.0, 12, 8)),
    "odd name": lambda: build(
        [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], 'C:\\new\\table "Scène" #1 ✓'
    ),
}


def save_quietly(mesh, path, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.save(mesh, path, **kw)


def load_quietly(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.load(path)


@pytest.mark.parametrize("fixture", FIXTURES)
@pytest.mark.parametrize(
    "fmt, kw", [(f, {}) for f in FORMATS] + [("ply", {"ascii": True}), ("stl", {"ascii": True})]
)
def test_round_trip(tmp_path, fmt, kw, fixture):
    mesh = FIXTURES[fixture]()
    back = load_quietly(save_quietly(mesh, tmp_path / f"m.{fmt}", **kw))
    p, faces = arrays(mesh)
    q, back_faces = arrays(back)
    if fmt in POLYGONAL or (fmt in ("glb", "gltf") and not faces):
        # vertices and faces exactly as they were (glTF and STL keep triangles)
        np.testing.assert_array_equal(q, p)
        assert back_faces == faces
    else:
        tris = sum(len(f) - 2 for f in faces)
        assert len(back_faces) == tris and all(len(f) == 3 for f in back_faces)
        if fmt in ("glb", "gltf"):
            np.testing.assert_array_equal(q, p)
        else:  # STL keeps each distinct position of a corner once
            used = np.unique(np.array([i for f in faces for i in f], int))
            assert len(q) == len(np.unique(p[used], axis=0))
    # names survive where the format holds one; OBJ has no place for '#'
    if fmt in ("obj", "ply", "glb", "gltf") and mesh.vertex_count:
        assert back.name == (mesh.name.replace("#", "_") if fmt == "obj" else mesh.name)
    # uvs survive where the format holds them
    if fixture == "sphere_uvs" and fmt != "stl" and fmt != "off":
        np.testing.assert_allclose(qv.to_numpy(back).uvs, qv.to_numpy(mesh).uvs, atol=1e-6)


def test_obj_keeps_short_faces_and_several_objects(tmp_path):
    a = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (5, 5, 5)], [[0, 1, 2], [3], [0, 3], []], "A")
    b = qv.create_cube(1.0)
    b.name = "B second"
    path = qv.save([a, b], tmp_path / "two.obj")
    text = path.read_text()
    assert "\np 4/4/4\n" in text and "\nl 1/1/1 4/4/4\n" in text  # the cube brings uvs
    first, second = qv.load_all(path)
    assert (first.name, second.name) == ("A", "B second")
    assert arrays(first)[1] == [[0, 1, 2], [3], [0, 3]]  # the empty face is not written
    np.testing.assert_array_equal(arrays(second)[0], arrays(b)[0])
    assert arrays(second)[1] == arrays(b)[1]
    joined = qv.load(path)
    assert joined.name == "A" and joined.vertex_count == 28 and joined.face_count == 9


@pytest.mark.parametrize("fmt", ["ply", "stl", "glb", "off"])
def test_short_faces_are_skipped_with_a_warning(tmp_path, fmt):
    mesh = build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2], [0, 1], [2]], "Short")
    with pytest.warns(UserWarning, match="2 such faces were not written"):
        back = load_quietly(qv.save(mesh, tmp_path / f"s.{fmt}"))
    assert arrays(back)[1] == [[0, 1, 2]]


def test_glb_keeps_meshes_apart_with_transforms_applied(tmp_path):
    meshes = [qv.create_cube(1.0), qv.create_torus(1.0, 0.25, 8, 6)]
    path = qv.save(meshes, tmp_path / "s.glb")
    back = qv.load_all(path)
    assert [m.name for m in back] == ["Cube", "Torus"]
    for m, b in zip(meshes, back):
        np.testing.assert_array_equal(arrays(b)[0], arrays(m)[0])
    # a node transform moves the vertices that load gives back
    data = bytearray(path.read_bytes())
    jlen = struct.unpack_from("<I", data, 12)[0]
    doc = json.loads(data[20 : 20 + jlen])
    doc["nodes"][0]["translation"] = [10, 0, 0]
    doc["nodes"][0]["scale"] = [1, 1, -1]  # mirrored: the winding must turn over
    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    rest = bytes(data[20 + jlen :])
    out = struct.pack("<4sII", b"glTF", 2, 12 + 8 + len(js) + len(rest))
    (tmp_path / "t.glb").write_bytes(out + struct.pack("<I4s", len(js), b"JSON") + js + rest)
    moved = qv.load_all(tmp_path / "t.glb")[0]
    p = arrays(meshes[0])[0]
    np.testing.assert_allclose(arrays(moved)[0], p * [1, 1, -1] + [10, 0, 0], atol=1e-6)
    assert qv.signed_volume(moved) == pytest.approx(
        qv.signed_volume(qv.load_all(path)[0]), rel=1e-5
    )


# ------------------------------------------------------------------- GLB rules


def check_glb(data: bytes) -> dict:
    """The container rules and the parts of glTF's rules that a writer can
    break: padding, alignment, bounds, unit normals, modes, no empty arrays,
    indices in range."""
    magic, version, length = struct.unpack_from("<4sII", data)
    assert (magic, version, length) == (b"glTF", 2, len(data))
    jlen, jtype = struct.unpack_from("<I4s", data, 12)
    assert jtype == b"JSON" and jlen % 4 == 0
    doc = json.loads(data[20 : 20 + jlen])
    at = 20 + jlen
    binary = b""
    if at < len(data):
        blen, btype = struct.unpack_from("<I4s", data, at)
        assert btype == b"BIN\0" and blen % 4 == 0 and at + 8 + blen == len(data)
        binary = data[at + 8 :]
        assert doc["buffers"][0]["byteLength"] <= blen
    for key, value in doc.items():
        if isinstance(value, list):
            assert value, f"empty top-level array {key!r}"
    for scene in doc.get("scenes", []):
        assert scene.get("nodes"), "a scene without nodes"
    dtypes = {5126: "<f4", 5125: "<u4", 5123: "<u2", 5121: "u1"}
    width = {"SCALAR": 1, "VEC2": 2, "VEC3": 3}

    def read(i):
        acc = doc["accessors"][i]
        view = doc["bufferViews"][acc["bufferView"]]
        start = view["byteOffset"] + acc.get("byteOffset", 0)
        assert start % 4 == 0 and acc["count"] > 0
        a = np.frombuffer(
            binary, dtypes[acc["componentType"]], acc["count"] * width[acc["type"]], start
        )
        return a.reshape(acc["count"], width[acc["type"]]), acc

    for mesh in doc.get("meshes", []):
        for prim in mesh["primitives"]:
            assert prim.get("mode", 4) in (0, 4)
            pos, acc = read(prim["attributes"]["POSITION"])
            np.testing.assert_array_equal(acc["min"], pos.min(axis=0))
            np.testing.assert_array_equal(acc["max"], pos.max(axis=0))
            if "NORMAL" in prim["attributes"]:
                n, _ = read(prim["attributes"]["NORMAL"])
                np.testing.assert_allclose(np.linalg.norm(n, axis=1), 1.0, atol=1e-6)
            if "indices" in prim:
                idx, _ = read(prim["indices"])
                assert prim.get("mode", 4) == 4 and len(idx) % 3 == 0
                assert idx.max() < len(pos)
            else:
                assert prim.get("mode", 4) == 0
    return doc


def test_glb_follows_the_rules(tmp_path):
    degenerate = build([(0, 0, 0), (1, 0, 0), (2, 0, 0), (9, 9, 9)], [[0, 1, 2]], "Flat")
    points = build([(0, 0, 0), (1, 1, 1)], [], "Points")
    cases = {
        "scene": [qv.create_sphere(1.0, 8, 6), qv.create_cube(2.0), degenerate],
        "points": [points],
        "empty mesh": [qv.Mesh("Nothing")],
        "empty list": [],
    }
    for name, meshes in cases.items():
        doc = check_glb(qv.save(meshes, tmp_path / f"{name}.glb").read_bytes())
        if name == "points":
            assert doc["meshes"][0]["primitives"][0]["mode"] == 0
        if name.startswith("empty"):
            assert "meshes" not in doc and "accessors" not in doc
    # the degenerate triangle and the unused vertex get unit normals too
    flat = qv.load_all(tmp_path / "scene.glb")[2]
    np.testing.assert_allclose(np.linalg.norm(qv.to_numpy(flat).normals, axis=1), 1, atol=1e-6)
    # a node without a mesh is no mesh: the file holds none
    assert [m.vertex_count for m in qv.load_all(tmp_path / "empty mesh.glb")] == [0]


# ----------------------------------------------------------- files in the wild

BLENDER_FLAT_CUBE = """\
# Blender 4.2
mtllib cube.mtl
o Cube
v 1 1 -1
v 1 -1 -1
v 1 1 1
v 1 -1 1
v -1 1 -1
v -1 -1 -1
v -1 1 1
v -1 -1 1
vn -0 1 -0
vn -0 -0 1
vn -1 -0 -0
vn -0 -1 -0
vn 1 -0 -0
vn -0 -0 -1
vt 0.625 0.5
vt 0.875 0.5
vt 0.875 0.75
vt 0.625 0.75
s 0
usemtl Material
f 1/1/1 5/2/1 7/3/1 3/4/1
f 4/1/2 3/2/2 7/3/2 8/4/2
f 8/1/3 7/2/3 5/3/3 6/4/3
f 6/1/4 2/2/4 4/3/4 8/4/4
f 2/1/5 1/2/5 3/3/5 4/4/5
f 6/1/6 5/2/6 1/3/6 2/4/6
"""


def test_obj_per_corner_normals_and_uvs_split_vertices(tmp_path):
    path = tmp_path / "cube.obj"
    path.write_text(BLENDER_FLAT_CUBE)
    mesh = qv.load(path)
    assert mesh.name == "Cube" and mesh.face_count == 6 and mesh.vertex_count == 24
    a = qv.to_numpy(mesh)
    for f in range(6):  # every corner of a face has the face's own normal: hard edges
        corners = a.face_indices[a.face_offsets[f] : a.face_offsets[f + 1]]
        assert len({tuple(n) for n in a.normals[corners]}) == 1
    # welded back, the 8 corners of the cube
    assert qv.weld(mesh).vertex_count == 8


@pytest.mark.parametrize(
    "text, expect",
    [
        ("v\t0 0 0\nv 1\t0 0\nv 0 1 0\nf\t1 2 3\n", [[0, 1, 2]]),  # tabs after the keyword
        ("\ufeffv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", [[0, 1, 2]]),  # byte-order mark
        ("v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\n", [[0, 1, 2]]),
        ("v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", [[0, 1, 2]]),
        ("v 2.e+1 +1 1E0\nv 1 0 0\nv 0 1 0\nf 1 2 \\\n 3\n", [[0, 1, 2]]),
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n", [[0, 1, 2]]),
        ("f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", [[0, 1, 2]]),  # any order
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl caf\xe9\nf 1 2 3\n", [[0, 1, 2]]),  # Latin-1
    ],
)
def test_obj_tolerates_what_files_in_the_wild_hold(tmp_path, text, expect):
    path = tmp_path / "w.obj"
    path.write_bytes(text.encode("utf-8") if "\xe9" not in text else text.encode("latin-1"))
    mesh = qv.load(path)
    assert arrays(mesh)[1] == expect and mesh.vertex_count == 3
    if "2.e+1" in text:
        assert arrays(mesh)[0][0].tolist() == [20.0, 1.0, 1.0]


def test_obj_names_are_literal(tmp_path):
    path = tmp_path / "n.obj"
    path.write_bytes(
        b"o C:\\new\\table\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
        b"o caf\xe9\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 4 5 6\n"
    )
    first, second = qv.load_all(path)
    assert first.name == "C:\\new\\table" and second.name == "caf\ufffd"
    assert second.vertex_count == 3 and arrays(second)[1] == [[0, 1, 2]]


@pytest.mark.parametrize(
    "text, message",
    [
        ("v 0 0 0\nv 1 0 0\nf 1//1 2//1 1//1 -3//1\n", r"line 3: .*vertex -3"),
        ("v 0 0 0\nvt 0 0\nf 1/1 1/-2 1/1\n", r"line 3: .*texture coordinate -2"),
        ("v 0 0 0\nv 1 0 0\n\nf 1 2 3\n", r"line 4: .*vertex"),
        ("v 0 0\n", r"line 1"),
        ("v 0 0 x\n", r"line 1"),
        ("v 0 0 0\nf 1 a 1\n", r"line 2"),
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", r"line 4"),
    ],
)
def test_obj_errors_name_the_line_and_the_kind(tmp_path, text, message):
    path = tmp_path / "bad.obj"
    path.write_text(text)
    with pytest.raises(qv.MeshFileError, match=rf"bad\.obj: {message}"):
        qv.load(path)


QUAD = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"


@pytest.mark.parametrize(
    "text, notes, uvs, normals",
    [
        (
            QUAD + "f 1//1 2//1 3//1 4//1\n",
            ["line 5: dropped 4 references to normals beyond the file's 0"],
            None,
            None,
        ),
        (
            QUAD + "vt 0 0\nvt 1 0\nf 1/1 2/2 3/3 4/9\n",
            ["line 7: dropped 2 references to texture coordinates beyond the file's 2"],
            [[0, 0], [1, 0], [0, 0], [0, 0]],
            None,
        ),
        (  # as VTK writes them: a vt and a vn counted one too far
            QUAD + "vt 0 0\nvt 1 0\nvt 1 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/2\nf 1/1/1 3/3/1 4/4/1\n",
            [
                "line 10: dropped 1 reference to a texture coordinate beyond the file's 3",
                "line 9: dropped 1 reference to a normal beyond the file's 1",
            ],
            [[0, 0], [1, 0], [1, 1], [0, 0]],
            [[0, 0, 1]] * 4,  # vertex 3 has its normal from its other corner
        ),
    ],
)
def test_obj_references_past_the_end_are_dropped_with_a_warning(
    tmp_path, text, notes, uvs, normals
):
    path = tmp_path / "vtk.obj"
    path.write_text(text)
    with pytest.warns(UserWarning) as caught:
        soup = qv.exchange.read_soup(path)
    assert [str(w.message) for w in caught] == [f"{path}: {note}" for note in notes]
    assert soup.face_count == text.count("f ")
    assert (None if soup.uvs is None else soup.uvs.tolist()) == uvs
    if normals is None:
        assert soup.normals is None
    else:
        assert np.nan_to_num(soup.normals).tolist() == normals


BLENDER_247_PLY = (
    b"ply\nformat ascii 1.0\nCreated by Blender3D 247 - www.blender.org\n"
    b"element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    b"element face 1\nproperty list uchar uint vertex_indices\nend_header\n"
    b"0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
)


@pytest.mark.parametrize(
    "data, note",
    [
        (
            BLENDER_247_PLY,
            "line 3: skipped a header line that is neither a keyword nor a comment "
            "('Created by Blender3D 247 - www.b...')",
        ),
        (
            BLENDER_247_PLY.replace(b"end_header", b"by hand\nend_header"),
            "line 3: skipped 2 header lines that are neither a keyword nor a comment "
            "(the first: 'Created by Blender3D 247 - www.b...')",
        ),
    ],
)
def test_ply_header_lines_of_free_text_are_skipped_with_a_warning(tmp_path, data, note):
    path = tmp_path / "blender.ply"
    path.write_bytes(data)
    with pytest.warns(UserWarning) as caught:
        mesh = qv.load(path)
    assert [str(w.message) for w in caught] == [f"{path}: {note}"]
    assert arrays(mesh)[1] == [[0, 1, 2]]


@pytest.mark.parametrize(
    "source, named, message",
    [
        (
            "gltf",
            "glb",
            "this is a JSON glTF, not GLB as its name says: read it with "
            "format='gltf', or rename it to .gltf",
        ),
        ("glb", "ply", "this is a binary glTF (GLB), not PLY as its name says"),
        ("ply", "stl", "this is a PLY file, not STL as its name says: read it with format='ply'"),
        ("stl", "off", "this is a binary STL, not OFF"),
        ("off", "glb", "this is an OFF file, not GLB"),
        ("png", "ply", "this is a PNG image, not a mesh file"),
    ],
)
def test_contents_that_do_not_match_the_name_are_named(tmp_path, source, named, message):
    if source == "png":
        data = qv.render(qv.create_cube(), tmp_path / "x.png", size=(8, 8)).read_bytes()
    else:
        data = qv.save(qv.create_cube(), tmp_path / f"x.{source}").read_bytes()
    path = tmp_path / f"wrong.{named}"
    path.write_bytes(data)
    with pytest.raises(qv.MeshFileError) as e:
        qv.load(path)
    assert str(e.value).startswith(f"{path}: {message}")
    if source != "png":  # and read as it says, it loads
        assert qv.load(path, source).vertex_count == qv.load(tmp_path / f"x.{source}").vertex_count


TRIANGLE_OBJ = "# from PowerShell\no Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"


@pytest.mark.parametrize("codec", ["utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-8-sig"])
def test_obj_in_unicode_with_a_byte_order_mark_is_read(tmp_path, codec):
    path = tmp_path / "ps.obj"
    data = TRIANGLE_OBJ.replace("\n", "\r\n").encode(codec)
    if codec in ("utf-16-le", "utf-16-be"):  # the explicit codecs write no mark
        data = "\ufeff".encode(codec) + data
    path.write_bytes(data)
    mesh = qv.load(path)
    assert mesh.name == "Tri" and arrays(mesh)[1] == [[0, 1, 2]]


@pytest.mark.parametrize(
    "data, message",
    [
        ("png", "this is a PNG image, not a mesh file"),
        (b"hello\nworld\n", "not an OBJ file: none of its lines is an OBJ statement"),
        (TRIANGLE_OBJ.encode("utf-16-le"), "none of its lines is an OBJ statement"),  # no mark
        (b"\xff\xfev\x00 ", "byte 4: the file is marked as UTF-16-LE text, but is not"),
    ],
)
def test_files_that_are_not_obj_are_refused(tmp_path, data, message):
    if data == "png":
        data = qv.render(qv.create_cube(), tmp_path / "x.png", size=(8, 8)).read_bytes()
    path = tmp_path / "not.obj"
    path.write_bytes(data)
    with pytest.raises(qv.MeshFileError, match=message):
        qv.load(path)


@pytest.mark.parametrize("text", ["", "\n\n", "# only a comment\n", "  # indented\r\n"])
def test_obj_of_comments_alone_is_empty(tmp_path, text):
    path = tmp_path / "empty.obj"
    path.write_text(text)
    assert qv.load(path).vertex_count == 0
    assert qv.load(qv.save([], tmp_path / "none.obj")).vertex_count == 0


def test_short_obj_faces_are_skipped_with_a_warning(tmp_path):
    path = tmp_path / "s.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\nf 1 2 3\nf 3\n")
    with pytest.warns(UserWarning, match="skipped 2 faces with fewer than three corners"):
        assert arrays(qv.load(path))[1] == [[0, 1, 2]]


PLY_HEAD = (
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\n"
)


@pytest.mark.parametrize(
    "text",
    [
        PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n-1 0 1 2\n",
        PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n2.7 0 1 2\n",
        PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\ninf 0 1 2\n",
        PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 2.5\n",
        PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 nan\n",
        PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n",
        PLY_HEAD.replace("vertex 3", "vertex inf") + "end_header\n",
        PLY_HEAD.replace("vertex 3", "vertex 2.5") + "end_header\n",
        PLY_HEAD.replace("vertex 3", "vertex 4000000000") + "end_header\n0 0 0\n",
        "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
        "property float y\nproperty float z\nelement face 2\n"
        "property list int int vertex_indices\nend_header\n".replace("\n", "\n")
        + "x" * 36,
    ],
)
def test_bad_ply_counts_are_file_errors(tmp_path, text):
    path = tmp_path / "bad.ply"
    data = text.encode()
    if "binary" in text:
        data = (
            data[: data.index(b"x")]
            + struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
            + struct.pack("<i", -1)
            + b"\0" * 64
        )
    path.write_bytes(data)
    with pytest.raises(qv.MeshFileError, match=r"bad\.ply: "):
        load_quietly(path)


def test_element_without_properties_and_a_huge_count_is_not_a_hang(tmp_path):
    # Counts are refused or skipped at once, never counted through.
    path = tmp_path / "e.ply"
    path.write_text(
        PLY_HEAD.replace("element vertex", "element nothing 999999999999\nelement vertex")
        + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
    )
    assert arrays(qv.load(path))[1] == [[0, 1, 2]]


def test_ply_comment_with_end_header_and_tristrips(tmp_path):
    path = tmp_path / "t.ply"
    path.write_text(
        "ply\nformat ascii 1.0\ncomment this is not the end_header line\n"
        "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
        "element tristrips 1\nproperty list int int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n1 1 0\n2 1 0\n"
        "6 0 1 2 3 -1 4\n"
    )
    mesh = qv.load(path)
    # strip 0 1 2 3: triangles (0 1 2) and (2 1 3), all wound the same way
    assert arrays(mesh)[1] == [[0, 1, 2], [2, 1, 3]]
    a = qv.to_numpy(mesh)
    assert a.normals[0, 2] > 0 and a.normals[3, 2] > 0


def test_ply_uvs_under_every_common_name(tmp_path):
    for u, v in (("s", "t"), ("u", "v"), ("texture_u", "texture_v")):
        path = tmp_path / f"{u}.ply"
        path.write_text(
            PLY_HEAD + f"property float {u}\nproperty float {v}\n"
            "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
            "0 0 0 0.1 0.2\n1 0 0 0.3 0.4\n0 1 0 0.5 0.6\n3 0 1 2\n"
        )
        np.testing.assert_allclose(
            qv.to_numpy(qv.load(path)).uvs[:, :2], [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], atol=1e-7
        )


# ------------------------------------------------------------- other libraries


def test_files_written_by_trimesh(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    tm = trimesh.creation.icosphere(subdivisions=2)
    for ext in ("obj", "ply", "stl", "glb", "off"):
        path = tmp_path / f"t.{ext}"
        tm.export(path)
        mesh = qv.load(path)
        assert mesh.face_count == len(tm.faces), ext
        assert mesh.vertex_count == len(tm.vertices), ext
        assert qv.volume(mesh) == pytest.approx(tm.volume, rel=1e-5), ext


@pytest.mark.parametrize(
    "name",
    [
        "Tórus_トーラス",
        "party 🎉",
        "tab\there, line\nend\r",
        'C:\\new\\x41 "quoted"',  # backslashes that look like escapes
        "\\u00e9 and é",
        "trailing blanks  ",
    ],
)
@pytest.mark.parametrize("ascii", [False, True])
def test_ply_names_are_escaped_to_ascii_and_read_back(tmp_path, name, ascii):
    plyfile = pytest.importorskip("plyfile")
    path = qv.save(
        build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], name), tmp_path / "n.ply", ascii=ascii
    )
    header = path.read_bytes().split(b"end_header")[0]
    assert header.isascii() and all(32 <= b < 127 or b == 10 for b in header)
    assert len(plyfile.PlyData.read(str(path))["face"]) == 1
    assert qv.load(path).name == name


@pytest.mark.parametrize(
    "comment, name",
    [
        ("Café", "Café"),  # raw UTF-8, as other writers put it
        ("a\\qb\\", "a\\qb\\"),  # no escape: kept
        ("x\\ud800y\\U00110000", "x\ufffdy\ufffd"),  # escapes of no character
    ],
)
def test_ply_names_from_other_writers(tmp_path, comment, name):
    path = tmp_path / "o.ply"
    path.write_bytes(
        b"ply\nformat ascii 1.0\ncomment name "
        + comment.encode()
        + b"\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
        b"end_header\n0 0 0\n"
    )
    assert qv.load(path).name == name


def test_files_written_by_meshio_and_plyfile(tmp_path):
    meshio = pytest.importorskip("meshio")
    plyfile = pytest.importorskip("plyfile")
    points = np.array([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0)], float)
    cells = [("quad", np.array([[0, 1, 2, 3]])), ("triangle", np.array([[1, 4, 2]]))]
    for ext in ("obj", "ply", "off", "stl"):
        path = tmp_path / f"m.{ext}"
        kw = {"binary": False} if ext in ("ply", "stl") else {}
        if ext == "stl":
            meshio.write_points_cells(
                path, points, [("triangle", np.array([[0, 1, 2], [1, 4, 2]]))], **kw
            )
            assert arrays(qv.load(path))[1] == [[0, 1, 2], [1, 3, 2]]
            continue
        meshio.write_points_cells(path, points, cells, **kw)
        faces = sorted(arrays(qv.load(path))[1], key=len)
        # meshio writes only the triangles to OFF
        assert faces == ([[1, 4, 2]] if ext == "off" else [[1, 4, 2], [0, 1, 2, 3]]), ext
    # plyfile: big-endian, double precision, ushort indices, an extra face property
    v = np.array(
        [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)],
        dtype=[("x", ">f8"), ("y", ">f8"), ("z", ">f8")],
    )
    f = np.empty(2, dtype=[("vertex_indices", object), ("flags", ">i4")])
    f["vertex_indices"] = [np.array([0, 1, 2, 3], ">u2"), np.array([0, 2, 1], ">u2")]
    f["flags"] = [7, 9]
    el_v = plyfile.PlyElement.describe(v, "vertex")
    el_f = plyfile.PlyElement.describe(
        f, "face", val_types={"vertex_indices": "u2"}, len_types={"vertex_indices": "u4"}
    )
    plyfile.PlyData([el_v, el_f], byte_order=">").write(str(tmp_path / "be.ply"))
    mesh = qv.load(tmp_path / "be.ply")
    assert arrays(mesh)[1] == [[0, 1, 2, 3], [0, 2, 1]]
    np.testing.assert_array_equal(arrays(mesh)[0][2], [1, 1, 0])


def test_other_readers_see_our_files(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    mesh = with_uvs(qv.create_sphere(1.0, 12, 8))
    for ext in ("obj", "ply", "stl", "glb", "off"):
        # trimesh's binary PLY reader takes faces of one size only (it
        # refuses Blender's spheres too); it reads the same mesh as text
        text = {"ascii": True} if ext == "ply" else {}
        path = save_quietly(mesh, tmp_path / f"o.{ext}", **text)
        t = trimesh.load(path, force="mesh", process=False)
        # every quad as two triangles, every pole triangle as one
        assert len(t.faces) == 2 * mesh.face_count - 2 * 12, ext
        if ext != "stl":
            assert len(t.vertices) == mesh.vertex_count, ext
    plyfile = pytest.importorskip("plyfile")
    qv.save(mesh, tmp_path / "b.ply")
    for name in ("o.ply", "b.ply"):
        data = plyfile.PlyData.read(str(tmp_path / name))
        sizes = [len(f) for f in data["face"]["vertex_indices"]]
        assert sizes == qv.face_sizes(mesh).tolist()


# ------------------------------------------------------------ errors and saves


@pytest.mark.parametrize("fmt", FORMATS)
def test_one_error_for_a_mesh_that_cannot_be_written(tmp_path, fmt):
    bad = build([(0, 0, 0)], [[0, 3, 1]], "Bad")
    message = "cannot write: face 0 names vertex 3, but mesh 'Bad' has 1 vertices"
    for what in (bad, [qv.create_cube(), bad]):
        with pytest.raises(ValueError, match=message) as e:
            qv.save(what, tmp_path / f"b.{fmt}")
        assert type(e.value) is ValueError
    assert not list(tmp_path.iterdir())  # nothing was opened


def test_unknown_formats_and_non_meshes(tmp_path):
    with pytest.raises(ValueError, match="unknown mesh format 'xyz'"):
        qv.save(qv.create_cube(), tmp_path / "c.xyz")
    with pytest.raises(ValueError, match="unknown mesh format"):
        qv.load(tmp_path / "c.xyz")
    with pytest.raises(TypeError, match="got str"):
        qv.save("cube", tmp_path / "c.obj")
    qv.save(qv.create_cube(), tmp_path / "c.data", format="PLY")
    assert qv.load(tmp_path / "c.data", format="ply").vertex_count == 24


def test_a_failed_save_leaves_the_old_file_whole(tmp_path, monkeypatch):
    path = qv.save(qv.create_cube(), tmp_path / "keep.obj")
    before = path.read_bytes()
    os.chmod(path, 0o640)
    from quarvel.exchange import _common

    def fail(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_common.os, "fdatasync", fail)
    with pytest.raises(OSError, match="No space"):
        qv.save(qv.create_sphere(1.0, 64, 32), path)
    monkeypatch.undo()
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.obj"]
    qv.save(qv.create_sphere(1.0, 8, 4), path)  # and a good save keeps the permissions
    assert os.stat(path).st_mode & 0o777 == 0o640


def test_a_full_disk_leaves_the_old_file_whole(tmp_path):
    path = qv.save(qv.create_cube(), tmp_path / "keep.ply")
    before = path.read_bytes()
    result = run_python(f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        import quarvel as qv
        try:
            qv.save(qv.create_sphere(1.0, 64, 64), {str(path)!r})
        except OSError as e:
            print("refused", e.errno)
    """)
    assert "refused 27" in result.stdout, result.stderr
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.ply"]
    qv.save(qv.create_cube(), tmp_path / "same.obj")
    qv.save(qv.load(tmp_path / "same.obj"), tmp_path / "same.obj")  # convert onto itself
    assert qv.load(tmp_path / "same.obj").vertex_count == 24


def test_gltf_buffers_may_not_leave_their_folder(tmp_path):
    (tmp_path / "secret.bin").write_bytes(b"\0" * 64)
    sub = tmp_path / "models"
    sub.mkdir()
    for uri in ("../secret.bin", "/etc/hostname", "file:///etc/hostname", "http://x/y.bin"):
        doc = {"asset": {"version": "2.0"}, "buffers": [{"uri": uri, "byteLength": 36}]}
        (sub / "m.gltf").write_text(json.dumps(doc))
        with pytest.raises(qv.MeshFileError, match="uri"):
            qv.load(sub / "m.gltf")


def test_gltf_with_a_buffer_beside_it(tmp_path):
    path = qv.save(qv.create_cube(), tmp_path / "c.gltf")
    doc = json.loads(path.read_text())
    import base64

    blob = base64.b64decode(doc["buffers"][0]["uri"].split(",", 1)[1])
    (tmp_path / "c data.bin").write_bytes(blob)
    doc["buffers"][0]["uri"] = "c%20data.bin"
    path.write_text(json.dumps(doc))
    np.testing.assert_array_equal(arrays(qv.load(path))[0], arrays(qv.create_cube())[0])


def test_gltf_nodes_without_a_mesh_are_not_meshes(tmp_path):
    path = qv.save([qv.create_cube(), qv.create_sphere(1.0, 6, 4)], tmp_path / "s.gltf")
    doc = json.loads(path.read_text())
    doc["cameras"] = [{"type": "perspective", "perspective": {"yfov": 0.8, "znear": 0.1}}]
    doc["nodes"] += [
        {"name": "Camera", "camera": 0},
        {"name": "Empty"},
        {"name": "Group", "children": [5]},
        {"name": "Child", "mesh": 1, "translation": [5, 0, 0]},
    ]
    doc["scenes"][0]["nodes"] = [2, 0, 3, 4, 1]
    path.write_text(json.dumps(doc))
    parts = qv.load_all(path)
    assert [m.name for m in parts] == ["Cube", "Child", "Sphere"]
    assert all(m.vertex_count for m in parts)
    assert qv.load(path).vertex_count == sum(m.vertex_count for m in parts)


@pytest.mark.parametrize("ext", ["ply", "stl", "obj"])
def test_files_written_by_pyvista(tmp_path, ext):
    pv = pytest.importorskip("pyvista")
    sphere = pv.Sphere(theta_resolution=12, phi_resolution=8)
    path = tmp_path / f"p.{ext}"
    sphere.save(path)
    mesh = qv.load(path)
    assert mesh.face_count == sphere.n_cells
    assert qv.surface_area(mesh) == pytest.approx(sphere.area, rel=1e-5)
