"""proxima's exact nearest-K and radius search against faiss's flat (brute-force) indexes.

    PYTHONPATH=<build>/python python3 bench/bench_faiss.py [--repeat N] [--quick]

Cases (data uniform in [0, 1) unless said, seed 0; --quick divides the sizes by 10, for a
smoke run):
  nearest K  "euc", K = 10, float64 and float32:
             100,000 reference points, 1,000 queries, d = 128, and
             200,000 reference points, 2,000 queries, d = 16;  faiss IndexFlatL2.search
  radius     "euc", float64, 100,000 reference points, 2,000 queries, d = 8, a radius at which
             a query has 50 reference points on average (from the pairs of 200 other points):
             scikit-learn NearestNeighbors(algorithm="brute", n_jobs=-1).radius_neighbors
             with sort_results=True, and faiss IndexFlatL2.range_search (squared radius)
  cosine     "cos", K = 10, float32 and float64, on unit vectors (Gaussian rows scaled to
             length 1), 100,000 reference points, 1,000 queries, d = 128: faiss IndexFlatIP

"ours" is the module's own call, yx.proxima(X, Y, code, None, k, radius, nargout=2): 1-based
float64 indices, K rows by queries, no conversion afterwards. The time of
yx.NearestNeighbors (kneighbors, radius_neighbors: 0-based int64 rows, one per query) is
printed beside it and kept in each row as "estimator_s". faiss has no float64 search: it
always runs on float32 copies of the points, made once outside the timing, as its indexes
are built (and scikit-learn's estimator fitted) outside the timing. faiss's range_search
returns each query's matches unsorted; ours and scikit-learn's are sorted by distance.

Before timing, the results are compared: ours equals a NumPy reference on the first queries
(float64 nearest K) and scikit-learn's brute radius sets exactly (asserted); against faiss,
the queries whose neighbour sets differ are counted and printed, with how many of them differ
only by points whose exact distances lie within float32 rounding of the K-th distance (or of
the radius). Each timing is the best of --repeat runs after one warm-up run, with a pause
between contestants; everything runs with all the cores it is given (faiss with its default
OpenMP threads). The ratio is the peer's time over ours (above 1: we are faster).
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402

import yx  # noqa: E402

faiss = benchlib.optional("faiss")

EPS32 = float(np.finfo(np.float32).eps)
CHECKED_QUERIES = 20  # the queries checked against NumPy


def settle():
    # Thread pools spin for a while after their last task; let them sleep before the next
    # contestant starts.
    time.sleep(0.5)


def timed(fn, repeat):
    settle()
    return benchlib.best_of(fn, repeat)


def show(title, t_ours, t_estimator, peers):
    """Prints one case and records a row per peer: (name, seconds) pairs."""
    print(f"{title}\n  {'yx.proxima':<40}{t_ours * 1e3:9.1f} ms")
    print(f"  {'(yx.NearestNeighbors)':<40}{t_estimator * 1e3:9.1f} ms")
    for name, t in peers:
        print(f"  {name:<40}{t * 1e3:9.1f} ms   ratio {t / t_ours:6.2f}")
        rec.add(title, t_ours, name, t, estimator_s=t_estimator)


# ---------------------------------------------------------------------------------------------
# Agreement


def exact_scores(X, y, rows, metric):
    """Squared Euclidean distances ("euc") or one minus inner products ("cos") in float64 of
    the reference points `rows` to the query y."""
    P = X[rows].astype(np.float64)
    y = y.astype(np.float64)
    return ((P - y) ** 2).sum(axis=1) if metric == "euc" else 1.0 - P @ y


def rounding(d, top, y, metric):
    """How far float32 arithmetic may move a score of `exact_scores`: the score is a sum of d
    terms of size up to |x|^2 + |y|^2, `top` the largest |x|^2 (1 for unit vectors)."""
    scale = 1.0 if metric == "cos" else top + float((y**2).sum())
    return d * EPS32 * scale


def compare_sets(X, Y, ours, theirs, metric, bound=None):
    """Queries whose neighbour sets differ, and how many of those differ only by points within
    float32 rounding of the boundary: the K-th score of the two sets together, or `bound` (a
    radius's score)."""
    differ = unexplained = 0
    top = float(np.einsum("ij,ij->i", X, X).max())
    for i, (a, b) in enumerate(zip(ours, theirs)):
        a, b = np.asarray(a, np.int64), np.asarray(b, np.int64)
        odd = np.setxor1d(a, b)
        if odd.size == 0:
            continue
        differ += 1
        union = np.union1d(a, b)
        scores = exact_scores(X, Y[i], union, metric)
        edge = bound if bound is not None else np.sort(scores)[len(a) - 1]
        odd_scores = scores[np.searchsorted(union, odd)]
        tol = rounding(X.shape[1], top, Y[i], metric)
        unexplained += bool(np.any(np.abs(odd_scores - edge) > tol))
    return differ, unexplained


def print_agreement(who, n, differ, unexplained):
    ties = differ - unexplained
    print(
        f"  check: {who}: {differ} of {n} queries differ"
        + (
            f" ({ties} within float32 rounding of the boundary, {unexplained} beyond it)"
            if differ
            else ""
        )
    )


def check_against_numpy(X, Y, D, I, k, metric):
    """Ours (float64) equals a NumPy reference on the first queries: the same indices in the
    same order (equal distances by index), distances to rounding."""
    for i in range(min(CHECKED_QUERIES, Y.shape[0])):
        scores = exact_scores(X, Y[i], slice(None), metric)
        order = np.argsort(scores, kind="stable")[:k]
        ref = np.sqrt(scores[order]) if metric == "euc" else scores[order]
        assert np.array_equal(I[:, i] - 1, order), f"query {i}: indices differ from NumPy"
        assert np.allclose(D[:, i], ref, rtol=1e-12, atol=1e-12), f"query {i}: distances"


# ---------------------------------------------------------------------------------------------
# Cases


def nearest_k(X, Y, k, metric, dtype, repeat):
    """One nearest-K case: X, Y float64 data; ours runs in `dtype`, faiss in float32."""
    n, d = X.shape
    Xo, Yo = X.astype(dtype), Y.astype(dtype)
    X32, Y32 = np.ascontiguousarray(X, np.float32), np.ascontiguousarray(Y, np.float32)
    ours = lambda: yx.proxima(Xo, Yo, metric, None, k, None, nargout=2)
    est = yx.NearestNeighbors(
        n_neighbors=k, metric="cosine" if metric == "cos" else "euclidean", n_jobs=-1
    ).fit(Xo)
    index = faiss.IndexFlatL2(d) if metric == "euc" else faiss.IndexFlatIP(d)
    index.add(X32)
    peer = f"faiss {type(index).__name__} float32"

    D, I = ours()
    if dtype == np.float64:
        check_against_numpy(X, Y, D, I, k, metric)
    mine = (I.T - 1).astype(np.int64)
    _, Ie = est.kneighbors(Yo)
    if metric == "euc":
        assert np.array_equal(Ie, mine), "yx.NearestNeighbors differs from yx.proxima"
    else:  # the estimator scales the rows to unit length again, which moves their last bits
        print_agreement(
            "yx.NearestNeighbors vs yx.proxima", Y.shape[0], *compare_sets(X, Y, mine, Ie, metric)
        )
    _, If = index.search(Y32, k)
    print_agreement(
        f"{np.dtype(dtype).name} ours vs {peer}", Y.shape[0], *compare_sets(X, Y, mine, If, metric)
    )

    data = "unit vectors" if metric == "cos" else "uniform"
    title = (
        f"nearest-K {metric} {np.dtype(dtype).name} {n} ref, {Y.shape[0]} queries, d={d}, "
        f"K={k}, {data}"
    )
    show(
        title,
        timed(ours, repeat),
        timed(lambda: est.kneighbors(Yo), repeat),
        [(peer, timed(lambda: index.search(Y32, k), repeat))],
    )


def radius_for(X, sample, matches):
    """The radius at which a point of `sample` has `matches` points of X within it on average,
    rounded to 4 significant digits (to print it exactly)."""
    D = cdist(sample, X).ravel()
    q = matches * sample.shape[0]
    near = np.partition(D, [q - 1, q])[[q - 1, q]]
    # Halfway between two sample distances and rounded: a point of the timed queries lying on
    # the radius, where float rounding could decide, is unlikely (the check against
    # scikit-learn's sets would show one).
    return float(f"{near.mean():.4g}")


def radius(nx, ny, d, matches, repeat, rng):
    X = rng.random((nx, d))
    Y = rng.random((ny, d))
    r = radius_for(X, rng.random((200, d)), matches)
    X32, Y32 = np.ascontiguousarray(X, np.float32), np.ascontiguousarray(Y, np.float32)
    ours = lambda: yx.proxima(X, Y, "euc", None, None, r, nargout=2)
    est = yx.NearestNeighbors(radius=r, n_jobs=-1).fit(X)
    sk = NearestNeighbors(radius=r, algorithm="brute", n_jobs=-1).fit(X)
    index = faiss.IndexFlatL2(d)
    index.add(X32)

    D, I = ours()
    mine = [(i.ravel() - 1).astype(np.int64) for i in I]
    Ds, Is = sk.radius_neighbors(Y, sort_results=True)
    for i in range(ny):
        order = np.argsort(Is[i])
        assert np.array_equal(np.sort(mine[i]), Is[i][order]), f"query {i}: not sklearn's set"
        by_index = D[i].ravel()[np.argsort(mine[i])]
        assert np.allclose(by_index, Ds[i][order], rtol=1e-9), f"query {i}: distances"
    _, Ie = est.radius_neighbors(Y, sort_results=True)
    assert all(np.array_equal(a, b) for a, b in zip(Ie, mine)), "yx.NearestNeighbors differs"
    lims, _, If = index.range_search(Y32, r * r)
    theirs = [If[lims[i] : lims[i + 1]] for i in range(ny)]
    print(f"  check: ours equals sklearn brute on all {ny} radius sets")
    print_agreement(
        "float64 ours vs faiss range_search float32",
        ny,
        *compare_sets(X, Y, mine, theirs, "euc", bound=r * r),
    )

    mean = np.mean([i.size for i in mine])
    title = (
        f"radius euc float64 {nx} ref, {ny} queries, d={d}, r={r:g}, "
        f"{mean:.1f} matches per query on average, uniform"
    )
    show(
        title,
        timed(ours, repeat),
        timed(lambda: est.radius_neighbors(Y, sort_results=True), repeat),
        [
            (
                "sklearn radius_neighbors brute sorted",
                timed(lambda: sk.radius_neighbors(Y, sort_results=True), repeat),
            ),
            (
                "faiss IndexFlatL2.range_search float32",
                timed(lambda: index.range_search(Y32, r * r), repeat),
            ),
        ],
    )


def unit_rows(n, d, rng):
    G = rng.standard_normal((n, d))
    return G / np.linalg.norm(G, axis=1, keepdims=True)


def print_summary():
    print("\nsummary (ratio = peer time / yx.proxima time)")
    print(f"  {'case':<100}{'yx ms':>9}  {'peer':<42}{'peer ms':>9}{'ratio':>8}")
    for row in rec.rows:
        print(
            f"  {row['case']:<100}{row['ours_s'] * 1e3:9.1f}  {row['peer']:<42}"
            f"{row['peer_s'] * 1e3:9.1f}{row['ratio']:8.2f}"
        )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    args = ap.parse_args()
    if faiss is None:
        print("faiss is not installed (pip install faiss-cpu): skipped, nothing to compare")
        return
    quick = args.quick or benchlib.QUICK
    scale = 10 if quick else 1
    repeat = 1 if quick else args.repeat
    print(
        f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable; yx threads "
        f"{yx.get_num_threads()}, faiss {faiss.__version__} OpenMP threads "
        f"{faiss.omp_get_max_threads()}"
    )
    rng = np.random.default_rng(0)
    for nx, ny, d in ((100_000, 1_000, 128), (200_000, 2_000, 16)):
        X, Y = rng.random((nx // scale, d)), rng.random((ny // scale, d))
        for dtype in (np.float64, np.float32):
            nearest_k(X, Y, 10, "euc", dtype, repeat)
    radius(100_000 // scale, 2_000 // scale, 8, 50, repeat, rng)
    X, Y = unit_rows(100_000 // scale, 128, rng), unit_rows(1_000 // scale, 128, rng)
    for dtype in (np.float32, np.float64):
        nearest_k(X, Y, 10, "cos", dtype, repeat)
    print_summary()


if __name__ == "__main__":
    main()
