"""One surface whatever the records: operations across uv seams, poles and
hard edges keep the surface closed and each side's attributes."""

import shutil
import subprocess

import numpy as np
import pytest
from conftest import fresh_shadow

import _quarvel_core as qc
import quarvel as qv


def gltf_cube(tmp_path):
    """A uv-mapped, hard-edged cube as exporters write it: four vertices per
    face, each with the face's normal and its own uvs, read back from GLB."""
    path = qv.save(qv.create_cube(2.0), tmp_path / "cube.glb")
    return qv.load(path)


SHAPES = {
    "sphere": lambda tmp: qv.create_sphere(1.0, 16, 8),
    "cylinder": lambda tmp: qv.create_cylinder(1.0, 2.0, 12),
    "cone": lambda tmp: qv.create_cone(1.0, 2.0, 12),
    "torus": lambda tmp: qv.create_torus(1.0, 0.4, 12, 8),
    "gltf cube": gltf_cube,
}


def patch(mesh):
    """Faces around the +x side: they straddle the seam (u = 0 at angle 0)
    of the round shapes and three hard edges of the cube."""
    c = qv.face_centroids(mesh)
    return np.flatnonzero((c[:, 0] > 0.3) & (np.abs(c[:, 2]) < 0.6))


def displace(mesh):
    qv.smooth_normals(mesh)
    qv.positions_view(mesh)[:] += 0.1 * qv.normals_view(mesh)
    mesh.calculate_normals()


OPERATIONS = {
    "extrude": (lambda m: qv.extrude_faces(m, patch(m), 0.3), +1),
    "inset": (lambda m: qv.inset_faces(m, patch(m), 0.05, depth=-0.1, region=True), -1),
    "catmull-clark": (lambda m: qv.subdivide(m), -1),
    "displace": (displace, +1),
}


@pytest.mark.parametrize("op", OPERATIONS)
@pytest.mark.parametrize("shape", SHAPES)
def test_operations_keep_every_shape_closed(tmp_path, shape, op):
    mesh = SHAPES[shape](tmp_path)
    call, change = OPERATIONS[op]
    before = qv.volume(mesh)
    call(mesh)
    assert qv.is_watertight(mesh) and qv.is_manifold(mesh), qv.edge_counts(mesh)
    after = qv.volume(mesh)  # refuses a mesh that is open or inconsistent
    assert np.sign(after - before) == change


def test_extrusion_across_the_seam_makes_one_wall_and_keeps_both_sides_uvs():
    sphere = qv.create_sphere(1.0, 64, 32)
    cap = qv.face_centroids(sphere)[:, 1] > 0.7
    caps, sides = qv.extrude_faces(sphere, cap, 0.2)
    assert len(sides) == 64 and qv.edge_counts(sphere).non_manifold == 0
    # the new ring of the wall lies at one position on the seam, with u = 0
    # on one side and u = 1 on the other
    a = qv.to_numpy(sphere)
    seam = np.flatnonzero(
        (np.abs(a.positions[:, 2]) < 1e-6) & (a.positions[:, 0] > 0) & (a.positions[:, 1] > 0.7)
    )
    moved = seam[seam >= sphere.vertex_count - 64 - 2]  # the copies just made
    assert len(moved) == 2
    assert np.array_equal(a.positions[moved[0]], a.positions[moved[1]])
    assert sorted(a.uvs[moved, 0].tolist()) == [0.0, 1.0]
    # copies of one point share a normal, so displacing along them cracks nothing
    np.testing.assert_array_equal(a.normals[moved[0]], a.normals[moved[1]])


def test_pushing_the_sphere_along_its_normals_keeps_it_closed():
    sphere = qv.create_sphere(1.0, 64, 32)
    qv.positions_view(sphere)[:] += 0.2 * qv.normals_view(sphere)
    assert qv.edge_counts(sphere).boundary == 0


def test_catmull_clark_moves_the_copies_of_a_point_alike():
    sphere = qv.create_sphere(1.0, 12, 6)
    qv.subdivide(sphere, 2)
    a = qv.to_numpy(sphere)
    point = qv.shadow_index(sphere)
    np.testing.assert_array_equal(a.positions, a.positions[point])
    assert qv.is_watertight(sphere)
    # the copies along the seam keep their own uvs: u = 0 and u = 1 both there
    on_seam = (np.abs(a.positions[:, 2]) < 1e-7) & (a.positions[:, 0] > 0)
    assert {0.0, 1.0} <= set(np.round(a.uvs[on_seam, 0], 6).tolist())


