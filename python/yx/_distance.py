"""scipy.spatial.distance.cdist on proxima."""

import functools
import numbers
from collections.abc import Callable, Iterator
from typing import Any, Optional, cast

import numpy as np

from . import _labelled, _plan, _rules, _yx
from ._metrics import ModuleMetric, default_parameter, module_metric, working_dtype
from ._wrappers import proxima

__all__ = ["cdist"]

# The metrics whose value is 0 / 0 for points without coordinates (scipy's NaN): those of points
# scaled to unit length, which proxima sees only prepared and gives 1 for.
_UNDEFINED_WITHOUT_COORDINATES = tuple(
    code for code, m in _rules.METRICS.items() if "unit" in m.prepare
)


def _pairs(metric: ModuleMetric, A: np.ndarray, B: np.ndarray) -> np.ndarray:
    if metric.engine_only:
        arg, exponent = metric.arg if metric.code == "wmi" else (metric.arg, 0.0)
        result: np.ndarray = _yx.engine_pairs(metric.code, B, A, arg, exponent)
        return result
    # XB goes in as the module's reference points, so its (nB, nA) column-major output is
    # the (nA, nB) C-ordered result without a copy.
    found = proxima(B, A, metric.code, metric.arg)
    assert isinstance(found, np.ndarray)  # one output asked for
    transposed: np.ndarray = found.T
    return transposed


def _mismatch_share(P: np.ndarray, Q: np.ndarray) -> np.ndarray:
    # scipy's hamming: the share of coordinates that differ, a NaN differing from everything.
    differ = (P[:, None, :] != Q[None, :, :]).sum(axis=2).astype(P.dtype)
    share: np.ndarray = differ / P.dtype.type(P.shape[1])
    return share


def _largest_difference(P: np.ndarray, Q: np.ndarray) -> np.ndarray:
    # scipy's chebyshev keeps its running maximum (from 0) where a difference is NaN.
    with np.errstate(invalid="ignore"):  # inf - inf
        largest: np.ndarray = np.fmax.reduce(
            np.abs(P[:, None, :] - Q[None, :, :]), axis=2, initial=0
        )
        return largest


