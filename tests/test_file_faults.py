"""Smaller faults of files: data a writer dropped, or a reader took from
the wrong place."""

import base64
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import build

import quarvel as qv
from quarvel.exchange import MeshFileError


def test_obj_points_and_lines_keep_their_uvs_and_normals(tmp_path):
    mesh = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (5, 5, 5)], [[3], [0, 1], [1, 2]], "Wires")
    uvs = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]], np.float32)
    qv.set_uvs(mesh, uvs)
    normals = np.array([[0, 0, 1], [0, 1, 0], [1, 0, 0], [0, 0, -1]], np.float32)
    qv.set_normals(mesh, normals)
    path = qv.save(mesh, tmp_path / "wires.obj")
    assert "\np 4/4/4\n" in path.read_text() and "\nl 1/1/1 2/2/2\n" in path.read_text()
    back = qv.to_numpy(qv.load(path))
    np.testing.assert_array_equal(back.uvs[:, :2], uvs)
    np.testing.assert_array_equal(back.normals, normals)


def gltf_with_counts(positions, normals, uvs):
    """Two primitives whose attribute counts are given: (positions, normals,
    uvs) of each, None for an attribute left out."""
    blob, views, accessors, prims = b"", [], [], []
    for p, n, t in zip(positions, normals, uvs):
        attrs = {}
        for key, count, kind, width in (
            ("POSITION", p, "VEC3", 12),
            ("NORMAL", n, "VEC3", 12),
            ("TEXCOORD_0", t, "VEC2", 8),
        ):
            if count is None:
                continue
            data = np.zeros(count * width // 4, "<f4")
            if key == "NORMAL":
                data[2::3] = 1
            views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data) * 4})
            blob += data.tobytes()
            accessors.append(
                {"bufferView": len(views) - 1, "componentType": 5126, "count": count, "type": kind}
            )
            attrs[key] = len(accessors) - 1
        prims.append({"attributes": attrs, "mode": 0})
    return {
        "asset": {"version": "2.0"},
        "buffers": [
            {
                "byteLength": len(blob),
                "uri": "data:application/octet-stream;base64," + base64.b64encode(blob).decode(),
            }
        ],
        "bufferViews": views,
        "accessors": accessors,
        "meshes": [{"primitives": prims}],
    }


@pytest.mark.parametrize(
    "positions, normals, uvs, message",
    [
        ((3, 3), (2, 3), (None, None), "2 NORMAL elements for 3 positions"),
        ((3, 3), (None, None), (3, 5), "5 TEXCOORD_0 elements for 3 positions"),
        # the errors of two primitives cancel out: 4 + 2 uvs for 3 + 3 positions
        ((3, 3), (None, None), (4, 2), "4 TEXCOORD_0 elements for 3 positions"),
    ],
)
def test_gltf_attributes_must_match_the_positions(tmp_path, positions, normals, uvs, message):
    path = tmp_path / "counts.gltf"
    path.write_text(json.dumps(gltf_with_counts(positions, normals, uvs)))
    with pytest.raises(MeshFileError, match=message):
        qv.load(path)


# ------------------------------------------------------------ wrong errors

TRIANGLE_STL = (
    "solid tri\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n"
    "   vertex 0 1 0\n  endloop\n endfacet\nendsolid tri\n"
)


@pytest.mark.parametrize(
    "data",
    [
        b"\xef\xbb\xbf" + TRIANGLE_STL.encode(),
        TRIANGLE_STL.replace("\n", "\r").encode(),
        b"\xef\xbb\xbf" + TRIANGLE_STL.replace("\n", "\r").encode(),
        TRIANGLE_STL.replace("\n", "\r\n").encode(),
    ],
    ids=["bom", "cr", "bom-cr", "crlf"],
)
def test_ascii_stl_with_a_bom_or_old_mac_line_ends(tmp_path, data):
    path = tmp_path / "tri.stl"
    path.write_bytes(data)
    mesh = qv.load(path)
    assert (mesh.name, mesh.vertex_count, mesh.face_count) == ("tri", 3, 1)


def test_ascii_stl_errors_count_lone_cr_as_line_ends(tmp_path):
    path = tmp_path / "bad.stl"
    path.write_bytes(
        TRIANGLE_STL.replace("vertex 1 0 0", "vertex 1 x 0").replace("\n", "\r").encode()
    )
    with pytest.raises(MeshFileError, match="line 5:"):
        qv.load(path)


def test_gltf_messages_name_items_in_the_singular(tmp_path):
    path = tmp_path / "m.gltf"
    path.write_text(json.dumps({"asset": {"version": "2.0"}, "meshes": [], "nodes": [{"mesh": 2}]}))
    with pytest.raises(MeshFileError, match="node 0 names mesh 2, but the file has 0$"):
        qv.load(path)


@pytest.fixture
def undecodable(tmp_path):
    """An OFF file (no name inside) whose name is not UTF-8."""
    path = os.fsdecode(os.fsencode(tmp_path) + b"/caf\xe9.off")
    qv.save(qv.create_cube(), path)
    return path


def test_a_file_name_that_is_not_utf8(undecodable, capsys):
    from quarvel.cli import main
    from quarvel.viewer import view_files

    assert qv.load(undecodable).name == "caf\ufffd"
    assert qv.load_all(undecodable)[0].name == "caf\ufffd"
    page = view_files([undecodable], open_browser=False)
    assert "caf\ufffd.off" in page.read_text(encoding="utf-8")
    assert main(["info", "--json", undecodable]) == 0
    assert json.loads(capsys.readouterr().out)["objects"] == ["caf\ufffd"]
    # the name goes to stdout as the bytes it came from, as ls writes it
    target = os.fsencode(undecodable)[:-4] + b".obj"
    done = subprocess.run(
        [sys.executable, "-m", "quarvel", "convert", os.fsencode(undecodable), target],
        capture_output=True,
    )
    assert done.returncode == 0 and done.stderr == b""
    assert done.stdout.startswith(b"wrote " + target + b": 1 object")


@pytest.mark.parametrize("projection", ["perspective", "orthographic"])
def test_a_camera_far_away(tmp_path, projection):
    from quarvel.render import Camera

    far = Camera(eye=(1e17, 0, 0), projection=projection)
    assert qv.render(qv.create_cube(), tmp_path / "far.png", camera=far, size=(40, 30)).exists()
    with pytest.raises(ValueError, match="farther than"):
        qv.render(
            qv.create_cube(), tmp_path / "x.png", camera=Camera(distance=1e300), size=(40, 30)
        )


def test_info_on_positions_that_are_not_finite(tmp_path, capsys):
    from quarvel.cli import main

    path = tmp_path / "nan.obj"
    path.write_text("v nan 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 3 4\nf 1 4 2\nf 2 4 3\n")
    assert main(["info", str(path)]) == 0  # numpy's warnings would fail it here
    out, err = capsys.readouterr()
    assert err == ""
    assert "volume              none: positions that are not finite numbers" in out
