"""yx.dask.NearestNeighbors on the local threads against the single in-memory yx.NearestNeighbors.

    PYTHONPATH=<build>/python python3 bench/bench_dask_knn.py [--rows N] [--chunk N] [--repeat N]
                                                             [--quick]

The case: N (default 10,000,000) float32 reference points of 16 coordinates, fitted once in
row chunks of --chunk (default 2,000,000) rows, 10,000 NumPy queries, K = 10. The timing is one
`kneighbors` of the fitted estimators (the fit, done once, is not timed): the single one's on
all cores, the Dask one's on the default local threaded scheduler, where each block's search
runs on all cores too. The ratio is the Dask time over the single one's (1 = no cost for
splitting). The Dask results are checked to equal the single estimator's bit for bit before
they are timed. --quick shrinks the reference points tenfold.
"""

import argparse
import os
import sys
import time

import dask
import dask.array as da
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

rec = benchlib.Recorder.from_argv()

import yx  # noqa: E402
import yx.dask as yd  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--chunk", type=int, default=2_000_000)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    quick = args.quick or benchlib.QUICK
    n, chunk = (args.rows // 10, args.chunk // 10) if quick else (args.rows, args.chunk)

    rng = np.random.default_rng(0)
    X = rng.random((n, 16), dtype=np.float32)
    Q = rng.random((args.queries, 16), dtype=np.float32)

    start = time.perf_counter()
    single = yx.NearestNeighbors(n_neighbors=10).fit(X)
    t_fit_single = time.perf_counter() - start
    with dask.config.set(scheduler="threads"):
        start = time.perf_counter()
        blocked = yd.NearestNeighbors(n_neighbors=10).fit(da.from_array(X, chunks=(chunk, 16)))
        t_fit_dask = time.perf_counter() - start

        expected = single.kneighbors(Q)
        got = blocked.kneighbors(Q)
        for e, g in zip(expected, got):
            if e.dtype != g.dtype or e.shape != g.shape or e.tobytes() != g.tobytes():
                raise SystemExit("yx.dask.NearestNeighbors differs from yx.NearestNeighbors")

        # Taken in turns, so that a load that comes and goes on a shared machine weighs on
        # both alike; the best of each.
        t_single = t_dask = float("inf")
        for _ in range(args.repeat):
            t_single = min(t_single, benchlib.best_of(lambda: single.kneighbors(Q), 1, 0))
            t_dask = min(t_dask, benchlib.best_of(lambda: blocked.kneighbors(Q), 1, 0))

    name = f"kneighbors {n}x16 float32 in chunks of {chunk}, {len(Q)} queries, K=10"
    print(f"{'case':66} {'single s':>9} {'dask s':>8} {'ratio':>6}")
    print(f"{name:66} {t_single:9.3f} {t_dask:8.3f} {t_dask / t_single:6.2f}")
    print(f"{'fit (once, not in the ratio)':66} {t_fit_single:9.3f} {t_fit_dask:8.3f}")
    print("ratio: Dask time over the single estimator's (the overhead ratio)")
    rec.add(f"{name}, yx.dask on local threads", t_dask, "single yx.NearestNeighbors", t_single)


if __name__ == "__main__":
    main()
