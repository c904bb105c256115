"""The regressors, the radius classifier, the transformers and metric="precomputed" against
scikit-learn's own brute-force estimators on the same data.

Random data with a fixed seed has no equal distances and the radii lie between two distances,
so the neighbours must be scikit-learn's; predictions are bit-equal where the weights are too
(uniform ones, and metrics whose distances both compute exactly) and equal to 1e-12 relative
elsewhere (scikit-learn's Euclidean and cosine distances are rounded differently).
"""

import warnings

import numpy as np
import pytest
import scipy.sparse
from scipy.spatial.distance import cdist

sklearn = pytest.importorskip("sklearn")
from hostcheck import no_leaks  # noqa: F401,E402  (autouse)
from sklearn import neighbors as skn  # noqa: E402
from sklearn.exceptions import EfficiencyWarning  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import yx  # noqa: E402

RNG = np.random.default_rng(7)
X = RNG.random((70, 4))
Q = RNG.random((25, 4))
Y = RNG.random((70, 2))
YC = RNG.integers(0, 3, (70, 2))
XB = (RNG.random((70, 8)) < 0.4).astype(np.float64)
QB = (RNG.random((25, 8)) < 0.4).astype(np.float64)


def inverse_plus_one(D):
    return 1.0 / (1.0 + D)


def radius_between(A, B, metric, quantile=0.1):
    """A radius halfway between two neighbouring distances near the quantile, so that no
    distance lies at the radius where rounding would decide."""
    d = np.unique(cdist(A, B, metric))
    i = int(quantile * d.size)
    return (d[i] + d[i + 1]) / 2


# (name, keywords, scipy's name, points, queries, exact): exact where both compute the same
# distances bit for bit.
METRICS = [
    ("euclidean", {}, "euclidean", X, Q, False),
    ("manhattan", {"metric": "manhattan"}, "cityblock", X, Q, True),
    ("minkowski-3", {"p": 3}, "minkowski", X, Q, True),
    ("chebyshev", {"metric": "chebyshev"}, "chebyshev", X, Q, True),
    ("cosine", {"metric": "cosine"}, "cosine", X, Q, False),
]
ESTIMATORS = ["KNeighborsRegressor", "RadiusNeighborsRegressor", "RadiusNeighborsClassifier"]
WEIGHTS = ["uniform", "distance", inverse_plus_one]


def pair(name, **kw):
    """Ours and scikit-learn's brute-force estimator of that name, the same keywords."""
    return getattr(yx, name)(**kw), getattr(skn, name)(algorithm="brute", **kw)


def outputs(est, Xq, y_kind):
    """What an estimator gives for queries: predictions, and probabilities for a classifier."""
    out = [est.predict(Xq)]
    if hasattr(est, "predict_proba"):
        out += [np.asarray(p) for p in est.predict_proba(Xq)]
    return out


def keywords(name, metric_kw, Xf, Xq, scipy_metric):
    kw = dict(metric_kw)
    if name.startswith("Radius"):
        kw["radius"] = radius_between(Xq, Xf, scipy_metric, quantile=0.05)
    else:
        kw["n_neighbors"] = 4
    if name == "RadiusNeighborsClassifier":
        kw["outlier_label"] = "most_frequent"
    return kw


@pytest.mark.parametrize("weights", WEIGHTS, ids=["uniform", "distance", "callable"])
@pytest.mark.parametrize("metric", METRICS, ids=[m[0] for m in METRICS])
@pytest.mark.parametrize("name", ESTIMATORS)
def test_predictions_agree_with_sklearn(name, metric, weights):
    _, metric_kw, scipy_metric, Xf, Xq, exact = metric
    kw = keywords(name, metric_kw, Xf, Xq, scipy_metric)
    ours, theirs = pair(name, weights=weights, **kw)
    y = YC if name.endswith("Classifier") else Y
    ours.fit(Xf, y)
    theirs.fit(Xf, y)
    for query in (Xq, None):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # empty neighbourhoods, in both
            got, want = outputs(ours, query, y), outputs(theirs, query, y)
        for a, b in zip(got, want):
            assert a.shape == b.shape and a.dtype == b.dtype
            if weights == "uniform" or exact or a.dtype.kind not in "f":
                np.testing.assert_array_equal(a, b)
            else:
                np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("name", ["RadiusNeighborsRegressor", "RadiusNeighborsClassifier"])
