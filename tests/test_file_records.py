"""Readers that fill a mesh's records themselves (every format) make the
mesh that the file's arrays made before them, record for record; and the glTF writer that reads the records gives the bytes of the
writer of arrays."""

import base64
import json
import struct
import warnings

import numpy as np
import pytest
from conftest import build

import quarvel as qv
from quarvel import _arrays
from quarvel.exchange import (
    EXPORTERS,
    RECORD_EXPORTERS,
    RECORD_LOADERS,
    MeshFileError,
    _mesh,
    first_name,
    name_from_path,
    read_soup,
)
from quarvel.exchange._assets import add_materials
from quarvel.exchange._common import soup_from_meshes
from quarvel.materials import Material


def through_arrays(path):
    """The mesh that ``load`` made before: the file's arrays, then the mesh."""
    soup = read_soup(path)
    return _mesh(soup, first_name(soup, name_from_path(path)), path)


def state(mesh):
    """Everything a loaded mesh holds: name, records, colours, materials."""
    vertices, idx, off, normals = _arrays.records(mesh)
    return {
        "name": mesh.name,
        "vertices": np.frombuffer(vertices, np.float32).reshape(-1, 10),
        "faces": (np.asarray(idx), np.asarray(off)),
        "face normals": np.asarray(normals),
        "colors": qv.get_colors(mesh),
        "material indices": qv.get_material_indices(mesh),
        "materials": list(mesh.materials),
    }


def assert_same(a, b, ulps=0):
    """Equal states; with `ulps`, floats may differ by that many units in
    the last place (NaN where the other has NaN)."""
    assert a.keys() == b.keys()
    for key in a:
        x, y = a[key], b[key]
        if key == "faces":
            assert all(np.array_equal(p, q) for p, q in zip(x, y)), key
        elif isinstance(x, np.ndarray) and x.dtype == np.float32 and ulps:
            assert x.shape == y.shape, key
            both = np.isfinite(x) & np.isfinite(y)
            assert np.array_equal(np.isnan(x), np.isnan(y)), key
            step = np.spacing(np.maximum(np.abs(x), np.abs(y)))[both]
            assert np.all(np.abs(x[both] - y[both]) <= ulps * step), key
        elif isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            assert x is not None and y is not None, key
            assert np.array_equal(x, y, equal_nan=True), key
        else:
            assert x == y, key


# ------------------------------------------------------------ hand-made glTF


def gltf(prims, nodes=None, extra=None):
    """A .gltf document of primitives given as {attribute: (array, type)} and
    optional 'indices' (array, ctype), 'mode', 'material'; one mesh each,
    and `nodes` (default: one node per mesh, untransformed)."""
    blobs, views, accessors, meshes = [], [], [], []
    offset = 0

    def add(array, ctype, kind, normalized=False):
        nonlocal offset
        raw = np.ascontiguousarray(array).tobytes()
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(raw)})
        blobs.append(raw + b"\0" * (-len(raw) % 4))
        offset += len(blobs[-1])
        acc = {"bufferView": len(views) - 1, "componentType": ctype, "count": len(array)}
        acc["type"] = kind
        if normalized:
            acc["normalized"] = True
        accessors.append(acc)
        return len(accessors) - 1

    kinds = {1: "SCALAR", 2: "VEC2", 3: "VEC3", 4: "VEC4"}
    for p in prims:
        attrs = {}
        for key in ("POSITION", "NORMAL", "TEXCOORD_0", "COLOR_0"):
            if key in p:
                a, ctype, *norm = p[key]
                attrs[key] = add(a, ctype, kinds[a.shape[1]], bool(norm))
        prim = {"attributes": attrs, "mode": p.get("mode", 4)}
        if "indices" in p:
            a, ctype = p["indices"]
            prim["indices"] = add(a, ctype, "SCALAR")
        if "material" in p:
            prim["material"] = p["material"]
        meshes.append({"name": f"m{len(meshes)}", "primitives": [prim]})
    binary = b"".join(blobs)
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [
            {
                "byteLength": len(binary),
                "uri": "data:application/octet-stream;base64," + base64.b64encode(binary).decode(),
            }
        ],
        "bufferViews": views,
        "accessors": accessors,
        "meshes": meshes,
        "nodes": nodes if nodes is not None else [{"mesh": i} for i in range(len(meshes))],
        "scenes": [{"nodes": list(range(len(nodes) if nodes is not None else len(meshes)))}],
        **(extra or {}),
    }
    return json.dumps(doc).encode()


