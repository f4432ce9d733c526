"""calculate_normals: face normals, vertex normals and refused entries."""

import functools
import math

import numpy as np
import pytest
from conftest import approx_xyz, build, snapshot, xyz

import _quarvel_core as qc
import quarvel as qv

TRI = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
S2 = 1 / math.sqrt(2)
S5 = 1 / math.sqrt(5)


@pytest.mark.parametrize(
    "positions, faces, face_normals, vertex_normals",
    [
        (TRI, [[0, 1, 2]], [(0, 0, 1)], [(0, 0, 1)] * 3),
        (TRI, [[0, 2, 1]], [(0, 0, -1)], [(0, 0, -1)] * 3),
        # only the first three corners count
        (TRI + [(1, 1, 5)], [[0, 1, 2, 3]], [(0, 0, 1)], [(0, 0, 1)] * 4),
        # repeated corner and collinear corners: zero normal, and nothing for the vertices
        (TRI, [[0, 0, 1]], [(0, 0, 0)], [(0, 0, 0)] * 3),
        ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], [[0, 1, 2]], [(0, 0, 0)], [(0, 0, 0)] * 3),
        (
            TRI + [(0, 2, 0), (0, 0, 1)],
            [[0, 1, 2], [0, 3, 4]],
            [(0, 0, 1), (1, 0, 0)],
            [(S2, 0, S2), (0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0)],
        ),
        (
            TRI + [(0, 2, 0), (0, 0, 1)],
            [[0, 1, 2, 0], [0, 3, 4]],
            [(0, 0, 1), (1, 0, 0)],
            [(S5, 0, 2 * S5), (0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0)],
        ),
        # a vertex that no face names, and opposite faces that cancel
        (TRI + [(5, 5, 5)], [[0, 1, 2], [0, 2, 1]], [(0, 0, 1), (0, 0, -1)], [(0, 0, 0)] * 4),
    ],
)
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


@pytest.mark.parametrize(
    "faces, message",
    [
        (
            [[0, 1, 2], [0, 1, 2], [3, 0, 1], [0, 9, 1]],
            "face 3 names vertex 9, but mesh 'Box' has 8 vertices",
        ),
        ([[0, -1]], "face 0 names vertex -1, but mesh 'Box' has 8 vertices"),
        ([[0, 1, 2], [8]], "face 1 names vertex 8, but mesh 'Box' has 8 vertices"),
    ],
)
def test_entries_outside_the_vertices_are_refused_before_any_change(faces, message):
    mesh = build([(i, i * i, 1) for i in range(8)], faces, "Box")
    mesh.vertices[0].normal = qc.Vector3(1, 2, 3)  # stale normals stay stale
    before = snapshot(mesh)
    with pytest.raises(IndexError) as e:
        mesh.calculate_normals()
    assert str(e.value) == message
    assert snapshot(mesh) == before


def test_refusal_names_unprintable_mesh_names_safely():
    mesh = qc.Mesh("bad\x1b\x00name")
    mesh.add_face([0])
    with pytest.raises(IndexError) as e:
        mesh.calculate_normals()
    assert str(e.value) == "face 0 names vertex 0, but mesh 'bad\\x1b\\x00name' has 0 vertices"


# Large meshes: the sweep normalises vertex normals behind itself once no
# later face can name them, which only starts past a few hundred vertices.
# Each face order below puts a face that names early vertices where a wrong
# bound would already have normalised them.
def _grid(n):
    """An n x n grid of quads on a bumpy surface, row by row."""
    u, v = np.meshgrid(np.arange(n + 1, dtype=np.float32), np.arange(n + 1, dtype=np.float32))
    pos = np.stack([u, np.sin(u * 0.3) * np.cos(v * 0.2), v], axis=-1).reshape(-1, 3)
    r, c = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (r * (n + 1) + c).ravel()
    quads = np.stack([a, a + n + 1, a + n + 2, a + 1], axis=1)
    return pos.astype(np.float32), [list(map(int, q)) for q in quads]


def _reference(pos, faces, stored):
    """Face and vertex normals in float64 from the faces' first three corners."""
    p = pos.astype(np.float64)
    fn = np.array(stored, dtype=np.float64)
    for f, face in enumerate(faces):
        if len(face) >= 3:
            n = np.cross(p[face[1]] - p[face[0]], p[face[2]] - p[face[0]])
            length = np.linalg.norm(n)
            fn[f] = n / length if length > 0 else n
    vn = np.zeros_like(p)
    for f, face in enumerate(faces):
        for e in face:
            vn[e] += fn[f]
    length = np.linalg.norm(vn, axis=1, keepdims=True)
    return fn, np.divide(vn, length, out=vn.copy(), where=length > 0)


