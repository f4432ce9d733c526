"""Small files built to hang, balloon or mislead the readers, and the
bounds that keep them in check."""

import base64
import errno
import json
import os
import signal
import stat
import sys
import tempfile
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import quarvel as qv
from quarvel.exchange import MeshFileError, read_soup
from quarvel.exchange import gltf as gltf_format


def triangle_buffer():
    positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], "<f4").tobytes()
    return {
        "buffers": [
            {
                "byteLength": len(positions),
                "uri": "data:application/octet-stream;base64,"
                + base64.b64encode(positions).decode(),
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


# ------------------------------------------------------------ special files


@pytest.fixture
def no_hang():
    """Turns a read that would block forever into a failure."""

    def expired(number, frame):
        raise TimeoutError("blocked on a special file")

    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


def special(tmp_path, kind):
    """A path of the given kind, named as a mesh file."""
    path = tmp_path / ("x.gltf" if kind == "buffer" else "x.ply")
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to /dev/zero":
        path.symlink_to("/dev/zero")
    elif kind == "folder":
        path.mkdir()
    elif kind == "buffer":  # a glTF document whose buffer is a FIFO beside it
        os.mkfifo(tmp_path / "data.bin")
        doc = triangle_buffer()
        doc["buffers"][0]["uri"] = "data.bin"
        path.write_text(json.dumps({"asset": {"version": "2.0"}, **doc}))
    return path


SPECIAL = [
    ("fifo", "is a FIFO"),
    ("link to /dev/zero", "links to /dev/zero, a character device"),
    ("folder", "is a folder"),
    ("buffer", "buffer 0: .*is a FIFO"),
]


@pytest.mark.parametrize("kind, message", SPECIAL)
def test_only_regular_files_are_read(tmp_path, no_hang, kind, message):
    path = special(tmp_path, kind)
    for read in (qv.load, qv.load_all):
        with pytest.raises(MeshFileError, match=message):
            read(path)


def test_the_command_line_refuses_a_fifo(tmp_path, no_hang, capsys):
    from quarvel.cli import main

    path = special(tmp_path, "fifo")
    for argv in (["info", str(path)], ["convert", str(path), str(tmp_path / "y.obj")]):
        assert main(argv) == 1
        assert "is a FIFO" in capsys.readouterr().err
    assert main(["view", "--no-browser", str(path)]) == 1
    assert "is a FIFO" in capsys.readouterr().err


@pytest.mark.parametrize("kind", ["fifo", "link to a fifo", "device", "folder"])
def test_save_never_replaces_what_is_not_a_regular_file(tmp_path, no_hang, kind):
    path = tmp_path / "x.obj"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to a fifo":
        os.mkfifo(tmp_path / "pipe")
        path.symlink_to(tmp_path / "pipe")
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # /dev/null's numbers
    else:
        path.mkdir()
    before = os.lstat(path)
    with pytest.raises(OSError) as caught:
        qv.save(qv.create_cube(), path)
    assert caught.value.filename == str(path) and ".part" not in str(caught.value)
    assert "regular file" in str(caught.value) or isinstance(caught.value, IsADirectoryError)
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["x.obj"] + (["pipe"] if kind == "link to a fifo" else [])
    )


def test_an_interrupt_as_the_temporary_is_made_leaks_nothing(tmp_path, monkeypatch):
    made = []
    real = tempfile.mkstemp

    def mkstemp_then_interrupt(*args, **kwargs):
        made.append(real(*args, **kwargs))
        signal.raise_signal(signal.SIGINT)  # Ctrl-C just as mkstemp returns
        return made[-1]

    monkeypatch.setattr(tempfile, "mkstemp", mkstemp_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        qv.save(qv.create_cube(), tmp_path / "cube.obj")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(OSError):
        os.fstat(made[0][0])  # its descriptor was closed


@pytest.mark.parametrize("what", ["render", "view"])
def test_pictures_and_pages_are_written_atomically(tmp_path, monkeypatch, what):
    path = tmp_path / ("old.png" if what == "render" else "old.html")
    path.write_bytes(b"the old file")

    def disk_full(fd):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "fdatasync", disk_full)
    with pytest.raises(OSError, match="No space left"):
        if what == "render":
            qv.render(qv.create_cube(), path, size=(64, 48))
        else:
            qv.show(qv.create_cube()).save(path)
    assert path.read_bytes() == b"the old file"
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


# ------------------------------------------------------ memory amplification


def test_a_glb_strip_of_byte_indices_is_read_without_large_temporaries(tmp_path):
    # One byte of the file per triangle: the arrays read from it hold 20
    # bytes per triangle (three int32 entries, an int64 offset), and the
    # temporaries on the way must stay of that order (they were 100 times
    # the file: int64 copies of every entry).  Measured by tracemalloc,
    # which counts numpy's arrays.
    sys.path.insert(0, str(Path(__file__).parent.parent / "bench"))
    from bench_amplification import write_files

    glb = write_files(tmp_path, 1_000_000)[0]
    tracemalloc.start()
    try:
        soup = read_soup(glb)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert soup.face_count == 1_000_000 - 2
    assert peak < 36 * glb.stat().st_size
