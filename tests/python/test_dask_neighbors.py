"""yx.dask's estimators against the in-memory yx estimators: every result bit for bit.

The tables run on the local threads; a LocalCluster of three worker processes runs a
cross-section, and the same search after one of its workers was restarted (its blocks lost).
"""

import faulthandler
import logging
import os

import dask
import dask.array as da
import distributed
import numpy as np
import pytest
from metric_table import assert_every_metric_listed
from same_bits import assert_bits

import yx
import yx.dask as yd

WAIT = 60  # seconds: the longest a compute on the cluster may take


def ties(n, d, seed, dtype=np.float64):
    """Points on a coarse grid: many equal distances, duplicates, constant and zero rows."""
    return np.random.default_rng(seed).integers(0, 3, (n, d)).astype(dtype)


def assert_same_lists(got, want):
    assert got.dtype == object and got.shape == want.shape
    for g, w in zip(got, want):
        assert_bits(g, w)


# Every metric the estimators take, with parameters that reach each way of merging: the
# distance itself, a root (two sums with one root) and the power function; NaN distances
# (constant rows under correlation, weights of 0 and below 0) and infinite ones.
METRICS = [
    ("euclidean", {}),
    ("l2", {"metric_params": {"w": [1.0, 0.0, 2.0, 0.5]}}),
    ("minkowski", {"p": 3}),
    ("minkowski", {"p": 1}),
    ("minkowski", {"metric_params": {"p": 1}}),  # outweighs the keyword p=2
    ("manhattan", {}),
    ("cityblock", {}),
    ("chebyshev", {}),
    ("seuclidean", {}),
    ("seuclidean", {"metric_params": {"V": [0.0, 1.0, -2.0, 0.5]}}),
    ("seuclidean", {"metric_params": {"V": [-1.0, -2.0, -1.0, -3.0]}}),  # ranks the farthest first
    ("mahalanobis", {}),
    ("cosine", {}),
    ("correlation", {}),
    ("spearman", {}),
    ("hamming", {}),
    ("jaccard", {}),
]


def test_every_metric_has_a_case():
    assert_every_metric_listed([m for m, _ in METRICS])


@pytest.mark.filterwarnings("ignore:Parameter p is found in metric_params")
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(("metric", "params"), METRICS, ids=lambda v: str(v))
def test_kneighbors_and_radius_equal_the_single_estimator(metric, params, dtype):
    X = ties(53, 4, 1, dtype)
    Q = ties(11, 4, 2, dtype)
    single = yx.NearestNeighbors(n_neighbors=6, radius=1.5, metric=metric, **params).fit(X)
    blocked = yd.NearestNeighbors(n_neighbors=6, radius=1.5, metric=metric, **params).fit(
        da.from_array(X, chunks=((7, 1, 20, 25), 2))
    )
    for query in (Q, None):
        D, I = single.kneighbors(query)
        Db, Ib = blocked.kneighbors(query)
        assert_bits(Db, D, "D")
        assert_bits(Ib, I, "I")
        for sort in (False, True):
            dist, ind = single.radius_neighbors(query, sort_results=sort)
            distb, indb = blocked.radius_neighbors(query, sort_results=sort)
            assert_same_lists(distb, dist)
            assert_same_lists(indb, ind)
    lazy = blocked.kneighbors(da.from_array(Q, chunks=4), n_neighbors=9)
    assert all(isinstance(a, da.Array) for a in lazy)
    for got, want in zip(dask.compute(*lazy), single.kneighbors(Q, 9)):
        assert_bits(got, want)
    lazy = blocked.radius_neighbors(da.from_array(Q, chunks=4), sort_results=True)
    for got, want in zip(dask.compute(*lazy), single.radius_neighbors(Q, sort_results=True)):
        assert_same_lists(got, want)
    assert (blocked.effective_metric_, blocked.n_samples_fit_, blocked.n_features_in_) == (
        single.effective_metric_,
        single.n_samples_fit_,
        single.n_features_in_,
    )


