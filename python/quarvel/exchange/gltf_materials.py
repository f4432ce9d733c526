"""glTF materials, textures, images and samplers, read into `Material`s and
written from them.

Images are kept as the bytes of their file: an image in a buffer view (as a
GLB holds them), a ``data:`` URI, or a file beside the document (a relative
uri in its folder or below, as for buffers).  Writing a GLB puts every image
in the binary chunk; writing a ``.gltf`` puts each in a ``data:`` URI, so
the document is one self-contained file.
"""

from __future__ import annotations

import base64
import binascii
import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from ..materials import Material, Sampler, Texture, media_type_of
from ._beside import read_uri

# The material every face without one of its own is drawn with; marked so
# that reading the file gives those faces no material again.
_MARK = {"quarvel": "no material"}
DEFAULT = {
    "name": "quarvel",
    "extras": _MARK,
    "doubleSided": True,
    "pbrMetallicRoughness": {
        "baseColorFactor": [0.8, 0.8, 0.85, 1.0],
        "metallicFactor": 0.0,
        "roughnessFactor": 0.7,
    },
}


def _list(doc: dict[str, Any], key: str) -> list[Any]:
    value = doc.get(key, [])
    return value if isinstance(value, list) else []


def _numbers(value: Any, n: int, default: tuple[float, ...]) -> tuple[float, ...]:
    try:
        out = tuple(float(x) for x in value)
    except TypeError, ValueError:
        return default
    return out if len(out) == n else default


def _number(value: Any, default: float) -> float:
    try:
        return float(value)
    except TypeError, ValueError:
        return default


