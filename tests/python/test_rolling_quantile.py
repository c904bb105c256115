"""yx.rolling_quantile and yx.move_quantile: against pandas' rolling().quantile() value for value
(every interpolation, NaN patterns, windows longer than the data, min_periods), against a
sort of each window where pandas differs (infinities, float32, zero fill, left windows), and
the same bits for every worker count and cut of the call."""

import doctest
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest
from same_bits import assert_bits
from window_reference import N_AFTER

import yx
from yx import _quantile, _yx

F64, F32 = np.float64, np.float32
INTERPOLATIONS = ["linear", "lower", "higher", "midpoint", "nearest"]
QS = [0.0, 0.1, 0.25, 0.5, 0.9, 1.0]
ENDPOINT = {"center": "central", "left": "final", "right": "initial"}


@pytest.fixture(autouse=True)
def eight_cores(monkeypatch):
    # The front cuts worker counts to the cores the process may run on: pinned here.
    monkeypatch.setattr(yx._threads._yx, "available_threads", lambda: 8)


def data(n, nan="sparse", seed=0, dtype=F64):
    # Small integers (many ties, -0 beside +0) or, for "wide", values with no ties.
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(n) * 3)
    if nan == "wide":
        x = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)
    elif nan == "sparse":
        x[rng.random(n) < 0.1] = np.nan
    elif nan == "runs":
        for start in rng.integers(0, n, 3):
            x[start : start + 9] = np.nan
    elif nan == "all":
        x[:] = np.nan
    return x.astype(dtype)


def reference(
    x,
    window,
    q,
    interpolation="linear",
    align="center",
    nan_policy="propagate",
    pad="shrink",
    min_periods=0,
):
    """pandas' formulas on a sort of each window, in x's precision (1-d x)."""
    t = x.dtype.type
    after = N_AFTER[ENDPOINT[align]](window)
    out = np.empty(x.size, x.dtype)
    for p in range(x.size):
        lo, hi = p - (window - 1 - after), p + after
        w = x[max(lo, 0) : min(hi, x.size - 1) + 1]
        zeros = (max(-lo, 0) + max(hi - (x.size - 1), 0)) if pad == "zeros" else 0
        valid = w[~np.isnan(w)]
        v = np.sort(np.concatenate([valid, np.zeros(zeros, x.dtype)]))
        if (
            v.size == 0
            or v.size < min_periods
            or (nan_policy == "propagate" and valid.size < w.size)
        ):
            out[p] = np.nan
            continue
        idx = q * (v.size - 1)
        i = int(idx)
        f = idx - i
        with np.errstate(invalid="ignore", over="ignore"):
            if f == 0 or interpolation == "lower":
                out[p] = v[i]
            elif interpolation == "higher":
                out[p] = v[i + 1]
            elif interpolation == "linear":
                out[p] = v[i] + (v[i + 1] - v[i]) * t(f)
            elif interpolation == "midpoint":
                out[p] = (v[i] + v[i + 1]) / t(2)
            else:
                out[p] = v[i] if f < 0.5 or (f == 0.5 and i % 2 == 0) else v[i + 1]
    return out


def same_values(got, want, what=""):
    np.testing.assert_array_equal(got, want, err_msg=what, strict=True)


# ----------------------------------------------------------------------------------------------
# pandas


@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
@pytest.mark.parametrize("nan", ["none", "sparse", "runs", "all", "wide"])
def test_pandas_rolling_quantile(interpolation, nan):
    x = data(60, nan, seed=len(nan))
    s = pd.Series(x)
    for window in (1, 2, 3, 4, 7, 12, 31, 100):
        for center in (False, True):
            for min_periods in sorted({None, 1, min(3, window)}, key=str):
                rolling = s.rolling(window, center=center, min_periods=min_periods)
                least = window if min_periods is None else min_periods
                got = yx.rolling_quantile(
                    x,
                    window,
                    QS,
                    interpolation=interpolation,
                    align="center" if center else "right",
                    nan_policy="omit",
                    min_periods=least,
                )
                for i, q in enumerate(QS):
                    want = rolling.quantile(q, interpolation=interpolation).to_numpy()
                    what = f"window={window} center={center} min_periods={min_periods} q={q}"
                    same_values(got[:, i], want, what)


