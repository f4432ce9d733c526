"""Baseline JPEG (JFIF) of an RGB8 picture, with numpy alone: YCbCr without
subsampling (the previews' thin edges keep their colour), the example
quantisation tables of the standard scaled to a quality as libjpeg scales
them, and Huffman tables made for the picture (what libjpeg's
``optimize_coding`` does), so that no fixed table needs to be carried."""

from __future__ import annotations

import heapq
import math
import struct

import numpy as np

__all__ = ["jpeg"]

# The standard's example tables (ITU T.81, Annex K.1), in natural order.
_LUMA = np.array(
    [
        [16, 11, 10, 16, 24, 40, 51, 61],
        [12, 12, 14, 19, 26, 58, 60, 55],
        [14, 13, 16, 24, 40, 57, 69, 56],
        [14, 17, 22, 29, 51, 87, 80, 62],
        [18, 22, 37, 56, 68, 109, 103, 77],
        [24, 35, 55, 64, 81, 104, 113, 92],
        [49, 64, 78, 87, 103, 121, 120, 101],
        [72, 92, 95, 98, 112, 100, 103, 99],
    ],
    np.float64,
)
_CHROMA = np.full((8, 8), 99.0)
_CHROMA[:4, :4] = [[17, 18, 24, 47], [18, 21, 26, 66], [24, 26, 56, 99], [47, 66, 99, 99]]

# The zigzag order: position k of a block's coefficients in natural order.
_ZIGZAG = np.array(
    [
        8 * i + j
        for i, j in sorted(
            ((i, j) for i in range(8) for j in range(8)),
            key=lambda p: (p[0] + p[1], p[0] if (p[0] + p[1]) % 2 else -p[0]),
        )
    ]
)

# The orthonormal 8-point DCT-II: the standard's forward transform is
# _DCT @ block @ _DCT.T.
_DCT = np.array(
    [
        [
            (math.sqrt(0.5) if u == 0 else 1.0) * 0.5 * math.cos((2 * x + 1) * u * math.pi / 16)
            for x in range(8)
        ]
        for u in range(8)
    ]
)


def _table(base: np.ndarray, quality: int) -> np.ndarray:
    scale = 5000 / quality if quality < 50 else 200 - 2 * quality
    return np.clip(np.floor((base * scale + 50) / 100), 1, 255)


def _categories(values: np.ndarray) -> np.ndarray:
    """The number of bits of each |value| (0 for 0)."""
    return np.frexp(np.abs(values).astype(np.float64))[1].astype(np.int64)


def _extra_bits(values: np.ndarray, sizes: np.ndarray) -> np.ndarray:
    """A value's bits after its category: itself, or for a negative one its
    ones' complement in that many bits."""
    return np.where(values < 0, values + (np.int64(1) << sizes) - 1, values)


def _huffman(counts: np.ndarray) -> tuple[bytes, np.ndarray, np.ndarray]:
    """A table for symbols with these counts, codes of at most 16 bits and
    none of all ones (T.81, Annex K.2 and K.3): the bytes of its DHT entry
    (code counts, then symbols), and each symbol's code and length."""
    used = [int(s) for s in np.flatnonzero(counts)]
    reserved = 256  # a symbol of count 1 keeps every real code from being all ones
    heap = [(int(counts[s]), s, [s]) for s in used] + [(1, reserved, [reserved])]
    heapq.heapify(heap)
    length = dict.fromkeys([*used, reserved], 0)
    while len(heap) > 1:
        c1, t1, a = heapq.heappop(heap)
        c2, t2, b = heapq.heappop(heap)
        for s in a + b:
            length[s] += 1
        heapq.heappush(heap, (c1 + c2, min(t1, t2), a + b))
    bits = [0] * (max(length.values()) + 1)
    for n in length.values():
        bits[n] += 1
    i = len(bits) - 1
    while i > 16:  # move codes up until none is longer than 16 bits
        while bits[i] > 0:
            j = i - 2
            while bits[j] == 0:
                j -= 1
            bits[i] -= 2
            bits[i - 1] += 1
            bits[j + 1] += 2
            bits[j] -= 1
        i -= 1
    while bits[i] == 0:
        i -= 1
    bits[i] -= 1  # the reserved symbol's code, one of the longest
    bits = (bits + [0] * 17)[:17]
    order = sorted(used, key=lambda s: (length[s], s))
    codes = np.zeros(256, np.int64)
    sizes = np.zeros(256, np.int64)
    code, k = 0, 0
    for n in range(1, 17):
        for _ in range(bits[n]):
            codes[order[k]], sizes[order[k]] = code, n
            code += 1
            k += 1
        code <<= 1
    return bytes(bits[1:]) + bytes(order), codes, sizes


def _segment(marker: int, body: bytes) -> bytes:
    return struct.pack(">HH", marker, len(body) + 2) + body


