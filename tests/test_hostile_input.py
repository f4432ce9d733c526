"""Small files built to hang, balloon or mislead the readers, and the
bounds that keep them in check."""

import base64
import json

import numpy as np
import pytest

import quarvel as qv
from quarvel.exchange import MeshFileError
from quarvel.exchange import gltf as gltf_format


def triangle_buffer():
    positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], "<f4").tobytes()
    return {
        "buffers": [
            {
                "byteLength": len(positions),
                "uri": "data:application/octet-stream;base64," + base64.b64encode(positions).decode(),
            }
        ],
        "bufferViews": [{"buffer": 0, "byteLength": len(positions)}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"}],
        "meshes": [{"name": "tri", "primitives": [{"attributes": {"POSITION": 0}}]}],
    }


def write_gltf(path, nodes, roots, **more):
    doc = {"asset": {"version": "2.0"}, "scenes": [{"nodes": roots}], "nodes": nodes}
    doc.update(triangle_buffer())
    doc.update(more)
    path.write_text(json.dumps(doc))
    return path


def doubling(depth, leaf):
    """Two nodes per level, each listing both nodes of the next level: no
    node is listed twice by one parent, but instances double per level."""
    nodes = []
    for level in range(depth):
        children = [2 * level + 2, 2 * level + 3] if level + 1 < depth else []
        nodes += [{"children": children}, {"children": children}]
    nodes[-1] = dict(nodes[-1], **leaf)
    return nodes


@pytest.mark.parametrize(
    "nodes, roots, message",
    [
        ([{"children": [1, 1]}, {"mesh": 0}], [0], "node 0 lists node 1 twice among its children"),
        ([{"mesh": 0}], [0, 0], "the scene lists node 0 twice"),
        ([{"children": [1]}, {"children": [0]}], [0], "node 0 is its own ancestor"),
        (doubling(30, {"mesh": 0}), [0, 1], "MAX_INSTANCES_PER_BYTE"),
    ],
)
def test_node_graphs_that_loop_or_multiply_are_refused(tmp_path, nodes, roots, message):
    path = write_gltf(tmp_path / "g.gltf", nodes, roots)
    with pytest.raises(MeshFileError, match=message) as caught:
        qv.load(path)
    assert str(path) in str(caught.value)


def test_the_instance_bound_can_be_raised_for_real_instanced_scenes(tmp_path, monkeypatch):
    path = write_gltf(tmp_path / "g.gltf", doubling(15, {}), [0, 1])  # 65534 instances
    with pytest.raises(MeshFileError, match="more than 10000 node instances"):
        qv.load(path)
    monkeypatch.setattr(gltf_format, "MAX_INSTANCES_PER_BYTE", 100)
    assert qv.load(path).vertex_count == 0


def test_meshes_instanced_beyond_the_file_size_are_refused(tmp_path):
    # 100 nodes x 4 primitives on one accessor of 30000 vertices: 0.4 GB
    # of vertices from a file of 30 kB.
    doc = {
        "asset": {"version": "2.0", "extras": "x" * 30_000},
        "scenes": [{"nodes": list(range(100))}],
        "nodes": [{"mesh": 0} for _ in range(100)],
        "accessors": [{"componentType": 5126, "count": 30_000, "type": "VEC3"}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "mode": 0}] * 4}],
    }
    path = tmp_path / "many.gltf"
    path.write_text(json.dumps(doc))
    with pytest.raises(MeshFileError, match="MAX_OUTPUT_PER_BYTE"):
        qv.load(path)
    doc["scenes"] = [{"nodes": list(range(10))}]  # 38 MB: within the bound
    path.write_text(json.dumps(doc))
    assert qv.load(path).vertex_count == 10 * 4 * 30_000


@pytest.mark.parametrize("depth", [300, 5000])
def test_deep_chains_of_nodes_and_shared_nodes_load(tmp_path, depth):
    # A chain deeper than Python's stack, each link moving by one along x,
    # and a node under two parents (glTF forbids it, some tools write it).
    nodes = [{"children": [i + 1], "translation": [1, 0, 0]} for i in range(depth)]
    nodes.append({"mesh": 0, "name": "bottom"})
    nodes.append({"children": [depth], "name": "other parent"})
    parts = qv.load_all(write_gltf(tmp_path / "deep.gltf", nodes, [0, depth + 1]))
    assert [p.name for p in parts] == ["bottom", "bottom"]
    assert qv.to_numpy(parts[0]).positions[:, 0].tolist() == [depth, depth + 1, depth]
    assert qv.to_numpy(parts[1]).positions[:, 0].tolist() == [0, 1, 0]