RNG = np.random.default_rng(7)
GRID = RNG.normal(size=(9, 3)).astype(np.float32)
UNIT = (RNG.normal(size=(9, 3)) / 3).astype(np.float32)
TRIS = np.array([0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 0, 1, 5], np.uint32)  # one spare


def prim(**more):
    p = {"POSITION": (GRID, 5126), "indices": (TRIS, 5125)}
    p.update(more)
    return p


GLTF = {
    "triangles with normals and uvs": lambda: gltf(
        [prim(NORMAL=(UNIT, 5126), TEXCOORD_0=(GRID[:, :2], 5126))]
    ),
    "no normals": lambda: gltf([prim()]),
    # NaN normals in the file, and a primitive without: computed there
    "some normals": lambda: gltf(
        [
            prim(NORMAL=(np.where(np.arange(9)[:, None] == 3, np.nan, UNIT), 5126)),
            prim(TEXCOORD_0=(GRID[:, :2], 5126)),
        ]
    ),
    "normalized integers, rgb colours": lambda: gltf(
        [
            prim(
                NORMAL=((UNIT * 127).astype(np.int8), 5120, True),
                TEXCOORD_0=((np.abs(GRID[:, :2]) * 1e4).astype(np.uint16), 5123, True),
                COLOR_0=((np.abs(GRID) * 50).astype(np.uint8), 5121, True),
                indices=(TRIS[:15].astype(np.uint16), 5123),
            ),
            prim(indices=(TRIS[:12].astype(np.uint8), 5121)),
        ]
    ),
    "rgba colours on one primitive of two": lambda: gltf(
        [prim(COLOR_0=(np.abs(np.c_[GRID, GRID[:, :1]]), 5126)), prim()]
    ),
    "without indices": lambda: gltf([{"POSITION": (GRID, 5126)}]),
    "strips, fans, lines, loops, points": lambda: gltf(
        [prim(mode=m) for m in (5, 6, 1, 2, 3, 0)] + [{"POSITION": (GRID[:5], 5126), "mode": 5}]
    ),
    "materials": lambda: gltf(
        [prim(material=1), prim(), prim(material=0)],
        extra={"materials": [{"name": "a"}, {"name": "b"}]},
    ),
}
# node transforms: positions and normals are transformed in double precision
# on either path, in a different order of operations
MOVED = {
    "translated, rotated, scaled": [
        {
            "mesh": 0,
            "translation": [1, -2, 0.5],
            "rotation": [0.1, 0.7, -0.1, 0.7],
            "scale": [2, 0.5, 3],
        }
    ],
    "mirrored by a matrix": [
        {"mesh": 0, "matrix": [-1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 3, 0, 0, 1]},
    ],
    "nested": [{"children": [1], "scale": [1, 1, -1]}, {"mesh": 0, "translation": [0, 1, 0]}],
}


