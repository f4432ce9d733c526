"""Builds blender_scene.glb of the test data with trimesh, from the OBJ,
MTL, texture and hierarchy that make_blender_scene.py wrote (Debian's
Blender 3.4 cannot export glTF: its exporter needs numpy):

    python tests/data/make_gltf_scene.py FOLDER

Every object becomes a node under its parent with its local transform
(converted from Blender's z up to glTF's y up) and its mesh in the node's
own frame; Body keeps its texture and Ball gets vertex colours.
"""

import json
import sys
from pathlib import Path

import numpy as np
import trimesh

folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
hierarchy = json.loads((folder / "blender_scene.json").read_text())
loaded = trimesh.load(folder / "blender_scene.obj", group_material=False, split_object=True)
# trimesh names the parts after the first object: tell them by material
by_material = {"Checker": "Body", "Blue": "Ball", "Red": "Tile"}
parts = {by_material[g.visual.material.name]: g for g in loaded.geometry.values()}

# Blender's z up to glTF's y up: (x, y, z) -> (x, z, -y)
up = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, -1, 0, 0], [0, 0, 0, 1]], float)
scene = trimesh.Scene()
for name in ("Body", "Ball", "Tile"):
    info = hierarchy[name]
    world = up @ np.array(info["world"]) @ np.linalg.inv(up)
    local = up @ np.array(info["local"]) @ np.linalg.inv(up)
    mesh = parts[name].copy()
    mesh.apply_transform(np.linalg.inv(world))  # the OBJ holds world positions
    if name == "Ball":
        c = (mesh.vertices - mesh.vertices.min(0)) / np.ptp(mesh.vertices, 0)
        rgba = np.concatenate([c, np.ones((len(c), 1))], axis=1)
        mesh.visual = trimesh.visual.ColorVisuals(mesh, vertex_colors=(rgba * 255).astype(np.uint8))
    scene.add_geometry(
        mesh,
        node_name=name,
        geom_name=info["mesh"],
        transform=local,
        parent_node_name=info["parent"] or "world",
    )
(folder / "blender_scene.glb").write_bytes(scene.export(file_type="glb"))
