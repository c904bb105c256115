"""yx.rolling_median and yx.rolling_mad over time-span windows: against pandas' rolling over a
datetime index (its median bit for bit, its windows for the deviation and for what pandas
cannot take), and several workers against one."""

import datetime

import numpy as np
import pandas as pd
import pytest
from same_bits import assert_bits

import yx

F64, F32 = np.float64, np.float32
START = np.datetime64("2024-03-01T00:00:00", "ns")


@pytest.fixture(autouse=True)
def eight_cores(monkeypatch):
    # Worker counts are cut to the cores the process may run on: as many on every machine.
    monkeypatch.setattr(yx._threads._yx, "available_threads", lambda: 8)


def stamps(n, seed=0, gap=1.0, repeats=False, unit="ns"):
    """Irregular increasing times, gap seconds apart on average; repeats: many equal ones."""
    rng = np.random.default_rng(seed)
    steps = rng.exponential(gap, n)
    if repeats:
        steps = np.floor(steps * 2) / 2
    offsets = np.cumsum(steps * 1e9).astype(np.int64)
    return pd.DatetimeIndex(START + offsets.astype("m8[ns]")).as_unit(unit)


def values(n, dtype=F64, seed=1, nan=0.0, inf=0.0, zeros=0.0):
    """Small integers (many equal values), with NaN, infinities and zeros of both signs."""
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(n) * 3).astype(dtype)
    for share, fill in ((zeros, -0.0), (zeros, 0.0), (nan, np.nan), (inf / 2, np.inf)):
        x[rng.random(n) < share] = fill
    x[rng.random(n) < inf / 2] = -np.inf
    return x


def windows(index, span, closed, center):
    """pandas' window of each position, as arrays of positions."""
    got = []

    def keep(w):
        got.append(w.astype(np.intp))
        return 0.0

    positions = pd.Series(np.arange(len(index), dtype=F64), index=index)
    positions.rolling(span, closed=closed, center=center, min_periods=0).apply(keep, raw=True)
    return got


def reference(x, index, span, closed="right", center=False):
    """Median and deviation of every window, NaN left out, in x's precision: the middle of the
    window sorted as pandas sorts it (equal values, -0 and +0 among them, by position), and
    np.median(abs(w - median))."""
    med = np.full(len(x), np.nan, x.dtype)
    mad = med.copy()
    for i, w in enumerate(windows(index, span, closed, center)):
        v = np.sort(x[w], kind="stable")
        v = v[~np.isnan(v)]
        if v.size:
            k = v.size // 2
            med[i] = v[k] if v.size % 2 else (v[k - 1] + v[k]) / x.dtype.type(2)
            mad[i] = np.median(np.abs(v - med[i])) if np.isfinite(med[i]) else np.nan
    return med, mad


