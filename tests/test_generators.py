"""The six generators: layouts, degenerate counts, orientation and limits."""

import math
import os

import pytest
from conftest import approx_xyz, run_python, xyz

import _quarvel_core as qc

C8, S8 = math.cos(math.pi / 8), math.sin(math.pi / 8)
C16, S16 = math.cos(math.pi / 16), math.sin(math.pi / 16)

# call, name, vertex count, face count, {vertex: position}, {face: indices}
LAYOUTS = [
    (
        lambda: qc.create_cube(),
        "Cube",
        8,
        6,
        {0: (-0.5, -0.5, -0.5), 6: (0.5, 0.5, 0.5)},
        {
            0: [0, 1, 2, 3],
            1: [4, 5, 6, 7],
            2: [0, 3, 7, 4],
            3: [1, 2, 6, 5],
            4: [0, 1, 5, 4],
            5: [3, 2, 6, 7],
        },
    ),
    (lambda: qc.create_cube(-1.0), "Cube", 8, 6, {0: (0.5, 0.5, 0.5), 6: (-0.5, -0.5, -0.5)}, {}),
    (
        lambda: qc.create_plane(),
        "Plane",
        4,
        1,
        {0: (-1, 0, -1), 1: (1, 0, -1), 2: (-1, 0, 1), 3: (1, 0, 1)},
        {0: [0, 2, 3, 1]},
    ),
    (
        lambda: qc.create_plane(2.0, 2),
        "Plane",
        9,
        4,
        {4: (0, 0, 0), 8: (1, 0, 1)},
        {0: [0, 3, 4, 1], 1: [1, 4, 5, 2], 2: [3, 6, 7, 4], 3: [4, 7, 8, 5]},
    ),
    (lambda: qc.create_plane(2.0, 4), "Plane", 25, 16, {6: (-0.5, 0, -0.5)}, {}),
    (
        lambda: qc.create_plane(-2.0, 1),
        "Plane",
        4,
        1,
        {0: (1, 0, 1), 3: (-1, 0, -1)},
        {0: [0, 2, 3, 1]},
    ),
    (lambda: qc.create_plane(2.0, -1), "Plane", 0, 0, {}, {}),
    (
        lambda: qc.create_sphere(),
        "Sphere",
        289,
        256,
        {
            0: (0, 1, 0),
            16: (0, 1, 0),
            17: (S16, C16, 0),
            21: (0, C16, S16),
            136: (1, 0, 0),
            144: (-1, 0, 0),
            272: (0, -1, 0),
            288: (0, -1, 0),
        },
        {0: [0, 17, 18, 1], 16: [17, 34, 35, 18], 255: [270, 287, 288, 271]},
    ),
    (
        lambda: qc.create_sphere(2.0, 4, 2),
        "Sphere",
        15,
        8,
        {5: (2, 0, 0), 6: (0, 0, 2)},
        {
            i: f
            for i, f in enumerate(
                [
                    [0, 5, 6, 1],
                    [1, 6, 7, 2],
                    [2, 7, 8, 3],
                    [3, 8, 9, 4],
                    [5, 10, 11, 6],
                    [6, 11, 12, 7],
                    [7, 12, 13, 8],
                    [8, 13, 14, 9],
                ]
            )
        },
    ),
    (
        lambda: qc.create_sphere(1.0, 0, 4),
        "Sphere",
        5,
        0,
        {1: (math.sin(math.pi / 4), math.cos(math.pi / 4), 0), 4: (0, -1, 0)},
        {},
    ),
    (
        lambda: qc.create_sphere(1.0, 1, 2),
        "Sphere",
        6,
        2,
        {2: (1, 0, 0), 3: (1, 0, 0)},
        {0: [0, 2, 3, 1], 1: [2, 4, 5, 3]},
    ),
    (
        lambda: qc.create_sphere(1.0, 3, 1),
        "Sphere",
        8,
        3,
        {0: (0, 1, 0), 5: (0, -1, 0)},
        {2: [2, 6, 7, 3]},
    ),
    (lambda: qc.create_sphere(1.0, 4, -1), "Sphere", 0, 0, {}, {}),
    (lambda: qc.create_sphere(1.0, -1, 4), "Sphere", 0, 0, {}, {}),
    (
        lambda: qc.create_cylinder(),
        "Cylinder",
        34,
        48,
        {
            0: (0, -1, 0),
            1: (0, 1, 0),
            2: (1, -1, 0),
            3: (1, 1, 0),
            4: (C8, -1, S8),
            5: (C8, 1, S8),
            32: (C8, -1, -S8),
            33: (C8, 1, -S8),
        },
        {
            0: [2, 4, 5, 3],
            1: [0, 4, 2],
            2: [1, 3, 5],
            45: [32, 2, 3, 33],
            46: [0, 2, 32],
            47: [1, 33, 3],
        },
    ),
    (lambda: qc.create_cylinder(1.0, 2.0, 0), "Cylinder", 2, 0, {0: (0, -1, 0), 1: (0, 1, 0)}, {}),
    (lambda: qc.create_cylinder(1.0, 2.0, -3), "Cylinder", 2, 0, {}, {}),
    (
        lambda: qc.create_cylinder(1.0, 2.0, 1),
        "Cylinder",
        4,
        3,
        {},
        {0: [2, 2, 3, 3], 1: [0, 2, 2], 2: [1, 3, 3]},
    ),
    (
        lambda: qc.create_cylinder(1.0, 2.0, 3),
        "Cylinder",
        8,
        9,
        {4: (-0.5, -1, math.sqrt(3) / 2), 6: (-0.5, -1, -math.sqrt(3) / 2)},
        {6: [6, 2, 3, 7], 7: [0, 2, 6], 8: [1, 7, 3]},
    ),
    (
        lambda: qc.create_cylinder(0.5, 4.0, 8),
        "Cylinder",
        18,
        24,
        {0: (0, -2, 0), 1: (0, 2, 0)},
        {},
    ),
    (
        lambda: qc.create_cylinder(1.0, -2.0, 4),
        "Cylinder",
        10,
        12,
        {0: (0, 1, 0), 2: (1, 1, 0)},
        {},
    ),
    (
        lambda: qc.create_cone(),
        "Cone",
        18,
        32,
        {0: (0, -1, 0), 1: (0, 1, 0), 2: (1, -1, 0), 3: (C8, -1, S8), 17: (C8, -1, -S8)},
        {0: [2, 3, 1], 1: [0, 3, 2], 30: [17, 2, 1], 31: [0, 2, 17]},
    ),
    (lambda: qc.create_cone(1.0, 2.0, 0), "Cone", 2, 0, {}, {}),
    (lambda: qc.create_cone(1.0, 2.0, 1), "Cone", 3, 2, {}, {0: [2, 2, 1], 1: [0, 2, 2]}),
    (lambda: qc.create_cone(1.0, 0.0, 4), "Cone", 6, 8, {1: (0, 0, 0)}, {}),
    (
        lambda: qc.create_torus(),
        "Torus",
        561,
        512,
        {
            0: (1.4, 0, 0),
            4: (1, 0.4, 0),
            8: (0.6, 0, 0),
            12: (1, -0.4, 0),
            16: (1.4, 0, 0),
            17: (1.4 * C16, 0, 1.4 * S16),
            21: (C16, 0.4, S16),
            544: (1.4, 0, 0),
        },
        {0: [0, 17, 18, 1], 15: [15, 32, 33, 16], 16: [17, 34, 35, 18], 511: [542, 559, 560, 543]},
    ),
    (
        lambda: qc.create_torus(2.0, 0.5, 4, 4),
        "Torus",
        25,
        16,
        {0: (2.5, 0, 0), 2: (1.5, 0, 0), 5: (0, 0, 2.5), 10: (-2.5, 0, 0)},
        {
            k: [a, a + 5, a + 6, a + 1]
            for k, a in enumerate([a for r in range(4) for a in range(5 * r, 5 * r + 4)])
        },
    ),
    (lambda: qc.create_torus(1.0, 0.5, 0, 4), "Torus", 5, 0, {1: (1, 0.5, 0), 2: (0.5, 0, 0)}, {}),
    (lambda: qc.create_torus(1.0, 0.5, 4, 0), "Torus", 5, 0, {1: (0, 0, 1.5), 3: (0, 0, -1.5)}, {}),
    (lambda: qc.create_torus(1.0, 0.5, -1, 4), "Torus", 0, 0, {}, {}),
    (lambda: qc.create_torus(1.0, 0.5, 4, -1), "Torus", 0, 0, {}, {}),
    (lambda: qc.create_torus(1.0, 0.0, 3, 3), "Torus", 16, 9, {5: (-0.5, 0, math.sqrt(3) / 2)}, {}),
    (
        lambda: qc.create_torus(1.0, 0.5, 1, 2),
        "Torus",
        6,
        2,
        {0: (1.5, 0, 0), 3: (1.5, 0, 0)},
        {0: [0, 3, 4, 1], 1: [1, 4, 5, 2]},
    ),
    (
        lambda: qc.create_torus(-1.0, 0.5, 4, 4),
        "Torus",
        25,
        16,
        {0: (-0.5, 0, 0), 5: (0, 0, -0.5)},
        {},
    ),
]


