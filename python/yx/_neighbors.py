"""scikit-learn's brute-force nearest-neighbour estimators, computed by proxima.

`NearestNeighbors` and `KNeighborsClassifier` take the parameters, methods, layouts and
exceptions of scikit-learn's estimators of the same names. Every search is brute force: the
``algorithm`` and ``leaf_size`` that scikit-learn's trees take are accepted and change nothing.
proxima ranks on exact sums in coordinate order, so each query's neighbours do not depend on the
other queries of a call; equal distances come back ordered by index.
"""

import contextlib
import math
import numbers
import warnings
from collections.abc import Sequence
from typing import Any, NamedTuple, Optional

import numpy as np

from ._optional import import_optional

import_optional("sklearn", "sklearn")

from scipy.sparse import csr_array, csr_matrix  # noqa: E402  (scikit-learn's own dependency)
from sklearn import get_config  # noqa: E402
from sklearn.base import BaseEstimator, ClassifierMixin, MultiOutputMixin  # noqa: E402
from sklearn.exceptions import DataConversionWarning  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import check_is_fitted, check_scalar, validate_data  # noqa: E402

from . import _precomputed, _rules  # noqa: E402
from ._index import Reference, nearest, prepare, within  # noqa: E402
from ._metrics import ModuleMetric, module_metric, working_dtype  # noqa: E402

__all__ = ["NearestNeighbors", "KNeighborsClassifier"]


# ---------------------------------------------------------------------------------------------
# Calls of the module

# What the points are converted to; other numeric dtypes become float64.
_DTYPES = (np.float64, np.float32)

_METRIC_PARAMS = ("p", "w", "V", "VI")

_ALGORITHMS = ("auto", "ball_tree", "kd_tree", "brute")

# scikit-learn's names of minkowski with the exponents it computes as other metrics.
_MINKOWSKI_AS = {1: "manhattan", 2: "euclidean", math.inf: "chebyshev"}


def _thread_limit(n_jobs: Optional[int]) -> contextlib.AbstractContextManager[Any]:
    if n_jobs is None:  # nothing to limit: no thread pools to look at
        return contextlib.nullcontext()
    from ._threads import thread_limit  # with threadpoolctl, imported when a limit is asked

    limit: contextlib.AbstractContextManager[Any] = thread_limit(n_jobs)
    return limit


class _Fitted(NamedTuple):
    """The fit points prepared for one working dtype: the module metric, the points, the
    engine's reference of them and, under "jaccard", the distances of an all-zero query
    (0 from every all-zero point and 1 from every other one, scipy's 0/0 = 0), which the
    module cannot give."""

    metric: ModuleMetric
    points: np.ndarray
    reference: Any
    zero_query: Optional[np.ndarray]


def _fitted(metric: ModuleMetric, X: np.ndarray) -> _Fitted:
    points = prepare(metric, X)
    reference = Reference(metric.code, metric.dtype, points.shape[1], metric.arg)
    reference.add(points)
    zero_query = points.any(axis=1).astype(metric.dtype) if metric.code == "jac" else None
    return _Fitted(metric, points, reference, zero_query)


def _zero_queries(fitted: _Fitted, queries: np.ndarray) -> Optional[np.ndarray]:
    """The queries whose distances the module cannot give (all-zero ones under "jaccard"), or
    None when no query is such."""
    if fitted.zero_query is None:
        return None
    zero = ~np.asarray(queries.any(axis=1))
    return zero if zero.any() else None