# (times, values, span): irregular; repeated times; NaN; zeros of both signs; a span shorter
# than any gap; a span longer than the data; a span of an odd count of nanoseconds.
CASES = {
    "irregular": (stamps(400), values(400), "7s"),
    "repeats": (stamps(400, repeats=True), values(400, zeros=0.2), "3s"),
    "nan": (stamps(400, seed=2), values(400, nan=0.3), "10s"),
    "short": (stamps(200, seed=3, gap=10.0), values(200), "1ms"),
    "long": (stamps(300, seed=4), values(300, nan=0.1, zeros=0.1), "1D"),
    # An odd span centred: pandas closes both ends rather than end half a unit short.
    "odd": (stamps(300, seed=14, gap=4e-9), values(300, seed=15), "7ns"),
}
CLOSED = ["right", "left", "both", "neither"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("closed", CLOSED)
@pytest.mark.parametrize("center", [False, True])
def test_median_is_pandas(case, closed, center):
    index, x, span = CASES[case]
    s = pd.Series(x, index=index)
    want = s.rolling(span, closed=closed, center=center).median()
    got = yx.rolling_median(s, span, closed=closed, align="center" if center else "right")
    assert_bits(got.to_numpy(), want.to_numpy(), f"{case} {closed} {center}")
    pd.testing.assert_index_equal(got.index, s.index)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("closed", CLOSED)
def test_mad_is_pandas_apply(case, closed):
    index, x, span = CASES[case]
    s = pd.Series(x, index=index)

    def mad(w):
        w = w[~np.isnan(w)]
        return np.median(np.abs(w - np.median(w)))

    want = s.rolling(span, closed=closed).apply(mad, raw=True)
    assert_bits(yx.rolling_mad(s, span, closed=closed).to_numpy(), want.to_numpy(), case)


QS = [0.0, 0.1, 0.25, 0.5, 0.9, 1.0]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("closed", CLOSED)
@pytest.mark.parametrize("interpolation", yx._quantile.INTERPOLATIONS)
def test_quantile_is_pandas(case, closed, interpolation):
    index, x, span = CASES[case]
    s = pd.Series(x, index=index)
    for center in (False, True):
        how = dict(closed=closed, interpolation=interpolation, align="right")
        if center:
            how["align"] = "center"
        roll = s.rolling(span, closed=closed, center=center)
        want = np.stack([roll.quantile(q, interpolation=interpolation) for q in QS], axis=1)
        # Values and NaN places: the sign of a zero among equal zeros is the one pandas'
        # skip list keeps, which its removals of equal values reorder.
        for i, q in enumerate(QS):
            got = yx.rolling_quantile(s, span, q, **how)
            np.testing.assert_array_equal(got.to_numpy(), want[:, i], f"{case} {center} {q}")
        got = yx.rolling_quantile(s, span, QS, **how)
        np.testing.assert_array_equal(got.to_numpy(), want, f"{case} {center} all")
        assert list(got.columns) == QS and got.index.equals(s.index)


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("closed", CLOSED)
def test_infinities_and_precision(dtype, closed):
    # pandas turns infinities into NaN before rolling; here they are values, as for a count
    # window. float32 is computed in float32.
    index = stamps(300, seed=5, repeats=True)
    x = values(300, dtype, seed=6, nan=0.1, inf=0.2, zeros=0.1)
    want = reference(x, index, "4s", closed)
    got = (
        yx.rolling_median(x, "4s", times=index, closed=closed),
        yx.rolling_mad(x, "4s", times=index, closed=closed),
    )
    for g, w, what in zip(got, want, ("median", "mad")):
        assert_bits(g, w, what)


@pytest.mark.parametrize("dtype", [F64, F32])
def test_workers_give_the_same_bits(dtype):
    # Long enough that one fiber is cut into stretches, and three fibers cut among workers.
    n = 300_000
    index = stamps(n, seed=7, gap=0.5)
    x = values(n, dtype, seed=8, nan=0.05, zeros=0.05, inf=0.01)
    frame = np.stack([x, x[::-1].copy(), np.roll(x, 1000)], axis=1)

    def quantiles(x, span, **how):
        return yx.rolling_quantile(x, span, [0.1, 0.5, 0.75], interpolation="nearest", **how)

    for fn in (yx.rolling_median, yx.rolling_mad, quantiles):
        one = fn(x, "40s", times=index)
        many = fn(frame, "40s", times=index, axis=0)
        for workers in (2, 3, 7):
            assert_bits(fn(x, "40s", times=index, workers=workers), one, f"{workers}")
            assert_bits(fn(frame, "40s", times=index, axis=0, workers=workers), many)
        assert_bits(many[:, 0], one)


def test_dataframe_and_window_types():
    index = stamps(200, seed=9)
    frame = pd.DataFrame({"a": values(200, seed=1), "b": values(200, seed=2, nan=0.2)}, index)
    want = frame.rolling("5s").median()
    for window in (
        "5s",
        pd.Timedelta(seconds=5),
        datetime.timedelta(seconds=5),
        np.timedelta64(5, "s"),
        pd.offsets.Second(5),
    ):
        got = yx.rolling_median(frame, window)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    # The rows of the transposed values, with the times given.
    got = yx.rolling_median(frame.to_numpy().T.copy(), "5s", times=index.to_numpy())
    assert_bits(got, want.to_numpy().T.copy())


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_units_and_order(unit):
    # The span is read in the unit of the times; a decreasing index is rolled as pandas does.
    index = stamps(300, seed=10, repeats=True, unit=unit)
    s = pd.Series(values(300, seed=11, nan=0.1), index=index)
    for series in (s, s[::-1]):
        for closed in CLOSED:
            want = series.rolling("2500ms", closed=closed).median()
            got = yx.rolling_median(series, "2500ms", closed=closed)
            assert_bits(got.to_numpy(), want.to_numpy(), f"{unit} {closed}")
    deltas = pd.Series(s.to_numpy(), index=index - index[0])
    assert_bits(
        yx.rolling_mad(deltas, "3s").to_numpy(), yx.rolling_mad(s, "3s").to_numpy(), "timedelta"
    )


@pytest.mark.parametrize("dtype", [">M8[ns]", "M8[10ms]", "M8[m]", ">m8[us]"])
def test_times_of_any_datetime_dtype(dtype):
    # Swapped bytes and multiples of a unit are read as the times they stand for.
    index = stamps(200, seed=16, gap=90.0, unit="s")
    times = index.to_numpy().astype(dtype.replace("m8", "M8"))
    if dtype.startswith(">m8"):
        times = (times - times[0]).astype(dtype)
    x = values(200, seed=17)
    plain = pd.Index(times.astype(f"{times.dtype.kind}8[ns]"))
    want = pd.Series(x, index=plain).rolling("7min").median()
    assert_bits(yx.rolling_median(x, "7min", times=times), want.to_numpy())


def test_nan_policy():
    index = stamps(50, seed=12)
    x = values(50, seed=13, nan=0.2)
    med, _ = reference(x, index, "5s")
    assert_bits(yx.rolling_median(x, "5s", times=index, nan_policy="omit"), med)
    # propagate: a window holding NaN gives NaN.
    nan_in = np.array([np.isnan(x[w]).any() for w in windows(index, "5s", "right", False)])
    got = yx.rolling_median(x, "5s", times=index, nan_policy="propagate")
    assert_bits(got, np.where(nan_in, np.nan, med))
    with pytest.raises(ValueError, match="contains NaN"):
        yx.rolling_median(x, "5s", times=index, nan_policy="raise")


@pytest.mark.parametrize("n", [0, 1])
def test_empty_and_single(n):
    index = stamps(n)
    s = pd.Series(np.full(n, 2.5), index=index)
    assert_bits(yx.rolling_median(s, "1s").to_numpy(), s.rolling("1s").median().to_numpy())
    assert_bits(yx.rolling_mad(s, "1s").to_numpy(), np.zeros(n))
    assert yx.rolling_median(np.zeros((3, n)), "1s", times=index).shape == (3, n)


@pytest.mark.parametrize("min_periods", [0, 1, 3, 8])
@pytest.mark.parametrize("case", ["nan", "repeats"])
def test_min_periods_is_pandas(case, min_periods):
    index, x, span = CASES[case]
    s = pd.Series(x, index=index)
    want = s.rolling(span, min_periods=min_periods).median()
    got = yx.rolling_median(s, span, min_periods=min_periods)
    assert_bits(got.to_numpy(), want.to_numpy(), f"{case} {min_periods}")
    want = s.rolling(span, min_periods=min_periods).quantile(0.3)
    got = yx.rolling_quantile(s, span, 0.3, min_periods=min_periods)
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy(), f"{case} {min_periods}")


