"""yx.cdist against the module call it makes and against scipy's cdist, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_cdist.py [--repeat N] [--quick]

Cases, float64, 4000 by 4000 points (1000 by 1000 with --quick):
  euclidean d = 32, cosine d = 64, cityblock d = 32

Each timing is the best of --repeat runs after one warm-up run; the ratio is the peer's time
over yx.cdist's (above 1: cdist is faster). Against the raw yx.proxima call on points prepared
beforehand, a ratio near 1 says what cdist's own work costs (names, parameters, the points'
preparation and checks); scipy runs single-threaded, as its cdist does.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse
import time

import numpy as np
from scipy.spatial.distance import cdist as scipy_cdist

import yx
from yx._metrics import module_metric


def settle():
    # Thread pools spin for a while after their last task; let them sleep before the next run.
    time.sleep(0.5)


def case(metric, n, d, repeat, rng):
    XA, XB = rng.random((n, d)), rng.random((n, d))
    found = module_metric(metric, dtype=np.float64, d=d)
    A, B = found.points(XA), found.points(XB)
    ours = lambda: yx.cdist(XA, XB, metric)
    raw = lambda: yx.proxima(B, A, found.code, found.arg)  # the call cdist makes
    rtol = 0 if metric != "cosine" else 1e-12
    np.testing.assert_allclose(ours()[:, :5], scipy_cdist(XA, XB[:5], metric), rtol=rtol)

    title = f"cdist {metric} float64 {n}x{n} d={d}"
    settle()
    t_ours = benchlib.best_of(ours, repeat)
    print(f"{title}\n  {'yx.cdist':<18} {t_ours * 1e3:9.1f} ms")
    for name, fn, runs in [
        ("yx.proxima call", raw, repeat),
        ("scipy cdist", lambda: scipy_cdist(XA, XB, metric), 1),
    ]:
        settle()
        t = benchlib.best_of(fn, runs)
        print(f"  {name:<18} {t * 1e3:9.1f} ms   ratio {t / t_ours:6.2f}")
        rec.add(title, t_ours, name, t)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 1000 if args.quick or benchlib.QUICK else 4000
    rng = np.random.default_rng(0)
    for metric, d in [("euclidean", 32), ("cosine", 64), ("cityblock", 32)]:
        case(metric, n, d, args.repeat, rng)


if __name__ == "__main__":
    main()
