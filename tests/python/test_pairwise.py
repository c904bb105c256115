"""yx.pdist and yx.squareform against scipy and yx.cdist, and yx's pairwise_distances family
against scikit-learn's: values (bit for bit where the arithmetic is the same), layouts, dtypes,
chunks, reductions, ties and errors."""

import warnings

import numpy as np
import pytest
import sklearn
import sklearn.metrics.pairwise as skp
from hostcheck import no_leaks  # noqa: F401  (autouse)
from same_bits import assert_bits
from scipy.sparse import csr_array
from scipy.spatial import distance

import yx
from yx import _metrics, _rules

D = 6
W = np.array([0.5, 0.0, 2.0, 1.0, 0.25, 3.0])


def points(n, d=D, seed=0, dtype=np.float64):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(dtype)


def special_points(dtype=np.float64):
    """Rows with a NaN, an infinity, no nonzero coordinate, and plain ones."""
    X = points(9, seed=3, dtype=dtype)
    X[1, 2] = np.nan
    X[4, 0] = np.inf
    X[5] = 0
    X[7] = 0
    X[8, 3] = -np.inf
    return X


def upper(M):
    return M[np.triu_indices(M.shape[0], 1)]


def inner_product_reference(P):
    """One minus the inner products of the prepared rows, summed in coordinate order."""
    i, j = np.triu_indices(P.shape[0], 1)
    s = np.zeros(i.size, P.dtype)
    for c in range(P.shape[1]):
        s = s + P[i, c] * P[j, c]
    return np.where(s > 1, P.dtype.type(0), P.dtype.type(1) - s)


