"""scipy and scikit-learn metric names and parameters as proxima calls.

`module_metric` turns a metric name with scipy's parameters (p, w, V, VI) into the proxima code,
its argument and the working dtype; `ModuleMetric.points` readies points for that code. Both
cdist and the neighbour estimators go through here, so a name means the same everywhere.

Where scipy's distance takes another arithmetic path than proxima's code, the call is chosen so
the arithmetic is scipy's: scipy's minkowski computes p = 1, 2 and inf as cityblock, euclidean
and chebyshev, and so does this; weighted chebyshev only drops the coordinates of weight 0 (as
scipy's does); jaccard reads coordinates as booleans (nonzero is True), as scipy's does.
"""

import math
import numbers
from typing import Any, NamedTuple, Optional

import numpy as np

from . import _rules

__all__ = ["ModuleMetric", "module_metric", "working_dtype", "METRIC_NAMES"]

METRIC_NAMES = tuple(m.name for m in _rules.METRICS.values())

# scipy's name of the parameter that each kind of metric argument is made from.
_ARG_PARAMETER = {None: (), "weights": ("V",), "exponent": ("p",), "matrix": ("VI",)}
# The parameters each code takes, as scipy names them: its argument's, then "w" where scipy
# weighs the metric. Where proxima cannot compute the weighted form (not m.weighted), w is
# refused with a ValueError rather than a TypeError.
_PARAMETERS = {
    code: _ARG_PARAMETER[m.arg] + (("w",) if m.scipy_weighs else ())
    for code, m in _rules.METRICS.items()
}
_UNWEIGHTED = tuple(code for code, m in _rules.METRICS.items() if m.scipy_weighs and not m.weighted)


def working_dtype(*arrays: Any) -> np.dtype:
    """float32 when every array given is float32 (and at least one is given), else float64.

    The byte order does not count: '>f4' is float32 too (`ModuleMetric.points` converts it).
    """
    dtypes = [a.dtype if hasattr(a, "dtype") else np.asarray(a).dtype for a in arrays]
    if dtypes and all(t.newbyteorder("=") == np.float32 for t in dtypes):
        return np.dtype(np.float32)
    return np.dtype(np.float64)


class ModuleMetric(NamedTuple):
    """A metric as one proxima call computes it.

    code: proxima's three-letter code.
    arg: the call's metric argument: None, d weights ("seu"), the exponent ("min") or the
        (d, d) upper-triangular factor M of VI = M @ M.T ("mah"); arrays in `dtype`.
    dtype: the working dtype, float64 or float32.
    name: the canonical metric name (scipy's spelling).
    columns: the coordinates the distance reads (weighted chebyshev leaves out the ones of
        weight 0), or None for all of them.
    """

    code: str
    arg: Any
    dtype: np.dtype
    name: str
    columns: Optional[np.ndarray] = None

    def points(self, X: Any) -> np.ndarray:
        """X (one point per row) as the module needs it: 2-D, C-contiguous, in the working dtype
        and prepared for the code (unit rows for cosine, centred unit rows for correlation,
        centred unit ranks for spearman, 0/1 for jaccard)."""
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D array with one point per row, not {X.ndim}-D")
        if self.columns is not None:
            X = X[:, self.columns]
        if self.code == "jac":
            X = X != 0  # NaN is nonzero, so it is True, as scipy reads it
        X = X.astype(self.dtype, copy=False)
        if _rules.METRICS[self.code].prepare:
            X = _rules.prepare_points(self.code, X)
        return np.ascontiguousarray(X, dtype=self.dtype)


def _lookup(metric: Any) -> str:
    if callable(metric):
        raise TypeError(
            "only metric names are supported, not a callable metric; use one of "
            + ", ".join(METRIC_NAMES)
        )
    if not isinstance(metric, str):
        raise TypeError(f"metric must be a str naming the metric, not {type(metric).__name__}")
    try:
        return _rules.metric_code(metric)
    except ValueError:
        raise ValueError(
            f"unknown metric {metric!r}; use one of " + ", ".join(METRIC_NAMES)
        ) from None


def _stacked(data: Any, name: str, param: str) -> np.ndarray:
    if data is None:
        raise ValueError(f"{name} needs {param} or the data to estimate it from")
    if isinstance(data, (tuple, list)):
        return np.vstack([np.asarray(x, dtype=np.float64) for x in data])
    return np.asarray(data, dtype=np.float64)


def _weights(w: Any, d: int) -> np.ndarray:
    w = np.asarray(w, dtype=np.float64)
    if w.ndim != 1 or w.shape[0] != d:
        raise ValueError(
            f"Weights must have same size as input vector. "
            f"{w.shape[0] if w.ndim else w.size} vs. {d}"
        )
    if np.any(w < 0):
        raise ValueError("Input weights should be all non-negative")
    return w


def _exponent(p: Any) -> float:
    if p is None:
        return 2.0
    if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Real):
        raise TypeError(f"p must be a real number, not {type(p).__name__}")
    p = float(p)
    if not p > 0:
        raise ValueError(f"p must be greater than 0, not {p}")
    return p


