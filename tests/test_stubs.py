"""The type stubs match the built module, so they cannot drift."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _quarvel_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "python" / "stubs" / "_quarvel_core.pyi"

pytest.importorskip("mypy")


def test_stubtest_passes():
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "_quarvel_core",
            "--allowlist",
            str(ROOT / "tests" / "stubtest-allowlist.txt"),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "MYPYPATH": str(STUB.parent)},
        cwd=ROOT / "tests",
    )
    assert result.returncode == 0, result.stdout + result.stderr


def _stub_params(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    return names, defaults


def _runtime_params(doc):
    sig = doc.splitlines()[0]
    inner = sig[sig.index("(") + 1 : sig.rindex(") ->")]
    names, defaults = [], []
    for part in filter(None, (p.strip() for p in inner.split(", "))):
        name, rest = part.split(":", 1)
        names.append(name)
        if " = " in rest:
            defaults.append(
                float(rest.split(" = ")[1]) if "." in rest else int(rest.split(" = ")[1])
            )
    return names, defaults


def test_stub_signatures_follow_the_rendered_ones():
    tree = ast.parse(STUB.read_text())
    checked = 0
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert _stub_params(node) == _runtime_params(getattr(qc, node.name).__doc__), node.name
            checked += 1
        elif isinstance(node, ast.ClassDef):
            cls = getattr(qc, node.name)
            for item in node.body:
                if not isinstance(item, ast.FunctionDef) or item.decorator_list:
                    continue  # properties are checked by stubtest
                if item.name == "__init__" and node.name in ("Vertex", "Face"):
                    continue  # no constructor: the stub takes anything, the call raises
                names, _ = _stub_params(item)
                rt_names, _ = _runtime_params(getattr(cls, item.name).__doc__)
                assert names == rt_names, f"{node.name}.{item.name}"
                checked += 1
    assert checked >= 25


def test_mypy_sees_the_types_of_an_installed_package(tmp_path):
    # Run where no project configuration points mypy at python/stubs: only
    # what the installed wheel ships is found.
    (tmp_path / "use.py").write_text(
        "import _quarvel_core\n"
        "import quarvel as qv\n"
        "m = qv.load('x.obj')\n"
        "reveal_type(m)\n"
        "reveal_type(qv.load_all('x.obj'))\n"
        "reveal_type(qv.weld(m))\n"
        "reveal_type(qv.from_numpy([[0, 0, 0]], []))\n"
        "reveal_type(m.vertices[0].position)\n"
        "m.calculate_normalz()\n"
        "_quarvel_core.create_cube(1.0).vertex_countt\n"
    )
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            "use.py",
        ],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
    )
    out = result.stdout + result.stderr
    revealed = re.findall(r'Revealed type is "([^"]+)"', out)
    assert [t.removeprefix("builtins.") for t in revealed] == [
        "quarvel.mesh.Mesh",
        "list[quarvel.mesh.Mesh]",
        "quarvel.mesh.Mesh",
        "quarvel.mesh.Mesh",
        "_quarvel_core.Vector3",
    ], out
    assert 'use.py:9: error: "Mesh" has no attribute "calculate_normalz"' in out
    assert 'use.py:10: error: "Mesh" has no attribute "vertex_countt"' in out
    assert "Found 2 errors" in out
