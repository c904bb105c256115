"""yx.NearestNeighbors and yx.KNeighborsClassifier against scikit-learn's brute-force estimators.

Random data with a fixed seed has no equal distances, so the neighbours must be scikit-learn's
exactly and the distances equal to rounding; where distances tie (the discrete metrics, the tie
and duplicate cases), ours are ordered by index, which the cases check against the stable order
of scipy's full distance matrix.
"""

import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse
from scipy.spatial.distance import cdist
from scipy.stats import rankdata

sklearn = pytest.importorskip("sklearn")
from hostcheck import no_leaks  # noqa: F401,E402  (autouse)
from metric_table import assert_every_metric_listed  # noqa: E402
from sklearn import neighbors as skn  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import yx  # noqa: E402
import yx._neighbors  # noqa: E402

RTOL = {np.float64: 1e-10, np.float32: 1e-4}
ATOL = {np.float64: 1e-12, np.float32: 1e-6}  # the cosine family's distances near 0


def points(n, d, dtype, seed, kind="real"):
    rng = np.random.default_rng(seed)
    if kind == "binary":
        return (rng.random((n, d)) < 0.4).astype(dtype)
    return rng.random((n, d)).astype(dtype)


# ---------------------------------------------------------------------------------------------
# Metrics: (name, ours: metric, metric_params and keywords, scikit-learn's, data kind). In the
# metric_params, "given" stands for fixed values and "fit" for the value scipy's default takes
# from the fit points; a metric_params "p" outweighs the keyword p, as in scikit-learn.


def _variances(X):
    return X.astype(np.float64).var(axis=0, ddof=1)


def _inverse_covariance(X):
    return np.linalg.inv(np.cov(X.astype(np.float64).T))


METRICS = [
    ("euclidean", ("euclidean", None, {}), ("euclidean", None, {}), "real"),
    ("l2", ("l2", None, {}), ("euclidean", None, {}), "real"),
    ("cityblock", ("cityblock", None, {}), ("cityblock", None, {}), "real"),
    ("manhattan", ("manhattan", None, {}), ("cityblock", None, {}), "real"),
    ("l1", ("l1", None, {}), ("cityblock", None, {}), "real"),
    ("chebyshev", ("chebyshev", None, {}), ("chebyshev", None, {}), "real"),
    ("minkowski-3", ("minkowski", None, {"p": 3}), ("minkowski", None, {"p": 3}), "real"),
    ("minkowski-1.5", ("minkowski", None, {"p": 1.5}), ("minkowski", None, {"p": 1.5}), "real"),
    ("minkowski-2", ("minkowski", None, {"p": 2}), ("minkowski", None, {"p": 2}), "real"),
    (
        "Minkowski-metric_params-p",
        ("Minkowski", {"p": 3}, {"p": 1}),
        ("minkowski", None, {"p": 3}),
        "real",
    ),
    (
        "seuclidean-V",
        ("seuclidean", {"V": "given"}, {}),
        ("seuclidean", {"V": "given"}, {}),
        "real",
    ),
    ("seuclidean-default", ("seuclidean", None, {}), ("seuclidean", {"V": "fit"}, {}), "real"),
    (
        "mahalanobis-VI",
        ("mahalanobis", {"VI": "fit"}, {}),
        ("mahalanobis", {"VI": "fit"}, {}),
        "real",
    ),
    ("mahalanobis-default", ("mahalanobis", None, {}), ("mahalanobis", {"VI": "fit"}, {}), "real"),
    ("cosine", ("cosine", None, {}), ("cosine", None, {}), "real"),
    ("correlation", ("correlation", None, {}), ("correlation", None, {}), "real"),
    ("spearman", ("spearman", None, {}), ("correlation", None, {}), "ranks"),
    ("hamming", ("hamming", None, {}), ("hamming", None, {}), "binary"),
    ("jaccard", ("jaccard", None, {}), ("jaccard", None, {}), "binary"),
]


def test_every_metric_of_the_table_has_cases():
    assert_every_metric_listed(case[1][0] for case in METRICS)


# Kinds of points whose distances tie: exactly (binary points), or in exact arithmetic but not
# always after rounding (ranks, where the order of equal distances is the rounding's).
TIES = {"binary": "exact", "ranks": "rounded"}


def params(spec, X, d):
    if spec is None:
        return None
    values = {"given": np.linspace(0.5, 2.0, d), "fit": None}
    out = {}
    for key, how in spec.items():
        if how == "fit":
            out[key] = _variances(X) if key == "V" else _inverse_covariance(X)
        else:
            out[key] = values.get(how, how)
    return out


