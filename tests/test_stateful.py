"""Random sequences of every operation, checked step by step against the
reference model in oracle.py: the module and the model agree, or both refuse
in the same way."""

import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    Bundle,
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
)
from oracle import INT_MAX, INT_MIN, OracleMesh, Refused

import _quarvel_core as qc
import quarvel as qv

F32 = np.float32
MAX_VERTICES = 300

coords = st.one_of(
    st.sampled_from([0.0, 1.0, -1.0, 0.5, 2.0, -0.0]),
    st.floats(-8, 8, width=32),
    st.sampled_from([math.inf, -math.inf, math.nan]).filter(lambda _: True),
)
finite = st.floats(-4, 4, width=32)
vectors = st.tuples(coords, coords, coords)
finite_vectors = st.tuples(finite, finite, finite)
angles = st.one_of(st.sampled_from([0.0, math.pi / 2, -math.pi / 2, math.pi]), st.floats(-7, 7))
names = st.sampled_from(["A", "Box", "mesh", "Zed"])


class Pair:
    """A mesh of the module and its model."""

    def __init__(self, mesh, model):
        self.mesh, self.model = mesh, model

    def __repr__(self):
        return f"Pair({self.model.name!r}, {self.model.nv} vertices, {len(self.model.faces)} faces)"


def model_of(mesh):
    """A model holding exactly what a generated mesh holds."""
    a = qv.to_numpy(mesh)
    m = OracleMesh(mesh.name)
    m.pos, m.vn, m.uv = a.positions.copy(), a.normals.copy(), a.uvs.copy()
    m.index = [v.index for v in mesh.vertices]
    off = a.face_offsets
    m.faces = [a.face_indices[off[f] : off[f + 1]].tolist() for f in range(len(off) - 1)]
    m.fn = np.array([[f.normal.x, f.normal.y, f.normal.z] for f in mesh.faces], F32).reshape(-1, 3)
    return m


def same(a, b, tol):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and bool(np.all(np.isclose(a, b, rtol=tol, atol=tol, equal_nan=True)))


def same_scaled(a, b, tol, scale):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and bool(
        np.all(np.isclose(a, b, rtol=tol, atol=tol * scale, equal_nan=True))
    )


def expect(call, model_call):
    """Runs the model, then the module; both must succeed or refuse alike."""
    try:
        model_call()
        refused = None
    except Refused as r:
        refused = r
    if refused is None:
        call()
        return
    with pytest.raises(refused.kind) as e:
        call()
    if refused.message is not None:
        assert str(e.value) == refused.message