@pytest.mark.parametrize("weights", WEIGHTS, ids=["uniform", "distance", "callable"])
def test_radius_estimators_on_binary_points_with_tied_distances(name, weights):
    r = 2.5 / 8  # hamming distances are multiples of 1/8: the radius lies between two
    y = YC[:, 0] if name.endswith("Classifier") else Y[:, 0]
    extra = {"outlier_label": "most_frequent"} if name.endswith("Classifier") else {}
    ours, theirs = pair(name, radius=r, weights=weights, metric="hamming", **extra)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = outputs(ours.fit(XB, y), QB, y)
        want = outputs(theirs.fit(XB, y), QB, y)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_regressor_ties_take_the_lowest_indices():
    # Points 1, 2 and 3 are all at distance 0 from the query: the two nearest are 1 and 2.
    Xt = np.array([[0.0], [1.0], [1.0], [1.0]])
    reg = yx.KNeighborsRegressor(n_neighbors=2).fit(Xt, [0.0, 1.0, 2.0, 4.0])
    assert reg.predict([[1.0]]).tolist() == [1.5]
    assert reg.predict(None).tolist() == [1.5, 3.0, 2.5, 1.5]


def test_distance_weights_at_distance_zero_take_those_points_alone():
    Xt = np.array([[0.0], [1.0], [3.0]])
    for name in ("KNeighborsRegressor", "RadiusNeighborsRegressor"):
        kw = {"n_neighbors": 3} if name.startswith("K") else {"radius": 5.0}
        ours, theirs = pair(name, weights="distance", **kw)
        got = ours.fit(Xt, [1.0, 2.0, 9.0]).predict([[1.0], [2.0]])
        np.testing.assert_array_equal(got, theirs.fit(Xt, [1.0, 2.0, 9.0]).predict([[1.0], [2.0]]))
        assert got[0] == 2.0


# ---------------------------------------------------------------------------------------------
# Transformers


@pytest.mark.parametrize("mode", ["distance", "connectivity"])
@pytest.mark.parametrize("metric", METRICS, ids=[m[0] for m in METRICS])
@pytest.mark.parametrize("name", ["KNeighborsTransformer", "RadiusNeighborsTransformer"])
def test_transformer_graphs_agree_with_sklearn(name, metric, mode):
    _, metric_kw, scipy_metric, Xf, Xq, exact = metric
    kw = dict(metric_kw, mode=mode)
    if name.startswith("Radius"):
        kw["radius"] = radius_between(Xf, Xf, scipy_metric)
    ours, theirs = pair(name, **kw)
    for A, B in (
        (ours.fit_transform(Xf), theirs.fit_transform(Xf)),
        (ours.transform(Xq), theirs.transform(Xq)),
    ):
        assert type(A) is type(B) and A.format == "csr" and A.shape == B.shape
        np.testing.assert_array_equal(A.indptr, B.indptr)
        np.testing.assert_array_equal(A.indices, B.indices)
        # scikit-learn's Euclidean and cosine self-distances are rounding errors, ours 0.
        np.testing.assert_allclose(A.data, B.data, rtol=1e-12, atol=0 if exact else 1e-7)
    assert list(ours.get_feature_names_out()) == list(theirs.get_feature_names_out())


def test_k_transformer_rows_hold_the_sample_itself():
    A = yx.KNeighborsTransformer(n_neighbors=3).fit_transform(X)
    assert A.nnz == X.shape[0] * 4
    np.testing.assert_array_equal(A.indices[::4], np.arange(X.shape[0]))
    assert not A.data[::4].any()
    C = yx.KNeighborsTransformer(n_neighbors=3, mode="connectivity").fit_transform(X)
    assert C.nnz == X.shape[0] * 3


# ---------------------------------------------------------------------------------------------
# metric="precomputed"


def assert_same(a, b):
    """Equal results: arrays (NaN where NaN), sparse matrices, tuples and object arrays of
    them (radius_neighbors' lists)."""
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b)
        for u, v in zip(a, b):
            assert_same(u, v)
    elif scipy.sparse.issparse(a):
        assert type(a) is type(b)
        np.testing.assert_array_equal(a.toarray(), b.toarray())
    elif a.dtype == object:
        assert b.dtype == object and a.shape == b.shape
        for u, v in zip(a, b):
            assert_same(u, v)
    else:
        np.testing.assert_array_equal(a, b)


def knn_graph(A, B, k):
    return skn.NearestNeighbors(n_neighbors=k).fit(B).kneighbors_graph(A, mode="distance")


