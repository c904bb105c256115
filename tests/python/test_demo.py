"""The demo's code paths, at small sizes: signal cleaning with rollmid, digits with proxima."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

import demo  # noqa: E402
import digits_demo  # noqa: E402
import signal_demo  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def test_signal_cleaning_finds_the_spikes_and_fills_the_gaps(tmp_path):
    png = tmp_path / "signal.png"
    lines, result = signal_demo.run(n=3000, k=41, png=png)
    t, x, spikes = signal_demo.make_signal(3000)
    flagged = np.flatnonzero(result["outliers"])
    assert np.isin(spikes, flagged).mean() >= 0.9
    assert np.setdiff1d(flagged, spikes).size <= 0.01 * x.size
    assert not np.isnan(result["cleaned"]).any()
    assert np.array_equal(result["cleaned"][flagged], result["median"][flagged])
    assert any(line.endswith("identical") for line in lines), lines
    assert png.read_bytes()[:8] == PNG_MAGIC


@pytest.mark.parametrize("k", [1, 4, 15, 16, 33])
def test_rollmid_agrees_with_the_reference_windows(k):
    _, x, _ = signal_demo.make_signal(800, seed=k)
    result = signal_demo.clean_signal(x, k)
    median, mad = signal_demo.reference_median_mad(x, k)
    np.testing.assert_array_equal(result["median"], median)
    np.testing.assert_array_equal(result["mad"], mad)


def test_vote_breaks_ties_towards_the_smaller_label():
    ytr = np.array([3, 1, 1, 3, 2])
    I = np.array([[1, 5], [2, 5], [3, 1], [4, 2]], dtype=np.float64)  # 1-based, per column
    np.testing.assert_array_equal(digits_demo.vote(I, ytr), [1, 2])


@pytest.fixture(scope="module")
def small_split():
    return digits_demo.load_split(limit=150)


@pytest.mark.parametrize("run", digits_demo.RUNS, ids=[r[1] for r in digits_demo.RUNS])
def test_every_metric_classifies_like_scikit_learn(small_split, run):
    row = digits_demo.classify(*run, small_split, repeat=1)
    assert row["max_gap"] < 1e-9  # distances as scipy computes them
    assert row["accuracy"] > 0.7
    assert row["agreement"] >= 0.9
    assert abs(row["accuracy"] - row["peer_accuracy"]) <= 0.1


def test_quick_demo_prints_both_parts_and_writes_the_picture(tmp_path, capsys):
    assert demo.main(["--quick", "--outdir", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "== rollmid" in out and "== proxima" in out
    assert "against a NumPy reference: identical" in out
    for code in digits_demo.QUICK_CODES:
        assert f" {code} " in out
    assert (tmp_path / "rollmid_outliers.png").read_bytes()[:8] == PNG_MAGIC
