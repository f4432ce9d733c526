"""calculate_normals: face normals, vertex normals and refused entries."""

import math

import pytest

import _quarvel_core as qc
from conftest import approx_xyz, build, same_floats, snapshot, xyz

TRI = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
S2 = 1 / math.sqrt(2)
S5 = 1 / math.sqrt(5)


@pytest.mark.parametrize("positions, faces, face_normals, vertex_normals", [
    (TRI, [[0, 1, 2]], [(0, 0, 1)], [(0, 0, 1)] * 3),
    (TRI, [[0, 2, 1]], [(0, 0, -1)], [(0, 0, -1)] * 3),
    # only the first three corners count
    (TRI + [(1, 1, 5)], [[0, 1, 2, 3]], [(0, 0, 1)], [(0, 0, 1)] * 4),
    # repeated corner and collinear corners: zero normal, and nothing for the vertices
    (TRI, [[0, 0, 1]], [(0, 0, 0)], [(0, 0, 0)] * 3),
    ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], [[0, 1, 2]], [(0, 0, 0)], [(0, 0, 0)] * 3),
    (TRI + [(0, 2, 0), (0, 0, 1)], [[0, 1, 2], [0, 3, 4]], [(0, 0, 1), (1, 0, 0)],
     [(S2, 0, S2), (0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0)]),
    (TRI + [(0, 2, 0), (0, 0, 1)], [[0, 1, 2, 0], [0, 3, 4]], [(0, 0, 1), (1, 0, 0)],
     [(S5, 0, 2 * S5), (0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0)]),
    # a vertex that no face names, and opposite faces that cancel
    (TRI + [(5, 5, 5)], [[0, 1, 2], [0, 2, 1]], [(0, 0, 1), (0, 0, -1)], [(0, 0, 0)] * 4),
])
def test_normals(positions, faces, face_normals, vertex_normals):
    mesh = build(positions, faces)
    assert mesh.calculate_normals() is None
    for face, expected in zip(mesh.faces, face_normals):
        approx_xyz(face.normal, expected)
    for vertex, expected in zip(mesh.vertices, vertex_normals):
        approx_xyz(vertex.normal, expected)


def test_short_faces_keep_and_contribute_their_stored_normal():
    mesh = build(TRI, [[0, 1], [2]])
    mesh.faces[0].normal = qc.Vector3(0, 2, 0)
    mesh.faces[1].normal = qc.Vector3(3, 0, 0)
    mesh.calculate_normals()
    assert xyz(mesh.faces[0].normal) == (0, 2, 0)  # kept, not normalised
    assert xyz(mesh.faces[1].normal) == (3, 0, 0)
    assert [xyz(v.normal) for v in mesh.vertices] == [(0, 1, 0), (0, 1, 0), (1, 0, 0)]


def test_vertices_without_faces_are_reset():
    mesh = build(TRI, [])
    mesh.vertices[1].normal = qc.Vector3(4, 4, 4)
    mesh.calculate_normals()
    assert [xyz(v.normal) for v in mesh.vertices] == [(0, 0, 0)] * 3
    empty = qc.Mesh("e")
    empty.calculate_normals()
    assert snapshot(empty) == ("e", [], [])


def test_degenerate_face_is_exactly_zero_despite_fused_multiply_adds():
    # Two equal edges of coordinates that are not exactly representable: if
    # the cross product were contracted into FMAs, each component would be
    # the rounding error of one product, which normalises to a unit vector.
    mesh = build([(0.1, 0.7, 0.3), (1.3, 0.2, 2.9), (0.4, 1.1, 0.6)], [[0, 1, 1], [2, 0, 0]])
    mesh.calculate_normals()
    assert [xyz(f.normal) for f in mesh.faces] == [(0, 0, 0), (0, 0, 0)]
    assert [xyz(v.normal) for v in mesh.vertices] == [(0, 0, 0)] * 3


def test_recomputing_is_idempotent_and_touches_only_normals():
    mesh = qc.create_torus(1.0, 0.3, 12, 8)
    mesh.vertices[3].uv = qc.Vector3(0.5, 0.25, 0)
    mesh.vertices[4].index = -9
    before = snapshot(mesh)
    mesh.calculate_normals()
    assert snapshot(mesh) == before
    mesh.vertices[0].normal = qc.Vector3(9, 9, 9)
    mesh.calculate_normals()
    assert snapshot(mesh) == before


def test_nan_positions_give_nan_normals_without_error():
    mesh = build([(float("nan"), 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])
    mesh.calculate_normals()
    n = xyz(mesh.faces[0].normal)  # the x component has no NaN term
    assert n[0] == 0 and math.isnan(n[1]) and math.isnan(n[2])
    assert all(math.isnan(c) for v in mesh.vertices for c in xyz(v.normal)[1:])


@pytest.mark.parametrize("faces, message", [
    ([[0, 1, 2], [0, 1, 2], [3, 0, 1], [0, 9, 1]], "face 3 names vertex 9, but mesh 'Box' has 8 vertices"),
    ([[0, -1]], "face 0 names vertex -1, but mesh 'Box' has 8 vertices"),
    ([[0, 1, 2], [8]], "face 1 names vertex 8, but mesh 'Box' has 8 vertices"),
])
def test_entries_outside_the_vertices_are_refused_before_any_change(faces, message):
    mesh = build([(i, i * i, 1) for i in range(8)], faces, "Box")
    mesh.vertices[0].normal = qc.Vector3(1, 2, 3)  # stale normals stay stale
    before = snapshot(mesh)
    with pytest.raises(IndexError) as e:
        mesh.calculate_normals()
    assert str(e.value) == message
    assert snapshot(mesh) == before


def test_refusal_names_unprintable_mesh_names_safely():
    mesh = qc.Mesh(b"bad\xff\x00name")
    mesh.add_face([0])
    with pytest.raises(IndexError) as e:
        mesh.calculate_normals()
    assert str(e.value) == "face 0 names vertex 0, but mesh 'bad\\xff\\x00name' has 0 vertices"
