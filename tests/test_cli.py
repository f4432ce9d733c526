"""The command line: making, inspecting, converting, the demo, and errors."""

import subprocess
import sys

import pytest

import quarvel as qv
from quarvel.cli import main


def run(*args):
    return subprocess.run([sys.executable, "-m", "quarvel", *args], capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("shape, params, counts", [
    ("cube", ["--size", "2"], (8, 6)),
    ("plane", ["--size", "3", "--subdivisions", "4"], (25, 16)),
    ("sphere", ["--radius", "1", "--segments", "64", "--rings", "32"], (33 * 65, 64 * 32)),
    ("cylinder", ["--segments", "5"], (12, 15)),
    ("cone", ["--height", "3"], (18, 32)),
    ("torus", ["--main-radius", "2", "--tube-radius", "0.5", "--main-segments", "4",
               "--tube-segments", "4"], (25, 16)),
])
def test_make_every_shape(tmp_path, capsys, shape, params, counts):
    out = tmp_path / f"{shape}.ply"
    assert main(["make", shape, *params, "-o", str(out)]) == 0
    mesh = qv.load(out)
    assert (mesh.vertex_count, mesh.face_count) == counts
    assert f"wrote {out}" in capsys.readouterr().out


def test_info_and_convert(tmp_path, capsys):
    src = qv.save(qv.create_torus(), tmp_path / "t.obj")
    assert main(["info", str(src)]) == 0
    out = capsys.readouterr().out
    assert "vertices  561" in out and "validity  valid" in out and "name      Torus" in out
    assert main(["convert", str(src), str(tmp_path / "t.glb")]) == 0
    assert (tmp_path / "t.glb").read_bytes()[:4] == b"glTF"


@pytest.mark.parametrize("args, code, text", [
    (["make", "blob", "-o", "x.obj"], 2, "invalid choice: 'blob'"),
    (["make", "sphere", "--segments", "many", "-o", "x.obj"], 2, "invalid int value: 'many'"),
    (["make", "sphere", "--radius", "1e400e", "-o", "x.obj"], 2, "invalid float value"),
    (["make", "plane", "--subdivisions", "2147483647", "-o", "x.obj"], 1, "more than the limit"),
    (["make", "cube", "-o", "x.dae"], 1, "unknown mesh format 'dae'"),
    (["make", "cube", "-o", "/nonexistent/dir/x.obj"], 1, "/nonexistent/dir/x.obj: No such file"),
    (["info", "/nonexistent.obj"], 1, "/nonexistent.obj: No such file"),
    (["convert", "BAD", "out.obj"], 1, "BAD.obj"),
    ([], 2, "the following arguments are required"),
])
def test_errors_are_one_line_without_traceback(tmp_path, args, code, text):
    if args[:2] == ["convert", "BAD"]:
        bad = tmp_path / "BAD.obj"
        bad.write_text("v 1 2\n")
        args = ["convert", str(bad), str(tmp_path / "out.obj")]
    result = subprocess.run([sys.executable, "-m", "quarvel", *args], capture_output=True,
                            text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == code
    assert "Traceback" not in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert text in result.stderr


def test_demo_writes_scene_and_gallery(tmp_path):
    result = run("demo", "--out", str(tmp_path / "d"))
    assert result.returncode == 0, result.stderr
    for name in ("Cube", "Plane", "Sphere", "Cylinder", "Cone", "Torus", "Tower", "Joined"):
        assert name in result.stdout
    scene = qv.load(tmp_path / "d" / "scene.obj")
    assert scene.face_count > 2000
    png = (tmp_path / "d" / "gallery.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 20_000
