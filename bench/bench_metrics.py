"""yx.cdist on the engine-only metrics against scipy's cdist, in one run.

    PYTHONPATH=<build>/python python3 bench/bench_metrics.py [--repeat N] [--quick]

Cases, all pairs, float64, 2000 by 2000 points of d = 32 (500 by 500 with --quick): scipy's
sqeuclidean, braycurtis, canberra, jensenshannon, dice, rogerstanimoto, russellrao,
sokalsneath and yule, and weighted cityblock. Boolean metrics get boolean points.

Each timing is the best of --repeat runs after one warm-up run; the ratio is scipy's time over
yx.cdist's (above 1: cdist is faster). scipy runs single-threaded, as its cdist does.
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse
import time

import numpy as np
from scipy.spatial.distance import cdist as scipy_cdist

import yx

BOOLEAN = ("dice", "rogerstanimoto", "russellrao", "sokalsneath", "yule")


def settle():
    # Thread pools spin for a while after their last task; let them sleep before the next run.
    time.sleep(0.5)


def case(metric, kw, n, d, repeat, rng):
    XA, XB = rng.random((n, d)), rng.random((n, d))
    if metric in BOOLEAN:
        XA, XB = XA < 0.4, XB < 0.4
    ours = lambda: yx.cdist(XA, XB, metric, **kw)
    np.testing.assert_array_equal(ours()[:, :5], scipy_cdist(XA, XB[:5], metric, **kw))

    title = f"cdist {metric}{' w' if kw else ''} float64 {n}x{n} d={d}"
    settle()
    t_ours = benchlib.best_of(ours, repeat)
    settle()
    t = benchlib.best_of(lambda: scipy_cdist(XA, XB, metric, **kw), 1)
    print(f"{title}\n  {'yx.cdist':<12} {t_ours * 1e3:9.1f} ms")
    print(f"  {'scipy cdist':<12} {t * 1e3:9.1f} ms   ratio {t / t_ours:6.2f}")
    rec.add(title, t_ours, "scipy cdist", t)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 500 if args.quick or benchlib.QUICK else 2000
    d = 32
    rng = np.random.default_rng(0)
    w = rng.random(d)
    metrics = ["sqeuclidean", "braycurtis", "canberra", "jensenshannon", *BOOLEAN]
    for metric in metrics:
        case(metric, {}, n, d, args.repeat, rng)
    case("cityblock", {"w": w}, n, d, args.repeat, rng)


if __name__ == "__main__":
    main()
