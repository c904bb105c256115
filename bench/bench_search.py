"""Neighbour search as it is mostly run: 1, 10 or 100 queries against an index built (or an
estimator fitted) beforehand, against faiss's flat indexes and scikit-learn's brute force.

    PYTHONPATH=<build>/python python3 bench/bench_search.py [--repeat N] [--quick]

Cases (float32, K = 10, every core; seed 0; --quick divides the two large sets by 10):
  cosine     100,000 x 384 unit vectors (Gaussian rows scaled to length 1), 1, 10, 100
             queries: yx.IndexFlat(metric="cosine"), yx.NearestNeighbors(metric="cosine"),
             faiss IndexFlatIP (on the unit rows), scikit-learn NearestNeighbors(metric="cosine")
  euclidean  1,000,000 x 96 uniform in [0, 1), 1, 10, 100 queries: yx.IndexFlat(metric="l2"),
             yx.NearestNeighbors, faiss IndexFlatL2, scikit-learn NearestNeighbors
  small      2,905 x 384 unit vectors, cosine, 1 and 3 queries. yx.NearestNeighbors.kneighbors
             validates its queries as scikit-learn does; faiss does not, so that row's peer is
             faiss's search plus the input validation scikit-learn's own kneighbors runs on
             the queries (validate_data of a fitted estimator; its time is printed too)
  fit / add  yx.IndexFlat.add and yx.NearestNeighbors.fit of the two large sets against
             faiss's index.add and scikit-learn's fit (each on a new index or estimator)

Only the search (or the fit) is timed: the best of --repeat calls after a warm-up, more for
calls of less than a few milliseconds. The machine's read bandwidth is measured first (the
large float32 set summed by numpy in one thread per core, each its own share in 1 MiB chunks);
a single-query search must read the whole reference, so those rows print the float32 bytes
per second each contestant reaches and the share of the bandwidth its own reads take (yx reads
int16 grids, half the float32 bytes).

Before timing, the results are checked, and the script stops at the first disagreement:
yx.IndexFlat equals yx.NearestNeighbors bit for bit, and yx's neighbours equal faiss's and
scikit-learn's except where points lie within float32 rounding of the K-th distance. Without
yx.IndexFlat (older builds) its column is left empty and yx.NearestNeighbors stands for yx.
The ratio is the peer's time over yx's (above 1: yx is faster).
"""

import benchlib

rec = benchlib.Recorder.from_argv()

import argparse  # noqa: E402
import glob  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ThreadPoolExecutor  # noqa: E402

import numpy as np  # noqa: E402

# The agreement rules of the batch benchmark. Its own Recorder finds no --json left in argv
# (ours took it), so importing it records nothing.
from bench_faiss import compare_sets, print_agreement, settle  # noqa: E402
from run_all import fmt_seconds  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402
from sklearn.utils.validation import validate_data  # noqa: E402

import yx  # noqa: E402

faiss = benchlib.optional("faiss")
HAS_INDEX = hasattr(yx, "IndexFlat")
K = 10
SMALL_N = 2_905  # the demo corpus' size
CHUNK = 1 << 18  # float32s a bandwidth thread sums at a time (1 MiB)
COLUMNS = ("yx.IndexFlat", "yx.NearestNeighbors", "faiss", "faiss/yx", "scikit-learn")
TABLE = []  # (case, IndexFlat s or None, NearestNeighbors s, faiss s, scikit-learn s)

# The names each library gives the two metrics.
YX_INDEX = {"cos": "cosine", "euc": "l2"}
YX_ESTIMATOR = {"cos": "cosine", "euc": "euclidean"}
FAISS = {"cos": "IndexFlatIP", "euc": "IndexFlatL2"}


def timed(fn, repeat, budget=0.3):
    """The best of at least `repeat` calls of fn after a warm-up one; short calls get more of
    them (up to `budget` seconds, 500 calls), as one interrupt would decide a single one."""
    settle()
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    n = int(min(500, max(repeat, budget / max(first, 1e-9))))
    return benchlib.best_of(fn, n, warmup=0)


def read_bandwidth(A, threads, repeat):
    """Bytes per second at which `threads` threads read the float32 array A: each sums its own
    contiguous share in chunks (numpy lets go of the GIL while it sums)."""
    shares = np.array_split(A.reshape(-1), threads)

    def total(share):
        return sum(float(share[i : i + CHUNK].sum()) for i in range(0, share.size, CHUNK))

    with ThreadPoolExecutor(threads) as pool:
        t = timed(lambda: list(pool.map(total, shares)), repeat)
    return A.nbytes / t


def last_level_cache():
    """Bytes of the largest cache of the first core (Linux's sysfs), 0 where it does not say."""
    sizes = [0]
    for path in glob.glob("/sys/devices/system/cpu/cpu0/cache/index*/size"):
        with open(path) as f:
            text = f.read().strip()
        unit = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:], 1)
        sizes.append(int(text.rstrip("KM")) * unit)
    return max(sizes)


def unit_rows(n, d, rng):
    G = rng.standard_normal((n, d), dtype=np.float32)
    return G / np.linalg.norm(G, axis=1, keepdims=True)


