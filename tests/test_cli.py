"""The command line: what each command line prints and exits with, info's
report, conversions of one file and of folders, and the demo."""

import json
import subprocess
import sys
import warnings
from importlib.metadata import version
from pathlib import Path

import numpy as np
import pytest
from conftest import build

import quarvel as qv
from quarvel import cli
from quarvel.cli import main
from quarvel.exchange import EXPORTERS, LOADERS

CLI_SOURCE = Path(cli.__file__)

# A closed cube whose last face runs the wrong way round.
MISWOUND_CUBE = """\
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
v 1 0 1
v 1 1 1
v 0 1 1
f 1 4 3 2
f 5 6 7 8
f 1 2 6 5
f 2 3 7 6
f 3 4 8 7
f 1 4 8 5
"""


def run(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "quarvel", *args],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=cwd,
    )


@pytest.fixture
def files(tmp_path):
    """A good OBJ, a malformed OBJ and a text file beside them."""
    qv.save(qv.create_torus(), tmp_path / "good.obj")
    (tmp_path / "bad.obj").write_text("v 1 2\n")
    (tmp_path / "notes.txt").write_text("not a mesh\n")
    return tmp_path


# (arguments, exit status, text on stdout, text on stderr); {tmp} is the
# folder of the `files` fixture.
CASES = [
    ([], 0, "usage: quarvel", ""),
    (["--help"], 0, "Run 'quarvel COMMAND --help'", ""),
    (["-h"], 0, "commands:", ""),
    (["--version"], 0, f"quarvel {version('quarvel')}\n", ""),
    (["-V"], 0, "quarvel ", ""),
    (["make", "--help"], 0, "Prints one line (none with --quiet)", ""),
    (["make", "torus", "--help"], 0, "--tube-segments N", ""),
    (["info", "--help"], 0, "With --json, prints one JSON", ""),
    (["convert", "--help"], 0, "Prints 'wrote OUT", ""),
    (["view", "--help"], 0, "Prints the path of the page", ""),
    (["demo", "--help"], 0, "Prints a table of the meshes", ""),
    (["mkae"], 2, "", "invalid choice: 'mkae', maybe you meant 'make'?"),
    (["make"], 2, "", "quarvel make: the following arguments are required: SHAPE"),
    (["make", "blob", "-o", "x.obj"], 2, "", "invalid choice: 'blob'"),
    (["make", "sphere", "--segments", "many", "-o", "x.obj"], 2, "", "invalid int value: 'many'"),
    (["make", "sphere", "--radius", "1e400e", "-o", "x.obj"], 2, "", "invalid float value"),
    (
        ["make", "sphere", "--segments", "0", "-o", "x.obj"],
        2,
        "",
        "quarvel: --segments must be at least 3, got 0",
    ),
    (["make", "sphere", "--segments", "-1", "-o", "x.obj"], 2, "", "at least 3, got -1"),
    (
        ["make", "sphere", "--rings", "1", "-o", "x.obj"],
        2,
        "",
        "quarvel: --rings must be at least 2, got 1",
    ),
    (
        ["make", "cylinder", "--segments", "2", "-o", "x.obj"],
        2,
        "",
        "--segments must be at least 3",
    ),
    (["make", "cone", "--segments", "-7", "-o", "x.obj"], 2, "", "--segments must be at least 3"),
    (
        ["make", "plane", "--subdivisions", "0", "-o", "x.obj"],
        2,
        "",
        "quarvel: --subdivisions must be at least 1, got 0",
    ),
    (
        ["make", "torus", "--main-segments", "2", "-o", "x.obj"],
        2,
        "",
        "--main-segments must be at least 3, got 2",
    ),
    (
        ["make", "torus", "--tube-segments", "0", "-o", "x.obj"],
        2,
        "",
        "--tube-segments must be at least 3, got 0",
    ),
    (
        ["make", "cube", "--size", "0", "-o", "x.obj"],
        2,
        "",
        "quarvel: --size must be greater than 0, got 0",
    ),
    (["make", "cube", "--size", "-2", "-o", "x.obj"], 2, "", "--size must be greater than 0"),
    (
        ["make", "cylinder", "--height", "-0", "-o", "x.obj"],
        2,
        "",
        "--height must be greater than 0",
    ),
    (["make", "torus", "--tube-radius", "-0.4", "-o", "x.obj"], 2, "", "--tube-radius must be"),
    (
        ["make", "sphere", "--radius", "nan", "-o", "x.obj"],
        2,
        "",
        "quarvel: --radius must be a finite number, got nan",
    ),
    (["make", "cone", "--height", "inf", "-o", "x.obj"], 2, "", "--height must be a finite number"),
    (["make", "cube", "--size=-inf", "-o", "x.obj"], 2, "", "--size must be a finite number"),
    (["make", "cube", "--size", "1e39", "-o", "x.obj"], 2, "", "--size must be between"),
    (["make", "cube", "--size", "1e-46", "-o", "x.obj"], 2, "", "--size must be between"),
    (
        ["make", "plane", "--subdivisions", "2147483647", "-o", "x.obj"],
        2,
        "",
        "quarvel: --subdivisions 2147483647 gives 4611686018427387904 vertices, more than the "
        "limit of 2147483647",
    ),
    (
        ["make", "sphere", "--segments", "100000", "--rings", "100000", "-o", "x.obj"],
        2,
        "",
        "--segments 100000 and --rings 100000 give 10000199999 vertices",
    ),
    (
        ["make", "cylinder", "--segments", "1000000000", "-o", "x.obj"],
        2,
        "",
        "--segments 1000000000 gives 4000000004 vertices, more than the limit",
    ),
    (
        ["make", "torus", "--main-segments", "65536", "--tube-segments", "65536", "-o", "x.obj"],
        2,
        "",
        "--main-segments 65536 and --tube-segments 65536 give",
    ),
    (["make", "cube", "-o", "x.dae"], 2, "", "unknown mesh format 'dae' for 'x.dae'"),
    (
        ["make", "cube", "-o", "{tmp}/no/such/folder/x.obj"],
        1,
        "",
        "{tmp}/no/such/folder/x.obj: No such file or directory",
    ),
    (["info", "{tmp}/good.obj"], 0, "validity            valid", ""),
    (["info", "{tmp}/bad.obj"], 1, "", "quarvel: {tmp}/bad.obj: line 1: "),
    (["info", "{tmp}/missing.obj"], 1, "", "quarvel: {tmp}/missing.obj: No such file"),
    (["info", "{tmp}/notes.txt"], 1, "", "unknown mesh format 'txt'"),
    (["info"], 2, "", "the following arguments are required: FILE"),
    (["convert", "{tmp}/good.obj", "{tmp}/good.dae"], 2, "", "unknown mesh format 'dae'"),
    (["convert", "{tmp}/good.obj", "{tmp}/good"], 2, "", "unknown mesh format '(none)'"),
    (["convert", "{tmp}/good.obj", "--to", "dae"], 2, "", "argument --to: invalid choice: 'dae'"),
    (["convert", "{tmp}/good.obj", "{tmp}/good.obj"], 0, "wrote {tmp}/good.obj: 1 object", ""),
    (["convert", "{tmp}/bad.obj", "{tmp}/out.ply"], 1, "", "{tmp}/bad.obj: line 1"),
    (["convert", "{tmp}/missing.obj", "{tmp}/out.ply"], 1, "", "missing.obj: No such file"),
    (["convert", "{tmp}/good.obj"], 2, "", "give an input file and an output file"),
    (["convert", "{tmp}/good.obj", "{tmp}/a.ply", "{tmp}/b.ply"], 2, "", "with --to FORMAT"),
    (["convert", "{tmp}", "{tmp}/out.ply"], 2, "", "is a folder: convert its files with --to"),
    (["convert", "{tmp}/good.obj", "--out", "{tmp}/o"], 2, "", "--out and --recursive need --to"),
    (["convert", "{tmp}/missing", "--to", "ply"], 1, "", "missing: No such file"),
    (["view"], 2, "", "the following arguments are required: FILE"),
]