@pytest.mark.parametrize("center", [False, True])
def test_pandas_defaults_are_right_align_and_min_periods_window(center):
    # pandas' default min_periods is the window: a NaN in it or a cut edge gives NaN, which is
    # nan_policy='propagate' as well as 'omit'.
    s = pd.Series(data(200, "sparse", seed=4), index=pd.date_range("2020", periods=200))
    for window in (2, 5, 16):
        want = s.rolling(window, center=center).quantile(0.3)
        for nan_policy in ("propagate", "omit"):
            got = yx.rolling_quantile(
                s,
                window,
                0.3,
                align="center" if center else "right",
                nan_policy=nan_policy,
                min_periods=window,
            )
            pd.testing.assert_series_equal(got, want)


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
def test_infinities_float32_and_zero_fill_are_the_sorted_windows(dtype, interpolation):
    # pandas drops infinities and computes in float64: here they are values and float32 stays.
    x = data(80, "sparse", seed=5, dtype=dtype)
    x[[3, 4, 40, 41, 42, 70]] = [np.inf, np.inf, -np.inf, np.inf, -np.inf, -np.inf]
    for window in (1, 4, 9, 20):
        for align in ("center", "left", "right"):
            for nan_policy in ("propagate", "omit"):
                for pad in ("shrink", "zeros"):
                    for q in (0.0, 0.25, 0.5, 0.7, 1.0):
                        kw = dict(
                            interpolation=interpolation,
                            align=align,
                            nan_policy=nan_policy,
                            pad=pad,
                            min_periods=min(2, window),
                        )
                        with np.errstate(invalid="ignore"):
                            got = yx.rolling_quantile(x, window, q, **kw)
                        assert got.dtype == dtype
                        what = f"window={window} {align} {nan_policy} {pad} q={q}"
                        same_values(got, reference(x, window, q, **kw), what)


@pytest.mark.parametrize("order", ["F", "C"])
def test_a_sequence_is_a_last_axis_of_the_scalar_calls(order):
    # A C-ordered x goes to the engine transposed: the q axis must stay last.
    x = np.asarray(data(300, "sparse", seed=6).reshape(4, 5, 15), order=order)
    for window in (3, 12, 40):
        for axis in (0, 1, 2):
            got = yx.rolling_quantile(x, window, QS, axis=axis, min_periods=2)
            assert got.shape == (4, 5, 15, len(QS))
            for i, q in enumerate(QS):
                one = yx.rolling_quantile(x, window, q, axis=axis, min_periods=2)
                assert_bits(got[..., i], one)
                fiber = np.moveaxis(x, axis, -1)[1, 2]
                want = reference(fiber, window, q, min_periods=2)
                same_values(np.moveaxis(one, axis, -1)[1, 2], want)
    assert yx.rolling_quantile(x, 3, []).shape == (4, 5, 15, 0)
    assert yx.rolling_quantile(x, 3, np.float32(0.5)).shape == (4, 5, 15)


@pytest.mark.parametrize(
    "shape, axis", [((0,), 0), ((1,), 0), ((0, 3), 0), ((0, 3), 1), ((2, 1), 1)]
)
def test_empty_and_single_element_inputs(shape, axis):
    x = np.arange(np.prod(shape), dtype=F64).reshape(shape) + 1.5
    got = yx.rolling_quantile(x, 4, [0.2, 1.0], axis=axis)
    assert got.shape == shape + (2,)
    same_values(got, np.stack([x, x], axis=-1))  # a window of one value is that value
    assert np.isnan(yx.rolling_quantile(x, 4, 0.5, axis=axis, min_periods=2)).all()


