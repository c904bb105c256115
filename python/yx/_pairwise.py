"""scipy's pdist and squareform, and scikit-learn's pairwise_distances family, on proxima.

`pdist` runs the engine's each-pair-once mode (yx._yx.proxima_condensed): X against itself,
written straight into the condensed vector, with no n x n matrix in between. The scikit-learn
functions take their names, checks and errors from scikit-learn (imported when first called)
and their distances from `pdist` and `cdist`; the nearest-point searches go through the
engine's prepared reference.
"""

import numbers
import warnings
from collections.abc import Callable, Iterator
from typing import Any, Optional, Union

import numpy as np

from ._distance import _as_scipy, _numbers, _output, _require_real, cdist
from ._index import Reference, nearest
from ._metrics import ModuleMetric, module_metric, working_dtype
from ._optional import import_optional
from ._yx import proxima_condensed

__all__ = [
    "pdist",
    "squareform",
    "pairwise_distances",
    "pairwise_distances_chunked",
    "pairwise_distances_argmin",
    "pairwise_distances_argmin_min",
]

# scipy's metric parameters, as module_metric takes them.
_SCIPY_PARAMETERS = ("p", "w", "V", "VI")

# Values of one block of rows that _condensed_as_scipy unfolds at a time.
_UNFOLD_VALUES = 2**20


# ---------------------------------------------------------------------------------------------
# scipy


def _row_starts(n: int) -> np.ndarray:
    """Where each of the n rows (and the end) starts in a condensed vector of n points."""
    i = np.arange(n + 1, dtype=np.int64)
    starts: np.ndarray = i * n - i * (i + 1) // 2
    starts[n] = n * (n - 1) // 2
    return starts