PRECOMPUTED = [
    ("dense", lambda A, B: cdist(A, B)),
    ("sparse", lambda A, B: knn_graph(A, B, 12)),
    ("sparse-csc", lambda A, B: scipy.sparse.csc_matrix(knn_graph(A, B, 12))),
]
ALL = ESTIMATORS + ["NearestNeighbors", "KNeighborsClassifier"]


@pytest.mark.parametrize("kind, distances", PRECOMPUTED, ids=[p[0] for p in PRECOMPUTED])
@pytest.mark.parametrize("name", ALL + ["KNeighborsTransformer", "RadiusNeighborsTransformer"])
def test_precomputed_agrees_with_sklearn_precomputed(name, kind, distances):
    kw = {"radius": 0.3} if name.startswith("Radius") or name == "NearestNeighbors" else {}
    if name == "RadiusNeighborsClassifier":
        kw["outlier_label"] = "most_frequent"
    if name != "NearestNeighbors" and not name.startswith("Radius"):
        kw["n_neighbors"] = 4
    ours, theirs = pair(name, metric="precomputed", **kw)
    Dfit, Dq = distances(X, X), distances(Q, X)
    y = YC if "Classifier" in name else Y
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EfficiencyWarning)  # csc graphs, in both
        warnings.simplefilter("ignore", UserWarning)  # empty neighbourhoods, in both
        ours.fit(Dfit, y)
        theirs.fit(Dfit, y)
        for query in (Dq, None):
            for method in ("predict", "kneighbors", "radius_neighbors", "transform"):
                if not hasattr(theirs, method) or (method == "transform" and query is None):
                    continue
                assert_same(getattr(ours, method)(query), getattr(theirs, method)(query))
    assert ours.effective_metric_ == "precomputed"
    assert ours.__sklearn_tags__().input_tags.pairwise


@pytest.mark.parametrize("name", ALL)
def test_precomputed_matrices_give_what_the_points_give(name):
    kw = {"radius": radius_between(Q, X, "euclidean")} if name.startswith("Radius") else {}
    if name == "RadiusNeighborsClassifier":
        kw["outlier_label"] = "most_frequent"
    on_points = getattr(yx, name)(**kw)
    on_matrix = getattr(yx, name)(metric="precomputed", **kw)
    y = YC if "Classifier" in name else Y
    on_points.fit(X, y)
    on_matrix.fit(cdist(X, X), y)
    method = "kneighbors" if name == "NearestNeighbors" else "predict"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = getattr(on_matrix, method)(cdist(Q, X))
        want = getattr(on_points, method)(Q)
    for a, b in zip(np.atleast_1d(got), np.atleast_1d(want)):
        np.testing.assert_allclose(a, b, rtol=1e-12)


def test_precomputed_ties_come_in_index_order():
    # Few distinct distances in rows long enough for an unstable sort to reorder equal ones.
    D = np.random.default_rng(3).integers(0, 3, (64, 64)).astype(np.float64)
    D = D + D.T
    np.fill_diagonal(D, 0)
    k = 20
    nn = yx.NearestNeighbors(n_neighbors=k, radius=1.0, metric="precomputed").fit(D)
    want = np.argsort(D, axis=1, kind="stable")[:, :k]
    dist, ind = nn.kneighbors(D)
    np.testing.assert_array_equal(ind, want)
    np.testing.assert_array_equal(dist, np.take_along_axis(D, want, 1))
    off = ~np.eye(64, dtype=bool)
    want_self_out = np.argsort(np.where(off, D, -1), axis=1, kind="stable")[:, 1 : k + 1]
    np.testing.assert_array_equal(nn.kneighbors(return_distance=False), want_self_out)
    dist, ind = nn.radius_neighbors(D[:5], sort_results=True)
    for row, d, i in zip(D, dist, ind):
        order = np.argsort(row, kind="stable")
        np.testing.assert_array_equal(i, order[row[order] <= 1.0])
        np.testing.assert_array_equal(d, row[i])


def test_unsorted_graphs_are_sorted_with_sklearns_warning():
    G = knn_graph(X, X, 6).tocsr()
    order = np.concatenate([np.arange(a, b)[::-1] for a, b in zip(G.indptr, G.indptr[1:])])
    U = scipy.sparse.csr_matrix((G.data[order], G.indices[order], G.indptr), shape=G.shape)
    with pytest.warns(EfficiencyWarning, match="not sorted by row values"):
        nn = yx.NearestNeighbors(n_neighbors=3, metric="precomputed").fit(U)
    np.testing.assert_array_equal(U.data, G.data[order])  # the caller's graph is left as it is
    want = skn.NearestNeighbors(n_neighbors=3, metric="precomputed").fit(G).kneighbors()
    for a, b in zip(nn.kneighbors(), want):
        np.testing.assert_array_equal(a, b)


