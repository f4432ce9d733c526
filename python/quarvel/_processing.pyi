import numpy as np

from _quarvel_core import Mesh

def smooth(
    mesh: Mesh,
    iterations: int,
    lam: float,
    mu: float,
    taubin: bool,
    pin_boundary: bool,
    crease_degrees: float,
    /,
) -> int: ...
def decimate(
    mesh: Mesh, target_faces: int, max_error: float, keep_boundary: bool, /
) -> tuple[np.ndarray, np.ndarray]: ...
def remesh(
    mesh: Mesh,
    target_edge_length: float,
    iterations: int,
    keep_boundary: bool,
    feature_degrees: float,
    /,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
