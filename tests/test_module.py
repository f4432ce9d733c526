"""The module entry, its registration order and the binding conventions."""

import pathlib
import shutil
import subprocess

import pytest
from conftest import run_python

import _quarvel_core as qc

CLASS_MEMBERS = {
    "Vector3": [
        "__init__",
        "x",
        "y",
        "z",
        "length",
        "normalize",
        "__add__",
        "__sub__",
        "__mul__",
        "__repr__",
    ],
    "Vertex": ["position", "normal", "uv", "index"],
    "Face": ["indices", "normal"],
    "Mesh": [
        "__init__",
        "name",
        "add_vertex",
        "add_face",
        "calculate_normals",
        "clear",
        "translate",
        "scale",
        "rotate_x",
        "rotate_y",
        "rotate_z",
        "extrude_face",
        "scale_face",
        "translate_face",
        "join",
        "vertex_count",
        "face_count",
        "vertices",
        "faces",
    ],
}
MODULE_NAMES = [
    "Vector3",
    "Vertex",
    "Face",
    "Mesh",
    "create_cube",
    "create_sphere",
    "create_cylinder",
    "create_cone",
    "create_torus",
    "create_plane",
]


def test_module_names_and_order_follow_the_registration_table():
    public = [n for n in vars(qc) if not n.startswith("__")]
    assert public == MODULE_NAMES
    assert qc.__doc__ == "Quarvel Core C++ Module"
    for cls, members in CLASS_MEMBERS.items():
        own = [n for n in vars(getattr(qc, cls)) if n in members or not n.startswith("_")]
        assert own == members, cls


@pytest.mark.parametrize("cls", ["Vector3", "Vertex", "Face", "Mesh"])
def test_classes_are_named_for_the_module(cls):
    t = getattr(qc, cls)
    assert t.__module__ == "_quarvel_core"
    assert t.__qualname__ == cls
    assert repr(t) == f"<class '_quarvel_core.{cls}'>"
    assert t.__doc__ is None

    class Sub(t):  # Python code may subclass every class
        pass


SIGNATURES = [
    (
        qc.Vector3.__init__,
        "__init__(self: _quarvel_core.Vector3, arg0: float, arg1: float, arg2: float) -> None\n",
    ),
    (qc.Vector3.length, "length(self: _quarvel_core.Vector3) -> float\n"),
    (qc.Vector3.normalize, "normalize(self: _quarvel_core.Vector3) -> None\n"),
    (
        qc.Vector3.__add__,
        "__add__(self: _quarvel_core.Vector3, arg0: _quarvel_core.Vector3) -> _quarvel_core.Vector3\n",
    ),
    (
        qc.Vector3.__mul__,
        "__mul__(self: _quarvel_core.Vector3, arg0: float) -> _quarvel_core.Vector3\n",
    ),
    (qc.Vector3.__repr__, "__repr__(self: _quarvel_core.Vector3) -> str\n"),
    (qc.Vector3.x.fget, "(self: _quarvel_core.Vector3) -> float\n"),
    (qc.Vector3.x.fset, "(self: _quarvel_core.Vector3, arg0: float) -> None\n"),
    (qc.Vertex.position.fget, "(self: _quarvel_core.Vertex) -> _quarvel_core.Vector3\n"),
    (qc.Vertex.uv.fset, "(self: _quarvel_core.Vertex, arg0: _quarvel_core.Vector3) -> None\n"),
    (qc.Vertex.index.fset, "(self: _quarvel_core.Vertex, arg0: int) -> None\n"),
    (qc.Face.indices.fget, "(self: _quarvel_core.Face) -> List[int]\n"),
    (qc.Face.indices.fset, "(self: _quarvel_core.Face, arg0: List[int]) -> None\n"),
    (qc.Face.normal.fget, "(self: _quarvel_core.Face) -> _quarvel_core.Vector3\n"),
    (qc.Mesh.__init__, "__init__(self: _quarvel_core.Mesh, arg0: str) -> None\n"),
    (qc.Mesh.name.fget, "(self: _quarvel_core.Mesh) -> str\n"),
    (
        qc.Mesh.add_vertex,
        "add_vertex(self: _quarvel_core.Mesh, arg0: _quarvel_core.Vector3) -> None\n",
    ),
    (qc.Mesh.add_face, "add_face(self: _quarvel_core.Mesh, arg0: List[int]) -> None\n"),
    (qc.Mesh.clear, "clear(self: _quarvel_core.Mesh) -> None\n"),
    (
        qc.Mesh.join,
        "join(self: _quarvel_core.Mesh, arg0: _quarvel_core.Mesh, arg1: _quarvel_core.Vector3) -> None\n",
    ),
    (qc.Mesh.vertex_count.fget, "(arg0: _quarvel_core.Mesh) -> int\n"),
    (qc.Mesh.face_count.fget, "(arg0: _quarvel_core.Mesh) -> int\n"),
    (qc.Mesh.vertices.fget, "(self: _quarvel_core.Mesh) -> List[_quarvel_core.Vertex]\n"),
    (qc.Mesh.faces.fget, "(self: _quarvel_core.Mesh) -> List[_quarvel_core.Face]\n"),
    (
        qc.create_cube,
        "create_cube(size: float = 1.0) -> _quarvel_core.Mesh\n\nCreate a cube mesh\n",
    ),
]


