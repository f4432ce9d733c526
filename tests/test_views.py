"""Zero-copy views into the vertex records, and their lock on the storage."""

import gc

import numpy as np
import pytest

import _quarvel_core as qc
import quarvel as qv


def test_views_read_and_write_the_records_in_place():
    mesh = qv.create_sphere(1.0, 8, 4)
    p, n, u = qv.positions_view(mesh), qv.normals_view(mesh), qv.uvs_view(mesh)
    a = qv.to_numpy(mesh)
    np.testing.assert_array_equal(p, a.positions)
    np.testing.assert_array_equal(n, a.normals)
    np.testing.assert_array_equal(u, a.uvs)
    assert p.dtype == np.float32 and p.shape == (mesh.vertex_count, 3) and p.strides[0] == 40
    p[:, 1] *= 2.0
    assert mesh.vertices[3].position.y == pytest.approx(2 * a.positions[3, 1])
    mesh.vertices[5].position.x = 7.0
    assert p[5, 0] == 7.0
    assert qv.positions_view(qv.Mesh("empty")).shape == (0, 3)
    # the core's own class works too
    assert qv.positions_view(qc.create_cube()).shape == (8, 3)


# Everything that may move or free the vertex storage.
MOVES = {
    "add_vertex beyond the capacity": lambda m: [
        m.add_vertex(qv.Vector3(0, 0, 0)) for _ in range(m.vertex_count + 1)
    ],
    "extrude_face": lambda m: m.extrude_face(0, 0.5),
    "join": lambda m: m.join(qv.create_cube(), qv.Vector3(0, 0, 0)),
    "clear": lambda m: m.clear(),
    "restore": lambda m: (
        qv.Mesh.__init__(m, "again") or qv.arrays._arrays.copy_into(m, qv.create_cube())
    ),
}


@pytest.mark.parametrize("move", MOVES)
def test_a_live_view_locks_the_storage(move):
    mesh = qv.create_cube()
    view = qv.positions_view(mesh)
    derived = view[2:5, :2]
    del view
    before = qv.to_numpy(mesh).positions.copy()
    with pytest.raises(BufferError, match="live views of its vertices"):
        MOVES[move](mesh)
    np.testing.assert_array_equal(qv.to_numpy(mesh).positions, before)
    assert derived[0, 0] == before[2, 0]  # still good memory
    del derived
    gc.collect()
    MOVES[move](mesh)  # views gone: it works again


def test_edits_that_move_nothing_are_allowed_with_a_view():
    mesh = qv.create_cube()
    view = qv.positions_view(mesh)
    mesh.translate(qv.Vector3(1, 0, 0))
    mesh.rotate_y(0.3)
    mesh.scale_face(0, 0.5)
    mesh.scale(qv.Vector3(-1, 1, 1))  # turns the faces over: the vertices stay put
    qv.orient(mesh)
    mesh.calculate_normals()
    np.testing.assert_allclose(view, qv.to_numpy(mesh).positions)


def test_large_meshes_the_package_makes_have_room_to_grow_in_place():
    """Large primitives and meshes built from arrays keep spare capacity
    (address space until used), so appending moves nothing: a live view
    stays valid.  The core's own generators keep their exact sizes."""
    made = qv.create_plane(2.0, 500)  # 251,001 vertices, about 10 MB of records
    a = qv.to_numpy(made)
    built = qv.from_numpy(a.positions, qv.Polygons(a.face_indices, a.face_offsets))
    for mesh in (made, built):
        view = qv.positions_view(mesh)
        for _ in range(1000):
            mesh.add_vertex(qv.Vector3(7, 8, 9))
        np.testing.assert_array_equal(view, a.positions)
        assert mesh.vertex_count == len(a.positions) + 1000
        del view
    core = qc.create_plane(2.0, 500)
    view = qv.positions_view(core)
    with pytest.raises(BufferError, match="live views of its vertices"):
        core.add_vertex(qv.Vector3(7, 8, 9))
    assert view.shape == (core.vertex_count, 3)
