"""Shared helpers of the benchmark scripts: timing, and the rows that bench/run_all.py collects.

A script records each comparison it prints as one row:

    {"case": "euc all pairs 4000x4000 d=64 float64", "ours_s": 0.012, "peer": "scipy cdist",
     "peer_s": 0.051, "ratio": 4.25}

where `ours_s` and `peer_s` are the seconds of one run of yx and of the peer, and `ratio` is
peer_s / ours_s (above 1: yx is faster). Given `--json PATH`, the script writes its list of rows
there as JSON. Two lines bring a script into the report:

    import benchlib; rec = benchlib.Recorder.from_argv()   # at the top, before argparse
    rec.add(case, ours_s, "pandas rolling", peer_s)         # wherever a ratio is printed
"""

import atexit
import importlib
import json
import math
import os
import sys
import time

# bench/run_all.py --quick sets this; scripts may use it to pick smaller sizes.
QUICK = os.environ.get("YX_BENCH_QUICK") == "1"

# YX_BENCH_DIGEST=PATH appends one line per yx call to PATH: the function and a digest of its
# outputs' dtypes, shapes and bits. Two builds run over the same scripts then compare output by
# output (`diff`), on exactly the data the benchmarks time.
DIGEST = os.environ.get("YX_BENCH_DIGEST")


def _digest(value, h):
    import numpy as np

    if isinstance(value, (list, tuple)):
        h.update(b"[%d" % len(value))
        for v in value:
            _digest(v, h)
        h.update(b"]")
    elif isinstance(value, np.ndarray):
        h.update(f"{value.dtype.str}{value.shape}".encode())
        h.update(value.tobytes(order="F"))
    else:
        h.update(repr(value).encode())


def _record_outputs():
    import hashlib

    try:
        import yx
    except ImportError:  # bench/run_all.py itself: only its scripts call yx
        return
    last = [None]

    def wrap(name, fn):
        def recorded(*args, **kwargs):
            out = fn(*args, **kwargs)
            h = hashlib.sha1()
            _digest(out, h)
            line = f"{name} {h.hexdigest()}\n"
            if line != last[0]:  # the repeats of one timing loop count once
                last[0] = line
                with open(DIGEST, "a") as f:
                    f.write(line)
            return out

        recorded.__wrapped__ = fn
        return recorded

    for name in ("call", "proxima", "rollmid"):
        setattr(yx, name, wrap(name, getattr(yx, name)))


if DIGEST:
    _record_outputs()


def best_of(fn, repeat=5, warmup=1):
    """Seconds of the fastest of `repeat` calls of fn(), after `warmup` untimed calls."""
    for _ in range(warmup):
        fn()
    best = math.inf
    for _ in range(max(1, repeat)):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def optional(name):
    """The module `name`, or None where it is not installed (its rows are then left out)."""
    try:
        return importlib.import_module(name)
    except ImportError:  # pragma: no cover
        return None


def ratio(ours_s, peer_s):
    """peer_s / ours_s; inf when ours took no measurable time."""
    return peer_s / ours_s if ours_s > 0 else math.inf


def take_json_option(argv):
    """Removes `--json PATH` or `--json=PATH` from argv (in place) and returns PATH or None, so
    that the script's own argument parsing never sees it."""
    for i, a in enumerate(argv):
        if a == "--json" and i + 1 < len(argv):
            path = argv[i + 1]
            del argv[i : i + 2]
            return path
        if a.startswith("--json="):
            del argv[i]
            return a[len("--json=") :]
    return None


class Recorder:
    """Collects rows and, when it has a path, rewrites the JSON file after every row, so a
    script that fails half way still leaves the rows it measured."""

    def __init__(self, path=None):
        self.path = path
        self.rows = []

    @classmethod
    def from_argv(cls, argv=None):
        rec = cls(take_json_option(sys.argv if argv is None else argv))
        if rec.path:
            rec.save()  # an empty list says the script ran and knows the format
            atexit.register(rec.save)
        return rec

    def add(self, case, ours_s, peer, peer_s, **extra):
        row = {
            "case": str(case),
            "ours_s": float(ours_s),
            "peer": str(peer),
            "peer_s": float(peer_s),
            "ratio": ratio(float(ours_s), float(peer_s)),
        }
        row.update(extra)
        self.rows.append(row)
        if self.path:
            self.save()
        return row

    def save(self):
        if not self.path:
            return
        tmp = self.path + ".part"
        with open(tmp, "w") as f:
            json.dump(self.rows, f, indent=1, default=_jsonable)
        os.replace(tmp, self.path)


def _jsonable(value):
    # numpy scalars in extra fields
    if hasattr(value, "item"):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def read_rows(path):
    """Rows from a JSON file written by a Recorder; raises ValueError for anything else."""
    with open(path) as f:
        rows = json.load(f)
    if not isinstance(rows, list):
        raise ValueError(f"{path}: not a list of rows")
    for r in rows:
        if not isinstance(r, dict) or not {"case", "ours_s", "peer", "peer_s"} <= r.keys():
            raise ValueError(f"{path}: a row lacks case/ours_s/peer/peer_s: {r!r}")
        r.setdefault("ratio", ratio(float(r["ours_s"]), float(r["peer_s"])))
    return rows
