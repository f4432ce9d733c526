from collections.abc import Sequence

import numpy as np

MAX_SIDE: int
MAX_PIXELS: int

def extent(positions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None: ...

class Canvas:
    def __init__(self, width: int, height: int, background: Sequence[float]) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    def draw(
        self,
        positions: np.ndarray,
        triangles: np.ndarray,
        view: np.ndarray,
        projection: np.ndarray,
        *,
        normals: np.ndarray | None = None,
        face_normals: np.ndarray | None = None,
        colors: np.ndarray | None = None,
        color: Sequence[float] = (0.8, 0.8, 0.8),
        shading: str = "flat",
        backface: str = "light",
        edges: np.ndarray | None = None,
        edge_color: Sequence[float] = (0.0, 0.0, 0.0),
        threads: int = 0,
    ) -> tuple[int, int]: ...
    def image(self) -> np.ndarray: ...
