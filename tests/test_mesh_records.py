"""Vertex, Face and Mesh: appending, clearing, names and the views."""

import gc

import pytest
from conftest import build, xyz

import _quarvel_core as qc


def test_new_mesh_is_empty_and_named():
    m = qc.Mesh("Thing")
    assert (m.name, m.vertex_count, m.face_count, m.vertices, m.faces) == ("Thing", 0, 0, [], [])


def test_add_vertex_sets_index_and_zero_normal_and_uv():
    m = build([(1, 2, 3), (4, 5, 6), (-1, -2, -3)], [])
    got = [(xyz(v.position), xyz(v.normal), xyz(v.uv), v.index) for v in m.vertices]
    assert got == [
        ((1, 2, 3), (0, 0, 0), (0, 0, 0), 0),
        ((4, 5, 6), (0, 0, 0), (0, 0, 0), 1),
        ((-1, -2, -3), (0, 0, 0), (0, 0, 0), 2),
    ]


@pytest.mark.parametrize(
    "indices, stored",
    [
        ([0, 1, 2], [0, 1, 2]),
        ((0, 1, 2), [0, 1, 2]),
        (range(3), [0, 1, 2]),
        ([], []),
        ([7], [7]),
        ([-1, 5, 5], [-1, 5, 5]),
        (bytearray(b"\x01\x02"), [1, 2]),
        (list(range(9)), list(range(9))),
        ([True, 2**31 - 1, -(2**31)], [1, 2**31 - 1, -(2**31)]),
    ],
)
def test_add_face_stores_any_int_sequence_exactly(indices, stored):
    m = qc.Mesh("m")
    m.add_face(indices)
    (face,) = m.faces
    assert face.indices == stored and xyz(face.normal) == (0, 0, 0)


@pytest.mark.parametrize(
    "bad", ["012", b"\x00\x01", 3, [0, 1.5, 2], [0, 2**31], None, [None], {0, 1}]
)
def test_add_face_refusals_leave_the_mesh_unchanged(bad):
    m = qc.Mesh("m")
    with pytest.raises(TypeError):
        m.add_face(bad)
    assert m.face_count == 0


def test_clear_keeps_the_name_and_restarts_indices():
    m = qc.create_cube()
    m.clear()
    assert (m.name, m.vertex_count, m.face_count) == ("Cube", 0, 0)
    m.add_vertex(qc.Vector3(1, 1, 1))
    assert m.vertices[0].index == 0


def test_face_indices_are_copies_and_assignment_replaces():
    m = build([(0, 0, 0)] * 4, [[0, 1, 2]])
    f = m.faces[0]
    f.indices.append(7)
    assert m.faces[0].indices == [0, 1, 2]
    f.indices = (0, 1, 2, 3)
    assert m.faces[0].indices == [0, 1, 2, 3]
    f.indices = list(range(10))  # grows past the inline storage
    assert m.faces[0].indices == list(range(10))
    f.indices = [3]
    assert m.faces[0].indices == [3]
    with pytest.raises(TypeError):
        f.indices = [0, "1"]
    assert m.faces[0].indices == [3]


def test_views_write_through_and_assignment_copies():
    m = build([(0, 0, 0), (1, 0, 0)], [[0, 1]])
    p = m.vertices[0].position
    p.x = 5.0
    assert m.vertices[0].position.x == 5.0
    src = qc.Vector3(1, 2, 3)
    m.vertices[1].position = src
    src.x = 99
    assert xyz(m.vertices[1].position) == (1, 2, 3)
    view = m.vertices[1].position
    m.vertices[1].position = qc.Vector3(4, 5, 6)
    assert xyz(view) == (4, 5, 6)
    n = m.faces[0].normal
    n.y = 2
    n.normalize()
    assert xyz(m.faces[0].normal) == (0, 1, 0)
    m.vertices[0].uv = qc.Vector3(0.25, 0.5, 0)
    m.vertices[0].normal = qc.Vector3(0, 0, 1)
    v = m.vertices[0]
    assert (xyz(v.uv), xyz(v.normal)) == ((0.25, 0.5, 0), (0, 0, 1))
    v.index = -4
    assert m.vertices[0].index == -4


