"""What the side-by-side benchmarks share: the peers, each imported when it
is installed, and the timing of a task."""

from __future__ import annotations

import gc
import statistics
import time
import warnings
from collections.abc import Callable
from typing import Any

warnings.simplefilter("ignore")


def optional(name: str) -> Any:
    """The module, or None when it is not installed."""
    try:
        return __import__(name)
    except ImportError:
        return None


trimesh = optional("trimesh")
o3d = optional("open3d")
meshio = optional("meshio")
pv = optional("pyvista")
plyfile = optional("plyfile")


def timed(
    fn: Callable[..., Any], runs: int, setup: Callable[[], Any] | None = None
) -> tuple[float, float]:
    """(best, median) seconds of `fn`, called with what `setup` returns (not
    timed) when there is a setup; a task slower than 20 s runs once."""
    times: list[float] = []
    while len(times) < runs:
        arg = setup() if setup else None
        gc.collect()
        t = time.perf_counter()
        fn(arg) if setup else fn()
        times.append(time.perf_counter() - t)
        if times[-1] > 20:
            break
    return min(times), statistics.median(times)
