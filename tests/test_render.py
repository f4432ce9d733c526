"""Preview rendering: a picture that shows the shape."""

import numpy as np
import pytest

import quarvel as qv

mpl_image = pytest.importorskip("matplotlib.image")


def test_render_draws_a_round_sphere(tmp_path):
    path = qv.render(qv.create_sphere(1.0, 32, 16), tmp_path / "s.png", size=(400, 400))
    img = mpl_image.imread(path)[..., :3]
    assert img.shape[:2] == (400, 400)
    shape = (img < 0.95).any(axis=2)  # not white background
    ys, xs = np.nonzero(shape)
    width, height = xs.max() - xs.min(), ys.max() - ys.min()
    assert 0.9 < width / height < 1.1  # round, not squashed
    # lit from both sides: no face of the inward-wound sphere is black
    assert img[shape].max() > 0.5 and (img[shape].mean(axis=1) > 0.1).mean() > 0.95


def test_render_sheet_and_errors(tmp_path):
    path = qv.render([qv.create_cube(), qv.create_torus()], tmp_path / "s.png", sheet=True,
                     titles=["a", "b"])
    assert path.read_bytes()[:4] == b"\x89PNG"
    with pytest.raises(TypeError):
        qv.render([], tmp_path / "x.png")
    qv.render(qv.Mesh("empty"), tmp_path / "e.png")  # nothing to draw is no error
