"""Memory that stays flat over many cycles, MemoryError that leaves the
interpreter alive and the mesh whole, and bad input at every boundary."""

import math
import os

import pytest
from conftest import run_python, snapshot

import _quarvel_core as qc

SANITIZED = bool(os.environ.get("QUARVEL_SANITIZED"))

LEAK_LOOP = """
import gc, tracemalloc
import _quarvel_core as qc, quarvel as qv

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4

def cycle(i):
    m = qc.create_cube(1.0) if i % 2 else qc.create_cylinder(1.0, 2.0, 5)
    m.extrude_face(0, 0.5)
    m.join(m, qc.Vector3(1, 0, 0))
    m.add_face(list(range(7)))
    v = m.vertices[3]
    p = v.position
    p.x += 1
    f = m.faces[-1]
    f.indices = list(range(9))
    m.clear()
    try:
        p.y
    except ReferenceError:
        pass
    try:
        m.add_face("bad")
    except TypeError:
        pass
    qv.to_numpy(qc.create_plane(1.0, 2))

for i in range(20000):  # warm up caches and free lists
    cycle(i)
gc.collect()
tracemalloc.start()
base_rss, (base_py, _) = rss_kb(), tracemalloc.get_traced_memory()
for i in range(CYCLES):
    cycle(i)
gc.collect()
grown_rss = rss_kb() - base_rss
grown_py = tracemalloc.get_traced_memory()[0] - base_py
print(grown_rss, grown_py)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_memory_stays_flat_over_many_cycles():
    result = run_python(LEAK_LOOP.replace("CYCLES", "200000"), timeout=600)
    assert result.returncode == 0, result.stderr
    grown_rss_kb, grown_py_bytes = map(int, result.stdout.split())
    # A leak of even one small record per cycle would be several megabytes.
    assert grown_rss_kb < 2048, f"resident size grew by {grown_rss_kb} kB"
    assert grown_py_bytes < 64 * 1024, f"Python allocations grew by {grown_py_bytes} bytes"


MEMORY_SCRIPT = """
import resource
import _quarvel_core as qc

def vm_kb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmSize"))

