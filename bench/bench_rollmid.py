"""Speed of rollmid against single-threaded peers on the same data, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_rollmid.py [--quick]

Cases and the ratios they are held to:
  * one output, float64, 10,000,000 values, K = 3, 5, 7, 11: at least 2x bottleneck's
    move_median and 10x pandas' rolling median;
  * two outputs, 1,000,000 values, K = 11, 15: at least 20x numpy (sliding_window_view and
    np.median twice), and at most 2.5x our own one-output time;
  * a 2000-by-5000 float64 array along dimension 1 and along dimension 2, K = 11: the same ratios;
  * a 5-by-2,000,000 float64 array along dimension 2 (fibers 5 values apart, which rollmid
    gathers a few at a time), K = 11: at least 2x bottleneck.
Times are the best of several runs. --quick shrinks the data tenfold for a smoke run (its ratios
are not the ones above). Peers that are not installed are skipped.
"""

import argparse

import benchlib

rec = benchlib.Recorder.from_argv()

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import yx

bn = benchlib.optional("bottleneck")
pd = benchlib.optional("pandas")


best = benchlib.best_of


def ours(x, k, dim=None, nargout=1):
    args = (x, float(k)) if dim is None else (x, float(k), float(dim))
    return yx.call("rollmid", *args, nargout=nargout)


def numpy_both(x, k, axis):
    w = sliding_window_view(x, k, axis=axis)
    m = np.median(w, axis=-1)
    s = np.median(np.abs(w - np.expand_dims(m, -1)), axis=-1)
    return m, s


def pandas_median(x, k, axis):
    if x.ndim == 1:
        return pd.Series(x).rolling(k, center=True).median().to_numpy()
    frame = pd.DataFrame(x if axis == 0 else x.T)
    return frame.rolling(k, center=True).median().to_numpy()


def report(label, t_ours, rivals):
    parts = [f"{label:<34} rollmid {t_ours * 1e3:9.1f} ms"]
    for name, t in rivals:
        parts.append(f"{name} {t * 1e3:9.1f} ms ({t / t_ours:6.1f}x)")
        rec.add(label, t_ours, name, t)
    print("  ".join(parts), flush=True)


def one_output(n, repeat):
    print(f"One output, float64, {n:,} values")
    x = np.random.default_rng(1).random(n)
    for k in (3, 5, 7, 11):
        t = best(lambda: ours(x, k), repeat)
        rivals = []
        if bn is not None:
            rivals.append(("bottleneck", best(lambda: bn.move_median(x, k), repeat)))
        if pd is not None:
            rivals.append(("pandas", best(lambda: pandas_median(x, k, 0), 1)))
        report(f"K = {k}", t, rivals)


def two_outputs(n, repeat):
    print(f"Two outputs (median and deviation), float64, {n:,} values")
    x = np.random.default_rng(2).random(n)
    for k in (11, 15):
        t2 = best(lambda: ours(x, k, nargout=2), repeat)
        t1 = best(lambda: ours(x, k), repeat)
        tn = best(lambda: numpy_both(x, k, 0), 1)
        report(f"K = {k}", t2, [("numpy", tn)])
        print(f"{'':<34} two outputs / one output: {t2 / t1:.2f}")


def matrix(rows, cols, repeat):
    print(f"A {rows} by {cols} float64 array, K = 11")
    a = np.asfortranarray(np.random.default_rng(3).random((rows, cols)))
    k = 11
    for dim in (1, 2):
        axis = dim - 1
        t1 = best(lambda: ours(a, k, dim), repeat)
        rivals = []
        if bn is not None:
            rivals.append(("bottleneck", best(lambda: bn.move_median(a, k, axis=axis), repeat)))
        if pd is not None:
            rivals.append(("pandas", best(lambda: pandas_median(a, k, axis), 1)))
        report(f"one output, dimension {dim}", t1, rivals)
        t2 = best(lambda: ours(a, k, dim, nargout=2), repeat)
        tn = best(lambda: numpy_both(a, k, axis), 1)
        report(f"two outputs, dimension {dim}", t2, [("numpy", tn)])
        print(f"{'':<34} two outputs / one output: {t2 / t1:.2f}")


def narrow(rows, cols, repeat):
    print(f"A {rows} by {cols:,} float64 array along dimension 2, K = 11")
    a = np.asfortranarray(np.random.default_rng(4).random((rows, cols)))
    k = 11
    t1 = best(lambda: ours(a, k, 2), repeat)
    rivals = []
    if bn is not None:
        rivals.append(("bottleneck", best(lambda: bn.move_median(a, k, axis=1), repeat)))
    report("one output, fibers 5 apart", t1, rivals)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tenfold smaller data")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    repeat = 3
    one_output(10_000_000 // scale, repeat)
    two_outputs(1_000_000 // scale, repeat)
    matrix(2000 // scale, 5000 // scale, repeat)
    narrow(5, 2_000_000 // scale, repeat)


if __name__ == "__main__":
    main()