def _condensed_as_scipy(metric: ModuleMetric, P: np.ndarray, D: np.ndarray) -> None:
    """cdist's scipy conventions (_as_scipy) on the condensed D of the prepared points P.

    Those conventions are about points with a NaN, an infinity or no nonzero coordinate, and
    points without coordinates; without such points nothing is unfolded. Otherwise blocks of
    rows are unfolded to the rows of the full matrix right of the diagonal, passed through
    _as_scipy as cdist's own output would be, and folded back.
    """
    n, d = P.shape
    if n < 2:
        return
    if d > 0 and np.isfinite(P).all() and P.any(axis=1).all():
        return
    starts = _row_starts(n)
    a = 0
    while a < n - 1:
        b = min(n - 1, a + max(1, _UNFOLD_VALUES // (n - a)))
        block = np.zeros((b - a, n - a), D.dtype)
        for i in range(a, b):
            block[i - a, i - a + 1 :] = D[starts[i] : starts[i + 1]]
        _as_scipy(metric, P[a:b], P[a:], block)
        for i in range(a, b):
            D[starts[i] : starts[i + 1]] = block[i - a, i - a + 1 :]
        a = b


def _scipy_metric(X: np.ndarray, metric: Any, kwargs: dict[str, Any]) -> ModuleMetric:
    """The module metric of pdist's metric and parameters, with cdist's checks of them."""
    unknown = sorted(set(kwargs) - set(_SCIPY_PARAMETERS))
    if unknown:
        raise TypeError(
            f"pdist() got an unexpected keyword argument {unknown[0]!r} "
            f"(the metric parameters are {', '.join(_SCIPY_PARAMETERS)})"
        )
    params = {k: None if v is None else _numbers(v) for k, v in kwargs.items()}
    params["p"] = kwargs.get("p")  # a number, checked by module_metric
    # scipy promotes w with the points; V and VI are held to the same rule after them.
    w = params.get("w")
    _require_real(X, *(() if w is None else (w,)))
    for name in ("V", "VI"):
        value = params.get(name)
        if value is not None:
            _require_real(X, value)
    return module_metric(metric, dtype=working_dtype(X), d=X.shape[1], data=X, **params)


def pdist(
    X: Any, metric: str = "euclidean", *, out: Optional[np.ndarray] = None, **kwargs: Any
) -> np.ndarray:
    """Distances between each pair of points of one collection, in condensed form.

    scipy.spatial.distance.pdist computed by proxima's engine, each pair once, with scipy's
    names, parameters and layout.

    Parameters
    ----------
    X : array_like, shape (m, n)
        Points, one per row, of real numbers (as `yx.cdist` takes them).
    metric : str
        Any metric name `yx.cdist` takes, in any case. Callables are not supported.
    out : ndarray, optional
        A C-contiguous vector of m * (m - 1) / 2 values of the result's dtype to write to.
    **kwargs
        The metric's parameters, as scipy names them: p (minkowski), w (weights), V
        (seuclidean, default: the variances of X, ddof=1), VI (mahalanobis, default: the
        inverse of X's covariance).

    Returns
    -------
    ndarray, shape (m * (m - 1) / 2,)
        The distance of points i < j at index m * i + j - ((i + 2) * (i + 1)) // 2. float32
        when X is float32, float64 otherwise.

    Raises
    ------
    ValueError
        X not 2-D; the errors of `yx.cdist` for a metric, its parameters and out.
    TypeError
        A callable metric, a parameter that the metric does not take or that is unknown.

    See Also
    --------
    squareform : the condensed vector as the square matrix, and back.
    yx.cdist : the distances between two collections.

    Notes
    -----
    Each value is the bits of yx.cdist(X, X)'s element [i, j], i < j (same data, same
    parameters), except under cosine, correlation and spearman: there cdist takes the inner
    products from one BLAS matrix product, whose rounding depends on the shape of the product,
    and pdist sums each pair's products in coordinate order (as the nearest-neighbour searches
    do), so that a value does not depend on the other points; the two agree to a few 1e-16
    absolute. The defaults of V and VI are estimated from X alone, as scipy's pdist does (cdist
    estimates them from both of its collections).

    Examples
    --------
    >>> import numpy as np, yx
    >>> X = np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 8.0]])
    >>> yx.pdist(X)
    array([ 5., 10.,  5.])
    >>> yx.squareform(yx.pdist(X, "cityblock"))
    array([[ 0.,  7., 14.],
           [ 7.,  0.,  7.],
           [14.,  7.,  0.]])
    """
    X = _numbers(X)
    if X.ndim != 2:
        raise ValueError(f"A 2-dimensional array must be passed. (Shape was {X.shape}).")
    found = _scipy_metric(X, metric, kwargs)
    m = X.shape[0]
    size = m * (m - 1) // 2
    target = _output(out, (size,), found.dtype)
    D = np.empty(size, found.dtype) if target is None else target
    P = found.points(X)
    proxima_condensed(found.code, P, found.arg, D)
    _condensed_as_scipy(found, P, D)
    return D


def _check_distance_matrix(D: np.ndarray) -> None:
    # scipy's is_valid_dm(D, throw=True, name="X") at tolerance 0.
    if not (D == D.T).all():
        raise ValueError("Distance matrix 'X' must be symmetric.")
    if not (np.diagonal(D) == 0).all():
        raise ValueError("Distance matrix 'X' diagonal must be zero.")


def squareform(X: Any, force: str = "no", checks: bool = True) -> np.ndarray:
    """A condensed distance vector as the square distance matrix, and back.

    scipy.spatial.distance.squareform, with its parameters, layout, dtypes and errors.

    Parameters
    ----------
    X : array_like
        A condensed vector of n * (n - 1) / 2 distances, or a square symmetric matrix of
        distances with a zero diagonal.
    force : {"no", "tomatrix", "tovector"}
        "tomatrix" or "tovector" require X to be a vector or a matrix; "no" takes either.
    checks : bool
        Whether a matrix is checked for symmetry and a zero diagonal.

    Returns
    -------
    ndarray
        The (n, n) matrix with X's distances in both triangles and zeros on the diagonal, or the
        vector of the matrix's upper triangle row by row; of X's dtype.

    Raises
    ------
    ValueError
        force is none of its three words (scipy takes any other text as "no"); X is not of
        the form force requires; a vector's length is no n * (n - 1) / 2; a matrix is not
        square, or with checks, not symmetric or with a nonzero diagonal; X of 3 or more
        dimensions.

    Examples
    --------
    >>> import numpy as np, yx
    >>> yx.squareform(np.array([1.0, 2.0, 3.0]))
    array([[0., 1., 2.],
           [1., 0., 3.],
           [2., 3., 0.]])
    >>> yx.squareform(yx.squareform(np.array([1.0, 2.0, 3.0])))
    array([1., 2., 3.])
    """
    X = np.ascontiguousarray(X)
    words = ("no", "tomatrix", "tovector")
    if not isinstance(force, str) or force.lower() not in words:
        raise ValueError(f'force must be "no", "tomatrix" or "tovector", not {force!r}')
    how = force.lower()
    if how == "tomatrix" and X.ndim != 1:
        raise ValueError("Forcing 'tomatrix' but input X is not a distance vector.")
    if how == "tovector" and X.ndim != 2:
        raise ValueError("Forcing 'tovector' but input X is not a distance matrix.")
    if X.ndim == 1:
        if X.shape[0] == 0:
            return np.zeros((1, 1), dtype=X.dtype)
        n = int(np.ceil(np.sqrt(X.shape[0] * 2)))
        if n * (n - 1) != X.shape[0] * 2:
            raise ValueError(
                "Incompatible vector size. It must be a binomial "
                "coefficient n choose 2 for some integer n >= 2."
            )
        M = np.zeros((n, n), dtype=X.dtype)
        starts = _row_starts(n)
        for i in range(n - 1):
            row = X[starts[i] : starts[i + 1]]
            M[i, i + 1 :] = row
            M[i + 1 :, i] = row
        return M
    if X.ndim == 2:
        if X.shape[0] != X.shape[1]:
            raise ValueError("The matrix argument must be square.")
        if checks:
            _check_distance_matrix(X)
        n = X.shape[0]
        if n <= 1:
            return np.array([], dtype=X.dtype)
        v = np.empty(n * (n - 1) // 2, dtype=X.dtype)
        starts = _row_starts(n)
        for i in range(n - 1):
            v[starts[i] : starts[i + 1]] = X[i, i + 1 :]
        return v
    raise ValueError(
        "The first argument must be one or two dimensional "
        f"array. A {X.ndim}-dimensional array is not permitted"
    )


# ---------------------------------------------------------------------------------------------
# scikit-learn


# The helper is not annotated; typed here for the calls below.
_import_optional: Callable[[str, str], Any] = import_optional


def _sklearn() -> Any:
    """sklearn.metrics.pairwise, whose checks, names and rules these functions follow."""
    return _import_optional("sklearn.metrics.pairwise", "sklearn")


def _invalid(message: str) -> Exception:
    # scikit-learn's error for a parameter outside its options: a ValueError and a TypeError.
    from sklearn.utils._param_validation import InvalidParameterError

    error: Exception = InvalidParameterError(message)
    return error


def _check_metric(caller: str, metric: Any, extra: tuple[str, ...] = ("precomputed",)) -> None:
    """scikit-learn's check of the metric word (names are case-sensitive there); callables
    pass on to module_metric, which refuses them."""
    if callable(metric):
        return
    valid = sorted(set(_sklearn()._VALID_METRICS) | set(extra))
    if not isinstance(metric, str) or metric not in valid:
        raise _invalid(
            f"The 'metric' parameter of {caller} must be a str among {valid} or a callable. "
            f"Got {metric!r} instead."
        )


def _check_n_jobs(caller: str, n_jobs: Any) -> None:
    if n_jobs is not None and (
        isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral)
    ):
        raise _invalid(
            f"The 'n_jobs' parameter of {caller} must be an instance of 'int' or None. "
            f"Got {n_jobs!r} instead."
        )


def _features(
    X: Any, Y: Any, metric: str, ensure_all_finite: Union[bool, str]
) -> tuple[np.ndarray, np.ndarray]:
    """X and Y checked and converted as scikit-learn's pairwise_distances does for a metric
    other than its own euclidean, cosine and manhattan (Y is X when Y is None)."""
    skl = _sklearn()
    from scipy.sparse import issparse

    if issparse(X) or issparse(Y):
        raise TypeError("yx computes distances of dense arrays only, not of sparse matrices")
    dtype: Any = "infer_float"
    if metric in skl.PAIRWISE_BOOLEAN_FUNCTIONS:
        dtype = bool
        X, Y = np.asarray(X), None if Y is None else np.asarray(Y)
        if X.dtype != bool or (Y is not None and Y.dtype != bool):
            from sklearn.exceptions import DataConversionWarning

            warnings.warn(
                f"Data was converted to boolean for metric {metric}",
                DataConversionWarning,
                stacklevel=3,
            )
    checked: tuple[np.ndarray, np.ndarray] = skl.check_pairwise_arrays(
        X, Y, dtype=dtype, ensure_all_finite=ensure_all_finite
    )
    return checked


def _with_metric_params(
    metric: str, X: np.ndarray, Y: np.ndarray, kwds: dict[str, Any]
) -> dict[str, Any]:
    # scikit-learn's defaults of V and VI (from X when Y is X; required otherwise).
    return {**kwds, **_sklearn()._precompute_metric_params(X, Y, metric=metric, **kwds)}


def _sklearn_cosine(D: np.ndarray, X: np.ndarray, Y: np.ndarray) -> None:
    """scikit-learn's conventions for cosine, in place: a point with no nonzero coordinate is 1
    from every other one (its direction taken as orthogonal to all), distances are clipped to
    [0, 2], and a point is 0 from itself when Y is X."""
    zeroX, zeroY = ~X.any(axis=1), ~Y.any(axis=1)
    D[zeroX] = 1
    D[:, zeroY] = 1
    np.clip(D, 0, 2, out=D)
    if X is Y:
        np.fill_diagonal(D, 0)


def _distances(metric: str, X: np.ndarray, Y: np.ndarray, kwds: dict[str, Any]) -> np.ndarray:
    """The distance matrix of checked X and Y (Y is X: each pair once, by pdist)."""
    if X is Y:
        D = squareform(pdist(X, metric, **kwds), checks=False)
    else:
        D = cdist(X, Y, metric, **kwds)
    if metric == "cosine":
        _sklearn_cosine(D, X, Y)
    return D


def _precomputed(X: Any, Y: Any, ensure_all_finite: Union[bool, str]) -> np.ndarray:
    from sklearn.utils.validation import check_non_negative

    D, _ = _sklearn().check_pairwise_arrays(
        X, Y, precomputed=True, ensure_all_finite=ensure_all_finite
    )
    check_non_negative(
        D, whom="`pairwise_distances`. Precomputed distance  need to have non-negative values."
    )
    result: np.ndarray = D
    return result


def pairwise_distances(
    X: Any,
    Y: Any = None,
    metric: str = "euclidean",
    *,
    n_jobs: Optional[int] = None,
    ensure_all_finite: Union[bool, str] = True,
    **kwds: Any,
) -> np.ndarray:
    """The distance matrix of the rows of X, or of the rows of X against those of Y.

    scikit-learn's sklearn.metrics.pairwise_distances computed by proxima: its names,
    parameters, checks and errors; the values of `yx.pdist` (Y None) and `yx.cdist`.

    Parameters
    ----------
    X : array_like, shape (n_samples_X, n_features)
        Points, one per row; with metric="precomputed", a distance matrix (returned as it is,
        once checked).
    Y : array_like, shape (n_samples_Y, n_features), optional
        Other points; None: X against itself (each pair computed once).
    metric : str
        A scikit-learn metric name that yx computes: "euclidean" ("l2"), "cityblock" ("l1",
        "manhattan"), "cosine", "chebyshev", "minkowski", "seuclidean", "mahalanobis",
        "correlation", "hamming", "jaccard", any other of `yx.cdist`'s among scikit-learn's,
        or "precomputed". Callables are not supported.
    n_jobs : int, optional
        Accepted for scikit-learn's signature; yx's threads are set by `yx.thread_limit`.
    ensure_all_finite : bool or "allow-nan"
        Whether to raise on infinities and NaN in X and Y (scikit-learn's check).
    **kwds
        The metric's parameters, as scipy names them (p, w, V, VI). V and VI default to those
        of X when Y is None and are required otherwise, as in scikit-learn.

    Returns
    -------
    ndarray, shape (n_samples_X, n_samples_Y)
        The distances: float32 when X and Y are float32, float64 otherwise.

    Raises
    ------
    ValueError
        scikit-learn's errors: infinities or NaN, empty or non-2-D arrays, different numbers
        of features, V or VI missing with Y, a metric word scikit-learn does not know (an
        InvalidParameterError, also a TypeError).
    TypeError
        Sparse X or Y, a callable metric, a parameter that the metric does not take.

    Notes
    -----
    scikit-learn's "euclidean" takes the distances from the expansion
    ``sqrt(|x|^2 - 2 x.y + |y|^2)``, in float64 by blocks for float32, so that its values carry an
    error of about 1e-8 relative and more for close points; yx computes the difference of the
    coordinates, the bits of scipy's euclidean. Boolean metrics convert their data to
    booleans (with scikit-learn's DataConversionWarning). Under "cosine" a point without a
    nonzero coordinate is 1 from every other point, distances are clipped to [0, 2], and a point
    is 0 from itself when Y is None, as in scikit-learn. float32 points give float32 distances
    for every metric (scikit-learn gives float64 for scipy's metrics).

    Examples
    --------
    >>> import numpy as np, yx
    >>> yx.pairwise_distances(np.array([[0.0, 0.0], [3.0, 4.0]]))
    array([[0., 5.],
           [5., 0.]])
    """
    caller = "pairwise_distances"
    _check_metric(caller, metric)
    _check_n_jobs(caller, n_jobs)
    if metric == "precomputed":
        return _precomputed(X, Y, ensure_all_finite)
    X, Y = _features(X, Y, metric, ensure_all_finite)
    return _distances(metric, X, Y, _with_metric_params(metric, X, Y, kwds))


def _check_chunk(reduced: Any, rows: int) -> None:
    _sklearn()._check_chunk_size(reduced, rows)


def pairwise_distances_chunked(
    X: Any,
    Y: Any = None,
    *,
    reduce_func: Optional[Callable[[np.ndarray, int], Any]] = None,
    metric: str = "euclidean",
    n_jobs: Optional[int] = None,
    working_memory: Optional[float] = None,
    **kwds: Any,
) -> Iterator[Any]:
    """The distance matrix of `pairwise_distances` in blocks of rows, each optionally reduced.

    scikit-learn's sklearn.metrics.pairwise_distances_chunked computed by proxima: blocks of as
    many rows as fit in working_memory MiB at 8 bytes a distance (at least one row), as
    scikit-learn counts them.

    Parameters
    ----------
    X : array_like, shape (n_samples_X, n_features)
        Points, one per row (a distance matrix with metric="precomputed", given in one block).
    Y : array_like, shape (n_samples_Y, n_features), optional
        Other points; None: X against itself.
    reduce_func : callable, optional
        reduce_func(D_chunk, start) for each block D_chunk of rows start, start + 1, ...;
        what it returns is yielded instead of the block: an array, a list, a sparse matrix or a
        tuple of them, each of the block's length (scikit-learn's check), or None.
    metric : str
        As in `pairwise_distances`.
    n_jobs : int, optional
        As in `pairwise_distances`.
    working_memory : float, optional
        MiB a block may take; default: sklearn.get_config()["working_memory"].
    **kwds
        The metric's parameters (V and VI default to those of X when Y is None, once for all
        blocks).

    Returns
    -------
    iterator
        The blocks of rows in order: ndarrays, or what reduce_func returns for each.

    Raises
    ------
    ValueError, TypeError
        As `pairwise_distances` (when the first block is asked for); a reduce_func whose result
        is not of the block's length or not sequences (scikit-learn's errors).

    Examples
    --------
    >>> import numpy as np, yx
    >>> X = np.array([[0.0], [1.0], [3.0]])
    >>> [D.shape for D in yx.pairwise_distances_chunked(X, working_memory=48 / 2**20)]
    [(2, 3), (1, 3)]
    """
    caller = "pairwise_distances_chunked"
    _check_metric(caller, metric)
    _check_n_jobs(caller, n_jobs)
    if reduce_func is not None and not callable(reduce_func):
        raise _invalid(
            f"The 'reduce_func' parameter of {caller} must be a callable or None. "
            f"Got {reduce_func!r} instead."
        )
    given: object = working_memory  # checked as any object, whatever its annotation says
    if given is not None and (isinstance(given, bool) or not isinstance(given, numbers.Real)):
        raise _invalid(
            f"The 'working_memory' parameter of {caller} must be an instance of 'float' or "
            f"None. Got {working_memory!r} instead."
        )
    return _chunks(X, Y, reduce_func, metric, working_memory, kwds)


def _chunks(
    X: Any,
    Y: Any,
    reduce_func: Optional[Callable[[np.ndarray, int], Any]],
    metric: str,
    working_memory: Any,
    kwds: dict[str, Any],
) -> Iterator[Any]:
    from sklearn.utils import gen_batches
    from sklearn.utils._chunking import get_chunk_n_rows

    if metric == "precomputed":
        whole = _precomputed(X, Y, True)
        blocks: Iterator[tuple[int, np.ndarray]] = iter([(0, whole)])
    else:
        X, Y = _features(X, Y, metric, True)
        params = _with_metric_params(metric, X, Y, kwds)
        n = X.shape[0]
        rows = get_chunk_n_rows(
            row_bytes=8 * Y.shape[0], max_n_rows=n, working_memory=working_memory
        )
        blocks = (
            (s.start, _distances(metric, X if s.stop - s.start == n else X[s], Y, params))
            for s in gen_batches(n, rows)
        )
    for start, D in blocks:
        if reduce_func is None:
            yield D
            continue
        reduced = reduce_func(D, start)
        _check_chunk(reduced, D.shape[0])
        yield reduced


def _argmin_min(
    caller: str, X: Any, Y: Any, axis: Any, metric: str, metric_kwargs: Optional[dict[str, Any]]
) -> tuple[np.ndarray, np.ndarray]:
    skl = _sklearn()
    from sklearn.metrics._pairwise_distances_reduction import ArgKmin

    _check_metric(caller, metric, tuple(ArgKmin.valid_metrics()))
    if isinstance(axis, bool) or not isinstance(axis, numbers.Integral) or axis not in (0, 1):
        raise _invalid(f"The 'axis' parameter of {caller} must be one of {{0, 1}}. Got {axis!r}.")
    X, Y = skl.check_pairwise_arrays(X, Y)
    if axis == 0:
        X, Y = Y, X
    kwds = dict(metric_kwargs or {})
    found = _scipy_metric(np.asarray(X), metric, _with_metric_params(metric, X, Y, kwds))
    P = found.points(Y)
    # The distances of points without coordinates, of zero points and scikit-learn's cosine
    # are conventions of the distance matrix: a reference with such points is searched through
    # it, a block of rows at a time, and so is any query that the search finds only NaN for.
    if P.shape[1] == 0 or _special_rows(Y).any() or _special_rows(P).any():
        return _argmin_min_by_matrix(X, Y, metric, kwds)
    reference = Reference(found.code, found.dtype, P.shape[1], found.arg)
    reference.add(P)
    values, rows = nearest(reference, found.points(X), 1)
    indices, values = rows[:, 0], values[:, 0]
    undefined = np.flatnonzero(np.isnan(values))
    if undefined.size:
        indices[undefined], values[undefined] = _argmin_min_by_matrix(X[undefined], Y, metric, kwds)
    return indices, values


def _special_rows(A: np.ndarray) -> np.ndarray:
    """The rows with a NaN, an infinity or no nonzero coordinate."""
    special: np.ndarray = ~np.isfinite(A).all(axis=1) | ~A.any(axis=1)
    return special


def _argmin_min_by_matrix(
    X: np.ndarray, Y: np.ndarray, metric: str, kwds: dict[str, Any]
) -> tuple[np.ndarray, np.ndarray]:
    # scikit-learn's reduction of the blocks (argmin: the lowest index of equal values).
    parts = list(
        pairwise_distances_chunked(
            X, Y, reduce_func=_sklearn()._argmin_min_reduce, metric=metric, **kwds
        )
    )
    return np.concatenate([i for i, _ in parts]), np.concatenate([v for _, v in parts])


def pairwise_distances_argmin_min(
    X: Any,
    Y: Any,
    *,
    axis: int = 1,
    metric: str = "euclidean",
    metric_kwargs: Optional[dict[str, Any]] = None,
) -> tuple[np.ndarray, np.ndarray]:
    """For each row of X, the nearest row of Y and its distance (axis=0: for each row of Y, the
    nearest row of X).

    scikit-learn's sklearn.metrics.pairwise_distances_argmin_min computed by proxima: a
    nearest-1 search of the engine's prepared reference, with no distance matrix.

    Parameters
    ----------
    X : array_like, shape (n_samples_X, n_features)
        Points, one per row.
    Y : array_like, shape (n_samples_Y, n_features)
        Points, one per row.
    axis : {0, 1}
        1: the nearest row of Y for each row of X; 0: the nearest row of X for each row of Y.
    metric : str
        As in `pairwise_distances` ("precomputed" excepted).
    metric_kwargs : dict, optional
        The metric's parameters, as scipy names them (p, w, V, VI).

    Returns
    -------
    argmin : ndarray of int64
        The 0-based index of each row's nearest row; of equal distances, the lowest index.
    distances : ndarray
        The distances to them (float32 for float32 points).

    Raises
    ------
    ValueError, TypeError
        As `pairwise_distances`; axis other than 0 or 1 (an InvalidParameterError).

    Notes
    -----
    The distances are those of `yx.cdist` (scipy's euclidean, not scikit-learn's expansion),
    found by the same search as yx.NearestNeighbors. Equal distances go to the lowest index
    where their values before the root are equal too (euclidean, seuclidean, mahalanobis and
    minkowski rank on the sum before the root, as scipy's argmin of it would). Points without
    a nonzero coordinate, and points without coordinates, are searched through the distance
    matrix, a block of rows at a time, for the conventions of their distances.

    Examples
    --------
    >>> import numpy as np, yx
    >>> yx.pairwise_distances_argmin_min(np.array([[0.0], [2.9]]), np.array([[1.0], [3.0]]))
    (array([0, 1]), array([1. , 0.1]))
    """
    return _argmin_min("pairwise_distances_argmin_min", X, Y, axis, metric, metric_kwargs)


def pairwise_distances_argmin(
    X: Any,
    Y: Any,
    *,
    axis: int = 1,
    metric: str = "euclidean",
    metric_kwargs: Optional[dict[str, Any]] = None,
) -> np.ndarray:
    """For each row of X, the index of the nearest row of Y (axis=0: the other way round).

    scikit-learn's sklearn.metrics.pairwise_distances_argmin computed by proxima: the indices
    of `pairwise_distances_argmin_min`, with its parameters, ties and errors.

    Parameters
    ----------
    X : array_like, shape (n_samples_X, n_features)
        Points, one per row.
    Y : array_like, shape (n_samples_Y, n_features)
        Points, one per row.
    axis : {0, 1}
        1: for each row of X; 0: for each row of Y.
    metric : str
        As in `pairwise_distances` ("precomputed" excepted).
    metric_kwargs : dict, optional
        The metric's parameters, as scipy names them (p, w, V, VI).

    Returns
    -------
    ndarray of int64
        The 0-based index of each row's nearest row; of equal distances, the lowest index.

    Examples
    --------
    >>> import numpy as np, yx
    >>> yx.pairwise_distances_argmin(np.array([[0.0], [2.9]]), np.array([[1.0], [3.0]]))
    array([0, 1])
    """
    return _argmin_min("pairwise_distances_argmin", X, Y, axis, metric, metric_kwargs)[0]
