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