def estimators(case, X, n_neighbors=5, radius=1.0):
    """Ours and scikit-learn's brute-force NearestNeighbors for a METRICS case, both fitted; the
    points as scikit-learn takes them; scipy's full distance matrix."""
    _, (metric, ours_spec, ours_kw), (sk_metric, sk_spec, sk_kw), kind = case
    d = X.shape[1]
    with warnings.catch_warnings():  # scikit-learn's, for a p in metric_params and in p
        warnings.simplefilter("ignore", SyntaxWarning)
        ours = yx.NearestNeighbors(
            n_neighbors=n_neighbors,
            radius=radius,
            metric=metric,
            metric_params=params(ours_spec, X, d),
            **ours_kw,
        ).fit(X)
    Xs = rankdata(X, axis=1) if kind == "ranks" else (X != 0 if sk_metric == "jaccard" else X)
    theirs = skn.NearestNeighbors(
        n_neighbors=n_neighbors,
        radius=radius,
        algorithm="brute",
        metric=sk_metric,
        metric_params=params(sk_spec, X, d),
        **sk_kw,
    ).fit(Xs)
    as_theirs = lambda Q: (
        rankdata(Q, axis=1) if kind == "ranks" else (Q != 0 if sk_metric == "jaccard" else Q)
    )
    return ours, theirs, as_theirs, lambda A, B: cdist(as_theirs(A), as_theirs(B), sk_metric)


def stable_order(Dfull, k):
    """Each row's k smallest entries, equal ones by index."""
    I = np.argsort(Dfull, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(Dfull, I, 1), I


def check_k(D, I, Dref, Iref, dtype, ties=None, Dfull=None):
    """Distances as scikit-learn's. Indices as scikit-learn's where no distances tie; with
    exact ties (ties="exact") in the stable order of scipy's full matrix Dfull; with ties that
    only rounding decides ("rounded"), any distinct points at scikit-learn's distances."""
    assert I.dtype == np.int64 and I.shape == Iref.shape and D.shape == Iref.shape
    np.testing.assert_allclose(D, Dref, rtol=RTOL[dtype], atol=ATOL[dtype])
    if ties is None:
        np.testing.assert_array_equal(I, Iref)
    elif ties == "exact":
        np.testing.assert_array_equal(I, stable_order(Dfull, I.shape[1])[1])
    else:
        np.testing.assert_allclose(
            np.take_along_axis(Dfull, I, 1), Dref, rtol=RTOL[dtype], atol=ATOL[dtype]
        )
        assert all(np.unique(row).size == row.size for row in I)


def as_sets(ind):
    return [sorted(a.tolist()) for a in ind]


def dist_by_index(dist, ind):
    return [d[np.argsort(i)] for d, i in zip(dist, ind)]


CASES = [(case, dtype) for case in METRICS for dtype in (np.float64, np.float32)]


@pytest.mark.parametrize("case, dtype", CASES, ids=[f"{c[0]}-{np.dtype(t).name}" for c, t in CASES])
def test_neighbors_agree_with_sklearn(case, dtype):
    kind = case[3]
    d = 24 if kind in TIES else 5  # points without duplicates, distances tied
    X = points(120, d, dtype, seed=1, kind=kind)
    Q = points(30, d, dtype, seed=2, kind=kind)
    ours, theirs, theirs_points, full = estimators(case, X)
    ties = TIES.get(kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sklearn.exceptions.DataConversionWarning)
        for k in (1, 5, X.shape[0]):
            Dref, Iref = theirs.kneighbors(theirs_points(Q), k)
            D, I = ours.kneighbors(Q, k)
            check_k(D, I, Dref, Iref, dtype, ties, full(Q, X))
            assert D.dtype == dtype
            assert np.array_equal(ours.kneighbors(Q, k, return_distance=False), I)
        # The fit points themselves, each one left out of its own neighbours (no duplicates:
        # each point is the first of its own stable order).
        Dref, Iref = theirs.kneighbors(n_neighbors=4)
        D, I = ours.kneighbors(n_neighbors=4)
        Iself = stable_order(full(X, X), 5)[1]
        assert np.array_equal(Iself[:, 0], np.arange(X.shape[0]))
        if ties == "exact":
            np.testing.assert_array_equal(I, Iself[:, 1:])
        check_k(D, I, Dref, Iref, dtype, ties and "rounded", full(X, X))

        # Radii around the 3rd and 30th nearest: a few and many points in each list.
        Dall = theirs.kneighbors(theirs_points(Q), X.shape[0])[0]
        for radius in np.median(Dall[:, [2, 29]], axis=0) * 1.0001:
            dref, iref = theirs.radius_neighbors(theirs_points(Q), radius, sort_results=True)
            dist, ind = ours.radius_neighbors(Q, radius)
            assert dist.dtype == object and ind.dtype == object and ind.shape == (Q.shape[0],)
            assert all(i.dtype == np.int64 for i in ind)
            assert as_sets(ind) == as_sets(iref)
            for a, b in zip(dist_by_index(dist, ind), dist_by_index(dref, iref)):
                np.testing.assert_allclose(a, b, rtol=RTOL[dtype], atol=ATOL[dtype])
            for i in ind:  # scikit-learn's default, sort_results=False: index order
                assert np.all(np.diff(i) > 0)
            # sorted: by distance, equal ones by index
            sdist, sind = ours.radius_neighbors(Q, radius, sort_results=True)
            for d, i, sd, si in zip(dist, ind, sdist, sind):
                order = np.lexsort((i, d))
                assert np.array_equal(sd, d[order]) and np.array_equal(si, i[order])
            self_ref = theirs.radius_neighbors(radius=radius, return_distance=False)
            assert as_sets(ours.radius_neighbors(radius=radius, return_distance=False)) == as_sets(
                self_ref
            )


# ---------------------------------------------------------------------------------------------
# Ties and duplicates


def test_ties_come_in_index_order():
    # Small integer points under cityblock: many exactly equal distances.
    X = np.random.default_rng(3).integers(0, 3, (60, 3)).astype(np.float64)
    Q = np.random.default_rng(4).integers(0, 3, (20, 3)).astype(np.float64)
    nn = yx.NearestNeighbors(n_neighbors=7, metric="cityblock").fit(X)
    D, I = nn.kneighbors(Q)
    Dref, Iref = stable_order(cdist(Q, X, "cityblock"), 7)
    np.testing.assert_array_equal(D, Dref)
    np.testing.assert_array_equal(I, Iref)
    # A radius equal to a distance includes the points at that distance.
    dist, ind = nn.radius_neighbors(Q, radius=2.0, sort_results=True)
    Dq = cdist(Q, X, "cityblock")
    for q in range(Q.shape[0]):
        expected = np.flatnonzero(Dq[q] <= 2.0)
        expected = expected[np.argsort(Dq[q, expected], kind="stable")]
        np.testing.assert_array_equal(ind[q], expected)
        np.testing.assert_array_equal(dist[q], Dq[q, expected])


# Points 0, 1, 2 coincide; point 3 is apart. With k = 1, point 2's two nearest are 0 and 1 (ties
# by index), so it is not among its own and its first neighbour is dropped instead.
DUPLICATES = np.array([[0.0], [0.0], [0.0], [5.0]])


def test_fit_points_leave_themselves_out_with_duplicates():
    nn = yx.NearestNeighbors(n_neighbors=1, radius=0.5).fit(DUPLICATES)
    D, I = nn.kneighbors()
    np.testing.assert_array_equal(I, [[1], [0], [1], [0]])
    np.testing.assert_array_equal(D, [[0.0], [0.0], [0.0], [5.0]])
    D, I = nn.kneighbors(n_neighbors=3)
    np.testing.assert_array_equal(I, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]])
    assert as_sets(nn.radius_neighbors(return_distance=False)) == [[1, 2], [0, 2], [0, 1], []]
    # scikit-learn leaves out the same entries (its order among the equal ones may differ).
    sk = skn.NearestNeighbors(n_neighbors=1, radius=0.5, algorithm="brute").fit(DUPLICATES)
    assert np.array_equal(sk.kneighbors()[0], D[:, :1])
    assert as_sets(sk.radius_neighbors(return_distance=False)) == [[1, 2], [0, 2], [0, 1], []]


