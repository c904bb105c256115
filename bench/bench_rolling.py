"""Speed of yx.rolling_median on all cores against the single-threaded median filters of
bottleneck and scipy, on the same data, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_rolling.py [--quick]

Cases, each with windows 31 and 1001 (float64, centred windows, workers=-1):
  * 10,000,000 values;
  * a 2000-by-5000 C-ordered array along axis 0 and along axis 1.
Then yx.rolling_quantile (q = 0.25, pandas' defaults: trailing windows, min_periods = window) on
the 10,000,000 values against pandas' Series.rolling(window).quantile, whose values it checks
(targets: 3x pandas with workers=1, 20x with workers=-1), and what min_periods costs
rolling_median on one thread.
Peers: bottleneck.move_median (trailing windows), scipy.ndimage.median_filter and
scipy.signal.medfilt (centred, with their own edge rules). The target is at least 8x the fastest
peer of each case on a 15-core machine; the script says how many cores it had (under
`taskset -c 0-9`, ten). yx's time is the best of three runs, and its time with workers=1 is shown
beside it. Peers run once; one that would take more than a few seconds on the whole data (the
scipy filters on 2-D data: O(K) per value) is timed on a part of the fibers and scaled to all of
them, which its label says ("1/50 of the fibers, x50"): every fiber costs it the same. --quick
shrinks the data tenfold for a smoke run. Peers that are not installed are skipped.
"""

import argparse
import math
import os
import time
import warnings

import benchlib

rec = benchlib.Recorder.from_argv()

import numpy as np

import yx

bn = benchlib.optional("bottleneck")
ndimage = benchlib.optional("scipy.ndimage")
signal = benchlib.optional("scipy.signal")
pd = benchlib.optional("pandas")

# A peer whose estimate for the whole data exceeds this many seconds is timed on a part.
PEER_BUDGET_S = 3.0


def once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def peers(a, k, axis):
    """(name, fn(part)) per installed peer; fn works along `axis` of the part it is given."""
    size = [1] * a.ndim
    size[axis] = k
    out = []
    if bn is not None and k <= a.shape[axis]:  # bottleneck takes no longer windows
        out.append(("bottleneck move_median", lambda p: bn.move_median(p, k, axis=axis)))
    if ndimage is not None:
        out.append(
            ("scipy.ndimage median_filter", lambda p: ndimage.median_filter(p, size=tuple(size)))
        )
    if signal is not None:
        out.append(("scipy.signal medfilt", lambda p: signal.medfilt(p, tuple(size))))
    return out


def peer_seconds(fn, a, axis):
    """Seconds of fn on a, and the share of a's fibers it was timed on (1: all of them)."""
    if a.ndim == 1:
        return once(lambda: fn(a)), 1
    other = 1 - axis
    fibers = a.shape[other]
    trial = max(1, fibers // 100)
    t = once(lambda: fn(np.take(a, range(trial), axis=other)))
    if t * fibers / trial <= PEER_BUDGET_S:
        return once(lambda: fn(a)), 1
    share = max(1, min(fibers, math.ceil(fibers * PEER_BUDGET_S / 3 / (t * fibers / trial))))
    part = np.ascontiguousarray(np.take(a, range(share), axis=other))
    return once(lambda: fn(part)) * fibers / share, round(fibers / share)


def case(label, a, k, axis, repeat):
    t_all = benchlib.best_of(lambda: yx.rolling_median(a, k, axis, workers=-1), repeat)
    t_one = benchlib.best_of(lambda: yx.rolling_median(a, k, axis), 1, warmup=0)
    parts = [f"{label:<34} yx {t_all * 1e3:8.1f} ms (workers=1 {t_one * 1e3:7.1f} ms)"]
    rec.add(label, t_all, "yx.rolling_median workers=1", t_one)
    fastest = math.inf
    for name, fn in peers(a, k, axis):
        t, scaled = peer_seconds(fn, a, axis)
        if scaled > 1:
            name = f"{name} (1/{scaled} of the fibers, x{scaled})"
        fastest = min(fastest, t)
        rec.add(label, t_all, name, t)
        parts.append(f"{name:<58} {t * 1e3:9.1f} ms ({t / t_all:6.1f}x)")
    print("\n    ".join(parts), flush=True)
    if math.isfinite(fastest):
        print(f"    fastest peer / yx: {fastest / t_all:.1f}x", flush=True)


def check(x, k):
    """yx's trailing windows are bottleneck's where those are whole (the timed calls are
    centred; this shows the numbers match)."""
    if bn is None:
        return
    ours = yx.rolling_median(x, k, align="right", workers=-1)
    if not np.array_equal(ours[k - 1 :], bn.move_median(x, k)[k - 1 :]):
        raise SystemExit(f"yx and bottleneck disagree at K = {k}")


def quantile_case(x, k, repeat):
    label = f"{x.size:,} values, K = {k}, quantile"

    def ours(workers):
        return yx.rolling_quantile(x, k, 0.25, align="right", min_periods=k, workers=workers)

    t_all = benchlib.best_of(lambda: ours(-1), repeat)
    t_one = benchlib.best_of(lambda: ours(1), 1, warmup=0)
    rec.add(label, t_all, "yx.rolling_quantile workers=1", t_one)
    line = f"{label:<34} yx {t_all * 1e3:8.1f} ms (workers=1 {t_one * 1e3:7.1f} ms)"
    if pd is not None:
        s = pd.Series(x)
        start = time.perf_counter()
        want = s.rolling(k).quantile(0.25).to_numpy()
        t = time.perf_counter() - start
        if not np.array_equal(ours(-1), want, equal_nan=True):
            raise SystemExit(f"yx and pandas disagree on the quantile at K = {k}")
        rec.add(label, t_all, "pandas rolling quantile", t)
        rec.add(label + " (workers=1)", t_one, "pandas rolling quantile", t)
        line += f"\n    pandas rolling().quantile {t * 1e3:9.1f} ms"
        line += f" ({t / t_all:6.1f}x; workers=1 {t / t_one:5.1f}x)"
    print(line, flush=True)
    plain = benchlib.best_of(lambda: yx.rolling_median(x, k, align="right"), repeat)
    least = benchlib.best_of(lambda: yx.rolling_median(x, k, align="right", min_periods=k), repeat)
    rec.add(f"{x.size:,} values, K = {k}, median min_periods", least, "without min_periods", plain)
    print(
        f"    rolling_median workers=1: {plain * 1e3:.1f} ms, with min_periods "
        f"{least * 1e3:.1f} ms ({(least / plain - 1) * 100:+.1f} %)",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tenfold smaller data")
    args = parser.parse_args()
    # medfilt says so for --quick's short rows at K = 1001, which is what it is asked to do.
    warnings.filterwarnings("ignore", "kernel_size exceeds volume extent")
    scale = 10 if args.quick else 1
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"workers=-1 runs on {cores} cores (the target of 8x is for 15)")
    repeat = 3

    n = 10_000_000 // scale
    print(f"{n:,} float64 values")
    x = np.random.default_rng(1).random(n)
    for k in (31, 1001):
        check(x, k)
        case(f"{n:,} values, K = {k}", x, k, 0, repeat)
    for k in (31, 1001):
        quantile_case(x, k, repeat)

    rows, cols = 2000 // scale, 5000 // scale
    print(f"A {rows} by {cols} float64 array (C-ordered)")
    a = np.random.default_rng(2).random((rows, cols))
    for axis in (0, 1):
        for k in (31, 1001):
            case(f"{rows}x{cols} axis {axis}, K = {k}", a, k, axis, repeat)


if __name__ == "__main__":
    main()