def _variances(V: Any, d: int, data: Any) -> np.ndarray:
    if V is None:
        return np.var(_stacked(data, "seuclidean", "V"), axis=0, ddof=1)
    V = np.asarray(V, dtype=np.float64)
    if V.ndim != 1:
        raise ValueError("Variance vector V must be one-dimensional.")
    if V.shape[0] != d:
        raise ValueError(
            "Variance vector V must be of the same dimension as the vectors on "
            "which the distances are computed."
        )
    return V


def _factor(VI: Any, d: int, data: Any) -> np.ndarray:
    """The upper-triangular M with M @ M.T = VI that "mah" takes."""
    if VI is None:
        X = _stacked(data, "mahalanobis", "VI")
        m = X.shape[0]
        if m <= d:
            raise ValueError(
                f"The number of observations ({m}) is too small; the covariance "
                f"matrix is singular. For observations with {d} dimensions, at "
                f"least {d + 1} observations are required."
            )
        VI = np.linalg.inv(np.atleast_2d(np.cov(X.T))).T
    VI = np.asarray(VI, dtype=np.float64)
    if VI.shape != (d, d):
        raise ValueError(f"VI must be a ({d}, {d}) matrix, not of shape {VI.shape}")
    # The quadratic form reads only the symmetric part. Reversing rows and columns turns the
    # lower Cholesky factor into an upper one: J S J = L L.T gives S = (J L J)(J L J).T.
    S = 0.5 * (VI + VI.T)
    try:
        L = np.linalg.cholesky(S[::-1, ::-1])
    except np.linalg.LinAlgError:
        raise ValueError(
            "VI must be symmetric positive definite: proxima computes the "
            "Mahalanobis distance from its Cholesky factor"
        ) from None
    return np.ascontiguousarray(L[::-1, ::-1])


def module_metric(
    metric: str,
    *,
    dtype: Any,
    d: int,
    p: Any = None,
    w: Any = None,
    V: Any = None,
    VI: Any = None,
    data: Any = None,
) -> ModuleMetric:
    """The proxima call of a metric name with scipy's parameters.

    Parameters
    ----------
    metric : str
        "euclidean" ("l2"), "seuclidean", "cityblock" ("l1", "manhattan"), "minkowski",
        "chebyshev" ("chebychev"), "mahalanobis", "cosine", "correlation", "spearman",
        "hamming" or "jaccard", in any case.
    dtype : dtype
        The working dtype, float64 or float32 (see `working_dtype`).
    d : int
        The number of coordinates of the points.
    p : float, optional
        minkowski's exponent, > 0 (default 2; inf is chebyshev).
    w : array_like, optional
        scipy's weights, d nonnegative numbers: for euclidean, minkowski with p 2 or inf and
        chebyshev (which reads only whether a weight is 0).
    V : array_like, optional
        seuclidean's variances (default: those of `data`, ddof=1).
    VI : array_like, optional
        mahalanobis's inverse covariance, symmetric positive definite (default: the inverse of
        `data`'s covariance).
    data : array_like or tuple of array_like, optional
        The points (stacked when a tuple) that the V and VI defaults are estimated from.

    Returns
    -------
    ModuleMetric

    Raises
    ------
    ValueError
        An unknown name, a bad value or shape of a parameter, w where proxima cannot weigh.
    TypeError
        A callable metric, a parameter that the metric does not take.

    Examples
    --------
    >>> from yx._metrics import module_metric
    >>> module_metric("minkowski", dtype="float64", d=3, p=1)[:2]
    ('cit', None)
    """
    code = _lookup(metric)
    name = _rules.METRICS[code].name
    dtype = np.dtype(dtype)
    if dtype not in (np.float64, np.float32):
        raise ValueError(f"dtype must be float64 or float32, not {dtype}")
    given = {k: v for k, v in (("p", p), ("w", w), ("V", V), ("VI", VI)) if v is not None}
    for param in given:
        if param not in _PARAMETERS[code]:
            takes = ", ".join(_PARAMETERS[code]) or "none"
            raise TypeError(
                f"metric {name!r} takes no parameter {param!r} (its parameters: {takes})"
            )

    if code == "min":
        q = _exponent(p)
        code = {1.0: "cit", 2.0: "euc", math.inf: "che"}.get(q, "min")
        if code == "min":
            if w is not None:
                raise ValueError(
                    f"weights w with minkowski are supported for p 2 and inf only, not p={q}"
                )
            return ModuleMetric("min", q, dtype, name)
    if w is not None:
        if code in _UNWEIGHTED:
            which = "minkowski with p=1" if name == "minkowski" else name
            raise ValueError(
                f"weights w are supported for euclidean, minkowski with p 2 or inf "
                f"and chebyshev, not for {which}"
            )
        weights = _weights(w, d)
        if code == "euc":
            return ModuleMetric("seu", weights.astype(dtype), dtype, name)
        return ModuleMetric("che", None, dtype, name, np.flatnonzero(weights > 0))
    if code == "seu":
        with np.errstate(divide="ignore"):  # a variance of 0 weighs by inf, as scipy divides
            weights = 1.0 / _variances(V, d, data)
        return ModuleMetric("seu", weights.astype(dtype), dtype, name)
    if code == "mah":
        return ModuleMetric("mah", _factor(VI, d, data).astype(dtype), dtype, name)
    return ModuleMetric(code, None, dtype, name)
