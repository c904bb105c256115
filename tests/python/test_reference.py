"""yx._yx.Reference: searches of prepared points against the module's stateless call on the same
data, bit for bit, whatever the blocks and ranges; its exported state adopted back from files;
"ip" against a left-to-right sum; its refusals."""

import os
import signal
import threading

import numpy as np
import pytest
from same_bits import assert_bits

import yx
from yx import _yx

CODES = ["euc", "seu", "cit", "min", "che", "mah", "cos", "cor", "spe", "ham", "jac"]


def data(dtype, n=600, m=9, d=40, seed=0):
    """Points with many equal distances (coarse values, duplicated rows), some NaN and inf."""
    rng = np.random.default_rng(seed)
    X = np.round(rng.standard_normal((n, d)) * 2) / 2
    X[1::7] = X[::7][: len(X[1::7])]
    X[5, 3], X[11, 0], X[17, 2] = np.nan, np.inf, -1e300 if dtype == np.float64 else -1e30
    Q = np.round(rng.standard_normal((m, d)) * 2) / 2
    Q[::3] = X[: len(Q[::3]) * 5 : 5]
    return X.astype(dtype), Q.astype(dtype)


def argument(code, d, dtype):
    rng = np.random.default_rng(1)
    if code == "seu":
        return (rng.integers(0, 3, d) / 2).astype(dtype)
    if code == "min":
        return 1.5
    if code == "mah":
        return np.triu(rng.random((d, d)) + np.eye(d)).astype(dtype)
    return None


@pytest.fixture
def engine_settings():
    """Block rows and forced ranges, restored after the test."""
    yield
    _yx.set_reference_block_rows(0)
    _yx.set_reference_ranges(0)


def reference(code, X, arg=None):
    r = _yx.Reference(code, X.dtype, X.shape[1], arg)
    r.add(X)
    return r


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("code", CODES)
def test_search_and_range_search_are_the_module_call(code, dtype):
    X, Q = data(dtype, d=40 if code != "mah" else 6)
    arg = argument(code, X.shape[1], dtype)
    r = reference(code, X, arg)
    for k in (1, 10, len(X)):
        for largest in (False, True):
            D, I = r.search(Q, k, largest=largest)
            Dm, Im = yx.proxima(X, Q, code, arg, k=-k if largest else k, nargout=2)
            assert_bits(D, Dm.T, f"k={k} largest={largest}")
            assert I.dtype == np.int64 and np.array_equal(I + 1, Im.T)
    radius = float(np.nanmedian(r.search(Q, 20)[0][:, -1]))
    lims, D, I = r.range_search(Q, radius)
    Dm, Im = yx.proxima(X, Q, code, arg, radius=radius, nargout=2)
    assert lims[0] == 0 and np.array_equal(np.diff(lims), [d.size for d in Dm])
    assert_bits(D, np.concatenate([d.ravel() for d in Dm]).astype(dtype))
    assert np.array_equal(I + 1, np.concatenate([i.ravel() for i in Im]))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(("rows", "ranges"), [(0, 1), (0, 2), (0, 3), (37, 7), (250, 0), (1, 0)])