def test_q_one_half_is_the_median():
    # 'midpoint' forms the even case as the median does, 'linear' as lo + (hi - lo) / 2: the
    # same values on data whose sums are exact. (The sign of a zero among equal zeros is
    # neither's to fix.)
    x = data(500, "sparse", seed=7)
    m = np.asfortranarray(x.reshape(25, 20))
    for window in (1, 2, 5, 12, 16, 33):
        for kw in ({}, {"align": "right", "nan_policy": "omit"}, {"pad": "zeros"}):
            for arr, axis in ((x, 0), (m, 0), (m, 1)):
                median = yx.rolling_median(arr, window, axis, **kw)
                for how in ("midpoint", "linear"):
                    got = yx.rolling_quantile(arr, window, 0.5, axis, interpolation=how, **kw)
                    same_values(got, median, f"window={window} {kw} {how}")


def test_labelled_inputs_come_back_labelled():
    s = pd.Series(data(30, "none", seed=8), index=list("abcdefghijklmnopqrstuvwxyz0123"), name="v")
    got = yx.rolling_quantile(s, 5, 0.25, align="right", min_periods=5)
    pd.testing.assert_series_equal(got, s.rolling(5).quantile(0.25))
    many = yx.rolling_quantile(s, 5, [0.25, 0.75])
    assert list(many.columns) == [0.25, 0.75] and many.index.equals(s.index)
    df = pd.DataFrame({"u": s.to_numpy(), "w": -s.to_numpy()}, index=s.index)
    frame = yx.rolling_quantile(df, 5, [0.25, 0.75], align="right", min_periods=5)
    assert list(frame.columns) == [("u", 0.25), ("u", 0.75), ("w", 0.25), ("w", 0.75)]
    for column in ("u", "w"):
        for q in (0.25, 0.75):
            same_values(frame[(column, q)].to_numpy(), df[column].rolling(5).quantile(q).to_numpy())


# ----------------------------------------------------------------------------------------------
# Workers: the same bits for every worker count and cut


def layouts():
    x = data(2400, "sparse", seed=9)
    x[::37] = -0.0
    yield "1-D", x, 0
    yield "F columns", np.asfortranarray(x.reshape(60, 40)), 0
    yield "F rows", np.asfortranarray(x.reshape(60, 40)), 1
    yield "3-D middle", np.asfortranarray(x.reshape(6, 50, 8)), 1


@pytest.mark.parametrize("name, x, axis", list(layouts()), ids=[c[0] for c in layouts()])
@pytest.mark.parametrize("dtype", [F64, F32])
def test_workers_and_cuts_give_the_same_bits(name, x, axis, dtype):
    x = x.astype(dtype, order="A")
    for k in (1, 2, 5, 12, 31, 100):
        for endpoint in ("same", "initial", "final"):
            for zeropad in (False, True):
                for omitnan in (False, True):
                    kw = dict(
                        axis=axis, endpoint=endpoint, zeropad=zeropad, omitnan=omitnan, min_count=2
                    )
                    one = _yx.rollmid_quantile_run(x, k, [0.0, 0.3, 0.5, 1.0, 0.9], **kw)
                    for workers in (3, 7):
                        got = _yx.rollmid_quantile_run(
                            x, k, [0.0, 0.3, 0.5, 1.0, 0.9], workers=workers, min_part=16, **kw
                        )
                        assert_bits(got, one, f"k={k} {endpoint} {zeropad} {omitnan} {workers}")


def test_workers_through_the_front():
    x = data(300_000, "sparse", seed=10)
    one = yx.rolling_quantile(x, 45, [0.1, 0.5], min_periods=30)
    for workers in (3, 7, -1):
        assert_bits(yx.rolling_quantile(x, 45, [0.1, 0.5], min_periods=30, workers=workers), one)


# ----------------------------------------------------------------------------------------------
# move_quantile


@pytest.mark.parametrize("dtype", [F64, F32])
def test_move_quantile_is_pandas_trailing_window(dtype):
    x = data(400, "sparse", seed=11, dtype=dtype).reshape(8, 50)
    for window in (1, 4, 13, 50):
        for min_count in (None, 1, 3):
            least = window if min_count is None else min(min_count, window)
            got = yx.move_quantile(x, window, 0.3, min_count=min_count and least)
            assert got.dtype == dtype
            want = pd.DataFrame(x.T.astype(F64)).rolling(window, min_periods=least).quantile(0.3)
            np.testing.assert_allclose(
                got, want.to_numpy().T, rtol=0, atol=1e-5 if dtype == F32 else 0
            )