def _nearest(
    fitted: _Fitted, queries: np.ndarray, k: int, n_jobs: Optional[int]
) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest points of each query: distances (n_queries, k) and 0-based int64 indices,
    equal distances by index."""
    zero = _zero_queries(fitted, queries)
    if zero is None:
        with _thread_limit(n_jobs):
            D, I = nearest(fitted.reference, queries, k)
            return D, I
    n = queries.shape[0]
    D = np.empty((n, k), fitted.metric.dtype)
    I = np.empty((n, k), np.int64)
    dz = fitted.zero_query
    assert dz is not None
    order = np.argsort(dz, kind="stable")[:k]
    D[zero], I[zero] = dz[order], order
    searched = np.flatnonzero(~zero)
    if searched.size:
        with _thread_limit(n_jobs):
            D[searched], I[searched] = nearest(fitted.reference, queries[searched], k)
    return D, I


def _within(
    fitted: _Fitted, queries: np.ndarray, radius: float, n_jobs: Optional[int]
) -> tuple[list[Any], list[Any]]:
    """The points within the radius of each query: lists of distances and of 0-based indices,
    each list in index order."""
    n = queries.shape[0]
    dist: list[Any] = [None] * n
    ind: list[Any] = [None] * n
    searched = np.arange(n)
    zero = _zero_queries(fitted, queries)
    if zero is not None:
        dz = fitted.zero_query
        assert dz is not None
        found = np.flatnonzero(dz <= radius)
        for q in np.flatnonzero(zero):
            dist[q], ind[q] = dz[found], found
        searched = np.flatnonzero(~zero)
        queries = queries[searched]
    with _thread_limit(n_jobs):
        lims, d, i = within(fitted.reference, queries, radius)
    # One sort of all the lists by (list, index) rather than one per list.
    order = np.lexsort((i, np.repeat(np.arange(searched.size), np.diff(lims))))
    d, i = d[order], i[order]
    bounds = lims.tolist()
    for q, a, b in zip(searched.tolist(), bounds, bounds[1:]):
        dist[q], ind[q] = d[a:b], i[a:b]
    return dist, ind


def _without_self_k(D: np.ndarray, I: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Neighbours of the fit points among themselves, each point's own entry dropped. A point
    with more than k - 1 duplicates of lower index is not among its own k nearest; its first
    neighbour, a duplicate, is dropped instead (as scikit-learn does)."""
    n, k = I.shape
    keep = I != np.arange(n)[:, None]
    keep[keep.all(axis=1), 0] = False
    return D[keep].reshape(n, k - 1), I[keep].reshape(n, k - 1)


def _object_array(arrays: Sequence[Any]) -> np.ndarray:
    # An array of arrays of any lengths (np.array would make a 2-D array of equal ones).
    out: np.ndarray = np.empty(len(arrays), dtype=object)
    for i, a in enumerate(arrays):
        out[i] = a
    return out


def _check_mode(mode: Any) -> None:
    if mode not in ("connectivity", "distance"):
        raise ValueError(
            'Unsupported mode, must be one of "connectivity", or "distance" '
            f'but got "{mode}" instead'
        )


def _check_int(value: Any, name: str, min_val: int) -> int:
    # bool is an Integral to Python, never a count to scikit-learn's users.
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int, not bool")
    check_scalar(value, name, numbers.Integral, min_val=min_val)
    return int(value)  # NumPy's small integers would overflow in the block sizes


def _check_radius(radius: Any) -> float:
    check_scalar(radius, "radius", numbers.Real, min_val=0)
    if np.isnan(radius):  # the module would take a NaN radius for none at all
        raise ValueError("radius must be a number >= 0, not nan")
    return float(radius)


def _check_p(p: Any) -> None:
    if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Real):
        raise TypeError(f"p must be a real number, not {type(p).__name__}")
    if not float(p) > 0:
        raise ValueError(f"p must be greater than 0, not {p}")


def _numeric(X: np.ndarray) -> np.ndarray:
    """Validated points (scikit-learn refuses text, bytes and complex ones and reads objects
    as numbers) as float32 or float64. Dates and durations are refused: their distances would
    depend on the unit they are counted in."""
    if X.dtype.kind in "mM":
        raise ValueError(f"points must be numbers, not {X.dtype}")
    return X if X.dtype in _DTYPES else X.astype(np.float64)


def _effective(metric: ModuleMetric, params: dict[str, Any]) -> tuple[str, dict[str, Any]]:
    """scikit-learn's effective_metric_ and effective_metric_params_: minkowski with p 1, 2 or
    inf and no weights is named as the metric it computes, without p."""
    params = dict(params)
    if metric.name == "minkowski":
        p = params.get("p")
        p = 2 if p is None else p
        if params.get("w") is None and p in _MINKOWSKI_AS:
            params.pop("p", None)
            params.pop("w", None)
            return _MINKOWSKI_AS[p], params
        params["p"], params["w"] = p, params.get("w")
    return metric.name, params


def _is_minkowski(metric: Any) -> bool:
    try:
        return bool(_rules.metric_code(metric) == "min")
    except ValueError:  # not a metric: yx._metrics says so with the choices
        return False


def _check_weights(weights: Any) -> None:
    if not (weights in (None, "uniform", "distance") or callable(weights)):
        raise ValueError(
            f"weights must be 'uniform', 'distance', None or a callable, not {weights!r}"
        )