PRECOMPUTED_ERRORS = [
    ("negative dense", lambda E: E.fit(-cdist(X, X)), ValueError, "Negative values"),
    (
        "negative graph",
        lambda E: E.fit(-knn_graph(X, X, 5)),
        ValueError,
        "Negative values in data passed to precomputed distance matrix",
    ),
    ("not square", lambda E: E.fit(cdist(X, Q)), ValueError, "must be square"),
    (
        "query width",
        lambda E: E.fit(cdist(X, X)).kneighbors(cdist(Q, Q)),
        ValueError,
        r"requires shape \(n_queries, n_indexed\). Got \(25, 25\) for 70 indexed",
    ),
    ("negative query", lambda E: E.fit(cdist(X, X)).kneighbors(-cdist(Q, X)), ValueError, "Neg"),
    (
        "dok query",
        lambda E: E.fit(cdist(X, X)).kneighbors(scipy.sparse.dok_matrix(cdist(Q, X))),
        TypeError,
        "'dok' format is not supported",
    ),
    (
        "too few in the graph",
        lambda E: E.fit(knn_graph(X, X, 3)).kneighbors(knn_graph(Q, X, 3), 4),
        ValueError,
        "4 neighbors per samples are required, but some samples have only 3",
    ),
]


@pytest.mark.parametrize(
    "action, error, match",
    [e[1:] for e in PRECOMPUTED_ERRORS],
    ids=[e[0] for e in PRECOMPUTED_ERRORS],
)
def test_precomputed_errors_are_sklearns(action, error, match):
    with pytest.raises(error, match=match):
        action(yx.NearestNeighbors(metric="precomputed"))
    with pytest.raises(error, match=match):
        action(skn.NearestNeighbors(metric="precomputed"))


# ---------------------------------------------------------------------------------------------
# Outliers, empty neighbourhoods and the other errors

XO = np.array([[0.0], [1.0], [2.0], [9.0]])
YO = np.array([0, 1, 1, 2])
FAR = np.array([[0.5], [30.0]])

OUTLIERS = [
    ("most_frequent", "most_frequent"),
    ("a class", 2),
    ("not a class", 7),
    ("one per output", [2, 0]),
]


@pytest.mark.parametrize("label", [o[1] for o in OUTLIERS], ids=[o[0] for o in OUTLIERS])
def test_outlier_labels_agree_with_sklearn(label):
    y = np.stack([YO, YO[::-1]], axis=1) if isinstance(label, list) else YO
    ours, theirs = pair("RadiusNeighborsClassifier", radius=1.0, outlier_label=label)
    with warnings.catch_warnings(record=True) as ours_warned:
        warnings.simplefilter("always")
        got = outputs(ours.fit(XO, y), FAR, y)
    with warnings.catch_warnings(record=True) as theirs_warned:
        warnings.simplefilter("always")
        want = outputs(theirs.fit(XO, y), FAR, y)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
    assert [str(w.message) for w in ours_warned] == [str(w.message) for w in theirs_warned]
    assert ours.outlier_label_ == theirs.outlier_label_


OTHER_ERRORS = [
    (
        "no neighbours, no outlier label",
        lambda mod: mod.RadiusNeighborsClassifier(radius=1.0).fit(XO, YO).predict(FAR),
        ValueError,
        r"No neighbors found for test samples array\(\[1\]\)",
    ),
    (
        "outlier labels of another length",
        lambda mod: mod.RadiusNeighborsClassifier(outlier_label=[1, 2, 3]).fit(XO, YO),
        ValueError,
        "The length of outlier_label",
    ),
    (
        "outlier label not a scalar",
        lambda mod: mod.RadiusNeighborsClassifier(outlier_label=[[1]]).fit(XO, YO),
        TypeError,
        "supposed to be a scalar",
    ),
    (
        "outlier label of another dtype",
        lambda mod: mod.RadiusNeighborsClassifier(outlier_label="x").fit(XO, YO),
        TypeError,
        "The dtype of outlier_label",
    ),
    (
        "weights word",
        lambda mod: mod.KNeighborsRegressor(weights="inverse").fit(XO, YO),
        ValueError,
        "weights",
    ),
    (
        "transformer mode",
        lambda mod: mod.KNeighborsTransformer(mode="weights", n_neighbors=2).fit(XO),
        ValueError,
        "mode",
    ),
    (
        "radius transformer mode",
        lambda mod: mod.RadiusNeighborsTransformer(mode="weights").fit(XO),
        ValueError,
        "mode",
    ),
    (
        "negative radius",
        lambda mod: mod.RadiusNeighborsRegressor(radius=-1.0).fit(XO, YO),
        ValueError,
        "radius",
    ),
]


