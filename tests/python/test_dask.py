"""yx.dask against single calls: every output of a blocked run equals the single call's, bit
for bit.

The tables run on the default local scheduler (threads); the cluster tests run a cross-section of
each on a distributed LocalCluster with two worker processes bound to 127.0.0.1. The single call
is `yx.proxima` / `yx.rollmid` on the whole data.
"""

import faulthandler
import logging
import os
import re
import subprocess
import sys

import dask
import dask.array as da
import dask.bag as db
import distributed
import numpy as np
import pytest
import scipy.sparse
from metric_table import assert_every_metric_listed

import yx
import yx.dask as yd

F64, F32 = np.float64, np.float32
DTYPES = [F64, F32]
WAIT = 60  # seconds: the longest a single compute on the cluster may take


# ----------------------------------------------------------------------------------------------
# Schedulers


@pytest.fixture(scope="module")
def cluster_client():
    # Workers import yx from the same place as this process.
    here = os.path.dirname(os.path.dirname(os.path.abspath(yx.__file__)))
    path = os.pathsep.join(
        [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    faulthandler.dump_traceback_later(120, exit=True)  # a cluster that never starts ends the run
    with dask.config.set({"distributed.comm.timeouts.connect": "20s"}):
        cluster = distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
            death_timeout=60,
            env={"PYTHONPATH": path},
        )
        client = distributed.Client(cluster, timeout=30)
    faulthandler.cancel_dump_traceback_later()
    yield client
    faulthandler.dump_traceback_later(60, exit=True)
    client.close(timeout=20)
    cluster.close(timeout=20)
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def on_cluster(cluster_client):
    """on_cluster(*collections) -> their values, computed by the cluster's worker processes."""

    def compute(*collections):
        futures = cluster_client.compute(list(collections))
        return tuple(f.result(timeout=WAIT) for f in futures)

    return compute


def threads(*collections):
    return dask.compute(*collections, scheduler="threads")


# The tables run in full on the local threads; the cluster, where every task costs a few
# milliseconds, runs a cross-section of each.


# ----------------------------------------------------------------------------------------------
# Comparison


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(f"u{a.dtype.itemsize}")


def assert_same(expected, got, what):
    """Same structure, shapes, dtypes and bit patterns (-0 against +0 and NaN places count)."""
    if isinstance(expected, (list, tuple)):
        assert isinstance(got, (list, tuple)) and len(got) == len(expected), what
        for i, (e, g) in enumerate(zip(expected, got)):
            assert_same(e, g, f"{what} [{i}]")
        return
    if expected is None:
        assert got is None, what
        return
    e, g = np.asarray(expected), np.asarray(got)
    assert (g.shape, g.dtype) == (e.shape, e.dtype), f"{what}: {g.shape} {g.dtype}"
    assert np.array_equal(bits(e), bits(g)), f"{what}\nexpected\n{e}\ngot\n{g}"


def run_table(compute, cases):
    """cases: (label, expected, collection or tuple of collections[, check]); one compute for
    all; check(expected, got, label) defaults to assert_same."""
    flat = []
    for case in cases:
        flat.extend(case[2] if isinstance(case[2], tuple) else (case[2],))
    values = iter(compute(*flat))
    for label, expected, got, *check in cases:
        check = check[0] if check else assert_same
        if isinstance(got, tuple):
            check(expected, tuple(next(values) for _ in got), label)
        else:
            check(expected, next(values), label)


def assert_blas_close(expected, got, label):
    """For values a BLAS product computes: the BLAS may round an element differently for other
    matrix sizes, so the blocks agree with the whole to a few units in the last place only."""
    for e, g in zip(expected, got):
        e, g = np.asarray(e), np.asarray(g)
        assert (g.shape, g.dtype) == (e.shape, e.dtype), label
        assert np.array_equal(np.isnan(e), np.isnan(g)), label
        np.testing.assert_allclose(g, e, rtol=0, atol=64 * np.finfo(e.dtype).eps, err_msg=label)


# ----------------------------------------------------------------------------------------------
# Point sets. Coordinates on a small integer grid give many equal distances, duplicate points in
# different shards and all-zero points; NaN rows sit in several shards.


def grid_points(dtype, seed=3):
    rng = np.random.default_rng(seed)
    XA = rng.integers(-1, 3, (23, 3)).astype(dtype)
    XA[[4, 17]] = XA[1]  # one point in three shards (of SHARDS)
    XA[12] = 0
    XB = rng.integers(-1, 3, (7, 3)).astype(dtype)
    XB[5] = 0
    return XA, XB


def nan_points(dtype, seed=4):
    rng = np.random.default_rng(seed)
    XA = rng.standard_normal((23, 3)).astype(dtype)
    XA[[0, 5, 19], [0, 2, 1]] = np.nan  # in three shards
    XA[[7, 20]] = XA[1]
    XB = rng.standard_normal((7, 3)).astype(dtype)
    XB[3, 1] = np.nan
    return XA, XB


POINTS = {"grid": grid_points, "nan": nan_points}


def metric_args(dtype):
    M = np.triu(np.random.default_rng(5).uniform(-1, 1, (3, 3))) + 2 * np.eye(3)
    return [
        ("euc", None),
        ("seu", np.array([0.5, 2, 1], dtype)),
        ("seu", np.array([1, -1.5, 0.25], dtype)),  # negative weight: some v < 0, NaN roots
        ("cit", None),
        ("min", 3.0),
        ("min", 0.5),
        ("min", -1.0),
        ("che", None),
        ("mah", M.astype(dtype)),
        ("cos", None),
        ("cor", None),
        ("spe", None),
        ("ham", None),
        ("jac", None),
    ]


def test_every_metric_of_the_table_has_cases():
    assert_every_metric_listed(m for m, _ in metric_args(np.float64))


def label_of(metric, arg):
    return metric if arg is None else f"{metric}({np.asarray(arg).ravel().tolist()})"


def dask_points(X, rows):
    return da.from_array(X, chunks=(rows, -1))


def pick(dtype, *labels):
    # The metrics of these codes or labels; of "seu" only the weights with a negative one.
    return [
        (m, a)
        for m, a in metric_args(dtype)
        if (label_of(m, a) in labels or m in labels) and (m != "seu" or np.any(np.asarray(a) < 0))
    ]


# Reference shards of one and two points (fewer than K), an empty one and larger ones.
SHARDS = (1, 1, 2, 0, 6, 13)
QUERY_CHUNKS = (3, 4)
# The merge does not depend on the precision beyond the values it compares: one precision per
# point set here; the cases that hinge on rounding run in both.
POINT_SETS = [("grid", F64), ("nan", F32)]
CLUSTER_METRICS = ("euc", "seu", "min([3.0])", "cit", "cos", "jac")


def knn_cases(points, dtype, metrics, ks):
    XA, XB = POINTS[points](dtype)
    cases = []
    for metric, arg in metrics:
        for k in ks:
            expected = yx.proxima(XA, XB, metric, arg, k, nargout=2)
            got = yd.proxima(
                dask_points(XA, SHARDS), dask_points(XB, QUERY_CHUNKS), metric, arg, k, nargout=2
            )
            cases.append((f"{points} {label_of(metric, arg)} k={k}", expected, got))
    return cases


def radius_cases(points, dtype, metrics, radii):
    XA, XB = POINTS[points](dtype)
    cases = []
    for metric, arg in metrics:
        for radius in radii:
            expected = yx.proxima(XA, XB, metric, arg, None, radius, nargout=2)
            got = yd.proxima(
                dask_points(XA, SHARDS),
                dask_points(XB, QUERY_CHUNKS),
                metric,
                arg,
                None,
                radius,
                nargout=2,
            )
            assert all(isinstance(g, db.Bag) for g in got)
            cases.append((f"{points} {label_of(metric, arg)} r={radius}", expected, got))
    return cases


def pairs_cases(dtype, metrics):
    XA, XB = nan_points(dtype)
    cases = []
    for metric, arg in metrics:
        expected = yx.proxima(XA, XB, metric, arg, nargout=2)
        got = yd.proxima(
            dask_points(XA, SHARDS), dask_points(XB, QUERY_CHUNKS), metric, arg, nargout=2
        )
        assert got[0].chunks == (SHARDS, QUERY_CHUNKS)
        check = assert_blas_close if metric[:3] in ("cos", "cor", "spe") else assert_same
        cases.append((f"pairs {label_of(metric, arg)}", expected, got, check))
    return cases


@pytest.mark.parametrize("points,dtype", POINT_SETS)
def test_nearest_k_equals_single_call(points, dtype):
    run_table(threads, knn_cases(points, dtype, metric_args(dtype), (1, 4, -3, 30, -30)))


@pytest.mark.parametrize("points,dtype", POINT_SETS)
def test_radius_equals_single_call(points, dtype):
    run_table(threads, radius_cases(points, dtype, metric_args(dtype), (0, 0.75, 2.5, np.inf)))


@pytest.mark.parametrize("dtype", DTYPES)
def test_all_pairs_blocks_equal_single_call(dtype):
    run_table(threads, pairs_cases(dtype, metric_args(dtype)))


def rounding_ties(dtype, n=24):
    # Points (a, b_i), the b_i one unit in the last place apart, in shuffled rows: their squared
    # distances to the origin differ, but the rounded roots (or cube roots) collapse neighbours
    # into equal distances, which one call orders by the squared value and not by the row.
    a, b = dtype(0.6), dtype(0.8)
    rows = [b]
    for _ in range(n - 1):
        rows.append(np.nextafter(rows[-1], dtype(0)))
    rows = np.array(rows)[np.random.default_rng(8).permutation(n)]
    XA = np.array([[a, r] for r in rows], dtype)
    XB = np.array([[0, 0], [0.1, -0.05], [a, b]], dtype)
    return XA, XB


def negative_weights(dtype):
    rng = np.random.default_rng(6)
    return rng.standard_normal((24, 2)).astype(dtype), rng.standard_normal((3, 2)).astype(dtype)


# Cases where a shard's distances alone do not tell the module's order.
HIDDEN_ORDER = [
    ("euc", None, rounding_ties),
    ("seu", "ones", rounding_ties),
    ("mah", "eye", rounding_ties),
    ("min", 3.0, rounding_ties),
    ("min", -1.0, rounding_ties),  # the power turns the ranking around
    ("seu", "neg", negative_weights),  # negative sums rank first but have NaN roots
]


def hidden_order_cases(metric, arg, points, dtype, ks, layouts):
    XA, XB = points(dtype)
    arg = {
        "ones": np.ones(2, dtype),
        "eye": np.eye(2, dtype=dtype),
        "neg": np.array([1, -1], dtype),
    }.get(arg, arg)
    nx = len(XA)
    for sign in (1, -1):
        # The points only mean something where ordering by (distance, row) is wrong.
        D, I = yx.proxima(XA, XB, metric, arg, sign * nx, nargout=2)
        naive = [np.lexsort((I[:, c], sign * D[:, c])) for c in range(D.shape[1])]
        assert any((o != np.arange(nx)).any() for o in naive), f"sign {sign}: no hidden order"
    cases = []
    for k in ks:
        expected = yx.proxima(XA, XB, metric, arg, k, nargout=2)
        for layout in layouts:
            got = yd.proxima(
                dask_points(XA, layout), dask_points(XB, (2, 1)), metric, arg, k, nargout=2
            )
            cases.append((f"{metric} {dtype.__name__} k={k} shards={layout}", expected, got))
    return cases


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "metric,arg,points", HIDDEN_ORDER, ids=[f"{m}-{a}-{p.__name__}" for m, a, p in HIDDEN_ORDER]
)
def test_nearest_k_reranks_what_distances_hide(dtype, metric, arg, points):
    run_table(
        threads,
        hidden_order_cases(metric, arg, points, dtype, (1, 5, -1, -5, 24), [(3,) * 8, (1, 6, 17)]),
    )