@pytest.mark.parametrize(
    "args, code, out, err", CASES, ids=[" ".join(c[0]) or "(nothing)" for c in CASES]
)
def test_command_line(files, capsys, args, code, out, err):
    tmp = str(files)
    status = main([a.format(tmp=tmp) for a in args])
    captured = capsys.readouterr()
    assert status == code, captured.err
    assert out.format(tmp=tmp) in captured.out
    assert err.format(tmp=tmp) in captured.err
    assert "Traceback" not in captured.out + captured.err
    if code:
        assert len(captured.err.splitlines()) == 1, captured.err
        assert captured.err.startswith("quarvel")


@pytest.mark.parametrize("entry", ["module", "script"])
@pytest.mark.parametrize(
    "args, code, out, err",
    [
        ([], 0, "usage: quarvel", ""),
        (["--help"], 0, "commands:", ""),
        (["--version"], 0, f"quarvel {version('quarvel')}", ""),
        (
            ["make", "sphere", "--segments", "0", "-o", "x.obj"],
            2,
            "",
            "--segments must be at least 3",
        ),
        (["info", "bad.obj"], 1, "", "quarvel: bad.obj: line 1: "),
    ],
)
def test_entry_points(files, entry, args, code, out, err):
    if entry == "module":
        command = [sys.executable, "-m", "quarvel"]
    else:
        script = Path(sys.executable).parent / "quarvel"
        if not script.exists():
            pytest.skip("no quarvel console script beside this Python")
        command = [str(script)]
    result = subprocess.run(
        [*command, *args], capture_output=True, text=True, timeout=120, cwd=files
    )
    assert result.returncode == code, result.stderr
    assert out in result.stdout and err in result.stderr
    assert "Traceback" not in result.stderr
    assert len(result.stderr.splitlines()) == (1 if code else 0), result.stderr