# ---------------------------------------------------------------------------------------------
# Contestants, each built or fitted anew


def yx_index(X, metric):
    index = yx.IndexFlat(X.shape[1], metric=YX_INDEX[metric], dtype=np.float32)
    index.add(X)
    return index


def yx_estimator(X, metric):
    return yx.NearestNeighbors(n_neighbors=K, metric=YX_ESTIMATOR[metric], n_jobs=-1).fit(X)


def faiss_index(X, metric):
    index = getattr(faiss, FAISS[metric])(X.shape[1])
    index.add(X)
    return index


def sklearn_estimator(X, metric):
    return NearestNeighbors(
        n_neighbors=K, metric=YX_ESTIMATOR[metric], algorithm="brute", n_jobs=-1
    ).fit(X)


# ---------------------------------------------------------------------------------------------
# Agreement


def check_yx_paths(metric, index, est, Q):
    """yx.IndexFlat and yx.NearestNeighbors search the same prepared reference: the same bits."""
    Di, Ii = index.search(Q, K)
    De, Ie = est.kneighbors(Q)
    assert np.array_equal(Ii, Ie), (
        f"{metric}: yx.IndexFlat's neighbours differ from the estimator's"
    )
    if metric == "cos" and Di.shape[1] > 1 and np.all(Di[:, :-1] >= Di[:, 1:]):
        # similarities, faiss's way: the estimator's distances are 1 minus them
        assert np.array_equal(np.float32(1) - Di, De), f"{metric}: yx.IndexFlat's similarities"
    else:
        assert np.array_equal(Di, De), f"{metric}: yx.IndexFlat's distances differ"


def check_peer(who, X, Q, metric, De, Ie, Dp, Ip):
    """yx's neighbours are the peer's but where points tie within float32 rounding, and the
    distances agree to float32 rounding (Dp converted to yx's distances)."""
    differ, unexplained = compare_sets(X, Q, Ie, Ip, metric)
    print_agreement(f"yx vs {who}", Q.shape[0], differ, unexplained)
    assert unexplained == 0, f"{who}: {unexplained} queries have other neighbours than yx's"
    assert np.allclose(De, Dp, rtol=1e-4, atol=1e-4), f"{who}: distances differ from yx's"


def check(X, Q, metric, index, est, fx, sk):
    if index is not None:
        check_yx_paths(metric, index, est, Q)
    De, Ie = est.kneighbors(Q)
    Df, If = fx.search(Q, K)
    Df = np.float32(1) - Df if metric == "cos" else np.sqrt(Df)
    check_peer(f"faiss {FAISS[metric]}", X, Q, metric, De, Ie, Df, If)
    check_peer("scikit-learn", X, Q, metric, De, Ie, *sk.kneighbors(Q))


# ---------------------------------------------------------------------------------------------
# Cases


def record(case, t_index, t_est, t_faiss, t_sk, faiss_name, sk_name, what=("search", "kneighbors")):
    """One line of the printed table, and rows for the report: each yx contestant against faiss,
    and the estimator against scikit-learn's."""
    TABLE.append((case, t_index, t_est, t_faiss, t_sk))
    extra = {"index_s": t_index, "estimator_s": t_est, "faiss_s": t_faiss, "sklearn_s": t_sk}
    if t_index is not None:
        rec.add(f"{case}: yx.IndexFlat.{what[0]}", t_index, faiss_name, t_faiss, **extra)
    rec.add(f"{case}: yx.NearestNeighbors.{what[1]}", t_est, faiss_name, t_faiss, **extra)
    rec.add(f"{case}: yx.NearestNeighbors.{what[1]}", t_est, sk_name, t_sk, **extra)


def print_reads(X, times, bandwidth):
    """What a single query reaches of the machine's read bandwidth: the reference's bytes as
    float32 per second, and the share the contestant's own reads (int16 grids for yx) take."""
    f32 = X.nbytes
    print(
        f"  one query reads the reference: {f32 / 1e6:.1f} MB as float32, {f32 / 2e6:.1f} MB "
        f"as yx's int16 grids; measured read bandwidth {bandwidth / 1e9:.1f} GB/s"
        + (
            " (it fits in the last-level cache: shares above 100% are cache reads)"
            if f32 <= last_level_cache()
            else ""
        )
    )
    for name, t, read in times:
        if t is not None:
            print(
                f"    {name:<22}{f32 / t / 1e9:7.1f} GB/s of float32 equivalent, "
                f"{read * f32 / t / bandwidth:6.1%} of the bandwidth"
            )


