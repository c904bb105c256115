"""proxima's BLAS-backed families against scikit-learn and scipy on the same data, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_proxima_blas.py [--repeat N] [--quick]

Cases (float64 unless named; --quick takes smaller sizes for a smoke run):
  cos all pairs   4,000 by 4,000 unit-length points, d = 64 (also float32):
                  sklearn cosine_distances and scipy cdist "cosine"
  cos nearest K   100,000 reference points, 1,000 queries, d = 64, K = 10:
                  sklearn NearestNeighbors(metric="cosine", algorithm="brute")
  cos radius      the same points, about 50 matches per query: sklearn radius_neighbors
  mah all pairs   1,000 by 1,000 points, d = 16: scipy cdist "mahalanobis"
  mah nearest K   20,000 reference points, 500 queries, d = 16, K = 10:
                  sklearn NearestNeighbors(metric="mahalanobis", algorithm="brute")
  mah radius      the same points, about 50 matches per query: sklearn radius_neighbors

proxima gets the metric argument the module wants: for "cos", unit-length columns (the rivals
get the same unit-length points); for "mah", M the inverse of the upper Cholesky factor of S
(the rivals get VI = S^-1). Each timing is the best of --repeat runs after one warm-up run; the
ratio is the rival's time over ours (above 1: we are faster). Everything runs with all threads.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import os  # noqa: E402

import numpy as np  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402
from sklearn.metrics.pairwise import cosine_distances  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402

import yx  # noqa: E402


def report(title, ours, rivals, repeat):
    t_ours = benchlib.best_of(ours, repeat)
    print(f"{title}\n  proxima  {t_ours * 1e3:9.1f} ms")
    for name, fn in rivals:
        t = benchlib.best_of(fn, repeat)
        print(f"  {name:<40} {t * 1e3:9.1f} ms   ratio {t / t_ours:6.1f}")
        rec.add(title, t_ours, name, t)


def unit_rows(n, d, dtype, rng):
    A = rng.standard_normal((n, d))
    return (A / np.linalg.norm(A, axis=1, keepdims=True)).astype(dtype)


def mahalanobis_inputs(d, rng):
    """VI = S^-1 for the rivals and M, the inverse of S's upper Cholesky factor, for proxima."""
    A = rng.standard_normal((d, d))
    S = A @ A.T + d * np.eye(d)
    M = np.linalg.inv(np.linalg.cholesky(S).T)
    return np.linalg.inv(S), M


def radius_for(sample, matches):
    """A radius that admits about `matches` points per query, from a sample of distances."""
    return float(np.median(np.sort(sample, axis=1)[:, matches - 1]))


def cos_all_pairs(n, d, dtype, repeat, rng):
    X, Y = unit_rows(n, d, dtype, rng), unit_rows(n, d, dtype, rng)
    ours = lambda: yx.call("proxima", X.T, Y.T, "cos", None, None, None)
    D = ours()[0]
    assert np.allclose(D[:, :3], cosine_distances(X, Y[:3]), atol=1e-5)
    report(
        f"cos all pairs {np.dtype(dtype).name} {n}x{n} d={d}",
        ours,
        [
            ("sklearn cosine_distances", lambda: cosine_distances(X, Y)),
            ("scipy cdist cosine", lambda: cdist(X, Y, "cosine")),
        ],
        repeat,
    )


def cos_selections(nx, ny, d, k, matches, repeat, rng):
    X, Y = unit_rows(nx, d, np.float64, rng), unit_rows(ny, d, np.float64, rng)
    nn = NearestNeighbors(n_neighbors=k, metric="cosine", algorithm="brute", n_jobs=-1).fit(X)
    ours = lambda: yx.call("proxima", X.T, Y.T, "cos", None, k, None, nargout=2)
    D, I = ours()
    assert np.allclose(D[:, :5].T, nn.kneighbors(Y[:5])[0], atol=1e-12)
    report(
        f"cos nearest-K float64 {nx} ref, {ny} queries, d={d}, K={k}",
        ours,
        [
            ("sklearn NearestNeighbors brute cosine", lambda: nn.kneighbors(Y)),
        ],
        repeat,
    )
    r = radius_for(cosine_distances(Y[:20], X), matches)
    ours = lambda: yx.call("proxima", X.T, Y.T, "cos", None, None, r, nargout=2)
    mean = np.mean([c.size for c in ours()[0]])
    report(
        f"cos radius float64 {nx} ref, {ny} queries, d={d}, {mean:.0f} matches per query",
        ours,
        [
            (
                "sklearn radius_neighbors brute cosine",
                lambda: nn.radius_neighbors(Y, radius=r, sort_results=True),
            )
        ],
        repeat,
    )


def mah_all_pairs(n, d, repeat, rng):
    VI, M = mahalanobis_inputs(d, rng)
    X, Y = rng.random((n, d)), rng.random((n, d))
    ours = lambda: yx.call("proxima", X.T, Y.T, "mah", M, None, None)
    D = ours()[0]
    assert np.allclose(D[:, :3], cdist(X, Y[:3], "mahalanobis", VI=VI), rtol=1e-10)
    report(
        f"mah all pairs float64 {n}x{n} d={d}",
        ours,
        [
            ("scipy cdist mahalanobis", lambda: cdist(X, Y, "mahalanobis", VI=VI)),
        ],
        repeat,
    )


def mah_selections(nx, ny, d, k, matches, repeat, rng):
    VI, M = mahalanobis_inputs(d, rng)
    X, Y = rng.random((nx, d)), rng.random((ny, d))
    nn = NearestNeighbors(
        n_neighbors=k, metric="mahalanobis", metric_params={"VI": VI}, algorithm="brute", n_jobs=-1
    ).fit(X)
    ours = lambda: yx.call("proxima", X.T, Y.T, "mah", M, k, None, nargout=2)
    D, I = ours()
    assert np.allclose(D[:, :5].T, nn.kneighbors(Y[:5])[0], rtol=1e-10)
    report(
        f"mah nearest-K float64 {nx} ref, {ny} queries, d={d}, K={k}",
        ours,
        [
            ("sklearn NearestNeighbors brute mahalanobis", lambda: nn.kneighbors(Y)),
        ],
        repeat,
    )
    r = radius_for(cdist(Y[:20], X, "mahalanobis", VI=VI), matches)
    ours = lambda: yx.call("proxima", X.T, Y.T, "mah", M, None, r, nargout=2)
    mean = np.mean([c.size for c in ours()[0]])
    report(
        f"mah radius float64 {nx} ref, {ny} queries, d={d}, {mean:.0f} matches per query",
        ours,
        [
            (
                "sklearn radius_neighbors brute mahalanobis",
                lambda: nn.radius_neighbors(Y, radius=r, sort_results=True),
            )
        ],
        repeat,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    ap.add_argument("--only", choices=["cos", "mah"], action="append")
    args = ap.parse_args()
    quick = args.quick or benchlib.QUICK
    rng = np.random.default_rng(0)
    scale = 10 if quick else 1
    repeat = 1 if quick else args.repeat
    only = set(args.only or ["cos", "mah"])
    print(f"{os.cpu_count()} cores")
    if "cos" in only:
        cos_all_pairs(4000 // scale, 64, np.float64, repeat, rng)
        cos_all_pairs(4000 // scale, 64, np.float32, repeat, rng)
        cos_selections(100_000 // scale, 1_000 // scale, 64, 10, 50, repeat, rng)
    if "mah" in only:
        mah_all_pairs(1000 // scale, 16, repeat, rng)
        mah_selections(20_000 // scale, 500 // scale, 16, 10, 50, repeat, rng)


if __name__ == "__main__":
    main()
