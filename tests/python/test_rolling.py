"""yx.rolling_median, yx.rolling_mad and yx.move_median: bit for bit the rollmid calls they make,
and against the libraries whose arguments they take (pandas' rolling median, scipy's
median_abs_deviation, bottleneck's move_median); several workers against one."""

import itertools
import os
import signal as signals
import subprocess
import sys
import threading

import bottleneck as bn
import numpy as np
import pandas as pd
import pytest
import scipy.stats
from same_bits import assert_bits

import yx
from yx import _rolling, _yx

F64, F32 = np.float64, np.float32


@pytest.fixture(autouse=True)
def eight_cores(monkeypatch):
    # The front cuts a worker count to the cores the process may run on: with as many on every
    # machine, a test with several workers splits its calls the same way everywhere.
    monkeypatch.setattr(yx._threads._yx, "available_threads", lambda: 8)


ALIGN_WORD = {"center": "central", "left": "final", "right": "initial"}


def signal(shape, dtype=F64, seed=3, nan=0.1, inf=True):
    # Small integers: many equal values, -0 beside +0, NaN and both infinities.
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(shape) * 3).astype(dtype)
    flat = x.reshape(-1)
    flat[rng.random(flat.size) < nan] = np.nan
    if inf and flat.size > 10:
        flat[rng.integers(0, flat.size, 2)] = [np.inf, -np.inf]
    return x


def module_words(align, nan_policy, pad):
    return (
        (ALIGN_WORD[align],)
        + (("omitnan",) if nan_policy == "omit" else ())
        + (("zeropad",) if pad == "zeros" else ())
    )


def module_dim(x, axis):
    return 2 if x.ndim == 1 else axis % x.ndim + 1


def module_call(x, window, axis, align, nan_policy, pad, nargout):
    """The rollmid call a rolling function with these arguments makes. A C-ordered x goes in
    as its transpose (an F-ordered view, where the front would copy x); since neighbouring
    fibers in memory may decide the sign of a zero median, that is a call of its own."""
    words = module_words(align, nan_policy, pad)
    if x.flags.c_contiguous and not x.flags.f_contiguous:
        out = yx.rollmid(x.T, window, *words, dim=x.ndim - axis % x.ndim, nargout=nargout)
        return tuple(o.T for o in out) if nargout > 1 else out.T
    return yx.rollmid(x, window, *words, dim=module_dim(x, axis), nargout=nargout)


# ----------------------------------------------------------------------------------------------
# The module call each argument set maps to

# A 1-D signal, C-ordered matrices (the wider one's transpose has fibers 24 apart, which the
# module takes together), an F-ordered 3-D array with a trailing size of 1 (dropped from the
# host dims), a strided view, and an array with no elements.
ARRAYS = {
    "1-D": lambda dtype: signal((9,), dtype),
    "C 2-D": lambda dtype: signal((5, 6), dtype, seed=4),
    "C wide": lambda dtype: signal((20, 24), dtype, seed=7),
    "F 3-D": lambda dtype: np.asfortranarray(signal((3, 4, 1), dtype, seed=5)),
    "strided": lambda dtype: signal((6, 10), dtype, seed=6)[1::2, ::3],
    "empty": lambda dtype: np.zeros((0, 4), dtype),
}
WINDOWS = (1, 2, 4, 5, 12)  # 12: longer than every axis


@pytest.mark.parametrize(
    "align, nan_policy, pad",
    list(
        itertools.product(("center", "left", "right"), ("propagate", "omit"), ("shrink", "zeros"))
    ),
)
@pytest.mark.parametrize("dtype", [F64, F32])
def test_each_argument_set_is_its_module_call(align, nan_policy, pad, dtype):
    for name, make in ARRAYS.items():
        x = make(dtype)
        for axis, window in itertools.product(range(-x.ndim, x.ndim), WINDOWS):
            what = f"{name} axis={axis} window={window}"
            # The median alone: with the deviation the module may give a zero median the other
            # sign.
            call = (x, window, axis, align, nan_policy, pad)
            kw = dict(align=align, nan_policy=nan_policy, pad=pad)
            assert_bits(yx.rolling_median(x, window, axis, **kw), module_call(*call, 1), what)
            assert_bits(yx.rolling_mad(x, window, axis, **kw), module_call(*call, 2)[1], what)
            # Whatever the layout, the values are those of the plain call on x.
            plain = yx.rollmid(
                x, window, *module_words(align, nan_policy, pad), dim=module_dim(x, axis)
            )
            np.testing.assert_array_equal(
                yx.rolling_median(x, window, axis, **kw), plain, err_msg=what
            )