@pytest.mark.parametrize("func, doc", SIGNATURES)
def test_rendered_signatures(func, doc):
    assert func.__doc__ == doc


def test_properties_have_empty_docstrings_and_no_deleter():
    assert qc.Vertex.position.__doc__ == ""
    v = qc.Vector3(1, 2, 3)
    with pytest.raises(AttributeError):
        del v.x
    with pytest.raises(AttributeError):
        v.w = 1
    mesh = qc.Mesh("m")
    for prop in ("vertex_count", "face_count", "vertices", "faces"):
        with pytest.raises(AttributeError):
            setattr(mesh, prop, 0)


def test_constructors():
    for cls in ("Vertex", "Face"):
        with pytest.raises(TypeError) as e:
            getattr(qc, cls)()
        assert str(e.value) == f"_quarvel_core.{cls}: No constructor defined!"
    # A second __init__ does nothing, on every kind of Vector3 and on a Mesh.
    mesh = qc.create_cube()
    for v in (qc.Vector3(1, 2, 3), qc.Vector3(1, 2, 3) * 1.0, mesh.vertices[0].position):
        before = (v.x, v.y, v.z)
        assert v.__init__(4, 5, 6) is None
        assert (v.x, v.y, v.z) == before
    assert mesh.vertices[0].position.x == -0.5
    assert mesh.__init__("other") is None and mesh.name == "Cube"


def test_argument_error_texts():
    mesh = qc.Mesh("m")
    with pytest.raises(TypeError) as e:
        mesh.rotate_x(angle=0.5)
    assert str(e.value) == (
        "rotate_x(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: _quarvel_core.Mesh, arg0: float) -> None\n\n"
        f"Invoked with: {mesh!r}; kwargs: angle=0.5"
    )
    with pytest.raises(TypeError) as e:
        qc.Vector3(1, 2)
    assert str(e.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. _quarvel_core.Vector3(arg0: float, arg1: float, arg2: float)\n\n"
        "Invoked with: 1, 2"
    )
    with pytest.raises(TypeError) as e:
        qc.create_plane("2", subdivisions=None)
    assert str(e.value).startswith("create_plane(): incompatible function arguments.")
    assert str(e.value).endswith("Invoked with: '2'; kwargs: subdivisions=None")


class Idx:
    def __index__(self):
        return 3