def test_cluster_nearest_k(on_cluster):
    cases = knn_cases("grid", F64, pick(F64, *CLUSTER_METRICS), (4, -30))
    cases += knn_cases("nan", F32, pick(F32, *CLUSTER_METRICS), (1, -3))
    for metric, arg, points in (HIDDEN_ORDER[0], HIDDEN_ORDER[4], HIDDEN_ORDER[5]):
        for dtype in DTYPES:
            cases += hidden_order_cases(metric, arg, points, dtype, (1, -5), [(3,) * 8])
    run_table(on_cluster, cases)


def test_cluster_radius_and_all_pairs(on_cluster):
    cases = radius_cases("grid", F64, pick(F64, "euc", "seu", "cit"), (0.75, np.inf))
    cases += radius_cases("nan", F32, pick(F32, "euc", "ham"), (2.5,))
    cases += pairs_cases(F64, pick(F64, "euc", "cos", "mah", "che"))
    run_table(on_cluster, cases)


@pytest.mark.parametrize(
    "max_output, max_input", [(20, 10**6), (10**6, 7), (5, 4)], ids=["output", "input", "both"]
)
def test_tasks_cut_their_blocks_into_calls_within_the_limits(monkeypatch, max_output, max_input):
    # One block each of 23 references and 7 queries of 3 coordinates, beyond lowered limits: the
    # tasks make several calls, each within the limits, and give the single call's bits. The
    # metrics are ones whose shards' distances give the module's order (no re-ranking call).
    XA, XB = grid_points(F64)
    jobs = [
        ("euc", None, None),
        ("cit", 4, None),
        ("che", -3, None),
        ("cit", None, 2.5),
        ("euc", None, 0.75),
    ]
    expected = [yx.proxima(XA, XB, m, None, k, r, nargout=2) for m, k, r in jobs]
    calls = []

    def counted(A, B, metric, arg=None, k=None, radius=None, nargout=1):
        calls.append((A.shape[0], B.shape[0], k, radius))
        return proxima(A, B, metric, arg, k, radius, nargout=nargout)

    proxima = yx.proxima
    monkeypatch.setattr(yx, "proxima", counted)
    monkeypatch.setattr(yx._rules, "MAX_OUTPUT", max_output)
    monkeypatch.setattr(yx._rules, "MAX_INPUT", max_input)
    got = [
        yd.proxima(XA, XB, m, None, k, r, nargout=2, xa_chunks=-1, xb_chunks=-1) for m, k, r in jobs
    ]
    run_table(
        lambda *c: dask.compute(*c, scheduler="synchronous"),
        [(f"{job}", e, g) for job, e, g in zip(jobs, expected, got)],
    )
    rows = max(1, max_input // 3)
    for a, b, k, radius in calls:
        output = 0 if radius is not None else a * b if k is None else min(abs(k), a) * b
        assert a <= rows and (b <= rows and output <= max_output or b == 1), (a, b, k)
    assert len(calls) > 3 * len(jobs)


@pytest.mark.parametrize(
    "args",
    [
        dict(metric="euc", k=3),
        dict(metric="cit", k=-2),
        dict(metric="euc", radius=1.0),
        dict(metric="che"),
    ],
)
def test_proxima_numpy_inputs_chunked_by_keyword(args):
    XA, XB = grid_points(F64)
    expected = yx.proxima(XA, XB, nargout=2, **args)
    for chunks in [dict(), dict(xa_chunks=4, xb_chunks=2), dict(xa_chunks=(20, 3))]:
        got = dask.compute(*yd.proxima(XA, XB, nargout=2, **chunks, **args), scheduler="threads")
        assert_same(expected, got, f"{args} {chunks}")
    # columns split over chunks are joined first
    got = yd.proxima(da.from_array(XA, chunks=(6, 1)), XB, nargout=1, **args)
    assert_same(yx.proxima(XA, XB, **args), dask.compute(got, scheduler="threads")[0], "columns")


@pytest.mark.parametrize("k", [None, 2])
def test_proxima_without_points(k):
    XA, XB = grid_points(F64)
    for xa, xb in [(XA[:0], XB), (XA, XB[:0]), (XA[:0], XB[:0])]:
        expected = yx.proxima(xa, xb, "euc", None, k, nargout=2)
        got = dask.compute(*yd.proxima(xa, xb, "euc", None, k, nargout=2), scheduler="threads")
        assert_same(expected, got, f"{xa.shape} {xb.shape}")


def test_proxima_single_output_forms():
    XA, XB = grid_points(F64)
    for args in [dict(k=2), dict(radius=1.0), dict()]:
        for nargout in (0, 1):
            got = yd.proxima(XA, XB, "euc", nargout=nargout, xa_chunks=5, **args)
            assert_same(
                yx.proxima(XA, XB, "euc", nargout=nargout, **args),
                got.compute(scheduler="threads"),
                f"{args} nargout={nargout}",
            )


XA64, XB64 = grid_points(F64)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(XA64, XB64.astype(F32), "euc"),  # BadInputType
        lambda f: f(XA64, XB64[:, :2], "euc"),  # XYDimsMismatch
        lambda f: f(XA64, XB64, "euc", None, 0),  # numDistsTooSmall
        lambda f: f(XA64, XB64, "euc", None, 0.5),
        lambda f: f(XA64, XB64, "euc", None, np.nan, 1.0),  # K is read before radius
        lambda f: f(XA64, XB64, "seu", np.ones(3, F32), 2),  # MixedInputTypes
        lambda f: f(XA64 + 0j, XB64, "euc"),  # SparseOrComplexInput
        lambda f: f(XA64, XB64, "euc", None, 2, nargout=3),  # TooManyOutputs
    ],
)
def test_proxima_refuses_what_the_module_refuses(call):
    with pytest.raises(yx.HostError) as single:
        call(yx.proxima)
    with pytest.raises(yx.HostError) as blocked:  # raised while the graph is built
        call(yd.proxima)
    assert blocked.value.identifier == single.value.identifier


