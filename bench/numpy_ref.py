"""The same mesh work done with numpy arrays, the way numpy-based libraries
such as trimesh do it: vectorised cross products for face normals and a
scatter-add (bincount) of face normals into vertices."""

import numpy as np

F32 = np.float32


def normals(pos, faces):
    """Face normals from the first three corners, vertex normals as the
    normalised sum of the normals of the faces that name them."""
    p0 = pos[faces[:, 0]]
    fn = np.cross(pos[faces[:, 1]] - p0, pos[faces[:, 2]] - p0)
    length = np.sqrt(np.einsum("ij,ij->i", fn, fn))
    nz = length > 0
    fn[nz] /= length[nz, None]
    idx = faces.ravel()
    k = faces.shape[1]
    vn = np.empty_like(pos)
    for c in range(3):
        vn[:, c] = np.bincount(idx, weights=np.repeat(fn[:, c], k), minlength=len(pos))
    length = np.sqrt(np.einsum("ij,ij->i", vn, vn))
    nz = length > 0
    vn[nz] /= length[nz, None]
    return fn, vn


def grid_quads(rows, cols):
    w = cols + 1
    i, j = np.meshgrid(
        np.arange(rows, dtype=np.int32), np.arange(cols, dtype=np.int32), indexing="ij"
    )
    a = (i * w + j).ravel()
    b = a + w
    return np.stack([a, b, b + 1, a + 1], axis=1)


def sphere(radius, segments, rings):
    phi = np.arange(rings + 1, dtype=F32) * F32(np.pi / rings)
    theta = np.arange(segments + 1, dtype=F32) * F32(2 * np.pi / segments)
    rho, y = F32(radius) * np.sin(phi), F32(radius) * np.cos(phi)
    pos = np.empty((rings + 1, segments + 1, 3), F32)
    pos[..., 0] = rho[:, None] * np.cos(theta)[None, :]
    pos[..., 1] = y[:, None]
    pos[..., 2] = rho[:, None] * np.sin(theta)[None, :]
    pos = pos.reshape(-1, 3)
    faces = grid_quads(rings, segments)
    return pos, faces, *normals(pos, faces)


def torus(main_radius, tube_radius, main_segments, tube_segments):
    u = np.arange(main_segments + 1, dtype=F32) * F32(2 * np.pi / main_segments)
    v = np.arange(tube_segments + 1, dtype=F32) * F32(2 * np.pi / tube_segments)
    w = F32(main_radius) + F32(tube_radius) * np.cos(v)
    pos = np.empty((main_segments + 1, tube_segments + 1, 3), F32)
    pos[..., 0] = np.cos(u)[:, None] * w[None, :]
    pos[..., 1] = (F32(tube_radius) * np.sin(v))[None, :]
    pos[..., 2] = np.sin(u)[:, None] * w[None, :]
    pos = pos.reshape(-1, 3)
    faces = grid_quads(main_segments, tube_segments)
    return pos, faces, *normals(pos, faces)


def rotate_y(pos, faces, angle):
    s, c = np.sin(F32(angle)), np.cos(F32(angle))
    x, z = pos[:, 0].copy(), pos[:, 2].copy()
    pos[:, 0] = x * c + z * s
    pos[:, 2] = -x * s + z * c
    return normals(pos, faces)


def extrude(pos, faces, face_normals, face_index, distance):
    """One extrusion of a quad mesh held in arrays: new vertices, side quads,
    the cap re-pointed, normals recomputed.  Arrays grow by concatenation."""
    old = faces[face_index]
    n = len(old)
    base = len(pos)
    new = np.arange(base, base + n, dtype=faces.dtype)
    pos = np.concatenate([pos, pos[old] + face_normals[face_index] * F32(distance)])
    j = np.arange(1, n + 1) % n
    sides = np.stack([old, old[j], new[j], new], axis=1)
    faces = np.concatenate([faces, sides])
    faces[face_index] = new
    fn, vn = normals(pos, faces)
    return pos, faces, fn, vn


def join(pos, faces, other_pos, other_faces, offset):
    base = len(pos)
    pos = np.concatenate([pos, other_pos + offset])
    faces = np.concatenate([faces, other_faces + base])
    return pos, faces, *normals(pos, faces)
