"""The engine-only metrics (scipy's sqeuclidean, braycurtis, canberra, jensenshannon and boolean
metrics, the weighted forms of every metric scipy weighs, scikit-learn's haversine and
nan_euclidean) and callable metrics: yx.cdist against scipy and scikit-learn, the engine's
nearest-K and radius against its all pairs, and the neighbour estimators on them."""

import warnings

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)
from scipy.spatial import distance
from sklearn.metrics.pairwise import haversine_distances, nan_euclidean_distances

import yx
from yx import _metrics, _rules, _yx

D = 6
W = np.array([0.5, 0.0, 2.0, 1.0, 0.25, 3.7])  # one weight of 0, one not a whole number
BOOLEAN = ["dice", "rogerstanimoto", "russellrao", "sokalsneath", "yule"]

# metric, keywords, whether scipy's values are met bit for bit (else within 1e-12 relative)
CASES = [
    ("sqeuclidean", {}, True),
    ("braycurtis", {}, True),
    ("canberra", {}, True),
    ("jensenshannon", {}, True),
    *[(m, {}, True) for m in BOOLEAN],
    *[(m, {"w": W}, True) for m in ["sqeuclidean", "braycurtis", "canberra", *BOOLEAN]],
    ("cityblock", {"w": W}, True),
    ("minkowski", {"p": 1, "w": W}, True),
    ("minkowski", {"p": 3, "w": W}, True),
    ("minkowski", {"p": 0.5, "w": W}, True),
    ("hamming", {"w": W}, True),
    ("jaccard", {"w": W}, True),
    ("cosine", {"w": W}, False),
    ("correlation", {"w": W}, False),
]


def case_id(case):
    metric, kw, _ = case
    return metric + "".join(f"-{k}" for k in kw)


def points(n, seed, kind="float64"):
    """n points: coarse values (equal and zero coordinates), an all-zero point, nonnegative for
    jensenshannon (which is inf apart from points with a negative coordinate)."""
    rng = np.random.default_rng(seed)
    X = np.round(rng.standard_normal((n, D)), 1)
    X[:, ::2] = np.round(X[:, ::2])
    X[0] = 0
    if kind == "bool":
        return X > 0
    return X.astype(kind)


def _scipy_before(major, minor):
    import scipy

    return tuple(int(part) for part in scipy.__version__.split(".")[:2]) < (major, minor)


def scipy_pairs(XA, XB, metric, kw):
    if metric in BOOLEAN or metric == "jaccard":
        XA, XB = XA != 0, XB != 0  # scipy's reading of boolean metrics (nonzero is True)
    if metric == "jensenshannon":
        XA, XB = np.abs(XA), np.abs(XB)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return distance.cdist(XA, XB, metric, **kw)