# Two squares that round to the same root: the module ranks point 1 (the smaller square) first.
ROUNDED_TIE = np.array([[1.3563003787170282, 2.0**-26], [1.3563003787170282, 0.0]])


def test_rounded_ties_come_in_index_order():
    nn = yx.NearestNeighbors(n_neighbors=2, radius=2.0).fit(ROUNDED_TIE)
    D, I = nn.kneighbors([[0.0, 0.0]])
    assert D[0, 0] == D[0, 1]
    np.testing.assert_array_equal(I, [[0, 1]])
    dist, ind = nn.radius_neighbors([[0.0, 0.0]], sort_results=True)
    np.testing.assert_array_equal(ind[0], [0, 1])
    np.testing.assert_array_equal(dist[0], D[0])
    # The K-th place goes to the point the module ranks first (see the class's Notes).
    np.testing.assert_array_equal(nn.kneighbors([[0.0, 0.0]], 1)[1], [[1]])


# ---------------------------------------------------------------------------------------------
# Points with no direction: zero points under "cosine", all-zero ones under "jaccard"


def _with_zero_rows(X, rows):
    X = X.copy()
    X[rows] = 0
    return X


@pytest.mark.parametrize("metric, kind", [("cosine", "real"), ("jaccard", "binary")])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_zero_points_are_at_sklearns_distances(metric, kind, dtype):
    from sklearn.metrics import pairwise_distances

    X = _with_zero_rows(points(40, 6, dtype, seed=30, kind=kind), [0, 7, 19])
    Q = _with_zero_rows(points(12, 6, dtype, seed=31, kind=kind), [2, 5])
    as_sk = (lambda A: A != 0) if metric == "jaccard" else (lambda A: A)
    theirs = skn.NearestNeighbors(n_neighbors=6, algorithm="brute", metric=metric).fit(as_sk(X))
    ours = yx.NearestNeighbors(n_neighbors=6, metric=metric).fit(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sklearn.exceptions.DataConversionWarning)
        for query, full in (
            (Q, pairwise_distances(as_sk(Q), as_sk(X), metric=metric)),
            (None, None),
        ):
            Dref = theirs.kneighbors(None if query is None else as_sk(query))[0]
            D, I = ours.kneighbors(query)
            assert not np.isnan(D).any()
            np.testing.assert_allclose(D, Dref, rtol=RTOL[dtype], atol=ATOL[dtype])
            if full is not None:
                Dfull, Ifull = stable_order(full, 6)
                np.testing.assert_array_equal(I[[2, 5]], Ifull[[2, 5]])
            for radius in (0.0, 0.5, 1.0):
                iref = theirs.radius_neighbors(
                    None if query is None else as_sk(query), radius, return_distance=False
                )
                assert as_sets(ours.radius_neighbors(query, radius)[1]) == as_sets(iref)