def jpeg(image: np.ndarray, dpi: float, quality: int = 90) -> bytes:
    """The JPEG file of an (h, w, 3) uint8 picture."""
    height, width, _ = image.shape
    # whole blocks, the last row and column repeated
    padded = np.pad(image, ((0, -height % 8), (0, -width % 8), (0, 0)), mode="edge")
    rgb = padded.astype(np.float64)
    ycc = rgb @ np.array(
        [[0.299, -0.168736, 0.5], [0.587, -0.331264, -0.418688], [0.114, 0.5, -0.081312]]
    )
    ycc[..., 1:] += 128.0
    rows, cols = padded.shape[0] // 8, padded.shape[1] // 8
    # (block, component, 8, 8) in the order of the scan: each block's Y, Cb, Cr
    blocks = ycc.reshape(rows, 8, cols, 8, 3).transpose(0, 2, 4, 1, 3).reshape(-1, 3, 8, 8)
    tables = np.stack([_table(_LUMA, quality), _table(_CHROMA, quality)])
    per_component = tables[[0, 1, 1]]
    coefficients = _DCT @ (blocks - 128.0) @ _DCT.T
    q = np.round(coefficients / per_component).astype(np.int64).reshape(-1, 3, 64)[..., _ZIGZAG]

    count = q.shape[0] * 3
    chroma = np.tile(np.array([0, 1, 1]), q.shape[0])  # table of each block of the scan
    flat = q.reshape(count, 64)
    # DC: the difference from the previous block of the same component
    dc = flat[:, 0].reshape(-1, 3)
    diff = np.diff(dc, axis=0, prepend=0).reshape(-1)
    # AC: (run of zeros, size) for each non-zero coefficient, a ZRL for each
    # run of 16 zeros before it, and an end of block after the last
    ac = flat[:, 1:]
    block, k = np.nonzero(ac)
    previous = np.full(len(k), -1)
    same = np.flatnonzero(block[1:] == block[:-1]) + 1  # not the first of its block
    previous[same] = k[same - 1]
    run = k - previous - 1
    values = ac[block, k]
    ac_sizes = _categories(values)
    zrl = run // 16
    last = np.full(count, -1)
    np.maximum.at(last, block, k)
    eob = np.flatnonzero(last < 62)

    # every event: (order, table 0-3, symbol, extra bits, their count)
    at = np.arange(count)
    zrl_block = np.repeat(block, zrl)
    events = [
        (at * 256, chroma * 2, _categories(diff), _extra_bits(diff, _categories(diff))),
        (
            zrl_block * 256 + 2 * np.repeat(k, zrl) + 1,
            chroma[zrl_block] * 2 + 1,
            np.full(len(zrl_block), 0xF0),
            np.zeros(len(zrl_block), np.int64),
        ),
        (
            block * 256 + 2 * k + 2,
            chroma[block] * 2 + 1,
            (run % 16) << 4 | ac_sizes,
            _extra_bits(values, ac_sizes),
        ),
        (
            eob * 256 + 255,
            chroma[eob] * 2 + 1,
            np.zeros(len(eob), np.int64),
            np.zeros(len(eob), np.int64),
        ),
    ]
    order = np.concatenate([e[0] for e in events])
    table = np.concatenate([e[1] for e in events])
    symbol = np.concatenate([e[2] for e in events]).astype(np.int64)
    extra = np.concatenate([e[3] for e in events]).astype(np.int64)
    extra_size = np.where(table % 2 == 0, symbol, symbol & 15)
    sort = np.argsort(order, kind="stable")
    table, symbol, extra, extra_size = table[sort], symbol[sort], extra[sort], extra_size[sort]

    dht = b""
    code = np.zeros(len(symbol), np.int64)
    code_size = np.zeros(len(symbol), np.int64)
    for t in range(4):
        mine = table == t
        entry, codes, sizes = _huffman(np.bincount(symbol[mine], minlength=256))
        code[mine], code_size[mine] = codes[symbol[mine]], sizes[symbol[mine]]
        dht += bytes([(t % 2) << 4 | t // 2]) + entry

    # the bits: each event's code, then its extra bits, most significant first
    value = np.stack([code, extra], 1).reshape(-1)
    size = np.stack([code_size, extra_size], 1).reshape(-1)
    total = int(size.sum())
    starts = np.repeat(np.cumsum(size) - size, size)
    shift = np.repeat(size, size) - 1 - (np.arange(total) - starts)
    bits = ((np.repeat(value, size) >> shift) & 1).astype(np.uint8)
    bits = np.concatenate([bits, np.ones(-total % 8, np.uint8)])  # padded with ones
    data = np.packbits(bits)
    data = np.insert(data, np.flatnonzero(data == 0xFF) + 1, 0)  # a 0xFF byte is stuffed

    density = max(1, min(65535, round(dpi)))
    return b"".join(
        [
            b"\xff\xd8",
            _segment(0xFFE0, b"JFIF\0" + struct.pack(">BBBHHBB", 1, 1, 1, density, density, 0, 0)),
            _segment(
                0xFFDB,
                b"".join(
                    bytes([i]) + t.reshape(-1)[_ZIGZAG].astype(np.uint8).tobytes()
                    for i, t in enumerate(tables)
                ),
            ),
            _segment(
                0xFFC0,
                struct.pack(">BHHB", 8, height, width, 3)
                + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]),
            ),
            _segment(0xFFC4, dht),
            _segment(0xFFDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0])),
            data.tobytes(),
            b"\xff\xd9",
        ]
    )
