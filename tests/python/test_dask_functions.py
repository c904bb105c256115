"""yx.dask's NumPy-native functions (cdist, pdist, the rolling functions) against the single
in-memory call: every computed value equal bit for bit (the cosine family's blocks to a few
units in the last place), on the local threads, and a Dask array given to the yx function
itself stays lazy."""

import dask
import dask.array as da
import numpy as np
import pytest
from metric_table import assert_every_metric_listed
from same_bits import assert_bits
from scipy.spatial import distance

import yx
import yx.dask as yd

F64, F32 = np.float64, np.float32
D = 6
AxisError = getattr(np, "exceptions", np).AxisError


def threads(*collections):
    return dask.compute(*collections, scheduler="threads")


# ----------------------------------------------------------------------------------------------
# cdist and pdist

W = np.array([0.5, 0.0, 2.0, 1.0, 0.25, 3.0])
V = np.array([0.5, 2.0, 1.0, 0.1, 4.0, 1.5])
VI = np.linalg.inv(np.cov(np.random.default_rng(9).standard_normal((50, D)).T))

# metric, keywords; seuclidean and mahalanobis without V / VI estimate them from all the points
METRICS = [
    ("euclidean", {}),
    ("cityblock", {}),
    ("chebyshev", {}),
    ("minkowski", {"p": 3}),
    ("minkowski", {"p": 0.5}),
    ("euclidean", {"w": W}),
    ("chebyshev", {"w": W}),
    ("hamming", {}),
    ("jaccard", {}),
    ("seuclidean", {}),
    ("seuclidean", {"V": V}),
    ("mahalanobis", {}),
    ("mahalanobis", {"VI": VI}),
    ("cosine", {}),
    ("correlation", {}),
    ("spearman", {}),
]
BLAS = ("cosine", "correlation", "spearman")  # one matrix product per block


def test_every_metric_has_cases():
    assert_every_metric_listed([m for m, _ in METRICS])


def metric_id(case):
    return case[0] + "".join(f"-{k}" for k in case[1])


def points(n, seed, dtype=F64, special=True):
    """Coarse-grid coordinates (ties, zeros, repeated points); with special, NaN and both
    infinities in some of them, and an all-zero point."""
    rng = np.random.default_rng(seed)
    X = np.round(rng.standard_normal((n, D)) * 2) / 2
    if special:
        X[1, 2], X[2, 0], X[3, 5], X[4] = np.nan, np.inf, -np.inf, 0
    return X.astype(dtype)


def assert_pairs(got, want, metric, what):
    if metric in BLAS:
        assert got.shape == want.shape and got.dtype == want.dtype, what
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-6 if got.dtype == F32 else 1e-15)
    else:
        assert_bits(got, want, what)


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("metric, kw", METRICS, ids=map(metric_id, METRICS))
def test_cdist_blocks_equal_the_single_call(metric, kw, dtype):
    # The estimates of V and VI need finite points.
    special = not (metric in ("seuclidean", "mahalanobis") and not kw)
    XA, XB = points(23, 1, dtype, special), points(11, 2, dtype, special)
    XB[3] = XA[5]
    want = yx.cdist(XA, XB, metric, **kw)
    lazy = [
        yd.cdist(da.from_array(XA, chunks=(5, 3)), da.from_array(XB, chunks=(1, 6)), metric, **kw),
        yx.cdist(da.from_array(XA, chunks=(23, D)), XB, metric, **kw),  # blocks of XA alone
        yd.cdist(XA, da.from_array(XB, chunks=4), metric, **kw),
    ]
    for i, got in enumerate(threads(*lazy)):
        assert isinstance(lazy[i], da.Array)
        assert_pairs(got, want, metric, f"{metric} layout {i}")
    assert lazy[0].chunks == ((5, 5, 5, 5, 3), (1,) * 11)


@pytest.mark.parametrize("metric, kw", METRICS, ids=map(metric_id, METRICS))
def test_pdist_is_the_condensed_single_call(metric, kw):
    special = not (metric in ("seuclidean", "mahalanobis") and not kw)
    X = points(17, 3, F64, special)
    X[9] = X[2]
    estimated = kw
    if not kw and metric == "seuclidean":  # estimated from X alone, as scipy's pdist does
        kw = {"V": np.var(X, axis=0, ddof=1)}
    elif not kw and metric == "mahalanobis":
        kw = {"VI": np.linalg.inv(np.cov(X.T)).T}
    full = yx.cdist(X, X, metric, **kw)
    want = full[np.triu_indices(len(X), 1)]
    (got,) = threads(yd.pdist(da.from_array(X, chunks=(4, 2)), metric, **estimated))
    assert_pairs(got, want, metric, metric)