def test_classifier_on_binary_points_with_zero_rows_agrees_with_sklearn():
    X = points(80, 5, np.float64, seed=32, kind="binary")
    y = np.random.default_rng(33).integers(0, 3, 80)
    Q = points(40, 5, np.float64, seed=34, kind="binary")
    assert (~X.any(axis=1)).sum() > 1 and (~Q.any(axis=1)).any()
    # Every fit point votes, so the order of the many equal distances does not matter.
    ours = yx.KNeighborsClassifier(n_neighbors=80, weights="distance", metric="jaccard")
    theirs = skn.KNeighborsClassifier(
        n_neighbors=80, weights="distance", metric="jaccard", algorithm="brute"
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sklearn.exceptions.DataConversionWarning)
        np.testing.assert_allclose(
            ours.fit(X, y).predict_proba(Q), theirs.fit(X != 0, y).predict_proba(Q != 0), rtol=1e-12
        )


# ---------------------------------------------------------------------------------------------
# Parameters, as scikit-learn resolves them


@pytest.mark.parametrize(
    "p, same_as",
    [(1, "cityblock"), (2, "euclidean"), (np.inf, "chebyshev"), (1.5, None), (3, None)],
)
def test_p_reaches_the_search(p, same_as):
    X = points(100, 4, np.float64, seed=35)
    Q = points(20, 4, np.float64, seed=36)
    y = np.random.default_rng(37).integers(0, 2, 100)
    ours = yx.NearestNeighbors(p=p).fit(X)
    theirs = skn.NearestNeighbors(p=p, algorithm="brute").fit(X)
    assert ours.effective_metric_ == theirs.effective_metric_
    assert ours.effective_metric_params_ == theirs.effective_metric_params_
    D, I = ours.kneighbors(Q)
    Dref, Iref = theirs.kneighbors(Q)
    np.testing.assert_array_equal(I, Iref)
    np.testing.assert_allclose(D, Dref, rtol=1e-12)
    if same_as:
        for a, b in zip((D, I), yx.NearestNeighbors(metric=same_as).fit(X).kneighbors(Q)):
            assert np.array_equal(a, b)
    # metric_params outweighs p, with scikit-learn's warning when both are given.
    by_params = yx.NearestNeighbors(p=None, metric_params={"p": p}).fit(X)
    assert all(np.array_equal(a, b) for a, b in zip(by_params.kneighbors(Q), (D, I)))
    with pytest.warns(SyntaxWarning, match="metric_params"):
        both = yx.NearestNeighbors(p=7, metric_params={"p": p}).fit(X)
    assert all(np.array_equal(a, b) for a, b in zip(both.kneighbors(Q), (D, I)))
    clf = yx.KNeighborsClassifier(p=p).fit(X, y)
    np.testing.assert_array_equal(
        clf.predict_proba(Q),
        skn.KNeighborsClassifier(p=p, algorithm="brute").fit(X, y).predict_proba(Q),
    )


@pytest.mark.parametrize("algorithm", ["auto", "ball_tree", "kd_tree", "brute"])
def test_algorithm_leaf_size_and_numpy_integers_change_nothing(algorithm):
    X = points(60, 3, np.float64, seed=38)
    Q = points(10, 3, np.float64, seed=39)
    y = np.arange(60) % 3
    plain = yx.NearestNeighbors(n_neighbors=3).fit(X).kneighbors(Q)
    plain_proba = yx.KNeighborsClassifier(n_neighbors=3).fit(X, y).predict_proba(Q)
    for small in (np.int8, np.int16, np.uint8):
        nn = yx.NearestNeighbors(n_neighbors=small(3), algorithm=algorithm, leaf_size=small(2)).fit(
            X
        )
        for a, b in zip(nn.kneighbors(Q), plain):
            assert np.array_equal(a, b)
        assert np.array_equal(nn.kneighbors(Q, small(3))[1], plain[1])
        clf = yx.KNeighborsClassifier(
            n_neighbors=small(3), algorithm=algorithm, leaf_size=small(2)
        ).fit(X, y)
        assert np.array_equal(clf.predict_proba(Q), plain_proba)


# ---------------------------------------------------------------------------------------------
# Graphs


def test_graphs_agree_with_sklearn():
    X = points(80, 4, np.float64, seed=5)
    Q = points(25, 4, np.float64, seed=6)
    ours = yx.NearestNeighbors(n_neighbors=4, radius=0.4).fit(X)
    theirs = skn.NearestNeighbors(n_neighbors=4, radius=0.4, algorithm="brute").fit(X)
    for query in (Q, None):
        for mode in ("connectivity", "distance"):
            for method in ("kneighbors_graph", "radius_neighbors_graph"):
                A = getattr(ours, method)(query, mode=mode)
                B = getattr(theirs, method)(query, mode=mode)
                assert type(A) is type(B) and A.format == "csr" and A.shape == B.shape
                np.testing.assert_allclose(A.toarray(), B.toarray(), rtol=1e-12)
    with sklearn.config_context(sparse_interface="sparray"):
        assert isinstance(ours.kneighbors_graph(Q), scipy.sparse.csr_array)
        assert isinstance(ours.radius_neighbors_graph(Q), scipy.sparse.csr_array)