@pytest.mark.parametrize(
    "name, args",
    [
        ("proxima", (XA64, XB64, "xyz")),  # the module computes nothing
        ("proxima", (XA64, XB64, "Euclidean")),  # its codes are case-sensitive
        ("rollmid", (np.ones(9), 3, "Final")),  # the module ignores the word
    ],
)
def test_unknown_metrics_and_words_are_refused(name, args):
    for wrapper in (getattr(yx, name), getattr(yd, name)):
        with pytest.raises(ValueError, match="use one of"):
            wrapper(*args)


@pytest.mark.parametrize("k", [2**32, -(2**32), 2**32 + 3, 1e300])
def test_nearest_k_beyond_32_bits_is_every_point(k):
    # The module saturates such a count, then clamps it to nx.
    rng = np.random.default_rng(11)
    XA, XB = rng.random((50, 3)), rng.random((7, 3))
    expected = yx.proxima(XA, XB, "euc", None, k, nargout=2)
    assert expected[0].shape == (50, 7)
    got = yd.proxima(XA, XB, "euc", None, k, nargout=2, xa_chunks=20, xb_chunks=3)
    assert_same(expected, dask.compute(*got, scheduler="threads"), f"k={k}")


SPARSE = scipy.sparse.csr_array(np.eye(3))