def test_pdist_layout_is_scipys():
    X = points(9, 4, special=False)
    for chunks in (1, 2, 4, 9):
        lazy = yd.pdist(da.from_array(X, chunks=(chunks, D)), "cityblock")
        assert lazy.shape == (36,)
        assert_bits(lazy.compute(), distance.pdist(X, "cityblock"), f"chunks {chunks}")
    for m in (0, 1):
        assert yd.pdist(np.zeros((m, D))).compute().shape == (0,)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda A, B: yd.cdist(A, B, "nosuch"), ValueError, "nosuch"),
        (lambda A, B: yd.cdist(A, B, "euclidean", p=3), TypeError, "takes no parameter 'p'"),
        (lambda A, B: yd.cdist(A, B, "seuclidean", p=3), TypeError, "takes no parameter 'p'"),
        (lambda A, B: yd.cdist(A, B[:, :2], "euclidean"), ValueError, "same number of columns"),
        (lambda A, B: yd.cdist(A[0], B), ValueError, "XA must be a 2-dimensional"),
        (lambda A, B: yd.cdist(A, B, "cosine", w=-W), ValueError, "non-negative"),
        (lambda A, B: yx.cdist(A, B, out=np.empty((5, 5))), TypeError, "out is not supported"),
        (lambda A, B: yd.pdist(A[0]), ValueError, "X must be a 2-dimensional"),
        (lambda A, B: yd.cdist(A[A[:, 0] > 0], B), ValueError, "unknown chunk sizes"),
    ],
)
def test_cdist_refuses_what_yx_cdist_refuses_when_the_graph_is_built(call, error, match):
    A = da.from_array(points(5, 1), chunks=2)
    with pytest.raises(error, match=match):
        call(A, A)


# ----------------------------------------------------------------------------------------------
# The rolling functions


def signal(shape, dtype=F64, seed=7):
    # Small integers: many ties, -0 beside +0 (which the long family's deviation must start
    # the fiber from), NaN and both infinities.
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(shape) * 2).astype(dtype)
    flat = x.reshape(-1)
    flat[rng.random(flat.size) < 0.3] *= -1  # -0 where the value was 0
    flat[rng.random(flat.size) < 0.1] = np.nan
    flat[rng.integers(0, flat.size, 2)] = [np.inf, -np.inf]
    return x


# Each function with the keywords that set its call; a window of 1 and windows longer than the
# blocks (and than the axis), of the short family and the long one (above 11, or 15 with the
# deviation).
FUNCTIONS = {
    "median": (yx.rolling_median, yd.rolling_median, {}),
    "median-omit-min_periods": (
        yx.rolling_median,
        yd.rolling_median,
        {"nan_policy": "omit", "min_periods": 1, "align": "left"},
    ),
    "mad-zeros": (yx.rolling_mad, yd.rolling_mad, {"pad": "zeros", "scale": "normal"}),
    "mad-right-min_periods": (
        yx.rolling_mad,
        yd.rolling_mad,
        {"align": "right", "nan_policy": "omit", "min_periods": 1},
    ),
    "quantile": (
        lambda x, w, **kw: yx.rolling_quantile(x, w, 0.3, **kw),
        lambda x, w, **kw: yd.rolling_quantile(x, w, 0.3, **kw),
        {},
    ),
    "quantiles-omit-right": (
        lambda x, w, **kw: yx.rolling_quantile(x, w, [0.0, 0.5, 0.9], **kw),
        lambda x, w, **kw: yd.rolling_quantile(x, w, [0.0, 0.5, 0.9], **kw),
        {"nan_policy": "omit", "align": "right", "interpolation": "nearest", "min_periods": 1},
    ),
    "hampel": (yx.hampel, yd.hampel, {}),
    "hampel-propagate-left": (yx.hampel, yd.hampel, {"nan_policy": "propagate", "align": "left"}),
}
WINDOWS = (1, 2, 5, 12, 16, 41, 200)
# shape, chunks, axis: blocks of one position and uneven ones along the axis, the axis not the
# last, fibers split across blocks.
LAYOUTS = [
    ((90,), ((1, 6, 2, 81),), -1),
    ((5, 70), (2, 9), 1),
    ((70, 4), (13, 3), 0),
    ((3, 40, 2), (2, 7, 1), 1),
]


