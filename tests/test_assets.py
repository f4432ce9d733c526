"""Materials, textures and scenes through the files that hold them."""

import base64
import json
import os
import shutil
import struct
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest
from test_viewer import chromium  # noqa: F401, F811  (the fixture)

import quarvel as qv
from quarvel.cli import main
from quarvel.exchange import DroppedDataWarning
from quarvel.materials import Material, Sampler, Texture

DATA = Path(__file__).parent / "data"
PNG = (DATA / "checker.png").read_bytes()


def glb_json(path):
    data = Path(path).read_bytes()
    (n,) = struct.unpack_from("<I", data, 12)
    return json.loads(data[20 : 20 + n])


def core(m):
    """What every format with materials keeps of one."""
    tex = m.base_color_texture
    return (
        m.name,
        tuple(round(c, 5) for c in m.base_color),
        round(m.metallic, 5),
        round(m.roughness, 5),
        None if tex is None else (tex.data, tex.media_type),
    )


def area_by_material(mesh):
    """Surface area of the faces of each material name: kept whatever the
    format does to the faces (glTF splits quads into triangles)."""
    idx = qv.get_material_indices(mesh)
    areas = qv.face_areas(mesh)
    out: dict[str, float] = {}
    for k, a in zip(idx, areas):
        name = mesh.materials[k].name if k >= 0 else None
        out[name] = round(out.get(name, 0.0) + float(a), 4)
    return out


@pytest.fixture
def textured():
    """A cube with a textured material on four faces and a plain one on two."""
    mesh = qv.create_cube()
    wood = Material(
        "Wood",
        base_color=(1.0, 0.9, 0.8, 1.0),
        metallic=0.0,
        roughness=0.5,
        base_color_texture=Texture(PNG, "image/png", Sampler(), "wood.png"),
    )
    paint = Material("Paint", base_color=(0.1, 0.2, 0.3, 0.5), metallic=0.25, roughness=0.75)
    mesh.materials = [wood, paint]
    qv.set_material_indices(mesh, [0, 0, 0, 0, 1, 1])
    return mesh


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("suffix", ["obj", "glb", "gltf"])
def test_materials_round_trip(tmp_path, textured, suffix):
    path = qv.save(textured, tmp_path / f"cube.{suffix}")
    back = qv.load(path)
    assert [core(m) for m in back.materials] == [core(m) for m in textured.materials]
    assert area_by_material(back) == area_by_material(textured)
    assert np.allclose(qv.to_numpy(back).uvs[:, :2].min(0), qv.to_numpy(textured).uvs[:, :2].min(0))
    # written again, the same again
    again = qv.load(qv.save(back, tmp_path / f"again.{suffix}"))
    assert [core(m) for m in again.materials] == [core(m) for m in back.materials]


def test_obj_writes_its_library_and_copies_textures(tmp_path, textured):
    qv.save(textured, tmp_path / "cube.obj")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cube.mtl", "cube.obj", "wood.png"]
    assert (tmp_path / "wood.png").read_bytes() == PNG
    text = (tmp_path / "cube.obj").read_text()
    assert text.count("usemtl ") == 2 and "mtllib cube.mtl" in text
    mtl = (tmp_path / "cube.mtl").read_text()
    assert "map_Kd wood.png" in mtl and "d 0.5" in mtl and "Pm 0.25" in mtl


def test_obj_never_writes_over_another_file(tmp_path, textured):
    (tmp_path / "wood.png").write_bytes(b"someone else's picture")
    qv.save(textured, tmp_path / "cube.obj")
    assert (tmp_path / "wood.png").read_bytes() == b"someone else's picture"
    back = qv.load(tmp_path / "cube.obj")
    assert back.materials[0].base_color_texture.data == PNG