def test_vector_fields_refuse_non_vectors():
    m = build([(1, 2, 3)], [[0]])
    v, f = m.vertices[0], m.faces[0]
    for target, attr in ((v, "position"), (v, "normal"), (v, "uv"), (f, "normal")):
        for bad in (None, (1, 2, 3), 1.0):
            with pytest.raises(TypeError):
                setattr(target, attr, bad)
    assert xyz(v.position) == (1, 2, 3)


def test_lists_are_not_connected_to_the_mesh():
    m = qc.create_cube()
    verts = m.vertices
    verts.append(verts[0])
    del verts[0:3]
    m.faces.clear()
    assert (m.vertex_count, m.face_count) == (8, 6)


def test_views_keep_the_mesh_alive():
    m = qc.create_cube()
    p = m.vertices[6].position
    v = m.vertices[0]
    del m
    gc.collect()
    assert xyz(p) == (0.5, 0.5, 0.5)
    assert xyz(v.position) == (-0.5, -0.5, -0.5)


@pytest.mark.parametrize("name", ["Plain", "", "nul\x00inside", "Würfel ✓", "𝔪𝔢𝔰𝔥"])
def test_names_round_trip(name):
    m = qc.Mesh(name)
    assert m.name == name
    m.name = name + "!"
    assert m.name == name + "!"


def test_bytes_names():
    m = qc.Mesh(b"ascii")
    assert m.name == "ascii"
    m.name = bytearray(b"arr")
    assert m.name == "arr"
    m.name = "fixed"
    assert m.name == "fixed"
    for bad in (None, 5, ["a"]):
        with pytest.raises(TypeError):
            qc.Mesh(bad)
    with pytest.raises(TypeError):
        qc.Mesh()
    with pytest.raises(TypeError):
        qc.Mesh("a", "b")


@pytest.mark.parametrize("name", [b"\xff", bytearray(b"ok\xc3"), b"\xed\xa0\x80"])
def test_names_that_are_not_utf8_are_refused_when_given(name):
    # stored, they could never be read back: every read and save would fail
    with pytest.raises(ValueError, match="a mesh name must be UTF-8 text; byte"):
        qc.Mesh(name)
    m = qc.Mesh("kept")
    with pytest.raises(ValueError, match="UTF-8"):
        m.name = name
    assert m.name == "kept"


def test_views_survive_storage_moves_and_refuse_after_clear():
    # With raw pointers into the records, every use below after the appends
    # would read freed storage.
    m = build([(i, 0, 0) for i in range(3)], [[0, 1, 2], [2, 1]], "Grow")
    v1 = m.vertices[1]
    p2 = m.vertices[2].position
    f0 = m.faces[0]
    fn = m.faces[1].normal
    for i in range(5000):
        m.add_vertex(qc.Vector3(i, i, i))
        m.add_face([i % 3, 1, 2, 0, 1])
    assert xyz(v1.position) == (1, 0, 0)
    p2.y = 8
    assert m.vertices[2].position.y == 8
    f0.indices = [2, 1, 0]
    fn.x = 3
    assert m.faces[0].indices == [2, 1, 0] and m.faces[1].normal.x == 3
    v1.index = 77
    assert m.vertices[1].index == 77

    m.clear()
    uses = [
        lambda: v1.position,
        lambda: v1.index,
        lambda: setattr(v1, "index", 1),
        lambda: p2.x,
        lambda: setattr(p2, "x", 1.0),
        lambda: p2.normalize(),
        lambda: repr(p2),
        lambda: p2 + qc.Vector3(0, 0, 0),
        lambda: f0.indices,
        lambda: fn.length(),
        lambda: setattr(f0, "indices", [1]),
        lambda: m.add_vertex(p2),
    ]
    for use in uses:
        with pytest.raises(ReferenceError):
            use()
    assert (m.vertex_count, m.face_count) == (0, 0)
    with pytest.raises(ReferenceError) as e:
        v1.position
    assert str(e.value) == "vertex 1 of mesh 'Grow' no longer exists (the mesh has 0 vertices)"
    with pytest.raises(ReferenceError) as e:
        f0.indices
    assert str(e.value) == "face 0 of mesh 'Grow' no longer exists (the mesh has 0 faces)"

    # A position that exists again holds a new record, which the old view
    # does not reach.
    m.add_vertex(qc.Vector3(0, 0, 0))
    m.add_vertex(qc.Vector3(9, 9, 9))
    with pytest.raises(ReferenceError, match="the mesh has 2 vertices"):
        v1.position