def loaded_both_ways(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return state(qv.load(path)), state(through_arrays(path))


def test_the_readers_that_fill_records():
    assert set(RECORD_LOADERS) == {"stl", "glb", "gltf", "obj", "ply", "off"}


@pytest.mark.parametrize("which", GLTF)
def test_gltf_records_are_those_of_its_arrays(tmp_path, which):
    path = tmp_path / "m.gltf"
    path.write_bytes(GLTF[which]())
    new, old = loaded_both_ways(path)
    assert_same(new, old)


@pytest.mark.parametrize("which", MOVED)
def test_gltf_node_transforms_agree_to_a_unit_in_the_last_place(tmp_path, which):
    path = tmp_path / "m.gltf"
    nodes = MOVED[which]
    doc = gltf([prim(NORMAL=(UNIT, 5126))], nodes=nodes)
    d = json.loads(doc)
    d["scenes"] = [{"nodes": [0]}]
    path.write_text(json.dumps(d))
    new, old = loaded_both_ways(path)
    assert_same(new, old, ulps=1)
    # the records hold the transformed positions, not the file's
    assert not np.allclose(new["vertices"][:, :3], GRID)


@pytest.mark.parametrize(
    "which",
    [
        "cube",
        "sphere uvs",
        "colours",
        "materials",
        "big",
    ],
)
@pytest.mark.parametrize("fmt", ["glb", "gltf"])
def test_gltf_read_back_as_before(tmp_path, which, fmt):
    mesh = MESHES[which]()
    path = qv.save(mesh, tmp_path / f"m.{fmt}")
    new, old = loaded_both_ways(path)
    assert_same(new, old)


@pytest.mark.parametrize(
    "doc, message",
    [
        (
            lambda: gltf([prim(indices=(np.array([0, 1, 9, 0, 1, 12], np.uint32), 5125))]),
            "mesh 0: an index names vertex 12, but the primitive has 9",
        ),
        # past the last whole triangle, and in the second primitive
        (
            lambda: gltf([prim(), prim(indices=(np.array([0, 1, 2, 40], np.uint32), 5125))]),
            "mesh 1: an index names vertex 40, but the primitive has 9",
        ),
        (
            lambda: gltf([prim(NORMAL=(UNIT[:5], 5126))]),
            "a primitive has 5 NORMAL elements for 9 positions",
        ),
        (lambda: gltf([prim(indices=(GRID[:, 0], 5126))]), "cannot hold indices"),
        (lambda: gltf([prim(mode=9)]), "drawing mode 9"),
    ],
)
def test_gltf_errors_are_those_of_its_arrays(tmp_path, doc, message):
    path = tmp_path / "bad.gltf"
    path.write_bytes(doc())
    with pytest.raises(MeshFileError, match=message) as new:
        qv.load(path)
    with pytest.raises(MeshFileError) as old:
        through_arrays(path)
    assert str(new.value) == str(old.value)


# ---------------------------------------------------------------------- STL


def stl_text(*solids):
    out = []
    for name, loops in solids:
        out.append(f"solid {name}")
        for loop in loops:
            out.append("facet normal 0 0 0\nouter loop")
            out += [f"vertex {x} {y} {z}" for x, y, z in loop]
            out.append("endloop\nendfacet")
        out.append(f"endsolid {name}")
    return "\n".join(out).encode()


SQUARE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
STL = {
    "solids, polygons, a short loop": lambda: stl_text(
        ("first", [SQUARE, SQUARE[:3], [(0, 0, 0), (-0.0, 1, 0)]]),
        ("second", [[(0, 0, 0), (1, 0, 0), (0, 0, 1)], SQUARE[::-1]]),
    ),
    "unnamed": lambda: stl_text(("", [SQUARE[:3]])),
}


@pytest.mark.parametrize("which", STL)
def test_ascii_stl_records_are_those_of_its_arrays(tmp_path, which):
    path = tmp_path / "m.stl"
    path.write_bytes(STL[which]())
    new, old = loaded_both_ways(path)
    assert_same(new, old)


def test_ascii_stl_skipped_loops_still_warn(tmp_path):
    path = tmp_path / "m.stl"
    path.write_bytes(STL["solids, polygons, a short loop"]())
    with pytest.warns(UserWarning, match="skipped 1 faces with fewer than three corners"):
        mesh = qv.load(path)
    assert mesh.name == "first"
    assert qv.to_numpy(mesh).face_sizes.tolist() == [4, 3, 3, 4]


@pytest.mark.parametrize("which", ["cube", "sphere uvs", "big", "named"])
def test_binary_stl_records_are_those_of_its_arrays(tmp_path, which):
    path = qv.save(MESHES[which](), tmp_path / "m.stl")
    new, old = loaded_both_ways(path)
    assert_same(new, old)


def test_a_foreign_binary_stl_with_repeated_and_signed_zero_corners(tmp_path):
    corners = np.array(
        [[0, 0, 0], [1, 0, 0], [0, 1, 0], [-0.0, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 0]] * 2
        + [[0, 0, 1], [2, 2, 2], [1, 0, 0], [-0.0, 1, 0]],
        np.float32,
    ).reshape(-1, 3, 3)
    record = np.zeros(len(corners), [("n", "<f4", 3), ("v", "<f4", (3, 3)), ("a", "<u2")])
    record["v"] = corners
    path = tmp_path / "foreign.stl"
    path.write_bytes(b"x" * 80 + struct.pack("<I", len(corners)) + record.tobytes())
    new, old = loaded_both_ways(path)
    assert_same(new, old)
    assert qv.load(path).vertex_count == 5


# ------------------------------------------------------------ glTF writing


def colored(mesh):
    a = qv.to_numpy(mesh)
    qv.set_colors(mesh, np.abs(np.c_[a.positions, a.positions[:, :1]]) % 1)
    return mesh


def with_materials(mesh):
    """Two materials and a copy equal to the first (the table keeps one),
    faces naming none, each, and a material the mesh does not have."""
    red, blue = Material("red", base_color=(1, 0, 0, 1)), Material("blue", metallic=0.5)
    mesh.materials = [red, blue, Material("red", base_color=(1, 0, 0, 1))]
    m = mesh.face_count
    qv.set_material_indices(mesh, np.arange(m, dtype=np.int32) % 5 - 1)
    return mesh


def bad_normals(mesh):
    """Normals of every kind glTF refuses: zero, NaN, infinite, unnormalised."""
    a = qv.to_numpy(mesh)
    n = a.normals * 3
    n[::7] = 0
    n[1::11] = np.nan
    n[2::13] = np.inf
    qv.set_normals(mesh, n)
    return mesh


def named(mesh, name='Tórus_ト "1"'):
    mesh.name = name
    return mesh


MESHES = {
    "empty": lambda: qv.Mesh("Empty"),
    "cube": qv.create_cube,
    "sphere uvs": lambda: qv.create_sphere(1.0, 12, 8),
    "named": lambda: named(qv.create_torus(1.0, 0.25, 10, 6)),
    "colours": lambda: colored(qv.create_cylinder(0.5, 2.0, 9)),
    "materials": lambda: with_materials(qv.create_sphere(1.0, 10, 6)),
    "colours and materials": lambda: with_materials(colored(qv.create_cone(1.0, 1.5, 7))),
    "bad normals": lambda: bad_normals(qv.create_sphere(1.0, 16, 9)),
    "ngons, points, lines": lambda: build(
        [(np.cos(t), np.sin(t), 0.0) for t in np.linspace(0, 6, 40)]
        + [(0, 0, 3), (np.nan, np.inf, -0.0), (0.5, 0.1, 0.0)],
        [list(range(40)), [40], [0, 41], [], [5, 20, 42, 30]],
        "Ngons",
    ),
    "points only": lambda: build([(0, 0, 0), (1, 2, 3), (-1.5, 0.25, 1e-7)], [], "Points"),
    "big": lambda: qv.create_sphere(1.0, 200, 100),
}


def arrays_bytes(mesh, fmt):
    """The file that the writer of arrays makes of `mesh`."""
    soup = soup_from_meshes([mesh])
    add_materials(soup, [mesh])
    chunks = EXPORTERS[fmt](soup, path=None, beside=[])
    return b"".join(bytes(c) for c in chunks)


def test_gltf_writers_read_records():
    assert {"glb", "gltf"} <= set(RECORD_EXPORTERS)


@pytest.mark.parametrize("which", MESHES)
@pytest.mark.parametrize("fmt", ["glb", "gltf"])
def test_gltf_from_records_is_the_file_of_its_arrays(tmp_path, which, fmt):
    mesh = MESHES[which]()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        saved = qv.save(mesh, tmp_path / f"m.{fmt}").read_bytes()
        expected = arrays_bytes(mesh, fmt)
    assert saved == expected


def test_gltf_from_records_warns_as_before(tmp_path):
    mesh = MESHES["ngons, points, lines"]()
    with pytest.warns(UserWarning) as caught:
        qv.save(mesh, tmp_path / "m.glb")
    with pytest.warns(UserWarning) as before:
        arrays_bytes(mesh, "glb")
    assert [str(w.message) for w in caught] == [str(w.message) for w in before]


def test_gltf_from_records_refuses_a_bad_entry_before_opening_the_file(tmp_path):
    mesh = build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2], [0, 1, 99]], "Bad")
    with pytest.raises(ValueError, match="face 1 names vertex 99"):
        qv.save(mesh, tmp_path / "m.glb")
    assert not list(tmp_path.iterdir())