def test_help_version_and_mistakes_do_not_import_the_package():
    # cli.py loaded on its own, outside the package: whatever it imports at
    # the top, or before a command runs, shows up in sys.modules
    code = f"""
import importlib.util, io, contextlib, sys
found = importlib.util.spec_from_file_location("lone_cli", {str(CLI_SOURCE)!r})
cli = importlib.util.module_from_spec(found)
found.loader.exec_module(cli)
for args in (["--help"], ["--version"], ["make", "--help"], ["info", "--help"],
             ["make", "sphere", "--rings", "1", "-o", "x.obj"], ["convert", "x.obj", "y.dae"]):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        cli.main(args)
heavy = sorted(m for m in sys.modules if m.split(".")[0] in ("numpy", "quarvel", "tqdm",
                                                              "_quarvel_core"))
print(heavy)
"""
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_the_version_is_the_distribution_s():
    assert cli.version() == version("quarvel")


def test_the_formats_named_before_import_are_the_registries():
    assert cli.READ_FORMATS == tuple(sorted(LOADERS))
    assert cli.WRITE_FORMATS == tuple(sorted(EXPORTERS))


@pytest.mark.parametrize(
    "shape, params, counts",
    [
        ("cube", ["--size", "2"], (24, 6)),
        ("plane", ["--size", "3", "--subdivisions", "4"], (25, 16)),
        (
            "sphere",
            ["--radius", "1", "--segments", "64", "--rings", "32"],
            (31 * 65 + 128, 64 * 32),
        ),
        ("cylinder", ["--segments", "5"], (24, 15)),
        ("cone", ["--height", "3"], (50, 32)),
        (
            "torus",
            [
                "--main-radius",
                "2",
                "--tube-radius",
                "0.5",
                "--main-segments",
                "4",
                "--tube-segments",
                "4",
            ],
            (25, 16),
        ),
    ],
)
def test_make_every_shape(tmp_path, capsys, shape, params, counts):
    out = tmp_path / f"{shape}.ply"
    assert main(["make", shape, *params, "-o", str(out)]) == 0
    mesh = qv.load(out)
    assert (mesh.vertex_count, mesh.face_count) == counts
    assert f"wrote {out}" in capsys.readouterr().out