def test_center_for_even_windows_is_pandas_center():
    # "same" puts the extra position of an even window after the current one, pandas before.
    x = np.array([5.0, 1, 9, 3, 7, 2, 8, 6])
    for window in (2, 4, 6):
        want = pd.Series(x).rolling(window, center=True, min_periods=1).median().to_numpy()
        np.testing.assert_array_equal(yx.rolling_median(x, window), want)
        assert not np.array_equal(yx.rollmid(x, window, "same"), want)


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.uint16, np.bool_, np.float16])
def test_other_numbers_are_taken_as_float64(dtype):
    x = (np.arange(24).reshape(4, 6) % 5).astype(dtype)
    for fn in (yx.rolling_median, yx.rolling_mad):
        got = fn(x, 3, 0)
        assert_bits(got, fn(x.astype(F64), 3, 0))


@pytest.mark.parametrize("dtype", [F64, F32, np.int32])
def test_swapped_byte_order_gives_the_native_bits(dtype):
    integers = dtype == np.int32
    x = signal((4, 30), seed=18, nan=0 if integers else 0.1, inf=not integers).astype(dtype)
    swapped = x.astype(x.dtype.newbyteorder("S"))
    for fn, kw in (
        (yx.rolling_median, {}),
        (yx.rolling_mad, {"scale": "normal"}),
        (yx.move_median, {"min_count": 2}),
    ):
        for window in (5, 20):  # both families
            got = fn(swapped, window, **kw)
            assert got.dtype.isnative
            assert_bits(got, fn(x, window, **kw), f"{fn.__name__} window={window}")


def test_a_window_longer_than_the_data_costs_the_data():
    # Every window is the whole signal cut at its ends, as for the shortest such window.
    x = signal((1000,), seed=19)
    for fn in (yx.rolling_median, yx.rolling_mad):
        for kw in ({}, {"nan_policy": "omit"}):
            assert_bits(fn(x, 2**31 + 1, **kw), fn(x, 2001, **kw), f"{fn.__name__} {kw}")


def test_lists_and_scalars_in_lists():
    assert_bits(yx.rolling_median([3, 1, 2], 2, align="right"), np.array([3.0, 2.0, 1.5]))


# ----------------------------------------------------------------------------------------------
# Against pandas and scipy


def pandas_median(x, window, align):
    """pandas' rolling median with min_periods=1, the window placed as `align` says."""
    s = pd.Series(x)
    if align == "left":  # a window starting at i is a trailing window of the reversed series
        return s[::-1].rolling(window, min_periods=1).median()[::-1].to_numpy()
    return s.rolling(window, center=align == "center", min_periods=1).median().to_numpy()


@pytest.mark.parametrize("align", ["center", "left", "right"])
@pytest.mark.parametrize("pad", ["shrink", "zeros"])
def test_omit_is_pandas_min_periods_1(align, pad):
    x = signal((60,), seed=11, nan=0.3, inf=False)  # pandas: inf is NaN
    x[20:28] = np.nan  # windows of NaNs only
    for window in (1, 2, 3, 6, 7, 8, 61, 80):
        got = yx.rolling_median(x, window, align=align, nan_policy="omit", pad=pad)
        if pad == "zeros":  # zeros for the positions past the ends, which pandas counts
            padded = np.concatenate([np.zeros(window), x, np.zeros(window)])
            want = pandas_median(padded, window, align)[window:-window]
        else:
            want = pandas_median(x, window, align)
        np.testing.assert_array_equal(got, want, err_msg=f"window={window}")


