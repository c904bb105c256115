"""yx.cdist against scipy.spatial.distance.cdist: every metric and parameter on the input kinds
scipy takes, bit for bit where proxima's arithmetic is scipy's, NaN and infinities, empty sets,
out=, the errors, and the blocks of rows that large outputs are computed in."""

import warnings

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)
from metric_table import assert_every_metric_listed
from scipy.spatial import distance
from scipy.stats import rankdata

import yx
from yx import _distance, _metrics, _rules

D = 6
W = np.array([0.5, 0.0, 2.0, 1.0, 0.25, 3.0])  # one weight of 0
V = np.array([0.5, 2.0, 1.0, 0.1, 4.0, 1.5])
VI = np.linalg.inv(np.cov(np.random.default_rng(9).standard_normal((50, D)).T))
# An antisymmetric part, which the quadratic form does not see.
VI_TILTED = VI + 0.1 * (np.triu(np.ones((D, D)), 1) - np.tril(np.ones((D, D)), -1))

# metric, keywords, whether scipy's values are met bit for bit
METRICS = [
    ("euclidean", {}, True),
    ("l2", {}, True),
    ("cityblock", {}, True),
    ("l1", {}, True),
    ("manhattan", {}, True),
    ("chebyshev", {}, True),
    ("chebychev", {}, True),
    ("minkowski", {}, True),
    ("minkowski", {"p": 1}, True),
    ("minkowski", {"p": 2}, True),
    ("minkowski", {"p": 3}, True),
    ("minkowski", {"p": 0.5}, True),
    ("minkowski", {"p": np.inf}, True),
    ("euclidean", {"w": W}, True),
    ("minkowski", {"p": 2, "w": W}, True),
    ("minkowski", {"p": np.inf, "w": W}, True),
    ("chebyshev", {"w": W}, True),
    ("hamming", {}, True),
    ("jaccard", {}, True),
    ("seuclidean", {}, False),
    ("seuclidean", {"V": V}, False),
    ("mahalanobis", {}, False),
    ("mahalanobis", {"VI": VI}, False),
    ("mahalanobis", {"VI": VI_TILTED}, False),
    ("cosine", {}, False),
    ("correlation", {}, False),
]


def scipy_computes(name):
    try:
        distance.cdist(np.ones((1, 2)), np.ones((1, 2)), name)
    except ValueError as e:  # mahalanobis refuses two points, as a metric it has
        return "Unknown Distance Metric" not in str(e)
    return True


# The table's metrics that scipy has no cdist of (spearman: its own test below).
NOT_SCIPYS = [code for code, m in _rules.METRICS.items() if not scipy_computes(m.name)]


# scipy's names of the scikit-learn aliases
SCIPY_NAME = {"l2": "euclidean", "l1": "cityblock", "manhattan": "cityblock"}


def scipy_cdist(XA, XB, metric, **kw):
    return distance.cdist(XA, XB, SCIPY_NAME.get(metric, metric), **kw)


def metric_id(case):
    metric, kw, _ = case
    return metric + "".join(f"-{k}={v if np.isscalar(v) else 'array'}" for k, v in kw.items())


def points(n, kind, seed):
    """n points of D coordinates: every third coordinate on a coarse grid (equal and zero
    coordinates for hamming and jaccard), an all-zero point and repeated points."""
    rng = np.random.default_rng(seed)
    if kind == "bool":
        return rng.random((n, D)) < 0.4
    if kind == "int":
        return rng.integers(-3, 4, (n, D))
    X = rng.standard_normal((n, D))
    X[:, ::3] = np.round(X[:, ::3])
    X[0] = 0
    return X.astype(kind)


def pair(kind, nA=31, nB=17):
    XA = points(nA, "float64" if kind == "list" else kind, 1)
    XB = points(nB, "float64" if kind == "list" else kind, 2)
    XB[3] = XA[5]
    if kind == "list":
        XA, XB = XA.tolist(), XB.tolist()
    return XA, XB


# 1 - cos of (nearly) equal points: a few rounding errors of 1 (see the docstring)
ATOL = {"cosine": 1e-15, "correlation": 1e-15}