class _Reader:
    def __init__(
        self, doc: dict[str, Any], buffers: list[bytes | memoryview], path: Path, notes: list[str]
    ) -> None:
        self.doc, self.buffers, self.path, self.notes = doc, buffers, path, notes
        self.images: dict[int, tuple[bytes, str, str] | None] = {}
        self.textures: dict[tuple[int, int], Texture | None] = {}

    def image(self, i: Any) -> tuple[bytes, str, str] | None:
        if not isinstance(i, int) or isinstance(i, bool):
            return None
        if i in self.images:
            return self.images[i]
        images = _list(self.doc, "images")
        out = None
        if 0 <= i < len(images) and isinstance(images[i], dict):
            try:
                out = self._image_bytes(images[i], i)
            except ValueError as e:
                self.notes.append(f"{e}; the image was left out")
        else:
            self.notes.append(f"a texture names image {i!r}, but the file has {len(images)}")
        self.images[i] = out
        return out

    def _image_bytes(self, image: dict[str, Any], i: int) -> tuple[bytes, str, str]:
        what = f"image {i}"
        name = str(image.get("name", "") or "")
        media = image.get("mimeType")
        if "bufferView" in image:
            views = _list(self.doc, "bufferViews")
            v = image["bufferView"]
            if not isinstance(v, int) or not 0 <= v < len(views) or not isinstance(views[v], dict):
                raise ValueError(f"{what} names bufferView {v!r}, but the file has {len(views)}")
            view = views[v]
            b = view.get("buffer")
            if not isinstance(b, int) or not 0 <= b < len(self.buffers):
                raise ValueError(f"{what}: its view names buffer {b!r}")
            start, length = int(view.get("byteOffset", 0)), int(view.get("byteLength", -1))
            if start < 0 or length < 0 or start + length > len(self.buffers[b]):
                raise ValueError(f"{what}: its view runs past the end of its buffer")
            data = bytes(self.buffers[b][start : start + length])
        else:
            uri = image.get("uri")
            if not isinstance(uri, str):
                raise ValueError(f"{what} has neither a bufferView nor a uri")
            if uri.startswith("data:"):
                head, _, payload = uri.partition(",")
                if not head.endswith(";base64"):
                    raise ValueError(f"{what}: only base64 data URIs are read")
                try:
                    data = base64.b64decode(payload, validate=True)
                except binascii.Error, ValueError:
                    raise ValueError(f"{what}: the data URI is not valid base64") from None
                media = media or head[5:].split(";")[0] or None
            else:
                data = read_uri(uri, self.path, what)
                name = name or uri.rsplit("/", 1)[-1]
        if not isinstance(media, str) or not media:
            media = media_type_of(data, name)
        return data, media, name

    def texture(self, info: Any) -> Texture | None:
        if not isinstance(info, dict):
            return None
        i, uv = info.get("index"), info.get("texCoord", 0)
        if not isinstance(i, int) or isinstance(i, bool):
            return None
        uv = uv if isinstance(uv, int) and not isinstance(uv, bool) else 0
        if (i, uv) in self.textures:
            return self.textures[(i, uv)]
        textures = _list(self.doc, "textures")
        out = None
        if 0 <= i < len(textures) and isinstance(textures[i], dict):
            tex = textures[i]
            image = self.image(tex["source"]) if "source" in tex else None
            if image is not None:
                out = Texture(image[0], image[1], self.sampler(tex.get("sampler")), image[2], uv)
            elif "source" not in tex:
                self.notes.append(f"texture {i} has no image that quarvel reads; left out")
        else:
            self.notes.append(f"a material names texture {i!r}, but the file has {len(textures)}")
        self.textures[(i, uv)] = out
        return out

    def sampler(self, i: Any) -> Sampler:
        samplers = _list(self.doc, "samplers")
        if not isinstance(i, int) or not 0 <= i < len(samplers):
            return Sampler()
        s = samplers[i] if isinstance(samplers[i], dict) else {}

        def code(key: str) -> int | None:
            v = s.get(key)
            return v if isinstance(v, int) and not isinstance(v, bool) else None

        return Sampler(
            code("wrapS") or 10497, code("wrapT") or 10497, code("magFilter"), code("minFilter")
        )

    def material(self, m: Any, k: int) -> Material:
        if not isinstance(m, dict):
            return Material(f"material_{k}")
        pbr = m.get("pbrMetallicRoughness")
        pbr = pbr if isinstance(pbr, dict) else {}
        normal, occlusion = m.get("normalTexture"), m.get("occlusionTexture")
        mode = m.get("alphaMode", "OPAQUE")
        extras = dict(m["extras"]) if isinstance(m.get("extras"), dict) else {}
        return Material(
            name=str(m.get("name", "") or ""),
            base_color=_numbers(pbr.get("baseColorFactor"), 4, (1.0, 1.0, 1.0, 1.0)),  # type: ignore[arg-type]
            metallic=_number(pbr.get("metallicFactor", 1.0), 1.0),
            roughness=_number(pbr.get("roughnessFactor", 1.0), 1.0),
            emissive=_numbers(m.get("emissiveFactor"), 3, (0.0, 0.0, 0.0)),  # type: ignore[arg-type]
            base_color_texture=self.texture(pbr.get("baseColorTexture")),
            metallic_roughness_texture=self.texture(pbr.get("metallicRoughnessTexture")),
            normal_texture=self.texture(normal),
            occlusion_texture=self.texture(occlusion),
            emissive_texture=self.texture(m.get("emissiveTexture")),
            normal_scale=_number(normal.get("scale", 1.0), 1.0)
            if isinstance(normal, dict)
            else 1.0,
            occlusion_strength=(
                _number(occlusion.get("strength", 1.0), 1.0) if isinstance(occlusion, dict) else 1.0
            ),
            alpha_mode=mode if mode in ("OPAQUE", "MASK", "BLEND") else "OPAQUE",
            alpha_cutoff=_number(m.get("alphaCutoff", 0.5), 0.5),
            double_sided=bool(m.get("doubleSided", False)),
            extras=extras,
        )


def read_materials(
    doc: dict[str, Any], buffers: list[bytes | memoryview], path: Path, notes: list[str]
) -> list[Material]:
    """The document's materials, in its order, with their textures; an image
    that cannot be read leaves its texture out, with a note."""
    reader = _Reader(doc, buffers, path, notes)
    return [reader.material(m, k) for k, m in enumerate(_list(doc, "materials"))]


def read_materials_of(
    doc: dict[str, Any],
    buffers: list[bytes | memoryview],
    path: Path,
    notes: list[str],
    indices: np.ndarray | None,
) -> tuple[list[Material], np.ndarray | None]:
    """``read_materials``, and the faces' material `indices` renumbered
    without the stand-in material that a writer gave the faces without one
    (they are -1 again); None when no face has a material."""
    materials = read_materials(doc, buffers, path, notes)
    if indices is not None and indices.size and int(indices.max()) >= len(materials):
        raise ValueError(
            f"a primitive names material {int(indices.max())}, but the file has {len(materials)}"
        )
    raw = _list(doc, "materials")
    stand_in = [isinstance(m, dict) and m.get("extras") == _MARK for m in raw]
    if not any(stand_in):
        return materials, indices
    remap = np.full(len(materials) + 1, -1, np.int32)
    kept = [k for k in range(len(materials)) if not stand_in[k]]
    remap[kept] = np.arange(len(kept), dtype=np.int32)
    materials = [materials[k] for k in kept]
    if indices is not None:
        indices = remap[indices]
        if not (indices >= 0).any():
            indices = None
    return materials, indices