def search_case(title, X, Q, metric, counts, repeat, bandwidth, fit_repeat=None):
    """The timed searches of one reference set for each query count; with fit_repeat, the fit
    and add times first."""
    n, d = X.shape
    if fit_repeat:
        record(
            f"fit/add {title}",
            timed(lambda: yx_index(X, metric), fit_repeat) if HAS_INDEX else None,
            timed(lambda: yx_estimator(X, metric), fit_repeat),
            timed(lambda: faiss_index(X, metric), fit_repeat),
            timed(lambda: sklearn_estimator(X, metric), fit_repeat),
            f"faiss {FAISS[metric]}.add",
            "sklearn NearestNeighbors brute fit",
            what=("add", "fit"),
        )
    index = yx_index(X, metric) if HAS_INDEX else None
    est, fx, sk = yx_estimator(X, metric), faiss_index(X, metric), sklearn_estimator(X, metric)
    for nq in counts:
        q = Q[:nq]
        case = f"{title}, {nq} quer{'y' if nq == 1 else 'ies'}"
        print(case)
        check(X, q, metric, index, est, fx, sk)
        t_index = timed(lambda: index.search(q, K), repeat) if HAS_INDEX else None
        t_est = timed(lambda: est.kneighbors(q), repeat)
        t_faiss = timed(lambda: fx.search(q, K), repeat)
        t_sk = timed(lambda: sk.kneighbors(q), repeat)
        faiss_name = f"faiss {FAISS[metric]}.search"
        if n == SMALL_N:
            # What scikit-learn's NearestNeighbors.kneighbors does with its queries first.
            t_valid = timed(
                lambda: validate_data(sk, q, accept_sparse="csr", reset=False, order="C"), repeat
            )
            print(f"  sklearn validate_data of the queries: {fmt_seconds(t_valid)}")
            TABLE.append((case, t_index, t_est, t_faiss, t_sk))
            TABLE.append((f"{case}, faiss + validate_data", None, t_est, t_faiss + t_valid, None))
            if HAS_INDEX:
                rec.add(f"{case}: yx.IndexFlat.search", t_index, faiss_name, t_faiss)
            rec.add(
                f"{case}: yx.NearestNeighbors.kneighbors",
                t_est,
                faiss_name + " + sklearn validate_data",
                t_faiss + t_valid,
                validate_data_s=t_valid,
            )
            rec.add(
                f"{case}: yx.NearestNeighbors.kneighbors",
                t_est,
                "sklearn NearestNeighbors brute",
                t_sk,
            )
        else:
            record(
                case, t_index, t_est, t_faiss, t_sk, faiss_name, "sklearn NearestNeighbors brute"
            )
        if nq == 1:
            print_reads(
                X,
                [
                    ("yx.IndexFlat", t_index, 0.5),
                    ("yx.NearestNeighbors", t_est, 0.5),
                    ("faiss", t_faiss, 1.0),
                    ("scikit-learn", t_sk, 1.0),
                ],
                bandwidth,
            )


def print_table():
    print(f"\nsummary (faiss/yx: faiss's time over {COLUMNS[0 if HAS_INDEX else 1]}'s)")
    print(f"  {'case':<80}" + "".join(f"{c:>21}" for c in COLUMNS))
    for case, t_index, t_est, t_faiss, t_sk in TABLE:
        ours = t_index if t_index is not None else t_est
        cells = [fmt_seconds(t) if t is not None else "-" for t in (t_index, t_est, t_faiss)]
        cells += [f"{t_faiss / ours:.2f}", fmt_seconds(t_sk) if t_sk is not None else "-"]
        print(f"  {case:<80}" + "".join(f"{c:>21}" for c in cells))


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
    threads = len(os.sched_getaffinity(0))
    print(
        f"{os.cpu_count()} cores, {threads} usable; yx threads {yx.get_num_threads()}, "
        f"faiss {faiss.__version__} OpenMP threads {faiss.omp_get_max_threads()}; load average "
        f"{os.getloadavg()[0]:.1f} (on a busy machine a thread of a parallel search waits for a "
        f"core, and a short search's time with it)"
    )
    if not HAS_INDEX:
        print("yx.IndexFlat: not in this build, its column is left empty")
    rng = np.random.default_rng(0)

    X = rng.random((1_000_000 // scale, 96), dtype=np.float32)
    bandwidth = read_bandwidth(X, threads, repeat)
    print(
        f"read bandwidth: {bandwidth / 1e9:.1f} GB/s ({threads} threads summing "
        f"{X.nbytes / 1e6:.0f} MB of float32)"
    )
    title = f"euc float32 {X.shape[0]} ref, d=96, K={K}, uniform"
    search_case(
        title,
        X,
        rng.random((100, 96), dtype=np.float32),
        "euc",
        (1, 10, 100),
        repeat,
        bandwidth,
        fit_repeat=max(1, repeat // 2),
    )
    del X

    X = unit_rows(100_000 // scale, 384, rng)
    title = f"cos float32 {X.shape[0]} ref, d=384, K={K}, unit vectors"
    search_case(
        title,
        X,
        unit_rows(100, 384, rng),
        "cos",
        (1, 10, 100),
        repeat,
        bandwidth,
        fit_repeat=max(1, repeat // 2),
    )
    del X

    X = unit_rows(SMALL_N, 384, rng)
    title = f"cos float32 {SMALL_N} ref, d=384, K={K}, unit vectors"
    search_case(title, X, unit_rows(3, 384, rng), "cos", (1, 3), repeat, bandwidth)
    print_table()


if __name__ == "__main__":
    main()
