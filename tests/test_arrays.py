"""quarvel's bulk arrays: shapes, dtypes, refusals and round trips."""

import numpy as np
import pytest
from conftest import build, snapshot, xyz

import _quarvel_core as qc
import quarvel as qv


def test_to_numpy_copies_every_field():
    mesh = build([(1, 2, 3), (4, 5, 6), (7, 8, 9)], [[0, 1, 2], [2, 1], list(range(3)) * 3])
    mesh.calculate_normals()
    mesh.vertices[1].uv = qv.Vector3(0.5, 0.25, 0)
    a = qv.to_numpy(mesh)
    assert a.positions.dtype == a.normals.dtype == a.uvs.dtype == np.float32
    assert a.positions.shape == (3, 3)
    assert a.positions.tolist() == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    assert a.normals.tolist() == [list(xyz(v.normal)) for v in mesh.vertices]
    assert a.uvs[1].tolist() == [0.5, 0.25, 0]
    assert a.face_indices.dtype == np.int32 and a.face_offsets.dtype == np.int64
    assert a.face_offsets.tolist() == [0, 3, 5, 14]
    assert a.face_indices.tolist() == [0, 1, 2, 2, 1] + [0, 1, 2] * 3
    with pytest.raises(ValueError, match="between 2 and 9 entries"):
        a.face_array()
    a.positions[0] = 100  # a copy: the mesh is not touched
    assert xyz(mesh.vertices[0].position) == (1, 2, 3)


def test_face_array_and_empty_meshes():
    a = qv.to_numpy(qc.create_cube())
    assert a.face_array().shape == (6, 4) and a.face_array()[5].tolist() == [3, 2, 6, 7]
    e = qv.to_numpy(qv.Mesh("empty"))
    assert e.positions.shape == (0, 3) and e.face_offsets.tolist() == [0]
    assert e.face_array().shape == (0, 0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16, np.int32])
def test_setters_write_back(dtype):
    mesh = qc.create_cube()
    new = (np.arange(24).reshape(8, 3) * 0.5).astype(dtype)
    for setter, attr in (
        (qv.set_positions, "position"),
        (qv.set_normals, "normal"),
        (qv.set_uvs, "uv"),
    ):
        setter(mesh, new)
        assert [list(xyz(getattr(v, attr))) for v in mesh.vertices] == new.astype(
            np.float32
        ).tolist()
    qv.set_positions(mesh, np.asfortranarray(new[::-1]))  # any layout converts
    assert xyz(mesh.vertices[0].position) == tuple(new[-1].astype(float))


@pytest.mark.parametrize(
    "bad, error, text",
    [
        (np.zeros((7, 3)), ValueError, r"expected an array of shape \(8, 3\), got shape \(7, 3\)"),
        (np.zeros((8, 2)), ValueError, r"shape \(8, 3\)"),
        (np.zeros(24), ValueError, r"got shape \(24,\)"),
        (np.zeros((8, 3), complex), TypeError, "float array"),
        ([["a"] * 3] * 8, TypeError, "float array"),
    ],
)
def test_setters_refuse_and_change_nothing(bad, error, text):
    mesh = qc.create_cube()
    before = snapshot(mesh)
    with pytest.raises(error, match=text):
        qv.set_positions(mesh, bad)
    assert snapshot(mesh) == before
    with pytest.raises(TypeError):
        qv.to_numpy("not a mesh")


def test_a_mesh_that_was_never_initialised_is_refused():
    empty = qv.Mesh.__new__(qv.Mesh)
    for call in (lambda: qv.to_numpy(empty), lambda: qv.set_positions(empty, [])):
        with pytest.raises(TypeError):
            call()
    from quarvel import _arrays

    with pytest.raises(TypeError, match="never ran"):
        _arrays.snapshot(empty)


def test_from_numpy_round_trips():
    for src in (
        qv.create_sphere(1.0, 12, 8),
        qv.create_cylinder(1.0, 2.0, 7),
        build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2], [2, 1], [0], []]),
    ):
        src.calculate_normals()
        a = qv.to_numpy(src)
        mesh = qv.from_numpy(a.positions, qv.Polygons(a.face_indices, a.face_offsets), src.name)
        s1, s2 = snapshot(src), snapshot(mesh)
        assert s1[0] == s2[0] and s1[2] == s2[2]
        assert [v[:2] for v in s1[1]] == [v[:2] for v in s2[1]]  # positions and normals
    mesh = qv.from_numpy(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float64), [[0, 1, 2]])
    assert mesh.name == "Mesh" and xyz(mesh.faces[0].normal) == (0, 0, 1)


