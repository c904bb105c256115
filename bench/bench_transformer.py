"""yx.KNeighborsTransformer against scikit-learn's in a Pipeline that feeds TSNE, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_transformer.py [--repeat N] [--quick] [--tsne]

Case: 20,000 points of d = 64, float64, Euclidean, n_neighbors = 91 (what TSNE's default
perplexity of 30 asks for: 3 * 30 + 1, as in scikit-learn's example of such a pipeline). The
timing is the transformer's fit_transform, the neighbour step of
Pipeline([transformer, TSNE(metric="precomputed")]), the best of --repeat runs after one warm-up
run, both with n_jobs=-1; the ratio is scikit-learn's time over ours (above 1: we are faster).
--tsne also runs the whole pipeline once with each transformer (TSNE itself takes minutes at
this size, so it is off by default). --quick: 2,000 points, one repeat.
The machine may be shared: compare ratios, not times.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.manifold import TSNE  # noqa: E402
from sklearn.neighbors import KNeighborsTransformer  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402

import yx  # noqa: E402


def settle() -> None:
    # Thread pools spin for a while after their last task; let them sleep before the next
    # contestant starts.
    time.sleep(0.5)


def neighbour_step(n: int, d: int, k: int, repeat: int, tsne: bool) -> None:
    X = np.random.default_rng(0).random((n, d))
    ours = yx.KNeighborsTransformer(n_neighbors=k, n_jobs=-1)
    theirs = KNeighborsTransformer(n_neighbors=k, algorithm="brute", n_jobs=-1)
    A, B = ours.fit_transform(X), theirs.fit_transform(X)
    assert np.array_equal(A.indices, B.indices) and np.array_equal(A.indptr, B.indptr)
    assert np.allclose(
        A.data, B.data, rtol=1e-9, atol=1e-6
    )  # scikit-learn's self-distance is not 0

    title = f"KNeighborsTransformer.fit_transform euclidean float64 {n} x {d}, n_neighbors={k}"
    settle()
    t_ours = benchlib.best_of(lambda: ours.fit_transform(X), repeat)
    settle()
    t_theirs = benchlib.best_of(lambda: theirs.fit_transform(X), repeat)
    print(
        f"{title}\n  {'yx':<14}{t_ours * 1e3:9.1f} ms\n"
        f"  {'sklearn brute':<14}{t_theirs * 1e3:9.1f} ms   ratio {t_theirs / t_ours:6.1f}"
    )
    rec.add(title, t_ours, "sklearn KNeighborsTransformer brute", t_theirs)
    if not tsne:
        return
    for name, step in (("yx", ours), ("sklearn", theirs)):
        pipe = make_pipeline(step, TSNE(metric="precomputed", init="random", random_state=0))
        start = time.perf_counter()
        pipe.fit_transform(X)
        print(f"  whole pipeline with the {name} transformer: {time.perf_counter() - start:.1f} s")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (smoke run)")
    ap.add_argument("--tsne", action="store_true", help="run the whole pipeline once as well")
    args = ap.parse_args()
    quick = args.quick or benchlib.QUICK
    print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable")
    neighbour_step(2_000 if quick else 20_000, 64, 91, 1 if quick else args.repeat, args.tsne)


if __name__ == "__main__":
    main()