@pytest.mark.parametrize(
    "name,call,identifier",
    [
        ("proxima", lambda f: f(SPARSE, XB64, "euc"), "quant:proxima:SparseOrComplexInput"),
        (
            "proxima",
            lambda f: f(XA64, SPARSE, "euc", None, 2),
            "quant:proxima:SparseOrComplexInput",
        ),
        ("rollmid", lambda f: f(SPARSE, 3), "wave:rollmid:InputMustNotBeSparse"),
    ],
    ids=["XA", "XB", "x"],
)
def test_sparse_inputs_reach_the_modules_refusal(name, call, identifier):
    for f in (getattr(yx, name), getattr(yd, name)):
        with pytest.raises(yx.HostError) as refused:
            call(f)
        assert refused.value.identifier == identifier, f


def unknown_rows(n, d):
    x = da.ones((n, d), chunks=(2, d))
    return x[x[:, 0] > 0]


@pytest.mark.parametrize(
    "call",
    [
        lambda: yd.proxima(da.ones((3, 2, 2)), np.ones((2, 2)), "euc"),  # points are rows
        lambda: yd.proxima(np.ones(3), np.ones((2, 3)), "euc"),
        lambda: yd.proxima(unknown_rows(5, 2), np.ones((2, 2)), "euc", k=1),  # no layout to shard
        lambda: yd.rollmid(unknown_rows(5, 1), 3),
    ],
)
def test_inputs_that_cannot_be_laid_out(call):
    with pytest.raises(ValueError):
        call()