def _neighbor_weights(D: Any, weights: Any) -> Any:
    """scikit-learn's weights of the neighbours at distances D, an (n_queries, n_neighbors)
    array or an object array of each query's distances: None for "uniform" (and None), the
    inverse distances for "distance" (a query at distance 0 of some fit points weighs them 1
    and the others 0), or what the callable returns; a callable's array of another shape than
    D's is refused."""
    if weights in (None, "uniform"):
        return None
    if weights == "distance":
        if D.dtype == object:
            return _object_array([(d == 0.0) if (d == 0.0).any() else 1.0 / d for d in D])
        with np.errstate(divide="ignore"):
            W = 1.0 / D
        at_zero = np.isinf(W)
        rows = at_zero.any(axis=1)
        W[rows] = at_zero[rows]
        return W
    W = weights(D)
    if D.dtype != object:
        W = np.asarray(W)
        if W.shape != D.shape:
            raise ValueError(
                f"weights must return one weight per neighbour, an array of "
                f"the distances' shape {D.shape}, not {W.shape}"
            )
    return W


def _fit_classes(estimator: Any, y: np.ndarray) -> None:
    """A classifier's classes_, outputs_2d_ and its targets as class codes, (n, n_outputs)."""
    if y.ndim == 2 and y.shape[1] == 1:
        warnings.warn(
            "A column-vector y was passed when a 1d array was expected. Please "
            "change the shape of y to (n_samples,), for example using ravel().",
            DataConversionWarning,
            stacklevel=3,
        )
    estimator.outputs_2d_ = y.ndim == 2 and y.shape[1] > 1
    y = y.reshape(y.shape[0], -1)
    check_classification_targets(y)
    found = [np.unique(column, return_inverse=True) for column in y.T]
    estimator.classes_ = [c for c, _ in found] if estimator.outputs_2d_ else found[0][0]
    estimator._y = np.stack([codes.ravel() for _, codes in found], axis=1).astype(np.intp)


def _graph(data: np.ndarray, indices: np.ndarray, counts: np.ndarray, n_columns: int) -> Any:
    indptr = np.concatenate(([0], np.cumsum(counts)))
    csr = csr_array((data, indices, indptr), shape=(len(counts), n_columns))
    # csr_array or csr_matrix, as scikit-learn's sparse_interface setting asks (scikit-learn
    # releases without the setting return csr_matrix).
    if get_config().get("sparse_interface", "spmatrix") == "sparray":
        return csr
    return csr_matrix(csr)


# ---------------------------------------------------------------------------------------------


