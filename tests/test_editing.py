"""Whole-mesh transforms, face translate and scale, extrusion and join."""

import math

import pytest
from conftest import approx_xyz, build, snapshot, xyz

import _quarvel_core as qc

V = qc.Vector3
SQUARE = [(0, 0, 0), (2, 0, 0), (2, 2, 0), (0, 2, 0)]
HALF_PI = 1.5707963705062866  # float32 pi/2


def positions(mesh):
    return [xyz(v.position) for v in mesh.vertices]


def normals(mesh):
    return [xyz(v.normal) for v in mesh.vertices], [xyz(f.normal) for f in mesh.faces]


# ---------------------------------------------------------------- transforms


def test_translate_and_scale_move_positions_only():
    mesh = qc.create_cube()
    mesh.vertices[2].uv = V(1, 2, 3)
    before_normals = normals(mesh)
    mesh.translate(V(1, 2, 3))
    assert positions(mesh)[0] == (0.5, 1.5, 2.5)
    mesh.scale(V(2, 1, -1))
    assert positions(mesh)[6] == (3.0, 2.5, -3.5)
    assert normals(mesh) == before_normals  # not recomputed, even though now stale
    assert xyz(mesh.vertices[2].uv) == (1, 2, 3)
    assert [f.indices for f in mesh.faces][0] == [0, 1, 2, 3]
    mesh.calculate_normals()
    assert normals(mesh) != before_normals


def test_identity_transforms_change_nothing():
    mesh = qc.create_torus(1.0, 0.3, 8, 6)
    before = snapshot(mesh)
    mesh.translate(V(0, 0, 0))
    mesh.scale(V(1, 1, 1))
    assert snapshot(mesh) == before


@pytest.mark.parametrize(
    "op, angle, start, end",
    [
        ("rotate_z", HALF_PI, (1, 0, 0), (0, 1, 0)),
        ("rotate_z", -HALF_PI, (1, 0, 0), (0, -1, 0)),
        ("rotate_x", HALF_PI, (0, 1, 0), (0, 0, 1)),
        ("rotate_y", HALF_PI, (0, 0, 1), (1, 0, 0)),
        ("rotate_y", HALF_PI, (1, 0, 0), (0, 0, -1)),
    ],
    ids=["z", "z-negative", "x", "y", "y-x"],
)
def test_rotations_are_right_handed(op, angle, start, end):
    mesh = build([start], [])
    getattr(mesh, op)(angle)
    approx_xyz(mesh.vertices[0].position, end, abs=1e-6)


def test_rotation_recomputes_normals_but_keeps_short_face_normals():
    mesh = build([(0, 0, 0), (1, 0, 0), (0, 1, 0), (5, 5, 5)], [[0, 1, 2], [3]])
    mesh.faces[1].normal = V(0, 0, 7)
    mesh.rotate_x(HALF_PI)
    approx_xyz(mesh.faces[0].normal, (0, -1, 0))
    assert xyz(mesh.faces[1].normal) == (0, 0, 7)
    approx_xyz(mesh.vertices[3].normal, (0, 0, 1))
    empty = qc.Mesh("e")
    empty.rotate_y(1.0)
    assert snapshot(empty) == ("e", [], [])


def test_rotation_keeps_everything_but_positions_and_normals():
    mesh = qc.create_cylinder(1.0, 2.0, 6)
    mesh.vertices[0].uv = V(0.5, 0.5, 0)
    mesh.vertices[1].index = 42
    name, verts, faces = snapshot(mesh)
    mesh.rotate_z(0.7)
    name2, verts2, faces2 = snapshot(mesh)
    assert name == name2 and [f[0] for f in faces] == [f[0] for f in faces2]
    assert [(v[2], v[3]) for v in verts] == [(v[2], v[3]) for v in verts2]


def test_translate_by_a_view_into_the_mesh_reads_it_once():
    mesh = build([(1, 2, 3), (0, 0, 0), (5, 5, 5)], [])
    mesh.translate(mesh.vertices[0].position)
    assert positions(mesh) == [(2, 4, 6), (1, 2, 3), (6, 7, 8)]
    mesh.scale(mesh.vertices[1].position)
    assert positions(mesh) == [(2, 8, 18), (1, 4, 9), (6, 14, 24)]