@pytest.mark.parametrize("make, name, nv, nf, verts, faces", LAYOUTS)
def test_layout(make, name, nv, nf, verts, faces):
    mesh = make()
    assert (mesh.name, mesh.vertex_count, mesh.face_count) == (name, nv, nf)
    vs, fs = mesh.vertices, mesh.faces
    for i, p in verts.items():
        approx_xyz(vs[i].position, p, abs=1e-6)
    for i, f in faces.items():
        assert fs[i].indices == f
    for i, v in enumerate(vs):
        assert v.index == i and xyz(v.uv) == (0, 0, 0)
    assert all(0 <= e < nv for f in fs for e in f.indices)


def test_defaults_and_keywords():
    sig = qc.create_torus.__doc__.splitlines()[0]
    assert "tube_radius: float = 0.4000000059604645" in sig
    a, b = qc.create_torus(), qc.create_torus(1.0, 0.4000000059604645, 32, 16)
    assert [xyz(v.position) for v in a.vertices] == [xyz(v.position) for v in b.vertices]
    docs = {
        f: getattr(qc, f).__doc__
        for f in ("create_sphere", "create_cylinder", "create_cone", "create_plane")
    }
    assert docs == {
        "create_sphere": "create_sphere(radius: float = 1.0, segments: int = 16, rings: int = 16) -> _quarvel_core.Mesh\n\nCreate a sphere mesh\n",
        "create_cylinder": "create_cylinder(radius: float = 1.0, height: float = 2.0, segments: int = 16) -> _quarvel_core.Mesh\n\nCreate a cylinder mesh\n",
        "create_cone": "create_cone(radius: float = 1.0, height: float = 2.0, segments: int = 16) -> _quarvel_core.Mesh\n\nCreate a cone mesh\n",
        "create_plane": "create_plane(size: float = 2.0, subdivisions: int = 1) -> _quarvel_core.Mesh\n\nCreate a plane mesh\n",
    }
    assert qc.create_cylinder(segments=3, radius=2).vertex_count == 8
    with pytest.raises(TypeError):
        qc.create_sphere(1.0, 8.0)