# ---------------------------------------------------------------------------------------------
# pdist


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", _metrics.METRIC_NAMES)
@pytest.mark.parametrize("n", [0, 1, 2, 3, 70, 131])
def test_pdist_is_cdist_above_the_diagonal(name, n, dtype):
    """Every metric: the bits of the module's all pairs of X with itself (cdist's arithmetic and
    conventions, with the same parameters), or for the inner-product codes the coordinate-order
    sums that the mode computes instead of a matrix product."""
    X = points(n, seed=n, dtype=dtype) if n != 70 else special_points(dtype).repeat(8, axis=0)[:70]
    if name == "haversine":  # latitude and longitude, finite
        X = np.nan_to_num(X[:, :2], nan=0.5, posinf=1.0, neginf=-1.0)
    if name == "nan_euclidean":  # NaN is a missing value there, infinity refused
        X = np.where(np.isinf(X), np.nan, X)
    found = _metrics.module_metric(name, dtype=dtype, d=X.shape[1], data=points(20))
    kwargs = {"V": 1 / found.arg} if found.code == "seu" else {}
    if found.code == "mah":
        kwargs = {"VI": np.linalg.inv(np.cov(points(20).T)).T}
    got = yx.pdist(X, name, **kwargs)
    assert got.dtype == dtype and got.shape == (n * (n - 1) // 2,)
    P = found.points(X)
    if "unit" in _rules.ALL_METRICS[found.code].prepare:
        want = inner_product_reference(P)
        assert_bits(np.isnan(got), np.isnan(want), name)  # a NaN's sign is no part of it
        assert_bits(got[~np.isnan(got)], want[~np.isnan(want)], name)
        with np.errstate(invalid="ignore"):
            np.testing.assert_allclose(got, upper(yx.cdist(X, X, name)), atol=1e-6, rtol=0)
        return
    want = upper(yx.cdist(X, X, name, **kwargs))
    assert_bits(np.isnan(got), np.isnan(want), name)  # the pair's order may flip a NaN's sign
    assert_bits(got[~np.isnan(got)], want[~np.isnan(want)], name)


# metric, parameters, whether scipy's pdist values are met bit for bit
SCIPY_CASES = [
    ("euclidean", {}, True),
    ("cityblock", {}, True),
    ("chebyshev", {}, True),
    ("minkowski", {"p": 3}, True),
    ("minkowski", {"p": 0.5}, True),
    ("euclidean", {"w": W}, True),
    ("chebyshev", {"w": W}, True),
    ("hamming", {}, True),
    ("jaccard", {}, True),
    ("seuclidean", {}, False),
    ("mahalanobis", {}, False),
    ("cosine", {}, False),
    ("correlation", {}, False),
    ("braycurtis", {}, True),
    ("canberra", {"w": W}, True),
    ("cityblock", {"w": W}, True),
    ("jensenshannon", {}, True),
]


@pytest.mark.parametrize("name,kwargs,exact", SCIPY_CASES)
@pytest.mark.parametrize("special", [False, True])
def test_pdist_against_scipy(name, kwargs, exact, special):
    X = special_points() if special else points(40, seed=1)
    if special and not exact:
        return  # NaN and infinity go through another arithmetic there
    if name == "jaccard":
        X = np.round(X)  # zeros, and points with no nonzero coordinate
    with np.errstate(all="ignore"):
        want = distance.pdist(X, name, **kwargs)
    got = yx.pdist(X, name, **kwargs)
    if exact:  # a NaN's sign is no part of it (the order of a pair's operands may flip it)
        assert_bits(np.isnan(got), np.isnan(want), name)
        assert_bits(got[~np.isnan(got)], want[~np.isnan(want)], name)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


def test_pdist_without_coordinates_as_scipy():
    X = np.empty((4, 0))
    for name in ("euclidean", "cosine", "hamming"):
        with np.errstate(all="ignore"):
            np.testing.assert_array_equal(yx.pdist(X, name), distance.pdist(X, name))


def test_pdist_takes_metric_names_only():
    with pytest.raises(TypeError, match="callable"):  # scipy calls it for each pair
        yx.pdist(np.ones((3, 2)), distance.euclidean)


def test_pdist_out():
    X = points(7, dtype=np.float32)
    out = np.full(21, -1, np.float32)
    assert yx.pdist(X, out=out) is out
    assert_bits(out, upper(yx.cdist(X, X)))


@pytest.mark.parametrize(
    "X,kwargs,error",
    [
        (np.ones(4), {}, ValueError),  # not 2-D
        (np.ones((3, 2)), {"metric": "nosuch"}, ValueError),
        (np.ones((3, 2)), {"foo": 1}, TypeError),
        (np.ones((3, 2)), {"metric": "cityblock", "p": 1}, TypeError),
        (np.ones((3, 2)), {"out": np.empty(2)}, ValueError),  # shape
        (np.ones((3, 2)), {"out": np.empty(3, np.float32)}, ValueError),  # dtype
        (np.ones((3, 2)), {"out": np.empty(6)[::2]}, ValueError),  # not contiguous
        (np.ones((3, 2), complex), {}, ValueError),
    ],
)
def test_pdist_errors_as_scipy(X, kwargs, error):
    with pytest.raises(error):
        distance.pdist(X, **kwargs)
    with pytest.raises(error):
        yx.pdist(X, **kwargs)


# ---------------------------------------------------------------------------------------------
# squareform


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, bool])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 6])
def test_squareform_round_trips_as_scipy(n, dtype):
    v = (np.arange(n * (n - 1) // 2) + 1).astype(dtype)
    M = yx.squareform(v)
    want = distance.squareform(v)
    assert M.dtype == want.dtype
    np.testing.assert_array_equal(M, want)
    back = yx.squareform(M)
    assert back.dtype == distance.squareform(want).dtype
    np.testing.assert_array_equal(back, distance.squareform(want))


def test_squareform_of_pdist_is_cdist():
    X = points(30, seed=5)
    assert_bits(yx.squareform(yx.pdist(X)), yx.cdist(X, X))


@pytest.mark.parametrize(
    "X,kwargs",
    [
        (np.ones(4), {}),  # no n * (n - 1) / 2
        (np.ones((2, 3)), {}),  # not square
        (np.array([[0.0, 1.0], [2.0, 0.0]]), {}),  # not symmetric
        (np.array([[1.0, 1.0], [1.0, 0.0]]), {}),  # diagonal
        (np.ones((2, 2, 2)), {}),
        (np.ones(3), {"force": "tovector"}),
        (np.zeros((2, 2)), {"force": "tomatrix"}),
    ],
)
def test_squareform_errors_as_scipy(X, kwargs):
    with pytest.raises(ValueError):
        distance.squareform(X, **kwargs)
    with pytest.raises(ValueError):
        yx.squareform(X, **kwargs)


def test_squareform_checks_and_force_words():
    M = np.array([[0.0, 1.0], [2.0, 0.0]])
    np.testing.assert_array_equal(yx.squareform(M, checks=False), [1.0])
    np.testing.assert_array_equal(yx.squareform(M, force="ToVector", checks=False), [1.0])
    with pytest.raises(ValueError, match="force"):  # scipy takes any other word as "no"
        yx.squareform(M, force="vector")


# ---------------------------------------------------------------------------------------------
# pairwise_distances


# metric, keywords, whether scikit-learn's values are met bit for bit
SKLEARN_CASES = [
    ("euclidean", {}, False),  # scikit-learn expands the square
    ("l2", {}, False),
    ("cityblock", {}, True),
    ("manhattan", {}, True),
    ("chebyshev", {}, True),
    ("minkowski", {"p": 3}, True),
    ("cosine", {}, False),
    ("correlation", {}, False),
    ("hamming", {}, True),
    ("jaccard", {}, True),
    ("seuclidean", {}, False),
    ("mahalanobis", {}, False),
    ("braycurtis", {}, True),
    ("canberra", {}, True),
    ("sqeuclidean", {}, True),
    ("nan_euclidean", {}, False),
]


def sklearn_pair(*args, **kwargs):
    results = []
    for f in (skp.pairwise_distances, yx.pairwise_distances):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", sklearn.exceptions.DataConversionWarning)
            results.append(f(*args, **kwargs))
    return results


def assert_values(got, want, exact):
    assert got.shape == want.shape
    if exact:
        assert_bits(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("metric,kwargs,exact", SKLEARN_CASES)
@pytest.mark.parametrize("with_y", [False, True])
def test_pairwise_distances_against_sklearn(metric, kwargs, exact, with_y):
    X = points(25, seed=2)
    Y = points(11, seed=4) if with_y else None
    if metric == "jaccard":
        X, Y = np.round(X), None if Y is None else np.round(Y)
    if metric in ("seuclidean", "mahalanobis") and with_y:
        kwargs = {"V": np.ones(D)} if metric == "seuclidean" else {"VI": np.eye(D)}
    want, got = sklearn_pair(X, Y, metric, **kwargs)
    assert_values(got, want, exact)


def test_pairwise_distances_cosine_conventions():
    """A zero row is 1 from every other row, a row 0 from itself, and no value beyond [0, 2]."""
    X = np.array([[0.0, 0.0], [1.0, 1e-300], [-1.0, -1e-300], [0.0, 0.0], [3.0, 4.0]])
    want, got = sklearn_pair(X, metric="cosine")
    np.testing.assert_allclose(got, want, atol=1e-15)
    want, got = sklearn_pair(X, X[::-1].copy(), metric="cosine")
    np.testing.assert_allclose(got, want, atol=1e-15)


def test_pairwise_distances_float32_and_precomputed():
    X = points(10, dtype=np.float32)
    assert yx.pairwise_distances(X).dtype == np.float32
    assert yx.pairwise_distances(X, X.astype(np.float64)).dtype == np.float64
    Dm = np.abs(points(4, 4))
    assert yx.pairwise_distances(Dm, metric="precomputed") is skp.pairwise_distances(
        Dm, metric="precomputed"
    )


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((np.array([[np.nan, 1.0]]),), {}),
        ((np.array([[np.inf, 1.0]]),), {}),
        ((np.ones((2, 3)), np.ones((2, 2))), {}),
        ((np.ones(3),), {}),
        ((np.ones((0, 3)),), {}),
        ((np.ones((2, 3)),), {"metric": "Euclidean"}),  # scikit-learn's names are case-sensitive
        ((np.ones((2, 3)),), {"metric": "nosuch"}),
        ((np.ones((2, 3)), np.ones((2, 3))), {"metric": "seuclidean"}),  # V required with Y
        ((np.ones((2, 3)), np.ones((2, 3))), {"metric": "mahalanobis"}),
        ((np.ones((2, 3)),), {"n_jobs": "all"}),
        ((-np.ones((2, 2)),), {"metric": "precomputed"}),
        ((np.ones((2, 3)),), {"metric": "precomputed"}),
    ],
)
def test_pairwise_distances_errors_as_sklearn(args, kwargs):
    with pytest.raises(ValueError) as theirs:
        skp.pairwise_distances(*args, **kwargs)
    with pytest.raises(type(theirs.value)):
        yx.pairwise_distances(*args, **kwargs)


@pytest.mark.parametrize(
    "metric,error",
    [(distance.euclidean, TypeError)],
)
def test_pairwise_distances_refuses_what_yx_does_not_compute(metric, error):
    with pytest.raises(error):
        yx.pairwise_distances(np.ones((2, 3)), metric=metric)
    with pytest.raises(TypeError, match="sparse"):
        yx.pairwise_distances(csr_array(np.eye(3)))


# ---------------------------------------------------------------------------------------------
# pairwise_distances_chunked


@pytest.mark.parametrize("with_y", [False, True])
@pytest.mark.parametrize("memory", [None, 0.0, 8 * 37 * 3 / 2**20, 1e-3])
def test_chunks_as_sklearn(with_y, memory):
    """The same blocks of rows (one row when a row alone exceeds the budget, with its warning),
    and together the matrix."""
    X = points(50, seed=6)
    Y = points(37, seed=7) if with_y else None
    with warnings.catch_warnings(record=True) as theirs:
        warnings.simplefilter("always")
        want = list(skp.pairwise_distances_chunked(X, Y, metric="cityblock", working_memory=memory))
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        got = list(yx.pairwise_distances_chunked(X, Y, metric="cityblock", working_memory=memory))
    assert [w.category for w in ours] == [w.category for w in theirs]
    assert [c.shape for c in got] == [c.shape for c in want]
    for g, w in zip(got, want):
        assert_bits(g, w)


def test_chunks_follow_sklearn_working_memory():
    X = points(64, seed=8)
    with sklearn.config_context(working_memory=8 * 64 * 10 / 2**20):
        sizes = [c.shape[0] for c in yx.pairwise_distances_chunked(X)]
    assert sizes == [10] * 6 + [4]


def test_chunks_share_seuclidean_variances():
    X = points(30, seed=9)
    chunks = list(yx.pairwise_distances_chunked(X, metric="seuclidean", working_memory=1e-3))
    assert len(chunks) > 1
    np.testing.assert_allclose(np.vstack(chunks), yx.pairwise_distances(X, metric="seuclidean"))


def _starts(D, start):
    return np.full(D.shape[0], start)


@pytest.mark.parametrize(
    "reduce_func",
    [
        _starts,
        lambda D, start: (D.argmin(axis=1), D.min(axis=1)),
        lambda D, start: [list(row[:2]) for row in D],
        lambda D, start: csr_array(D),
        lambda D, start: None,
    ],
    ids=["array", "tuple", "list", "sparse", "none"],
)
def test_reduce_func_forms(reduce_func):
    X = points(20, seed=10)
    kw = {"reduce_func": reduce_func, "metric": "cityblock", "working_memory": 8 * 20 * 6 / 2**20}
    want = list(skp.pairwise_distances_chunked(X, **kw))
    got = list(yx.pairwise_distances_chunked(X, **kw))
    assert len(got) == len(want) == 4
    for g, w in zip(got, want):
        if isinstance(w, tuple):
            for a, b in zip(g, w):
                np.testing.assert_array_equal(a, b)
        elif w is None:
            assert g is None
        else:
            np.testing.assert_array_equal(
                np.asarray(g.todense() if hasattr(g, "todense") else g),
                np.asarray(w.todense() if hasattr(w, "todense") else w),
            )


@pytest.mark.parametrize(
    "reduce_func",
    [
        lambda D, start: D[:-1],  # short
        lambda D, start: (D, D[:1]),
        lambda D, start: 7,  # not a sequence
        lambda D, start: ((D,),),
    ],
)
def test_reduce_func_results_checked_as_sklearn(reduce_func):
    X = points(5, seed=11)
    with pytest.raises((TypeError, ValueError)) as theirs:
        next(skp.pairwise_distances_chunked(X, reduce_func=reduce_func))
    with pytest.raises(type(theirs.value), match=str(theirs.value)[:20]):
        next(yx.pairwise_distances_chunked(X, reduce_func=reduce_func))


def test_chunked_parameters_checked_at_the_call():
    for kw in ({"reduce_func": 3}, {"working_memory": "1"}, {"metric": "nosuch"}):
        with pytest.raises(ValueError):
            yx.pairwise_distances_chunked(np.ones((2, 2)), **kw)


# ---------------------------------------------------------------------------------------------
# pairwise_distances_argmin(_min)


@pytest.mark.parametrize(
    "metric,kwargs",
    [
        ("euclidean", None),
        ("manhattan", None),
        ("chebyshev", None),
        ("minkowski", {"p": 3}),
        ("cosine", None),
        ("seuclidean", {"V": np.linspace(0.5, 2, D)}),
    ],
)
@pytest.mark.parametrize("axis", [0, 1])
def test_argmin_min_against_sklearn(metric, kwargs, axis):
    X, Y = points(60, seed=12), points(45, seed=13)
    i, v = yx.pairwise_distances_argmin_min(X, Y, axis=axis, metric=metric, metric_kwargs=kwargs)
    wi, wv = skp.pairwise_distances_argmin_min(X, Y, axis=axis, metric=metric, metric_kwargs=kwargs)
    np.testing.assert_array_equal(i, wi)
    np.testing.assert_allclose(v, wv, rtol=1e-9)
    # The values of cdist (the inner-product family's summed pair by pair, as pdist's).
    Dm = yx.cdist(*((X, Y) if axis == 1 else (Y, X)), metric, **(kwargs or {}))
    exact = metric != "cosine"
    assert_values(v, Dm[np.arange(Dm.shape[0]), i], exact)
    np.testing.assert_array_equal(
        yx.pairwise_distances_argmin(X, Y, axis=axis, metric=metric, metric_kwargs=kwargs), i
    )


@pytest.mark.parametrize("metric", ["euclidean", "cityblock", "cosine", "hamming", "jaccard"])
@pytest.mark.parametrize("zeros", ["none", "queries", "reference", "both"])
def test_argmin_ties_go_to_the_lowest_index(metric, zeros):
    """Grid points, every one twice in Y, so that distinct pairs tie; zero rows, whose
    distances are conventions of the matrix (cosine: 1; jaccard: 0 between two of them)."""
    rng = np.random.default_rng(14)
    Y = rng.integers(1, 4, (40, 3)).astype(float)
    Y = np.vstack([Y, Y[::-1]])
    X = rng.integers(1, 4, (100, 3)).astype(float)
    if zeros in ("queries", "both"):
        X[[3, 17]] = 0
    if zeros in ("reference", "both"):
        Y[[5, 60]] = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sklearn.exceptions.DataConversionWarning)
        i, v = yx.pairwise_distances_argmin_min(X, Y, metric=metric)
        wi, wv = skp.pairwise_distances_argmin_min(X, Y, metric=metric)
    np.testing.assert_allclose(v, wv, atol=1e-15)
    assert i.dtype == wi.dtype
    if metric == "cosine":  # parallel points are 0 apart only up to the arithmetic's rounding
        Dm = skp.pairwise_distances(X, Y, metric="cosine")
        assert (Dm[np.arange(len(X)), i] <= wv + 1e-15).all()
    else:
        np.testing.assert_array_equal(i, wi)