class _Neighbors(BaseEstimator):  # type: ignore[misc]
    """The fitted points and the searches that every estimator shares."""

    def _is_precomputed(self) -> bool:
        return isinstance(self.metric, str) and self.metric.lower() == "precomputed"

    def _fit_input(self, X: Any, y: Any = None, supervised: bool = False) -> tuple[Any, Any]:
        """validate_data's fit points (and y, for a supervised estimator): a finite real
        array, or under metric="precomputed" a square matrix or graph of distances that are not
        negative."""
        precomputed = self._is_precomputed()
        kw: dict[str, Any] = {"dtype": "numeric", "order": "C"}
        if precomputed:
            kw["accept_sparse"] = "csr"
        if not supervised:
            X = validate_data(self, X, **kw)
        else:
            X, y = validate_data(self, X, y, multi_output=True, **kw)
        if not precomputed:
            return _numeric(X), y
        X = _precomputed.check(X)
        if X.shape[0] != X.shape[1]:
            raise ValueError(
                f"Precomputed matrix must be square. Input is a {X.shape[0]}x{X.shape[1]} matrix."
            )
        return X, y

    def _fit(self, X: Any) -> Any:
        if getattr(self, "n_neighbors", None) is not None:
            _check_int(self.n_neighbors, "n_neighbors", 1)
        if getattr(self, "radius", None) is not None:
            _check_radius(self.radius)
        if not (isinstance(self.algorithm, str) and self.algorithm in _ALGORITHMS):
            raise ValueError(
                f"algorithm must be one of {', '.join(map(repr, _ALGORITHMS))}, "
                f"not {self.algorithm!r}"
            )
        _check_int(self.leaf_size, "leaf_size", 1)
        if self.p is not None:
            _check_p(self.p)
        with _thread_limit(self.n_jobs):  # its own check of n_jobs, at fit already
            pass
        self._params = self._metric_params()
        self._fit_X = X
        self._by_dtype: dict[Any, _Fitted] = {}
        if self._is_precomputed():
            self.effective_metric_ = "precomputed"
            self.effective_metric_params_ = dict(self._params)
        else:
            metric = self._fitted(working_dtype(X)).metric
            self.effective_metric_, self.effective_metric_params_ = _effective(metric, self._params)
        self.n_samples_fit_ = X.shape[0]
        return self

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # Cross-validation splits a precomputed matrix by rows and columns.
        tags.input_tags.pairwise = self._is_precomputed()
        tags.input_tags.positive_only = tags.input_tags.pairwise
        tags.input_tags.sparse = tags.input_tags.pairwise
        return tags

    # The engine's references are not pickled: they are prepared again, from the fit points,
    # on first use.
    def __getstate__(self) -> dict[str, Any]:
        return {k: v for k, v in super().__getstate__().items() if k != "_by_dtype"}

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        if "_fit_X" in state:
            self._by_dtype = {}

    def _metric_params(self) -> dict[str, Any]:
        """The metric's parameters as scikit-learn resolves them: metric_params, then p for
        minkowski (a "p" in metric_params outweighs the keyword, with scikit-learn's warning)."""
        if not isinstance(self.metric_params, (dict, type(None))):
            raise TypeError(
                f"metric_params must be a dict or None, not {type(self.metric_params).__name__}"
            )
        params = dict(self.metric_params or {})
        unknown = sorted(set(params) - set(_METRIC_PARAMS))
        if unknown:
            raise ValueError(f"unknown metric_params {unknown}; use {', '.join(_METRIC_PARAMS)}")
        if "p" in params and self.p is not None:
            warnings.warn(
                "Parameter p is found in metric_params. The corresponding parameter "
                "from __init__ is ignored.",
                SyntaxWarning,
                stacklevel=4,
            )
        if _is_minkowski(self.metric):
            params.setdefault("p", self.p)
        return params

    def _fitted(self, dtype: Any) -> _Fitted:
        """The fit points prepared for a working dtype. Queries of another dtype than the fit
        points are rare: their reference is prepared on first use and kept."""
        found = self._by_dtype.get(dtype)
        if found is None:
            metric = module_metric(
                self.metric, dtype=dtype, d=self._fit_X.shape[1], data=self._fit_X, **self._params
            )
            found = self._by_dtype[dtype] = _fitted(metric, self._fit_X)
        return found

    def _validated(self, X: Any) -> np.ndarray:
        """validate_data's queries. A C-ordered, native float32 or float64 ndarray of the fit
        width and finite values is what validate_data would return as it is; it is taken so
        without validate_data's own cost, which for a few queries exceeds the search. Anything
        else, an error included, goes through validate_data."""
        if (
            type(X) is np.ndarray
            and X.ndim == 2
            and X.dtype in _DTYPES
            and X.dtype.isnative
            and X.flags.c_contiguous
            and X.shape[0] > 0
            and X.shape[1] == self.n_features_in_
            and not hasattr(self, "feature_names_in_")
            and np.isfinite(X).all()
        ):
            return X
        valid: np.ndarray = validate_data(self, X, reset=False, dtype="numeric", order="C")
        return valid

    def _queries(self, X: Any) -> tuple[_Fitted, np.ndarray]:
        """The prepared fit points and the prepared queries of a call (the fit points
        themselves for X=None)."""
        if X is None:
            fitted = self._fitted(working_dtype(self._fit_X))
            return fitted, fitted.points
        X = _numeric(self._validated(X))
        fitted = self._fitted(working_dtype(self._fit_X, X))
        return fitted, prepare(fitted.metric, X)

    def _search_k(self, X: Any, k: int) -> tuple[np.ndarray, np.ndarray]:
        """The k nearest fit points of each query (of each fit point, itself left out, for
        X=None), with scikit-learn's errors for a k beyond the fit points."""
        if self._is_precomputed():
            queries = (
                self._fit_X if X is None else _precomputed.check_queries(X, self.n_samples_fit_)
            )
        else:
            fitted, queries = self._queries(X)
        n_fit = self.n_samples_fit_
        if k + (X is None) > n_fit:
            rule = "n_neighbors < n_samples_fit" if X is None else "n_neighbors <= n_samples_fit"
            raise ValueError(
                f"Expected {rule}, but n_neighbors = {k}, n_samples_fit = {n_fit}, "
                f"n_samples = {queries.shape[0]}"
            )
        if self._is_precomputed():
            D, I = _precomputed.nearest(queries, k + (X is None))
        else:
            D, I = _nearest(fitted, queries, k + (X is None), self.n_jobs)
        return _without_self_k(D, I) if X is None else (D, I)

    def _search_radius(self, X: Any, radius: float) -> tuple[list[Any], list[Any]]:
        """The fit points within the radius of each query (of each fit point, itself left out,
        for X=None): lists of distances and indices, in index order (in the graph's order for
        a precomputed graph)."""
        if self._is_precomputed():
            queries = (
                self._fit_X if X is None else _precomputed.check_queries(X, self.n_samples_fit_)
            )
            dist, ind = _precomputed.within(queries, radius)
        else:
            fitted, queries = self._queries(X)
            dist, ind = _within(fitted, queries, radius, self.n_jobs)
        if X is None:
            for i, (d, found) in enumerate(zip(dist, ind)):
                keep = found != i
                dist[i], ind[i] = d[keep], found[keep]
        return dist, ind


