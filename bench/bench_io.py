"""Reading and writing mesh files, side by side with trimesh, Open3D, meshio,
PyVista and plyfile (each where it is installed and supports the file).

Run with the project's Python:  .venv/bin/python bench/bench_io.py [--quick]

A last case is a GLB of a 200x200 sphere with a 4 MB PNG base colour
texture, against the peers that keep the texture (the image's bytes
checked to come back as they were).

For a 1M-quad sphere and a 2M-triangle mesh it writes one file per case with
quarvel, then times every library reading that same file, and every library
writing the same mesh from its own in-memory form.  It prints the best and
the median of several runs, and the ratio of the fastest peer's median to
quarvel's (above 1: quarvel is faster).  Peers are asked for the least work
they offer (trimesh with process=False, no vertex merging); quarvel's STL
reader still merges the corners of each facet into shared vertices.

The coloured PLY case gives every vertex an RGBA colour; each peer writes
the colours it keeps (Open3D RGB only, as floats) and every reader keeps
them (plyfile and meshio as vertex properties).
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from peers import meshio, o3d, plyfile, pv, timed, trimesh

import quarvel as qv


def peer_timed(fn: Callable[[], Any], runs: int) -> tuple[float, float]:
    """A peer that takes over two seconds a run is timed once."""
    first = timed(fn, 1)
    if first[0] > 2 or runs <= 1:
        return first
    rest = timed(fn, runs - 1)
    return min(first[0], rest[0]), rest[1]


def meshes(n: int) -> dict[str, qv.Mesh]:
    quads = qv.create_sphere(1.0, n, n)
    a = qv.to_numpy(quads)
    qv.set_uvs(quads, np.stack([a.positions[:, 0], a.positions[:, 1]], 1) * 0.5 + 0.5)
    tris = qv.triangulate(quads)
    # every other quad split in two: sizes mixed through the whole file
    faces = a.face_indices.reshape(-1, 4)
    keep, split = faces[0::2], faces[1::2]
    flat = np.concatenate([keep.ravel(), split[:, [0, 1, 2]].ravel(), split[:, [0, 2, 3]].ravel()])
    sizes = np.concatenate([np.full(len(keep), 4), np.full(2 * len(split), 3)])
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    mixed = qv.from_numpy(a.positions, qv.Polygons(flat, offsets), "Mixed")
    colored = quads.copy()
    rgba = np.random.default_rng(0).integers(0, 256, (colored.vertex_count, 4), dtype=np.uint8)
    qv.set_colors(colored, rgba)
    return {"quads": quads, "triangles": tris, "mixed": mixed, "colored": colored}


# case: (file name, mesh, save options, description)
def cases(ms: dict[str, qv.Mesh]) -> list[tuple[str, qv.Mesh, dict[str, Any], str]]:
    a = qv.to_numpy(ms["quads"])
    plain = qv.from_numpy(a.positions, qv.Polygons(a.face_indices, a.face_offsets), "Plain")
    return [
        ("v.obj", plain, {"normals": False}, "OBJ, v and f only (quads)"),
        ("vtn.obj", ms["quads"], {}, "OBJ, v/vt/vn (quads)"),
        ("tris.obj", ms["triangles"], {"normals": False}, "OBJ, v and f (triangles)"),
        ("ascii.ply", ms["quads"], {"ascii": True}, "PLY ASCII (quads)"),
        ("bin.ply", ms["quads"], {}, "PLY binary, uniform (quads)"),
        ("tris.ply", ms["triangles"], {}, "PLY binary (triangles)"),
        ("mixed.ply", ms["mixed"], {}, "PLY binary, mixed sizes"),
        ("color.ply", ms["colored"], {}, "PLY binary with colours (quads)"),
        ("ascii.stl", ms["triangles"], {"ascii": True}, "STL ASCII (triangles)"),
        ("bin.stl", ms["triangles"], {}, "STL binary (triangles)"),
        ("m.glb", ms["quads"], {}, "GLB (quads, triangulated)"),
        ("m.off", ms["quads"], {}, "OFF (quads)"),
    ]


def write_plain_obj(mesh: qv.Mesh, path: Path) -> None:
    """An OBJ file of v and f lines only, as many tools write them (quarvel's
    own files carry normals too)."""
    from quarvel import _exchange

    a = qv.to_numpy(mesh)
    path.write_bytes(
        _exchange.write_obj(a.positions, None, None, a.face_indices, a.face_offsets, []).tobytes()
    )


def peers_read(path: Path) -> dict[str, Callable[[], Any]]:
    ext = path.suffix[1:]
    out: dict[str, Callable[[], Any]] = {}
    if trimesh is not None:
        out["trimesh"] = lambda: trimesh.load(path, process=False, force="mesh")
    # Open3D's OFF reader brings the process down on a quad, so it reads the rest only.
    if o3d is not None and ext in ("obj", "ply", "stl", "glb"):
        out["open3d"] = lambda: o3d.io.read_triangle_mesh(str(path))
    # meshio reads only triangles from OFF, and exits the process on quads
    if meshio is not None and ext in ("obj", "ply", "stl"):
        out["meshio"] = lambda: meshio.read(path)
    if pv is not None and ext in ("obj", "ply", "stl", "glb"):
        out["pyvista"] = lambda: pv.read(path)
    if plyfile is not None and ext == "ply" and path.stem == "color":
        out["plyfile"] = lambda: plyfile.PlyData.read(path)
    return out


def peers_write(path: Path, mesh: qv.Mesh, ascii: bool) -> dict[str, Callable[[], Any]]:
    ext = path.suffix[1:]
    a = qv.to_numpy(mesh)
    out: dict[str, Callable[[], Any]] = {}
    target = path.with_name("peer-" + path.name)
    tris = None
    if trimesh is not None or o3d is not None:
        tris = qv.to_numpy(qv.triangulate(mesh)).face_array()
    colors = None if a.colors is None else np.rint(a.colors * 255).astype(np.uint8)
    if trimesh is not None:
        tm = trimesh.Trimesh(
            a.positions, tris, vertex_normals=a.normals, vertex_colors=colors, process=False
        )
        kw = {"encoding": "ascii"} if ascii and ext == "ply" else {}
        ftype = "stl_ascii" if ascii and ext == "stl" else None
        out["trimesh"] = lambda: tm.export(target, file_type=ftype, **kw)
    if o3d is not None and ext in ("obj", "ply", "stl", "off", "glb"):
        om = o3d.geometry.TriangleMesh(
            o3d.utility.Vector3dVector(a.positions.astype(np.float64)),
            o3d.utility.Vector3iVector(tris.astype(np.int32)),
        )
        om.vertex_normals = o3d.utility.Vector3dVector(a.normals.astype(np.float64))
        if a.colors is not None:
            om.vertex_colors = o3d.utility.Vector3dVector(a.colors[:, :3].astype(np.float64))
        out["open3d"] = lambda: o3d.io.write_triangle_mesh(str(target), om, write_ascii=ascii)
    if meshio is not None and ext in ("obj", "ply", "stl", "off"):
        sizes = a.face_sizes
        if np.all(sizes == sizes[0]):
            cells = [("quad" if sizes[0] == 4 else "triangle", a.face_array())]
        else:
            cells = [("quad", a.face_indices[:0].reshape(0, 4))]
            cells = [
                (
                    k,
                    a.face_indices[
                        np.concatenate(
                            [
                                np.arange(s, e)
                                for s, e in zip(
                                    a.face_offsets[:-1][sizes == n], a.face_offsets[1:][sizes == n]
                                )
                            ]
                        )
                    ].reshape(-1, n),
                )
                for k, n in (("triangle", 3), ("quad", 4))
            ]
        point_data = {}
        if colors is not None and ext == "ply":
            point_data = {k: colors[:, i] for i, k in enumerate(("red", "green", "blue", "alpha"))}
        mm = meshio.Mesh(a.positions, cells, point_data=point_data)
        kw = {"binary": not ascii} if ext in ("ply", "stl") else {}
        out["meshio"] = lambda: meshio.write(target, mm, **kw)
    if pv is not None and ext in ("obj", "ply", "stl"):
        poly = qv.to_pyvista(mesh)
        out["pyvista"] = lambda: (
            poly.save(target, binary=not ascii) if ext != "obj" else poly.save(target)
        )
        if colors is not None and ext == "ply":
            poly.point_data["RGBA"] = colors  # bytes, which its PLY writer stores as colours
            out["pyvista"] = lambda: poly.save(target, binary=not ascii, texture="RGBA")
    if plyfile is not None and colors is not None and ext == "ply":
        vertex = np.empty(
            len(a.positions),
            [(c, "f4") for c in "xyz"] + [(c, "u1") for c in ("red", "green", "blue", "alpha")],
        )
        for i, c in enumerate("xyz"):
            vertex[c] = a.positions[:, i]
        for i, c in enumerate(("red", "green", "blue", "alpha")):
            vertex[c] = colors[:, i]
        face = np.empty(len(a.face_offsets) - 1, [("vertex_indices", "O")])
        face["vertex_indices"] = np.split(a.face_indices, a.face_offsets[1:-1])
        data = plyfile.PlyData(
            [
                plyfile.PlyElement.describe(vertex, "vertex"),
                plyfile.PlyElement.describe(face, "face"),
            ]
        )
        out["plyfile"] = lambda: data.write(str(target))
    return out


def report(rows: list[tuple[str, str, dict[str, tuple[float, float]]]]) -> None:
    names = ["quarvel", "trimesh", "open3d", "meshio", "pyvista", "plyfile"]
    print(f"{'case':<40} {'':<6}" + "".join(f"{n:>18}" for n in names) + f"{'fastest peer':>14}")
    print(f"{'':<47}" + "".join(f"{'best / median':>18}" for _ in names) + f"{'ratio':>14}")
    for case, what, times in rows:
        cells = []
        for n in names:
            t = times.get(n)
            cells.append(f"{t[0] * 1e3:8.0f} /{t[1] * 1e3:7.0f}" if t else f"{'-':>17}")
        peers = [times[n][1] for n in names[1:] if n in times]
        ratio = f"{min(peers) / times['quarvel'][1]:13.2f}x" if peers else f"{'-':>14}"
        print(f"{case:<40} {what:<6}" + "".join(f"{c:>18}" for c in cells) + ratio)
    print("times in ms; ratio = fastest peer's median / quarvel's median")


def noise_png(side: int, seed: int = 1) -> bytes:
    """An RGB PNG of noise, side x side: about 3 side^2 bytes, as noise does
    not compress."""
    import struct
    import zlib

    rng = np.random.default_rng(seed)
    rows = np.zeros((side, 1 + 3 * side), np.uint8)
    rows[:, 1:] = rng.integers(0, 256, (side, 3 * side), np.uint8)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (
            struct.pack(">I", len(data))
            + kind
            + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        )

    head = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", head)
        + chunk(b"IDAT", zlib.compress(rows.tobytes(), 1))
        + chunk(b"IEND", b"")
    )


def textured_rows(mesh: qv.Mesh, runs: int, tmp: Path) -> list[Any]:
    """A GLB of `mesh` with a 4 MB base colour texture, read and written by
    quarvel (the image's bytes kept as they are) and by the peers that keep
    the texture: trimesh (a PIL image, encoded again on writing) and PyVista
    (its glTF reader, where it keeps the texture)."""
    from quarvel.materials import Material, Texture

    png = noise_png(1200)
    textured = mesh.copy()
    textured.materials = [Material("noise", base_color_texture=Texture(png, "image/png"))]
    qv.set_material_indices(textured, np.zeros(textured.face_count, np.int32))
    path = tmp / "textured.glb"
    w = {"quarvel": timed(lambda: qv.save(textured, path), runs)}
    r = {"quarvel": timed(lambda: qv.load(path), runs)}
    assert qv.load(path).materials[0].base_color_texture.data == png
    if trimesh is not None:
        import PIL.Image

        loaded = trimesh.load(path, process=False, force="mesh")
        image = loaded.visual.material.baseColorTexture
        assert image is not None and image.size == (1200, 1200)

        def trimesh_read() -> Any:
            m = trimesh.load(path, process=False, force="mesh")
            m.visual.material.baseColorTexture.load()  # the texture, not only its header
            return m

        r["trimesh"] = peer_timed(trimesh_read, runs)
        image = PIL.Image.open(__import__("io").BytesIO(png))
        image.load()
        a = qv.to_numpy(qv.triangulate(textured))
        tm = trimesh.Trimesh(
            a.positions,
            a.face_array(),
            process=False,
            visual=trimesh.visual.TextureVisuals(
                uv=a.uvs[:, :2],
                material=trimesh.visual.material.PBRMaterial(baseColorTexture=image),
            ),
        )
        target = tmp / "peer-textured.glb"
        w["trimesh"] = peer_timed(lambda: tm.export(target), runs)
    if pv is not None:
        try:
            block = pv.read(path)
            kept = bool(getattr(block, "textures", None)) or any(
                getattr(b, "textures", None)
                for b in getattr(block, "recursive_iterator", lambda: [])()
            )
        except Exception:
            kept = False
        if kept:
            r["pyvista"] = peer_timed(lambda: pv.read(path), runs)
        else:
            print("  (pyvista's glTF reader does not keep the texture: left out)")
    what = f"GLB, {len(png) / 1e6:.1f} MB texture"
    print(f"  {what}: {path.stat().st_size / 1e6:.1f} MB", flush=True)
    # the peers never flush to the disk: quarvel without the flush too
    quick = {"quarvel": timed(lambda: qv.save(textured, path, durable=False), runs)}
    return [(what, "read", r), (what, "write", w), (what + ", no flush", "write", {**w, **quick})]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 300x300 sphere, three runs")
    parser.add_argument("--only", help="run only cases whose file name contains this")
    args = parser.parse_args()
    n, runs = (300, 3) if args.quick else (1000, 5)
    ms = meshes(n)
    print(
        f"quarvel {qv.__name__}, Python {sys.version.split()[0]}; meshes: {n}x{n} sphere "
        f"({ms['quads'].face_count} quads), {ms['triangles'].face_count} triangles"
    )
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, mesh, opts, what in cases(ms):
            if args.only and args.only not in name:
                continue
            path = Path(tmp) / name
            ascii = bool(opts.get("ascii"))
            # quarvel writes its normals (and uvs) in every case, peers what they hold
            w = {"quarvel": timed(lambda: qv.save(mesh, path, ascii=ascii), runs)}
            for peer, fn in peers_write(path, mesh, ascii).items():
                try:
                    w[peer] = peer_timed(fn, runs)
                except Exception as e:  # a peer that cannot write this case is left out
                    print(f"  ({peer} cannot write {name}: {type(e).__name__})")
            if opts.get("normals") is False:
                write_plain_obj(mesh, path)
            r = {"quarvel": timed(lambda: qv.load(path), runs)}
            for peer, fn in peers_read(path).items():
                try:
                    r[peer] = peer_timed(fn, runs)
                except Exception as e:
                    print(f"  ({peer} cannot read {name}: {type(e).__name__})")
            rows.append((what, "read", r))
            rows.append((what, "write", w))
            shown = 2
            if name == "color.ply":
                # the peers never flush to the disk: quarvel without the flush too
                quick = {"quarvel": timed(lambda: qv.save(mesh, path, durable=False), runs)}
                rows.append((what + ", no flush", "write", {**w, **quick}))
                shown = 3
            print(f"  {what}: {path.stat().st_size / 1e6:.0f} MB", flush=True)
            report(rows[-shown:])  # as it goes: a peer that fails hard loses no rows
        if not args.only or args.only in "textured.glb":
            rows += textured_rows(qv.create_sphere(1.0, 200, 200), runs, Path(tmp))
            report(rows[-3:])
    print()
    report(rows)


if __name__ == "__main__":
    main()