def test_the_shadow_index_is_the_first_record_at_each_position():
    mesh = qv.from_numpy(
        np.array([[0, 0, 0], [1, 0, 0], [-0.0, 0, 0], [1, 0, 0], [np.nan, 0, 0], [np.nan, 0, 0]]),
        [[0, 1, 2]],
    )
    assert qv.shadow_index(mesh).tolist() == [0, 1, 0, 1, 4, 5]
    assert qv.shadow_index(qv.Mesh("empty")).tolist() == []


def test_face_maps_carry_a_selection_across_every_operation():
    mesh = qv.create_plane(2.0, 2)  # 4 quads
    picked = np.zeros(4, bool)
    picked[1] = True
    ex = qv.extrude_faces(mesh, [1], 0.5)
    assert ex.source.tolist() == [0, 1, 2, 3, 1, 1, 1, 1]  # the walls come from face 1
    picked = picked[ex.source]
    ins = qv.inset_faces(mesh, [0], 0.1)
    assert ins.source.tolist()[-4:] == [0] * 4
    picked = picked[ins.source]
    sub = qv.subdivide(mesh, method="linear")
    picked = picked[sub.source]
    assert picked.sum() == 4 * 5  # face 1 and its four walls, each in four
    gone = qv.delete_faces(mesh, ~picked)
    assert mesh.face_count == 20 and gone.source.tolist() == np.flatnonzero(picked).tolist()
    tri = qv.triangulate(mesh)
    assert len(qv.triangle_source(mesh)) == tri.face_count == 40


def test_smooth_normals_with_and_without_a_crease_angle():
    box = qv.create_plane(2.0, 1)
    qv.extrude_faces(box, [0], 1.0)  # a box open at the bottom: records shared at 90 degrees
    n_before = box.vertex_count
    assert qv.smooth_normals(box) == 0  # every copy one normal
    n = qv.to_numpy(box).normals
    assert np.abs(n).max(axis=1).min() < 0.9  # averaged across the edges
    added = qv.smooth_normals(box, 30)
    assert added > 0 and box.vertex_count == n_before + added
    a = qv.to_numpy(box)
    # every corner of every face now has that face's own normal
    for f in range(box.face_count):
        corners = a.face_indices[a.face_offsets[f] : a.face_offsets[f + 1]]
        np.testing.assert_allclose(a.normals[corners], qv.face_normals(box)[[f] * 4], atol=1e-6)
    assert qv.is_watertight(box) is False and qv.edge_counts(box).boundary == 4
    # a sphere has no edge sharper than 30 degrees at 32 segments: nothing splits
    sphere = qv.create_sphere(1.0, 32, 16)
    assert qv.smooth_normals(sphere, 30) == 0
    with pytest.raises(ValueError, match="crease_angle"):
        qv.smooth_normals(sphere, -5)


def test_extrusion_keeps_hard_edges_and_far_normals_as_they_were():
    """Normals change only around the extruded faces: a hard-edged box
    extruded again keeps its flat sides, and a sphere's own normals stay
    exact away from the edit."""
    box = qv.create_plane(2.0, 1)
    qv.extrude_faces(box, [0], 1.0)
    qv.smooth_normals(box, 30)
    top = int(np.argmax(qv.face_centroids(box)[:, 1]))
    result = qv.extrude_faces(box, [top], 0.5)
    a = qv.to_numpy(box)
    face_normals = qv.face_normals(box)
    for f in range(box.face_count):
        if f in result.sides or f == top:
            continue  # the new walls share their records with the cap
        corners = a.face_indices[a.face_offsets[f] : a.face_offsets[f + 1]]
        np.testing.assert_allclose(a.normals[corners], face_normals[[f] * 4], atol=1e-6)

    sphere = qv.create_sphere(1.0, 32, 16)
    before = qv.to_numpy(sphere).normals.copy()
    qv.extrude_faces(sphere, [100], 0.2)
    after = qv.to_numpy(sphere).normals[: len(before)]
    changed = np.flatnonzero((after != before).any(axis=1))
    assert 0 < len(changed) <= 16  # the face's corners and their neighbours' only


def test_a_box_with_hard_edges_exports_flat_sides_to_pyvista(tmp_path):
    pv = pytest.importorskip("pyvista")
    box = qv.create_plane(2.0, 1)
    qv.extrude_faces(box, [0], 2.0)
    qv.smooth_normals(box, 30)
    path = qv.save(box, tmp_path / "box.glb")
    read = pv.read(path)
    while isinstance(read, pv.MultiBlock):  # the scene, then its one node
        (read,) = read
    assert read.n_cells == 10  # five quads, as triangles
    normals = np.asarray(read.point_data["NORMAL"])
    points = np.asarray(read.points)
    # every triangle's corners carry the triangle's own normal
    faces = np.asarray(read.faces).reshape(-1, 4)[:, 1:]
    for tri in faces:
        p = points[tri]
        face_normal = np.cross(p[1] - p[0], p[2] - p[0])
        face_normal /= np.linalg.norm(face_normal)
        np.testing.assert_allclose(normals[tri], [face_normal] * 3, atol=1e-5)