def assert_scipy_values(got, ref, exact, metric):
    assert got.dtype == np.float64 and got.shape == ref.shape and got.flags.c_contiguous
    if exact:
        np.testing.assert_array_equal(got.view(np.int64), ref.view(np.int64))
    else:
        np.testing.assert_allclose(got, ref, rtol=1e-12, atol=ATOL.get(metric, 0))


@pytest.mark.parametrize("kind", ["float64", "int", "bool", "list", "float16"])
@pytest.mark.parametrize("metric, kw, exact", METRICS, ids=map(metric_id, METRICS))
def test_values_are_scipys(metric, kw, exact, kind):
    if kind == "bool" and metric in ("correlation", "mahalanobis", "seuclidean"):
        pytest.skip("boolean points have constant or singular coordinates here")
    XA, XB = pair(kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the all-zero point's 0 / 0
        ref = scipy_cdist(XA, XB, metric, **kw)
        got = yx.cdist(XA, XB, metric, **kw)
    assert_scipy_values(got, ref, exact, metric)


@pytest.mark.parametrize("metric, kw, exact", METRICS, ids=map(metric_id, METRICS))
def test_float32_pairs_are_computed_in_float32(metric, kw, exact):
    XA, XB = pair("float32")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = yx.cdist(XA, XB, metric, **kw)
        ref = scipy_cdist(XA, XB, metric, **kw)
        mixed = yx.cdist(XA, XB.astype(np.float64), metric, **kw)
    assert got.dtype == np.float32 and got.flags.c_contiguous
    np.testing.assert_allclose(got, ref, rtol=2e-5, atol=2e-6)
    assert_scipy_values(mixed, scipy_cdist(XA, XB.astype(np.float64), metric, **kw), exact, metric)


def test_spearman_is_one_minus_the_rank_correlation():
    XA, XB = pair("float64")
    ref = distance.cdist(rankdata(XA, axis=1), rankdata(XB, axis=1), "correlation")
    np.testing.assert_allclose(yx.cdist(XA, XB, "spearman"), ref, rtol=1e-12, atol=1e-15)


def special_points():
    rng = np.random.default_rng(4)
    XA, XB = rng.standard_normal((7, D)), rng.standard_normal((6, D))
    XA[0, 1] = np.nan  # a NaN in a coordinate of weight 0
    XA[1, 2] = np.nan
    XA[2] = np.nan
    XA[3, 0] = np.inf
    XA[4, 5] = -np.inf
    XA[5] = 0
    XB[0, 3] = np.nan
    XB[1, 0] = np.inf  # inf - inf against XA[3]
    XB[2, 5] = np.inf
    XB[3] = 0
    return XA, XB


SPECIAL = [(m, kw, exact) for m, kw, exact in METRICS if m not in ("mahalanobis", "seuclidean")]
SPECIAL += [("seuclidean", {"V": V}, False)]


@pytest.mark.parametrize("metric, kw, exact", SPECIAL, ids=map(metric_id, SPECIAL))
def test_nan_and_infinite_coordinates_as_scipy_reads_them(metric, kw, exact):
    # chebyshev skips a NaN difference, hamming counts a NaN as differing, jaccard as nonzero.
    XA, XB = special_points()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        ref = scipy_cdist(XA, XB, metric, **kw)
        got = yx.cdist(XA, XB, metric, **kw)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    known = ~np.isnan(ref)
    assert_scipy_values(np.ascontiguousarray(got[known]), ref[known], exact, metric)


def test_mahalanobis_with_a_nan_coordinate():
    XA, XB = special_points()
    XA, XB = XA[[1, 2, 6]], XB[[0, 4, 5]]  # NaN, no infinities
    ref = distance.cdist(XA, XB, "mahalanobis", VI=VI)
    got = yx.cdist(XA, XB, "mahalanobis", VI=VI)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_allclose(got[~np.isnan(ref)], ref[~np.isnan(ref)], rtol=1e-12)


EMPTY_METRICS = [
    "euclidean",
    "cityblock",
    "minkowski",
    "chebyshev",
    "hamming",
    "jaccard",
    "cosine",
    "correlation",
    "seuclidean",
    "mahalanobis",
]


def test_every_metric_of_scipy_in_the_table_has_cases():
    assert_every_metric_listed([m for m, _, _ in METRICS], NOT_SCIPYS)
    assert_every_metric_listed(EMPTY_METRICS, NOT_SCIPYS)


@pytest.mark.parametrize("metric", EMPTY_METRICS)
@pytest.mark.parametrize("nA, nB, d", [(0, 3, 2), (4, 0, 2), (0, 0, 2), (3, 2, 0)])
def test_empty_sets_as_scipy(metric, nA, nB, d):
    # Without coordinates: 0, or scipy's NaN for cosine, correlation and hamming (0 / 0).
    kw = {
        "minkowski": {"p": 3},
        "seuclidean": {"V": np.ones(d)},
        "mahalanobis": {"VI": np.eye(d)},
    }.get(metric, {})
    XA, XB = np.zeros((nA, d)), np.ones((nB, d))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        ref = distance.cdist(XA, XB, metric, **kw)
        got = yx.cdist(XA, XB, metric, **kw)
    assert got.shape == ref.shape == (nA, nB)
    np.testing.assert_array_equal(got, ref)


def test_out_receives_the_distances():
    XA, XB = pair("float64")
    for metric in ("euclidean", "hamming", "cosine"):
        out = np.full((31, 17), -1.0)
        assert yx.cdist(XA, XB, metric, out=out) is out
        np.testing.assert_array_equal(out, yx.cdist(XA, XB, metric))
    out32 = np.empty((31, 17), np.float32)
    assert yx.cdist(XA.astype(np.float32), XB.astype(np.float32), out=out32) is out32


XA0, XB0 = pair("float64")


@pytest.mark.parametrize(
    "out, error, text",
    [
        (np.empty((17, 31)), ValueError, "incorrect shape"),
        (np.empty((31, 17), np.float32), ValueError, "expected float64"),
        (np.empty((31, 17), ">f8"), ValueError, "expected float64"),  # scipy's refusal too
        (np.empty((31, 17), order="F"), ValueError, "C-contiguous"),
        (np.empty((31, 34))[:, ::2], ValueError, "C-contiguous"),
        ([[0.0] * 17] * 31, TypeError, "ndarray"),
    ],
    ids=["shape", "dtype", "big-endian", "fortran", "strided", "list"],
)
def test_bad_out_is_refused_as_scipy_refuses_it(out, error, text):
    with pytest.raises(error, match=text):
        yx.cdist(XA0, XB0, out=out)
    with pytest.raises(error):
        distance.cdist(XA0, XB0, out=out)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (
            lambda: yx.cdist(XA0, XB0, "bogus"),
            ValueError,  # scipy's, not proxima's
            "unknown metric 'bogus'; use one of " + ", ".join(_metrics.METRIC_NAMES) + "$",
        ),
        (lambda: yx.cdist(XA0, XB0, "wsq"), ValueError, "unknown metric .wsq."),  # a form
        (lambda: yx.cdist(XA0, XB0, 3), TypeError, "must be a str"),
        (lambda: yx.cdist(XA0, XB0, "euclidean", p=3), TypeError, "takes no parameter 'p'"),
        (lambda: yx.cdist(XA0, XB0, "cosine", V=V), TypeError, "takes no parameter 'V'"),
        (lambda: yx.cdist(XA0, XB0, "seuclidean", w=W), TypeError, "takes no parameter 'w'"),
        (lambda: yx.cdist(XA0, XB0, "spearman", w=W), TypeError, "takes no parameter 'w'"),
        (lambda: yx.cdist(XA0, XB0, "minkowski", p=0), ValueError, "p must be greater than 0"),
        (lambda: yx.cdist(XA0, XB0, "minkowski", p=-1), ValueError, "p must be greater than 0"),
        (lambda: yx.cdist(XA0, XB0, "minkowski", p=np.nan), ValueError, "greater than 0"),
        (lambda: yx.cdist(XA0, XB0, "minkowski", p="2"), TypeError, "real number"),
        (lambda: yx.cdist(XA0, XB0, "mahalanobis", w=W), TypeError, "takes no parameter 'w'"),
        (lambda: yx.cdist(XA0, XB0, "jensenshannon", w=W), TypeError, "takes no parameter 'w'"),
        (lambda: yx.cdist(XA0, XB0, "euclidean", squared=True), TypeError, "no parameter"),
        (lambda: yx.cdist(XA0, XB0, "haversine"), ValueError, "only valid in 2 dimensions"),
        (lambda: yx.cdist(XA0, XB0, "braycurtis", w=W[:3]), ValueError, "same size"),
        (lambda: yx.cdist(XA0, XB0, "dice", w=-W), ValueError, "non-negative"),
        (lambda: yx.cdist(XA0, XB0, "cosine", w=np.eye(D)), ValueError, "same size"),
        (lambda: yx.cdist(XA0, XB0, "euclidean", w=W[:3]), ValueError, "same size"),
        (lambda: yx.cdist(XA0, XB0, "euclidean", w=-W), ValueError, "non-negative"),
        (lambda: yx.cdist(XA0, XB0, "seuclidean", V=V[:3]), ValueError, "same dimension"),
        (lambda: yx.cdist(XA0, XB0, "seuclidean", V=np.eye(D)), ValueError, "one-dimensional"),
        (lambda: yx.cdist(XA0, XB0, "mahalanobis", VI=np.eye(3)), ValueError, r"\(6, 6\) matrix"),
        (lambda: yx.cdist(XA0, XB0, "mahalanobis", VI=-np.eye(D)), ValueError, "positive definite"),
        (lambda: yx.cdist(XA0[:3], XB0[:3], "mahalanobis"), ValueError, "too small"),
        (lambda: yx.cdist(XA0[0], XB0, "euclidean"), ValueError, "XA must be a 2-dimensional"),
        (lambda: yx.cdist(XA0, XB0[:, :2], "euclidean"), ValueError, "same number of columns"),
    ],
    ids=repr,
)
def test_bad_arguments_are_refused(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize("metric", ["euclidean", "hamming", "chebyshev", "jaccard"])
@pytest.mark.parametrize("max_output, max_input", [(40, 10**6), (10**6, 4 * D), (7, 2 * D)])
def test_large_outputs_are_tiled_by_module_calls_within_the_limits(
    monkeypatch, metric, max_output, max_input
):
    XA, XB = special_points()
    XA, XB = np.vstack([XA, XA + 1, XA[::-1]]), np.vstack([XB, XB * 2])  # 21 by 12
    whole = yx.cdist(XA, XB, metric)
    calls = []

    def counted(A, B, *args):
        calls.append((A.shape[0], B.shape[0]))
        assert A.size <= max_input and B.size <= max_input and A.shape[0] * B.shape[0] <= max_output
        return yx.proxima(A, B, *args)

    monkeypatch.setattr(yx._rules, "MAX_OUTPUT", max_output)
    monkeypatch.setattr(yx._rules, "MAX_INPUT", max_input)
    monkeypatch.setattr(_distance, "proxima", counted)
    out = np.empty_like(whole)
    for got in (yx.cdist(XA, XB, metric), yx.cdist(XA, XB, metric, out=out)):
        np.testing.assert_array_equal(got.view(np.int64), whole.view(np.int64))
    assert len(calls) > 2 and sum(a * b for a, b in calls) == 2 * whole.size


@pytest.mark.parametrize("nA, nB, d", [(0, 4, 3), (5, 0, 3), (0, 0, 3), (5, 4, 0), (9, 1, 2)])
@pytest.mark.parametrize("metric", ["euclidean", "cityblock", "hamming"])
def test_tiles_of_empty_and_thin_jobs_give_the_single_call(monkeypatch, nA, nB, d, metric):
    XA = np.arange(nA * d, dtype=np.float64).reshape(nA, d) % 4
    XB = np.arange(nB * d, dtype=np.float64).reshape(nB, d) % 3
    whole = yx.cdist(XA, XB, metric)
    monkeypatch.setattr(yx._rules, "MAX_OUTPUT", 2)
    monkeypatch.setattr(yx._rules, "MAX_INPUT", 2)
    got = yx.cdist(XA, XB, metric)
    assert got.shape == whole.shape == (nA, nB) and got.flags.c_contiguous
    np.testing.assert_array_equal(got.view(np.int64), whole.view(np.int64))


# Inputs scipy's cdist refuses (its compiled metrics: euclidean, cityblock, minkowski, ...);
# yx.cdist refuses them under every metric, where they would be parsed or cut to their real part.
NOT_REAL = {
    "complex": np.array([[5j, 0]]),
    "complex64 without imaginary parts": np.array([[5, 0]], np.complex64),
    "text": np.array([["1", "2"]]),
    "list of text": [["1", "2.5"]],
    "bytes": np.array([[b"1", b"2"]]),
    "datetime64": np.array([[1, 2]], "datetime64[s]"),
    "timedelta64": np.array([[1, 2]], "timedelta64[s]"),
    "object text": np.array([["1", 2.0]], object),
    "object None": np.array([[None, 2.0]], object),
    "object complex": np.array([[1j, 2.0]], object),
    "structured": np.zeros((1, 2), [("a", "f8")]),
}
# scipy's cosine, seuclidean, mahalanobis convert what its compiled metrics refuse.
ANY_METRIC = [
    ("euclidean", {}),
    ("jaccard", {}),
    ("cosine", {}),
    ("spearman", {}),
    ("seuclidean", {"V": np.ones(2)}),
    ("mahalanobis", {"VI": np.eye(2)}),
]


def scipy_refusal(call):
    with pytest.raises(Exception) as refused:
        call()
    return type(refused.value)


@pytest.mark.parametrize("bad", NOT_REAL.values(), ids=NOT_REAL.keys())
@pytest.mark.parametrize("sides", ["XA", "XB", "both"])
def test_points_scipy_refuses_are_refused_with_its_exception(bad, sides):
    ok = np.array([[0.0, 1.0], [2.0, 3.0]])
    XA, XB = (ok if sides == "XB" else bad), (ok if sides == "XA" else bad)
    expected = scipy_refusal(lambda: distance.cdist(XA, XB))
    for metric, kw in ANY_METRIC:
        with pytest.raises(Exception) as refused:
            yx.cdist(XA, XB, metric, **kw)
        assert type(refused.value) is expected, metric


@pytest.mark.parametrize(
    "bad",
    [v for k, v in NOT_REAL.items() if k != "list of text"],
    ids=[k for k in NOT_REAL if k != "list of text"],
)
@pytest.mark.parametrize(
    "metric, param",
    [("euclidean", "w"), ("chebyshev", "w"), ("seuclidean", "V"), ("mahalanobis", "VI")],
)
def test_parameters_scipy_refuses_as_weights_are_refused_alike(bad, metric, param):
    # scipy checks w with the points; its seuclidean and mahalanobis parse V and VI.
    X = np.array([[0.0, 1.0], [2.0, 3.0], [1.0, 5.0]])
    value = bad[0]
    expected = scipy_refusal(lambda: distance.cdist(X, X, "euclidean", w=value))
    value = np.stack([value, value[::-1]]) if param == "VI" else value
    with pytest.raises(Exception) as refused:
        yx.cdist(X, X, metric, **{param: value})
    assert type(refused.value) is expected


def test_object_arrays_of_real_numbers_are_their_float64_values():
    from decimal import Decimal
    from fractions import Fraction

    XA = np.array([[Fraction(1, 3), Decimal("2.5"), True], [np.float32(0.1), -4, 0.0]], object)
    XB = np.array([[1.0, 0.5, 2.0]], object)
    A, B = XA.astype(np.float64), XB.astype(np.float64)
    for metric, kw in [
        ("euclidean", {"w": np.array([1, Fraction(1, 2), 2], object)}),
        ("cosine", {}),
        ("seuclidean", {"V": np.array([1.0, Decimal(2), 3])}),
    ]:
        want = yx.cdist(A, B, metric, **{k: v.astype(np.float64) for k, v in kw.items()})
        got = yx.cdist(XA, XB, metric, **kw)
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))


def swapped(x):
    return x.astype(x.dtype.newbyteorder(">" if x.dtype.byteorder in "=<" else "<"))


@pytest.mark.parametrize("kind", ["float32", "float64", "int"])
@pytest.mark.parametrize("metric, kw, exact", METRICS, ids=map(metric_id, METRICS))
def test_either_byte_order_gives_the_native_result(metric, kw, exact, kind):
    XA, XB = pair(kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = yx.cdist(XA, XB, metric, **kw)
        for A, B in [(swapped(XA), XB), (XA, swapped(XB)), (swapped(XA), swapped(XB))]:
            got = yx.cdist(
                A,
                B,
                metric,
                **{k: swapped(v) if isinstance(v, np.ndarray) else v for k, v in kw.items()},
            )
            assert got.dtype == want.dtype and got.dtype.isnative
            np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))
