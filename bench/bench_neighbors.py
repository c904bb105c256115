"""yx.NearestNeighbors against scikit-learn's brute-force NearestNeighbors, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_neighbors.py [--repeat N] [--quick]

Cases (float64, Euclidean, K = 10; the sizes of --quick are smaller, for a smoke run):
  200,000 reference points, 2,000 queries, d = 16
  100,000 reference points, 1,000 queries, d = 128

Both estimators are fitted once, outside the timing, with n_jobs=-1; each timing is one
kneighbors call of all the queries, the best of --repeat runs after one warm-up run. The ratio
is scikit-learn's time over ours (above 1: we are faster).
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402

import yx  # noqa: E402


def settle():
    # Thread pools spin for a while after their last task; let them sleep before the next
    # contestant starts.
    time.sleep(0.5)


def nearest_k(nx, ny, d, k, repeat, rng):
    X = rng.random((nx, d))
    Y = rng.random((ny, d))
    ours = yx.NearestNeighbors(n_neighbors=k, n_jobs=-1).fit(X)
    theirs = NearestNeighbors(n_neighbors=k, algorithm="brute", n_jobs=-1).fit(X)
    D, I = ours.kneighbors(Y)
    Dref, Iref = theirs.kneighbors(Y)
    assert np.array_equal(I, Iref) and np.allclose(D, Dref, rtol=1e-9)

    title = f"NearestNeighbors.kneighbors euclidean float64 {nx} ref, {ny} queries, d={d}, K={k}"
    settle()
    t_ours = benchlib.best_of(lambda: ours.kneighbors(Y), repeat)
    settle()
    t_theirs = benchlib.best_of(lambda: theirs.kneighbors(Y), repeat)
    print(
        f"{title}\n  {'yx':<14}{t_ours * 1e3:9.1f} ms\n"
        f"  {'sklearn brute':<14}{t_theirs * 1e3:9.1f} ms   ratio {t_theirs / t_ours:6.1f}"
    )
    rec.add(title, t_ours, "sklearn NearestNeighbors brute", t_theirs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    quick = args.quick or benchlib.QUICK
    scale = 10 if quick else 1
    repeat = 1 if quick else args.repeat
    print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable")
    nearest_k(200_000 // scale, 2_000 // scale, 16, 10, repeat, rng)
    nearest_k(100_000 // scale, 1_000 // scale, 128, 10, repeat, rng)


if __name__ == "__main__":
    main()