def assert_values(got, ref, exact):
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    known = ~np.isnan(ref)
    if exact:
        np.testing.assert_array_equal(got[known], ref[known])
    else:
        np.testing.assert_allclose(got[known], ref[known], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("kind", ["float64", "float32", "int64", "bool"])
@pytest.mark.parametrize("metric, kw, exact", CASES, ids=map(case_id, CASES))
def test_values_are_scipys(metric, kw, exact, kind):
    if metric == "yule" and "w" in kw and _scipy_before(1, 17):
        pytest.skip("scipy before 1.17 truncates weighted yule's counts to whole numbers")
    XA, XB = points(23, 1, kind), points(17, 2, kind)
    XB[3] = XA[5]
    if metric == "jensenshannon":
        XA, XB = np.abs(XA), np.abs(XB)
    ref = scipy_pairs(XA, XB, metric, kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = yx.cdist(XA, XB, metric, **kw)
    if kind == "float32":  # computed in float32
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, ref, rtol=2e-5, atol=2e-6)
    else:
        assert got.dtype == np.float64 and got.flags.c_contiguous
        assert_values(got, ref, exact)


def special_points():
    rng = np.random.default_rng(4)
    XA, XB = rng.standard_normal((6, D)), rng.standard_normal((5, D))
    XA[1, 2] = np.nan
    XA[2] = np.nan
    XA[3, 0] = np.inf
    XA[4, 5] = -np.inf
    XA[5] = 0  # all false, for the boolean metrics
    XB[0, 3] = np.nan
    XB[1, 0] = np.inf  # inf - inf against XA[3]
    XB[3] = 0
    return XA, XB


@pytest.mark.parametrize("metric, kw, exact", CASES, ids=map(case_id, CASES))
def test_nan_infinities_and_all_false_points_as_scipy(metric, kw, exact):
    # NaN is nonzero (true) for the boolean metrics; arithmetic carries it elsewhere.
    XA, XB = special_points()
    if metric == "jensenshannon":
        XA, XB = np.abs(XA), np.abs(XB)
    if metric in ("cosine", "correlation"):
        pytest.skip("scipy's weighted forms clip NaN away (np.clip keeps it: both NaN here)")
    ref = scipy_pairs(XA, XB, metric, kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = yx.cdist(XA, XB, metric, **kw)
    assert_values(got, ref, exact)


ENGINE_CODES = [
    (code, None)
    for code, m in _rules.ALL_METRICS.items()
    if m.engine_only and m.arg is None and code != "hav"
] + [(code, W) for code, m in _rules.ALL_METRICS.items() if m.engine_only and m.arg]


@pytest.mark.parametrize("code, w", ENGINE_CODES, ids=[c for c, _ in ENGINE_CODES])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_nearest_k_and_radius_are_the_all_pairs_values(code, w, dtype):
    # Coarse points: many ties, which both modes break by row.
    X = np.abs(points(40, 3)).astype(dtype)
    Q = np.abs(points(9, 4)).astype(dtype)
    X[7] = X[8] = Q[2]
    arg = None if w is None else w.astype(dtype)
    exponent = 3.0 if code == "wmi" else 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        P = _yx.engine_pairs(code, X, Q, arg, exponent)
    assert P.shape == (9, 40) and P.dtype == dtype
    for largest in (False, True):
        dist, rows = _yx.engine_knn(code, X, Q, 5, arg, exponent, largest)
        key = np.where(np.isnan(P), np.inf, -P if largest else P)  # NaN last either way
        want = np.argsort(key, axis=1, kind="stable")[:, :5]
        finite = np.isfinite(np.take_along_axis(key, want, 1))
        np.testing.assert_array_equal(rows[finite], want[finite])
        np.testing.assert_array_equal(dist[finite], np.take_along_axis(P, want, 1)[finite])
    radius = float(np.nanmedian(P))
    lims, dist, rows = _yx.engine_radius(code, X, Q, radius, arg, exponent)
    for i in range(9):
        inside = np.flatnonzero(P[i] <= dtype(radius))
        inside = inside[np.argsort(P[i, inside], kind="stable")]
        np.testing.assert_array_equal(rows[lims[i] : lims[i + 1]], inside)
        np.testing.assert_array_equal(dist[lims[i] : lims[i + 1]], P[i, inside])


@pytest.mark.parametrize(
    "metric, kw",
    [("braycurtis", {}), ("canberra", {}), ("sqeuclidean", {}), ("minkowski", {"p": 3, "w": W})],
)
def test_nearest_neighbors_on_engine_metrics(metric, kw):
    from sklearn.neighbors import NearestNeighbors

    X, Q = np.abs(points(30, 5))[1:], np.abs(points(6, 6))[1:]
    params = {"metric_params": kw} if kw else {}
    ours = yx.NearestNeighbors(n_neighbors=4, metric=metric, **params).fit(X)
    theirs = NearestNeighbors(n_neighbors=4, metric=metric, algorithm="brute", **params).fit(X)
    d, i = ours.kneighbors(Q)
    d_ref, i_ref = theirs.kneighbors(Q)
    np.testing.assert_array_equal(i, i_ref)
    np.testing.assert_allclose(d, d_ref, rtol=1e-12)


def test_engine_binding_refuses_module_codes_and_bad_arguments():
    X = np.ones((3, 2))
    with pytest.raises(ValueError, match="engine-only code"):
        _yx.engine_pairs("euc", X, X)
    with pytest.raises(ValueError, match="takes no arg"):
        _yx.engine_pairs("sqe", X, X, np.ones(2))
    with pytest.raises(ValueError, match="d contiguous weights"):
        _yx.engine_pairs("wsq", X, X, np.ones(3))
    with pytest.raises(TypeError, match="one dtype"):
        _yx.engine_pairs("sqe", X, X.astype(np.float32))
    with pytest.raises(ValueError, match="k must be"):
        _yx.engine_knn("sqe", X, X, 4)
    with pytest.raises(ValueError, match="radius"):
        _yx.engine_radius("sqe", X, X, -1.0)


def test_a_callable_is_called_for_each_pair_in_scipys_order():
    XA, XB = points(4, 1), points(3, 2)
    seen = []

    def metric(u, v, **kw):
        seen.append((u.copy(), v.copy(), kw))
        return float(np.sum(u * v)) + len(seen)

    ours = yx.cdist(XA, XB, metric, p=3)
    ours_calls, seen[:] = list(seen), []
    ref = distance.cdist(XA, XB, metric, p=3)
    np.testing.assert_array_equal(ours, ref)
    assert len(ours_calls) == len(seen) == 12
    for (u, v, kw), (u_ref, v_ref, kw_ref) in zip(ours_calls, seen):
        np.testing.assert_array_equal(u, u_ref)
        np.testing.assert_array_equal(v, v_ref)
        assert kw == kw_ref == {"p": 3}


@pytest.mark.parametrize("name, dtype", [("dice", bool), ("euclidean", np.float64)])
def test_a_callable_named_as_a_metric_gets_that_metrics_points(name, dtype):
    got = []

    def metric(u, v):
        got.append(u.dtype)
        return 0.0

    metric.__name__ = name
    X = np.arange(6).reshape(3, 2)
    out = np.empty((3, 3))
    assert yx.cdist(X, X, metric, out=out) is out
    seen, got[:] = list(got), []
    distance.cdist(X, X, metric)
    assert set(seen) == set(got) == {np.dtype(dtype)}


def test_haversine_is_scikit_learns():
    rng = np.random.default_rng(7)
    XA = rng.uniform(-1.5, 1.5, (20, 2))
    XB = np.vstack([rng.uniform(-1.5, 1.5, (10, 2)), XA[:2], [[0.0, np.pi]]])
    np.testing.assert_array_equal(yx.cdist(XA, XB, "haversine"), haversine_distances(XA, XB))
    with pytest.raises(ValueError, match="finite"):
        yx.cdist(np.array([[np.nan, 0.0]]), XB, "haversine")


def nan_points():
    rng = np.random.default_rng(8)
    XA, XB = rng.standard_normal((12, D)), rng.standard_normal((9, D))
    XA[rng.random(XA.shape) < 0.3] = np.nan
    XB[rng.random(XB.shape) < 0.3] = np.nan
    XA[2] = np.nan  # no coordinate present: NaN distances
    XB[4, :3] = np.nan
    XA[5, 3:] = np.nan  # nothing in common with XB[4]
    return XA, XB


@pytest.mark.parametrize("squared", [None, False, True])
def test_nan_euclidean_is_scikit_learns(squared):
    # scikit-learn expands the square (a BLAS product), proxima sums the squares: 1e-12 apart.
    XA, XB = nan_points()
    kw = {} if squared is None else {"squared": squared}
    ref = nan_euclidean_distances(XA, XB, **kw)
    got = yx.cdist(XA, XB, "nan_euclidean", **kw)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_allclose(got, ref, rtol=1e-12)


def test_nan_euclidean_missing_values_as_scikit_learn():
    XA, XB = nan_points()
    XA, XB = np.nan_to_num(XA, nan=-9.0), np.nan_to_num(XB, nan=-9.0)
    ref = nan_euclidean_distances(XA, XB, missing_values=-9.0)
    got = yx.cdist(XA, XB, "nan_euclidean", missing_values=-9.0)
    np.testing.assert_allclose(got, ref, rtol=1e-12)
    bad = [
        (np.where(XA == -9.0, np.nan, XA), {"missing_values": -9.0}),
        (np.where(XA == -9.0, np.inf, XA), {}),
    ]
    for X, kw in bad:
        with pytest.raises(ValueError):
            nan_euclidean_distances(X, XB, **kw)
        with pytest.raises(ValueError, match="Input contains"):
            yx.cdist(X, XB, "nan_euclidean", **kw)


@pytest.mark.parametrize(
    "metric, kw, error",
    [
        ("jensenshannon", {"w": W}, TypeError),
        ("braycurtis", {"w": W[:3]}, ValueError),
        ("yule", {"w": -W}, ValueError),
        ("canberra", {"w": np.ones((2, D))}, ValueError),
        ("sqeuclidean", {"p": 2}, TypeError),
    ],
)
def test_errors_are_scipys_classes(metric, kw, error):
    XA, XB = points(3, 1), points(2, 2)
    with pytest.raises(error):
        distance.cdist(XA, XB, metric, **kw)
    with pytest.raises(error):
        yx.cdist(XA, XB, metric, **kw)


def test_every_named_engine_code_has_cases():
    listed = {m for m, _, _ in CASES} | {"haversine", "nan_euclidean"}
    named = {m.name for m in _rules.ALL_METRICS.values() if m.engine_only and m.name}
    assert named <= listed
    weighed = {m.name for m in _rules.ALL_METRICS.values() if m.scipy_weighs}
    assert weighed - {"euclidean", "chebyshev", "minkowski"} <= {
        m for m, kw, _ in CASES if "w" in kw
    }
    assert set(_metrics.METRIC_NAMES) >= named


@pytest.mark.parametrize("metric", ["dice", "sokalsneath", "yule", "rogerstanimoto"])
@pytest.mark.parametrize("d", [255, 300])  # float32 counts packed up to 255 coordinates
def test_boolean_counts_on_long_float32_points(metric, d):
    rng = np.random.default_rng(d)
    XA, XB = rng.random((5, d)) < 0.3, rng.random((4, d)) < 0.6
    got = yx.cdist(XA.astype(np.float32), XB.astype(np.float32), metric)
    ref = distance.cdist(XA, XB, metric)
    np.testing.assert_allclose(got, ref, rtol=1e-6)
    assert_values(yx.cdist(XA, XB, metric), ref, True)


@pytest.mark.parametrize("name", ["seuclidean", "mahalanobis"])
def test_a_callable_named_seuclidean_or_mahalanobis_gets_scipys_default(name):
    got = []

    def metric(u, v, **kw):
        got.append(kw)
        return 0.0

    metric.__name__ = name
    XA, XB = points(9, 1)[1:], points(8, 2)[1:]
    yx.cdist(XA, XB, metric)
    ours, got[:] = got[0], []
    distance.cdist(XA, XB, metric)
    assert ours.keys() == got[0].keys() == {"VI" if name == "mahalanobis" else "V"}
    for key in ours:
        np.testing.assert_array_equal(ours[key], got[0][key])