# ---------------------------------------------------------------------------------------------
# Classifier


def _inverse_plus_one(D):
    return 1.0 / (1.0 + D)


def blobs(n, seed):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 1.0]])
    labels = rng.integers(0, 3, n)
    return centres[labels] + 0.45 * rng.standard_normal((n, 3)), np.array(["a", "b", "c"])[labels]


CLASSIFIER_CASES = [
    (weights, metric)
    for weights in ("uniform", "distance", _inverse_plus_one)
    for metric in ("euclidean", "cityblock", "cosine")
]


@pytest.mark.parametrize(
    "weights, metric",
    CLASSIFIER_CASES,
    ids=[f"{getattr(w, '__name__', w)}-{m}" for w, m in CLASSIFIER_CASES],
)
def test_classifier_agrees_with_sklearn(weights, metric):
    X, y = blobs(200, seed=7)
    Q, yq = blobs(60, seed=8)
    Q[:5] = X[:5]  # queries at distance 0 of fit points: "distance" gives those alone a vote
    ours = yx.KNeighborsClassifier(n_neighbors=7, weights=weights, metric=metric).fit(X, y)
    theirs = skn.KNeighborsClassifier(
        n_neighbors=7, weights=weights, metric=metric, algorithm="brute"
    ).fit(X, y)
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    for query in (Q, None):
        np.testing.assert_array_equal(ours.predict(query), theirs.predict(query))
        # At distance 0 cosine gives 0 here but a rounding error in scikit-learn, which then
        # lets the other neighbours vote with vanishing weights.
        np.testing.assert_allclose(
            ours.predict_proba(query), theirs.predict_proba(query), rtol=1e-12, atol=1e-12
        )
    assert ours.score(Q, yq) == theirs.score(Q, yq)


def test_classifier_multioutput_agrees_with_sklearn():
    X, y = blobs(150, seed=9)
    Y = np.stack([y, np.where(X[:, 0] > 0.5, 1, 0)], axis=1)
    Q = blobs(40, seed=10)[0]
    ours = yx.KNeighborsClassifier(n_neighbors=5, weights="distance").fit(X, Y)
    theirs = skn.KNeighborsClassifier(n_neighbors=5, weights="distance", algorithm="brute")
    theirs.fit(X, Y)
    assert ours.outputs_2d_ and len(ours.classes_) == 2
    np.testing.assert_array_equal(ours.predict(Q), theirs.predict(Q))
    for a, b in zip(ours.predict_proba(Q), theirs.predict_proba(Q)):
        np.testing.assert_allclose(a, b, rtol=1e-12)


def test_classifier_zero_weights_are_refused():
    X, y = blobs(30, seed=11)
    clf = yx.KNeighborsClassifier(n_neighbors=3, weights=np.zeros_like).fit(X, y)
    with pytest.raises(ValueError, match="zero weights"):
        clf.predict(X[:2])


@pytest.mark.parametrize("weights", [lambda D: D[:, :1], np.ravel, lambda D: D.T])
def test_classifier_weights_of_another_shape_are_refused(weights):
    X, y = blobs(30, seed=11)
    clf = yx.KNeighborsClassifier(n_neighbors=3, weights=weights).fit(X, y)
    with pytest.raises(ValueError, match=r"shape \(2, 3\)"):
        clf.predict_proba(X[:2])


# ---------------------------------------------------------------------------------------------
# Precision, blocks and threads


def test_working_precision():
    X32 = points(100, 6, np.float32, seed=12)
    Q32 = points(10, 6, np.float32, seed=13)
    D, _ = yx.NearestNeighbors(n_neighbors=3).fit(X32).kneighbors(Q32)
    assert D.dtype == np.float32
    # float32 fit points with float64 queries: computed as the float64 values they are.
    for metric in ("euclidean", "cosine", "mahalanobis"):
        mixed = yx.NearestNeighbors(n_neighbors=3, metric=metric).fit(X32)
        wide = yx.NearestNeighbors(n_neighbors=3, metric=metric).fit(X32.astype(np.float64))
        Q = Q32.astype(np.float64)
        for a, b in zip(mixed.kneighbors(Q), wide.kneighbors(Q)):
            assert a.dtype == b.dtype and np.array_equal(a, b)


@pytest.fixture
def searches(monkeypatch):
    """The searches of the engine's references that estimators fitted from here on make: for
    each, the queries it is given and the thread limit it runs under."""
    from yx._threads import get_num_threads

    seen = []
    engine = yx._neighbors.Reference

    class Spy:
        def __init__(self, *args):
            self._reference = engine(*args)

        def __getattr__(self, name):
            method = getattr(self._reference, name)
            if name not in ("search", "range_search"):
                return method
            return lambda queries, *a: (
                seen.append((queries, get_num_threads())) or method(queries, *a)
            )

    monkeypatch.setattr(yx._neighbors, "Reference", Spy)
    return seen