def test_the_core_sphere_is_open_at_its_rounded_seam_until_welded():
    sphere = qc.create_sphere(1.0, 16, 8)
    assert not qv.is_watertight(sphere)
    assert qv.is_watertight(qv.weld(sphere))


def test_the_kept_shadow_index_follows_the_mesh_and_goes_stale_with_it():
    sphere, without = qv.create_sphere(1.0, 16, 8), qv.create_sphere(1.0, 16, 8)
    assert np.array_equal(vars(sphere)["_surface"][2], fresh_shadow(sphere))
    # extrusion and inset use it and leave it describing their result, which
    # is the result made without it; the second round grows walls onto
    # faces of the first, where new vertices land on old points
    for _ in range(2):
        for op in (
            lambda m: qv.extrude_faces(m, patch(m), 0.3),
            lambda m: qv.inset_faces(m, patch(m), 0.02, region=True),
        ):
            op(sphere)
            vars(without).pop("_surface", None)
            op(without)
            assert np.array_equal(vars(sphere)["_surface"][2], fresh_shadow(sphere))
            a, b = qv.to_numpy(sphere), qv.to_numpy(without)
            assert np.array_equal(a.positions, b.positions)
            assert np.array_equal(a.normals, b.normals)
            assert np.array_equal(a.face_indices, b.face_indices)
    # an edit the package does not see (a view) leaves it stale, and unused
    p = qv.positions_view(sphere)
    p[1] = p[0]
    del p
    assert qv.shadow_index(sphere)[1] == 0
    assert np.array_equal(qv.shadow_index(sphere), fresh_shadow(sphere))


@pytest.mark.parametrize(
    "kept",
    [
        "junk",
        (1, 2),
        (None, None, None),
        lambda m: (m.vertex_count, 0, np.zeros(m.vertex_count, np.int32)),  # wrong checksum
        lambda m: (m.vertex_count, vars(m)["_surface"][1], np.full(m.vertex_count, -5, np.int32)),
        lambda m: (m.vertex_count, vars(m)["_surface"][1], np.arange(m.vertex_count) + 1),
        lambda m: (m.vertex_count, vars(m)["_surface"][1], np.zeros(3, np.int32)),
    ],
)
def test_whatever_is_kept_in_its_place_is_never_trusted(kept):
    sphere = qv.create_sphere(1.0, 16, 8)
    vars(sphere)["_surface"] = kept(sphere) if callable(kept) else kept
    qv.extrude_faces(sphere, patch(sphere), 0.3)
    assert qv.is_watertight(sphere) and qv.is_manifold(sphere)


BLENDER_SCENE = """
import bpy, sys
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.mesh.primitive_cube_add(size=2)
bpy.ops.mesh.primitive_uv_sphere_add(segments=24, ring_count=12, location=(4, 0, 0))
bpy.ops.object.shade_smooth()
bpy.ops.wm.obj_export(filepath=sys.argv[-1], export_materials=False)
"""


def test_blenders_own_files_stay_closed_through_every_operation(tmp_path):
    """Blender splits its cube at every edge and its sphere along the seam
    and at the poles; the package sees one closed surface in each."""
    blender = shutil.which("blender")
    if blender is None:
        pytest.skip("Blender is not installed")
    script = tmp_path / "scene.py"
    script.write_text(BLENDER_SCENE)
    path = tmp_path / "scene.obj"
    subprocess.run(
        [blender, "-b", "--factory-startup", "--python", str(script), "--", str(path)],
        capture_output=True,
        timeout=300,
        check=True,
    )
    meshes = qv.load_all(path)
    assert [m.name for m in meshes] == ["Cube", "Sphere"]
    for mesh in meshes:
        assert qv.is_watertight(mesh) and qv.is_manifold(mesh)
        before = qv.volume(mesh)
        c = qv.face_centroids(mesh)
        qv.extrude_faces(mesh, c[:, 0] > c[:, 0].mean(), 0.2)
        assert qv.volume(mesh) > before
        qv.subdivide(mesh)
        qv.smooth_normals(mesh)
        qv.positions_view(mesh)[:] += 0.05 * qv.normals_view(mesh)
        assert qv.is_watertight(mesh) and qv.is_manifold(mesh), mesh.name