@pytest.mark.parametrize(
    "action, error, match", [e[1:] for e in OTHER_ERRORS], ids=[e[0] for e in OTHER_ERRORS]
)
def test_errors_are_sklearns(action, error, match):
    with pytest.raises(error, match=match):
        action(yx)
    with pytest.raises(error):
        action(skn)


def test_empty_neighbourhoods_predict_nan_with_sklearns_warning():
    for mod in (yx, skn):
        reg = mod.RadiusNeighborsRegressor(radius=1.0).fit(XO, YO.astype(float))
        with pytest.warns(UserWarning, match="no neighbors within specified radius"):
            got = reg.predict(FAR)
        assert got[0] == 0.5 and np.isnan(got[1])
    # scikit-learn's NaN of an integer target is an arbitrary integer; ours stays NaN.
    with pytest.warns(UserWarning, match="predicting NaN"):
        assert np.isnan(yx.RadiusNeighborsRegressor().fit(XO, YO).predict(FAR)[1])


# ---------------------------------------------------------------------------------------------
# scikit-learn's own estimator checks


@parametrize_with_checks(
    [
        yx.KNeighborsRegressor(),
        yx.RadiusNeighborsClassifier(),
        yx.RadiusNeighborsRegressor(),
        yx.KNeighborsTransformer(),
        yx.RadiusNeighborsTransformer(),
    ]
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


# ---------------------------------------------------------------------------------------------
# Pipelines: the transformer feeding the estimators that take precomputed neighbours


def blobs():
    from sklearn.datasets import make_blobs

    return make_blobs(n_samples=90, n_features=5, centers=3, random_state=0)[0]


def s_curve():
    from sklearn.datasets import make_s_curve

    return make_s_curve(n_samples=90, random_state=0)[0]


def tsne():
    from sklearn.manifold import TSNE

    return TSNE(metric="precomputed", init="random", perplexity=5, max_iter=250, random_state=0)


def isomap():
    from sklearn.manifold import Isomap

    return Isomap(n_neighbors=10, metric="precomputed", n_components=2)


def dbscan():
    from sklearn.cluster import DBSCAN

    return DBSCAN(eps=1.5, metric="precomputed")


def spectral():
    from sklearn.cluster import SpectralClustering

    return SpectralClustering(
        n_clusters=3, affinity="precomputed_nearest_neighbors", n_neighbors=10, random_state=0
    )


PIPELINES = [
    ("tsne", blobs, tsne, 16, "distance", "fit_transform"),
    ("isomap", s_curve, isomap, 10, "distance", "fit_transform"),
    ("dbscan", blobs, dbscan, 10, "distance", "fit_predict"),
    ("spectral", blobs, spectral, 10, "connectivity", "fit_predict"),
]


@pytest.mark.parametrize(
    "data, final, k, mode, method", [p[1:] for p in PIPELINES], ids=[p[0] for p in PIPELINES]
)
def test_pipelines_give_sklearns_results(data, final, k, mode, method):
    from sklearn.pipeline import make_pipeline
    from threadpoolctl import threadpool_limits

    Xp = data()
    results = []
    for transformer in (yx.KNeighborsTransformer, skn.KNeighborsTransformer):
        pipe = make_pipeline(transformer(n_neighbors=k, mode=mode), final())
        # One OpenMP thread: TSNE's threads of a few points cost more than they save.
        with warnings.catch_warnings(), threadpool_limits(1, user_api="openmp"):
            warnings.simplefilter("ignore", EfficiencyWarning)
            warnings.simplefilter("ignore", UserWarning)  # a blob per component, in both
            results.append(getattr(pipe, method)(Xp))
    if results[0].dtype.kind == "f":
        np.testing.assert_allclose(results[0], results[1], rtol=1e-6, atol=1e-6)
    else:
        np.testing.assert_array_equal(results[0], results[1])


# ---------------------------------------------------------------------------------------------
# The docstrings' examples


def test_examples_run():
    import doctest

    import yx._neighbors_more

    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    tests = finder.find(yx._neighbors_more, "yx._neighbors_more")
    for test in tests:
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
    with_examples = {t.name.rsplit(".", 1)[-1] for t in tests if t.examples}
    assert set(yx._neighbors_more.__all__) <= with_examples