@functools.cache
def _orders(n):
    import random

    _, quads = _grid(n)
    last = (n + 1) ** 2 - 1
    shuffled = quads[:]
    random.Random(7).shuffle(shuffled)
    return {
        "rows": quads,
        "reversed": quads[::-1],
        "shuffled": shuffled,
        "late triangle at vertex 0": quads + [[0, n + 1, 1]],
        "late pair at vertex 0": quads + [[0, last]],
        "late heptagon at vertex 3": quads + [[3, 4, 5, n + 6, n + 5, n + 4, last]],
        "mid-run face naming row 0": quads[:5000] + [[2, 3, n + 3]] + quads[5000:],
        "unnamed vertices at the end": [q for q in quads if q[0] < (n + 1) * (n - 5)],
    }


@functools.cache
def _expected(order):
    # rotate_y(0.0) and scale_face(0, 1.0) leave every position as it is.
    pos, _ = _grid(120)
    faces = _orders(120)[order]
    return _reference(pos, faces, [(0, 0, 0)] * (len(faces) - 1) + [(0, 3, 0)])


@pytest.mark.parametrize("order", list(_orders(2).keys()))
@pytest.mark.parametrize("call", ["calculate_normals", "rotate_y", "scale_face"])
def test_large_meshes_in_any_face_order_match_the_reference(order, call):
    pos, _ = _grid(120)
    faces = _orders(120)[order]
    mesh = qv.from_numpy(
        pos,
        qv.Polygons(
            np.concatenate([np.array(f) for f in faces]), np.cumsum([0] + [len(f) for f in faces])
        ),
    )
    mesh.faces[-1].normal = qc.Vector3(0, 3, 0)  # kept if the face is short
    if call == "calculate_normals":
        mesh.calculate_normals()
    elif call == "rotate_y":
        qc.Mesh.rotate_y(mesh, 0.0)  # the core's rotation, which recomputes
    else:
        mesh.scale_face(0, 1.0)
    a = qv.to_numpy(mesh)
    np.testing.assert_array_equal(a.positions, pos)
    fn, vn = _expected(order)
    np.testing.assert_allclose(a.normals, vn, atol=2e-6)
    np.testing.assert_allclose(np.array([xyz(f.normal) for f in mesh.faces]), fn, atol=2e-6)


def odd_grid():
    """A 3 x 3 grid, bent, with a seam record at the middle, and faces of
    one and two entries, a face with a repeated entry and a face twice."""
    pos = [(float(i), float(j), 0.5 * ((i * j) % 2)) for j in range(4) for i in range(4)]
    pos.append(pos[5])  # record 16: a second record at point 5
    faces = [
        [j * 4 + i, j * 4 + i + 1, j * 4 + i + 5, j * 4 + i + 4] for j in range(3) for i in range(3)
    ]
    faces[0][2] = 16
    faces += [[3], [2, 7], [10, 11, 11], list(faces[8])]
    mesh = qv.from_numpy(np.array(pos, np.float32), faces)
    qv.smooth(mesh, 0)  # normals as the operations leave them
    return mesh


@pytest.mark.parametrize("region", [True, False])
@pytest.mark.parametrize("distance", [0.0, 0.5])
@pytest.mark.parametrize("op", ["extrude", "inset"])
@pytest.mark.parametrize("faces", [[0, 1, 3, 4], [4, 9, 10, 11, 12], [0, 8, 12]])
def test_normals_recomputed_near_an_edit_match_a_full_recompute(faces, op, distance, region):
    # The operations recompute normals only around what they changed; the
    # reference recomputes them all from the same starting normals (each new
    # vertex starts with its source's, found here through its uv).
    mesh = odd_grid()
    n = mesh.vertex_count
    qv.set_uvs(mesh, np.stack([np.arange(n, dtype=np.float32), np.zeros(n, np.float32)], 1))
    start = qv.to_numpy(mesh).normals
    if op == "extrude":
        qv.extrude_faces(mesh, faces, distance, region=region)
    else:
        qv.inset_faces(mesh, faces, 0.1, depth=distance, region=region)
    full = mesh.copy()
    qv.set_normals(full, start[qv.to_numpy(full).uvs[:, 0].astype(np.int64)])
    qv.smooth(full, 0)
    got, want = qv.to_numpy(mesh).normals, qv.to_numpy(full).normals
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    np.testing.assert_array_equal(qv.face_normals(mesh), qv.face_normals(full))
