"""Builds the small textured scene of the test data with Blender:

    blender -b --factory-startup --python tests/data/make_blender_scene.py -- OUT_FOLDER

A parent cube with a 4x4 PNG texture on its base colour and vertex colours,
a child ico sphere below it (moved, turned and scaled), and a second child,
a plane with a plain red material.  It writes OUT_FOLDER/blender_scene.obj
with its .mtl and the texture, and OUT_FOLDER/blender_scene.glb when
Blender's glTF exporter runs (it needs numpy in Blender's Python).
"""

import json
import math
import os
import struct
import sys
import zlib

import bpy

out = sys.argv[sys.argv.index("--") + 1] if "--" in sys.argv else os.getcwd()
os.makedirs(out, exist_ok=True)


def png(width, height, pixels):
    """A tiny RGB PNG, written by hand so the script needs no image library."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(
        b"\0" + bytes(pixels[y * width * 3 : (y + 1) * width * 3]) for y in range(height)
    )
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows, 9))
        + chunk(b"IEND", b"")
    )


checker = []
for y in range(4):
    for x in range(4):
        checker += [230, 200, 40] if (x + y) % 2 else [30, 60, 200]
texture_path = os.path.join(out, "checker.png")
with open(texture_path, "wb") as f:
    f.write(png(4, 4, checker))

bpy.ops.wm.read_factory_settings(use_empty=True)


def material(name, color, texture=None):
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    bsdf = mat.node_tree.nodes["Principled BSDF"]
    bsdf.inputs["Base Color"].default_value = color
    bsdf.inputs["Metallic"].default_value = 0.25
    bsdf.inputs["Roughness"].default_value = 0.6
    if texture:
        image = mat.node_tree.nodes.new("ShaderNodeTexImage")
        image.image = bpy.data.images.load(texture)
        mat.node_tree.links.new(image.outputs["Color"], bsdf.inputs["Base Color"])
    return mat


bpy.ops.mesh.primitive_cube_add(size=2.0)
cube = bpy.context.active_object
cube.name = "Body"
cube.data.name = "BodyMesh"
cube.location = (0.0, 0.0, 1.0)
cube.data.materials.append(material("Checker", (1.0, 1.0, 1.0, 1.0), texture_path))
colors = cube.data.color_attributes.new("Col", "BYTE_COLOR", "POINT")
for i, v in enumerate(cube.data.vertices):
    colors.data[i].color = (
        0.5 + 0.5 * (v.co.x > 0),
        0.5 + 0.5 * (v.co.y > 0),
        0.5 + 0.5 * (v.co.z > 0),
        1.0,
    )

bpy.ops.mesh.primitive_ico_sphere_add(subdivisions=1, radius=0.5)
ball = bpy.context.active_object
ball.name = "Ball"
ball.data.name = "BallMesh"
ball.data.materials.append(material("Blue", (0.1, 0.2, 0.9, 1.0)))
ball.parent = cube
ball.location = (2.0, 0.0, 0.5)
ball.rotation_euler = (0.0, 0.0, math.radians(30))
ball.scale = (1.0, 1.0, 2.0)

bpy.ops.mesh.primitive_plane_add(size=1.0)
tile = bpy.context.active_object
tile.name = "Tile"
tile.data.name = "TileMesh"
tile.data.materials.append(material("Red", (0.9, 0.1, 0.1, 1.0)))
tile.parent = cube
tile.location = (-2.0, 0.0, 0.0)

# The hierarchy, for the glTF made from the OBJ without Blender's exporter:
# each object's parent and its transform relative to it, in Blender's axes
# (z up).
bpy.context.view_layer.update()
with open(os.path.join(out, "blender_scene.json"), "w") as f:
    json.dump(
        {
            o.name: {
                "parent": o.parent.name if o.parent else None,
                "local": [list(row) for row in o.matrix_local],
                "world": [list(row) for row in o.matrix_world],
                "mesh": o.data.name,
            }
            for o in (cube, ball, tile)
        },
        f,
        indent=1,
    )

bpy.ops.wm.obj_export(
    filepath=os.path.join(out, "blender_scene.obj"),
    export_materials=True,
    export_uv=True,
    export_normals=True,
    path_mode="RELATIVE",
)
try:
    bpy.ops.export_scene.gltf(
        filepath=os.path.join(out, "blender_scene.glb"),
        export_format="GLB",
        export_colors=True,
    )
except Exception as e:  # Blender's glTF exporter needs numpy
    print("glTF export failed:", e)