@pytest.mark.parametrize(
    "chunks",
    [(40,), (1, 39), (5, 5, 5, 5, 5, 5, 5, 5), (3, 0, 30, 7)],
    ids=["one", "single-row", "smaller-than-k", "empty-chunk"],
)
@pytest.mark.parametrize("k", [1, 7, 40])
def test_chunkings(chunks, k):
    X = ties(40, 3, 3)
    X[20:30] = X[0]  # duplicates across blocks
    single = yx.NearestNeighbors(n_neighbors=k).fit(X)
    blocked = yd.NearestNeighbors(n_neighbors=k).fit(da.from_array(X, chunks=(chunks, 3)))
    for got, want in zip(blocked.kneighbors(X[:9]), single.kneighbors(X[:9])):
        assert_bits(got, want)
    assert (blocked.kneighbors_graph(X[:9]) != single.kneighbors_graph(X[:9])).nnz == 0


def _equal_roots(dtype):
    """Two points at the same distance 1 from the origin from different sums (1 and 1 + ulp):
    the single estimator ranks the smaller sum first though its row is the later one."""
    eps = np.finfo(dtype).eps
    a = np.array([1.0, np.sqrt(eps)], dtype)  # the sum 1 + eps, whose root rounds to 1
    b = np.array([1.0, 0.0], dtype)
    near, far = np.array([0.5, 0.0], dtype), np.array([9.0, 9.0], dtype)
    assert np.sqrt((a.astype(dtype) ** 2).sum(dtype=dtype)) == 1 and (a**2).sum() != 1
    return a, b, near, far


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    ("rows", "chunks"),
    [
        ("ab|nf", (2, 2)),  # both in one block, the cut of place 2 between them
        ("a|bnf", (1, 3)),  # in different blocks
        ("fa|nb", (2, 2)),
    ],
)
def test_equal_roots_of_different_sums(rows, chunks, dtype):
    a, b, near, far = _equal_roots(dtype)
    points = {"a": a, "b": b, "n": near, "f": far}
    X = np.stack([points[c] for c in rows.replace("|", "")])
    Q = np.zeros((1, 2), dtype)
    single = yx.NearestNeighbors(n_neighbors=2).fit(X)
    blocked = yd.NearestNeighbors(n_neighbors=2).fit(da.from_array(X, chunks=(chunks, 2)))
    for got, want in zip(blocked.kneighbors(Q), single.kneighbors(Q)):
        assert_bits(got, want)


def test_infinite_distances():
    X = ties(30, 3, 4)
    X[::2] *= 1e200  # squares that overflow
    single = yx.NearestNeighbors(n_neighbors=20).fit(X)
    blocked = yd.NearestNeighbors(n_neighbors=20).fit(da.from_array(X, chunks=7))
    D, I = single.kneighbors(X[:6])
    assert np.isinf(D).any()
    for got, want in zip(blocked.kneighbors(X[:6]), (D, I)):
        assert_bits(got, want)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_nan_and_infinite_points_are_refused_as_by_the_single_estimator(bad):
    X = ties(20, 2, 5)
    X[13, 1] = bad
    with pytest.raises(ValueError) as single:
        yx.NearestNeighbors().fit(X)
    with pytest.raises(ValueError) as blocked:
        yd.NearestNeighbors().fit(da.from_array(X, chunks=5))
    assert str(blocked.value) == str(single.value)
    fitted = yd.NearestNeighbors(n_neighbors=2).fit(da.from_array(X[:10], chunks=5))
    with pytest.raises(ValueError):
        fitted.kneighbors(X[10:15])
    with pytest.raises(ValueError):
        fitted.kneighbors(da.from_array(X[10:15], chunks=2))[0].compute()


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda nn: nn.kneighbors(n_neighbors=30), ValueError),  # the fit points minus one
        (lambda nn: nn.kneighbors(np.zeros((2, 2)), n_neighbors=31), ValueError),
        (lambda nn: nn.kneighbors(da.zeros((4, 3), chunks=2)), ValueError),  # width
        (lambda nn: nn.kneighbors(np.zeros((2, 2)), n_neighbors=True), TypeError),
        (lambda nn: nn.radius_neighbors(np.zeros((2, 2)), radius=-1.0), ValueError),
    ],
)
def test_refusals(call, error):
    nn = yd.NearestNeighbors().fit(da.from_array(ties(30, 2, 6), chunks=7))
    with pytest.raises(error):
        call(nn)


