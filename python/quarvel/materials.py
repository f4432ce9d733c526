"""Materials and textures: what a mesh's ``materials`` list holds.

A face's material index (``quarvel.material_indices_view``) is a position in
its mesh's ``materials`` list.  A `Material` follows glTF's metallic-roughness
model: a base colour (RGBA, linear, in [0, 1]), metallic and roughness
factors, an emissive colour, and five textures.  A `Texture` is its image
file's bytes as they were read, with their media type and the `Sampler`
(wrapping and filtering) that goes with them: images are never decoded or
re-encoded on their way from one file to another.

Files keep what their format has room for: glTF and GLB all of it; OBJ
with its ``.mtl`` the colours, factors and textures (the metallic-roughness
texture as ``map_Pr``/``map_Pm`` on its green and blue channels);
PLY, STL and OFF none of it (saving warns, naming what is left out).
"""

from __future__ import annotations

import hashlib
import mimetypes
from dataclasses import dataclass, field, replace
from typing import Any

__all__ = ["Material", "Sampler", "Texture", "media_type_of"]

# glTF's sampler codes
REPEAT = 10497
CLAMP_TO_EDGE = 33071
MIRRORED_REPEAT = 33648
NEAREST = 9728
LINEAR = 9729


@dataclass(frozen=True)
class Sampler:
    """How a texture is sampled, in glTF's codes: ``wrap_s``/``wrap_t``
    10497 repeat (the default), 33071 clamp to edge, 33648 mirrored repeat;
    ``mag_filter``/``min_filter`` 9728 nearest, 9729 linear (and the
    mipmap codes for ``min_filter``), None where the file leaves it open."""

    wrap_s: int = REPEAT
    wrap_t: int = REPEAT
    mag_filter: int | None = None
    min_filter: int | None = None

    def to_gltf(self) -> dict[str, Any]:
        out: dict[str, Any] = {}
        if self.mag_filter is not None:
            out["magFilter"] = self.mag_filter
        if self.min_filter is not None:
            out["minFilter"] = self.min_filter
        if self.wrap_s != REPEAT:
            out["wrapS"] = self.wrap_s
        if self.wrap_t != REPEAT:
            out["wrapT"] = self.wrap_t
        return out


@dataclass(eq=False)
class Texture:
    """An image file's bytes, kept as they are.

    ``data``: the file's bytes; ``media_type``: such as "image/png" or
    "image/jpeg"; ``sampler``: its wrapping and filtering; ``name``: the
    file name it came from or will be written under (a hint: writers make
    it unique and safe); ``uv_set``: which texture coordinates it reads
    (0: the mesh's uvs).  Two textures are equal when their bytes, media
    type, sampler and uv set are."""

    data: bytes
    media_type: str = "image/png"
    sampler: Sampler = field(default_factory=Sampler)
    name: str = ""
    uv_set: int = 0

    def __post_init__(self) -> None:
        if not isinstance(self.data, bytes):
            self.data = bytes(self.data)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Texture):
            return NotImplemented
        return (
            self.data == other.data
            and self.media_type == other.media_type
            and self.sampler == other.sampler
            and self.uv_set == other.uv_set
        )

    def __hash__(self) -> int:
        return hash((self.digest, self.media_type, self.sampler, self.uv_set))

    @property
    def digest(self) -> str:
        """A short hash of the bytes, to tell images apart."""
        return hashlib.blake2b(self.data, digest_size=8).hexdigest()

    @property
    def extension(self) -> str:
        """The file suffix for its media type (".png", ".jpg", ...)."""
        ext = {"image/jpeg": ".jpg", "image/png": ".png"}.get(self.media_type)
        return ext or mimetypes.guess_extension(self.media_type) or ".bin"

    def __repr__(self) -> str:
        name = f" {self.name!r}" if self.name else ""
        return f"<Texture{name} {self.media_type}, {len(self.data)} bytes>"


TEXTURE_SLOTS = (
    "base_color_texture",
    "metallic_roughness_texture",
    "normal_texture",
    "occlusion_texture",
    "emissive_texture",
)


@dataclass
class Material:
    """A material of glTF's metallic-roughness model.

    ``base_color``: RGBA in [0, 1] (multiplied by the base colour texture);
    ``metallic``, ``roughness``: factors in [0, 1]; ``emissive``: RGB;
    the textures (each a `Texture` or None): ``base_color_texture``,
    ``metallic_roughness_texture`` (roughness in green, metal in blue),
    ``normal_texture`` (with ``normal_scale``), ``occlusion_texture`` (red,
    with ``occlusion_strength``), ``emissive_texture``; ``alpha_mode``
    "OPAQUE", "MASK" (with ``alpha_cutoff``) or "BLEND"; ``double_sided``;
    ``extras``: anything else a file gave, kept as it is: OBJ's other
    statements (``Ks``, ``Ns``, ``illum``, ...), glTF's ``extras``; glTF
    files keep them as the material's ``extras``, OBJ files the strings as
    statements."""

    name: str = ""
    base_color: tuple[float, float, float, float] = (1.0, 1.0, 1.0, 1.0)
    metallic: float = 1.0
    roughness: float = 1.0
    emissive: tuple[float, float, float] = (0.0, 0.0, 0.0)
    base_color_texture: Texture | None = None
    metallic_roughness_texture: Texture | None = None
    normal_texture: Texture | None = None
    occlusion_texture: Texture | None = None
    emissive_texture: Texture | None = None
    normal_scale: float = 1.0
    occlusion_strength: float = 1.0
    alpha_mode: str = "OPAQUE"
    alpha_cutoff: float = 0.5
    double_sided: bool = False
    extras: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.base_color = _floats(self.base_color, 4, "base_color")
        self.emissive = _floats(self.emissive, 3, "emissive")
        self.metallic = float(self.metallic)
        self.roughness = float(self.roughness)

    def textures(self) -> dict[str, Texture]:
        """The textures it has, by slot name."""
        return {s: t for s in TEXTURE_SLOTS if (t := getattr(self, s)) is not None}

    def copy(self) -> Material:
        return replace(self, extras=dict(self.extras))

    def __repr__(self) -> str:
        r, g, b, a = self.base_color
        parts = [f"{self.name!r}", f"base_color=({r:.3g}, {g:.3g}, {b:.3g}, {a:.3g})"]
        parts.append(f"metallic={self.metallic:.3g}, roughness={self.roughness:.3g}")
        tex = self.textures()
        if tex:
            parts.append("textures=" + ", ".join(s.removesuffix("_texture") for s in tex))
        return f"<Material {' '.join(parts[:1])} {', '.join(parts[1:])}>"


def _floats(value: Any, n: int, what: str) -> Any:
    try:
        out = tuple(float(x) for x in value)
    except TypeError:
        raise TypeError(f"{what}: expected {n} numbers, got {value!r}") from None
    if len(out) == 3 and n == 4:
        out = (*out, 1.0)
    if len(out) != n:
        raise ValueError(f"{what}: expected {n} numbers, got {len(out)}")
    return out


def media_type_of(data: bytes, name: str = "") -> str:
    """An image's media type from its first bytes, or else its file name."""
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "image/webp"
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return "image/gif"
    if data.startswith(b"BM"):
        return "image/bmp"
    guess = mimetypes.guess_type(name)[0] if name else None
    return guess or "application/octet-stream"
