"""Cleaning a noisy signal with yx.hampel, yx.rolling_median and yx.rolling_mad: outliers and
gaps.

A sample is flagged as an outlier when it leaves the band median +- 3 * deviation of its
window, the deviation being the median absolute deviation with scale="normal" (divided by
0.67449, i.e. times 1.4826, so that it estimates the standard deviation of Gaussian noise):
the Hampel filter, yx.hampel. Flagged samples and gaps (NaN) are replaced by the rolling median.
"""

import time
import warnings

import numpy as np

import yx


def make_signal(n, seed=0):
    """A smooth signal with noise, spikes and a few gaps.

    Returns (t, x, spikes): sample times, the noisy samples (NaN in the gaps) and the positions
    where spikes were added.
    """
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 1.0, n)
    smooth = np.sin(2 * np.pi * 3 * t) + 0.4 * np.sin(2 * np.pi * 17 * t) + 0.5 * t
    x = smooth + 0.1 * rng.standard_normal(n)
    spikes = np.sort(rng.choice(n, size=max(1, n // 200), replace=False))
    x[spikes] += rng.choice([-1.0, 1.0], spikes.size) * rng.uniform(1.0, 3.0, spikes.size)
    for start in rng.choice(n - 10, size=3, replace=False):  # sensor dropouts
        x[start : start + 6] = np.nan
    spikes = spikes[~np.isnan(x[spikes])]
    return t, x, spikes


def clean_signal(x, k, nsigma=3.0):
    """The Hampel filter on x over centred windows of k samples, NaN left out, with the
    rolling median and scaled deviation it compares against (for the picture).

    Returns a dict: median, mad (scale="normal"), band (half width), outliers (bool), cleaned
    (gaps filled with the median too), seconds (of the filter).
    """
    start = time.perf_counter()
    cleaned, outliers = yx.hampel(x, k, nsigma)  # scale="normal", nan_policy="omit"
    seconds = time.perf_counter() - start
    median = yx.rolling_median(x, k, nan_policy="omit")
    mad = yx.rolling_mad(x, k, nan_policy="omit", scale="normal")
    band = nsigma * mad
    cleaned = np.where(np.isnan(x), median, cleaned)  # NaN is never an outlier: fill the gaps
    return {
        "median": median,
        "mad": mad,
        "band": band,
        "outliers": outliers,
        "cleaned": cleaned,
        "seconds": seconds,
    }


def reference_median_mad(x, k):
    """A slow NumPy version of the same windows (centred as pandas' rolling(center=True), cut
    at the ends, NaN left out; the deviation divided by scipy's scale="normal"), to show that
    the package's numbers are the textbook ones."""
    from scipy.special import ndtri

    before = k // 2  # an even window has one sample more before the position than after
    after = k - 1 - before
    padded = np.concatenate([np.full(before, np.nan), x, np.full(after, np.nan)])
    windows = np.lib.stride_tricks.sliding_window_view(padded, k)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # windows that are all NaN give NaN
        median = np.nanmedian(windows, axis=1)
        mad = np.nanmedian(np.abs(windows - median[:, None]), axis=1) / ndtri(0.75)
    return median, mad


def summary(x, spikes, result, k, check=None):
    """The printed summary, as a list of lines."""
    flagged = np.flatnonzero(result["outliers"])
    found = np.intersect1d(flagged, spikes).size
    gaps = int(np.isnan(x).sum())
    lines = [
        f"signal: {x.size} samples, {spikes.size} spikes added, {gaps} missing (NaN)",
        f"hampel, window {k}, nan_policy='omit': median, deviation and outliers "
        f"in {result['seconds'] * 1e3:.1f} ms",
        f"flagged {flagged.size} samples outside median +- 3 * deviation (scale='normal'): "
        f"{found} of the {spikes.size} spikes and {flagged.size - found} others",
        f"cleaned signal: {int(np.isnan(result['cleaned']).sum())} samples still missing",
    ]
    if check is not None:
        median, mad = check
        same = np.array_equal(
            median, result["median"][: median.size], equal_nan=True
        ) and np.array_equal(mad, result["mad"][: mad.size], equal_nan=True)
        lines.append(
            f"first {median.size} samples against a NumPy reference: "
            f"{'identical' if same else 'DIFFERENT'}"
        )
    return lines


def plot(t, x, result, path, zoom=None):
    """Writes the PNG: the whole signal above, a stretch of it below, each with the median,
    the band and the flagged samples."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = x.size
    if zoom is None:
        # the stretch of 600 samples (or fewer) holding the most flagged samples and gaps
        width = min(n, 600)
        marks = (result["outliers"] | np.isnan(x)).astype(int)
        start = int(np.argmax(np.convolve(marks, np.ones(width, int), mode="valid")))
        zoom = slice(start, start + width)
    fig, axes = plt.subplots(2, 1, figsize=(11, 7), constrained_layout=True)
    for ax, part, title in (
        (axes[0], slice(None), "whole signal"),
        (axes[1], zoom, "a closer look"),
    ):
        tt = t[part]
        med = result["median"][part]
        band = result["band"][part]
        out = result["outliers"][part]
        ax.plot(tt, x[part], color="0.6", lw=0.6, label="signal")
        ax.fill_between(
            tt,
            med - band,
            med + band,
            color="tab:blue",
            alpha=0.2,
            label="median +- 3 x deviation (scale='normal')",
        )
        ax.plot(tt, med, color="tab:blue", lw=1.2, label="rolling median")
        ax.plot(tt[out], x[part][out], "x", color="tab:red", ms=6, label="flagged")
        gaps = np.isnan(x[part])
        ax.plot(tt[gaps], med[gaps], "o", color="tab:orange", ms=3, label="missing (filled)")
        ax.set_title(title)
        ax.set_xlabel("t")
    axes[0].legend(loc="upper left", fontsize=8, ncol=5)
    fig.suptitle(f"yx.hampel: {int(result['outliers'].sum())} outliers flagged in {n} samples")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run(n=6000, k=51, png=None, check_first=20000, seed=0):
    """The whole signal part of the demo; returns (summary lines, result)."""
    t, x, spikes = make_signal(n, seed)
    result = clean_signal(x, k)
    check = reference_median_mad(x[:check_first], k) if check_first else None
    if check is not None:
        # The reference ends at check_first; its last windows are cut there, so compare only
        # the positions whose windows lie inside the checked part.
        keep = n if check_first >= n else max(0, check_first - k // 2)
        check = (check[0][:keep], check[1][:keep])
    if png is not None:
        plot(t, x, result, png)
    return summary(x, spikes, result, k, check), result