def test_nan_layouts():
    for mesh in (qc.create_plane(2.0, 0), qc.create_plane(0.0, 0)):
        (v,) = mesh.vertices
        assert math.isnan(v.position.x) and v.position.y == 0 and math.isnan(v.position.z)
        assert mesh.face_count == 0
    ring = qc.create_sphere(1.0, 3, 0)
    assert ring.vertex_count == 4 and ring.face_count == 0
    assert all(math.isnan(c) for v in ring.vertices for c in xyz(v.position))


def test_cube_normals():
    mesh = qc.create_cube(2.0)
    expected = [(0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0), (0, -1, 0), (0, -1, 0)]
    for face, n in zip(mesh.faces, expected):
        approx_xyz(face.normal, n)
    r = 1 / math.sqrt(3)
    for v in mesh.vertices:
        approx_xyz(v.normal, (r, -r, r))
    flipped = qc.create_cube(-1.0)
    for face, n in zip(flipped.faces, expected):
        approx_xyz(face.normal, n)


@pytest.mark.parametrize(
    "mesh", [qc.create_cube(0.0), qc.create_plane(0.0, 3), qc.create_sphere(0.0, 6, 4)]
)
def test_zero_size_gives_zero_normals(mesh):
    assert all(xyz(f.normal) == (0, 0, 0) for f in mesh.faces)
    assert all(xyz(v.normal) == (0, 0, 0) for v in mesh.vertices)