# ----------------------------------------------------------------------------------------------
# rollmid


def signal(shape, dtype, seed=7):
    # Small integers: many equal values, among them -0 next to +0, whose order in a window is
    # whatever the module's sort leaves; NaN and both infinities.
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(shape) * 3).astype(dtype)
    flat = x.reshape(-1)
    flat[rng.random(flat.size) < 0.12] = np.nan
    flat[rng.integers(0, flat.size, 2)] = [np.inf, -np.inf]
    return x


ENDPOINTS = [(), ("same",), ("central",), ("initial",), ("final",)]
FILLS = [(), ("zeropad",), ("omitnan",), ("omitnan", "zeropad")]


def window_cases(fill, ks, endpoints=ENDPOINTS):
    # Blocks of 3 along the signal: windows reach over several blocks, both ends of the signal
    # are the true ends, and nowhere else may a window stop.
    x = signal((40,), F64)
    zeros = np.signbit(x[x == 0])
    assert zeros.any() and not zeros.all()
    cases = []
    for k in ks:
        for endpoint in endpoints:
            words = endpoint + fill
            expected = yx.rollmid(x, k, *words, nargout=2)
            got = yd.rollmid(da.from_array(x, chunks=3), k, *words, nargout=2)
            cases.append((f"k={k} {words}", expected, got))
    return cases