def outputs(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("name", list(FUNCTIONS))
@pytest.mark.parametrize("dtype", [F64, F32])
def test_rolling_blocks_equal_the_single_call(name, dtype):
    memory, lazy, kw = FUNCTIONS[name]
    cases = []
    for i, (shape, chunks, axis) in enumerate(LAYOUTS):
        x = signal(shape, dtype, seed=i)
        for window in WINDOWS:
            want = outputs(memory(x, window, axis=axis, **kw))
            got = outputs(lazy(da.from_array(x, chunks=chunks), window, axis=axis, **kw))
            for g in got:
                assert g.chunks[: x.ndim] == da.from_array(x, chunks=chunks).chunks
            cases.append((f"{shape} {chunks} axis={axis} window={window}", want, got))
    computed = iter(threads(*[g for _, _, got in cases for g in got]))
    for label, want, _ in cases:
        for w in want:
            assert_bits(next(computed), w, label)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_a_dask_array_given_to_the_yx_function_stays_lazy(name):
    memory, lazy, kw = FUNCTIONS[name]
    x = da.from_array(signal((4, 50)), chunks=(3, 7))
    got = outputs(memory(x, 16, **kw))
    same = outputs(lazy(x, 16, **kw))
    for g, s in zip(got, same):
        assert isinstance(g, da.Array) and g.name == s.name
        assert g.chunks[:2] == x.chunks


def test_deviations_of_long_windows_start_from_the_fiber_where_a_zero_is_negative():
    # Zeros of both signs: a piece holding -0 is computed from the fiber's start.
    x = np.random.default_rng(0).choice([-0.0, 0.0, 1.0, -1.0], (2, 300))
    for window in (16, 33):
        for kw in ({}, {"align": "right", "min_periods": 3}):
            want = yx.rolling_mad(x, window, **kw)
            got = yd.rolling_mad(da.from_array(x, chunks=(1, 23)), window, **kw)
            assert_bits(got.compute(scheduler="threads"), want, f"window {window} {kw}")


def touched(x, chunks):
    """x chunked, and the list of the blocks (numbers along axis 0) computed from it."""
    seen = []

    def record(block, block_info=None):
        seen.append(block_info[None]["chunk-location"][0])
        return block

    return da.from_array(x, chunks=chunks).map_blocks(record, dtype=x.dtype), seen


@pytest.mark.parametrize(
    "fn, n, window, blocks",
    [
        (yd.rolling_median, 100, 5, {4, 5, 6}),  # the neighbours the window reaches
        (yd.rolling_median, 400, 25, {4, 5, 6}),  # the long family's whole blocks of K
        (lambda x, w: yd.rolling_quantile(x, w, 0.5), 100, 5, {4, 5, 6}),
        (lambda x, w: yd.rolling_mad(x, w, align="right"), 100, 5, {4, 5}),
    ],
)
def test_a_block_reads_only_the_blocks_its_windows_reach(fn, n, window, blocks):
    x, seen = touched(np.arange(float(n)), n // 10)
    fn(x, window).blocks[5].compute(scheduler="sync")
    assert set(seen) == blocks


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda x: yd.rolling_median(x, "2min"), NotImplementedError, "time-span windows"),
        (lambda x: yx.rolling_quantile(x, "2min", 0.5), NotImplementedError, "time-span"),
        (lambda x: yd.rolling_median(x, 0), ValueError, "window must be a positive"),
        (lambda x: yd.rolling_median(x, 3, align="middle"), ValueError, "unknown align"),
        (lambda x: yd.rolling_mad(x, 3, scale=-1.0), ValueError, "scale must be"),
        (lambda x: yd.rolling_quantile(x, 3, 1.5), ValueError, "q must be from 0 to 1"),
        (lambda x: yd.rolling_median(x, 3, axis=2), AxisError, "axis 2"),
        (lambda x: yd.hampel(x, 3, -1.0), ValueError, "n_sigma"),
        (lambda x: yx.move_median(x, 3), TypeError, "is a dask Array, which is not supported"),
        (lambda x: yd.rolling_median(x[x > 0], 3), ValueError, "unknown chunk sizes"),
        (lambda x: yd.rolling_median(x.astype(complex), 3), TypeError, "real numbers"),
    ],
)
def test_rolling_refusals_when_the_graph_is_built(call, error, match):
    x = da.from_array(np.arange(20.0).reshape(2, 10), chunks=3)
    with pytest.raises(error, match=match):
        call(x)


def test_nan_raise_is_checked_when_computed():
    x = da.from_array(np.array([1.0, 2.0, np.nan, 4.0]), chunks=2)
    got = yd.rolling_quantile(x, 3, 0.5, nan_policy="raise")
    with pytest.raises(ValueError, match="x contains NaN"):
        got.compute(scheduler="threads")


@pytest.mark.parametrize("name", ["median", "mad-right-min_periods", "quantiles-omit-right"])
def test_blocks_cut_into_parts_for_the_threads_give_the_same_bits(monkeypatch, name):
    # Big blocks are cut into several tasks each (here: parts of at least 4 windows, for 8
    # threads), and the outputs come back in x's chunks.
    monkeypatch.setattr(yx._dask_rolling, "_LEAST_PART", 1)
    monkeypatch.setattr(dask.system, "CPU_COUNT", 8)
    memory, lazy, kw = FUNCTIONS[name]
    x = signal((3, 400))
    X = da.from_array(x, chunks=(3, 150))
    assert len(yx._dask_rolling._parts(X, 1, 5)) > 3
    for window in (5, 16, 30):
        got = outputs(lazy(X, window, axis=1, **kw))
        for g, w in zip(got, outputs(memory(x, window, axis=1, **kw))):
            assert g.chunks[:2] == X.chunks
            assert_bits(g.compute(scheduler="threads"), w, f"window {window}")


@pytest.mark.parametrize("name", ["cdist", "pdist", "rolling_median"])
def test_examples_run(name):
    import doctest

    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    for test in doctest.DocTestFinder().find(getattr(yd, name), name):
        runner.run(test, out=report.append)
    assert runner.failures == 0 and runner.tries > 0, "".join(report)