def test_blender_obj_and_mtl(tmp_path):
    mesh = qv.load(DATA / "blender_scene.obj")
    by_name = {m.name: m for m in mesh.materials}
    assert sorted(by_name) == ["Blue", "Checker", "Red"]
    assert by_name["Checker"].base_color_texture.data == PNG
    assert by_name["Red"].base_color[:3] == pytest.approx((0.9, 0.1, 0.1))
    assert by_name["Red"].extras["Ns"] == "159.999985"
    parts = qv.load_all(DATA / "blender_scene.obj")
    assert [(p.name, [m.name for m in p.materials]) for p in parts] == [
        ("Body", ["Checker"]),
        ("Ball", ["Blue"]),
        ("Tile", ["Red"]),
    ]
    assert all((qv.get_material_indices(p) == 0).all() for p in parts)
    # OBJ, GLB, glTF and back to OBJ: the same materials, extras and all
    for suffix in ("glb", "gltf", "obj"):
        mesh = qv.load(qv.save(mesh, tmp_path / f"s.{suffix}"))
        assert {m.name: m for m in mesh.materials} == by_name, suffix


@pytest.mark.parametrize("suffix", ["ply", "stl", "off"])
def test_formats_without_materials_warn_with_counts(tmp_path, textured, suffix):
    with pytest.warns(DroppedDataWarning) as caught:
        qv.save(textured, tmp_path / f"c.{suffix}")
    [w] = caught
    message = str(w.message)
    assert "the material indices of 6 faces" in message
    assert "2 materials (with 1 texture images)" in message


def test_convert_prints_what_it_drops(tmp_path, capsys):
    shutil.copy(DATA / "blender_scene.glb", tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        assert main(["convert", str(tmp_path / "blender_scene.glb"), str(tmp_path / "s.ply")]) == 0
    err = capsys.readouterr().err
    assert "PLY has no place for" in err
    assert "2 materials (with 1 texture images)" in err


# ------------------------------------------------------------------ unsafe


def _obj_with_mtl(folder, texture_line):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "a.mtl").write_text(f"newmtl M\nKd 1 0 0\n{texture_line}\n")
    (folder / "a.obj").write_text("mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl M\nf 1 2 3\n")
    return folder / "a.obj"


@pytest.mark.parametrize(
    "name",
    [
        "../secret.png",
        "/etc/hostname",
        "sub/../../secret.png",
        "link.png",
        "C:/x.png",
        "file:x.png",
    ],
)
def test_texture_names_stay_in_the_documents_folder(tmp_path, name):
    (tmp_path / "secret.png").write_bytes(PNG)
    folder = tmp_path / "doc"
    path = _obj_with_mtl(folder, f"map_Kd {name}")
    (folder / "sub").mkdir()
    os.symlink(tmp_path / "secret.png", folder / "link.png")
    with pytest.warns(UserWarning, match="the texture was left out"):
        mesh = qv.load(path)
    [m] = mesh.materials
    assert m.base_color_texture is None and m.base_color[:3] == (1.0, 0.0, 0.0)


def test_textures_in_subfolders_and_with_options(tmp_path):
    (tmp_path / "tex").mkdir()
    (tmp_path / "tex" / "n.png").write_bytes(PNG)
    path = _obj_with_mtl(tmp_path, "map_Kd -s 1 1 1 -clamp on tex\\n.png\nnorm -bm 0.5 tex/n.png")
    [m] = qv.load(path).materials
    assert m.base_color_texture.data == PNG and m.base_color_texture.name == "n.png"
    assert m.normal_texture is m.base_color_texture and m.normal_scale == 0.5


def test_usemtl_among_lines_points_and_short_faces(tmp_path):
    (tmp_path / "a.obj").write_text(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
        "usemtl A\nf 1 2 3\nl 1 2\nf 1 2\n"  # a face of two corners is skipped
        "usemtl  B \np 4\nf 2 4 3  # usemtl C\n"
        "usemtl A\nf 1 3 4\n"
    )
    with pytest.warns(UserWarning, match="skipped 1 faces"):
        mesh = qv.load(tmp_path / "a.obj")
    assert [m.name for m in mesh.materials] == ["A", "B"]
    assert qv.face_sizes(mesh).tolist() == [3, 2, 1, 3, 3]
    assert qv.get_material_indices(mesh).tolist() == [0, 0, 1, 1, 0]


def test_an_obj_without_its_library_keeps_the_material_names(tmp_path):
    (tmp_path / "a.obj").write_text(
        "mtllib gone.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl M\nf 1 2 3\n"
    )
    mesh = qv.load(tmp_path / "a.obj")
    assert [m.name for m in mesh.materials] == ["M"]


