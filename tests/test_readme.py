"""The README's quickstart runs as written."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_quickstart_runs(tmp_path, monkeypatch, capsys):
    text = (ROOT / "README.md").read_text()
    code = re.search(r"## Quickstart\n\n```python\n(.*?)```", text, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert (tmp_path / "sphere.glb").exists() and (tmp_path / "sphere.png").exists()
    out = capsys.readouterr().out
    assert "<quarvel.Mesh 'Sphere': 561 vertices, 512 faces>" in out and "\nTrue " in out


def test_modelling_example_runs():
    text = (ROOT / "README.md").read_text()
    code = re.search(r"## Modelling many faces at once\n\n```python\n(.*?)```", text, re.S).group(1)
    import quarvel as qv

    scope = {"qv": qv}
    exec(compile(code, "README.md", "exec"), scope)
    assert scope["mesh"].face_count > 0 and scope["p"].shape[1] == 3