def test_query_blocks_give_one_call_results(monkeypatch, searches):
    X = points(90, 3, np.float64, seed=14)
    Q = points(23, 3, np.float64, seed=15)
    nn = yx.NearestNeighbors(n_neighbors=4, radius=0.3).fit(X)
    whole = nn.kneighbors(Q), nn.radius_neighbors(Q)
    # Blocks of 5 queries for the nearest 4, of 3 queries for the radius.
    monkeypatch.setattr(yx._rules, "MAX_OUTPUT", 20)
    monkeypatch.setattr(yx._index, "_RADIUS_BLOCK", 3)
    searches.clear()
    blocked = nn.kneighbors(Q), nn.radius_neighbors(Q)
    assert [q.shape[0] for q, _ in searches] == [5, 5, 5, 5, 3] + [3] * 7 + [2]
    for a, b in zip(whole[0], blocked[0]):
        assert np.array_equal(a, b)
    for a, b in zip(whole[1], blocked[1]):
        assert all(np.array_equal(x, y) for x, y in zip(a, b))


def test_query_blocks_within_the_input_limit_give_one_call_results(monkeypatch, searches):
    X = points(90, 3, np.float64, seed=14)
    Q = points(23, 3, np.float64, seed=15)
    nn = yx.NearestNeighbors(n_neighbors=4, radius=0.3).fit(X)
    whole = nn.kneighbors(Q), nn.radius_neighbors(Q, sort_results=True)
    monkeypatch.setattr(yx._rules, "MAX_INPUT", 7)  # 2 queries of 3 coordinates
    searches.clear()
    blocked = nn.kneighbors(Q), nn.radius_neighbors(Q, sort_results=True)
    assert [q.shape[0] for q, _ in searches] == 2 * ([2] * 11 + [1])
    for a, b in zip(whole[0], blocked[0]):
        assert np.array_equal(a, b)
    for a, b in zip(whole[1], blocked[1]):
        assert all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("method", ["kneighbors", "radius_neighbors"])
def test_queries_that_need_no_search_make_no_call(searches, method):
    # All-zero queries under "jaccard" are decided without the module.
    X = (points(20, 4, np.float64, seed=18) > 0).astype(np.float64)
    X[3] = 0
    nn = yx.NearestNeighbors(n_neighbors=3, radius=0.5, metric="jaccard").fit(X)
    with_search = getattr(nn, method)(np.vstack([np.zeros((2, 4)), X[:1]]))
    assert [q.shape[0] for q, _ in searches] == [1]
    searches.clear()
    got = getattr(nn, method)(np.zeros((2, 4)))
    assert searches == []
    for a, b in zip(with_search, got):
        assert all(np.array_equal(x, y) for x, y in zip(a[:2], b))


def test_n_jobs_limits_the_calls_and_not_the_results(searches):
    from yx._threads import get_num_threads

    X = points(3000, 8, np.float64, seed=16)
    Q = points(500, 8, np.float64, seed=17)
    outside = get_num_threads()
    results = []
    for n_jobs, threads in ((None, outside), (1, 1), (2, min(2, outside)), (-1, os_cores())):
        nn = yx.NearestNeighbors(n_neighbors=6, radius=0.2, n_jobs=n_jobs).fit(X)
        searches.clear()
        results.append(nn.kneighbors(Q))
        nn.radius_neighbors(Q)
        assert [t for _, t in searches] == [threads, threads]
    assert get_num_threads() == outside
    for D, I in results[1:]:
        assert np.array_equal(D, results[0][0]) and np.array_equal(I, results[0][1])


def os_cores():
    return len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------------------------
# Errors, raised as scikit-learn raises them (with sk=True, its estimator raises the same kind)

X_ERR = points(10, 3, np.float64, seed=18)
y_ERR = np.arange(10) % 2