class _KNeighbors(_Neighbors):
    """The nearest-K searches."""

    def kneighbors(
        self, X: Any = None, n_neighbors: Optional[int] = None, return_distance: bool = True
    ) -> Any:
        """The K nearest fit points of each query.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), default=None
            The query points. None: the fit points, each one not counted as its own neighbour.
        n_neighbors : int, default=None
            The number of neighbours; None for the estimator's n_neighbors.
        return_distance : bool, default=True
            Whether to return the distances too.

        Returns
        -------
        neigh_dist : ndarray of shape (n_queries, n_neighbors)
            The distances, ascending, in the working precision (float32 when the fit points
            and the queries are float32, else float64). Only with return_distance=True.
        neigh_ind : ndarray of shape (n_queries, n_neighbors)
            The 0-based int64 indices of the neighbours among the fit points; equal distances
            are ordered by index (which of them make the K-th place: see the class's Notes).

        Raises
        ------
        ValueError
            n_neighbors below 1, above the number of fit points (at or above it for X=None),
            or X not matching the fit points.
        sklearn.exceptions.NotFittedError
            The estimator is not fitted.

        Examples
        --------
        >>> import numpy as np, yx
        >>> X = np.array([[0., 0.], [1., 0.], [0., 2.], [3., 3.]])
        >>> D, I = yx.NearestNeighbors(n_neighbors=2).fit(X).kneighbors([[0., 1.]])
        >>> D, I
        (array([[1., 1.]]), array([[0, 2]]))
        """
        check_is_fitted(self)
        k = _check_int(self.n_neighbors if n_neighbors is None else n_neighbors, "n_neighbors", 1)
        D, I = self._search_k(X, k)
        return (D, I) if return_distance else I

    def kneighbors_graph(
        self, X: Any = None, n_neighbors: Optional[int] = None, mode: str = "connectivity"
    ) -> Any:
        """The graph of the K nearest fit points of each query, as a sparse CSR matrix.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), default=None
            The query points. None: the fit points, each one not counted as its own neighbour.
        n_neighbors : int, default=None
            The number of neighbours; None for the estimator's n_neighbors.
        mode : {"connectivity", "distance"}, default="connectivity"
            The entries: ones, or the distances.

        Returns
        -------
        A : sparse matrix of shape (n_queries, n_samples_fit)
            A[i, j] is the edge from query i to fit point j (CSR, of the kind scikit-learn's
            configuration asks for).

        Raises
        ------
        ValueError
            An unknown mode, or what `kneighbors` refuses.

        Examples
        --------
        >>> import numpy as np, yx
        >>> X = np.array([[0.], [3.], [1.]])
        >>> yx.NearestNeighbors(n_neighbors=1).fit(X).kneighbors_graph().toarray()
        array([[0., 0., 1.],
               [0., 0., 1.],
               [1., 0., 0.]])
        """
        check_is_fitted(self)
        _check_mode(mode)
        D, I = self.kneighbors(X, n_neighbors)
        data = np.ones(I.size) if mode == "connectivity" else D.ravel()
        return _graph(data, I.ravel(), np.full(I.shape[0], I.shape[1]), self.n_samples_fit_)


