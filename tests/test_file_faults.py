"""Smaller faults of files: data a writer dropped, or a reader took from
the wrong place."""

import base64
import json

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
        for key, count, kind, width in (("POSITION", p, "VEC3", 12), ("NORMAL", n, "VEC3", 12), ("TEXCOORD_0", t, "VEC2", 8)):
            if count is None:
                continue
            data = np.zeros(count * width // 4, "<f4")
            if key == "NORMAL":
                data[2::3] = 1
            views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data) * 4})
            blob += data.tobytes()
            accessors.append({"bufferView": len(views) - 1, "componentType": 5126, "count": count, "type": kind})
            attrs[key] = len(accessors) - 1
        prims.append({"attributes": attrs, "mode": 0})
    return {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(blob), "uri": "data:application/octet-stream;base64," + base64.b64encode(blob).decode()}],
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