def test_nan_and_infinity_flow_into_positions():
    mesh = build([(1, 1, 1)], [])
    mesh.translate(V(float("inf"), float("nan"), 0))
    x, y, z = positions(mesh)[0]
    assert x == math.inf and math.isnan(y) and z == 1


# ---------------------------------------------------------- face translate/scale


@pytest.mark.parametrize(
    "op, arg, expected",
    [
        ("scale_face", 0.5, [(0.5, 0.5, 0), (1.5, 0.5, 0), (1.5, 1.5, 0), (0.5, 1.5, 0)]),
        ("scale_face", 1.0, SQUARE),
        ("scale_face", 0.0, [(1, 1, 0)] * 4),
        ("scale_face", -1.0, [(2, 2, 0), (0, 2, 0), (0, 0, 0), (2, 0, 0)]),
        ("translate_face", V(0, 0, 1), [(x, y, 1) for x, y, _ in SQUARE]),
    ],
)
def test_square_face_edits(op, arg, expected):
    mesh = build(SQUARE + [(9, 9, 9)], [[0, 1, 2, 3]])
    getattr(mesh, op)(0, arg)
    assert positions(mesh) == expected + [(9, 9, 9)]
    approx_xyz(mesh.faces[0].normal, (0, 0, 1) if arg != 0.0 else (0, 0, 0))


@pytest.mark.parametrize(
    "op, arg", [("translate_face", V(1, 1, 1)), ("scale_face", 2.0), ("extrude_face", 1.0)]
)
@pytest.mark.parametrize("index", [-1, 1, 2**31 - 1, -(2**31)])
def test_face_index_out_of_range_is_a_silent_no_op(op, arg, index):
    mesh = build(SQUARE, [[0, 1, 2, 3]])
    mesh.faces[0].normal = V(5, 5, 5)  # stale, and stays so
    before = snapshot(mesh)
    assert getattr(mesh, op)(index, arg) is None
    assert snapshot(mesh) == before


def test_duplicate_entries_act_once_per_entry():
    mesh = build(SQUARE, [[0, 0, 1]])
    mesh.translate_face(0, V(0, 0, 1))
    assert positions(mesh)[:2] == [(0, 0, 2), (2, 0, 1)]
    mesh = build([(0, 0, 0), (3, 0, 0)], [[0, 0, 1]])
    mesh.scale_face(0, 0.5)  # centre (1, 0, 0); vertex 0 scaled twice
    assert positions(mesh) == [(0.75, 0, 0), (2, 0, 0)]


def test_face_edits_recompute_normals_even_for_empty_faces():
    mesh = build(SQUARE, [[], [0, 1, 2]])
    for op, arg in (("translate_face", V(1, 0, 0)), ("scale_face", 3.0)):
        mesh.faces[1].normal = V(0, 0, 0)
        getattr(mesh, op)(0, arg)
        assert positions(mesh) == SQUARE
        approx_xyz(mesh.faces[1].normal, (0, 0, 1))


def test_single_entry_scale_keeps_the_vertex():
    mesh = build([(3, 4, 5)], [[0]])
    mesh.scale_face(0, 7.0)
    assert positions(mesh) == [(3, 4, 5)]


def test_shared_edge_moves_the_neighbour():
    mesh = build(
        [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)],
        [[0, 1, 2, 3], [1, 4, 5, 2]],
    )
    mesh.translate_face(0, V(0, 0, 1))
    assert mesh.faces[1].indices == [1, 4, 5, 2]
    approx_xyz(mesh.faces[1].normal, (1 / math.sqrt(2), 0, 1 / math.sqrt(2)))


def test_translate_face_by_its_own_vertex_reads_the_offset_once():
    mesh = build([(1, 1, 1), (2, 2, 2)], [[0, 1, 0]])
    mesh.translate_face(0, mesh.vertices[0].position)
    assert positions(mesh) == [(3, 3, 3), (3, 3, 3)]


# ------------------------------------------------------------------- extrusion

UNIT_SQUARE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]