# shape, chunks, dim: uneven blocks, blocks split along other dimensions, blocks of one position
# along the working dimension, a working dimension that is not the first, a leading size of 1.
ROLL_LAYOUTS = [
    ((50,), ((1, 7, 2, 40),), None),
    ((6, 37), (4, 5), 2),
    ((4, 30), (1, 7), None),
    ((3, 29, 4), (2, 6, 3), 2),
    ((1, 45), (1, 9), None),
    # Fibers 16 and more values apart, which the short family takes together: blocks split
    # across them.
    ((40, 60), (10, 60), 2),
    ((20, 3, 30), (7, 2, 10), 3),
]


def layout_cases(dtype, shape, chunks, dim, ks):
    x = signal(shape, dtype)
    cases = []
    for i, k in enumerate(ks):
        for j, endpoint in enumerate(ENDPOINTS):
            words = endpoint + FILLS[(i + j) % len(FILLS)]
            nargout = 1 + (i + j) % 2
            expected = yx.rollmid(x, k, *words, dim=dim, nargout=nargout)
            got = yd.rollmid(da.from_array(x, chunks=chunks), k, *words, dim=dim, nargout=nargout)
            for g in got if nargout > 1 else (got,):
                assert g.chunks == da.from_array(x, chunks=chunks).chunks
            cases.append((f"{shape} {chunks} k={k} {words} nargout={nargout}", expected, got))
    return cases


@pytest.mark.parametrize("fill", FILLS, ids=lambda f: "-".join(f) or "plain")
def test_rollmid_windows_across_blocks_equal_single_call(fill):
    run_table(threads, window_cases(fill, (2, 5, 8, 13, 17, 64)))


def signed_zero_cases(ks, endpoints=ENDPOINTS):
    # Many zeros of both signs: the long family's deviation of a window depends on where the
    # earlier windows left its run among them.
    x = np.random.default_rng(0).choice([-0.0, 0.0, 1.0, -1.0], 120)
    cases = []
    for k in ks:
        for endpoint in endpoints:
            for words, chunks in [(endpoint, 5), (endpoint + ("zeropad",), 7)]:
                expected = yx.rollmid(x, k, *words, nargout=2)
                got = yd.rollmid(da.from_array(x, chunks=chunks), k, *words, nargout=2)
                cases.append((f"k={k} {words} chunks={chunks}", expected, got))
    X = np.random.default_rng(1).choice([-0.0, 0.0, 2.0], (3, 60))
    expected = yx.rollmid(X, 17, "omitnan", dim=2, nargout=2)
    got = yd.rollmid(da.from_array(X, chunks=(2, 7)), 17, "omitnan", dim=2, nargout=2)
    return cases + [("(3, 60) k=17 dim=2", expected, got)]


def test_rollmid_deviation_keeps_the_sign_of_zero():
    run_table(threads, signed_zero_cases((12, 16, 17, 33)))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "shape,chunks,dim", ROLL_LAYOUTS, ids=[f"{s}-{c}-{d}" for s, c, d in ROLL_LAYOUTS]
)
def test_rollmid_layouts_equal_single_call(dtype, shape, chunks, dim):
    run_table(threads, layout_cases(dtype, shape, chunks, dim, (0, 1, 4, 7, 16)))


def test_cluster_rollmid(on_cluster):
    cases = []
    for fill in FILLS[1:]:
        cases += window_cases(fill, (4, 17), ENDPOINTS[2:])
    cases += layout_cases(F32, *ROLL_LAYOUTS[1], (5, 16))
    cases += layout_cases(F64, *ROLL_LAYOUTS[2], (3,))
    cases += signed_zero_cases((17,), ENDPOINTS[1:2])
    run_table(on_cluster, cases)