@pytest.mark.parametrize(
    "params",
    [
        {"metric": "nope"},
        {"algorithm": "tree"},
        {"n_neighbors": 0},
        {"metric_params": {"Q": 1}},
        {"metric": "seuclidean", "metric_params": {"V": [1.0]}},
    ],
)
def test_parameters_are_checked_at_fit_as_by_the_single_estimator(params):
    X = ties(12, 2, 7)
    with pytest.raises((ValueError, TypeError)) as single:
        yx.NearestNeighbors(**params).fit(X)
    with pytest.raises(single.type) as blocked:
        yd.NearestNeighbors(**params).fit(da.from_array(X, chunks=4))
    assert str(blocked.value) == str(single.value)


def test_unfitted():
    from sklearn.exceptions import NotFittedError

    for call in (
        lambda: yd.NearestNeighbors().kneighbors(np.zeros((1, 2))),
        lambda: yd.NearestNeighbors().radius_neighbors(np.zeros((1, 2))),
        lambda: yd.KNeighborsClassifier().predict(np.zeros((1, 2))),
    ):
        with pytest.raises(NotFittedError):
            call()


def _labels(n, seed, outputs=1):
    rng = np.random.default_rng(seed)
    y = rng.choice(np.array(["a", "b", "c"]), (n, outputs))
    return y[:, 0] if outputs == 1 else y


@pytest.mark.parametrize(
    ("weights", "outputs", "metric"),
    [
        ("uniform", 1, "euclidean"),
        ("distance", 1, "cityblock"),
        ("distance", 2, "minkowski"),
        (lambda D: 1.0 / (1.0 + D), 1, "cosine"),
    ],
)
def test_classifier_equals_the_single_estimator(weights, outputs, metric):
    X, Q = ties(45, 3, 8), ties(9, 3, 9)
    Q[0] = X[3]  # a query at distance 0
    y = _labels(45, 10, outputs)
    params = {"n_neighbors": 5, "weights": weights, "metric": metric}
    single = yx.KNeighborsClassifier(**params).fit(X, y)
    blocked = yd.KNeighborsClassifier(**params).fit(da.from_array(X, chunks=11), y)
    assert_bits(blocked.predict(Q), single.predict(Q))
    assert_bits(blocked.predict(None), single.predict(None))
    want = single.predict_proba(Q)
    got = blocked.predict_proba(da.from_array(Q, chunks=4))
    if outputs == 1:
        want, got = [want], [got]
    for g, w in zip(got, want):
        assert isinstance(g, da.Array)
        assert_bits(g.compute(), w)
    assert_bits(blocked.predict(da.from_array(Q, chunks=4)).compute(), single.predict(Q))
    for name in ("classes_", "outputs_2d_", "n_samples_fit_", "effective_metric_"):
        assert repr(getattr(blocked, name)) == repr(getattr(single, name))


def test_classifier_refuses_labels_of_another_length():
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        yd.KNeighborsClassifier().fit(da.zeros((10, 2), chunks=5), np.zeros(9))


# ---------------------------------------------------------------------------------------------
# A cluster of worker processes


