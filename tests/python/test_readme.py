"""The README's first example runs as written and does what its comments say."""

import os

import numpy as np
import pytest

import yx

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def section_code(title):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(title) :]
    start = section.index("```python\n") + len("```python\n")
    return section[start : section.index("\n```", start)]


def test_switching_section_runs_and_matches_the_peers():
    pytest.importorskip("sklearn")
    scipy_distance = pytest.importorskip("scipy.spatial.distance")
    bn = pytest.importorskip("bottleneck")
    pd = pytest.importorskip("pandas")
    space = {}
    exec(compile(section_code("## Coming from scipy"), "README.md", "exec"), space)
    XA, XB, x = space["XA"], space["XB"], space["x"]
    assert np.array_equal(space["D"], scipy_distance.cdist(XA, XB, "cityblock"))
    assert space["dist"].shape == space["ind"].shape == (10, 5)
    assert space["ind"].dtype == np.int64 and space["guess"].shape == (10,)
    np.testing.assert_array_equal(space["m"], bn.move_median(x, 51, min_count=1))
    expected = pd.Series(x).rolling(51, center=True, min_periods=1).median().to_numpy()
    np.testing.assert_array_equal(space["med"], expected)
    assert np.array_equal(space["D2"], yx.cdist(XA, XB))


def test_faiss_section_runs_and_matches_faiss(tmp_path, monkeypatch):
    faiss = pytest.importorskip("faiss")
    monkeypatch.chdir(tmp_path)  # where it writes its index file
    space = {}
    exec(compile(section_code("## Coming from faiss"), "README.md", "exec"), space)
    xb, xq, D, I = space["xb"], space["xq"], space["D"], space["I"]
    index = faiss.IndexFlatL2(xb.shape[1])
    index.add(xb)
    Dt, It = index.search(xq, 4)
    np.testing.assert_array_equal(I, It)
    np.testing.assert_allclose(D.astype(np.float64) ** 2, Dt, rtol=1e-4)
    assert np.array_equal(space["D2"], D) and np.array_equal(space["I2"], I)
    lims, RD = space["lims"], space["RD"]
    assert lims.shape == (6,) and lims[-1] == RD.size > 0 and RD.max() <= 2.5