def test_move_quantile_edges_are_move_median_edges():
    import bottleneck as bn

    x = data(300, "runs", seed=12)  # integers: the interpolated median is exact
    for window in (1, 2, 7, 30):
        for min_count in (None, 1, 5):
            if min_count is not None and min_count > window:
                continue
            same_values(
                yx.move_quantile(x, window, 0.5, min_count=min_count),
                bn.move_median(x, window, min_count=min_count),
            )
    assert yx.move_quantile(x.reshape(3, 100), 2, [0.2, 0.8], axis=0).shape == (3, 100, 2)


# ----------------------------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((3, 1.5), {}, ValueError, "q must be from 0 to 1"),
        ((3, [0.5, -0.1]), {}, ValueError, "q must be from 0 to 1"),
        ((3, np.nan), {}, ValueError, "q must be from 0 to 1"),
        ((3, True), {}, TypeError, "q must be a number"),
        ((3, "0.5"), {}, TypeError, "q must be a number"),
        ((3, [[0.5]]), {}, TypeError, "1-d sequence"),
        ((3, 0.5), {"interpolation": "cubic"}, ValueError, "unknown interpolation 'cubic'"),
        ((3, 0.5), {"interpolation": None}, ValueError, "unknown interpolation"),
        ((3, 0.5), {"min_periods": 4}, ValueError, "min_periods must be from 0 to window"),
        ((3, 0.5), {"min_periods": -1}, ValueError, "min_periods must be from 0 to window"),
        ((3, 0.5), {"min_periods": 2.0}, TypeError, "min_periods must be an integer"),
        ((3, 0.5), {"align": "middle"}, ValueError, "unknown align"),
        ((0, 0.5), {}, ValueError, "window must be a positive integer"),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        yx.rolling_quantile(np.arange(5.0), *args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((6, 0.5), {}, ValueError, "window must be from 1 to 5"),
        ((3, 0.5), {"min_count": 4}, ValueError, "min_count must be from 1 to window"),
        ((3, 0.5), {"min_count": 0}, ValueError, "min_count must be from 1 to window"),
        ((3, 2.0), {}, ValueError, "q must be from 0 to 1"),
        ((3.0, 0.5), {}, TypeError, "window must be an integer"),
    ],
)
def test_move_quantile_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        yx.move_quantile(np.arange(5.0), *args, **kwargs)


def test_nan_policy_raise():
    with pytest.raises(ValueError, match="x contains NaN"):
        yx.rolling_quantile([1.0, np.nan, 2.0], 2, 0.5, nan_policy="raise")


def test_examples_run():
    assert doctest.testmod(_quantile, optionflags=doctest.NORMALIZE_WHITESPACE).failed == 0


# ---- Ctrl-C -------------------------------------------------------------------------------

LONG = np.random.default_rng(12).standard_normal((40, 100_000))


def stamps(x):
    return np.arange(x.shape[-1]).astype("m8[s]")


MANY_Q = np.linspace(0, 1, 21)
# Calls of seconds on one worker, each through one binding.
LONG_CALLS = {
    "count": lambda x, **kw: yx.rolling_quantile(x, 501, MANY_Q, **kw),
    "span": lambda x, **kw: yx.rolling_quantile(x, "500s", MANY_Q, times=stamps(x), **kw),
    "span median": lambda x, **kw: yx.rolling_mad(
        np.tile(x, (4, 1)), "500s", times=stamps(x), **kw
    ),
}


@pytest.mark.parametrize("call", LONG_CALLS)
def test_ctrl_c_stops_a_long_rolling_call(default_sigint, call):
    fn = LONG_CALLS[call]
    small = LONG[:2, :3000]
    expected = fn(small)
    with pytest.raises(KeyboardInterrupt):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            fn(LONG)
        finally:
            timer.join()  # however fast the call, the interrupt comes inside this block
    assert_bits(fn(small), expected)