limit = (vm_kb() + 150 * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

# add_vertex: the append that cannot grow the storage changes nothing.
m = qc.Mesh("grow")
v = qc.Vector3(1, 2, 3)
count = 0
try:
    while True:
        m.add_vertex(v)
        count += 1
except MemoryError:
    pass
assert m.vertex_count == count, (m.vertex_count, count)
m.clear()
m.add_vertex(v)
assert m.vertices[0].index == 0

# join and extrude: whole vertices, and no face naming a missing vertex.
s = qc.create_sphere(1.0, 300, 300)
joined = qc.Mesh("joined")
try:
    for k in range(100):
        joined.join(s, qc.Vector3(k, 0, 0))
except MemoryError:
    pass
n = joined.vertex_count
assert n % s.vertex_count == 0
assert joined.face_count == n // s.vertex_count * s.face_count
try:
    while True:
        joined.extrude_face(0, 0.1)
except MemoryError:
    pass
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
import quarvel as qv
assert qv.validate(joined).invalid_entries == []
del joined
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
for make in (lambda: qc.create_sphere(1.0, 9000, 9000), lambda: qc.create_torus(1.0, 0.4, 9000, 9000),
             lambda: qc.create_plane(1.0, 9000)):
    try:
        make()
        raise SystemExit("no MemoryError")
    except MemoryError:
        pass
print("alive", qc.create_cube().vertex_count)
"""


@pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's shadow memory does not fit an address-space limit"
)
def test_memory_error_reaches_python_and_leaves_meshes_whole():
    result = run_python(MEMORY_SCRIPT, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "alive 8"


class RaisingIndex:
    def __index__(self):
        raise KeyError("index")

    def __float__(self):
        raise KeyError("float")


V = qc.Vector3(1, 2, 3)
BAD_CALLS = [
    # (description, call taking the mesh)
    ("add_vertex without argument", lambda m: m.add_vertex()),
    ("add_vertex with a tuple", lambda m: m.add_vertex((1, 2, 3))),
    ("add_vertex with a keyword", lambda m: m.add_vertex(arg0=V)),
    ("add_face with None", lambda m: m.add_face(None)),
    ("add_face with a raising item", lambda m: m.add_face([0, RaisingIndex()])),
    ("add_face with 2**31", lambda m: m.add_face([2**31])),
    ("add_face with -2**31 - 1", lambda m: m.add_face([-(2**31) - 1])),
    ("add_face with a dict", lambda m: m.add_face({0: 1})),
    ("calculate_normals with an argument", lambda m: m.calculate_normals(1)),
    ("translate with three numbers", lambda m: m.translate(1, 2, 3)),
    ("scale with a list", lambda m: m.scale([1, 1, 1])),
    ("rotate_x with a string", lambda m: m.rotate_x("1")),
    ("rotate_y with a raising float", lambda m: m.rotate_y(RaisingIndex())),
    ("rotate_z with None", lambda m: m.rotate_z(None)),
    ("extrude_face with a float index", lambda m: m.extrude_face(0.0, 1.0)),
    ("extrude_face with 2**31", lambda m: m.extrude_face(2**31, 1.0)),
    ("extrude_face with a raising index", lambda m: m.extrude_face(RaisingIndex(), 1.0)),
    ("extrude_face with keywords", lambda m: m.extrude_face(face_index=0, distance=1.0)),
    ("scale_face with too many arguments", lambda m: m.scale_face(0, 1.0, 2.0)),
    ("translate_face with None", lambda m: m.translate_face(0, None)),
    ("join with a list", lambda m: m.join([], V)),
    ("join with one argument", lambda m: m.join(m)),
    ("clear with an argument", lambda m: m.clear(0)),
    ("vertex index of 2**31", lambda m: setattr(m.vertices[0], "index", 2**31)),
    ("vertex index of a raising object", lambda m: setattr(m.vertices[0], "index", RaisingIndex())),
    ("face indices of a string", lambda m: setattr(m.faces[0], "indices", "012")),
    ("name of an int", lambda m: setattr(m, "name", 5)),
    ("vector component of None", lambda m: setattr(m.vertices[0].position, "x", None)),
    ("vector times a vector", lambda m: m.vertices[0].position * V),
]


@pytest.mark.parametrize("what, call", BAD_CALLS, ids=[b[0] for b in BAD_CALLS])
def test_bad_input_raises_type_error_and_changes_nothing(what, call):
    mesh = qc.create_cube()
    before = snapshot(mesh)
    with pytest.raises(TypeError):
        call(mesh)
    assert snapshot(mesh) == before


@pytest.mark.parametrize(
    "func, args, kwargs",
    [
        (qc.create_cube, ("1",), {}),
        (qc.create_cube, (), {"edge": 1.0}),
        (qc.create_sphere, (1.0, 2**31), {}),
        (qc.create_sphere, (1.0,), {"segments": 8.0}),
        (qc.create_cylinder, (1.0, 2.0, 8, 9), {}),
        (qc.create_torus, (), {"tube_segments": RaisingIndex()}),
        (qc.create_plane, (None,), {}),
        (qc.Mesh, (), {}),
        (qc.Mesh, ("a",), {"name": "b"}),
        (qc.Vector3, (1, 2, RaisingIndex()), {}),
    ],
)
def test_bad_input_to_functions_and_constructors(func, args, kwargs):
    with pytest.raises(TypeError):
        func(*args, **kwargs)


@pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's operator new ends the process instead of throwing"
)
@pytest.mark.parametrize("seq", [range(2**40), range(2**62)])
def test_huge_sequences_fail_fast_and_change_nothing(seq):
    mesh = qc.create_cube()
    with pytest.raises((MemoryError, ValueError)):
        mesh.add_face(seq)
    assert mesh.face_count == 6


def test_special_floats_flow_through_without_error():
    mesh = qc.create_cube()
    for value in (math.inf, -math.inf, math.nan, 1e300):
        mesh.translate(qc.Vector3(value, 0, 0))
        mesh.rotate_y(value)
        mesh.scale_face(0, value)
        mesh.extrude_face(1, value)
    assert mesh.vertex_count == 8 + 4 * 4 and mesh.face_count == 6 + 4 * 4


class ClearingSequence:
    """A sequence whose items clear the mesh while the call converts them."""

    def __init__(self, mesh):
        self.mesh = mesh

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        self.mesh.clear()
        return i


class ClearingIndex:
    def __init__(self, mesh):
        self.mesh = mesh

    def __index__(self):
        self.mesh.clear()
        return 0


def test_python_code_run_by_argument_conversion_cannot_leave_stale_records():
    mesh = qc.create_cube()
    face = mesh.faces[0]
    with pytest.raises(ReferenceError):
        face.indices = ClearingSequence(mesh)  # the face is gone once converted
    mesh = qc.create_cube()
    mesh.add_face(ClearingSequence(mesh))
    assert (mesh.vertex_count, mesh.face_count) == (0, 1)
    mesh = qc.create_cube()
    mesh.extrude_face(ClearingIndex(mesh), 1.0)  # face 0 no longer exists: a no-op
    assert (mesh.vertex_count, mesh.face_count) == (0, 0)
    mesh = qc.create_cube()
    vertex = mesh.vertices[2]
    with pytest.raises(ReferenceError):
        vertex.index = ClearingIndex(mesh)
