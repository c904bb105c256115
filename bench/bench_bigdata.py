"""A nearest-K search of a float32 reference larger than the memory a run may take: the points
are written to a .npy in pieces, fitted by yx.NearestNeighbors as a memory map and searched,
then searched by the command line; the peak anonymous resident memory (RssAnon, what the page
cache does not count) of each run is sampled by a thread.

    PYTHONPATH=build/python python3 bench/bench_bigdata.py [--gigabytes 20] [--folder /tmp]

The file is deleted at the end, also when a run fails.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np


def rss_anon_mib(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Peak:
    """The largest RssAnon of a process while the block runs, sampled every 20 ms."""

    def __init__(self, pid="self"):
        self.pid, self.peak, self._done = pid, 0.0, threading.Event()

    def _sample(self):
        while not self._done.wait(0.02):
            try:
                self.peak = max(self.peak, rss_anon_mib(self.pid))
            except OSError:
                return

    def __enter__(self):
        self.peak = rss_anon_mib(self.pid)
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def write_points(path, n, d, seed=0):
    out = np.lib.format.open_memmap(path, "w+", np.float32, (n, d))
    rng = np.random.default_rng(seed)
    step = max(1, (1 << 26) // d)
    for a in range(0, n, step):
        b = min(n, a + step)
        out[a:b] = rng.standard_normal((b - a, d), dtype=np.float32)
    out.flush()
    del out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gigabytes", type=float, default=20.0)
    parser.add_argument("--d", type=int, default=16)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    args = parser.parse_args()
    d = args.d
    n = int(args.gigabytes * 2**30) // (4 * d)
    folder = tempfile.mkdtemp(dir=args.folder, prefix="yx-bigdata-")
    ref, qs, out = (os.path.join(folder, f) for f in ("ref.npy", "q.npy", "knn.npz"))
    try:
        t = time.perf_counter()
        write_points(ref, n, d)
        print(
            f"reference: {n} x {d} float32, {os.path.getsize(ref) / 2**30:.1f} GiB, "
            f"written in {time.perf_counter() - t:.0f} s",
            flush=True,
        )
        Q = np.random.default_rng(1).standard_normal((args.queries, d), dtype=np.float32)
        np.save(qs, Q)

        import yx

        base = rss_anon_mib()
        with Peak() as peak:
            t = time.perf_counter()
            X = np.load(ref, mmap_mode="r")
            nn = yx.NearestNeighbors(n_neighbors=args.k).fit(X)
            fitted = time.perf_counter() - t
            D, I = nn.kneighbors(Q)
            searched = time.perf_counter() - t - fitted
        print(
            f"NearestNeighbors: fit {fitted:.1f} s, kneighbors of {args.queries} queries "
            f"{searched:.1f} s, peak RssAnon {peak.peak:.0f} MiB ({peak.peak - base:.0f} "
            "above the process before the fit)",
            flush=True,
        )

        command = [
            sys.executable,
            "-m",
            "yx",
            "proxima",
            ref,
            qs,
            "-m",
            "euc",
            "--k",
            str(args.k),
            "--chunk",
            str(args.queries),
            "-q",
            "-o",
            out,
        ]
        t = time.perf_counter()
        run = subprocess.Popen(command)
        with Peak(run.pid) as peak:
            status = run.wait()
        took = time.perf_counter() - t
        got = np.load(out)
        same = np.array_equal(got["D"].T, D) and np.array_equal(got["I"].T - 1, I)
        print(
            f"command line: exit {status}, {took:.1f} s, peak RssAnon {peak.peak:.0f} MiB, "
            f"results equal to the estimator's: {same}",
            flush=True,
        )
    finally:
        for f in (ref, qs, out):
            if os.path.exists(f):
                os.remove(f)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
