"""File export and import: round trips, independent readers, bad files."""

import json
import struct

import numpy as np
import pytest

import quarvel as qv
from quarvel import io
from conftest import build, snapshot, xyz

trimesh = pytest.importorskip("trimesh")


def scene():
    mesh = qv.create_sphere(1.0, 10, 6)
    mesh.extrude_face(12, 0.3)
    mesh.join(qv.create_cone(0.5, 1.0, 5), qv.Vector3(3, 0, 0))  # triangles and quads
    mesh.name = "Scène \"1\""
    return mesh


def polygon_mesh():
    # A pentagon, a quad and a triangle: polygons must survive as they are.
    return build([(0, 0, 0), (2, 0, 0), (3, 1, 0), (1, 2, 0), (-1, 1, 0), (0, 0, 1), (2, 0, 1)],
                 [[0, 1, 2, 3, 4], [0, 1, 6, 5], [1, 2, 6]], "Poly")


@pytest.mark.parametrize("ext", ["obj", "ply"])
@pytest.mark.parametrize("make", [scene, polygon_mesh, qv.create_cube])
def test_round_trip(tmp_path, ext, make):
    mesh = make()
    mesh.calculate_normals()
    path = qv.save(mesh, tmp_path / f"m.{ext}")
    back = qv.load(path)
    assert snapshot(back) == snapshot(mesh) or _close(back, mesh)


def _close(a, b):
    sa, sb = snapshot(a), snapshot(b)
    assert sa[0] == sb[0] and sa[2] == sb[2]
    pa, pb = np.array([v[0] for v in sa[1]]), np.array([v[0] for v in sb[1]])
    np.testing.assert_allclose(pa, pb, atol=1e-6)
    return True


def _tri_count(mesh):
    return sum(max(len(f.indices) - 2, 0) for f in mesh.faces)


@pytest.mark.parametrize("ext", ["obj", "stl", "glb"])
def test_independent_reader_sees_the_same_geometry(tmp_path, ext):
    mesh = scene()
    path = qv.save(mesh, tmp_path / f"m.{ext}")
    t = trimesh.load(path, process=False, force="mesh")
    assert len(t.faces) == _tri_count(mesh)
    pos = np.array([xyz(v.position) for v in mesh.vertices], np.float32)
    if ext == "stl":  # STL repeats corners per triangle
        assert len(t.vertices) == 3 * len(t.faces)
    else:
        np.testing.assert_allclose(t.vertices, pos, atol=1e-6)
        # fanned from the first corner: the first triangle of face 0
        assert t.faces[0].tolist() == mesh.faces[0].indices[:3]


def test_ply_read_by_plyfile_keeps_polygons(tmp_path):
    # trimesh's PLY reader assumes every face has as many entries as the
    # first, so mixed polygons are checked with plyfile.
    plyfile = pytest.importorskip("plyfile")
    mesh = scene()
    data = plyfile.PlyData.read(str(qv.save(mesh, tmp_path / "m.ply")))
    v = data["vertex"]
    pos = np.stack([v["x"], v["y"], v["z"]], axis=1)
    np.testing.assert_array_equal(pos, [xyz(u.position) for u in mesh.vertices])
    assert [list(f) for f in data["face"]["vertex_indices"]] == [f.indices for f in mesh.faces]
    np.testing.assert_array_equal(v["nz"], [u.normal.z for u in mesh.vertices])


def test_ply_header_and_polygons_for_other_readers(tmp_path):
    mesh = polygon_mesh()
    path = qv.save(mesh, tmp_path / "p.ply")
    head = path.read_bytes().split(b"end_header")[0].decode()
    assert "format binary_little_endian 1.0" in head
    assert "property list uchar int vertex_indices" in head
    assert "element face 3" in head
    back = qv.load(path)
    assert [f.indices for f in back.faces] == [[0, 1, 2, 3, 4], [0, 1, 6, 5], [1, 2, 6]]


def test_glb_structure(tmp_path):
    path = qv.save([qv.create_cube(), qv.create_plane()], tmp_path / "s.glb")
    data = path.read_bytes()
    magic, version, length = struct.unpack("<4sII", data[:12])
    assert (magic, version, length) == (b"glTF", 2, len(data))
    jlen, = struct.unpack("<I", data[12:16])
    doc = json.loads(data[20:20 + jlen])
    assert [m["name"] for m in doc["meshes"]] == ["Cube", "Plane"]
    assert doc["materials"][0]["doubleSided"] is True
    tri = trimesh.load(path)
    assert len(tri.geometry) == 2


def test_save_refuses_invalid_faces_and_unknown_formats(tmp_path):
    bad = build([(0, 0, 0)], [[0, 3, 1]], "Bad")
    with pytest.raises(ValueError, match="face 0 names vertex 3, but mesh 'Bad' has 1 vertices"):
        qv.save(bad, tmp_path / "b.obj")
    with pytest.raises(ValueError, match="unknown mesh format 'xyz'"):
        qv.save(qv.create_cube(), tmp_path / "c.xyz")
    qv.save(qv.create_cube(), tmp_path / "c.data", format="PLY")
    assert qv.load(tmp_path / "c.data", format="ply").vertex_count == 8
    with pytest.raises(ValueError, match="reads OBJ and PLY"):
        qv.load(tmp_path / "c.stl")


