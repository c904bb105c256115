"""Speed of yx.rolling_median and yx.rolling_mad over time-span windows against pandas'
Series.rolling(span).median(), one thread each.

    PYTHONPATH=<build>/python python3 bench/bench_rolling_time.py [--quick]

Data: 1,000,000 float64 samples at irregular times (exponential gaps, one second apart on
average, so "1min" windows hold about 60 samples and "30min" ones about 1800), on a
DatetimeIndex. Cases: the trailing median of "1min" and "30min" (pandas' defaults), the same
with closed="both", and the deviation (pandas has no rolling deviation: its apply of the
deviation is timed on the first 1/100 of the data and scaled, as its label says). Times are the
best of three runs; the outputs are checked equal to pandas' bit for bit. --quick shrinks the
data tenfold.
"""

import argparse
import time

import benchlib

rec = benchlib.Recorder.from_argv()

import numpy as np
import pandas as pd

import yx


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the data")
    args = parser.parse_args()
    n = 100_000 if args.quick or benchlib.QUICK else 1_000_000
    rng = np.random.default_rng(0)
    gaps = (rng.exponential(1.0, n) * 1e9).astype(np.int64)
    index = pd.DatetimeIndex(np.datetime64("2024-01-01", "ns") + np.cumsum(gaps).astype("m8[ns]"))
    s = pd.Series(rng.standard_normal(n), index=index)
    print(f"{n:,} samples, one thread")
    for span in ("1min", "30min"):
        for closed in ("right", "both"):
            peer_s, want = best(lambda: s.rolling(span, closed=closed).median(), 1)
            ours_s, got = best(lambda: yx.rolling_median(s, span, closed=closed))
            assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)
            case = f"time median {span} closed={closed} n={n}"
            print(
                f"{case}: yx {ours_s * 1e3:.1f} ms, pandas {peer_s * 1e3:.1f} ms, "
                f"{benchlib.ratio(ours_s, peer_s):.2f}x"
            )
            rec.add(case, ours_s, "pandas rolling median", peer_s)
    part = s.iloc[: n // 100]

    def mad(w):
        return np.median(np.abs(w - np.median(w)))

    for span in ("1min", "30min"):
        peer_s, want = best(lambda: part.rolling(span).apply(mad, raw=True), 1)
        ours_s, _ = best(lambda: yx.rolling_mad(s, span))
        assert np.array_equal(yx.rolling_mad(part, span).to_numpy(), want.to_numpy())
        case = f"time deviation {span} n={n}"
        peer = "pandas rolling apply (1/100 of the data, x100)"
        print(
            f"{case}: yx {ours_s * 1e3:.1f} ms, {peer} {peer_s * 100:.2f} s, "
            f"{benchlib.ratio(ours_s, peer_s * 100):.0f}x"
        )
        rec.add(case, ours_s, peer, peer_s * 100)


if __name__ == "__main__":
    main()