def test_views_kept_across_clear_refuse_the_new_records():
    mesh = qc.Mesh("a")
    mesh.add_vertex(qc.Vector3(1, 2, 3))
    mesh.add_face([0, 0, 0])
    vertex, face = mesh.vertices[0], mesh.faces[0]
    position, normal = vertex.position, face.normal
    mesh.clear()
    mesh.add_vertex(qc.Vector3(4, 5, 6))
    mesh.add_face([0])
    for touch in (
        lambda: vertex.position,
        lambda: setattr(position, "x", 123.0),
        lambda: face.indices,
        lambda: normal.z,
    ):
        with pytest.raises(ReferenceError, match=r"of mesh 'a' no longer exists \(the mesh has 1"):
            touch()
    assert mesh.vertices[0].position.x == 4 and mesh.faces[0].indices == [0]
    # the package's functions that rebuild a mesh in place move it on too
    import quarvel as qv

    sphere = qv.create_sphere(1.0, 4, 3)
    kept = sphere.vertices[0]
    qv.orient(sphere)  # works in place, keeps the records: the view stays good
    assert kept.position.y == 1.0


def test_a_cycle_through_a_view_is_collected():
    import gc
    import weakref

    class Holder(qc.Mesh):
        pass

    refs = []
    for _ in range(3):
        mesh = Holder("cycle")
        mesh.add_vertex(qc.Vector3(0, 0, 0))
        mesh.add_face([0])
        mesh.keep = (mesh.vertices[0], mesh.faces[0], mesh.vertices[0].position)
        refs.append(weakref.ref(mesh))
        del mesh
    gc.collect()
    assert all(r() is None for r in refs)


def test_views_live_inside_their_objects_and_die_cleanly():
    """Vertex and face views keep their handle inside the Python object;
    weak references, subclasses, bare __new__ objects and views that hold
    the last reference to their mesh must all still be freed correctly."""
    import gc
    import weakref

    mesh = qc.create_cube(1.0)
    vertex = mesh.vertices[2]
    called = []
    ref = weakref.ref(vertex, lambda _: called.append(True))
    del vertex
    assert ref() is None and called == [True]

    class Marked(qc.Vertex):
        pass

    bare = Marked.__new__(Marked)
    bare.note = "kept in a __dict__"
    with pytest.raises(TypeError):
        bare.position
    del bare
    with pytest.raises(TypeError):
        qc.Face.__new__(qc.Face).indices

    # With two bound bases, the layout (and the collector's traverse and
    # clear) may come from the view class while the other base's value is
    # the one set: the collector must not take that value for a handle.
    class VectorVertex(qc.Vector3, qc.Vertex):
        pass

    class MeshFace(qc.Mesh, qc.Face):
        pass

    mixed = VectorVertex.__new__(VectorVertex)
    qc.Vector3.__init__(mixed, 1, 2, 3)
    named = MeshFace.__new__(MeshFace)
    qc.Mesh.__init__(named, "both")
    cycle = [mixed, named]
    cycle.append(cycle)
    mixed.keep = named.keep = cycle
    del mixed, named, cycle
    gc.collect()

    def raise_with_views():
        doomed = qc.create_sphere(1.0, 8, 6)
        views = (doomed.vertices, doomed.faces)
        del doomed  # the views now hold the last references to the mesh
        raise ValueError(len(views[0]))

    with pytest.raises(ValueError, match="63"):
        raise_with_views()
    gc.collect()
    # a view's vector outlives the list and the mesh's own name
    normal = qc.create_cube(2.0).faces[0].normal
    assert (normal.x, normal.y, normal.z) == (0.0, 0.0, 1.0)
