"""proxima against scikit-learn and scipy on the same data, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_proxima.py [--repeat N] [--quick]

Cases (the sizes of --quick are smaller, for a smoke run):
  all pairs  "euc", float64 and float32, 4000 by 4000 points, d = 32:
             sklearn euclidean_distances and scipy cdist
  nearest K  "euc", float64, 200,000 reference points, 2,000 queries, d = 16, K = 10:
             sklearn NearestNeighbors(algorithm="brute") and scipy cKDTree(workers=-1)
  radius     "euc", float64, 100,000 reference points, 2,000 queries, d = 8, about 50 matches
             per query: sklearn radius_neighbors(sort_results=True), brute algorithm

Each timing is the best of --repeat runs after one warm-up run; the ratio is the rival's time
over ours (above 1: we are faster). The peers run with all their threads.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse
import os
import time

import numpy as np
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist
from sklearn.metrics.pairwise import euclidean_distances
from sklearn.neighbors import NearestNeighbors

import yx

best = benchlib.best_of


def settle():
    # Thread pools spin for a while after their last task (a BLAS product's, the task
    # scheduler's); let them go to sleep, or they take cores from the next contestant.
    time.sleep(0.5)


def report(title, ours, rivals, repeat):
    settle()
    t_ours = best(ours, repeat)
    print(f"{title}\n  proxima  {t_ours * 1e3:9.1f} ms")
    for name, fn in rivals:
        settle()
        t = best(fn, repeat)
        print(f"  {name:<34} {t * 1e3:9.1f} ms   ratio {t / t_ours:6.1f}")
        rec.add(title, t_ours, name, t)


def all_pairs(n, d, dtype, repeat, rng):
    X = rng.random((n, d)).astype(dtype)
    Y = rng.random((n, d)).astype(dtype)
    # Column-major views of C-ordered rows: no copy on the way in.
    ours = lambda: yx.call("proxima", X.T, Y.T, "euc", None, None, None)
    D = ours()[0]
    assert D.shape == (n, n)
    assert np.allclose(D[:, :3], cdist(X.astype(np.float64), Y[:3].astype(np.float64)), rtol=1e-5)
    report(
        f"all pairs euc {np.dtype(dtype).name} {n}x{n} d={d}",
        ours,
        [
            ("sklearn euclidean_distances", lambda: euclidean_distances(Y, X)),
            ("scipy cdist", lambda: cdist(Y, X)),
        ],
        repeat,
    )


def nearest_k(nx, ny, d, k, repeat, rng):
    X = rng.random((nx, d))
    Y = rng.random((ny, d))
    ours = lambda: yx.call("proxima", X.T, Y.T, "euc", None, k, None, nargout=2)
    nn = NearestNeighbors(n_neighbors=k, algorithm="brute", n_jobs=-1).fit(X)
    tree = cKDTree(X)
    D, I = ours()
    ref = nn.kneighbors(Y[:20], return_distance=False)
    assert np.array_equal(I[:, :20].T - 1, ref)
    report(
        f"nearest-K euc float64 {nx} ref, {ny} queries, d={d}, K={k}",
        ours,
        [
            ("sklearn NearestNeighbors brute", lambda: nn.kneighbors(Y)),
            ("scipy cKDTree.query workers=-1", lambda: tree.query(Y, k=k, workers=-1)),
            ("scipy cKDTree build + query", lambda: cKDTree(X).query(Y, k=k, workers=-1)),
        ],
        repeat,
    )


def radius(nx, ny, d, matches, repeat, rng):
    X = rng.random((nx, d))
    Y = rng.random((ny, d))
    # The radius at which a query has `matches` reference points, on the median of a sample.
    sample = cdist(Y[:200], X)
    r = float(np.median(np.partition(sample, matches - 1, axis=1)[:, matches - 1]))
    ours = lambda: yx.call("proxima", X.T, Y.T, "euc", None, None, r, nargout=2)
    nn = NearestNeighbors(radius=r, algorithm="brute", n_jobs=-1).fit(X)
    D, I = ours()
    mean = np.mean([c.size for c in D])
    report(
        f"radius euc float64 {nx} ref, {ny} queries, d={d}, {mean:.0f} matches per query",
        ours,
        [
            ("sklearn radius_neighbors brute", lambda: nn.radius_neighbors(Y, sort_results=True)),
        ],
        repeat,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    ap.add_argument("--only", choices=["pairs", "knn", "radius"], action="append")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    scale = 10 if args.quick else 1
    repeat = 1 if args.quick else args.repeat
    only = set(args.only or ["pairs", "knn", "radius"])
    print(f"{os.cpu_count()} cores")
    if "pairs" in only:
        all_pairs(4000 // scale, 32, np.float64, repeat, rng)
        all_pairs(4000 // scale, 32, np.float32, repeat, rng)
    if "knn" in only:
        nearest_k(200_000 // scale, 2_000 // scale, 16, 10, repeat, rng)
    if "radius" in only:
        radius(100_000 // scale, 2_000 // scale, 8, 50, repeat, rng)


if __name__ == "__main__":
    main()