def _chunks(picked: np.ndarray, per_row: int) -> Iterator[np.ndarray]:
    step = max(1, 2**20 // max(per_row, 1))  # about 2**20 values at a time
    return (picked[s : s + step] for s in range(0, picked.size, step))


def _recompute(
    D: np.ndarray,
    A: np.ndarray,
    B: np.ndarray,
    rowsA: np.ndarray,
    rowsB: np.ndarray,
    pair_values: Callable[[np.ndarray, np.ndarray], np.ndarray],
) -> None:
    """D's rows rowsA and columns rowsB, from pair_values(P, Q) of points P and Q."""
    for i in _chunks(np.flatnonzero(rowsA), B.size):
        D[i] = pair_values(A[i], B)
    for j in _chunks(np.flatnonzero(rowsB), A.size):
        D[:, j] = pair_values(A, B[j])


def _as_scipy(metric: ModuleMetric, A: np.ndarray, B: np.ndarray, D: np.ndarray) -> None:
    """Where scipy's convention differs from the module's value, D takes scipy's (the module
    gives NaN for any pair with a NaN under "ham" and "che", and 0 / 0 for two all-zero points
    under "jac")."""
    if metric.code == "ham":
        _recompute(D, A, B, np.isnan(A).any(axis=1), np.isnan(B).any(axis=1), _mismatch_share)
    elif metric.code == "che":
        # A NaN difference needs a NaN or infinities in both points.
        _recompute(
            D, A, B, ~np.isfinite(A).all(axis=1), np.isnan(B).any(axis=1), _largest_difference
        )
    elif metric.code == "jac":
        zeroA, zeroB = ~A.any(axis=1), ~B.any(axis=1)
        if zeroA.any() and zeroB.any():
            D[np.ix_(zeroA, zeroB)] = 0
    elif metric.code in _UNDEFINED_WITHOUT_COORDINATES and A.shape[1] == 0:
        D[...] = np.nan


def _is_real(value: Any) -> bool:
    # Decimal is a number that numbers.Real does not take in; NumPy's bool is not registered.
    return (
        isinstance(value, (numbers.Real, np.bool_))
        or isinstance(value, numbers.Number)
        and not isinstance(value, numbers.Complex)
    )


def _numbers(x: Any) -> np.ndarray:
    """x as an array, an object array of real numbers (Fraction, Decimal, ...) as float64."""
    a = np.asarray(x)
    if a.dtype == object and all(map(_is_real, a.flat)):
        return a.astype(np.float64)
    return a


# The dtypes in which scipy hands a metric's points to a callable of the metric's name: booleans
# for the boolean metrics, booleans or float64 for hamming and jaccard, float64 otherwise.
def _scipy_points(X: np.ndarray, code: str) -> np.ndarray:
    if "truth" in _rules.ALL_METRICS[code].prepare or code in ("jac", "ham") and X.dtype == bool:
        return X.astype(bool, copy=False)
    return np.ascontiguousarray(X, dtype=np.float64)


def _callable_cdist(
    XA: np.ndarray, XB: np.ndarray, metric: Callable[..., Any], out: Any, kwargs: dict[str, Any]
) -> np.ndarray:
    """scipy's cdist of a callable: metric(XA[i], XB[j], **kwargs) for each i, then each j.

    A callable with a metric's name gets scipy's treatment of that metric: its points'
    dtype, and the default V or VI of seuclidean and mahalanobis."""
    try:  # a callable with a metric's name gets the points in that metric's dtype, as in scipy
        code: Optional[str] = _rules.metric_code(getattr(metric, "__name__", ""), engine=True)
    except ValueError:
        code = None
    if code is not None:
        XA, XB = _scipy_points(XA, code), _scipy_points(XB, code)
        kwargs = {**default_parameter(code, (XA, XB)), **kwargs}
    shape = (XA.shape[0], XB.shape[0])
    target = _output(out, shape, np.dtype(np.float64))
    D = np.empty(shape) if target is None else target
    for i in range(shape[0]):
        for j in range(shape[1]):
            D[i, j] = metric(XA[i], XB[j], **kwargs)
    return D


def _require_real(*arrays: np.ndarray) -> None:
    """scipy's rule for cdist's inputs: their common dtype holds real numbers.

    np.promote_types raises NumPy's DTypePromotionError (a TypeError) where there is no common
    dtype, as for datetimes and floats, as in scipy; complex, text, bytes and object (of anything
    but real numbers) are a ValueError. Nothing is parsed or cut to its real part.
    """
    common = functools.reduce(np.promote_types, (a.dtype for a in arrays))
    if common.kind not in "biuf":
        raise ValueError(
            f"Unsupported dtype {common}: cdist takes points (and w, V, VI) of "
            f"real numbers: booleans, integers or floats"
        )


def _output(out: Any, shape: tuple[int, ...], dtype: np.dtype[Any]) -> Optional[np.ndarray]:
    # scipy's rules for out, with the dtype of the result (float32 for float32 pairs).
    if out is None:
        return None
    if not isinstance(out, np.ndarray):
        raise TypeError("out argument must be an ndarray")
    if out.shape != shape:
        raise ValueError("Output array has incorrect shape.")
    if not out.flags.c_contiguous:
        raise ValueError("Output array must be C-contiguous.")
    if out.dtype != dtype:
        raise ValueError(f"wrong out dtype, expected {dtype}")
    return out


def cdist(
    XA: Any,
    XB: Any,
    metric: "str | Callable[..., Any]" = "euclidean",
    *,
    out: Optional[np.ndarray] = None,
    p: Optional[float] = None,
    w: Any = None,
    V: Any = None,
    VI: Any = None,
    squared: Optional[bool] = None,
    missing_values: Any = None,
    **kwargs: Any,
) -> np.ndarray:
    """Distance between each pair of the two collections of points.

    scipy.spatial.distance.cdist computed by the proxima module, with scipy's names,
    parameters and layout.

    Parameters
    ----------
    XA : array_like, shape (mA, n)
        Points, one per row, of real numbers: float64, float32, float16, integers, booleans
        (in either byte order), object arrays of real numbers, lists of them.
        A Dask array (XA or XB) gives the lazy result of `yx.dask.cdist` (out is refused).
    XB : array_like, shape (mB, n)
        Points, one per row.
    metric : str or callable
        "euclidean" ("l2"), "sqeuclidean", "seuclidean", "cityblock" ("l1", "manhattan"),
        "minkowski", "chebyshev", "mahalanobis", "cosine", "correlation", "spearman" (one
        minus the Spearman rank correlation of the two points' coordinates), "hamming",
        "jaccard", "braycurtis", "canberra", "jensenshannon", the boolean "dice",
        "rogerstanimoto", "russellrao", "sokalsneath" and "yule", and scikit-learn's
        "haversine" and "nan_euclidean", in any case. A callable f is called as scipy calls
        it, ``f(XA[i], XB[j], **kwargs)`` for each i and then each j, in Python: slow.
    out : ndarray, optional
        A C-contiguous (mA, mB) array of the result's dtype to write the distances to.
    p : float, optional
        minkowski's exponent, > 0 (default 2; inf is chebyshev).
    w : array_like, optional
        Nonnegative weights of the n coordinates, for every metric that scipy weighs: all of
        them but seuclidean, mahalanobis, jensenshannon (and spearman, haversine,
        nan_euclidean). chebyshev only leaves out the coordinates of weight 0, as scipy's does.
    V : array_like, optional
        seuclidean's variances of the n coordinates (default: the variances of the points of
        XA and XB together, ddof=1).
    VI : array_like, optional
        mahalanobis's inverse covariance, an (n, n) symmetric positive definite matrix
        (default: the inverse of the covariance of the points of XA and XB together).
    squared : bool, optional
        nan_euclidean: the squared distance (default False).
    missing_values : float, optional
        nan_euclidean: the value that marks a missing coordinate (default NaN; NaN always
        does, and other values refuse NaN points, as scikit-learn's).
    **kwargs
        A callable metric's own keywords.

    Returns
    -------
    ndarray, shape (mA, mB)
        C-contiguous; element [i, j] is the distance of XA[i] and XB[j]. float32 when XA and XB
        are both float32 (computed in single precision, where scipy returns float64), float64
        otherwise (float16 too), and for a callable.

    Raises
    ------
    ValueError
        XA or XB not 2-D or with different numbers of columns; points, w, V or VI of complex
        numbers, text, bytes or objects other than real numbers (scipy's "Unsupported
        dtype"); an unknown metric name (the message names the valid ones); a bad p, w, V, VI
        or out; haversine with n other than 2 or points that are not finite; nan_euclidean
        points with an infinity.
    TypeError
        A parameter that the metric does not take, keywords besides these for a named
        metric, out not an ndarray;
        datetime64 or timedelta64 points or parameters among numbers (NumPy's
        DTypePromotionError, as scipy raises it).
    MemoryError
        Memory ran out (a yx.HostError too).

    Notes
    -----
    On the same float64 data the values are scipy's bit for bit for euclidean, cityblock,
    chebyshev, minkowski (any p, and weighted for p 2 and inf), hamming and jaccard: the module
    sums in coordinate order in the same precision, and scipy's conventions are kept where
    the module's differ: chebyshev passes over a NaN difference (0 when every difference is
    NaN), hamming counts a NaN as differing, jaccard reads a coordinate as a boolean (NaN is
    nonzero) and puts two points without a nonzero coordinate 0 apart. So are sqeuclidean,
    braycurtis, canberra, jensenshannon (scipy's compiled loop), the boolean metrics and the
    weighted forms of all of these, of cityblock, minkowski, hamming and jaccard, and
    scikit-learn's haversine. The boolean metrics read a coordinate as true where it is
    nonzero (NaN too), as scipy's do on boolean points; scipy's unweighted dice computes on
    other points as they are (x (1 - y) + ...), so it differs there. Weighted yule is scipy
    1.17's: earlier releases truncate its weighted counts to whole numbers.

    nan_euclidean sums the squares of the coordinates present in both points, where
    scikit-learn expands the square through a matrix product: within 1e-12 relative of it
    for points not nearly equal, and closer to the exact value.

    Elsewhere the values agree to about 1e-12 relative, the arithmetic being another:
    seuclidean multiplies by 1 / V where scipy divides by V; mahalanobis uses a triangular
    factor of VI (which must be positive definite, where scipy takes any VI), so that a point
    with an infinite coordinate can be inf away where scipy's quadratic form gives NaN; cosine
    and correlation scale each point to unit length before the inner product (taken by the
    BLAS), so a distance near 0, as of nearly parallel points, carries an absolute error of a
    few 1e-16 (proxima gives 0 where the rounded inner product exceeds 1, scipy where the
    rounded cosine does). Weighted cosine and correlation scale the (weight-centred)
    coordinates by the square roots of the weights, then proceed as the unweighted ones.
    Points without coordinates are 0 apart, or NaN (0 / 0) for cosine,
    correlation, spearman and hamming, as scipy has it.

    Every metric reads its inputs as scipy's compiled metrics (euclidean, cityblock, ...) read
    them, so complex, text and datetime points are refused where scipy's cosine, correlation,
    seuclidean and mahalanobis convert them (dropping an imaginary part, parsing text);
    object arrays of real numbers are read as float64, as those four read them. Big-endian
    points give the native dtype's result, computed from one conversion.

    Large outputs are computed in blocks of rows of XA and XB, each within the module's limit
    of 2**31 - 2 distances per call; the size is limited only by memory.

    Examples
    --------
    >>> import numpy as np, yx
    >>> XA = np.array([[0.0, 0.0], [3.0, 4.0]])
    >>> XB = np.array([[0.0, 0.0], [1.0, 1.0], [3.0, 0.0]])
    >>> yx.cdist(XA, XB)
    array([[0.        , 1.41421356, 3.        ],
           [5.        , 3.60555128, 4.        ]])
    >>> yx.cdist(XA, XB, "minkowski", p=1)
    array([[0., 2., 3.],
           [7., 5., 4.]])
    >>> yx.cdist(XA.astype(np.float32), XB.astype(np.float32), "chebyshev").dtype
    dtype('float32')
    """
    if _labelled.lazy_data(XA) is not None or _labelled.lazy_data(XB) is not None:
        if out is not None:
            raise TypeError("out is not supported for Dask arrays, whose result is lazy")
        if callable(metric) or squared is not None or missing_values is not None or kwargs:
            raise TypeError(
                "callable metrics, squared and missing_values are not supported for Dask arrays"
            )
        from . import _dask_pairwise

        # Typed as the NumPy result, which the lazy array stands for.
        return cast(np.ndarray, _dask_pairwise.cdist(XA, XB, metric, p=p, w=w, V=V, VI=VI))
    XA, XB = _numbers(XA), _numbers(XB)
    if XA.ndim != 2:
        raise ValueError("XA must be a 2-dimensional array.")
    if XB.ndim != 2:
        raise ValueError("XB must be a 2-dimensional array.")
    if XA.shape[1] != XB.shape[1]:
        raise ValueError("XA and XB must have the same number of columns (i.e. feature dimension.)")
    given = dict(p=p, w=w, V=V, VI=VI, squared=squared, missing_values=missing_values)
    if callable(metric):
        kwargs.update((k, v) for k, v in given.items() if v is not None)
        return _callable_cdist(XA, XB, metric, out, kwargs)
    if kwargs:  # only a callable takes keywords of its own
        raise TypeError(f"cdist() got an unexpected keyword argument {next(iter(kwargs))!r}")
    w, V, VI = (None if x is None else _numbers(x) for x in (w, V, VI))
    # scipy promotes w with the points; V and VI are held to the same rule after them.
    _require_real(XA, XB, *(() if w is None else (w,)))
    for x in (V, VI):
        if x is not None:
            _require_real(XA, XB, x)
    dtype = working_dtype(XA, XB)
    found = module_metric(
        metric,
        dtype=dtype,
        d=XA.shape[1],
        p=p,
        w=w,
        V=V,
        VI=VI,
        data=(XA, XB),
        squared=squared,
        missing_values=missing_values,
    )
    shape = (XA.shape[0], XB.shape[0])
    target = _output(out, shape, dtype)
    A, B = found.points(XA), found.points(XB)
    # XB is the module's reference points, XA its queries.
    tiles = _plan.calls("pairs", B.shape[0], A.shape[0], A.shape[1])
    if len(tiles) == 1 or found.engine_only:  # the engine's binding has no limit per call
        D = _pairs(found, A, B)
        _as_scipy(found, A, B, D)
        if target is None:
            return D
        target[...] = D
        return target
    D = np.empty(shape, dtype) if target is None else target
    for tile in tiles:
        D[tile.queries, tile.references] = _pairs(found, A[tile.queries], B[tile.references])
    _as_scipy(found, A, B, D)
    return D
