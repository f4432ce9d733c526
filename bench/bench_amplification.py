"""Peak memory of reading files that pack one face into a byte or two.

Run with the project's Python:
    .venv/bin/python bench/bench_amplification.py [--entries N]

Writes four files of about N bytes (default 4,000,000) into a temporary
folder: a GLB triangle strip with one-byte indices, a binary PLY whose
tristrips have one-byte entries, and OBJ files of one long ``l`` and one
long ``p`` line.  Each is read in a fresh process, by ``read_soup`` (the
plain arrays) and by ``load`` (a mesh), and the peak resident memory above
the start is printed as a multiple of the file's size, beside what stays.
A mesh holds about 41 bytes per face, so for these files what stays of a
``load`` is already 20 to 40 times the file; the peak should stay near it.
"""

from __future__ import annotations

import argparse
import json
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

MEASURE = """
import os, sys, warnings
import quarvel as qv
from quarvel.exchange import read_soup
warnings.simplefilter("ignore")
path, what = sys.argv[1], sys.argv[2]
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak from here on
start = status("VmRSS:")
kept = read_soup(path) if what == "soup" else qv.load(path)
size = os.path.getsize(path)
print(f"{(status('VmHWM:') - start) / size:.1f} {(status('VmRSS:') - start) / size:.1f}")
"""


def write_files(folder: Path, n: int) -> list[Path]:
    rng = np.random.default_rng(1)
    pos = rng.random((256, 3), dtype=np.float32)
    idx = rng.integers(0, 256, n, dtype=np.uint8)
    binary = pos.tobytes() + idx.tobytes()
    binary += b"\0" * (-len(binary) % 4)
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(binary)}],
        "bufferViews": [
            {"buffer": 0, "byteLength": pos.nbytes},
            {"buffer": 0, "byteOffset": pos.nbytes, "byteLength": n},
        ],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 256, "type": "VEC3"},
            {"bufferView": 1, "componentType": 5121, "count": n, "type": "SCALAR"},
        ],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "mode": 5}]}],
    }
    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    total = 12 + 8 + len(js) + 8 + len(binary)
    glb = folder / "strip.glb"
    glb.write_bytes(
        struct.pack("<4sII", b"glTF", 2, total)
        + struct.pack("<I4s", len(js), b"JSON")
        + js
        + struct.pack("<I4s", len(binary), b"BIN\0")
        + binary
    )
    head = (
        b"ply\nformat binary_little_endian 1.0\nelement vertex 256\nproperty float x\n"
        b"property float y\nproperty float z\nelement tristrips 1\n"
        b"property list int uchar vertex_indices\nend_header\n"
    )
    ply = folder / "strips.ply"
    ply.write_bytes(head + pos.tobytes() + struct.pack("<i", n) + idx.tobytes())
    vs = "".join(f"v {x} {y} {z}\n" for x, y, z in pos[:9])
    entries = " ".join(map(str, rng.integers(1, 10, n // 2)))
    line, points = folder / "line.obj", folder / "points.obj"
    line.write_text(vs + "l " + entries + "\n")
    points.write_text(vs + "p " + entries + "\n")
    return [glb, ply, line, points]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=4_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'file':<12}{'read':<7}{'peak':>8}{'kept':>8}   (multiples of the file's size)")
        for path in write_files(Path(folder), args.entries):
            for what in ("soup", "load"):
                out = subprocess.run(
                    [sys.executable, "-c", MEASURE, str(path), what],
                    capture_output=True,
                    text=True,
                    check=True,
                ).stdout.split()
                print(f"{path.name:<12}{what:<7}{out[0]:>7}x{out[1]:>7}x")


if __name__ == "__main__":
    main()