class _RadiusNeighbors(_Neighbors):
    """The searches within a radius."""

    def radius_neighbors(
        self,
        X: Any = None,
        radius: Optional[float] = None,
        return_distance: bool = True,
        sort_results: bool = False,
    ) -> Any:
        """The fit points within a radius of each query.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), default=None
            The query points. None: the fit points, each one not counted as its own neighbour.
        radius : float, default=None
            The radius (points at that distance are included); None for the estimator's.
        return_distance : bool, default=True
            Whether to return the distances too.
        sort_results : bool, default=False
            False: each list in index order. True: by distance, equal ones by index (needs
            return_distance=True).

        Returns
        -------
        neigh_dist : ndarray of shape (n_queries,), of arrays
            Each query's distances (only with return_distance=True).
        neigh_ind : ndarray of shape (n_queries,), of arrays
            Each query's 0-based int64 indices.

        Raises
        ------
        ValueError
            A negative or NaN radius, sort_results without return_distance, or X not matching
            the fit points.

        Examples
        --------
        >>> import numpy as np, yx
        >>> nn = yx.NearestNeighbors(radius=1.0).fit(np.array([[0.], [3.], [1.]]))
        >>> nn.radius_neighbors(return_distance=False)[0]
        array([2])
        """
        check_is_fitted(self)
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True.")
        radius = _check_radius(self.radius if radius is None else radius)
        dist, ind = self._search_radius(X, radius)
        if sort_results:
            for i, (d, found) in enumerate(zip(dist, ind)):
                order = np.lexsort((found, d))
                dist[i], ind[i] = d[order], found[order]
        found = _object_array(ind)
        return (_object_array(dist), found) if return_distance else found

    def radius_neighbors_graph(
        self,
        X: Any = None,
        radius: Optional[float] = None,
        mode: str = "connectivity",
        sort_results: bool = False,
    ) -> Any:
        """The graph of the fit points within a radius of each query, as a sparse CSR matrix.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), default=None
            The query points. None: the fit points, each one not counted as its own neighbour.
        radius : float, default=None
            The radius; None for the estimator's.
        mode : {"connectivity", "distance"}, default="connectivity"
            The entries: ones, or the distances.
        sort_results : bool, default=False
            Each row's entries in index order (False) or by distance, equal ones by index;
            only for mode="distance", as in scikit-learn.

        Returns
        -------
        A : sparse matrix of shape (n_queries, n_samples_fit)
            The edges within the radius, laid out as `kneighbors_graph` lays them out.

        Raises
        ------
        ValueError
            An unknown mode, or what `radius_neighbors` refuses.

        Examples
        --------
        >>> import numpy as np, yx
        >>> nn = yx.NearestNeighbors(radius=1.5).fit(np.array([[0.], [3.], [1.]]))
        >>> nn.radius_neighbors_graph(np.array([[0.], [3.], [1.]])).toarray()
        array([[1., 0., 1.],
               [0., 1., 0.],
               [1., 0., 1.]])
        """
        check_is_fitted(self)
        _check_mode(mode)
        # As scikit-learn, connectivity rows stay in index order: sorting them changes nothing
        # of the matrix.
        sort_results = sort_results and mode == "distance"
        dist, ind = self.radius_neighbors(X, radius, sort_results=sort_results)
        counts = np.array([a.size for a in ind], np.int64)
        indices = np.concatenate(list(ind))
        data = np.ones(indices.size) if mode == "connectivity" else np.concatenate(list(dist))
        return _graph(data, indices, counts, self.n_samples_fit_)