ERRORS = [
    ("unknown metric", lambda NN, KNC: NN(metric="nope").fit(X_ERR), ValueError, True),
    ("callable metric", lambda NN, KNC: NN(metric=lambda a, b: 0.0).fit(X_ERR), TypeError, False),
    ("n_neighbors 0", lambda NN, KNC: NN(n_neighbors=0).fit(X_ERR), ValueError, True),
    ("n_neighbors float", lambda NN, KNC: NN(n_neighbors=2.5).fit(X_ERR), TypeError, True),
    ("query n_neighbors 0", lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR, 0), ValueError, True),
    (
        "query n_neighbors float",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR, 1.5),
        TypeError,
        True,
    ),
    (
        "more neighbours than points",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR, 11),
        ValueError,
        True,
    ),
    (
        "as many as the fit points, X=None",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors(None, 10),
        ValueError,
        True,
    ),
    ("features", lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR[:, :2]), ValueError, True),
    (
        "negative radius",
        lambda NN, KNC: NN().fit(X_ERR).radius_neighbors(X_ERR, -1.0),
        ValueError,
        False,
    ),
    (
        "nan radius",
        lambda NN, KNC: NN().fit(X_ERR).radius_neighbors(X_ERR, np.nan),
        ValueError,
        False,
    ),
    ("negative radius at fit", lambda NN, KNC: NN(radius=-1.0).fit(X_ERR), ValueError, True),
    (
        "sort_results without distances",
        lambda NN, KNC: (
            NN().fit(X_ERR).radius_neighbors(X_ERR, return_distance=False, sort_results=True)
        ),
        ValueError,
        True,
    ),
    (
        "graph mode",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors_graph(X_ERR, mode="weights"),
        ValueError,
        True,
    ),
    (
        "radius graph mode",
        lambda NN, KNC: NN().fit(X_ERR).radius_neighbors_graph(X_ERR, mode="weights"),
        ValueError,
        True,
    ),
    ("weights word", lambda NN, KNC: KNC(weights="inverse").fit(X_ERR, y_ERR), ValueError, True),
    ("n_jobs 0", lambda NN, KNC: NN(n_jobs=0).fit(X_ERR), ValueError, False),
    ("n_jobs float", lambda NN, KNC: NN(n_jobs=2.0).fit(X_ERR), TypeError, True),
    ("metric_params key", lambda NN, KNC: NN(metric_params={"q": 1}).fit(X_ERR), ValueError, False),
    ("nan point", lambda NN, KNC: NN().fit(np.where(X_ERR > 0.9, np.nan, X_ERR)), ValueError, True),
    ("sparse points", lambda NN, KNC: NN().fit(scipy.sparse.csr_array(X_ERR)), TypeError, False),
    ("regression target", lambda NN, KNC: KNC().fit(X_ERR, X_ERR[:, 0]), ValueError, True),
    ("algorithm word", lambda NN, KNC: NN(algorithm="fast").fit(X_ERR), ValueError, True),
    ("leaf_size 0", lambda NN, KNC: KNC(leaf_size=0).fit(X_ERR, y_ERR), ValueError, True),
    ("leaf_size float", lambda NN, KNC: NN(leaf_size=2.0).fit(X_ERR), TypeError, True),
    ("leaf_size bool", lambda NN, KNC: NN(leaf_size=True).fit(X_ERR), TypeError, False),
    ("n_neighbors bool", lambda NN, KNC: KNC(n_neighbors=True).fit(X_ERR, y_ERR), TypeError, False),
    (
        "query n_neighbors bool",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR, True),
        TypeError,
        False,
    ),
    ("p 0", lambda NN, KNC: NN(p=0).fit(X_ERR), ValueError, True),
    ("p text", lambda NN, KNC: NN(p="2").fit(X_ERR), TypeError, True),
    (
        "metric_params list",
        lambda NN, KNC: NN(metric_params=[("p", 1)]).fit(X_ERR),
        TypeError,
        True,
    ),
    ("text points", lambda NN, KNC: NN().fit(X_ERR.astype(str)), ValueError, True),
    ("bytes points", lambda NN, KNC: NN().fit(X_ERR.astype(bytes)), ValueError, True),
    ("complex points", lambda NN, KNC: NN().fit(X_ERR + 1j), ValueError, True),
    (
        "object text points",
        lambda NN, KNC: NN().fit(np.full((3, 2), "a", dtype=object)),
        ValueError,
        True,
    ),
    (
        "text queries",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR.astype(str)),
        ValueError,
        True,
    ),
    (
        "complex queries",
        lambda NN, KNC: KNC().fit(X_ERR, y_ERR).predict(X_ERR + 1j),
        ValueError,
        True,
    ),
    # scikit-learn reads dates as counts of their unit
    ("date points", lambda NN, KNC: NN().fit(X_ERR.astype("datetime64[s]")), ValueError, False),
    (
        "duration queries",
        lambda NN, KNC: NN().fit(X_ERR).kneighbors(X_ERR.astype("timedelta64[s]")),
        ValueError,
        False,
    ),
    ("not fitted kneighbors", lambda NN, KNC: NN().kneighbors(X_ERR), NotFittedError, True),
    ("not fitted radius", lambda NN, KNC: NN().radius_neighbors(X_ERR), NotFittedError, True),
    ("not fitted graph", lambda NN, KNC: NN().kneighbors_graph(X_ERR), NotFittedError, True),
    ("not fitted predict", lambda NN, KNC: KNC().predict(X_ERR), NotFittedError, True),
    ("not fitted predict_proba", lambda NN, KNC: KNC().predict_proba(X_ERR), NotFittedError, True),
]


def _sk_nn(algorithm="brute", **kw):
    return skn.NearestNeighbors(algorithm=algorithm, **kw)


def _sk_knc(algorithm="brute", **kw):
    return skn.KNeighborsClassifier(algorithm=algorithm, **kw)