@pytest.mark.parametrize(
    "faces, error, text",
    [
        ([[0, 1, 3]], ValueError, "face 0 names vertex 3, but there are 3 positions"),
        ([[0, 1, -1]], ValueError, "names vertex -1"),
        (qv.Polygons(np.array([0, 1, 2]), np.array([0, 2])), ValueError, "end at the number of"),
        (qv.Polygons(np.array([0, 1, 2]), np.array([0, 2, 1, 3])), ValueError, "must not decrease"),
        (np.array([0, 1, 2]), ValueError, "expected an"),
        ([[0.0, 1.0, 2.0]], TypeError, "integers"),
        ([[0, 1, 2**40]], ValueError, "32-bit"),
    ],
)
def test_from_numpy_refusals(faces, error, text):
    with pytest.raises(error, match=text):
        qv.from_numpy(np.zeros((3, 3)), faces)


def test_package_reexports_the_core_and_imports_peers_lazily():
    import _quarvel_core

    assert qv.Vector3 is _quarvel_core.Vector3 and issubclass(qv.Mesh, _quarvel_core.Mesh)
    assert set(qv.__all__) <= set(dir(qv))
    from conftest import run_python

    result = run_python(
        "import sys, quarvel; print(sorted(m for m in ('matplotlib', 'trimesh', "
        "'pyvista') if m in sys.modules))"
    )
    assert result.stdout.strip() == "[]", result.stderr


def test_a_pair_of_faces_is_two_faces_and_polygons_are_explicit():
    positions = np.zeros((5, 3))
    mesh = qv.from_numpy(positions, ((4, 0, 1), (0, 1, 2, 3)))
    assert [f.indices for f in mesh.faces] == [[4, 0, 1], [0, 1, 2, 3]]
    mesh = qv.from_numpy(positions, qv.Polygons([4, 0, 1, 0, 1, 2, 3], [0, 3, 7]))
    assert [f.indices for f in mesh.faces] == [[4, 0, 1], [0, 1, 2, 3]]
    with pytest.raises(TypeError, match="sequence of faces, got int"):
        qv.from_numpy(positions, 3)


class _Meddling:
    """A buffer whose export changes the mesh first: the helper must take
    the mesh's sizes only after it holds every buffer."""

    def __init__(self, mesh, data, action):
        self.mesh, self.data, self.action = mesh, data, action

    def __buffer__(self, flags):
        self.action(self.mesh)
        return memoryview(self.data)


@pytest.mark.parametrize(
    "action",
    [
        lambda m: m.clear(),
        lambda m: [m.add_vertex(qv.Vector3(1, 1, 1)) for _ in range(100)],
    ],
)
def test_a_buffer_that_changes_the_mesh_while_exported_is_refused_cleanly(action):
    mesh = qv.create_sphere(1.0, 8, 4)
    data = np.ones((mesh.vertex_count, 3), np.float32)
    with pytest.raises(ValueError, match="vertex array: expected"):
        qv.arrays._arrays.write_field(mesh, 0, _Meddling(mesh, data, action))
    assert np.isfinite(qv.to_numpy(mesh).positions).all()


def test_snapshots_are_whole_while_another_thread_edits():
    import threading

    mesh = qv.create_sphere(1.0, 16, 8)
    stop = threading.Event()

    def edit():
        while not stop.is_set():
            n = mesh.vertex_count
            mesh.add_vertex(qv.Vector3(0, 0, 0))
            mesh.add_face([n, 0, 1])
            if mesh.vertex_count > 2000:
                mesh.clear()
                mesh.join(qv.create_cube(), qv.Vector3(0, 0, 0))

    worker = threading.Thread(target=edit)
    worker.start()
    try:
        for _ in range(300):
            a = qv.to_numpy(mesh)
            assert a.face_offsets[-1] == len(a.face_indices)
            assert len(a.positions) == len(a.normals) == len(a.uvs)
            assert a.face_indices.max(initial=-1) < len(a.positions)
    finally:
        stop.set()
        worker.join()