class MeshMachine(RuleBasedStateMachine):
    meshes = Bundle("meshes")
    vertex_views = Bundle("vertex_views")
    face_views = Bundle("face_views")
    vector_views = Bundle("vector_views")

    def __init__(self):
        super().__init__()
        self.pairs = []

    def _track(self, pair):
        self.pairs.append(pair)
        return pair

    @initialize(target=meshes, name=names)
    def first(self, name):
        return self._track(Pair(qc.Mesh(name), OracleMesh(name)))

    @initialize(target=meshes, segments=st.integers(2, 4))
    def first_shape(self, segments):
        mesh = qc.create_cylinder(1.0, 2.0, segments)
        return self._track(Pair(mesh, model_of(mesh)))

    @rule(target=meshes, name=names)
    def new_mesh(self, name):
        return self._track(Pair(qc.Mesh(name), OracleMesh(name)))

    @rule(
        target=meshes,
        kind=st.sampled_from(["cube", "plane", "sphere", "cylinder", "cone", "torus"]),
        size=st.floats(-2, 2, width=32),
        count=st.integers(-1, 5),
    )
    def generate(self, kind, size, count):
        mesh = {
            "cube": lambda: qc.create_cube(size),
            "plane": lambda: qc.create_plane(size, count),
            "sphere": lambda: qc.create_sphere(size, count, count),
            "cylinder": lambda: qc.create_cylinder(size, 1.0, count),
            "cone": lambda: qc.create_cone(size, 1.0, count),
            "torus": lambda: qc.create_torus(1.0, size, count, count),
        }[kind]()
        return self._track(Pair(mesh, model_of(mesh)))

    @precondition(lambda self: True)
    @rule(pair=meshes, p=vectors)
    def add_vertex(self, pair, p):
        if pair.model.nv >= MAX_VERTICES:
            return
        pair.model.add_vertex(p)
        pair.mesh.add_vertex(qc.Vector3(*p))

    @rule(pair=meshes, data=st.data())
    def add_face(self, pair, data):
        n = pair.model.nv
        entry = st.one_of(
            st.integers(0, max(n - 1, 0)),
            st.integers(-2, n + 2),
            st.sampled_from([INT_MAX, INT_MIN, INT_MAX + 1]),
        )
        entries = data.draw(st.lists(entry, max_size=6))
        seq = data.draw(st.sampled_from([list, tuple]))(entries)
        expect(lambda: pair.mesh.add_face(seq), lambda: pair.model.add_face(entries))

    @rule(pair=meshes)
    def calculate_normals(self, pair):
        expect(pair.mesh.calculate_normals, pair.model.calculate_normals)

    @rule(pair=meshes)
    def clear(self, pair):
        pair.model.clear()
        pair.mesh.clear()

    @rule(pair=meshes, v=vectors, op=st.sampled_from(["translate", "scale"]))
    def transform(self, pair, v, op):
        getattr(pair.model, op)(v)
        getattr(pair.mesh, op)(qc.Vector3(*v))

    @rule(pair=meshes, op=st.sampled_from(["translate", "scale"]), data=st.data())
    def transform_by_own_vertex(self, pair, op, data):
        if pair.model.nv == 0:
            return
        i = data.draw(st.integers(0, pair.model.nv - 1))
        v = pair.model.pos[i].copy()
        getattr(pair.model, op)(v)
        getattr(pair.mesh, op)(pair.mesh.vertices[i].position)

    @rule(pair=meshes, axis=st.integers(0, 2), angle=angles)
    def rotate(self, pair, axis, angle):
        op = getattr(pair.mesh, "rotate_" + "xyz"[axis])
        expect(lambda: op(angle), lambda: pair.model.rotate(axis, angle))

    @rule(
        pair=meshes,
        data=st.data(),
        op=st.sampled_from(["translate_face", "scale_face", "extrude_face"]),
    )
    def face_edit(self, pair, data, op):
        nf = len(pair.model.faces)
        outside = st.one_of(st.sampled_from([-1, nf, INT_MIN, INT_MAX]), st.integers(-3, nf + 2))
        index = data.draw(
            st.one_of(st.integers(0, nf - 1), st.integers(0, nf - 1), outside) if nf else outside
        )
        if op == "translate_face":
            arg = data.draw(finite_vectors)
            call = lambda: pair.mesh.translate_face(index, qc.Vector3(*arg))  # noqa: E731
        else:
            arg = data.draw(st.one_of(finite, st.sampled_from([0.0, 1.0, -1.0])))
            call = lambda: getattr(pair.mesh, op)(index, arg)  # noqa: E731
        if op == "extrude_face" and pair.model.nv + 6 > MAX_VERTICES:
            return
        expect(call, lambda: getattr(pair.model, op)(index, arg))

    @rule(pair=meshes, other=meshes, offset=finite_vectors)
    def join(self, pair, other, offset):
        if pair.model.nv + other.model.nv > MAX_VERTICES:
            return
        expect(
            lambda: pair.mesh.join(other.mesh, qc.Vector3(*offset)),
            lambda: pair.model.join(other.model, offset),
        )

    @rule(pair=meshes, offset=finite_vectors)
    def self_join(self, pair, offset):
        if 2 * pair.model.nv > MAX_VERTICES:
            return
        expect(
            lambda: pair.mesh.join(pair.mesh, qc.Vector3(*offset)),
            lambda: pair.model.join(pair.model, offset),
        )

    # ------------------------------------------------------------ views
    @rule(target=vertex_views, pair=meshes, data=st.data())
    def take_vertex(self, pair, data):
        if pair.model.nv == 0:
            return (pair, None, 0, 0)
        i = data.draw(st.integers(0, pair.model.nv - 1))
        return (pair, pair.mesh.vertices[i], i, pair.model.generation)

    @rule(target=face_views, pair=meshes, data=st.data())
    def take_face(self, pair, data):
        if not pair.model.faces:
            return (pair, None, 0, 0)
        i = data.draw(st.integers(0, len(pair.model.faces) - 1))
        return (pair, pair.mesh.faces[i], i, pair.model.generation)

    @rule(
        target=vector_views, view=vertex_views, field=st.sampled_from(["position", "normal", "uv"])
    )
    def take_vector(self, view, field):
        pair, vertex, i, generation = view
        if vertex is None or i >= pair.model.nv or generation != pair.model.generation:
            return (pair, None, i, field, generation)
        return (pair, getattr(vertex, field), i, field, generation)

    @rule(view=vertex_views, value=st.integers(-5, 5))
    def use_vertex(self, view, value):
        pair, vertex, i, generation = view
        if vertex is None:
            return
        if i >= pair.model.nv or generation != pair.model.generation:
            with pytest.raises(ReferenceError):
                vertex.index = value
            with pytest.raises(ReferenceError):
                vertex.position
            return
        vertex.index = value
        pair.model.index[i] = value
        got = vertex.position
        assert same([got.x, got.y, got.z], pair.model.pos[i], 0)

    @rule(view=face_views, data=st.data())
    def use_face(self, view, data):
        pair, face, i, generation = view
        if face is None:
            return
        if i >= len(pair.model.faces) or generation != pair.model.generation:
            with pytest.raises(ReferenceError):
                face.indices
            return
        assert face.indices == pair.model.faces[i]
        entries = data.draw(st.lists(st.integers(-1, pair.model.nv), max_size=6))
        face.indices = entries
        pair.model.faces[i] = entries

    @rule(view=vector_views, v=finite_vectors)
    def use_vector(self, view, v):
        pair, vec, i, field, generation = view
        if vec is None:
            return
        store = {"position": pair.model.pos, "normal": pair.model.vn, "uv": pair.model.uv}[field]
        if i >= pair.model.nv or generation != pair.model.generation:
            with pytest.raises(ReferenceError):
                vec.x = v[0]
            return
        assert same([vec.x, vec.y, vec.z], store[i], 0)
        vec.x, vec.y, vec.z = v
        store[i] = v

    # -------------------------------------------------------------- check
    @invariant()
    def agree(self):
        for pair in self.pairs:
            mesh, model = pair.mesh, pair.model
            a = qv.to_numpy(mesh)
            assert mesh.name == model.name
            assert (mesh.vertex_count, mesh.face_count) == (model.nv, len(model.faces))
            off = a.face_offsets
            assert [
                a.face_indices[off[f] : off[f + 1]].tolist() for f in range(len(off) - 1)
            ] == model.faces
            assert [v.index for v in mesh.vertices] == model.index
            # Rounding errors scale with the coordinates, not with the result
            # (x c - y s of large x and y may come out near zero).
            finite = model.pos[np.isfinite(model.pos)]
            scale = max(1.0, float(np.abs(finite).max())) if finite.size else 1.0
            assert same_scaled(a.positions, model.pos, 1e-5, scale), "positions"
            assert same(a.uvs, model.uv, 0), "uvs"
            fn = np.array([[f.normal.x, f.normal.y, f.normal.z] for f in mesh.faces], F32).reshape(
                -1, 3
            )
            if model.recomputed:
                # Normals follow from the positions: compute them from the
                # module's positions, so that only the normals are compared.
                model.pos = a.positions.copy()
                model.normals()
                model.recomputed = False
            faces_ok, verts_ok = model.reliable_normals()
            assert same(fn[faces_ok], model.fn[faces_ok], 1e-4), "face normals"
            assert same(a.normals[verts_ok], model.vn[verts_ok], 1e-3), "vertex normals"
            # Adopt the module's floats: each step is checked on its own.
            model.pos, model.vn, model.uv, model.fn = a.positions, a.normals, a.uvs, fn


steps = int(os.environ.get("QUARVEL_STATEFUL_EXAMPLES", "120"))
MeshMachine.TestCase.settings = settings(
    max_examples=steps,
    stateful_step_count=50,
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.filter_too_much,
        HealthCheck.data_too_large,
    ],
)
TestMeshMachine = MeshMachine.TestCase