@pytest.mark.parametrize("action, error, sk", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(action, error, sk):
    with pytest.raises(error):
        action(yx.NearestNeighbors, yx.KNeighborsClassifier)
    if sk:
        with pytest.raises(error):
            action(_sk_nn, _sk_knc)


def test_unknown_metric_names_the_choices():
    with pytest.raises(ValueError, match="euclidean.*jaccard"):
        yx.KNeighborsClassifier(metric="euclid").fit(X_ERR, y_ERR)


def test_missing_sklearn_names_the_extra():
    code = (
        "import sys; sys.modules['sklearn'] = None; import yx\n"
        "try:\n    yx.NearestNeighbors\nexcept ImportError as e:\n    print(e)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "yx[sklearn]" in out.stdout


# ---------------------------------------------------------------------------------------------
# scikit-learn's own estimator checks


@parametrize_with_checks([yx.NearestNeighbors(), yx.KNeighborsClassifier()])
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


# ---------------------------------------------------------------------------------------------
# The reference prepared at fit


def test_fit_prepares_once_and_searches_take_the_queries_as_given(searches):
    X = points(60, 4, np.float32, seed=40)
    Q = points(7, 4, np.float32, seed=41)
    nn = yx.NearestNeighbors(n_neighbors=3, radius=0.5).fit(X)
    prepared = {dt: f.reference for dt, f in nn._by_dtype.items()}
    for _ in range(2):
        nn.kneighbors(Q)
        nn.radius_neighbors(Q)
        nn.kneighbors_graph(Q)
    assert all(q is Q or q.base is Q for q, _ in searches)  # no copy of valid queries
    assert list(nn._by_dtype) == list(prepared) == [np.float32]
    # float64 queries: one more reference, prepared on first use and kept.
    wide = Q.astype(np.float64)
    nn.kneighbors(wide)
    second = nn._by_dtype[np.dtype(np.float64)].reference
    nn.radius_neighbors(wide)
    assert nn._by_dtype[np.dtype(np.float64)].reference is second
    assert nn._by_dtype[np.dtype(np.float32)].reference is prepared[np.dtype(np.float32)]


# Queries validate_data is skipped for, next to ones it is not, with the same outcome as
# scikit-learn's own estimator (values, or the error class and message).
def _queries_like_sklearn():
    Q = points(5, 4, np.float64, seed=43)
    nan, inf = Q.copy(), Q.copy()
    nan[1, 2], inf[3, 0] = np.nan, np.inf
    return {
        "plain": Q,
        "float32": Q.astype(np.float32),
        "fortran": np.asfortranarray(Q),
        "swapped": Q.astype(">f8"),
        "nan": nan,
        "inf": inf,
        "wide": points(5, 5, np.float64, seed=44),
        "empty": Q[:0],
        "1-D": Q[0],
    }


@pytest.mark.parametrize("name", list(_queries_like_sklearn()))
def test_valid_queries_skip_only_what_validation_would_not_change(name):
    Q = _queries_like_sklearn()[name]
    X = points(40, 4, np.float64, seed=42)
    ours, theirs = (
        yx.NearestNeighbors(n_neighbors=3).fit(X),
        skn.NearestNeighbors(n_neighbors=3).fit(X),
    )
    try:
        want = theirs.kneighbors(Q)
    except ValueError as e:
        with pytest.raises(ValueError, match=re.escape(str(e))):
            ours.kneighbors(Q)
        return
    D, I = ours.kneighbors(Q)
    np.testing.assert_array_equal(I, want[1])
    np.testing.assert_allclose(D, want[0], rtol=1e-6)


def test_fitted_feature_names_still_warn_for_bare_queries():
    pd = pytest.importorskip("pandas")
    X = pd.DataFrame(points(40, 4, np.float64, seed=42), columns=list("abcd"))
    nn = yx.NearestNeighbors(n_neighbors=3).fit(X)
    with pytest.warns(UserWarning, match="feature names"):
        nn.kneighbors(points(5, 4, np.float64, seed=43))


CASES_PICKLE = [
    ("cosine", np.float32, None),
    ("mahalanobis", np.float32, None),
    ("minkowski", np.float64, {"w": np.linspace(0.5, 1.5, 5)}),
    ("jaccard", np.float64, None),
]


@pytest.mark.parametrize("metric, dtype, metric_params", CASES_PICKLE)
def test_pickled_estimators_give_the_same_results(metric, dtype, metric_params):
    import pickle

    kind = "binary" if metric == "jaccard" else "real"
    X = points(100, 5, dtype, seed=42, kind=kind)
    Q = points(12, 5, dtype, seed=43, kind=kind)
    Q[0] = 0
    y = np.arange(100) % 3
    kw = dict(n_neighbors=4, metric=metric, metric_params=metric_params)
    for est in (
        yx.NearestNeighbors(radius=0.6, **kw).fit(X),
        yx.KNeighborsClassifier(**kw).fit(X, y),
    ):
        queries = (Q, Q.astype(np.float64), None)  # float32 fit points: a second reference
        before = [est.kneighbors(q) for q in queries]
        back = pickle.loads(pickle.dumps(est))
        for q, b in zip(queries, before):
            for got, want in zip(back.kneighbors(q), b):
                np.testing.assert_array_equal(got, want)
                assert got.dtype == want.dtype
        if isinstance(est, yx.KNeighborsClassifier):
            np.testing.assert_array_equal(back.predict_proba(Q), est.predict_proba(Q))
        else:
            for got, want in zip(back.radius_neighbors(Q), est.radius_neighbors(Q)):
                assert all(np.array_equal(a, b) for a, b in zip(got, want))
