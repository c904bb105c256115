"""proxima's city block, Minkowski, Chebychev, Hamming and Jaccard distances against scipy and
scikit-learn, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_proxima_lp.py [--repeat N] [--quick]

Cases, float64, 2,000 reference points and 2,000 queries (400 each with --quick):
  all pairs  "cit", "che", "min" (p = 3) with d = 32 and "ham", "jac" with d = 64 on 0/1 data:
             scipy cdist
  nearest K  the same data, K = 10: sklearn NearestNeighbors(algorithm="brute", n_jobs=-1)
  radius     the same data, a radius of about 20 matches per query:
             sklearn radius_neighbors(sort_results=True), brute algorithm

Each timing is the best of --repeat runs after one warm-up run; the ratio is the rival's time
over ours (above 1: we are faster). The rivals run with all their threads.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import os  # noqa: E402

import numpy as np  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402

import yx  # noqa: E402

# code: (scipy / sklearn metric, its keyword arguments, d, 0/1 data)
FAMILIES = {
    "cit": ("cityblock", {}, 32, False),
    "che": ("chebyshev", {}, 32, False),
    "min": ("minkowski", {"p": 3.0}, 32, False),
    "ham": ("hamming", {}, 64, True),
    "jac": ("jaccard", {}, 64, True),
}


def points(n, d, binary, rng):
    if binary:
        return (rng.random((n, d)) < 0.5).astype(np.float64)
    return rng.random((n, d))


def call(X, Y, code, k=None, radius=None, nargout=2):
    arg = FAMILIES[code][1].get("p")
    return yx.call("proxima", X.T, Y.T, code, arg, k, radius, nargout=nargout)


def line(case, ours, peer, peer_fn, repeat):
    t_ours = benchlib.best_of(ours, repeat)
    t_peer = benchlib.best_of(peer_fn, repeat)
    row = rec.add(case, t_ours, peer, t_peer)
    print(
        f"{case:<44} ours {t_ours * 1e3:8.1f} ms   {peer:<26} {t_peer * 1e3:8.1f} ms"
        f"   ratio {row['ratio']:6.1f}"
    )


def family(code, n, k, matches, repeat, rng):
    metric, kw, d, binary = FAMILIES[code]
    X = points(n, d, binary, rng)
    Y = points(n, d, binary, rng)
    # sklearn's Jaccard takes boolean data
    Xs, Ys = (X.astype(bool), Y.astype(bool)) if code == "jac" else (X, Y)
    ref = cdist(X, Y, metric, **kw)
    D = call(X, Y, code, nargout=1)[0]
    assert np.allclose(D, ref, rtol=1e-12, atol=0), code
    what = f"{code} {n}x{n} d={d} float64"
    # One output: the second of all pairs is a matrix of zeros that scipy does not make.
    line(
        f"{what} all pairs",
        lambda: call(X, Y, code, nargout=1),
        "scipy cdist",
        lambda: cdist(X, Y, metric, **kw),
        repeat,
    )

    nn = NearestNeighbors(
        n_neighbors=k,
        radius=1.0,
        algorithm="brute",
        metric=metric,
        metric_params=kw or None,
        n_jobs=-1,
    ).fit(Xs)
    line(
        f"{what} nearest K={k}",
        lambda: call(X, Y, code, k=k),
        "sklearn brute kneighbors",
        lambda: nn.kneighbors(Ys),
        repeat,
    )

    r = float(np.median(np.sort(ref, axis=0)[matches - 1]))
    Dr = call(X, Y, code, radius=r)[0]
    mean = np.mean([c.size for c in Dr])
    line(
        f"{what} radius ({mean:.0f} per query)",
        lambda: call(X, Y, code, radius=r),
        "sklearn brute radius",
        lambda: nn.radius_neighbors(Ys, radius=r, sort_results=True),
        repeat,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    ap.add_argument("--only", choices=sorted(FAMILIES), action="append")
    args = ap.parse_args()
    quick = args.quick or benchlib.QUICK
    n = 400 if quick else 2000
    repeat = 1 if quick else args.repeat
    rng = np.random.default_rng(0)
    print(f"{os.cpu_count()} cores")
    for code in args.only or FAMILIES:
        family(code, n, 10, 20, repeat, rng)


if __name__ == "__main__":
    main()
