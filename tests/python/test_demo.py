"""The demo's code paths, at small sizes: signal cleaning with yx.rolling_median and
yx.rolling_mad, digits with yx.KNeighborsClassifier."""

import os
import sys

import numpy as np
import pytest

import yx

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
def test_rolling_functions_agree_with_the_reference_windows(k):
    _, x, _ = signal_demo.make_signal(800, seed=k)
    result = signal_demo.clean_signal(x, k)
    median, mad = signal_demo.reference_median_mad(x, k)
    np.testing.assert_array_equal(result["median"], median)
    np.testing.assert_array_equal(result["mad"], mad)


def test_vote_breaks_ties_towards_the_smaller_label():
    # The "same vote" column counts on it: each query's 4 neighbours split 2 to 2.
    from sklearn.neighbors import KNeighborsClassifier

    X = np.array([[0.0], [1.0], [2.0], [3.0], [10.0], [11.0], [12.0], [13.0]])
    y = np.array([3, 1, 1, 3, 3, 2, 2, 3])
    queries = np.array([[1.5], [11.5]])
    ours = yx.KNeighborsClassifier(n_neighbors=4).fit(X, y).predict(queries)
    theirs = KNeighborsClassifier(n_neighbors=4, algorithm="brute").fit(X, y).predict(queries)
    np.testing.assert_array_equal(ours, [1, 2])
    np.testing.assert_array_equal(theirs, ours)


@pytest.fixture(scope="module")
def small_split():
    return digits_demo.load_split(limit=150)


@pytest.mark.parametrize("run", digits_demo.RUNS, ids=[r[0] for r in digits_demo.RUNS])
def test_every_metric_classifies_like_scikit_learn(small_split, run):
    row = digits_demo.classify(*run, small_split, repeat=1)
    assert row["max_gap"] < 1e-9  # distances as scipy computes them
    assert row["accuracy"] > 0.7
    assert row["agreement"] >= 0.9
    assert abs(row["accuracy"] - row["peer_accuracy"]) <= 0.1


def test_quick_demo_prints_both_parts_and_writes_the_picture(tmp_path, capsys):
    assert demo.main(["--quick", "--outdir", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "== yx.rolling_median" in out and "== yx.KNeighborsClassifier" in out
    assert "against a NumPy reference: identical" in out
    rows = [line.split()[0] for line in out.splitlines() if "%" in line]
    assert rows == list(digits_demo.QUICK_METRICS)
    assert (tmp_path / "rollmid_outliers.png").read_bytes()[:8] == PNG_MAGIC


def test_search_agreement_tells_ties_from_real_differences():
    import semantic_search

    t = 0.3  # the 2nd and 3rd points are equally far from the query, on either side
    E = np.array([[1, 0], [np.cos(t), np.sin(t)], [np.cos(t), -np.sin(t)], [0, 1]], np.float32)
    Q = E[:1]
    I = np.array([[0, 1]])
    assert semantic_search.agreement(E, Q, I, I)["same"] == 1
    tie = semantic_search.agreement(E, Q, I, np.array([[0, 2]]))
    assert (tie["same"], tie["ties"], tie["other"]) == (0, 1, [])
    assert semantic_search.agreement(E, Q, I, np.array([[0, 3]]))["other"] == [0]


def test_quick_semantic_search_finds_the_rolling_median(tmp_path, capsys):
    import semantic_search

    for module in ("onnxruntime", "tokenizers", "huggingface_hub", "faiss"):
        pytest.importorskip(module)
    code = semantic_search.main(["--quick", "--n-texts", "150", "--outdir", str(tmp_path)])
    out = capsys.readouterr().out
    if code == semantic_search.SKIPPED:
        pytest.skip(out.strip())
    assert code == 0, out
    assert "yx.rolling_median" in out.split("query: 'distance")[0]
    assert "DIFFER" not in out and out.count("same neighbour sets for") == 2
    assert (tmp_path / "semantic_nn_similarity.png").read_bytes()[:8] == PNG_MAGIC
