"""Writers that read a mesh's records in place give the very bytes that
writing the mesh's arrays gives, and saves that skip the flush to the disk."""

import os
import warnings

import numpy as np
import pytest
from conftest import build

import quarvel as qv
from quarvel.exchange import EXPORTERS, RECORD_EXPORTERS
from quarvel.exchange._common import soup_from_meshes


def ngon(k, radius=1.0, z=0.0):
    t = np.linspace(0, 2 * np.pi, k, endpoint=False)
    return [(radius * np.cos(a), radius * np.sin(a), z) for a in t]


def with_uvs(mesh, scale=0.5):
    a = qv.to_numpy(mesh)
    qv.set_uvs(mesh, np.stack([a.positions[:, 0] * scale + 0.25, a.positions[:, 1] * scale], 1))
    return mesh


def one_uv(mesh):
    """uvs that are zero but at the last vertex: uvs are written all the same."""
    uvs = np.zeros((mesh.vertex_count, 2), np.float32)
    uvs[-1] = (0.0, -1e-30)
    qv.set_uvs(mesh, uvs)
    return mesh


MESHES = {
    "empty": lambda: qv.Mesh("Empty"),
    "cube": qv.create_cube,
    "sphere uvs": lambda: with_uvs(qv.create_sphere(1.0, 12, 8)),
    "cylinder": lambda: one_uv(qv.create_cylinder(0.5, 2.0, 9)),
    "cone": lambda: qv.create_cone(1.0, 1.5, 7),
    "torus": lambda: with_uvs(qv.create_torus(1.0, 0.25, 10, 6), 1e-3),
    "plane": lambda: qv.create_plane(2.0, 4),
    # 300 corners: PLY counts in uint; points, lines and an empty face
    "ngons, points, lines": lambda: build(
        ngon(300) + ngon(5, 2.0, 1.0) + [(0, 0, 3), (np.nan, np.inf, -0.0)],
        [list(range(300)), list(range(300, 305)), [300, 301, 305], [306], [0, 306], []],
        "Ngons",
    ),
    "points only": lambda: build([(0, 0, 0), (1, 2, 3), (-1.5, 0.25, 1e-7)], [], "Points"),
    # several pieces of a megabyte, whatever the format
    "big sphere": lambda: with_uvs(qv.create_sphere(1.0, 240, 120), 0.3),
}
NAMES = ["Tórus_ト\\", ' C:\\new\\table "Scène" #1 ✓ ', "line\nend\tand\x7f", "𝔐esh\r"]
WRITES = [
    ("obj", {}),
    ("ply", {}),
    ("ply", {"ascii": True}),
    ("off", {}),
    ("stl", {}),
    ("stl", {"ascii": True}),
    ("glb", {}),
    ("gltf", {}),
]


