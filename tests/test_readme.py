"""The README's quickstart runs as written."""

import pathlib
import re

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_quickstart_runs(tmp_path, monkeypatch, capsys):
    text = (ROOT / "README.md").read_text()
    code = re.search(r"## Quickstart\n\n```python\n(.*?)```", text, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert (tmp_path / "sphere.glb").exists() and (tmp_path / "sphere.png").exists()
    out = capsys.readouterr().out
    assert "<quarvel.Mesh 'Sphere': 559 vertices, 512 faces>" in out and "\nTrue " in out


def test_modelling_example_runs():
    text = (ROOT / "README.md").read_text()
    code = re.search(r"## Modelling many faces at once\n\n```python\n(.*?)```", text, re.S).group(1)
    import quarvel as qv

    scope = {"qv": qv}
    exec(compile(code, "README.md", "exec"), scope)
    assert scope["mesh"].face_count > 0 and scope["p"].shape[1] == 3
    # the faces stretched are the inset faces' subdivisions, near the middle
    # of the plane and inset down from the extruded top
    inner = scope["inner"]
    assert len(inner) == 4 * len(scope["caps"])
    face_map = scope["face_map"]
    now = face_map[inner] if len(face_map) else inner  # an empty map: nothing was deleted
    assert (now >= 0).all()
    centroids = qv.face_centroids(scope["mesh"])[now]
    assert (np.abs(centroids[:, [0, 2]]) < 2).all() and (centroids[:, 1] > 0.2).all()


def _section_code(title):
    text = (ROOT / "README.md").read_text()
    return re.search(rf"## {title}\n\n```python\n(.*?)```", text, re.S).group(1)


def test_edge_tools_example_runs():
    import quarvel as qv

    scope = {"qv": qv}
    exec(compile(_section_code("Edges, loops and shaping"), "README.md", "exec"), scope)
    assert scope["ring"].closed and len(scope["ring"].edges) == 32
    assert qv.is_watertight(scope["tube"]) and qv.is_watertight(scope["box"])
    assert qv.volume(scope["half"]) == pytest.approx(2.0)
    assert qv.volume(scope["sheet"]) == pytest.approx(0.4)
    assert len(scope["pieces"]) == 1


def test_queries_example_runs(tmp_path, monkeypatch):
    import quarvel as qv

    monkeypatch.chdir(tmp_path)
    scope = {"qv": qv}
    exec(compile(_section_code("Queries, sections and samples"), "README.md", "exec"), scope)
    assert scope["hits"].distance[0] == pytest.approx(4.0, abs=1e-3)
    assert scope["near"].distance[0] == pytest.approx(1.0, abs=1e-3)
    assert qv.is_watertight(scope["top"]) and (tmp_path / "layer.svg").exists()
    assert scope["props"].volume == pytest.approx(2 * np.pi / 3, rel=0.01)


def test_local_cluster_example_runs(tmp_path, monkeypatch):
    pytest.importorskip("distributed")
    import quarvel as qv

    text = (ROOT / "README.md").read_text()
    many = re.search(r"## Many files\n\n```python\n(.*?)```", text, re.S).group(1)
    local = re.search(r"(from dask.distributed import Client, LocalCluster.*?)```", text, re.S)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models").mkdir()
    qv.save(qv.create_cube(1.0), tmp_path / "models" / "cube.obj")
    qv.save(qv.create_cube(2.0), tmp_path / "models" / "big.ply")
    scope = {"qv": qv}
    exec(compile(many.split("result =")[0], "README.md", "exec"), scope)  # the function
    exec(compile(local.group(1), "README.md", "exec"), scope)
    assert scope["result"].ok and sorted(scope["result"].results.values()) == [6.0, 24.0]