def test_bad_arguments():
    index = stamps(10)
    s = pd.Series(np.arange(10.0), index=index)
    x = s.to_numpy()
    shuffled = pd.Series(x, index=index[[1, 0, *range(2, 10)]])
    with_nat = pd.Series(x, index=index.insert(3, pd.NaT)[:10])
    cases = [
        (lambda: yx.rolling_median(shuffled, "1s"), ValueError, "index values must be monotonic"),
        (
            lambda: yx.rolling_median(x, "1s", times=index[::-1][[1, 0, *range(2, 10)]]),
            ValueError,
            "times values must be monotonic",
        ),
        (lambda: yx.rolling_median(with_nat, "1s"), ValueError, "index values must not have NaT"),
        (lambda: yx.rolling_median(s, "1ME"), ValueError, "not compatible with a datetimelike"),
        (lambda: yx.rolling_median(s, "-1s"), ValueError, "non-negative"),
        (lambda: yx.rolling_median(s, "1s", align="left"), ValueError, "'right' or 'center'"),
        (lambda: yx.rolling_median(s, "1s", align="middle"), ValueError, "unknown align"),
        (lambda: yx.rolling_median(s, "1s", pad="zeros"), ValueError, "count window"),
        (lambda: yx.rolling_median(s, "1s", closed="open"), ValueError, "unknown closed"),
        (lambda: yx.rolling_median(s, "1s", nan_policy="skip"), ValueError, "unknown nan_policy"),
        (lambda: yx.rolling_median(s, 3, closed="left"), ValueError, "time-span window only"),
        (lambda: yx.rolling_mad(x, 3, times=index), ValueError, "time-span window only"),
        (lambda: yx.rolling_median(x, "1s"), TypeError, "times="),
        (lambda: yx.rolling_median(s.reset_index(drop=True), "1s"), TypeError, "DatetimeIndex"),
        (lambda: yx.rolling_median(x, "1s", times=index[:5]), ValueError, "one time per"),
        (lambda: yx.rolling_median(x, "1s", times=np.arange(10)), TypeError, "datetime64"),
        (lambda: yx.rolling_median(s, "1s", workers=0), ValueError, "workers"),
        (lambda: yx.rolling_median(s, "1s", min_periods=-1), ValueError, "min_periods"),
        (lambda: yx.rolling_median(s, "1s", min_periods=1.5), TypeError, "min_periods"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
