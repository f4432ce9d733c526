"""Vector3: construction, measuring, normalising, arithmetic and text."""

import math
import struct

import pytest
from conftest import xyz

from _quarvel_core import Vector3


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_components_are_single_precision():
    assert xyz(Vector3(1, 2, 3)) == (1.0, 2.0, 3.0)
    assert Vector3(0.1, 0, 0).x == f32(0.1) > 0.1
    v = Vector3(0, 0, 0)
    v.z = -7
    assert v.z == -7.0


@pytest.mark.parametrize(
    "args, length",
    [
        ((3, 4, 0), 5.0),
        ((0, 0, 0), 0.0),
        ((1, 1, 1), f32(math.sqrt(3))),
        ((-2, 0, 0), 2.0),
    ],
)
def test_length(args, length):
    v = Vector3(*args)
    assert v.length() == pytest.approx(length, rel=1e-7)
    assert xyz(v) == tuple(float(a) for a in args)


@pytest.mark.parametrize(
    "args, after",
    [
        ((3, 4, 0), (0.6, 0.8, 0.0)),
        ((0, 0, 0), (0.0, 0.0, 0.0)),
        ((0, 0, -5), (0.0, 0.0, -1.0)),
        ((1e-3, 2e-3, 0), (0.4472136, 0.8944272, 0.0)),
    ],
)
def test_normalize(args, after):
    v = Vector3(*args)
    assert v.normalize() is None
    assert xyz(v) == pytest.approx(after, abs=1e-7)


def test_normalize_leaves_nan_vectors_alone():
    v = Vector3(float("nan"), 3, 4)
    v.normalize()
    assert math.isnan(v.x) and (v.y, v.z) == (3.0, 4.0)


def test_arithmetic_returns_new_objects_and_leaves_operands():
    a, b = Vector3(1, 2, 3), Vector3(1, 1, 1)
    s = a + b
    assert xyz(s) == (2, 3, 4) and s is not a
    assert xyz(a - b) == (0, 1, 2)
    assert xyz(a * 2) == (2, 4, 6)
    assert xyz(a * 0.5) == (0.5, 1, 1.5)
    assert xyz(a) == (1, 2, 3) and xyz(b) == (1, 1, 1)
    c = a
    c += b  # no __iadd__: rebinds c to a new object
    assert c is not a and xyz(a) == (1, 2, 3)


@pytest.mark.parametrize(
    "expr",
    [
        lambda v: 2 * v,
        lambda v: v * v,
        lambda v: v + 1,
        lambda v: v + None,
        lambda v: -v,
        lambda v: v / 2,
        lambda v: abs(v),
        lambda v: v - (1, 2, 3),
    ],
)
def test_unsupported_operands_raise_type_error(expr):
    with pytest.raises(TypeError):
        expr(Vector3(1, 2, 3))


def test_identity_equality():
    a = Vector3(1, 2, 3)
    assert a != Vector3(1, 2, 3) and a == a
    assert hash(a) == hash(a)


@pytest.mark.parametrize("args", [(), (1, 2), (1, 2, 3, 4), ("1", 2, 3), (None, 1, 2)])
def test_constructor_refusals(args):
    with pytest.raises(TypeError):
        Vector3(*args)
    with pytest.raises(TypeError):
        Vector3(x=1, y=2, z=3)


@pytest.mark.parametrize(
    "args, text",
    [
        ((1, 2, 3), "<Vector3 (1.000000, 2.000000, 3.000000)>"),
        ((0.5, -2.5, 0.1), "<Vector3 (0.500000, -2.500000, 0.100000)>"),
        ((-0.0, 1e-7, 0), "<Vector3 (-0.000000, 0.000000, 0.000000)>"),
        ((float("inf"), float("-inf"), float("nan")), "<Vector3 (inf, -inf, nan)>"),
    ],
)
def test_repr(args, text):
    v = Vector3(*args)
    assert repr(v) == text and str(v) == text


def test_repr_of_the_widest_float_is_never_cut_short():
    v = Vector3(-3.4028234663852886e38, 0, 0)
    comp = "%f" % -3.4028234663852886e38
    assert len(comp) == 47
    assert repr(v) == f"<Vector3 ({comp}, 0.000000, 0.000000)>"