# ------------------------------------------------------------ OBJ, PLY, OFF

MTL = b"newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\nmap_Kd missing.png\n"
TEXT = {
    "obj corners split, some normals, objects, materials": (
        "obj",
        b"mtllib m.mtl\no first\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\n"
        b"vt 1 1\nvn 0 0 1\nvn 0 0 -1\nusemtl red\nf 1/1/1 2/2/1 3/3/1\n"
        b"f 1/1/2 3/3/2 4/2/2\no second\nusemtl nowhere\nf 1 2 4\nusemtl blue\nf 2//1 3//1 4//1\n",
    ),
    "obj colours, a short face, a bad line": (
        "obj",
        b"v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1 0.5\nv 0 0 1\nf 1 2\n"
        b"f 1 2 3\nf 1 -1 2\nbogus 1 2\nf 4 3 2 1\n",
    ),
    "obj utf-16 with a mark": (
        "obj",
        "\ufeffo caf\u00e9\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n".encode("utf-16"),
    ),
    "obj comments only": ("obj", b"# nothing\n"),
    "ply ascii normals, uvs, colours, a strip, a short face, a name": (
        "ply",
        b"ply\nformat ascii 1.0\ncomment name caf\\xe9 \\\\ 1\nelement vertex 4\nproperty float x\n"
        b"property float y\nproperty float z\nproperty float nx\nproperty float ny\n"
        b"property float nz\nproperty float s\nproperty float t\nproperty uchar red\n"
        b"property uchar green\nproperty uchar blue\nelement face 2\n"
        b"property list uchar int vertex_indices\nelement tristrips 1\n"
        b"property list int int vertex_indices\nend_header\n"
        b"0 0 0 0 0 1 0 0 255 0 0\n1 0 0 nan nan nan 1 0 0 255 0\n"
        b"1 1 0 0 0 1 1 1 0 0 255\n0 1 0 0 1 0 0 1 9 9 9\n"
        b"4 0 1 2 3\n2 0 1\n5 0 1 2 -1 3\n",
    ),
    "off with colours and a short face": (
        "off",
        b"COFF\n4 3 0\n0 0 0 255 0 0\n1 0 0 0 255 0\n1 1 0 0 0 255\n0 1 0 9 9 9\n"
        b"4 0 1 2 3\n2 0 1\n3 0 2 3\n",
    ),
    "stoff with normals and uvs": (
        "off",
        b"STNOFF 3 1 0\n0 0 0 0 0 1 0 0\n1 0 0 0 0 1 1 0\n0 1 0 0 1 0 0 1\n3 0 1 2\n",
    ),
}