def both_ways(mesh, fmt, kw, tmp_path):
    """(bytes of save, which reads the records, bytes of the writer of arrays)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        saved = qv.save(mesh, tmp_path / f"m.{fmt}", **kw).read_bytes()
        chunks = EXPORTERS[fmt](soup_from_meshes([mesh]), **kw)
    return saved, b"".join(bytes(c) for c in chunks)


def test_every_single_mesh_format_reads_records():
    assert set(RECORD_EXPORTERS) == {"obj", "ply", "off", "stl", "glb", "gltf"}


@pytest.mark.parametrize("fmt, kw", WRITES, ids=lambda x: str(x))
@pytest.mark.parametrize("which", MESHES)
def test_records_give_the_bytes_of_the_arrays(tmp_path, fmt, kw, which):
    saved, arrays = both_ways(MESHES[which](), fmt, kw, tmp_path)
    assert saved == arrays


@pytest.mark.parametrize("fmt, kw", WRITES, ids=lambda x: str(x))
@pytest.mark.parametrize("name", NAMES)
def test_names_with_odd_characters_are_written_alike(tmp_path, fmt, kw, name):
    mesh = qv.create_cube()
    mesh.name = name
    saved, arrays = both_ways(mesh, fmt, kw, tmp_path)
    assert saved == arrays


@pytest.mark.parametrize("fmt, kw", [("ply", {}), ("off", {}), ("stl", {})], ids=lambda x: str(x))
def test_short_faces_warn_as_before(tmp_path, fmt, kw):
    mesh = MESHES["ngons, points, lines"]()
    with pytest.warns(UserWarning, match="2 such faces were not written"):
        qv.save(mesh, tmp_path / f"m.{fmt}", **kw)


@pytest.mark.parametrize("durable", [True, False])
def test_durable_false_skips_only_the_flush(tmp_path, monkeypatch, durable):
    from quarvel.exchange import _common

    path = qv.save(qv.create_cube(), tmp_path / "c.ply")
    os.chmod(path, 0o640)
    synced = []
    real_fdatasync, real_fsync = _common.os.fdatasync, _common.os.fsync
    monkeypatch.setattr(_common.os, "fdatasync", lambda fd: synced.append(fd) or real_fdatasync(fd))
    monkeypatch.setattr(_common.os, "fsync", lambda fd: synced.append(fd) or real_fsync(fd))
    mesh = qv.create_sphere(1.0, 8, 4)
    qv.save(mesh, path, durable=durable)
    assert len(synced) == (2 if durable else 0)  # the file and its folder
    assert qv.load(path).vertex_count == mesh.vertex_count
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.ply"]
    assert os.stat(path).st_mode & 0o777 == 0o640


def test_a_streamed_file_reports_a_full_disk_and_checks_entries_again(tmp_path):
    from quarvel import _exchange

    mesh = qv.create_sphere(1.0, 200, 100)  # more than one piece of the file
    with open("/dev/full", "wb") as full:
        with pytest.raises(OSError) as e:
            _exchange.write_ply_records(mesh, [], True, full.fileno(), True)
    assert e.value.errno == 28  # ENOSPC
    bad = build([(0, 0, 0)], [[0, 3, 1]], "Bad")
    with open(tmp_path / "b.ply", "wb") as f:
        out, problem, short, count = _exchange.write_ply_records(bad, [], True, f.fileno())
    assert (out, problem, short, count) == (None, (0, 3), 0, 1)
    assert (tmp_path / "b.ply").stat().st_size == 0


def test_binary_ply_checks_entries_as_it_writes_them_after_a_census(tmp_path):
    """Given the counts of a census made before the file was opened, the
    binary PLY writer checks entries while writing: an entry that went bad
    or faces that changed since are refused, not written as a wrong file."""
    from quarvel import _exchange

    good = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [[0, 1, 2], [1, 3, 2]], "Good")
    bad = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [[0, 1, 2], [1, 9, 2]], "Bad")
    grown = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [[0, 1, 2], [1, 3, 2, 0]], "G")
    counts = _exchange.check_records(good)[3]
    assert counts == (4, 2, 6, False)
    with open(tmp_path / "a.ply", "wb") as f:
        assert _exchange.write_ply_records(good, [], True, f.fileno(), counts=counts)[1] is None
    with open(tmp_path / "b.ply", "wb") as f:
        _, problem, _, count = _exchange.write_ply_records(bad, [], True, f.fileno(), counts=counts)
    assert (problem, count) == ((1, 9), 4)
    with open(tmp_path / "c.ply", "wb") as f:
        with pytest.raises(ValueError, match="changed while it was being written"):
            _exchange.write_ply_records(grown, [], True, f.fileno(), counts=counts)
    # counts of another vertex count are not taken: the entries are counted again
    with open(tmp_path / "d.ply", "wb") as f:
        out = _exchange.write_ply_records(grown, [], True, f.fileno(), counts=(3, 2, 6, False))
    assert out[1] is None
    assert qv.load(tmp_path / "d.ply").face_count == 2
    assert qv.load(tmp_path / "a.ply").face_count == 2
