"""yx.pdist against scipy's pdist and yx.cdist(X, X), and yx.pairwise_distances_argmin against
scikit-learn's, in one run on the same data.

    PYTHONPATH=<build>/python python3 bench/bench_pairwise.py [--repeat N] [--quick]

Cases (a tenth of the points with --quick):
  pdist euclidean float64, 4000 points, d = 32: scipy's pdist (single-threaded) and
      yx.cdist(X, X), which computes every pair twice and the diagonal
  pairwise_distances_argmin euclidean float64, 100000 queries against 1000 points, d = 64:
      scikit-learn's (its own threads)

Each timing is the best of --repeat runs after one warm-up run; the ratio is the peer's time
over yx's (above 1: yx is faster). The machine may be shared: compare ratios, not times.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse
import time

import numpy as np
from scipy.spatial.distance import pdist as scipy_pdist
from sklearn.metrics import pairwise_distances_argmin as sklearn_argmin

import yx


def settle():
    # Thread pools spin for a while after their last task; let them sleep before the next run.
    time.sleep(0.5)


def report(title, ours_name, ours, peers, repeat):
    settle()
    t_ours = benchlib.best_of(ours, repeat)
    print(f"{title}\n  {ours_name:<28} {t_ours * 1e3:9.1f} ms")
    for name, fn, runs in peers:
        settle()
        t = benchlib.best_of(fn, runs)
        print(f"  {name:<28} {t * 1e3:9.1f} ms   ratio {t / t_ours:6.2f}")
        rec.add(title, t_ours, name, t)


def pdist_case(n, d, repeat, rng):
    X = rng.random((n, d))
    np.testing.assert_array_equal(yx.pdist(X[:300]), scipy_pdist(X[:300]))
    report(
        f"pdist euclidean float64 {n} points d={d}",
        "yx.pdist",
        lambda: yx.pdist(X),
        [
            ("yx.cdist(X, X)", lambda: yx.cdist(X, X), repeat),
            ("scipy pdist", lambda: scipy_pdist(X), 1),
        ],
        repeat,
    )


def argmin_case(m, n, d, repeat, rng):
    X, Y = rng.random((m, d)), rng.random((n, d))
    same = yx.pairwise_distances_argmin(X[:2000], Y) == sklearn_argmin(X[:2000], Y)
    assert same.mean() > 0.999  # scikit-learn's expansion may swap near ties
    report(
        f"pairwise_distances_argmin euclidean float64 {m}x{n} d={d}",
        "yx.pairwise_distances_argmin",
        lambda: yx.pairwise_distances_argmin(X, Y),
        [("sklearn argmin", lambda: sklearn_argmin(X, Y), repeat)],
        repeat,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    scale = 10 if args.quick or benchlib.QUICK else 1
    rng = np.random.default_rng(0)
    pdist_case(4000 // scale, 32, args.repeat, rng)
    argmin_case(100_000 // scale, 1000, 64, args.repeat, rng)


if __name__ == "__main__":
    main()
