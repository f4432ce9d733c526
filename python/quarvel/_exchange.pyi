from typing import Any

import numpy as np

class FileError(ValueError): ...

def read_obj(data: bytes, /) -> dict[str, Any]: ...
def read_ply(data: bytes, /) -> dict[str, Any]: ...
def read_stl(data: bytes, /) -> dict[str, Any]: ...
def read_off(data: bytes, /) -> dict[str, Any]: ...
def read_stl_records(mesh: Any, file: bytes) -> tuple[list[tuple[bytes, int, int]], int]: ...
def read_obj_records(mesh: Any, file: bytes) -> dict[str, Any]: ...
def read_ply_records(mesh: Any, file: bytes) -> dict[str, Any]: ...
def read_off_records(mesh: Any, file: bytes) -> dict[str, Any]: ...
def build_gltf(mesh: Any, primitives: list[tuple[Any, ...]]) -> np.ndarray | None: ...
def gltf_records(
    mesh: Any, materials: Any, slots: list[int]
) -> tuple[
    tuple[int, int] | None,
    int,
    int,
    int,
    np.ndarray,
    list[float],
    list[float],
    np.ndarray,
    np.ndarray | None,
    list[tuple[int, np.ndarray]],
]: ...
def write_obj(
    positions: np.ndarray,
    normals: np.ndarray | None,
    uvs: np.ndarray | None,
    indices: np.ndarray,
    offsets: np.ndarray,
    objects: list[tuple[str, int, int]],
    colors: np.ndarray | None = None,
) -> np.ndarray: ...
def write_ply(
    positions: np.ndarray,
    normals: np.ndarray | None,
    uvs: np.ndarray | None,
    indices: np.ndarray,
    offsets: np.ndarray,
    objects: list[tuple[str, int, int]],
    binary: bool,
    colors: np.ndarray | None = None,
) -> np.ndarray: ...
def write_stl(
    positions: np.ndarray,
    indices: np.ndarray,
    offsets: np.ndarray,
    objects: list[tuple[str, int, int]],
    binary: bool,
) -> np.ndarray: ...
def write_off(
    positions: np.ndarray,
    normals: np.ndarray | None,
    uvs: np.ndarray | None,
    indices: np.ndarray,
    offsets: np.ndarray,
    colors: np.ndarray | None = None,
) -> np.ndarray: ...
def write_obj_records(
    mesh: Any,
    objects: list[Any],
    fd: int | None = None,
    durable: bool = False,
    colors: np.ndarray | None = None,
) -> tuple[np.ndarray | None, tuple[int, int] | None, int, int]: ...
def write_ply_records(
    mesh: Any,
    objects: list[Any],
    binary: bool,
    fd: int | None = None,
    durable: bool = False,
    colors: np.ndarray | None = None,
    counts: tuple[int, int, int, bool] | None = None,
) -> tuple[np.ndarray | None, tuple[int, int] | None, int, int]: ...
def write_off_records(
    mesh: Any, colors: np.ndarray | None = None, fd: int | None = None, durable: bool = False
) -> tuple[np.ndarray | None, tuple[int, int] | None, int, int]: ...
def write_stl_records(
    mesh: Any, objects: list[tuple[str, int, int]], binary: bool
) -> tuple[np.ndarray | None, tuple[int, int] | None, int, int]: ...
def check_records(
    mesh: Any, /
) -> tuple[tuple[int, int] | None, int, int, tuple[int, int, int, bool]]: ...
def triangulate(
    positions: np.ndarray, indices: np.ndarray, offsets: np.ndarray
) -> tuple[np.ndarray, np.ndarray, int]: ...
def gather_floats(
    buffer: bytes | memoryview,
    offset: int,
    stride: int,
    count: int,
    component_type: int,
    components: int,
    normalized: bool,
    accessor: int,
    /,
) -> np.ndarray: ...
def gather_indices(
    buffer: bytes | memoryview,
    offset: int,
    stride: int,
    count: int,
    component_type: int,
    accessor: int,
    /,
) -> np.ndarray: ...