def test_extrude_square():
    mesh = build(UNIT_SQUARE, [[0, 1, 2, 3]])
    mesh.calculate_normals()
    mesh.extrude_face(0, 2.0)
    assert positions(mesh)[4:] == [(0, 0, 2), (1, 0, 2), (1, 1, 2), (0, 1, 2)]
    assert [v.index for v in mesh.vertices] == list(range(8))
    assert [f.indices for f in mesh.faces] == [
        [4, 5, 6, 7],
        [0, 1, 5, 4],
        [1, 2, 6, 5],
        [2, 3, 7, 6],
        [3, 0, 4, 7],
    ]
    for face, n in zip(mesh.faces, [(0, 0, 1), (0, -1, 0), (1, 0, 0), (0, 1, 0), (-1, 0, 0)]):
        approx_xyz(face.normal, n)
    # Twice: the second ring follows the recomputed cap normal.
    mesh.extrude_face(0, 1.0)
    assert mesh.vertex_count == 12 and mesh.face_count == 9
    assert positions(mesh)[8:] == [(0, 0, 3), (1, 0, 3), (1, 1, 3), (0, 1, 3)]
    assert mesh.faces[0].indices == [8, 9, 10, 11]


@pytest.mark.parametrize(
    "normal, distance, z",
    [
        ((0, 0, 1), 0.0, 0.0),
        ((0, 0, 1), -1.5, -1.5),
        ((0, 0, 2), 1.0, 2.0),
        ((0, 0, 0), 3.0, 0.0),
    ],
)
def test_extrude_uses_the_stored_normal_as_stored(normal, distance, z):
    mesh = build(UNIT_SQUARE, [[0, 1, 2, 3]])
    mesh.faces[0].normal = V(*normal)
    mesh.extrude_face(0, distance)
    assert (mesh.vertex_count, mesh.face_count) == (8, 5)
    assert [p[2] for p in positions(mesh)[4:]] == [z] * 4


@pytest.mark.parametrize(
    "face, new_face, sides",
    [
        ([], [], []),
        ([1], [4], [[1, 1, 4, 4]]),
        ([0, 2], [4, 5], [[0, 2, 5, 4], [2, 0, 4, 5]]),
        ([0, 0, 1], [4, 5, 6], [[0, 0, 5, 4], [0, 1, 6, 5], [1, 0, 4, 6]]),
    ],
)
def test_extrude_short_and_repeated_faces(face, new_face, sides):
    mesh = build(UNIT_SQUARE, [face])
    mesh.faces[0].normal = V(0, 0, 1)
    mesh.vertices[1].uv = V(0.5, 0.5, 0)
    mesh.extrude_face(0, 1.0)
    assert mesh.faces[0].indices == new_face
    assert [f.indices for f in mesh.faces[1:]] == sides
    assert mesh.vertex_count == 4 + len(face)
    for k, src in enumerate(face):
        x, y, z = xyz(mesh.vertices[src].position)
        assert positions(mesh)[4 + k] == (x, y, z + 1)
        assert xyz(mesh.vertices[4 + k].uv) == xyz(mesh.vertices[src].uv)
    if len(face) < 3:
        assert xyz(mesh.faces[0].normal) == (0, 0, 1)  # a short cap keeps its normal


def test_extrude_when_the_face_sequence_is_full_to_capacity():
    # Faces added one by one reach capacities of powers of two; 8 faces fill
    # the storage exactly, so the side faces must move it.
    for count in (1, 2, 4, 8, 16):
        mesh = build(UNIT_SQUARE, [[0, 1, 2, 3]] * count)
        mesh.calculate_normals()
        mesh.extrude_face(count - 1, 1.0)
        assert mesh.faces[count - 1].indices == [4, 5, 6, 7]
        assert all(f.indices == [0, 1, 2, 3] for f in mesh.faces[: count - 1])


def test_extrude_keeps_open_prism_of_a_one_face_mesh():
    mesh = qc.create_plane(2.0, 1)
    mesh.extrude_face(0, 1.0)
    assert mesh.face_count == 5
    assert 0 not in mesh.faces[0].indices


# ----------------------------------------------------------------------- join