@pytest.mark.parametrize(
    "shape, least",
    [
        ("sphere", ["--segments", "3", "--rings", "2"]),
        ("cylinder", ["--segments", "3"]),
        ("cone", ["--segments", "3"]),
        ("plane", ["--subdivisions", "1"]),
        ("torus", ["--main-segments", "3", "--tube-segments", "3"]),
    ],
)
def test_make_accepts_the_least_counts(tmp_path, capsys, shape, least):
    # the limits refuse what is degenerate, not the smallest proper shape
    out = tmp_path / f"{shape}.obj"
    assert main(["make", shape, *least, "-o", str(out)]) == 0
    assert qv.load(out).face_count > 0


def test_make_counts_match_the_generators():
    # the refusal of meshes too large for the core counts as the core builds
    for shape, (_, params, counts) in cli.SHAPES.items():
        kwargs = {p.name: (p.least + 2 if p.kind is int else 1.0) for p in params}
        mesh = getattr(qv, "create_" + shape)(**kwargs)
        assert counts(**kwargs) == (mesh.vertex_count, mesh.face_count), shape


def info_text(path, capsys):
    assert main(["info", str(path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    return {line[:20].strip(): line[20:] for line in lines}


def test_info_of_a_closed_mesh(tmp_path, capsys):
    path = qv.save(qv.create_torus(), tmp_path / "t.obj")
    info = info_text(path, capsys)
    assert info["objects"] == "1: Torus"
    assert (info["vertices"], info["faces"]) == ("561", "512")
    assert info["bounds"] == "(-1.4, -0.4, -1.4) to (1.4, 0.4, 1.4)"
    assert float(info["volume"]) == pytest.approx(qv.volume(qv.create_torus()), rel=1e-5)
    assert float(info["surface area"]) == pytest.approx(
        qv.surface_area(qv.create_torus()), rel=1e-5
    )
    assert (info["watertight"], info["winding consistent"]) == ("yes", "yes")
    assert (info["normals in file"], info["uvs in file"]) == ("yes", "yes")
    assert info["validity"] == "valid"


@pytest.mark.parametrize(
    "content, volume, watertight, winding",
    [
        (MISWOUND_CUBE, "none: wound inconsistently at 4 edges", "yes", "no"),
        (
            "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
            "none: open, 3 edges on its boundary",
            "no",
            "yes",
        ),
        ("v 0 0 0\nv 1 0 0\n", "none: no faces", "yes", "yes"),
    ],
)
def test_info_says_why_there_is_no_volume(tmp_path, capsys, content, volume, watertight, winding):
    path = tmp_path / "m.obj"
    path.write_text(content)
    info = info_text(path, capsys)
    assert info["volume"] == volume
    assert (info["watertight"], info["winding consistent"]) == (watertight, winding)
    assert (info["normals in file"], info["uvs in file"]) == ("no", "no")


def test_info_names_every_object(tmp_path, capsys):
    a, b = qv.create_cube(), qv.create_sphere()
    a.name, b.name = "Box", "Ball"
    path = qv.save([a, b], tmp_path / "two.obj")
    info = info_text(path, capsys)
    assert info["objects"] == "2: Box, Ball"
    assert info["vertices"] == str(a.vertex_count + b.vertex_count)


JSON_KEYS = [
    "file",
    "format",
    "objects",
    "vertices",
    "faces",
    "bounds",
    "surface_area",
    "volume",
    "no_volume_because",
    "watertight",
    "winding_consistent",
    "boundary_edges",
    "non_manifold_edges",
    "inconsistent_edges",
    "normals",
    "uvs",
    "valid",
    "validity",
    "invalid_entries",
    "degenerate_faces",
    "unused_vertices",
]


def test_info_json(tmp_path, capsys):
    a, b = qv.create_cube(2.0), qv.create_plane()
    path = qv.save([a, b], tmp_path / "two.obj")
    assert main(["info", "--json", str(path)]) == 0
    out = capsys.readouterr().out
    info = json.loads(out)
    assert list(info) == JSON_KEYS  # the order --help documents
    assert info["objects"] == ["Cube", "Plane"]
    assert info["vertices"] == 28 and info["faces"] == 7
    assert info["bounds"] == {"min": [-1.0, -1.0, -1.0], "max": [1.0, 1.0, 1.0]}
    assert info["surface_area"] == pytest.approx(24 + 4)
    assert info["volume"] is None and info["no_volume_because"].startswith("open")
    assert info["watertight"] is False and info["boundary_edges"] == 4
    assert info["valid"] is True and info["validity"] == "valid"
    # the same facts as the text form
    assert main(["info", str(path)]) == 0
    text = capsys.readouterr().out
    assert f"surface area        {info['surface_area']:.6g}" in text


def test_info_json_has_no_nan(tmp_path, capsys):
    path = tmp_path / "nan.obj"
    path.write_text("v nan 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    assert main(["info", "--json", str(path)]) == 0
    out = capsys.readouterr().out
    info = json.loads(out, parse_constant=lambda c: pytest.fail(f"{c} in the JSON"))
    assert info["bounds"] == {"min": [0.0, 0.0, 0.0], "max": [1.0, 1.0, 0.0]}


def test_convert_onto_itself_keeps_the_mesh(tmp_path, capsys):
    path = qv.save(qv.create_sphere(), tmp_path / "s.ply")
    before = path.read_bytes()
    assert main(["convert", str(path), str(path)]) == 0
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.ply"]  # no temporary left


def test_convert_keeps_objects_apart(tmp_path, capsys):
    a, b = qv.create_cube(), qv.create_torus()
    src = qv.save([a, b], tmp_path / "two.obj")
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        assert main(["convert", str(src), str(tmp_path / "two.glb")]) == 0
    out, err = capsys.readouterr()
    assert f"{a.face_count + b.face_count} faces of more than three corners were split" in err
    assert out == (
        f"wrote {tmp_path / 'two.glb'}: 2 objects, "
        f"{a.vertex_count + b.vertex_count} vertices, "
        f"{a.face_count + b.face_count} faces\n"
    )
    assert [m.name for m in qv.load_all(tmp_path / "two.glb")] == ["Cube", "Torus"]


@pytest.fixture
def folder(tmp_path):
    """Three meshes and a malformed file in a folder, one mesh in a subfolder,
    and a file that is no mesh."""
    src = tmp_path / "in"
    (src / "sub").mkdir(parents=True)
    qv.save(qv.create_cube(), src / "cube.obj")
    qv.save(qv.create_sphere(), src / "sphere.PLY")
    qv.save(qv.create_torus(), src / "torus.glb")
    qv.save(qv.create_cone(), src / "sub" / "cone.ply")
    (src / "broken.obj").write_text("f 1 2 3\n")
    (src / "readme.txt").write_text("hello\n")
    return src


def test_convert_a_folder(folder, capsys):
    out = folder.parent / "out"
    assert main(["convert", str(folder), "--to", "PLY", "--out", str(out)]) == 1
    captured = capsys.readouterr()
    assert captured.out == f"converted 3 of 4 files to PLY in {out}, 1 failed\n"
    [error] = captured.err.splitlines()
    assert error.startswith(f"quarvel: {folder / 'broken.obj'}: ")
    assert "vertex" in error  # the reason, from the reader
    assert sorted(p.name for p in out.iterdir()) == ["cube.ply", "sphere.ply", "torus.ply"]
    assert qv.load(out / "cube.ply").face_count == 6


def test_convert_a_folder_recursively_keeps_subfolders(folder, capsys):
    (folder / "broken.obj").unlink()
    out = folder.parent / "out"
    assert main(["convert", str(folder), "-r", "--to", "obj", "--out", str(out), "-q"]) == 0
    assert capsys.readouterr() == ("", "")
    assert (out / "sub" / "cone.obj").exists()
    assert qv.load(out / "sub" / "cone.obj").face_count == qv.create_cone().face_count


def test_convert_files_beside_themselves(folder, capsys):
    files = [str(folder / "cube.obj"), str(folder / "sub" / "cone.ply")]
    assert main(["convert", *files, "--to", "glb"]) == 0
    assert capsys.readouterr().out == "converted 2 of 2 files to GLB\n"
    assert (folder / "cube.glb").exists() and (folder / "sub" / "cone.glb").exists()


@pytest.mark.parametrize(
    "names, options, message",
    [
        # one name in two folders, flattened into one
        (["a/x.obj", "b/x.obj"], ["--out", "out", "--flatten"], "drop --flatten to keep"),
        # one stem in one folder
        (["a/x.obj", "a/x.stl"], ["--out", "out"], "convert one of them in a run of its own"),
        (["a/x.obj", "a/x.ply"], [], "which is also to be read"),  # x.obj would overwrite x.ply
        (["a/x.obj"], ["--flatten"], "--flatten needs --out"),
    ],
)
def test_convert_refuses_two_files_onto_one(tmp_path, capsys, monkeypatch, names, options, message):
    monkeypatch.chdir(tmp_path)
    for name in names:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        qv.save(qv.create_cube(), tmp_path / name)
    assert main(["convert", *names, "--to", "ply", *options]) == 2
    assert message in capsys.readouterr().err


def test_convert_keeps_the_folders_of_files_of_one_name(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ("models/a/x.obj", "models/b/x.obj", "models/b/y.obj"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        qv.save(qv.create_cube(), tmp_path / name)
    args = ["models/a/x.obj", "models/b/x.obj", "--to", "ply", "--out", "out", "-q"]
    assert main(["convert", *args]) == 0
    written = sorted(
        p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*.ply")
    )
    assert written == ["a/x.ply", "b/x.ply"]
    # files of one folder, and a flattened batch, go directly into --out
    assert (
        main(
            [
                "convert",
                "models/b/y.obj",
                "models/a/x.obj",
                "--to",
                "off",
                "--out",
                "flat",
                "--flatten",
                "-q",
            ]
        )
        == 0
    )
    assert sorted(p.name for p in (tmp_path / "flat").iterdir()) == ["x.off", "y.off"]


@pytest.mark.parametrize(
    "fmt, options, notes",
    [
        (
            "stl",
            [],
            [
                "texture coordinates: those of 26 vertices",
                "normals: those 26 vertices",
                "6 faces of more than three",
                "2 objects were joined into one (ASCII STL keeps",
            ],
        ),
        (
            "stl",
            ["--ascii"],
            ["texture coordinates", "vertex normals", "6 faces of more than three"],
        ),
        ("off", [], ["texture coordinates", "vertex normals", "2 objects were joined"]),
        ("ply", [], ["2 objects were joined"]),
        ("glb", [], ["6 faces of more than three corners were split"]),
        ("obj", [], []),
    ],
)
def test_convert_warns_of_what_the_format_drops(tmp_path, fmt, options, notes):
    cube = qv.create_cube()
    qv.set_uvs(cube, np.zeros((cube.vertex_count, 2), np.float32) + 0.5)
    line = build([(0, 0, 0), (1, 1, 1)], [[0, 1]], "Line")
    src = qv.save([cube, line], tmp_path / "in.obj")
    result = run("convert", str(src), str(tmp_path / f"out.{fmt}"), *options)
    assert result.returncode == 0
    got = [line for line in result.stderr.splitlines()]
    for note in notes:
        assert sum(note in g for g in got) == 1, (note, got)
    short = 0 if fmt == "obj" else 1  # the writers' own warning of the line
    assert len(got) == len(notes) + short, got


def test_convert_an_empty_folder(tmp_path, capsys):
    assert main(["convert", str(tmp_path), "--to", "ply"]) == 1
    assert "no mesh files" in capsys.readouterr().err


def test_a_warning_is_one_line(tmp_path):
    path = tmp_path / "short.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\nf 1 2 3\n")
    result = run("info", str(path))
    assert result.returncode == 0
    assert (
        result.stderr == f"quarvel: warning: {path}: skipped 1 faces with fewer than three "
        "corners\n"
    )


def test_batch_warnings_come_back_from_the_workers(tmp_path):
    path = tmp_path / "short.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\nf 1 2 3\n")
    result = run("convert", str(tmp_path), "--to", "ply")
    assert result.returncode == 0, result.stderr
    assert (
        result.stderr == f"quarvel: warning: {path}: skipped 1 faces with fewer than "
        "three corners\n"
    )


def test_view_passes_the_files_to_the_viewer(tmp_path, capsys, monkeypatch):
    calls = []

    class Viewer:
        @staticmethod
        def view_files(paths, open_browser=True, out=None):
            calls.append((paths, open_browser, out))
            return tmp_path / "view.html"

    monkeypatch.setitem(sys.modules, "quarvel.viewer", Viewer)
    assert main(["view", "a.obj", "b.ply", "--no-browser"]) == 0
    assert calls == [([Path("a.obj"), Path("b.ply")], False, None)]
    assert capsys.readouterr().out == f"{tmp_path / 'view.html'}\n"


def test_view_writes_a_page(files):
    pytest.importorskip("quarvel.viewer", reason="quarvel.viewer is not installed")
    result = run("view", "--no-browser", str(files / "good.obj"))
    assert result.returncode == 0, result.stderr
    page = Path(result.stdout.strip())
    assert page.suffix == ".html" and page.stat().st_size > 0


def test_view_of_a_malformed_file_is_one_line(files):
    pytest.importorskip("quarvel.viewer", reason="quarvel.viewer is not installed")
    result = run("view", "--no-browser", str(files / "bad.obj"))
    assert result.returncode == 1
    assert result.stderr.startswith(f"quarvel: {files / 'bad.obj'}: line 1")
    assert len(result.stderr.splitlines()) == 1


def test_demo_writes_scene_and_gallery(tmp_path):
    result = run("demo", "--out", str(tmp_path / "d"))
    assert result.returncode == 0, result.stderr
    for name in ("Cube", "Plane", "Sphere", "Cylinder", "Cone", "Torus", "Tower", "Joined"):
        assert name in result.stdout
    scene = qv.load(tmp_path / "d" / "scene.obj")
    assert scene.face_count > 2000
    png = (tmp_path / "d" / "gallery.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 20_000


def test_info_of_several_files(tmp_path, capsys):
    good = qv.save(qv.create_cube(), tmp_path / "cube.obj")
    bad = tmp_path / "bad.obj"
    bad.write_text("v 0 0 0\nf 1 2 3\n")
    other = qv.save(qv.create_torus(), tmp_path / "torus.ply")
    assert main(["info", str(good), str(bad), str(other)]) == 1
    out, err = capsys.readouterr()
    blocks = out.split("\n\n")
    assert [b.splitlines()[0] for b in blocks] == [
        f"file                {good}",
        f"file                {other}",
    ]
    assert err.startswith(f"quarvel: {bad}: line 2:") and err.count("\n") == 1
    assert main(["info", "--json", str(good), str(other)]) == 0
    reports = json.loads(capsys.readouterr().out)
    assert [r["objects"] for r in reports] == [["Cube"], ["Torus"]]


def test_view_writes_the_page_it_is_given(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    qv.save(qv.create_cube(), tmp_path / "cube.obj")
    assert main(["view", "--no-browser", "cube.obj", "-o", "pages/cube.html"]) == 1  # no folder
    capsys.readouterr()
    (tmp_path / "pages").mkdir()
    assert main(["view", "--no-browser", "cube.obj", "--output", "pages/cube.html"]) == 0
    assert capsys.readouterr().out == f"{tmp_path / 'pages' / 'cube.html'}\n"
    assert "<!DOCTYPE html>" in (tmp_path / "pages" / "cube.html").read_text()
