"""The package as a module: what `import quarvel` binds, what it costs, and
that functions using it travel to other processes like any other."""

import pickle
from concurrent.futures import ProcessPoolExecutor

import cloudpickle
import pytest
from conftest import run_python

import quarvel as qv


def _interactive(source: str, **names):
    """A function defined as in a notebook or a REPL: in __main__, where
    cloudpickle sends it by value with the globals it uses."""
    scope = {"__name__": "__main__", **names}
    exec(source, scope)
    return scope["f"]


def test_functions_using_the_package_pickle_by_value():
    f = _interactive("def f(n):\n    return qv.create_torus(1.0, 0.3, n, n).vertex_count", qv=qv)
    data = cloudpickle.dumps(f)
    assert cloudpickle.loads(data)(4) == 25
    # and run in another process, which imports quarvel by name
    with ProcessPoolExecutor(1) as pool:
        assert pool.submit(_call_pickled, data, 8).result() == 81


def _call_pickled(data, *args):
    return cloudpickle.loads(data)(*args)


@pytest.mark.parametrize(
    "expression, expected",
    [
        ("qv.batch.map_files.__module__", "quarvel.batch"),
        ("qv.exchange.MeshFileError.__name__", "MeshFileError"),
        ("qv.viewer.show.__name__", "show"),
        ("qv.render.Camera.__name__", "Camera"),
        ("qv.Camera.__name__", "Camera"),
        ("'numpy' in sys.modules", False),  # importing the package stays cheap
    ],
)
def test_submodules_are_reachable_from_the_package(expression, expected):
    result = run_python(f"import sys, quarvel as qv\nprint(repr({expression}))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr(expected)


def test_dir_lists_only_public_names():
    names = dir(qv)
    assert not [n for n in names if n.startswith("_")]
    assert {"importlib", "sys", "types", "TYPE_CHECKING"}.isdisjoint(names)
    assert set(qv.__all__) <= set(names) and {"batch", "exchange", "render"} <= set(names)


def test_render_is_the_module_and_still_draws(tmp_path):
    import inspect

    import quarvel.render as module

    assert module is qv.render and module.Camera is qv.Camera
    assert "camera" in inspect.signature(qv.render).parameters
    out = qv.render(qv.create_cube(), tmp_path / "cube.png", size=(32, 24))
    assert out.read_bytes().startswith(b"\x89PNG")
    assert pickle.loads(pickle.dumps(qv.render)) is module
    assert cloudpickle.loads(cloudpickle.dumps(qv.render)) is module
