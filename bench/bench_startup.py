"""How long the command line takes to answer when it does no work.

Run with the project's Python:  .venv/bin/python bench/bench_startup.py [--runs N]

Times, as a user waits for them, `quarvel --help`, `quarvel --version` (the
console script beside this Python, else `python -m quarvel`), and
`python -c "import quarvel"`, with a bare `python -c pass` for the floor that
no change to quarvel can go under.  Each runs N times (default 10) in a new
process; it prints the best and the median in milliseconds.  The aim for
--help and --version is under 150 ms, which needs the standard library's
bytecode compiled once (tools/setup.sh does it) and a package import that
does not bring numpy in; the first line says whether the bytecode is there.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

TARGET_MS = 150.0


def quarvel_command() -> list[str]:
    script = Path(sys.executable).parent / "quarvel"
    return [str(script)] if script.exists() else [sys.executable, "-m", "quarvel"]


def stdlib_compiled() -> bool:
    cache = Path(sysconfig.get_paths()["stdlib"]) / "__pycache__"
    return any(cache.glob(f"argparse.{sys.implementation.cache_tag}.pyc"))


def times_ms(command: list[str], runs: int) -> list[float]:
    out = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        out.append((time.perf_counter() - start) * 1e3)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    runs = parser.parse_args().runs

    print(
        f"standard library bytecode compiled: {'yes' if stdlib_compiled() else 'no'}; "
        f"PYTHONDONTWRITEBYTECODE={os.environ.get('PYTHONDONTWRITEBYTECODE', '')}"
    )
    quarvel = quarvel_command()
    cases = [
        ("python -c pass", [sys.executable, "-c", "pass"], None),
        ("quarvel --help", [*quarvel, "--help"], TARGET_MS),
        ("quarvel --version", [*quarvel, "--version"], TARGET_MS),
        ('python -c "import quarvel"', [sys.executable, "-c", "import quarvel"], None),
    ]
    times_ms(quarvel + ["--version"], 2)  # the files into the page cache
    print(f"{'command':<30}{'best ms':>9}{'median ms':>11}")
    for label, command, target in cases:
        t = times_ms(command, runs)
        mark = (
            ""
            if target is None
            else ("  ok" if statistics.median(t) < target else f"  over {target:.0f} ms")
        )
        print(f"{label:<30}{min(t):>9.1f}{statistics.median(t):>11.1f}{mark}")


if __name__ == "__main__":
    main()
