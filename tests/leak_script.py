"""Every operation once or twice, for the valgrind run (tools/valgrind.sh)."""

import tempfile
import warnings
from pathlib import Path

import numpy as np

import _quarvel_core as qc
import quarvel as qv

for make in (
    qc.create_cube,
    qc.create_plane,
    qc.create_sphere,
    qc.create_cylinder,
    qc.create_cone,
    qc.create_torus,
):
    mesh = make()
    mesh.calculate_normals()
    mesh.translate(qc.Vector3(1, 2, 3))
    mesh.scale(mesh.vertices[0].position)
    mesh.rotate_x(0.3)
    mesh.rotate_y(0.3)
    mesh.rotate_z(0.3)
    mesh.translate_face(0, qc.Vector3(0, 0, 1))
    mesh.scale_face(0, 0.5)
    mesh.extrude_face(0, 0.2)
    mesh.join(mesh, qc.Vector3(3, 0, 0))
    mesh.add_face(list(range(9)))
    mesh.faces[-1].indices = list(range(12))
    views = mesh.vertices
    p = views[0].position
    mesh.add_vertex(p + p * 2.0)
    mesh.clear()
    try:
        p.x
    except ReferenceError:
        pass
    try:
        qc.Mesh(b"bad\xff")
    except ValueError:
        pass
    bad = qc.Mesh("bad")
    bad.add_face([0, 5])
    try:
        bad.calculate_normals()
    except IndexError:
        pass
    try:
        bad.name = b"bad\xff"
    except ValueError:
        pass
    for call in (lambda: qc.create_sphere(1.0, 70000, 70000), lambda: mesh.add_face("x")):
        try:
            call()
        except ValueError, TypeError:
            pass
a = qv.to_numpy(qc.create_sphere(1.0, 8, 8))
m = qv.from_numpy(a.positions, qv.Polygons(a.face_indices, a.face_offsets))
qv.set_positions(m, np.zeros((m.vertex_count, 3)))
# The package's native helpers: files of every format, batch operations,
# views, orientation and the rasteriser.
warnings.simplefilter("ignore")
with tempfile.TemporaryDirectory() as tmp:
    scene = [qv.create_sphere(1.0, 8, 6), qv.create_torus(1.0, 0.3, 8, 6)]
    for ext, kw in (
        ("obj", {}),
        ("ply", {}),
        ("ply", {"ascii": True}),
        ("stl", {}),
        ("stl", {"ascii": True}),
        ("glb", {}),
        ("gltf", {}),
        ("off", {}),
    ):
        path = qv.save(scene, Path(tmp) / f"s.{ext}", **kw)
        qv.load_all(path)
        path.write_bytes(path.read_bytes()[:-7])
        try:
            qv.load(path)
        except ValueError:
            pass
    cube = qv.create_cube()
    qv.extrude_faces(cube, [0, 1], 0.5)
    qv.inset_faces(cube, [2], 0.1, region=True)
    qv.subdivide(cube)
    qv.smooth(cube, 2, crease_angle=30)
    qv.decimate(qv.create_sphere(1.0, 12, 6), ratio=0.3)
    qv.delete_faces(cube, np.arange(0, cube.face_count, 3))
    view = qv.positions_view(cube)
    try:
        cube.clear()
    except BufferError:
        pass
    del view
    qv.orient(qc.create_sphere(1.0, 8, 6))
    qv.triangulate(
        qv.from_numpy(
            np.array([(0, 0, 0), (4, 0, 0), (4, 2, 0), (2, 2, 0), (2, 4, 0), (0, 4, 0)], float),
            [list(range(6))],
        )
    )
    qv.render(scene, Path(tmp) / "s.png", size=(64, 48))
print("done")
