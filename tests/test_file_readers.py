"""Readers fill a mesh's records as building the mesh one vertex and one face
at a time would: the file's normals where it gives them (computed ones
elsewhere), its uvs, and face normals computed from the positions."""

import struct
import warnings

import numpy as np
import pytest
from conftest import build

import quarvel as qv
from _quarvel_core import Mesh, Vector3
from quarvel import _arrays
from quarvel.exchange import read_soup


def reference(soup):
    """The records of the soup's mesh, made the slow way: vertices and faces
    appended one by one, normals computed over the whole mesh, then the
    file's normals and uvs put in."""
    mesh = Mesh("ref")
    for x, y, z in soup.positions.tolist():
        mesh.add_vertex(Vector3(x, y, z))
    for f in range(soup.face_count):
        mesh.add_face(soup.indices[soup.offsets[f] : soup.offsets[f + 1]].tolist())
    mesh.calculate_normals()
    raw, idx, off, face_normals = _arrays.records(mesh)
    fields = np.frombuffer(raw, np.float32).reshape(-1, 10).copy()
    if soup.normals is not None:
        given = ~np.isnan(soup.normals).any(axis=1)
        fields[given, 3:6] = soup.normals[given]
    if soup.uvs is not None:
        fields[:, 6 : 6 + soup.uvs.shape[1]] = soup.uvs
    return fields.tobytes(), idx, off, face_normals


def glb_mixed(path):
    """A GLB of two triangle primitives, the second without normals."""
    pos = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 0, 0], [3, 0, 0], [2, 1, 1]], np.float32)
    nor = np.array([[0, 0, 1], [0, 0.6, 0.8], [1, 0, 0]], np.float32)
    idx = np.array([0, 1, 2], np.uint16)
    blob = pos.tobytes() + nor.tobytes() + idx.tobytes() + b"\0\0"
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(blob)}],
        "bufferViews": [
            {"buffer": 0, "byteOffset": 0, "byteLength": 72},
            {"buffer": 0, "byteOffset": 72, "byteLength": 36},
            {"buffer": 0, "byteOffset": 108, "byteLength": 6},
        ],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
            {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC3"},
            {"bufferView": 2, "componentType": 5123, "count": 3, "type": "SCALAR"},
            {"bufferView": 0, "byteOffset": 36, "componentType": 5126, "count": 3, "type": "VEC3"},
        ],
        "meshes": [
            {
                "primitives": [
                    {"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2},
                    {"attributes": {"POSITION": 3}},
                ]
            }
        ],
        "nodes": [{"mesh": 0}],
        "scenes": [{"nodes": [0]}],
    }
    import json

    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    body = struct.pack("<I4s", len(js), b"JSON") + js + struct.pack("<I4s", len(blob), b"BIN\0")
    path.write_bytes(b"glTF" + struct.pack("<II", 2, 12 + len(body) + len(blob)) + body + blob)


def saved(mesh_of, fmt, **kw):
    def write(path):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            qv.save(mesh_of(), path, fmt, durable=False, **kw)

    return write


def sphere_uvs():
    mesh = qv.create_sphere(1.0, 16, 10)
    a = qv.to_numpy(mesh)
    qv.set_uvs(mesh, a.positions[:, :2] * 0.5 + 0.5)
    return mesh


def ngons():
    t = np.linspace(0, 2 * np.pi, 7, endpoint=False)
    ring = [(np.cos(a), np.sin(a), 0.1 * a) for a in t]
    return build(ring + [(0, 0, 2), (0, 0, 2), (1, 1, 1)], [list(range(7)), [0, 7, 8], [1, 9]], "N")


OBJ_SEAMS = b"""v 0 0 0
v 1 0 0
v 0 1 0
v 1 1 0.5
vt 0 0
vt 1 0
vn 0 0 1
f 1/1/1 2/2/1 3/1/1
f 2/2 4/1 3/2
f 1 2 4 3
l 1 4
"""
PLY_ASCII = b"""ply
format ascii 1.0
element vertex 5
property float x
property float y
property float z
property float nx
property float ny
property float nz
element face 2
property list uchar int vertex_indices
end_header
0 0 0 0 0 1
1 0 0 0 0 1
1 1 0 0 0 1
0 1 0 0 0 -1
0.5 0.5 1 0.6 0 0.8
5 0 1 2 3 4
3 0 2 4
"""
OFF_TEXT = b"OFF\n5 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0.5 0.5 1\n4 0 1 2 3\n3 0 1 4\n"

FILES = {
    "glb sphere": ("m.glb", saved(sphere_uvs, "glb")),
    "glb normals on one primitive": ("m.glb", glb_mixed),
    "gltf cube": ("m.gltf", saved(qv.create_cube, "gltf")),
    "ply binary sphere": ("m.ply", saved(sphere_uvs, "ply")),
    "ply ascii ngons": ("m.ply", saved(ngons, "ply", ascii=True)),
    "ply ascii normals": ("m.ply", lambda p: p.write_bytes(PLY_ASCII)),
    "obj sphere": ("m.obj", saved(sphere_uvs, "obj")),
    "obj seams and lines": ("m.obj", lambda p: p.write_bytes(OBJ_SEAMS)),
    "stl binary torus": ("m.stl", saved(lambda: qv.create_torus(1.0, 0.3, 9, 5), "stl")),
    "stl ascii cone": ("m.stl", saved(lambda: qv.create_cone(1.0, 1.5, 7), "stl", ascii=True)),
    "off ngons": ("m.off", saved(ngons, "off")),
    "off text": ("m.off", lambda p: p.write_bytes(OFF_TEXT)),
    "empty obj": ("m.obj", lambda p: p.write_bytes(b"# nothing\n")),
}


@pytest.mark.parametrize("case", FILES)
def test_records_as_built_one_by_one(case, tmp_path):
    name, write = FILES[case]
    path = tmp_path / name
    write(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        soup = read_soup(path)
        loaded = qv.load(path)
    got, expected = _arrays.records(loaded), reference(soup)
    assert got[0] == expected[0]  # positions, normals, uvs and indices, bit for bit
    for a, b in zip(got[1:], expected[1:]):
        np.testing.assert_array_equal(a, b)
    assert loaded.vertex_count == soup.vertex_count


def test_given_normals_beside_missing_ones():
    """A NaN row keeps the computed normal; the others are the given ones."""
    soup_positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
    normals = np.array([[np.nan] * 3, [1, 0, 0], [np.nan, 0, 0], [0, 1, 0]], np.float32)
    mesh = qv.from_numpy(soup_positions, [[0, 1, 2], [0, 2, 3]], normals=normals)
    got = qv.to_numpy(mesh).normals
    computed = qv.to_numpy(qv.from_numpy(soup_positions, [[0, 1, 2], [0, 2, 3]])).normals
    np.testing.assert_array_equal(got[[1, 3]], normals[[1, 3]])
    np.testing.assert_array_equal(got[[0, 2]], computed[[0, 2]])


def test_bad_entry_leaves_the_mesh():
    """The first entry outside the vertices is named, and nothing changes."""
    with pytest.raises(ValueError, match="face 1 names vertex 7, but there are 3 positions"):
        qv.from_numpy(np.zeros((3, 3), np.float32), [[0, 1, 2], [0, 7, 1], [9, 0, 1]])