@pytest.mark.parametrize("which", TEXT)
def test_text_records_are_those_of_its_arrays(tmp_path, which):
    fmt, data = TEXT[which]
    (tmp_path / "m.mtl").write_bytes(MTL)
    path = tmp_path / f"m.{fmt}"
    path.write_bytes(data)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        new = state(qv.load(path))
    with warnings.catch_warnings(record=True) as before:
        warnings.simplefilter("always")
        old = state(through_arrays(path))
    assert_same(new, old)
    assert [str(w.message) for w in caught] == [str(w.message) for w in before]
    assert any("skipped 1 faces" in str(w.message) for w in caught) == ("short" in which)


@pytest.mark.parametrize("which", [k for k in MESHES if k != "ngons, points, lines"])
@pytest.mark.parametrize("fmt", ["obj", "ply", "ascii ply", "off"])
def test_text_and_ply_files_read_back_as_before(tmp_path, which, fmt):
    mesh = MESHES[which]()
    suffix = fmt.split()[-1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        path = qv.save(mesh, tmp_path / f"m.{suffix}", ascii=fmt.startswith("ascii"))
    new, old = loaded_both_ways(path)
    assert_same(new, old)


@pytest.mark.parametrize(
    "fmt, data",
    [
        ("obj", b"v 0 0 0\nv 1 0 0\nf 1 2 7\n"),
        ("obj", b"hello\nworld\n"),
        ("obj", b"\xff\xfe\x00\xd8"),
        ("ply", b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n"),
        (
            "ply",
            b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
            b"element face 1\nproperty list uchar int vertex_indices\nend_header\n0\n3 0 0 4\n",
        ),
        ("off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 5\n"),
        ("off", b"OFF\n3 1 0\n0 0 0\n"),
    ],
)
def test_text_and_ply_errors_are_those_of_its_arrays(tmp_path, fmt, data):
    path = tmp_path / f"bad.{fmt}"
    path.write_bytes(data)
    with pytest.raises(MeshFileError) as new:
        qv.load(path)
    with pytest.raises(MeshFileError) as old:
        through_arrays(path)
    assert str(new.value) == str(old.value)
