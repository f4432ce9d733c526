import math
import os
import subprocess
import sys
import textwrap

import pytest

import _quarvel_core as qc


def run_python(code: str, *, timeout: float = 120, env: dict | None = None):
    """Runs `code` in a fresh interpreter, so that a crash fails one test."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
    )


def xyz(v):
    return (v.x, v.y, v.z)


def approx_xyz(v, expected, abs=1e-6):
    assert xyz(v) == pytest.approx(expected, abs=abs)


def build(positions, faces, name="Test"):
    """A mesh with the given vertex positions and face lists, no normals."""
    mesh = qc.Mesh(name)
    for p in positions:
        mesh.add_vertex(qc.Vector3(*p))
    for f in faces:
        mesh.add_face(f)
    return mesh


def snapshot(mesh):
    """Everything a mesh holds, as plain values."""
    return (
        mesh.name,
        [(xyz(v.position), xyz(v.normal), xyz(v.uv), v.index) for v in mesh.vertices],
        [(f.indices, xyz(f.normal)) for f in mesh.faces],
    )


def same_floats(a, b):
    """Equality that treats NaN as equal to NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_floats(x, y) for x, y in zip(a, b))
    return a == b


@pytest.fixture
def square():
    """One square face over the unit square, normals computed."""
    mesh = build([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2, 3]], "Square")
    mesh.calculate_normals()
    return mesh


def pytest_report_header(config):
    import quarvel  # noqa: F401  (loads the helper)

    return (
        f"_quarvel_core: {qc.__file__}\nquarvel._arrays: {sys.modules['quarvel._arrays'].__file__}"
    )


if os.environ.get("QUARVEL_SANITIZED") and "build-asan" not in qc.__file__:
    raise RuntimeError(f"the sanitizer run imported an uninstrumented module: {qc.__file__}")


def fresh_shadow(mesh):
    """The shadow index made afresh, whatever the mesh keeps."""
    import quarvel as qv

    kept = vars(mesh).pop("_surface", None)
    try:
        return qv.shadow_index(mesh)
    finally:
        if kept is not None:
            vars(mesh)["_surface"] = kept
