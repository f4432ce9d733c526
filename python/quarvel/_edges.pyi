from collections.abc import Callable

import numpy as np

from _quarvel_core import Mesh

def surface_edges(
    mesh: Mesh, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def edge_loop(mesh: Mesh, edge: int, /) -> tuple[np.ndarray, np.ndarray, bool]: ...
def edge_ring(mesh: Mesh, edge: int, /) -> tuple[np.ndarray, np.ndarray, np.ndarray, bool]: ...
def boundary_loops(mesh: Mesh, /) -> tuple[np.ndarray, np.ndarray, np.ndarray]: ...
def fill_holes(
    mesh: Mesh, mode: int, max_sides: int, smooth: bool, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, int]: ...
def bridge_loops(
    mesh: Mesh, first: np.ndarray, second: np.ndarray, twist: int, smooth: bool, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def loop_cut(
    mesh: Mesh, edge: int, at: np.ndarray, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def bevel(
    mesh: Mesh,
    items: np.ndarray,
    mask_size: int,
    vertices: bool,
    width: float,
    segments: int,
    profile: float,
    /,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def limited_dissolve(
    mesh: Mesh, max_degrees: float, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray]: ...
def face_pieces(mesh: Mesh, /) -> tuple[np.ndarray, int]: ...
def split(mesh: Mesh, make: Callable[[], Mesh], /) -> list[tuple[Mesh, np.ndarray, np.ndarray]]: ...
def mirror(
    mesh: Mesh, origin: np.ndarray, normal: np.ndarray, merge_distance: float, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def solidify(
    mesh: Mesh, thickness: float, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int]: ...
def spin(
    mesh: Mesh,
    points: np.ndarray,
    origin: np.ndarray,
    axis: np.ndarray,
    angle: float,
    steps: int,
    screw: float,
    closed: bool,
    /,
) -> None: ...
def dissolve(
    mesh: Mesh, kind: int, chosen: np.ndarray, mask_length: int, points: bool, /
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