@pytest.fixture(scope="module")
def client():
    here = os.path.dirname(os.path.dirname(os.path.abspath(yx.__file__)))
    path = os.pathsep.join(
        [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    faulthandler.dump_traceback_later(120, exit=True)  # a cluster that never starts ends the run
    with dask.config.set({"distributed.comm.timeouts.connect": "20s"}):
        cluster = distributed.LocalCluster(
            n_workers=3,
            processes=True,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=":0",  # a free port: no warning when 8787 is taken
            silence_logs=logging.ERROR,
            death_timeout=60,
            env={"PYTHONPATH": path},
        )
        client = distributed.Client(cluster, timeout=30, set_as_default=False)
    faulthandler.cancel_dump_traceback_later()
    yield client
    faulthandler.dump_traceback_later(60, exit=True)
    client.close(timeout=20)
    cluster.close(timeout=20)
    faulthandler.cancel_dump_traceback_later()


def _cluster_case():
    X, Q = ties(90, 3, 11, np.float32), ties(12, 3, 12, np.float32)
    y = _labels(90, 13)
    params = {"n_neighbors": 7, "metric": "seuclidean"}
    return X, Q, y, params


def _check_on(client, blocked_nn, blocked_clf):
    X, Q, y, params = _cluster_case()
    single_nn = yx.NearestNeighbors(**params).fit(X)
    single_clf = yx.KNeighborsClassifier(**params).fit(X, y)
    with client.as_current():
        got = blocked_nn.kneighbors(Q)
        lazy = blocked_nn.kneighbors(da.from_array(Q, chunks=5))
        lazy = tuple(f.result(timeout=WAIT) for f in client.compute(list(lazy)))
        dist, ind = blocked_nn.radius_neighbors(None, radius=1.0, sort_results=True)
        proba = blocked_clf.predict_proba(Q)
    for a, b, c in zip(got, lazy, single_nn.kneighbors(Q)):
        assert_bits(a, c)
        assert_bits(b, c)
    want_dist, want_ind = single_nn.radius_neighbors(None, radius=1.0, sort_results=True)
    assert_same_lists(dist, want_dist)
    assert_same_lists(ind, want_ind)
    assert_bits(proba, single_clf.predict_proba(Q))


def _fit_on(client):
    X, Q, y, params = _cluster_case()
    with client.as_current():
        nn = yd.NearestNeighbors(**params).fit(da.from_array(X, chunks=20))
        clf = yd.KNeighborsClassifier(**params).fit(da.from_array(X, chunks=20), y)
    return nn, clf


def test_on_a_cluster(client):
    nn, clf = _fit_on(client)
    # The blocks are held by the workers, fitted once.
    held = client.who_has(distributed.futures_of(nn._blocks.blocks))
    assert all(held.values()) and len(held) == 5
    _check_on(client, nn, clf)


def test_a_restarted_worker_loses_its_blocks_and_the_results_stay(client):
    nn, clf = _fit_on(client)
    blocks = distributed.futures_of(nn._blocks.blocks + clf._blocks.blocks)
    victim = next(iter(client.who_has(blocks)[blocks[0].key]))
    client.restart_workers([victim], timeout=WAIT)
    assert victim not in {w for ws in client.who_has(blocks).values() for w in ws}
    _check_on(client, nn, clf)


def test_blocks_are_fitted_once(monkeypatch):
    import yx._dask_neighbors as dn

    fits = []
    fit_block = dn._fit_block
    monkeypatch.setattr(dn, "_fit_block", lambda *a: fits.append(1) or fit_block(*a))
    X = ties(40, 3, 14)
    nn = yd.NearestNeighbors(n_neighbors=3).fit(da.from_array(X, chunks=10))
    nn.kneighbors(X[:5])
    dask.compute(nn.kneighbors(da.from_array(X, chunks=15)))
    nn.radius_neighbors(None)
    assert len(fits) == 4


def test_yx_dask_without_scikit_learn():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['sklearn'] = None\n"
        "import numpy as np, yx.dask as yd\n"
        "yd.proxima(np.eye(3), np.eye(3), 'euc', k=1).compute()\n"
        "try:\n    yd.NearestNeighbors()\nexcept ImportError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'yx[sklearn]'" in out.stdout
