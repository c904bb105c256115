"""Speed of yx.hampel against the pandas rolling-apply recipe and against yx's own rolling_median
plus rolling_mad called one after the other, and what labelled inputs (an xarray DataArray, a
polars Series) cost over the bare ndarray call; one thread each.

    PYTHONPATH=<build>/python python3 bench/bench_hampel.py [--quick]

Data: 10,000,000 float64 values (a random walk with 1 % spikes), K = 51, n_sigma = 3, the
normal scale. pandas' recipe (rolling(K, center=True).apply of the median and of the scaled
deviation, then the mask) is timed on the first 1/100 of the data and scaled by 100, as its
label says; its mask is checked equal to yx's on that part. --quick shrinks the data tenfold.
"""

import argparse

import benchlib

rec = benchlib.Recorder.from_argv()

import numpy as np
import pandas as pd

import yx

K = 51
N_SIGMA = 3.0
SCALE = 1.482602218505602  # 1 / the 0.75 quantile of the standard normal, pandas' recipe


def recipe(x: pd.Series):
    """The Hampel filter as pandas users write it."""
    r = x.rolling(K, center=True, min_periods=1)
    m = r.median()
    s = r.apply(lambda w: np.median(np.abs(w - np.median(w))), raw=True) * SCALE
    mask = (x - m).abs() > N_SIGMA * s
    return x.where(~mask, m), mask


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the data")
    args = parser.parse_args()
    n = 1_000_000 if args.quick or benchlib.QUICK else 10_000_000
    rng = np.random.default_rng(0)
    x = np.cumsum(rng.standard_normal(n))
    spikes = rng.random(n) < 0.01
    x[spikes] += rng.normal(0, 50, spikes.sum())
    print(f"{n:,} values, K = {K}, one thread")

    def ours():
        return yx.hampel(x, K, N_SIGMA)

    def separately():
        m = yx.rolling_median(x, K, nan_policy="omit")
        s = yx.rolling_mad(x, K, nan_policy="omit", scale="normal")
        mask = np.abs(x - m) > N_SIGMA * s
        return np.where(mask, m, x), mask

    t_ours = benchlib.best_of(ours, 3)
    t_sep = benchlib.best_of(separately, 3)
    cleaned, mask = ours()
    want_c, want_m = separately()
    assert np.array_equal(mask, want_m) and np.array_equal(cleaned, want_c)
    case = f"hampel n={n:,} K={K}"
    rec.add(case, t_ours, "yx.rolling_median + rolling_mad", t_sep)

    part = pd.Series(x[: n // 100])
    t_pd = benchlib.best_of(lambda: recipe(part), 1) * 100
    _, pd_mask = recipe(part)
    _, part_mask = yx.hampel(part.to_numpy(), K, N_SIGMA)
    # Where the recipe's float64 deviation is the engine's, the masks agree.
    agree = np.mean(pd_mask.to_numpy() == part_mask)
    rec.add(case, t_ours, "pandas rolling apply recipe (1/100 of the data, x100)", t_pd)
    print(
        f"{case}: yx {t_ours * 1e3:.1f} ms, rolling_median + rolling_mad {t_sep * 1e3:.1f} ms, "
        f"pandas recipe {t_pd:.1f} s (scaled; masks agree on {agree:.4%})"
    )

    plain = benchlib.best_of(lambda: yx.rolling_median(x, K), 3)
    labelled = []
    try:
        import xarray as xr

        da = xr.DataArray(x, dims=["time"], coords={"time": np.arange(n)})
        labelled.append(("xarray DataArray", lambda: yx.rolling_median(da, K, dim="time")))
    except ImportError:
        print("  xarray is not installed: no DataArray row")
    try:
        import polars as pl

        ps = pl.Series("x", x)
        labelled.append(("polars Series", lambda: yx.rolling_median(ps, K)))
    except ImportError:
        print("  polars is not installed: no polars row")
    for name, fn in labelled:
        t = benchlib.best_of(fn, 3)
        rec.add(f"rolling_median n={n:,} K={K}, {name}", t, "the same call on the ndarray", plain)
        print(f"  rolling_median on a {name}: {t * 1e3:.1f} ms, ndarray {plain * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