def test_plane_normals_point_up_for_either_sign():
    for size in (2.0, -2.0, 3.5):
        mesh = qc.create_plane(size, 3)
        for item in mesh.faces + mesh.vertices:
            approx_xyz(item.normal, (0, 1, 0))


def _dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def _centroid(mesh, face):
    ps = [xyz(mesh.vertices[e].position) for e in face.indices]
    return tuple(sum(c) / len(ps) for c in zip(*ps))


def test_sphere_faces_point_inwards_except_the_last_band():
    segments, rings = 12, 8
    mesh = qc.create_sphere(1.0, segments, rings)
    for k, face in enumerate(mesh.faces[: segments * (rings - 1)]):
        n = xyz(face.normal)
        assert _dot(n, _centroid(mesh, face)) < -0.9, k
        assert math.isclose(_dot(n, n), 1, rel_tol=1e-5)
    neg = qc.create_sphere(-1.0, segments, rings)
    for a, b in zip(mesh.vertices, neg.vertices):
        approx_xyz(b.position, tuple(-c for c in xyz(a.position)))


def test_solids_of_revolution_face_the_axis():
    for make in (qc.create_cylinder, qc.create_cone):
        mesh = make(1.0, 2.0, 16)
        approx_xyz(mesh.vertices[0].normal, (0, 1, 0))
        approx_xyz(mesh.vertices[1].normal, (0, -1, 0))
        for face in mesh.faces:
            cx, _, cz = _centroid(mesh, face)
            n = xyz(face.normal)
            assert n[0] * cx + n[2] * cz <= 1e-6  # towards the axis, or flat cap
    flipped = qc.create_cylinder(-1.0, 2.0, 8)
    for face in flipped.faces:
        cx, _, cz = _centroid(flipped, face)
        assert face.normal.x * cx + face.normal.z * cz <= 1e-6


def test_torus_faces_point_into_the_tube():
    mesh = qc.create_torus(1.0, 0.4, 16, 8)
    for face in mesh.faces:
        x, y, z = _centroid(mesh, face)
        r = math.hypot(x, z)
        toward_core = (x / r - x, -y, z / r - z)  # centre circle of the tube
        assert _dot(xyz(face.normal), toward_core) > 0


@pytest.mark.parametrize(
    "call, text",
    [
        (
            "create_sphere(1.0, 70000, 70000)",
            "create_sphere: segments 70000, rings 70000 gives 4900140001 vertices, more than the limit of 2147483647",
        ),
        (
            "create_plane(1.0, 2**31 - 1)",
            "create_plane: subdivisions 2147483647 gives 4611686018427387904 vertices, more than the limit of 2147483647",
        ),
        (
            "create_cylinder(1.0, 1.0, 2**31 - 1)",
            "create_cylinder: segments 2147483647 gives 4294967296 vertices, more than the limit of 2147483647",
        ),
        (
            "create_cone(1.0, 1.0, 2**31 - 1)",
            "create_cone: segments 2147483647 gives 2147483649 vertices, more than the limit of 2147483647",
        ),
        (
            "create_torus(1.0, 0.4, 65536, 32768)",
            "create_torus: main_segments 65536, tube_segments 32768 gives 2147581953 vertices, more than the limit of 2147483647",
        ),
    ],
)
def test_counts_past_the_index_range_are_refused(call, text):
    with pytest.raises(ValueError) as e:
        eval("qc." + call)
    assert str(e.value) == text


@pytest.mark.skipif(
    bool(os.environ.get("QUARVEL_SANITIZED")),
    reason="the sanitizer's shadow memory does not fit an address-space limit",
)
def test_hopeless_request_raises_memory_error_and_the_process_lives():
    result = run_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import _quarvel_core as q
        for call in (lambda: q.create_sphere(1.0, 20000, 20000),
                     lambda: q.create_plane(1.0, 40000),
                     lambda: q.create_torus(1.0, 0.4, 30000, 30000)):
            try:
                call()
            except MemoryError:
                pass
            else:
                raise SystemExit("no MemoryError")
        print(q.create_sphere(1.0, 8, 8).vertex_count)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "81"
