"""yx.dask on local worker processes against the single yx call on the whole problem.

    PYTHONPATH=<build>/python python3 bench/bench_dask.py [--workers N] [--repeat N] [--quick]
        [--rolling-only]

Cases (--quick shrinks them for a smoke run):
  nearest K  "euc", float64, 400,000 reference points in 8 shards, 8,000 queries in 4 chunks,
             d = 16, K = 10
  all pairs  "cit", float64, 20,000 by 4,000 points in 4 by 2 blocks, d = 16
  radius     "euc", float64, 200,000 reference points in 8 shards, 4,000 queries in 4 chunks,
             d = 8, about 50 matches per query
  rollmid    float64 signal of 8,000,000 values in 8 blocks, K = 101, "omitnan"

One more case runs on the local threads only: yx.dask.rolling_median of 10**8 float64 values in
blocks of 10**7 (window 101, nan_policy="omit") against yx.rolling_median(..., workers=-1) in
memory, computed to a NumPy array (Dask then joins the blocks in one thread) and stored into
one made beforehand (da.store, each block written by its own task); the three take turns and
each keeps its best of --repeat rounds.

Each case runs three ways: the single call, yx.dask on the local threads (the default Dask
scheduler, in this process) and yx.dask on a distributed LocalCluster of N single-threaded worker
processes bound to 127.0.0.1, with the inputs already on the workers and the result gathered
back into this process. The overhead ratio
is the Dask time over the single call's (1 = no cost for splitting; below 1 it gains). Every
Dask result is checked to equal the single call's bit for bit before it is timed. Each timing is
the best of --repeat runs after one warm-up run. proxima's single call and each worker's calls
run on all cores through the task library, so the workers share the machine's cores.
"""

import argparse
import logging
import os
import sys
import time
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import dask
import dask.array as da
import distributed
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

rec = benchlib.Recorder.from_argv()  # type: ignore[no-untyped-call]

import yx  # noqa: E402
import yx.dask as yd  # noqa: E402


def blocks(x: np.ndarray, chunks: Any) -> da.Array:
    out: da.Array = da.from_array(x, chunks=chunks)  # type: ignore[no-untyped-call]
    return out


def same(a: Any, b: Any) -> bool:
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.shape == b.shape
        and a.dtype == b.dtype
        and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
    )


Case = tuple[str, Callable[[], Any], Callable[[], tuple[Any, ...]], Callable[..., tuple[Any, ...]]]


