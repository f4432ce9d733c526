"""Bounded fuzzing of every reader: valid files of every format, mutated
(truncated, bytes flipped, counts made huge or negative, garbage spliced in),
must each load or raise MeshFileError, in a child process whose address
space is capped, without hanging."""

import json

import pytest
from conftest import run_python

CHILD = r"""
import json, os, random, resource, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import quarvel as qv

fmt, seed, rounds, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(seed)
sphere = qv.create_sphere(1.0, 6, 4)
qv.set_uvs(sphere, qv.to_numpy(sphere).positions[:, :2])
seeds = []
for kw in ({}, {"ascii": True}):
    if kw and fmt not in ("ply", "stl"):
        continue
    path = qv.save([sphere, qv.create_cube(1.0)], os.path.join(folder, f"seed.{fmt}"), **kw)
    seeds.append(path.read_bytes())

NUMBERS = [b"-1", b"0", b"4294967295", b"2147483648", b"99999999999999999999", b"nan",
           b"inf", b"2.7", b"-2147483648", b"1e308"]

def mutate(data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(6)
        at = rng.randrange(len(data)) if data else 0
        if op == 0:
            del data[rng.randrange(len(data) + 1):]
        elif op == 1 and data:
            data[at] = rng.randrange(256)
        elif op == 2 and data:  # a 32-bit field made huge, negative or zero
            data[at:at + 4] = rng.choice([b"\xff\xff\xff\xff", b"\xff\xff\xff\x7f",
                                          b"\0\0\0\0", b"\x00\x00\x00\x80"])
        elif op == 3:  # a number in the text replaced
            digits = [i for i in range(len(data)) if 48 <= data[i] <= 57]
            if digits:
                i = rng.choice(digits)
                data[i:i + 1] = rng.choice(NUMBERS)
        elif op == 4:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        else:  # a chunk repeated
            j = rng.randrange(at, len(data) + 1)
            data[j:j] = data[at:j][:64]
    return bytes(data)

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/statm") as f:
    base = int(f.read().split()[0]) * resource.getpagesize()
limit = base + (512 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))

target = os.path.join(folder, f"fuzz.{fmt}")
outcomes = {"ok": 0, "MeshFileError": 0}
for r in range(rounds):
    data = mutate(rng.choice(seeds))
    with open(target, "wb") as f:
        f.write(data)
    start = time.perf_counter()
    try:
        qv.load_all(target)
        outcomes["ok"] += 1
    except qv.MeshFileError as e:
        if "memory" in str(e):
            print(json.dumps({"fault": f"round {r}: memory: {e}"}))
            sys.exit(0)
        outcomes["MeshFileError"] += 1
    except Exception as e:
        with open(os.path.join(folder, "failing." + fmt), "wb") as f:
            f.write(data)
        print(json.dumps({"fault": f"round {r}: {type(e).__name__}: {e}"}))
        sys.exit(0)
    if time.perf_counter() - start > 5:
        print(json.dumps({"fault": f"round {r}: took {time.perf_counter() - start:.1f} s"}))
        sys.exit(0)
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("fmt", ["obj", "ply", "stl", "glb", "gltf", "off"])
def test_mutated_files_load_or_raise_mesh_file_error(tmp_path, fmt):
    result = run_python(
        CHILD.replace(
            "sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]",
            f"{fmt!r}, 1234, 300, {str(tmp_path)!r}",
        ),
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert "fault" not in outcome, outcome["fault"]
    assert outcome["ok"] + outcome["MeshFileError"] == 300