def test_gltf_image_uris_stay_in_the_documents_folder(tmp_path, textured):
    (tmp_path / "doc").mkdir()
    path = qv.save(textured, tmp_path / "doc" / "c.gltf")
    doc = json.loads(path.read_text())
    doc["images"][0] = {"uri": "../secret.png"}
    (tmp_path / "secret.png").write_bytes(PNG)
    path.write_text(json.dumps(doc))
    with pytest.warns(UserWarning, match="outside the file's folder"):
        back = qv.load(path)
    assert back.materials[0].base_color_texture is None
    doc["images"][0] = {"uri": "wood%20file.png"}
    (tmp_path / "doc" / "wood file.png").write_bytes(PNG)
    path.write_text(json.dumps(doc))
    assert qv.load(path).materials[0].base_color_texture.data == PNG


def test_images_embedded_as_the_format_wants(tmp_path, textured):
    sampler = Sampler(33071, 33648, 9728, 9729)
    textured.materials[0].base_color_texture.sampler = sampler
    qv.save(textured, tmp_path / "c.glb")
    assert qv.load(tmp_path / "c.glb").materials[0].base_color_texture.sampler == sampler
    doc = glb_json(tmp_path / "c.glb")
    assert "bufferView" in doc["images"][0] and doc["images"][0]["mimeType"] == "image/png"
    assert doc["samplers"] == [
        {"magFilter": 9728, "minFilter": 9729, "wrapS": 33071, "wrapT": 33648}
    ]
    qv.save(textured, tmp_path / "c.gltf")
    uri = json.loads((tmp_path / "c.gltf").read_text())["images"][0]["uri"]
    assert base64.b64decode(uri.split(",", 1)[1]) == PNG
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.glb", "c.gltf"]
    textured.materials[1].alpha_mode = "BLEND"
    with pytest.warns(DroppedDataWarning) as caught:
        qv.save(textured, tmp_path / "c.obj")
    [w] = caught
    assert "OBJ has no place for the samplers of 1 textures and the alpha modes of 1 " in str(
        w.message
    )


def test_every_texture_slot_through_gltf(tmp_path):
    mesh = qv.create_plane()
    tex = {
        s: Texture(PNG + bytes([k]), "image/png")
        for k, s in enumerate(["base", "mr", "normal", "occlusion", "emissive"])
    }
    m = Material(
        "All",
        emissive=(0.5, 0.25, 0.0),
        base_color_texture=tex["base"],
        metallic_roughness_texture=tex["mr"],
        normal_texture=tex["normal"],
        occlusion_texture=tex["occlusion"],
        emissive_texture=tex["emissive"],
        normal_scale=0.5,
        occlusion_strength=0.25,
        alpha_mode="MASK",
        alpha_cutoff=0.3,
        double_sided=True,
    )
    mesh.materials = [m]
    qv.set_material_indices(mesh, np.zeros(mesh.face_count, np.int32))
    for suffix in ("glb", "gltf"):
        [back] = qv.load(qv.save(mesh, tmp_path / f"p.{suffix}")).materials
        assert back == m
    with pytest.warns(DroppedDataWarning, match="the alpha modes of 1 materials"):
        qv.save(mesh, tmp_path / "p.obj")
    [back] = qv.load(tmp_path / "p.obj").materials
    assert back.textures().keys() == m.textures().keys()
    assert all(t.data == m.textures()[s].data for s, t in back.textures().items())