def test_propagate_without_nan_is_pandas():
    x = signal((50,), seed=12, nan=0, inf=False)
    for window in (2, 5, 10):
        want = pd.Series(x).rolling(window, center=True, min_periods=1).median().to_numpy()
        np.testing.assert_array_equal(yx.rolling_median(x, window), want)


# ----------------------------------------------------------------------------------------------
# min_periods


@pytest.mark.parametrize("center", [False, True])
def test_pandas_defaults_are_right_align_and_min_periods_window(center):
    # pandas' min_periods defaults to the window: a cut edge or a NaN in the window gives NaN.
    s = pd.Series(signal((120,), seed=21, nan=0.1, inf=False))
    for window in (1, 2, 5, 8, 130):
        want = s.rolling(window, center=center).median()
        for nan_policy in ("propagate", "omit"):
            got = yx.rolling_median(
                s,
                window,
                align="center" if center else "right",
                nan_policy=nan_policy,
                min_periods=window,
            )
            pd.testing.assert_series_equal(got, want, obj=f"window={window} {nan_policy}")


@pytest.mark.parametrize("min_periods", [0, 1, 2, 5])
def test_omit_with_min_periods_is_pandas(min_periods):
    s = pd.Series(signal((90,), seed=22, nan=0.3, inf=False))
    for window in (5, 6, 12):
        for center in (False, True):
            want = s.rolling(window, center=center, min_periods=min_periods).median()
            got = yx.rolling_median(
                s.to_numpy(),
                window,
                align="center" if center else "right",
                nan_policy="omit",
                min_periods=min_periods,
            )
            np.testing.assert_array_equal(got, want.to_numpy(), err_msg=f"{window} {center}")