class MaterialWriter:
    """Collects the materials, textures, samplers and images of a document
    being written.  `add_image(data)` places an image's bytes in the binary
    buffer and returns its buffer view, or returns None to have it written
    as a data URI."""

    def __init__(self, add_image: Callable[[bytes], int | None]) -> None:
        self.add_image = add_image
        self.materials: list[dict[str, Any]] = []
        self.textures: list[dict[str, Any]] = []
        self.samplers: list[dict[str, Any]] = []
        self.images: list[dict[str, Any]] = []
        self._material: dict[int, int] = {}
        self._image: dict[tuple[str, str, int], int] = {}
        self._texture: dict[tuple[int, Sampler], int] = {}
        self._sampler: dict[Sampler, int] = {}
        self._default: int | None = None

    def default(self) -> int:
        if self._default is None:
            self.materials.append(dict(DEFAULT))
            self._default = len(self.materials) - 1
        return self._default

    def _image_of(self, tex: Texture) -> int:
        key = (tex.digest, tex.media_type, len(tex.data))
        if key not in self._image:
            image: dict[str, Any] = {"mimeType": tex.media_type}
            if tex.name:
                image["name"] = tex.name
            view = self.add_image(tex.data)
            if view is None:
                image["uri"] = f"data:{tex.media_type};base64," + base64.b64encode(tex.data).decode(
                    "ascii"
                )
            else:
                image["bufferView"] = view
            self.images.append(image)
            self._image[key] = len(self.images) - 1
        return self._image[key]

    def _texture_info(self, tex: Texture, **extra: float) -> dict[str, Any]:
        image = self._image_of(tex)
        if tex.sampler not in self._sampler:
            self.samplers.append(tex.sampler.to_gltf())
            self._sampler[tex.sampler] = len(self.samplers) - 1
        key = (image, tex.sampler)
        if key not in self._texture:
            self.textures.append({"sampler": self._sampler[tex.sampler], "source": image})
            self._texture[key] = len(self.textures) - 1
        info: dict[str, Any] = {"index": self._texture[key]}
        if tex.uv_set:
            info["texCoord"] = tex.uv_set
        info.update({k: v for k, v in extra.items() if v != 1.0})
        return info

    def material(self, m: Any) -> int:
        """The index of material `m` in the document, adding it once."""
        if id(m) in self._material:
            return self._material[id(m)]
        if not isinstance(m, Material):
            m = Material(str(getattr(m, "name", m)))
        pbr: dict[str, Any] = {
            "baseColorFactor": list(m.base_color),
            "metallicFactor": m.metallic,
            "roughnessFactor": m.roughness,
        }
        if m.base_color_texture is not None:
            pbr["baseColorTexture"] = self._texture_info(m.base_color_texture)
        if m.metallic_roughness_texture is not None:
            pbr["metallicRoughnessTexture"] = self._texture_info(m.metallic_roughness_texture)
        out: dict[str, Any] = {"pbrMetallicRoughness": pbr}
        if m.name:
            out["name"] = m.name
        if m.normal_texture is not None:
            out["normalTexture"] = self._texture_info(m.normal_texture, scale=m.normal_scale)
        if m.occlusion_texture is not None:
            out["occlusionTexture"] = self._texture_info(
                m.occlusion_texture, strength=m.occlusion_strength
            )
        if m.emissive_texture is not None:
            out["emissiveTexture"] = self._texture_info(m.emissive_texture)
        if any(m.emissive):
            out["emissiveFactor"] = list(m.emissive)
        if m.alpha_mode != "OPAQUE":
            out["alphaMode"] = m.alpha_mode
            if m.alpha_mode == "MASK":
                out["alphaCutoff"] = m.alpha_cutoff
        if m.double_sided:
            out["doubleSided"] = True
        if m.extras:  # what other formats gave (OBJ's Ns, illum, ...), as glTF's extras
            try:
                out["extras"] = json.loads(json.dumps(m.extras, allow_nan=False))
            except TypeError, ValueError:
                pass  # not JSON: no place for it in a glTF file
        self.materials.append(out)
        self._material[id(m)] = len(self.materials) - 1
        return self._material[id(m)]

    def finish(self, doc: dict[str, Any]) -> None:
        for key, items in (
            ("materials", self.materials),
            ("textures", self.textures),
            ("samplers", self.samplers),
            ("images", self.images),
        ):
            if items:
                doc[key] = items