def test_blender_scene_through_every_format(tmp_path):
    """The Blender scene's GLB saved as GLB, glTF, OBJ and PLY and read
    again: what each format holds comes back."""
    ref = qv.load_all(DATA / "blender_scene.glb")
    assert qv.get_colors(ref[1]) is not None  # Ball is vertex coloured
    for suffix in ("glb", "gltf", "obj", "ply"):
        if suffix == "ply":
            with pytest.warns(DroppedDataWarning, match="2 materials"):
                qv.save(ref, tmp_path / "s.ply")
            [joined] = qv.load_all(tmp_path / "s.ply")
            ball = qv.get_colors(joined)[ref[0].vertex_count : ref[0].vertex_count + 60]
            assert np.allclose(ball, qv.get_colors(ref[1]), atol=1 / 255)
            continue
        back = qv.load_all(qv.save(ref, tmp_path / f"s.{suffix}"))
        assert [m.name for m in back] == ["Body", "Ball", "Tile"], suffix
        for a, b in zip(ref, back):
            # trimesh wrote no material names, and OBJ needs one: it makes them up
            skip = 1 if suffix == "obj" else 0
            assert [core(m)[skip:] for m in a.materials] == [core(m)[skip:] for m in b.materials]
            pa, pb = qv.to_numpy(a), qv.to_numpy(b)
            assert np.allclose(pa.positions, pb.positions, atol=1e-5), suffix
            assert np.allclose(pa.uvs, pb.uvs, atol=1e-6), suffix
        assert np.allclose(qv.get_colors(back[1])[:, :3], qv.get_colors(ref[1])[:, :3], atol=1e-6)


# ------------------------------------------------------------------ scenes


def test_blender_scene_hierarchy_and_transforms():
    scene = qv.load_scene(DATA / "blender_scene.glb")
    [body] = scene.nodes
    assert body.name == "Body" and [c.name for c in body.children] == ["Ball", "Tile"]
    doc = glb_json(DATA / "blender_scene.glb")
    for node, raw in zip([body, *body.children], doc["nodes"]):
        assert np.allclose(node.matrix, np.array(raw["matrix"]).reshape(4, 4).T)
    assert body.mesh.materials[0].base_color_texture.media_type == "image/png"
    # flatten places every mesh as load_all does
    flat = scene.flatten()
    ref = qv.load_all(DATA / "blender_scene.glb")
    assert [m.name for m in flat] == [m.name for m in ref] == ["Body", "Ball", "Tile"]
    for a, b in zip(flat, ref):
        assert np.allclose(qv.to_numpy(a).positions, qv.to_numpy(b).positions, atol=1e-5)
    assert "Ball: mesh 'BallMesh' (60 vertices, 20 faces), matrix" in repr(scene)


def _world(scene):
    return {n.name: w for n, w in scene.walk()}


@pytest.mark.parametrize("suffix", ["glb", "gltf"])
def test_scene_round_trip_keeps_hierarchy_and_images(tmp_path, suffix):
    scene = qv.load_scene(DATA / "blender_scene.glb")
    back = qv.load_scene(scene.save(tmp_path / f"s.{suffix}"))
    assert repr(back).splitlines()[1:] == repr(scene).splitlines()[1:]
    for name, w in _world(scene).items():
        assert np.allclose(_world(back)[name], w)
    for a, b in zip(scene.meshes(), back.meshes()):
        assert [core(m) for m in a.materials] == [core(m) for m in b.materials]
        assert np.allclose(qv.to_numpy(a).uvs, qv.to_numpy(b).uvs)


def test_shared_meshes_stay_shared_and_trs_stays_trs(tmp_path):
    cube = qv.create_cube()
    a = qv.Node("a", cube, translation=(1, 0, 0))
    b = qv.Node("b", cube, rotation=(0, 0, 0.7071068, 0.7071068), scale=(2, 2, 2))
    root = qv.Node("root", None, [a, b], matrix=np.diag([1.0, 1.0, -1.0, 1.0]))
    path = qv.Scene([root]).save(tmp_path / "s.glb")
    doc = glb_json(path)
    assert len(doc["meshes"]) == 1 and [n.get("mesh") for n in doc["nodes"]] == [None, 0, 0]
    back = qv.load_scene(path)
    [r] = back.nodes
    a2, b2 = r.children
    assert a2.mesh is b2.mesh and a2.translation == (1.0, 0.0, 0.0) and a2.matrix is None
    assert b2.scale == (2.0, 2.0, 2.0) and np.allclose(b2.rotation, b.rotation)
    assert np.allclose(r.matrix, root.matrix)
    # flattened, each node is its own mesh, placed, and turned outward under the mirror
    flat = back.flatten()
    assert [m.name for m in flat] == ["a", "b"]
    assert np.allclose(qv.bounds(flat[0])[0], [0.5, -0.5, -0.5], atol=1e-6)
    assert all(qv.signed_volume(m) > 0 for m in flat)