def test_argmin_zero_reference_point_under_cosine():
    """A zero point is 1 from every query, nearer than points beyond a right angle."""
    X, Y = np.array([[1.0, 0.0]]), np.array([[-1.0, 0.1], [0.0, 0.0]])
    i, v = yx.pairwise_distances_argmin_min(X, Y, metric="cosine")
    wi, wv = skp.pairwise_distances_argmin_min(X, Y, metric="cosine")
    np.testing.assert_array_equal(i, wi)
    np.testing.assert_allclose(v, wv)


@pytest.mark.parametrize(
    "kwargs",
    [{"axis": 2}, {"metric": "nosuch"}, {"metric": "precomputed"}],
)
def test_argmin_errors_as_sklearn(kwargs):
    X = np.ones((2, 2))
    with pytest.raises(ValueError) as theirs:
        skp.pairwise_distances_argmin_min(X, X, **kwargs)
    with pytest.raises(type(theirs.value)):
        yx.pairwise_distances_argmin_min(X, X, **kwargs)
    with pytest.raises(ValueError):
        yx.pairwise_distances_argmin(X, np.ones((2, 3)))


def test_examples_run():
    import doctest

    from yx import _pairwise

    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    for test in doctest.DocTestFinder().find(_pairwise, "yx._pairwise"):
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