def values_in_windows(x, window, axis, align, pad):
    """How many values other than NaN each window holds, the zeros of pad='zeros' counted."""
    after = {"center": (window - 1) // 2, "left": window - 1, "right": 0}[align]
    valid = np.moveaxis(~np.isnan(x), axis, -1).astype(np.intp)
    n = valid.shape[-1]
    padded = np.concatenate(
        [np.full(valid.shape[:-1] + (window,), int(pad == "zeros")), valid,
         np.full(valid.shape[:-1] + (window,), int(pad == "zeros"))], axis=-1
    )  # fmt: skip
    sums = np.cumsum(np.concatenate([np.zeros_like(padded[..., :1]), padded], -1), -1)
    first = np.arange(n) + window - (window - 1 - after)
    counts = sums[..., first + window] - sums[..., first]
    return np.moveaxis(counts, -1, axis)


@pytest.mark.parametrize("name", ["1-D", "C wide", "F 3-D", "strided"])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_min_periods_sets_the_short_windows_to_nan(name, dtype):
    x = ARRAYS[name](dtype)
    for axis, window, align, nan_policy, pad in itertools.product(
        range(x.ndim), (1, 2, 5, 16), ALIGN_WORD, ("propagate", "omit"), ("shrink", "zeros")
    ):
        kw = dict(align=align, nan_policy=nan_policy, pad=pad)
        for least in (1, 2, window):
            if least > window:
                continue
            short = values_in_windows(x, window, axis, align, pad) < least
            what = f"axis={axis} window={window} {kw} min_periods={least}"
            for fn in (yx.rolling_median, yx.rolling_mad):
                got = fn(x, window, axis, min_periods=least, **kw)
                want = np.where(short, dtype(np.nan), fn(x, window, axis, **kw))
                assert_bits(got, want, what)


def test_min_periods_with_workers():
    x = np.asfortranarray(signal((400, 30), seed=23, nan=0.2))
    for axis, window in itertools.product((0, 1), (3, 20)):
        plain = yx.rolling_mad(x, window, axis, min_periods=window - 1)
        outs = list(_yx.rollmid_run(x, window, axis=axis, nargout=2, endpoint="central"))
        for workers in (3, 7):
            again = [o.copy(order="F") for o in outs]
            _yx.rollmid_keep_enough(
                x, window, again, axis=axis, endpoint="central", min_count=window - 1,
                workers=workers, min_part=16,
            )  # fmt: skip
            assert_bits(again[1], plain, f"axis={axis} window={window} workers={workers}")


def scipy_mad(x, window, align, nan_policy, scale):
    after = {"center": (window - 1) // 2, "left": window - 1, "right": 0}[align]
    before = window - 1 - after
    n = x.size
    return np.array(
        [
            scipy.stats.median_abs_deviation(
                x[max(0, i - before) : min(n, i + after + 1)], nan_policy=nan_policy, scale=scale
            )
            for i in range(n)
        ]
    )


@pytest.mark.filterwarnings("ignore:After omitting NaNs")  # scipy, for windows of NaNs only
@pytest.mark.parametrize("scale", [1.0, "normal", 2.5])
@pytest.mark.parametrize("nan_policy", ["propagate", "omit"])
def test_mad_is_scipy_median_abs_deviation_of_each_window(scale, nan_policy):
    x = np.random.default_rng(13).standard_normal(40)
    x[[5, 17, 18]] = np.nan
    for window, align in itertools.product((1, 2, 5, 6, 20), ("center", "left", "right")):
        got = yx.rolling_mad(x, window, align=align, nan_policy=nan_policy, scale=scale)
        want = scipy_mad(x, window, align, nan_policy, scale)
        np.testing.assert_array_equal(got, want, err_msg=f"window={window} align={align}")


def test_normal_scale_is_scipys_and_float32_stays_float32():
    assert _rolling.NORMAL_SCALE == scipy.stats.norm.ppf(0.75)
    x = signal((30,), F32, nan=0)
    got = yx.rolling_mad(x, 5, scale="normal")
    assert got.dtype == F32
    assert_bits(got, yx.rolling_mad(x, 5) / F32(_rolling.NORMAL_SCALE))


def test_plain_arrays_import_neither_pandas_nor_scipy():
    code = (
        "import sys, numpy as np, yx; before = set(sys.modules); x = np.arange(8.0); "
        "yx.rolling_median(x, 3, workers=2); yx.rolling_mad(x, 3, scale='normal'); "
        "yx.move_median(x, 3); "
        "print(sorted(m for m in set(sys.modules) - before "
        "if m.split('.')[0] in ('pandas', 'scipy')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ----------------------------------------------------------------------------------------------
# pandas objects


def test_series_comes_back_a_series():
    s = pd.Series(
        signal((20,), seed=14, inf=False),
        index=pd.date_range("2026-01-01", periods=20),
        name="level",
    )
    for fn in (yx.rolling_median, yx.rolling_mad):
        got = fn(s, 4, nan_policy="omit")
        assert isinstance(got, pd.Series) and got.name == "level"
        pd.testing.assert_index_equal(got.index, s.index)
        assert_bits(got.to_numpy(), fn(s.to_numpy(), 4, nan_policy="omit"))
    want = s.rolling(4, center=True, min_periods=1).median()
    pd.testing.assert_series_equal(yx.rolling_median(s, 4, nan_policy="omit"), want)


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("columns", [["x", "y", "z"], ["only"]])
def test_dataframe_rolls_down_its_index_and_comes_back_a_dataframe(dtype, columns):
    df = pd.DataFrame(
        signal((15, len(columns)), dtype, seed=15, inf=False),
        index=list("abcdefghijklmno"),
        columns=columns,
    )
    want = df.rolling(5, center=True, min_periods=1).median()
    for axis in (None, 0, -2):
        got = yx.rolling_median(df, 5, axis, nan_policy="omit")
        assert isinstance(got, pd.DataFrame)
        pd.testing.assert_frame_equal(got, want.astype(dtype))
    down = yx.rolling_mad(df, 4, workers=2)
    pd.testing.assert_index_equal(down.index, df.index)
    assert_bits(down.to_numpy(), yx.rolling_mad(df.to_numpy(), 4, 0))
    across = yx.rolling_mad(df, 2, -1, workers=2)  # an explicit axis: along each row
    pd.testing.assert_index_equal(across.columns, df.columns)
    assert_bits(across.to_numpy(), yx.rolling_mad(df.to_numpy(), 2))


def test_default_axis_of_an_array_is_its_last():
    x = signal((6, 7), seed=17)
    for fn in (yx.rolling_median, yx.rolling_mad, yx.move_median):
        assert_bits(fn(x, 3), fn(x, 3, axis=-1))
    # move_median is bottleneck's, which takes a DataFrame's values as they are.
    np.testing.assert_array_equal(
        yx.move_median(pd.DataFrame(x), 3), bn.move_median(pd.DataFrame(x), 3)
    )


def foreign(package, module, name):
    """An object of the class `name` from `module` of `package`, as the front sees it."""
    return type(
        name,
        (),
        {
            "__module__": f"{package}.{module}",
            "__array__": lambda self, dtype=None, copy=None: np.arange(8.0),
        },
    )()


LABELLED = {
    "xarray DataArray": lambda: foreign("xarray", "core.dataarray", "DataArray"),
    "xarray Dataset": lambda: foreign("xarray", "core.dataset", "Dataset"),
    "polars Series": lambda: foreign("polars", "series.series", "Series"),
    "polars DataFrame": lambda: foreign("polars", "dataframe.frame", "DataFrame"),
    "dask Array": lambda: pytest.importorskip("dask.array").arange(8.0, chunks=4),
}


@pytest.mark.parametrize(
    "kind, fn",
    [
        (kind, fn)
        for kind in LABELLED
        for fn in (yx.rolling_median, yx.rolling_mad, yx.move_median)
        # rolling_median and rolling_mad roll a Dask array lazily (test_dask_functions.py)
        if kind != "dask Array" or fn is yx.move_median
    ],
)
def test_labelled_and_lazy_arrays_are_refused_with_the_way_to_pass_them(kind, fn):
    # Not rolled along a guessed axis, nor computed in memory in passing.
    with pytest.raises(
        TypeError, match=f"is a {kind}, which is not supported; pass its values .*and the axis"
    ):
        fn(LABELLED[kind](), 3)


def test_nullable_columns_are_taken_with_nan():
    s = pd.Series([1.0, None, 4.0, 2.0], dtype="Float64")
    got = yx.rolling_median(s, 2, align="right", nan_policy="omit")
    np.testing.assert_array_equal(got.to_numpy(), [1.0, 1.0, 4.0, 3.0])


# ----------------------------------------------------------------------------------------------
# bottleneck's move_median


def nan_patterns(shape, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    sparse_nan, dense_nan, runs = x.copy(), x.copy(), x.copy()
    sparse_nan[rng.random(shape) < 0.1] = np.nan
    dense_nan[rng.random(shape) < 0.6] = np.nan
    runs[..., 3:9] = np.nan
    return {"none": x, "sparse": sparse_nan, "dense": dense_nan, "runs": runs}


@pytest.mark.parametrize("dtype", [F64, F32])
def test_move_median_is_bottleneck(dtype):
    for pattern, x in nan_patterns((4, 25), 16).items():
        x = x.astype(dtype)
        for axis, window in itertools.product((-1, 0, 1), (1, 2, 3, 4, 7)):
            if window > x.shape[axis]:
                continue
            for min_count in (None, 1, 2, window):
                if min_count is not None and min_count > window:
                    continue
                got = yx.move_median(x, window, min_count, axis)
                want = bn.move_median(x, window, min_count, axis)
                what = f"{pattern} axis={axis} window={window} min_count={min_count}"
                assert got.dtype == want.dtype, what
                np.testing.assert_array_equal(got, want, err_msg=what)


@pytest.mark.parametrize(
    "x", [np.arange(12) - 5, np.arange(12) % 3 == 0, np.array([3, 1, 2], np.uint8)]
)
def test_move_median_of_integers_and_bools_is_float64_as_bottleneck(x):
    for window in (1, 2, 3):
        got, want = yx.move_median(x, window), bn.move_median(x, window)
        assert got.dtype == want.dtype == F64
        np.testing.assert_array_equal(got, want)


def test_move_median_keeps_no_float16():
    # bottleneck gives float16 back; yx computes float16 as float64.
    x = np.array([1.5, 2.5, 0.5, 4.0], np.float16)
    got = yx.move_median(x, 2)
    assert got.dtype == F64
    np.testing.assert_array_equal(got, bn.move_median(x, 2).astype(F64))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0,), {}),
        ((6,), {}),
        ((-1,), {}),
        ((2.0,), {}),
        ((True,), {}),
        ((None,), {}),
        (("2",), {}),
        ((2, 0), {}),
        ((2, -1), {}),
        ((2, 3), {}),
        ((2, 1.5), {}),
        ((2,), {"axis": 1}),
        ((2,), {"axis": -2}),
        ((2,), {"axis": 0.0}),
        ((2,), {"axis": None}),
    ],
)
def test_move_median_refuses_what_bottleneck_refuses(args, kwargs):
    x = np.arange(5.0)
    with pytest.raises((TypeError, ValueError)) as theirs:
        bn.move_median(x, *args, **kwargs)
    with pytest.raises(theirs.type):
        yx.move_median(x, *args, **kwargs)