def test_scene_to_obj_is_one_object_per_node(tmp_path):
    scene = qv.load_scene(DATA / "blender_scene.glb")
    qv.Scene.save(scene, tmp_path / "s.obj")
    objects = qv.load_all(tmp_path / "s.obj")
    assert [m.name for m in objects] == ["Body", "Ball", "Tile"]
    for a, b in zip(objects, scene.flatten()):
        assert np.allclose(qv.to_numpy(a).positions, qv.to_numpy(b).positions, atol=1e-5)
    assert (tmp_path / "s.mtl").exists()
    assert qv.load_scene(tmp_path / "s.obj").nodes[1].name == "Ball"


def test_a_cycle_in_a_scene_is_refused(tmp_path):
    a = qv.Node("a")
    b = qv.Node("b", children=[a])
    a.children.append(b)
    with pytest.raises(ValueError, match="its own ancestor"):
        qv.Scene([a]).save(tmp_path / "s.glb")
    assert not (tmp_path / "s.glb").exists()


def test_scene_show_is_a_page_of_the_flattened_meshes():
    scene = qv.load_scene(DATA / "blender_scene.glb")
    page = scene.show().html()
    assert "Body" in page and "Tile" in page
    image = scene.nodes[0].mesh.materials[0].base_color_texture
    # the texture travels as its file's bytes, once
    assert page.count(base64.b64encode(image.data).decode()) == 1


# ------------------------------------------------------------------ peers


def test_trimesh_reads_our_files_with_the_same_materials(tmp_path, textured):
    trimesh = pytest.importorskip("trimesh")
    for suffix in ("glb", "obj"):
        path = qv.save(textured, tmp_path / f"c.{suffix}")
        loaded = trimesh.load(path, process=False)
        geoms = list(loaded.geometry.values()) if hasattr(loaded, "geometry") else [loaded]
        colors = sorted(
            tuple(np.round(np.asarray(g.visual.material.main_color[:3]) / 255, 1)) for g in geoms
        )
        assert colors == [(0.1, 0.2, 0.3), (1.0, 0.9, 0.8)], suffix
        images = [g.visual.material for g in geoms if g.visual.uv is not None]
        pictures = [
            getattr(m, "baseColorTexture", None) or getattr(m, "image", None) for m in images
        ]
        assert any(p is not None and p.size == (4, 4) for p in pictures), suffix