def test_blocks_and_ranges_change_no_bit(engine_settings, rows, ranges, dtype):
    X, Q = data(dtype, n=500, m=30)
    one = {code: reference(code, X) for code in ("euc", "cos", "che")}
    _yx.set_reference_block_rows(rows)
    _yx.set_reference_ranges(ranges)
    for code, whole in one.items():
        r = reference(code, X)
        assert len(r.blocks()) == (-(-len(X) // rows) if rows else 1)
        for k in (1, 8, len(X)):
            D, I = r.search(Q, k)
            Dw, Iw = whole.search(Q, k)
            assert_bits(D, Dw, code)
            assert np.array_equal(I, Iw)
        got, want = r.range_search(Q, 6.0), whole.range_search(Q, 6.0)
        for g, w in zip(got, want):
            assert_bits(g, w, code)


@pytest.mark.parametrize("code", ["euc", "cos", "che", "cit"])
def test_adopted_state_from_files_searches_as_the_original(engine_settings, tmp_path, code):
    X, Q = data(np.float32, n=700, m=12)
    _yx.set_reference_block_rows(300)
    original = reference(code, X)
    adopted = _yx.Reference(code, np.float32, X.shape[1])
    for b, (points, state) in enumerate(original.blocks()):
        assert not points.flags.writeable and points.base is not None  # a view, not a copy
        files = {}
        for name, array in {"points": points, **state}.items():
            np.save(tmp_path / f"{b}-{name}.npy", array)
            files[name] = np.load(tmp_path / f"{b}-{name}.npy", mmap_mode="r")
        adopted.add_prepared(files.pop("points"), files)
    assert adopted.ntotal == original.ntotal == len(X)
    assert ("panels" in original.blocks()[0][1]) == (code in ("euc", "cos"))
    assert ("nan_flags" in original.blocks()[0][1]) == (code == "che")
    for k in (1, 5, len(X)):
        D, I = adopted.search(Q, k)
        Do, Io = original.search(Q, k)
        assert_bits(D, Do, code)
        assert np.array_equal(I, Io)
    original.reset()  # exported views keep the prepared arrays alive
    assert original.ntotal == 0
    assert_bits(adopted.search(Q, 3)[0], reference(code, X).search(Q, 3)[0], code)


def left_to_right(X, q):
    """x . q for every row, summed coordinate after coordinate in the dtype."""
    s = np.zeros(len(X), X.dtype)
    for c in range(X.shape[1]):
        s = s + X[:, c] * q[c]
    return s


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_inner_product_is_the_left_to_right_sum_largest_first(dtype):
    X, Q = data(dtype, n=400, m=5, d=33)
    X[np.isinf(X)] = 3
    X, Q = X * 3.7, np.nan_to_num(Q, posinf=3, neginf=-3) * 1.3  # not unit length; NaN in X
    r = reference("ip", X)
    D, I = r.search(Q, len(X))
    lims, Dr, Ir = r.range_search(Q, 2.5)
    for i, q in enumerate(Q):
        s = left_to_right(X, q)
        order = np.lexsort((np.arange(len(X)), -s))  # largest first, ties by row
        assert_bits(D[i], s[order])
        assert np.array_equal(I[i], order)
        inside = order[s[order] >= dtype(2.5)]
        assert np.array_equal(Ir[lims[i] : lims[i + 1]], inside)
        assert_bits(Dr[lims[i] : lims[i + 1]], s[inside])
    Ds, Is = r.search(Q, 4, largest=True)  # the smallest products, NaN after every number
    for i, q in enumerate(Q):
        s = left_to_right(X, q)
        assert Ds[i, 0] == s[Is[i, 0]] == np.nanmin(s)


def test_an_empty_query_set_and_a_reset():
    X, _ = data(np.float64)
    r = reference("euc", X)
    D, I = r.search(np.empty((0, X.shape[1])), 3)
    assert D.shape == I.shape == (0, 3)
    lims, D, I = r.range_search(np.empty((0, X.shape[1])), 1.0)
    assert lims.tolist() == [0] and D.size == I.size == 0
    assert (r.code, r.d, r.dtype, r.ntotal) == ("euc", X.shape[1], np.dtype(np.float64), len(X))
    r.reset()
    assert r.ntotal == 0 and r.blocks() == []


REFUSALS = [
    (lambda: _yx.Reference("l2", np.float64, 3), ValueError),
    (lambda: _yx.Reference("euc", np.int32, 3), TypeError),
    (lambda: _yx.Reference("euc", np.float64, 0), ValueError),
    (lambda: _yx.Reference("euc", np.float64, 3, 2.0), ValueError),
    (lambda: _yx.Reference("min", np.float64, 3), TypeError),
    (lambda: _yx.Reference("seu", np.float64, 3, np.ones(2)), ValueError),
    (lambda: _yx.Reference("seu", np.float64, 3, np.ones(3, np.float32)), TypeError),
    (lambda: _yx.Reference("mah", np.float64, 3, np.ones(3)), ValueError),
    (lambda: _yx.Reference("euc", np.float64, 3).add(np.ones((4, 3), np.float32)), TypeError),
    (lambda: _yx.Reference("euc", np.float64, 3).add(np.ones((4, 2))), ValueError),
    (lambda: _yx.Reference("euc", np.float64, 3).add(np.ones((3, 4)).T), ValueError),
    (lambda: _yx.Reference("euc", np.float64, 3).add([[1.0, 2.0, 3.0]]), TypeError),
    (lambda: reference("euc", np.ones((4, 3))).search(np.ones((1, 3)), 5), ValueError),
    (lambda: reference("euc", np.ones((4, 3))).search(np.ones((1, 3)), 0), ValueError),
    (lambda: reference("euc", np.ones((4, 3))).range_search(np.ones((1, 3)), -1.0), ValueError),
    (lambda: reference("ip", np.ones((4, 3))).range_search(np.ones((1, 3)), np.nan), ValueError),
    (lambda: reference("euc", np.ones((4, 3))).search(np.ones((1, 3), np.float32), 1), TypeError),
    (
        lambda: _yx.Reference("euc", np.float64, 3).add_prepared(
            np.ones((4, 3)), {"x": np.ones(1)}
        ),
        ValueError,
    ),
    (
        lambda: _yx.Reference("che", np.float64, 3).add_prepared(np.ones((4, 3)), {}),
        ValueError,
    ),
    (
        lambda: _yx.Reference("euc", np.float64, 40).add_prepared(
            np.ones((4, 40)), {"terms": np.ones(16, np.float32)}
        ),
        ValueError,
    ),
]


@pytest.mark.parametrize(("call", "error"), REFUSALS)
def test_refusals(call, error):
    with pytest.raises(error):
        call()


def test_ctrl_c_stops_a_long_search(default_sigint):
    rng = np.random.default_rng(3)
    X = rng.random((100_000, 64))
    Q = rng.random((30_000, 64))  # cityblock prunes nothing: seconds, even on many fast cores
    r = reference("cit", X)
    with pytest.raises(KeyboardInterrupt):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            r.search(Q, 10)
        finally:
            timer.join()
    D, I = r.search(Q[:2], 3)
    Dm, Im = yx.proxima(X, Q[:2], "cit", k=3, nargout=2)
    assert_bits(D, Dm.T)


@pytest.mark.bigmem
@pytest.mark.skipif(os.environ.get("YX_BIGMEM") != "1", reason="needs YX_BIGMEM=1 and ~20 GB")
def test_more_than_2_to_the_32_values_are_several_blocks():
    d = 4
    n = (1 << 30) + 40  # 2**32 + 160 values
    X = np.zeros((n, d), np.float32)
    X[-7:] = np.arange(7 * d, dtype=np.float32).reshape(7, d) + 1
    r = reference("euc", X)
    blocks = r.blocks()
    assert len(blocks) > 1 and all(len(p) * d <= 2**27 for p, _ in blocks) and r.ntotal == n
    D, I = r.search(X[-3:], 1)
    assert np.array_equal(I[:, 0], np.arange(n - 3, n)) and not D.any()
    D, I = r.search(X[-1:], 2, largest=True)
    assert I[0].tolist() == [0, 1]  # the zeros: farthest, ties by row