def test_move_median_refuses_0d():
    for fn in (bn.move_median, yx.move_median):
        with pytest.raises(ValueError):
            fn(np.array(1.0), 1)


# ----------------------------------------------------------------------------------------------
# Several workers

# Layouts the engine cuts in each way (arrays of a few of its smallest parts): a long fiber in
# segments, blocks of fibers, fibers interleaved in memory, and segments of a few fibers; C
# order goes to the engine transposed.
WORKER_CASES = [
    ("1-D", signal((300_000,), seed=21), (0,)),
    ("C rows", signal((3000, 100), seed=22), (0, 1)),
    ("F matrix", np.asfortranarray(signal((100, 3000), F32, seed=23)), (0, 1)),
    ("few long fibers", signal((3, 100_000), seed=24), (1,)),
    ("3-D", signal((6, 3000, 8), seed=25), (0, 1, 2)),
]


@pytest.mark.parametrize("name, x, axes", WORKER_CASES, ids=[c[0] for c in WORKER_CASES])
@pytest.mark.parametrize("workers", [2, 4])
def test_workers_give_the_single_call_bits(name, x, axes, workers):
    for axis, k, align, nan_policy, pad in itertools.product(
        axes,
        (1, 2, 7, 16, 31, 120),
        ("center", "left", "right"),
        ("propagate", "omit"),
        ("shrink", "zeros"),
    ):
        if (k + len(align) + len(pad)) % 3:  # a third of the combinations covers them all
            continue
        kw = dict(align=align, nan_policy=nan_policy, pad=pad)
        what = f"axis={axis} k={k} {kw}"
        assert_bits(
            yx.rolling_median(x, k, axis, workers=workers, **kw),
            yx.rolling_median(x, k, axis, **kw),
            what,
        )
        assert_bits(
            yx.rolling_mad(x, k, axis, workers=workers, **kw),
            yx.rolling_mad(x, k, axis, **kw),
            what,
        )