class Flt:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, 1),
        (Idx(), 3),
        (-(2**31), -(2**31)),
        (2**31 - 1, 2**31 - 1),
        (2.0, TypeError),
        (2**31, TypeError),
        (-(2**31) - 1, TypeError),
        ("2", TypeError),
        (None, TypeError),
        (2**70, TypeError),
    ],
)
def test_int_conversion(value, expected):
    v = qc.Mesh("m")
    v.add_vertex(qc.Vector3(0, 0, 0))
    vert = v.vertices[0]
    if expected is TypeError:
        with pytest.raises(TypeError):
            vert.index = value
        assert vert.index == 0
    else:
        vert.index = value
        assert vert.index == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, 2.0),
        (True, 1.0),
        (Flt(), 2.5),
        (Idx(), 3.0),
        (0.1, 0.10000000149011612),
        (1e39, float("inf")),
        (-1e39, float("-inf")),
        (1e-50, 0.0),
        ("2.0", TypeError),
        (None, TypeError),
        (2 + 0j, TypeError),
    ],
)
def test_float_conversion(value, expected):
    v = qc.Vector3(7, 7, 7)
    if expected is TypeError:
        with pytest.raises(TypeError):
            v.x = value
        assert v.x == 7
    else:
        v.x = value
        assert v.x == expected


def test_module_functions_take_keywords_and_defaults():
    assert qc.create_sphere(rings=8).vertex_count == 9 * 17
    assert qc.create_torus(tube_segments=2, main_segments=1).vertex_count == 6
    mesh = qc.Mesh("m")
    mesh.rotate_x(0.5)
    with pytest.raises(TypeError):
        mesh.rotate_x(angle=0.5)


# Every method called through its class with None as the instance, and every
# class-typed parameter given None, must raise TypeError and not crash.
NONE_CALLS = """
import _quarvel_core as q
m = q.create_cube(); v = q.Vector3(1, 2, 3)
calls = [
    lambda: q.Vector3.length(None), lambda: q.Vector3.normalize(None),
    lambda: q.Vector3.__add__(None, v), lambda: q.Vector3.__repr__(None),
    lambda: q.Vector3.x.fget(None), lambda: q.Vector3.x.fset(None, 1.0),
    lambda: q.Vertex.position.fget(None), lambda: q.Vertex.index.fset(None, 1),
    lambda: q.Face.indices.fget(None), lambda: q.Face.normal.fset(None, v),
    lambda: q.Mesh.clear(None), lambda: q.Mesh.calculate_normals(None),
    lambda: q.Mesh.add_vertex(None, v), lambda: q.Mesh.add_face(None, [0]),
    lambda: q.Mesh.name.fget(None), lambda: q.Mesh.vertex_count.fget(None),
    lambda: q.Mesh.vertices.fget(None), lambda: q.Mesh.rotate_x(None, 1.0),
    lambda: q.Mesh.join(None, m, v), lambda: q.Mesh.extrude_face(None, 0, 1.0),
    lambda: m.join(None, v), lambda: m.join(m, None), lambda: m.translate(None),
    lambda: m.add_vertex(None), lambda: v + None, lambda: m.vertices[0].__setattr__("position", None),
    lambda: q.Mesh.__init__(None, "x"),
    # instances made by __new__ without __init__ hold no object
    lambda: q.Mesh.__new__(q.Mesh).vertex_count, lambda: q.Mesh.__new__(q.Mesh).clear(),
    lambda: q.Vector3.__new__(q.Vector3).length(), lambda: q.Vertex.__new__(q.Vertex).position,
    lambda: q.Face.__new__(q.Face).indices, lambda: m.join(q.Mesh.__new__(q.Mesh), v),
    lambda: m.translate(q.Vector3.__new__(q.Vector3)),
]
for i, call in enumerate(calls):
    try:
        call()
    except TypeError:
        continue
    raise SystemExit(f"call {i} did not raise TypeError")
assert m.vertex_count == 8 and m.face_count == 6
print("ok")
"""


def test_none_and_empty_instances_are_refused_without_crashing():
    result = run_python(NONE_CALLS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_leaves_the_floating_point_environment_alone():
    result = run_python("""
        import _quarvel_core as q
        q.create_sphere(1.0, 8, 8)
        tiny = 5e-324
        assert tiny * 1.0 != 0.0, "flush-to-zero is on"
        assert 1e-310 / 2 != 0.0
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    so = pathlib.Path(qc.__file__)
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__quarvel_core"]