@pytest.mark.parametrize(
    "call",
    [
        # how the third input and the words are read: numbers in it are DIM, text is a word,
        # the first endpoint word counts, other inputs after it are ignored
        lambda f, x: f(x, 5, 1),
        lambda f, x: f(x, 5, "zeropad", "final", "initial"),
        lambda f, x: f(x, 4, None, "central", 7, "omitnan"),
        lambda f, x: f(x, 4, [], "final"),
        lambda f, x: f(x, 6, "same", "initial", dim=[]),
        lambda f, x: f(x, np.array([7.0]), "final", dim=np.float32(1)),
        lambda f, x: f(x, 3, dim=3),  # beyond the dims: one element per fiber
        lambda f, x: f(x, 3, "zeropad", dim=3),
    ],
)
def test_rollmid_reads_arguments_as_the_module_does(call):
    x = signal((24, 3), F64)
    expected = call(yx.rollmid, x)
    got = call(lambda *a, **kw: yd.rollmid(*a, chunks=(5, 2), **kw), x)
    assert_same(expected, got.compute(scheduler="threads"), "")


def test_rollmid_numpy_input_and_other_shapes():
    for x, kw in [
        (signal((40,), F32), dict(chunks=6)),
        (signal((40,), F64), dict()),
        (np.float64(2.5), dict()),
        (np.zeros((0, 3)), dict(chunks=(1, 2))),
        (signal((5, 1, 9), F64), dict(chunks=(2, 1, 4))),
        (signal((3, 4, 1), F64), dict(chunks=(1, 2, 1), dim=3)),
    ]:
        for nargout in (0, 1, 2, 3):
            expected = yx.rollmid(x, 3, "omitnan", nargout=nargout, dim=kw.get("dim"))
            got = yd.rollmid(x, 3, "omitnan", nargout=nargout, **kw)
            got = dask.compute(
                *[g for g in (got if nargout > 1 else (got,)) if g is not None], scheduler="threads"
            ) + ((None,) * (nargout - 2))
            assert_same(
                expected if nargout > 1 else (expected,),
                got,
                f"{np.shape(x)} {kw} nargout={nargout}",
            )


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(np.ones(9), 2.5),  # InvalidLength
        lambda f: f(np.ones(9), -1, dim=0),  # InvalidLength first
        lambda f: f(np.ones(9), 3, dim=0),  # InvalidDimension
        lambda f: f(np.ones(9), 3, dim=[1, 2]),
        lambda f: f(np.ones(9, np.int32), 3),  # InputMustBeFloat
        lambda f: f(np.ones(9) + 1j, 3),  # InputMustBeReal
        lambda f: f(np.ones(9), 3, "same", "zeropad", "omitnan", "final", dim=1),  # TooManyInputs
    ],
)
def test_rollmid_refuses_what_the_module_refuses(call):
    with pytest.raises(yx.HostError) as single:
        call(yx.rollmid)
    with pytest.raises(yx.HostError) as blocked:
        call(yd.rollmid)
    assert blocked.value.identifier == single.value.identifier


def test_cluster_workers_run_the_modules(cluster_client, on_cluster):
    x = signal((200,), F64)
    got = yd.rollmid(da.from_array(x, chunks=7), 9, "zeropad")
    assert_same(yx.rollmid(x, 9, "zeropad"), on_cluster(got)[0], "rollmid")
    loaded = cluster_client.run(lambda: "yx.dask" in sys.modules)
    assert len(loaded) == 2 and any(loaded.values())


def test_readme_example_runs_as_a_script(tmp_path):
    # The README's example with every size a thousand times smaller, run as a script of its own:
    # the cluster's worker processes start by importing it again.
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Distributed runs on Dask") :]
    start = section.index("```python\n") + len("```python\n")
    code = section[start : section.index("\n```", start)]
    code = re.sub(r"\d{1,3}(?:_\d{3})+", lambda m: str(int(m.group()) // 1000), code)
    indent = re.match(r" *", code.splitlines()[-1]).group()
    code += f"\n{indent}print(D.shape, M.shape)\n{indent}client.close()\n"
    (tmp_path / "example.py").write_text(code)
    here = os.path.dirname(os.path.dirname(os.path.abspath(yx.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    done = subprocess.run(
        [sys.executable, "example.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[-2] == "(10, 50) (100000,)"


def test_missing_dask_names_the_extra():
    code = (
        "import sys; sys.modules['dask'] = None; import yx\n"
        "try:\n    import yx.dask\nexcept ImportError as e:\n    print(e)"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True
    )
    assert "pip install 'yx[dask]'" in done.stdout