def test_negative_zero_deviations_need_the_fiber_from_its_start(monkeypatch):
    # The long family's deviation gives -0 or +0 by where the earlier windows left -0 and +0
    # among equal values: a segment holding a -0 is computed from the fiber's start.
    # Four workers on every machine (a count is otherwise cut to the cores there), so that the
    # parts are the same everywhere.
    monkeypatch.setattr(_rolling, "resolve_jobs", lambda n_jobs, name: 4)
    k = 33
    assert _yx.rollmid_start_matters(k, nargout=2)
    signals = [
        np.random.default_rng(seed).choice(values, 300_000)
        for seed in range(3)
        for values in ([-0.0, 0.0, 1.0, -1.0], [-0.0, 0.0])
    ]
    wants = [yx.rolling_mad(x, k) for x in signals]
    assert all(
        (np.signbit(w) & (w == 0)).any() and (~np.signbit(w) & (w == 0)).any() for w in wants
    )
    for x, want in zip(signals, wants):
        assert_bits(yx.rolling_mad(x, k, workers=4), want)
    x = signals[0]
    assert_bits(
        yx.rolling_mad(x, k, workers=-1, pad="zeros", nan_policy="omit"),
        yx.rolling_mad(x, k, pad="zeros", nan_policy="omit"),
    )


