"""The kept shadow index against the one made afresh, on meshes where the
two could part."""

import numpy as np
import pytest
from conftest import fresh_shadow

import quarvel as qv


def test_a_plane_of_size_zero_is_one_point():
    plane = qv.create_plane(0.0, 2)
    assert np.array_equal(qv.shadow_index(plane), fresh_shadow(plane))


def test_copies_of_faces_extruded_apart_that_meet_are_one_point():
    # four coplanar quads extruded each alone: the copies of their shared
    # corners land on one another
    plane = qv.create_plane(2.0, 2)
    qv.extrude_faces(plane, np.arange(4), 1.0, region=False)
    assert np.array_equal(qv.shadow_index(plane), fresh_shadow(plane))


def test_an_edit_that_moves_a_vertex_onto_another_is_seen():
    # two edits of one coordinate bit each, in x and in z, that the
    # checksum of the positions must not take for no change at all
    cube = qv.create_cube(2.0)
    bits = qv.positions_view(cube).view(np.uint32)
    a, b = 0, 23  # b is on the last side, which the inset leaves alone
    bits[b] = bits[a]
    bits[b, 0] ^= 1
    bits[b, 2] ^= 1 << 11
    del bits
    qv.inset_faces(cube, [0], 0.1)  # keeps an index with b apart from a
    assert qv.shadow_index(cube)[b] == b
    bits = qv.positions_view(cube).view(np.uint32)
    bits[b] = bits[a]
    del bits
    assert np.array_equal(qv.shadow_index(cube), fresh_shadow(cube))


@pytest.mark.parametrize(
    "kept",
    [
        lambda m: (-1, vars(m)["_surface"][1], vars(m)["_surface"][2]),
        lambda m: (m.vertex_count, -5, vars(m)["_surface"][2]),
        lambda m: (m.vertex_count, 2**70, vars(m)["_surface"][2]),
    ],
)
def test_numbers_out_of_range_in_the_kept_index_are_ignored(kept):
    cube = qv.create_cube(2.0)
    vars(cube)["_surface"] = kept(cube)
    qv.extrude_faces(cube, [0], 0.5)
    assert qv.is_watertight(cube)
    assert np.array_equal(qv.shadow_index(cube), fresh_shadow(cube))