class NearestNeighbors(_KNeighbors, _RadiusNeighbors):
    """Unsupervised nearest neighbours on proxima: scikit-learn's NearestNeighbors, by brute
    force.

    Parameters
    ----------
    n_neighbors : int, default=5
        The number of neighbours `kneighbors` finds by default.
    radius : float, default=1.0
        The radius `radius_neighbors` uses by default (points at that distance are included).
    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default="auto"
        Accepted for scikit-learn's sake: every search is brute force, and the results are
        the same for each.
    leaf_size : int, default=30
        Accepted for scikit-learn's sake (an int >= 1); changes nothing.
    metric : str, default="minkowski"
        "minkowski", "euclidean", "seuclidean", "cityblock", "chebyshev", "mahalanobis",
        "cosine", "correlation", "hamming", "jaccard", "spearman", or the aliases "l2", "l1",
        "manhattan"; or "precomputed": X is then a square matrix of distances between the fit
        points, or a sparse graph of them (only its stored entries are neighbours, as in
        scikit-learn), and queries are (n_queries, n_samples_fit) distances.
    p : float or None, default=2
        The exponent of "minkowski", > 0: 1, 2 and inf compute "cityblock", "euclidean" and
        "chebyshev" (the same values); None leaves it to metric_params (else 2). Other metrics
        ignore it.
    metric_params : dict, default=None
        The metric's parameters, as scikit-learn takes them: "V" (variances, "seuclidean"; or
        the covariance, "mahalanobis"), "VI" (inverse covariance, "mahalanobis"), "w", "p".
        Missing ones default to scipy's, from the fit points. A "p" here outweighs the
        keyword p (with scikit-learn's SyntaxWarning when p is not None).
    n_jobs : int, default=None
        The number of threads of a search: None leaves the package's thread limit as it is, -1
        uses every core (scikit-learn's negative convention).

    Attributes
    ----------
    effective_metric_ : str
        The metric's name; "minkowski" with p 1, 2 or inf and no weights is named
        "manhattan", "euclidean" or "chebyshev", as in scikit-learn.
    effective_metric_params_ : dict
        The metric's parameters as given, with "p" for the other "minkowski" ones.
    n_features_in_ : int
        The number of features of the fit points.
    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        The fit points' feature names, when they had some.
    n_samples_fit_ : int
        The number of fit points.

    Notes
    -----
    The distances are computed in float32 when the fit points and the queries are float32,
    else in float64, and come back in that precision. Equal distances come in index order in
    `kneighbors` and in sorted `radius_neighbors` lists. Of points at equal distances, the ones
    that make the K-th place are those the module ranks first: by the sum before its root
    (euclidean, seuclidean, mahalanobis, minkowski; two different sums can round to the same
    distance), then by index. Under "cosine" a zero point is at distance 1 from every point,
    under "jaccard" two all-zero points at distance 0, as in scikit-learn. Sparse points, text,
    complex numbers and dates are refused (a sparse graph of precomputed distances is taken).

    Examples
    --------
    >>> import numpy as np, yx
    >>> X = np.array([[0., 0.], [1., 0.], [0., 2.], [3., 3.]])
    >>> nn = yx.NearestNeighbors(n_neighbors=2, radius=1.5).fit(X)
    >>> nn.kneighbors(return_distance=False)
    array([[1, 2],
           [0, 2],
           [0, 1],
           [2, 1]])
    >>> D, I = nn.radius_neighbors([[0., 1.]], sort_results=True)
    >>> np.round(D[0], 3), I[0]
    (array([1.   , 1.   , 1.414]), array([0, 2, 1]))
    """

    def __init__(
        self,
        *,
        n_neighbors: int = 5,
        radius: float = 1.0,
        algorithm: str = "auto",
        leaf_size: int = 30,
        metric: str = "minkowski",
        p: Any = 2,
        metric_params: Optional[dict[str, Any]] = None,
        n_jobs: Optional[int] = None,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.radius = radius
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.metric = metric
        self.p = p
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any = None) -> "NearestNeighbors":
        """Keep the fit points, prepared once for the metric: every search reuses them.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The points, one per row; numeric, finite, dense.
        y : None
            Ignored.

        Returns
        -------
        self : NearestNeighbors

        Raises
        ------
        ValueError
            An unknown metric, metric parameter or algorithm, a bad n_neighbors, leaf_size, p
            or radius, or points that are not a finite 2-D real array.
        TypeError
            A count (n_neighbors, leaf_size) that is not an int (bool included), a callable
            metric, sparse points.

        Examples
        --------
        >>> import numpy as np, yx
        >>> yx.NearestNeighbors(metric="cityblock").fit(np.eye(3)).n_samples_fit_
        3
        """
        self._fit(self._fit_input(X)[0])
        return self