def test_blender_reads_our_obj_with_the_same_materials(tmp_path, textured):
    blender = shutil.which("blender")
    if blender is None:
        pytest.skip("no Blender")
    path = qv.save(textured, tmp_path / "c.obj")
    script = tmp_path / "read.py"
    script.write_text(
        "import bpy, json, sys\n"
        "bpy.ops.wm.read_factory_settings(use_empty=True)\n"
        f"bpy.ops.wm.obj_import(filepath={str(path)!r})\n"
        "out = {}\n"
        "for m in bpy.data.materials:\n"
        "    b = m.node_tree.nodes.get('Principled BSDF')\n"
        "    images = [n.image.filepath for n in m.node_tree.nodes if n.type == 'TEX_IMAGE']\n"
        "    out[m.name] = [list(b.inputs['Base Color'].default_value)[:3], images]\n"
        "print('RESULT', json.dumps(out))\n"
    )
    run = subprocess.run(
        [blender, "-b", "--factory-startup", "--python", str(script)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    line = next(x for x in run.stdout.splitlines() if x.startswith("RESULT "))
    found = json.loads(line[7:])
    assert sorted(found) == ["Paint", "Wood"]
    assert found["Paint"][0] == pytest.approx([0.1, 0.2, 0.3], abs=1e-3)
    assert [Path(p).name for p in found["Wood"][1]] == ["wood.png"]


# ------------------------------------------------------------------ previews


def _two_materials_and_colours():
    from quarvel.render import _png

    green = _png(np.full((2, 2, 3), (0, 255, 0), np.uint8), 72)
    plane = qv.create_plane(4.0, 4)
    left = qv.face_centroids(plane)[:, 0] < 0
    plane.materials = [
        Material("red", base_color=(1.0, 0.0, 0.0, 1.0)),
        Material("grass", base_color_texture=Texture(green, "image/png")),
    ]
    qv.set_material_indices(plane, np.where(left, 0, 1))
    ball = qv.create_sphere(0.8)
    qv.positions_view(ball)[:] += (0.0, 1.5, -1.0)
    qv.set_colors(ball, np.tile([0.0, 0.0, 1.0], (ball.vertex_count, 1)))
    return plane, ball


def test_render_draws_colours_and_base_colours(tmp_path):
    from test_viewer import read_png

    plane, ball = _two_materials_and_colours()
    image = read_png(qv.render([plane, ball], tmp_path / "p.png", size=(200, 150)))
    r, g, b = (image[..., k].astype(int) for k in range(3))
    assert ((r > 2 * g + 20) & (r > 2 * b + 20)).sum() > 300  # the red half
    assert ((b > 2 * r + 20) & (b > 2 * g + 20)).sum() > 300  # the blue ball
    plain = read_png(qv.render([plane, ball], tmp_path / "q.png", size=(200, 150), materials=False))
    r, g, b = (plain[..., k].astype(int) for k in range(3))
    assert ((r > 2 * g + 20) & (r > 2 * b + 20)).sum() == 0


def test_browser_draws_colours_and_textures(chromium, tmp_path):  # noqa: F811
    from test_viewer import assert_clean, browse, coloured

    shot = browse(chromium, qv.show(_two_materials_and_colours()).html(), tmp_path, "textured")
    assert_clean(shot)
    for colour in ((255, 0, 0), (0, 255, 0), (0, 0, 255)):
        assert coloured(shot.image, colour, 0.05).sum() > 1000, colour


def _gltf_with(tmp_path, change):
    doc = glb_json(DATA / "blender_scene.glb")
    data = (DATA / "blender_scene.glb").read_bytes()
    (n,) = struct.unpack_from("<I", data, 12)
    binary = data[20 + n + 8 :]
    doc["buffers"][0]["uri"] = (
        "data:application/octet-stream;base64," + base64.b64encode(binary).decode()
    )
    change(doc)
    path = tmp_path / "bad.gltf"
    path.write_text(json.dumps(doc))
    return path


@pytest.mark.parametrize(
    "change",
    [
        lambda d: d["nodes"][1].update(children=[0]),  # a cycle
        lambda d: d["nodes"][0].update(children=[7]),
        lambda d: d["nodes"][0].update(children="1"),
        lambda d: d["nodes"][0].update(mesh=9),
        lambda d: d["nodes"][0].update(matrix=[1, 2]),
        lambda d: d["nodes"][0].pop("matrix") and d["nodes"][0].update(translation=["x", 0, 0]),
        lambda d: d["scenes"][0].update(nodes=[5]),
        lambda d: d["meshes"][0]["primitives"][0].update(material=5),
        lambda d: d["meshes"][0]["primitives"][0].update(material="0"),
        lambda d: d.update(meshes=[3]),
    ],
)
def test_malformed_scenes_are_refused_as_files(tmp_path, change):
    path = _gltf_with(tmp_path, change)
    with pytest.raises(qv.MeshFileError):
        qv.load_scene(path)
    with pytest.raises(qv.MeshFileError):
        qv.load(path)


@pytest.mark.parametrize(
    "change",
    [
        lambda d: d["textures"][0].update(source=4),
        lambda d: d["images"][0].update(bufferView=99),
        lambda d: d["images"][0].pop("bufferView"),
        lambda d: d["materials"][0]["pbrMetallicRoughness"].update(baseColorTexture={"index": 3}),
        lambda d: (
            d["images"][0].update(uri="data:image/png;base64,@@@", bufferView=None)
            or d["images"][0].pop("bufferView")
        ),
    ],
)
def test_broken_images_leave_the_texture_out_with_a_warning(tmp_path, change):
    path = _gltf_with(tmp_path, change)
    with pytest.warns(UserWarning):
        scene = qv.load_scene(path)
    assert scene.nodes[0].mesh.materials[0].base_color_texture is None