def test_workers_on_a_large_array():
    x = signal((600_000,), seed=27)
    for k in (31, 1001):
        assert_bits(yx.rolling_median(x, k, workers=-1), yx.rolling_median(x, k))
    a = signal((700, 400), seed=28)
    assert_bits(yx.rolling_mad(a, 31, 0, workers=4), yx.rolling_mad(a, 31, 0))


def test_ctrl_c_stops_a_rolling_call(default_sigint):
    x = signal((20_000_000,), seed=29)  # seconds of work on two workers
    with pytest.raises(KeyboardInterrupt):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signals.SIGINT))
        timer.start()
        try:
            yx.rolling_mad(x, 1001, workers=2)
        finally:
            timer.join()  # however fast the call, the interrupt comes inside this block
    assert_bits(yx.rolling_median(np.arange(5.0), 3), np.array([0.5, 1, 2, 3, 3.5]))


# ----------------------------------------------------------------------------------------------
# Bad arguments

X = np.arange(10.0)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (
            {"align": "centre"},
            ValueError,
            "unknown align 'centre'; use one of 'center', 'left', 'right'",
        ),
        ({"align": "Center"}, ValueError, "unknown align"),
        ({"nan_policy": "ignore"}, ValueError, "'propagate', 'omit', 'raise'"),
        ({"pad": "reflect"}, ValueError, "'shrink', 'zeros'"),
        ({"pad": None}, ValueError, "unknown pad None"),
        ({"window": 0}, ValueError, "positive"),
        ({"window": -3}, ValueError, "positive"),
        ({"window": 2**32}, ValueError, "below 4294967296"),
        ({"window": 3.0}, TypeError, "window must be an integer"),
        ({"window": True}, TypeError, "window must be an integer"),
        ({"window": "3"}, TypeError, "window must be an integer"),
        ({"axis": 1}, ValueError, "out of bounds"),
        ({"axis": -2}, ValueError, "out of bounds"),
        ({"axis": 0.0}, TypeError, "axis must be an integer"),
        ({"workers": 0}, ValueError, "-1 for all cores"),
        ({"workers": 1.5}, TypeError, "workers must be an int"),
        ({"workers": None}, TypeError, "workers must be an int"),
        ({"workers": True}, TypeError, "workers must be an int"),
        ({"x": X.astype(complex)}, TypeError, "real numbers"),
        ({"x": np.array(["a", "b"])}, TypeError, "real numbers"),
        ({"x": [1.0, None]}, TypeError, "real numbers"),
        ({"x": np.array(3.0)}, ValueError, "out of bounds"),
        ({"x": np.array([1.0, np.nan]), "nan_policy": "raise"}, ValueError, "contains NaN"),
        ({"min_periods": 4}, ValueError, "min_periods must be from 0 to window .3., not 4"),
        ({"min_periods": -1}, ValueError, "min_periods must be from 0 to window"),
        ({"min_periods": 2.0}, TypeError, "min_periods must be an integer"),
        ({"min_periods": True}, TypeError, "min_periods must be an integer"),
    ],
)
@pytest.mark.parametrize("fn", [yx.rolling_median, yx.rolling_mad])
def test_bad_arguments(fn, kwargs, error, message):
    kwargs = {"x": X, "window": 3, **kwargs}
    with pytest.raises(error, match=message.replace("(", r"\(")):
        fn(**kwargs)


@pytest.mark.parametrize(
    "scale, error, message",
    [
        ("Normal", ValueError, "unknown scale 'Normal'; use one of 'normal'"),
        (0, ValueError, "positive"),
        (-1.5, ValueError, "positive"),
        (np.inf, ValueError, "positive"),
        (np.nan, ValueError, "positive"),
        (True, TypeError, "number or 'normal'"),
        (None, TypeError, "number or 'normal'"),
        ([1.0], TypeError, "number or 'normal'"),
    ],
)
def test_bad_scales(scale, error, message):
    with pytest.raises(error, match=message):
        yx.rolling_mad(X, 3, scale=scale)


def test_nan_policy_raise_takes_data_without_nan():
    assert_bits(yx.rolling_median(X, 3, nan_policy="raise"), yx.rolling_median(X, 3))