class KNeighborsClassifier(ClassifierMixin, MultiOutputMixin, _KNeighbors):  # type: ignore[misc]
    """A vote of the K nearest neighbours on proxima: scikit-learn's KNeighborsClassifier, by
    brute force.

    Parameters
    ----------
    n_neighbors : int, default=5
        The number of neighbours that vote.
    weights : {"uniform", "distance"}, callable or None, default="uniform"
        The weight of each vote: equal ("uniform", None), the inverse of the distance
        ("distance"; a query at distance 0 of some fit points takes their votes alone), or a
        function of the (n_queries, n_neighbors) distances returning weights of that shape
        (another shape is a ValueError).
    algorithm, leaf_size, p, metric, metric_params, n_jobs
        As for `NearestNeighbors` (metric="minkowski" with p=2 by default).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,), or a list of them (one per output)
        The class labels.
    outputs_2d_ : bool
        Whether y had several outputs.
    effective_metric_, effective_metric_params_, n_features_in_, feature_names_in_, n_samples_fit_
        As for `NearestNeighbors`.

    Examples
    --------
    >>> import numpy as np, yx
    >>> X = np.array([[0.], [1.], [2.], [3.]])
    >>> clf = yx.KNeighborsClassifier(n_neighbors=3).fit(X, [0, 0, 1, 1])
    >>> clf.predict([[1.1]])
    array([0])
    >>> np.round(clf.predict_proba([[0.9]]), 3)
    array([[0.667, 0.333]])
    """

    def __init__(
        self,
        n_neighbors: int = 5,
        *,
        weights: Any = "uniform",
        algorithm: str = "auto",
        leaf_size: int = 30,
        p: Any = 2,
        metric: str = "minkowski",
        metric_params: Optional[dict[str, Any]] = None,
        n_jobs: Optional[int] = None,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.weights = weights
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.metric = metric
        self.p = p
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any) -> "KNeighborsClassifier":
        """Keep the fit points, prepared once for the metric (every search reuses them), and
        their classes.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The points, one per row; numeric, finite, dense.
        y : array_like of shape (n_samples,) or (n_samples, n_outputs)
            The class labels.

        Returns
        -------
        self : KNeighborsClassifier

        Raises
        ------
        ValueError
            An unknown metric, metric parameter, algorithm or weights, a bad n_neighbors,
            leaf_size or p, points that are not a finite 2-D real array, or y that is not a
            classification target.

        Examples
        --------
        >>> import numpy as np, yx
        >>> yx.KNeighborsClassifier(n_neighbors=1).fit(np.eye(2), ["a", "b"]).classes_
        array(['a', 'b'], dtype='<U1')
        """
        X, y = self._fit_input(X, y, supervised=True)
        _check_weights(self.weights)
        _fit_classes(self, y)
        self._fit(X)
        return self

    def _weights(self, D: np.ndarray) -> np.ndarray:
        W: Optional[np.ndarray] = _neighbor_weights(D, self.weights)
        if W is None:
            ones: np.ndarray = np.ones(D.shape)
            return ones
        if np.any(np.all(W == 0, axis=1)):
            raise ValueError(
                "All neighbors of some sample is getting zero weights. Please "
                "modify 'weights' to avoid this case if you are using a "
                "user-defined function."
            )
        return W

    def _votes(self, X: Any) -> list[np.ndarray]:
        """Per output, the (n_queries, n_classes) sums of the neighbours' weights."""
        check_is_fitted(self)
        D, I = self.kneighbors(X)
        W = self._weights(D)
        rows = np.arange(I.shape[0])
        votes = []
        for out, classes in enumerate(self.classes_ if self.outputs_2d_ else [self.classes_]):
            labels = self._y[I, out]
            v = np.zeros((I.shape[0], classes.size))
            for j in range(I.shape[1]):  # in neighbour order, as scikit-learn adds them
                v[rows, labels[:, j]] += W[:, j]
            votes.append(v)
        return votes

    def predict(self, X: Any) -> np.ndarray:
        """The class of each query: the one with the most (weighted) votes, the first class
        at equal votes.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the fit points, each one not voting for itself.

        Returns
        -------
        y : ndarray of shape (n_queries,) or (n_queries, n_outputs)
            The predicted labels.

        Examples
        --------
        >>> import numpy as np, yx
        >>> clf = yx.KNeighborsClassifier(n_neighbors=1).fit([[0.], [5.]], ["lo", "hi"])
        >>> clf.predict([[1.], [4.]])
        array(['lo', 'hi'], dtype='<U2')
        """
        votes = self._votes(X)
        if not self.outputs_2d_:
            one: np.ndarray = self.classes_[np.argmax(votes[0], axis=1)]
            return one
        every: np.ndarray = np.stack(
            [c[np.argmax(v, axis=1)] for c, v in zip(self.classes_, votes)], axis=1
        )
        return every

    def predict_proba(self, X: Any) -> Any:
        """The share of (weighted) votes of each class.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the fit points, each one not voting for itself.

        Returns
        -------
        p : ndarray of shape (n_queries, n_classes), or a list of them (one per output)
            The probabilities, classes in the order of `classes_`.

        Examples
        --------
        >>> import numpy as np, yx
        >>> clf = yx.KNeighborsClassifier(n_neighbors=2, weights="distance")
        >>> clf = clf.fit([[0.], [3.]], [0, 1])
        >>> np.round(clf.predict_proba([[1.]]), 3)
        array([[0.667, 0.333]])
        """
        probas = [v / v.sum(axis=1, keepdims=True) for v in self._votes(X)]
        return probas if self.outputs_2d_ else probas[0]

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags
