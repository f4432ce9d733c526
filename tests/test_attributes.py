"""Vertex colours and material indices: storage, views, and every operation
of the package keeping them in step with the records."""

import copy
import pickle

import numpy as np
import pytest

import _quarvel_core as core
import quarvel as qv


def coloured(mesh=None):
    """A mesh whose every vertex colour and material index names its record:
    red is the vertex position / 100, material i is face i."""
    m = mesh if mesh is not None else qv.create_cube()
    n = m.vertex_count
    c = np.zeros((n, 4), np.float32)
    c[:, 0] = np.arange(n) / 100
    c[:, 1] = 0.5
    c[:, 3] = 1
    qv.set_colors(m, c)
    qv.set_material_indices(m, np.arange(m.face_count))
    m.materials = [f"m{i}" for i in range(m.face_count)]
    return m


def record_of(color):
    return np.rint(np.asarray(color)[..., 0] * 100).astype(int)


def check_copies(before, after, vertex_source, face_source):
    """Colours and material indices of `after` are those of their sources."""
    c0, c1 = qv.get_colors(before), qv.get_colors(after)
    np.testing.assert_array_equal(c1, c0[vertex_source])
    np.testing.assert_array_equal(
        qv.get_material_indices(after), qv.get_material_indices(before)[face_source]
    )


def test_views_are_live_and_guard_the_storage():
    m = coloured()
    view = qv.colors_view(m)
    assert view.shape == (24, 4) and view.dtype == np.float32
    view[3] = (0.25, 0.5, 0.75, 1)
    assert tuple(qv.get_colors(m)[3]) == (0.25, 0.5, 0.75, 1)
    mats = qv.material_indices_view(m)
    assert mats.dtype == np.int32 and mats.shape == (6,)
    for edit in (
        lambda: m.add_vertex((0, 0, 0)),
        lambda: qv.extrude_faces(m, [0], 1.0),
        lambda: qv.subdivide(m),
        m.clear,
        lambda: qv.set_colors(m, None),
    ):
        with pytest.raises(BufferError):
            edit()
    assert m.vertex_count == 24 and m.face_count == 6  # nothing changed
    del view, mats
    m.add_vertex((0, 0, 0))
    assert qv.get_colors(m).shape == (25, 4)


def test_no_attributes_cost_nothing_and_views_refuse_politely():
    m = qv.create_cube()
    assert qv.get_colors(m) is None and qv.get_material_indices(m) is None
    assert m.materials == [] and "_colors" not in m.__dict__
    assert qv.to_numpy(m).colors is None
    with pytest.raises(ValueError, match="no vertex colours"):
        qv.colors_view(m)
    with pytest.raises(TypeError, match="quarvel.Mesh"):
        qv.set_colors(core.create_cube(), np.ones((24, 3)))


@pytest.mark.parametrize(
    ("values", "want"),
    [
        (np.full((24, 3), 255, np.uint8), (1, 1, 1, 1)),
        (np.full((24, 4), 65535, np.uint16), (1, 1, 1, 1)),
        (np.full((24, 3), 0.5), (0.5, 0.5, 0.5, 1)),
    ],
)
def test_set_colors_scales_integer_types(values, want):
    m = qv.create_cube()
    qv.set_colors(m, values)
    np.testing.assert_allclose(qv.get_colors(m)[0], want)


def test_core_methods_put_them_out_of_step_and_say_so():
    m = coloured()
    core.Mesh.extrude_face(m, 0, 1.0)
    with pytest.raises(qv.OutOfStepError, match="28 vertices but colours for 24"):
        qv.subdivide(m)
    with pytest.raises(qv.OutOfStepError):
        qv.to_numpy(m)


def test_mesh_methods_keep_them_in_step():
    m = coloured()
    m.extrude_face(2, 1.0)  # 4 new corners copying face 2's, 4 walls of material 2
    corners = qv.to_numpy(m).face_indices[8:12]
    assert list(record_of(qv.get_colors(m)[24:])) == list(record_of(qv.get_colors(m)[corners]))
    assert list(qv.get_material_indices(m)[6:]) == [2] * 4
    m.add_vertex((9, 9, 9))
    m.add_face([0, 1, 24])
    assert tuple(qv.get_colors(m)[-1]) == qv.attributes.DEFAULT_COLOR
    assert qv.get_material_indices(m)[-1] == -1
    m.clear()
    assert qv.get_colors(m).shape == (0, 4) and m.materials


@pytest.mark.parametrize("how", ["copy", "deepcopy", "pickle"])
def test_copies_keep_everything(how):
    m = coloured()
    out = {
        "copy": m.copy,
        "deepcopy": lambda: copy.deepcopy(m),
        "pickle": lambda: pickle.loads(pickle.dumps(m)),
    }[how]()
    np.testing.assert_array_equal(qv.get_colors(out), qv.get_colors(m))
    np.testing.assert_array_equal(qv.get_material_indices(out), qv.get_material_indices(m))
    assert out.materials == m.materials and out.materials is not m.materials
    qv.colors_view(out)[0] = 0  # independent storage
    assert qv.get_colors(m)[0, 1] == 0.5


@pytest.mark.parametrize("which", ["first", "second", "both"])
def test_join_fills_the_uncoloured_side_and_merges_materials(which):
    a = coloured() if which != "second" else qv.create_cube()
    b = coloured() if which != "first" else qv.create_cube()
    if which == "both":
        b.materials = ["m5", "other", "m0", "m1", "m2", "m3"]
    a.join(b)
    c = qv.get_colors(a)
    white = np.ones(4, np.float32)
    if which == "first":
        assert (c[24:] == white).all() and not (c[:24] == white).all()
    if which == "second":
        assert (c[:24] == white).all() and not (c[24:] == white).all()
    idx = qv.get_material_indices(a)
    names = [a.materials[i] if i >= 0 else None for i in idx]
    if which == "first":
        assert names == [f"m{i}" for i in range(6)] + [None] * 6
    elif which == "second":
        assert names == [None] * 6 + [f"m{i}" for i in range(6)]
    else:  # the second's table merged into the first's: equal materials are one
        assert names == [f"m{i}" for i in range(6)] + ["m5", "other", "m0", "m1", "m2", "m3"]
        assert len(a.materials) == 7


def _extrude(m):
    r = qv.extrude_faces(m, [0, 1], 0.5)
    return m, r.source


def _inset(m):
    r = qv.inset_faces(m, [0, 3], 0.1, 0.1, region=True)
    return m, r.source


def _delete_faces(m):
    r = qv.delete_faces(m, [1, 4])
    return m, r.source


def _delete_vertices(m):
    r = qv.delete_vertices(m, [0])
    return m, r.source


def _triangulate(m):
    return qv.triangulate(m), qv.triangle_source(m)


def _decimate(m):
    r = qv.decimate(m, 0)  # a cube's corners are hard: it is only triangulated
    return m, r.source


def _same(op):
    def run(m):
        out = op(m)
        return (out if isinstance(out, qv.Mesh) else m), np.arange(6)

    return run


# Operations whose every vertex copies one record (found by its colour's
# red, checked at the same position) and every face keeps its source's
# material.
COPYING = {
    "extrude_faces": _extrude,
    "inset_faces": _inset,
    "delete_faces": _delete_faces,
    "delete_vertices": _delete_vertices,
    "triangulate": _triangulate,
    "smooth_normals": _same(lambda m: qv.smooth_normals(m, 30)),
    "weld": _same(qv.weld),
    "flip": _same(qv.flip),
    "flat_shaded": _same(qv.flat_shaded),
    "orient": _same(qv.orient),
    "transform": _same(lambda m: qv.transform(m, np.diag([-1.0, 2, 1, 1]))),
    "transform_faces": _same(lambda m: qv.transform_faces(m, [0], np.eye(3) * 2)),
    "scale": _same(lambda m: m.scale((1, -1, 1))),
    "rotate_x": _same(lambda m: m.rotate_x(0.5)),
    "translate": _same(lambda m: m.translate((1, 2, 3))),
    "decimate": _decimate,
    "smooth": _same(lambda m: qv.smooth(m, 2, pin_boundary=False)),
}


@pytest.mark.parametrize("op", COPYING)
def test_copying_operations_keep_colours_and_materials(op):
    m = coloured()
    before = qv.to_numpy(m)
    out, face_source = COPYING[op](m)
    after = qv.to_numpy(out)
    assert after.colors.shape == (out.vertex_count, 4)
    src = record_of(after.colors)
    # each record's colour names a record of the source that it copies: its
    # uv and normal (mirrored transforms aside), and its green stays
    np.testing.assert_array_equal(after.uvs, before.uvs[src])
    assert (after.colors[:, 1] == 0.5).all()
    if op in (
        "extrude_faces",
        "inset_faces",
        "delete_faces",
        "delete_vertices",
        "triangulate",
        "decimate",
    ):
        assert (after.colors[:, 3] == 1).all()
    np.testing.assert_array_equal(after.material_indices, before.material_indices[face_source])
    assert out.materials == m.materials


@pytest.mark.parametrize("method", ["linear", "catmull-clark"])
def test_subdivide_interpolates_colours_like_uvs(method):
    m = coloured()
    c = qv.get_colors(m).copy()
    c[:, :2] = qv.to_numpy(m).uvs[:, :2]  # colours that are the uvs
    qv.set_colors(m, c)
    r = qv.subdivide(m, 2, method=method)
    a = qv.to_numpy(m)
    np.testing.assert_allclose(a.colors[:, :2], a.uvs[:, :2], atol=1e-6)
    np.testing.assert_array_equal(a.material_indices, r.source)


def test_remesh_interpolates_colours_like_uvs():
    m = coloured(qv.create_sphere(1.0, 16, 8))
    c = qv.get_colors(m).copy()
    c[:, :2] = qv.to_numpy(m).uvs[:, :2]  # colours that are the uvs
    qv.set_colors(m, c)
    r = qv.remesh(m, 0.3)
    a = qv.to_numpy(m)
    np.testing.assert_allclose(a.colors[:, :2], a.uvs[:, :2], atol=1e-5)
    np.testing.assert_array_equal(a.material_indices, r.source)  # material i is face i
    assert m.materials == [f"m{i}" for i in range(len(m.materials))]


def test_carry_mixes_sources_by_weight():
    m = coloured()
    held = qv.attributes.hold(m)
    out = qv.from_numpy(np.zeros((3, 3)), [[0, 1, 2]])
    offsets = np.array([0, 2, 3, 3])
    qv.attributes.carry(
        out,
        held,
        faces=np.array([-1]),
        vertices=(offsets, np.array([10, 20, 5]), np.array([0.5, 0.5, 1.0])),
    )
    c = qv.get_colors(out)
    np.testing.assert_allclose(c[:, 0], [0.15, 0.05, 1.0])
    assert qv.get_material_indices(out).tolist() == [-1]
    assert out.materials == m.materials


def test_arrays_round_trip():
    m = coloured()
    a = qv.to_numpy(m)
    back = qv.from_numpy(
        a.positions,
        qv.Polygons(a.face_indices, a.face_offsets),
        colors=a.colors,
        material_indices=a.material_indices,
    )
    np.testing.assert_array_equal(qv.get_colors(back), a.colors)
    np.testing.assert_array_equal(qv.get_material_indices(back), a.material_indices)


@pytest.mark.parametrize("op", ["union", "difference", "intersection"])
def test_booleans_carry_colours_and_materials(op):
    pytest.importorskip("manifold3d")
    red = qv.create_cube()
    qv.set_colors(red, np.tile([1, 0, 0, 1], (24, 1)))
    qv.set_material_indices(red, np.zeros(6, int))
    red.materials = ["red"]
    blue = qv.create_sphere(0.7)
    blue.translate((0.5, 0.5, 0.5))
    qv.set_colors(blue, np.tile([0, 0, 1, 1], (blue.vertex_count, 1)))
    qv.set_material_indices(blue, np.zeros(blue.face_count, int))
    blue.materials = ["blue", "unused"]
    out = getattr(qv, op)(red, blue)
    a = qv.to_numpy(out)
    assert out.materials == ["red", "blue", "unused"]
    # every face keeps its solid's colour at its corners, and its material
    corner_colors = a.colors[a.face_indices].reshape(-1, 3, 4)
    want = np.where(a.material_indices[:, None] == 0, [1, 0, 0, 1], [0, 0, 1, 1])
    np.testing.assert_allclose(corner_colors, np.broadcast_to(want[:, None], corner_colors.shape))
    assert set(a.material_indices) == {0, 1}


def test_booleans_fill_an_uncoloured_side():
    pytest.importorskip("manifold3d")
    plain = qv.create_cube()
    blue = qv.create_sphere(0.7)
    blue.translate((0.5, 0.5, 0.5))
    qv.set_colors(blue, np.tile([0, 0, 1, 1], (blue.vertex_count, 1)))
    out = qv.union(plain, blue)
    colors = {tuple(c) for c in qv.get_colors(out)}
    assert colors == {(1, 1, 1, 1), (0, 0, 1, 1)} and qv.get_material_indices(out) is None


@pytest.mark.parametrize("peer", ["trimesh", "pyvista"])
def test_peers_keep_colours(peer):
    pytest.importorskip(peer)
    m = qv.create_cube()
    qv.set_colors(m, np.random.default_rng(1).integers(0, 256, (24, 4), dtype=np.uint8))
    there = getattr(qv, f"to_{peer}")(m)
    back = getattr(qv, f"from_{peer}")(there)
    np.testing.assert_array_equal(qv.get_colors(back), qv.get_colors(m))
