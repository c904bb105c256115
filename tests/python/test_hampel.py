"""yx.hampel: bit for bit the recipe on yx.rolling_median and yx.rolling_mad, from one rollmid
call, against the pandas rolling-apply filter people write by hand."""

import doctest

import numpy as np
import pandas as pd
import pytest
from same_bits import assert_bits

import yx
from yx import _hampel, _yx

F64, F32 = np.float64, np.float32


def noisy(shape, dtype=F64, seed=5):
    # Small integers (ties, zero deviations, -0 beside +0), spikes, NaN and both infinities.
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(shape) * 2).astype(dtype)
    flat = x.reshape(-1)
    flat[rng.random(flat.size) < 0.05] *= 40
    flat[rng.random(flat.size) < 0.08] = np.nan
    flat[rng.random(flat.size) < 0.1] = -0.0
    flat[rng.integers(0, flat.size, 2)] = [np.inf, -np.inf]
    return x


def recipe(x, window, n_sigma, **kw):
    m = yx.rolling_median(x, window, **{k: v for k, v in kw.items() if k != "scale"})
    s = yx.rolling_mad(x, window, **kw)
    with np.errstate(invalid="ignore"):
        mask = np.abs(np.asarray(x) - m) > n_sigma * s
    return np.where(mask, m, x), mask


CASES = [
    dict(),
    dict(align="left", pad="zeros"),
    dict(align="right", nan_policy="propagate"),
    dict(scale=1.0),
    dict(scale=2.5, nan_policy="propagate", pad="zeros"),
]


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("window", [1, 2, 5, 8, 51, 300])
@pytest.mark.parametrize("n_sigma", [0.0, 3.0, np.inf])
@pytest.mark.parametrize("kw", CASES, ids=str)
def test_hampel_is_the_recipe_bit_for_bit(dtype, window, n_sigma, kw):
    x = noisy((3, 400), dtype)
    kw = dict(dict(scale="normal", nan_policy="omit"), **kw)
    for axis in (0, 1):
        want = recipe(x, window, n_sigma, axis=axis, **kw)
        got = yx.hampel(x, window, n_sigma, axis=axis, **kw)
        assert_bits(got[0], want[0], f"cleaned, axis {axis}")
        assert_bits(got[1], want[1], f"mask, axis {axis}")


def test_integers_are_filtered_as_float64():
    x = np.array([1, 3, 2, 90, 2, 4, 3, 1], np.int16)
    cleaned, mask = yx.hampel(x, 5)
    assert cleaned.dtype == F64 and mask[3] and cleaned[3] == 3.0
    assert_bits(cleaned, recipe(x.astype(F64), 5, 3.0, scale="normal", nan_policy="omit")[0])


def test_one_rollmid_call_gives_both_statistics(monkeypatch):
    calls = []
    run = _yx.rollmid_run
    monkeypatch.setattr(_yx, "rollmid_run", lambda *a, **kw: calls.append(kw) or run(*a, **kw))
    yx.hampel(noisy(500), 11)
    assert [kw["nargout"] for kw in calls] == [2]


def test_nan_is_never_flagged_and_an_infinity_is():
    x = np.array([1.0, np.nan, 1.0, np.inf, 1.0, np.nan, np.nan, np.nan, 1.0])
    for nan_policy in ("omit", "propagate"):
        cleaned, mask = yx.hampel(x, 3, nan_policy=nan_policy)
        assert not mask[np.isnan(x)].any()
        assert np.isnan(cleaned[np.isnan(x)]).all()
    cleaned, mask = yx.hampel(x, 3)
    assert mask[3] and cleaned[3] == 1.0


def pandas_hampel(x, window, n_sigma):
    """The filter as written with pandas' rolling apply."""
    s = pd.Series(x)
    roll = s.rolling(window, center=True, min_periods=1)
    m = roll.median()
    mad = roll.apply(lambda w: np.median(np.abs(w[~np.isnan(w)] - np.median(w[~np.isnan(w)]))))
    mask = (s - m).abs() > n_sigma * mad / 0.6744897501960817
    return s.where(~mask, m).to_numpy(), mask.to_numpy()


@pytest.mark.parametrize("window", [3, 4, 21])
def test_hampel_finds_what_pandas_rolling_apply_finds(window):
    rng = np.random.default_rng(window)
    x = rng.standard_normal(600)
    x[rng.integers(0, 600, 20)] += 8.0
    x[rng.integers(0, 600, 20)] = np.nan
    cleaned, mask = yx.hampel(x, window)
    want_cleaned, want_mask = pandas_hampel(x, window, 3.0)
    np.testing.assert_array_equal(mask, want_mask)
    np.testing.assert_allclose(cleaned, want_cleaned, rtol=1e-15)


def test_pandas_in_pandas_out():
    idx = pd.date_range("2026-01-01", periods=50, freq="min")
    x = noisy((50, 2))
    df = pd.DataFrame(x, index=idx, columns=["a", "b"])
    cleaned, mask = yx.hampel(df, 7)
    want = yx.hampel(x, 7, axis=0)
    for got, ref in zip((cleaned, mask), want):
        assert isinstance(got, pd.DataFrame)
        assert got.index.equals(idx) and list(got.columns) == ["a", "b"]
        assert_bits(got.to_numpy(), ref)
    cleaned, mask = yx.hampel(df["a"], 7)
    assert isinstance(mask, pd.Series) and mask.name == "a" and mask.dtype == bool
    assert_bits(cleaned.to_numpy(), want[0][:, 0].copy())


@pytest.mark.parametrize(
    "kw, error, match",
    [
        (dict(n_sigma=-1.0), ValueError, "n_sigma must be a nonnegative number"),
        (dict(n_sigma=np.nan), ValueError, "n_sigma must be a nonnegative number"),
        (dict(n_sigma="3"), TypeError, "n_sigma must be a number"),
        (dict(n_sigma=True), TypeError, "n_sigma must be a number"),
        (dict(scale="robust"), ValueError, "unknown scale 'robust'"),
        (dict(nan_policy="skip"), ValueError, "unknown nan_policy 'skip'"),
        (dict(nan_policy="raise"), ValueError, "x contains NaN"),
        (dict(dim="time"), TypeError, "dim names a dimension of an xarray object"),
        (dict(axis=2), getattr(np, "exceptions", np).AxisError, "out of bounds"),
    ],
)
def test_bad_arguments_are_refused(kw, error, match):
    with pytest.raises(error, match=match):
        yx.hampel(np.array([[1.0, np.nan, 2.0]]), 3, **kw)


def test_examples_run():
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner()
    report = []
    for test in finder.find(_hampel):
        runner.run(test, out=report.append)
    assert runner.tries > 0 and runner.failures == 0, "".join(report)