def cases(quick: bool) -> Iterator[Case]:
    """(name, single call, the inputs as Dask arrays, the yx.dask call on such inputs)."""
    rng = np.random.default_rng(0)
    s = 10 if quick else 1

    def rows(X: np.ndarray, parts: int) -> da.Array:
        return blocks(X, (-(-len(X) // parts), X.shape[1]))

    XA, XB = rng.random((400_000 // s, 16)), rng.random((8_000 // s, 16))
    yield (
        f"nearest K euc {len(XA)}x{len(XB)} d=16 K=10",
        lambda: yx.proxima(XA, XB, "euc", None, 10, nargout=2),
        lambda: (rows(XA, 8), rows(XB, 4)),
        lambda A, B: yd.proxima(A, B, "euc", None, 10, nargout=2),
    )

    XA2, XB2 = rng.random((20_000 // s, 16)), rng.random((4_000 // s, 16))
    yield (
        f"all pairs cit {len(XA2)}x{len(XB2)} d=16",
        lambda: yx.proxima(XA2, XB2, "cit"),
        lambda: (rows(XA2, 4), rows(XB2, 2)),
        lambda A, B: (yd.proxima(A, B, "cit"),),
    )

    XA3, XB3 = rng.random((200_000 // s, 8)), rng.random((4_000 // s, 8))
    r = 0.235 * s ** (1 / 8)  # about 50 points of XA in each query's ball
    yield (
        f"radius euc {len(XA3)}x{len(XB3)} d=8",
        lambda: yx.proxima(XA3, XB3, "euc", None, None, r, nargout=2),
        lambda: (rows(XA3, 8), rows(XB3, 4)),
        lambda A, B: yd.proxima(A, B, "euc", None, None, r, nargout=2),
    )

    x = rng.standard_normal(8_000_000 // s)
    x[rng.random(x.size) < 0.01] = np.nan
    yield (
        f"rollmid {x.size} K=101 omitnan",
        lambda: yx.rollmid(x, 101, "omitnan"),
        lambda: (blocks(x, -(-x.size // 8)),),
        lambda X: (yd.rollmid(X, 101, "omitnan"),),
    )


def rolling_median_row(quick: bool, repeat: int) -> None:
    n = 10**8 // (100 if quick else 1)
    x = np.random.default_rng(1).standard_normal(n)
    x[::997] = np.nan
    X = blocks(x, n // 10)
    out = np.empty_like(x)

    def memory() -> np.ndarray:
        out: np.ndarray = yx.rolling_median(x, 101, nan_policy="omit", workers=-1)
        return out

    def computed() -> np.ndarray:
        lazy = yd.rolling_median(X, 101, nan_policy="omit")
        out: np.ndarray = lazy.compute(scheduler="threads")  # type: ignore[no-untyped-call]
        return out

    def stored() -> np.ndarray:
        lazy = yd.rolling_median(X, 101, nan_policy="omit")
        da.store(lazy, out, lock=False, scheduler="threads")
        return out

    expected = memory()
    for run in (computed, stored):
        if not same(expected, run()):
            raise SystemExit(f"rolling_median: {run.__name__} differs from the in-memory call")
    # The three take turns, so that a change in the machine's load between them (it is shared)
    # reaches them all alike.
    runs = {"memory": memory, "compute()": computed, "da.store": stored}
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(max(1, repeat)):
        for how, run in runs.items():
            start = time.perf_counter()
            run()
            best[how] = min(best[how], time.perf_counter() - start)
    t_memory = best.pop("memory")
    name = f"rolling_median {n} in 10 blocks window=101 omit"
    for how, t in best.items():
        print(f"{name} {how:10} dask {t:.3f} s, workers=-1 {t_memory:.3f} s: {t_memory / t:.2f}x")
        rec.add(f"{name}, yx.dask on local threads, {how}", t, "workers=-1 in memory", t_memory)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rolling-only", action="store_true", help="the rolling_median row only")
    args = parser.parse_args()
    quick = args.quick or benchlib.QUICK
    rolling_median_row(quick, args.repeat)
    if args.rolling_only:
        return

    cluster = distributed.LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=args.workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    client = distributed.Client(cluster)  # type: ignore[no-untyped-call]
    try:
        print(
            f"{'case':44} {'single s':>9} {'threads s':>10} {'ratio':>6} "
            f"{f'{args.workers} workers s':>12} {'ratio':>6}"
        )
        for name, single, inputs, build in cases(quick):
            local = inputs()
            # On the cluster the inputs live on the workers already, as data that outgrows one
            # machine would; the timing covers the computation and gathering the result.
            with warnings.catch_warnings():  # shipping the inputs once is not timed
                warnings.simplefilter("ignore", UserWarning)
                remote = client.persist(inputs())  # type: ignore[no-untyped-call]
                distributed.wait(remote)  # type: ignore[no-untyped-call]

            def on_threads() -> tuple[Any, ...]:
                out: tuple[Any, ...] = dask.compute(  # type: ignore[attr-defined,no-untyped-call]
                    *build(*local), scheduler="threads"
                )
                return out

            def on_cluster() -> tuple[Any, ...]:
                futures = client.compute(list(build(*remote)))  # type: ignore[no-untyped-call]
                return tuple(f.result(timeout=600) for f in futures)

            expected = single()
            expected = expected if isinstance(expected, tuple) else (expected,)
            for run in (on_threads, on_cluster):
                if not same(expected, run()):
                    raise SystemExit(f"{name}: {run.__name__} differs from the single call")
            t_single = benchlib.best_of(single, args.repeat)
            t_threads = benchlib.best_of(on_threads, args.repeat)
            t_cluster = benchlib.best_of(on_cluster, args.repeat)
            print(
                f"{name:44} {t_single:9.3f} {t_threads:10.3f} {t_threads / t_single:6.2f} "
                f"{t_cluster:12.3f} {t_cluster / t_single:6.2f}"
            )
            rec.add(f"{name}, yx.dask on local threads", t_threads, "single yx call", t_single)
            rec.add(
                f"{name}, yx.dask on {args.workers} local workers",
                t_cluster,
                "single yx call",
                t_single,
            )
        print("ratio: Dask time over the single call's (the overhead ratio)")
    finally:
        client.close()  # type: ignore[no-untyped-call]
        cluster.close()


if __name__ == "__main__":
    main()