@pytest.mark.parametrize("name, text, message", [
    ("a.obj", "v 1 2\n", "a.obj, line 1: expected 3 numbers after 'v'"),
    ("b.obj", "v 0 0 0\nv 1 0 0\nf 1 2 3\n", "b.obj, line 3: vertex 3 does not exist (2 so far)"),
    ("c.obj", "v 0 0 0\nv 1 x 0\n", "c.obj, line 2: 'v 1 x 0' holds something that is not a number"),
    ("d.obj", "v 0 0 0\nf 1 a\n", "d.obj, line 2: 'a' is not a vertex number"),
    ("e.ply", "not a ply", "e.ply: byte 0: not a PLY file"),
])
def test_malformed_files_name_the_place(tmp_path, name, text, message):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(qv.MeshFileError) as e:
        qv.load(path)
    assert str(e.value).startswith(str(tmp_path / message.split(",")[0].split(":")[0]))
    assert message.split(name, 1)[1] in str(e.value)


def test_truncated_binary_ply(tmp_path):
    path = qv.save(qv.create_cube(), tmp_path / "t.ply")
    data = path.read_bytes()
    for cut in (len(data) - 3, len(data) - 60, data.index(b"end_header") + 20):
        (tmp_path / "cut.ply").write_bytes(data[:cut])
        with pytest.raises(qv.MeshFileError, match=r"cut\.ply: byte \d+: the file ends inside"):
            qv.load(tmp_path / "cut.ply")


def test_ascii_ply_and_relative_obj_indices(tmp_path):
    (tmp_path / "a.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")
    mesh = qv.load(tmp_path / "a.ply")
    assert mesh.faces[0].indices == [0, 1, 2] and xyz(mesh.faces[0].normal) == (0, 0, 1)
    (tmp_path / "r.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3/1 -2/2 -1/3\n")
    assert qv.load(tmp_path / "r.obj").faces[0].indices == [0, 1, 2]


# OBJ files are read in bulk when they are plain, and line by line otherwise;
# both readers must give the same mesh.  Each text says whether the bulk
# reader takes it.
_QUAD = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
_VN = "vn 0 0 1\nvn 0 0 1\nvn 0 0 1\nvn 1 0 0\n"


@pytest.mark.parametrize("text, bulk", [
    (_QUAD + "f 1 2 3 4\nf 1 2 3\n", True),
    ("# made by hand\no Tile\n" + _QUAD + "f 1 2 3 4 # the tile\n", True),
    ('o "Sc\\u00e8ne"\n' + _QUAD + "f 1 2 3\n", True),
    (_QUAD + _VN + "f 1//1 2//2 3//3 4//4\n", True),  # own normals kept
    (_QUAD + _VN + "f 1//2 2//1 3//3 4//4\n", True),  # other normals: computed ones
    (_QUAD + _VN + "vt 0 0\nf 1/1/1 2/1/2 3/1/3 4/1/4\n", True),
    (_QUAD + "vt 0 0\nf 1/1 2/1 3/1\nf 2/1 3/1 4/1\n", True),
    (_QUAD + "f  1 2  3 4 \nf \n", True),  # extra blanks, an empty face
    (_QUAD + "v 5 5 5\nvn 0 0 1\n" + "f 1 2 3\n", True),  # normals not one per vertex
    ("v 1_0 +2 3e0\nv 0 0 0\nv 1 1 1\nf 01 +2 3\n", True),
    # the line reader's cases: the bulk reader must step aside
    (_QUAD + _VN + "vt 0 0\nf 1 2/1 3//1\n", False),  # mixed corner forms
    (_QUAD + "f -4 -3 -2\n", False),  # relative numbers
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nv 1 1 1\nf 2 4 3\n", False),  # vertices after a face
    (_QUAD + "f 1 2 3\no Late\n", False),  # named after the faces
    (_QUAD + " f 1 2 3\n", False),  # leading blank
    (_QUAD + "f\t1 2 3\nf 1 2 3\n", False),  # tab
    (_QUAD + "f\nf 1 2 3\n", False),  # bare f: an empty face
    ("v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nf 1 2 3\n", False),  # colours
    ("o Caf\u00e9\n" + _QUAD + "f 1 2 3\n", False),  # non-ASCII
    (_QUAD + "f 1 2 3/\n", False),
    ("v 0 0 0\nv 1 0 0\n", False),  # no faces
])
def test_obj_bulk_and_line_readers_agree(tmp_path, text, bulk):
    path = tmp_path / "m.obj"
    fast = io._read_obj_bulk(text, path)
    assert (fast is not None) == bulk
    expected = io._read_obj_lines(text, path)
    if fast is not None:
        assert snapshot(fast) == snapshot(expected)
    path.write_text(text, encoding="utf-8")
    assert snapshot(qv.load(path)) == snapshot(expected)


@pytest.mark.parametrize("text", [
    "v 0 0 0\nv 1 0 0\nf 1 2 3\n",  # out of range
    "v 0 0 0\nf 1 a\n",
    "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
    "v 0 0 x\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//2 3//3\n",  # normal 2 does not exist
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n",
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999999999999\n",
])
def test_obj_errors_come_from_the_line_reader(tmp_path, text):
    assert io._read_obj_bulk(text, tmp_path / "m.obj") is None
    path = tmp_path / "m.obj"
    path.write_text(text)
    with pytest.raises(qv.MeshFileError, match=r"m\.obj, line \d+: "):
        qv.load(path)