def test_join_cubes():
    a, b = qc.create_cube(), qc.create_cube()
    b.faces[0].normal = V(9, 9, 9)
    b_before = snapshot(b)
    a.join(b, V(3, 0, 0))
    assert (a.vertex_count, a.face_count, a.name) == (16, 12, "Cube")
    assert [v.index for v in a.vertices] == list(range(16))
    assert [f.indices for f in a.faces][6:] == [[e + 8 for e in f.indices] for f in b.faces]
    assert positions(a)[8] == (2.5, -0.5, -0.5)
    assert snapshot(b) == b_before
    approx_xyz(a.faces[6].normal, (0, 0, 1))  # recomputed


def test_join_into_and_of_empty_meshes():
    a = qc.Mesh("Target")
    src = build([(1, 2, 3), (4, 5, 6), (0, 0, 0)], [[0, 1, 2], [1, 2]])
    src.faces[1].normal = V(0, 5, 0)
    src.vertices[0].index = 99
    a.join(src, V(0, 0, 0))
    assert a.name == "Target"
    assert positions(a) == positions(src)
    assert [v.index for v in a.vertices] == [0, 1, 2]
    assert xyz(a.faces[1].normal) == (0, 5, 0)  # two entries: kept as copied
    before = positions(a)
    a.vertices[0].normal = V(3, 3, 3)
    a.join(qc.Mesh("empty"), V(1, 1, 1))
    assert positions(a) == before and a.face_count == 2
    assert xyz(a.vertices[0].normal) != (3, 3, 3)  # normals were recomputed


@pytest.mark.parametrize("count", [1, 3, 4, 8])
def test_self_join_equals_joining_a_copy(count):
    # Vertices and faces added one by one fill storage of capacity `count`
    # (a power of two) exactly, so the join has to move it.
    mesh = build(
        [(i, i * 2, 0) for i in range(count)],
        [[i, (i + 1) % count, (i + 2) % count] for i in range(count)],
    )
    copy = qc.Mesh("copy")
    copy.join(mesh, V(0, 0, 0))
    expected = qc.Mesh("Test")
    expected.join(mesh, V(0, 0, 0))
    expected.join(copy, V(1, 0, 0))
    mesh.join(mesh, V(1, 0, 0))
    assert snapshot(mesh) == snapshot(expected)


def test_join_with_an_offset_from_the_other_mesh():
    a = build([(0, 0, 0)], [])
    b = build([(1, 1, 1), (2, 2, 2)], [])
    a.join(b, b.vertices[0].position)
    assert positions(a) == [(0, 0, 0), (2, 2, 2), (3, 3, 3)]
    a.join(a, a.vertices[1].position)
    assert positions(a)[3:] == [(2, 2, 2), (4, 4, 4), (5, 5, 5)]


# -------------------------------------------------------- refused face entries

BAD = "face 1 names vertex 7, but mesh 'Bad' has 4 vertices"


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.rotate_x(0.5),
        lambda m: m.translate_face(0, V(1, 1, 1)),
        lambda m: m.scale_face(0, 2.0),
        lambda m: m.extrude_face(0, 1.0),
        lambda m: m.translate_face(1, V(1, 1, 1)),
        lambda m: m.join(qc.create_cube(), V(0, 0, 0)),
        lambda m: qc.create_cube().join(m, V(0, 0, 0)),
        lambda m: m.join(m, V(0, 0, 0)),
    ],
)
def test_invalid_entries_refuse_the_whole_call(call):
    mesh = build(UNIT_SQUARE, [[0, 1, 2, 3], [0, 7, 1]], "Bad")
    before = snapshot(mesh)
    with pytest.raises(IndexError) as e:
        call(mesh)
    assert str(e.value) == BAD
    assert snapshot(mesh) == before


def test_translate_and_scale_ignore_face_entries():
    mesh = build(UNIT_SQUARE, [[0, 9]])
    mesh.translate(V(1, 0, 0))
    mesh.scale(V(2, 1, 1))
    assert positions(mesh)[0] == (2, 0, 0)


def test_self_join_then_extrude_keeps_every_entry_valid():
    mesh = qc.create_sphere(1.0, 8, 8)
    mesh.join(mesh, V(0, 0, 0))
    mesh.extrude_face(0, 0.1)
    assert mesh.vertex_count == 2 * 81 + 4 and mesh.face_count == 2 * 64 + 4
    assert all(0 <= e < mesh.vertex_count for f in mesh.faces for e in f.indices)
