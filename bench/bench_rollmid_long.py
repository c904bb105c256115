"""Speed and memory of rollmid's long windows against single-threaded peers, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_rollmid_long.py [--quick]

What it shows (float64):
  * one output, 10,000,000 values, K = 31, 101, 1001, 10001, 100001: the ratio to bottleneck's
    move_median (held to at least 1.5) and to pandas' rolling median (at least 5);
  * two outputs at the same K: the time against one output (at most 2.5 times), and on
    1,000,000 values at K = 31 and 101 the ratio to numpy's sliding_window_view with np.median
    twice (at least 20);
  * the cost per element from K = 16 to K = 100001, and per element and log2(K);
  * the scratch memory of one call, from the peak address space of a fresh process: it follows
    K and stays the same whatever the length of X.
Our calls and each peer's alternate and the best of several runs counts, so that load from
other processes hits both sides alike. --quick shrinks the data tenfold and trims the lists
for a smoke run; its ratios are not the ones above. Peers that are not installed are skipped.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import math  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from numpy.lib.stride_tricks import sliding_window_view  # noqa: E402

import yx  # noqa: E402

bn = benchlib.optional("bottleneck")
pd = benchlib.optional("pandas")


def ours(x, k, nargout=1):
    return yx.call("rollmid", x, float(k), nargout=nargout)


def best_alternating(fns, repeat):
    """Best seconds of each function, calling them in turn `repeat` times after one warm-up."""
    for fn in fns:
        fn()
    best = [math.inf] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t)
    return best


def once(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def numpy_both(x, k):
    w = sliding_window_view(x, k)
    m = np.median(w, axis=-1)
    return m, np.median(np.abs(w - m[:, None]), axis=-1)


def line(label, t_ours, rivals):
    parts = [f"{label:<26} rollmid {t_ours:8.3f} s"]
    for name, t in rivals:
        parts.append(f"{name} {t:8.3f} s ({t / t_ours:5.1f}x)")
    print("  ".join(parts), flush=True)


def speed(n, ks, repeat):
    print(f"One and two outputs, float64, {n:,} values, single-threaded")
    x = np.random.default_rng(1).standard_normal(n)
    for k in ks:
        fns = [lambda: ours(x, k), lambda: ours(x, k, nargout=2)]
        if bn is not None:
            fns.append(lambda: bn.move_median(x, k))
        times = best_alternating(fns, repeat)
        t1, t2 = times[0], times[1]
        rivals = []
        if bn is not None:
            rivals.append(("bottleneck", times[2]))
            rec.add(
                f"rollmid long K={k} one output {n} float64", t1, "bottleneck move_median", times[2]
            )
        if pd is not None:
            tp = once(lambda: pd.Series(x).rolling(k, center=True).median())
            rivals.append(("pandas", tp))
            rec.add(f"rollmid long K={k} one output {n} float64", t1, "pandas rolling median", tp)
        line(f"K = {k}, one output", t1, rivals)
        print(f"{'':<26} two outputs {t2:8.3f} s = {t2 / t1:.2f} times one output", flush=True)
        rec.add(f"rollmid long K={k} two outputs {n} float64", t2, "rollmid one output", t1)


def against_numpy(n, ks, repeat):
    print(f"Two outputs against numpy (sliding_window_view, np.median twice), {n:,} values")
    x = np.random.default_rng(2).standard_normal(n)
    for k in ks:
        (t2,) = best_alternating([lambda: ours(x, k, nargout=2)], repeat)
        tn = once(lambda: numpy_both(x, k))
        line(f"K = {k}, two outputs", t2, [("numpy", tn)])
        rec.add(f"rollmid long K={k} two outputs {n} float64", t2, "numpy median twice", tn)


def cost_curve(n, ks, repeat):
    print(f"Cost per element, one output, float64, {n:,} values")
    x = np.random.default_rng(3).standard_normal(n)
    print(f"{'K':>8} {'ns/element':>11} {'ns/element/log2 K':>18}")
    for k in ks:
        (t,) = best_alternating([lambda: ours(x, k)], repeat)
        per = t / n * 1e9
        print(f"{k:>8} {per:>11.1f} {per / math.log2(k):>18.2f}", flush=True)


PEAK = """
import sys, numpy as np, yx
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmPeak:"))
n, k = int(sys.argv[1]), int(sys.argv[2])
x = np.random.default_rng(0).standard_normal(n)
out = yx.call("rollmid", x, 3.0, nargout=2)
del out
base = peak()
out = yx.call("rollmid", x, float(k), nargout=2)
print(peak() - base)
"""


def scratch(ns, ks):
    """Growth of the peak address space of a fresh process over one two-output call, in MiB. A
    first call of the same size with K = 3 (a few values of scratch) has already set the peak
    with the input and two outputs of that size, so the growth is the call's scratch. The
    address space counts the scratch whether or not its pages are touched."""
    print("Scratch memory of one two-output call (peak address space growth, MiB)")
    print(f"{'K':>10} " + " ".join(f"{f'len {n:,}':>14}" for n in ns))
    for k in ks:
        row = []
        for n in ns:
            out = subprocess.run(
                [sys.executable, "-c", PEAK, str(n), str(k)],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
            row.append(int(out.strip()) / 1024)
        print(f"{k:>10,} " + " ".join(f"{v:>14.1f}" for v in row), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tenfold smaller data")
    args = parser.parse_args()
    if args.quick or benchlib.QUICK:
        speed(1_000_000, (31, 1001), 2)
        against_numpy(100_000, (31,), 2)
        cost_curve(1_000_000, (16, 101, 1001, 10001), 2)
        scratch((100_000, 1_000_000), (100_001,))
        return
    speed(10_000_000, (31, 101, 1001, 10001, 100001), 3)
    against_numpy(1_000_000, (31, 101), 3)
    cost_curve(10_000_000, (16, 31, 64, 101, 256, 1001, 4096, 10001, 32768, 100001), 3)
    scratch((100_000, 1_000_000, 10_000_000), (10_001, 100_001, 1_000_001, 10_000_001))


if __name__ == "__main__":
    main()
