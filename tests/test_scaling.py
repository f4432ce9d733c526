"""Readers and writers that stay linear (or n log n) on inputs built to
make a naive one quadratic.  The sizes are chosen so that a quadratic
version would take minutes, while the linear one takes about a second:
a regression shows as a test that does not finish, never as a timing."""

import random

import numpy as np
import pytest

import quarvel as qv
from quarvel import _exchange


def reference_split(vertex_count, corners, uvs, normals):
    """Per-corner attributes to vertices by the OBJ reader's rule: a corner
    takes the first copy of its vertex (in the order they were made) that
    agrees with it, or a new copy.  Returns the corners' output vertices
    and each output vertex's (file vertex, uv index, normal index)."""
    source = list(range(vertex_count))
    tex, nrm, nxt = [-1] * vertex_count, [-1] * vertex_count, [-1] * vertex_count
    out = []
    for v, t, n in corners:
        c = v
        while t >= 0 or n >= 0:
            t_ok = t < 0 or tex[c] < 0 or uvs[tex[c]] == uvs[t]
            n_ok = n < 0 or nrm[c] < 0 or normals[nrm[c]] == normals[n]
            if t_ok and n_ok:
                tex[c] = tex[c] if tex[c] >= 0 or t < 0 else t
                nrm[c] = nrm[c] if nrm[c] >= 0 or n < 0 else n
                break
            if nxt[c] < 0:
                nxt[c] = len(source)
                source.append(v)
                tex.append(t)
                nrm.append(n)
                nxt.append(-1)
                c = nxt[c]
                break
            c = nxt[c]
        out.append(c)
    return out, source, tex, nrm


def test_obj_vertex_splitting_matches_the_rule_on_long_chains():
    # Few positions, each named by hundreds of corners with a mix of uvs and
    # normals (some given, some not, values repeating under different
    # indices): long chains of copies, partly filled in later.
    rng = random.Random(7)
    uvs = [(float(rng.randrange(12)), float(rng.randrange(3))) for _ in range(60)]
    normals = [(0.0, float(rng.randrange(9)), 1.0) for _ in range(40)]
    corners = []
    for _ in range(3000):
        form = rng.randrange(4)
        t = rng.randrange(len(uvs)) if form & 1 else -1
        n = rng.randrange(len(normals)) if form & 2 else -1
        corners.append((rng.randrange(4), t, n))
    text = ["v 0 0 0", "v 1 0 0", "v 0 1 0", "v 1 1 0"]
    text += [f"vt {u} {v}" for u, v in uvs] + [f"vn {x} {y} {z}" for x, y, z in normals]

    def corner(v, t, n):
        return (
            f"{v + 1}"
            + (f"/{t + 1}" if t >= 0 else "/" if n >= 0 else "")
            + (f"/{n + 1}" if n >= 0 else "")
        )

    for k in range(0, len(corners), 3):
        text.append("f " + " ".join(corner(*c) for c in corners[k : k + 3]))
    got = _exchange.read_obj(("\n".join(text) + "\n").encode())
    out, source, tex, nrm = reference_split(4, corners, uvs, normals)
    assert got["indices"].tolist() == out
    assert len(got["positions"]) == len(source) > 100
    base = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32)
    assert np.array_equal(got["positions"], base[source])
    want_uv = np.array([uvs[t] if t >= 0 else (0, 0) for t in tex], np.float32)
    assert np.array_equal(got["uvs"], want_uv)
    want_n = np.array([normals[n] if n >= 0 else (np.nan,) * 3 for n in nrm], np.float32)
    assert np.array_equal(got["normals"], want_n, equal_nan=True)


def test_obj_with_many_uvs_on_one_position():
    n = 300_000  # one corner per copy: quadratic is 4.5e10 comparisons
    text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\n"
    text += "".join(f"vt {i} 1\n" for i in range(n))
    text += "".join(f"f 1/{i + 2} 2/1 3/1\n" for i in range(n))
    got = _exchange.read_obj(text.encode())
    assert len(got["positions"]) == n + 2
    assert got["uvs"][got["indices"][::3], 0].tolist() == list(range(n))


def test_many_objects_split_and_written_in_one_pass(tmp_path):
    # Each object used to scan every vertex of the file: load_all of 20k
    # objects took half a minute and saving 10k meshes to GLB as long.
    n = 25_000
    path = tmp_path / "many.obj"
    path.write_text(
        "".join(f"o part{i}\nv {i} 0 0\nv {i} 1 0\nv {i} 0 1\nf -3 -2 -1\n" for i in range(n))
    )
    parts = qv.load_all(path)
    assert len(parts) == n
    assert parts[-1].name == f"part{n - 1}" and parts[-1].vertex_count == 3
    assert qv.to_numpy(parts[-1]).positions[:, 0].tolist() == [n - 1] * 3
    qv.save(parts, tmp_path / "many.glb")
    assert (tmp_path / "many.glb").stat().st_size > 0


def brute_adjacency(faces):
    def edges(f):
        return {frozenset((f[k], f[(k + 1) % len(f)])) for k in range(len(f)) if len(f) >= 2}

    e = [{x for x in edges(f) if len(x) == 2} for f in faces]
    return [[j for j in range(len(faces)) if j != i and e[i] & e[j]] for i in range(len(faces))]


@pytest.mark.parametrize(
    "faces",
    [
        [],
        [[0, 1, 2, 3], [3, 2, 4, 5], [5, 4, 1, 0], [0, 1, 2]],  # a shared edge both ways round
        [[0, 1, 2], [0, 1, 2], [2, 1, 0]],  # repeated faces
        [[0, 1], [1, 0], [0], [], [0, 1, 2]],  # lines, a point and an empty face
        [[0, 0, 1], [1, 0, 3], [2, 2, 2]],  # repeated entries: no edge from a vertex to itself
        [[0, 1, 2], [1, 2, 3], [2, 3, 0], [3, 0, 1]],  # two edges shared by one pair
    ],
)
def test_face_adjacency_matches_a_brute_force_table(faces):
    from quarvel._adjacency import face_adjacency

    indices = np.array([i for f in faces for i in f], np.int32)
    offsets = np.cumsum([0] + [len(f) for f in faces]).astype(np.int64)
    got_offsets, got = face_adjacency(indices, offsets, 6)
    assert got_offsets.dtype == np.int64 and got.dtype == np.int32
    rows = [got[got_offsets[i] : got_offsets[i + 1]].tolist() for i in range(len(faces))]
    assert rows == brute_adjacency(faces)


def test_face_adjacency_of_a_fan_on_one_edge():
    # 4000 triangles on one hinge: 16M neighbour entries, each face next to
    # every other; pairing the faces of a run pass by pass was quadratic in
    # the run and took a minute and a half.
    from quarvel._adjacency import face_adjacency

    n = 4000
    indices = np.stack([np.zeros(n), np.ones(n), np.arange(2, n + 2)], 1).astype(np.int32).ravel()
    offsets, faces = face_adjacency(indices, np.arange(0, 3 * n + 1, 3), n + 2)
    assert np.array_equal(offsets, np.arange(n + 1) * (n - 1))
    assert faces[: n - 1].tolist() == list(range(1, n))
    assert faces[-(n - 1) :].tolist() == list(range(n - 1))
