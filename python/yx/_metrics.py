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
from numpy.typing import ArrayLike

from . import _rules

__all__ = ["ModuleMetric", "module_metric", "working_dtype", "METRIC_NAMES"]

METRIC_NAMES = tuple(m.name for m in _rules.ALL_METRICS.values() if m.name)

# scipy's name of the parameter that each kind of metric argument is made from.
_ARG_PARAMETER: dict[Optional[str], tuple[str, ...]] = {
    None: (),
    "weights": ("V",),
    "exponent": ("p",),
    "matrix": ("VI",),
}
# The parameters each code takes, as scipy and scikit-learn name them: its argument's, then "w"
# where scipy weighs the metric. Where proxima cannot compute the weighted form (not
# m.weighted), w is refused with a ValueError rather than a TypeError.
_PARAMETERS = {
    code: _ARG_PARAMETER[m.arg] + (("w",) if m.scipy_weighs else ())
    for code, m in _rules.ALL_METRICS.items()
}
_PARAMETERS["nae"] = ("squared", "missing_values")
_UNWEIGHTED = tuple(
    code for code, m in _rules.ALL_METRICS.items() if m.scipy_weighs and not m.weighted
)


def working_dtype(*arrays: Any) -> np.dtype[Any]:
    """float32 when every array given is float32 (and at least one is given), else float64.

    The byte order does not count: '>f4' is float32 too (`ModuleMetric.points` converts it).
    """
    dtypes = [a.dtype if hasattr(a, "dtype") else np.asarray(a).dtype for a in arrays]
    if dtypes and all(t.newbyteorder("=") == np.float32 for t in dtypes):
        return np.dtype(np.float32)
    return np.dtype(np.float64)


class ModuleMetric(NamedTuple):
    """A metric as one proxima call computes it.

    code: proxima's three-letter code (an engine-only one is computed through the engine's
        bindings, yx._yx.engine_pairs and friends, or yx._yx.Reference).
    arg: the call's metric argument: None, d weights ("seu" and the weighted codes), the
        exponent ("min"), the weights and the exponent ("wmi": a tuple) or the (d, d)
        upper-triangular factor M of VI = M @ M.T ("mah"); arrays in `dtype`.
    dtype: the working dtype, float64 or float32.
    name: the canonical metric name (scipy's spelling).
    columns: the coordinates the distance reads (weighted chebyshev leaves out the ones of
        weight 0), or None for all of them.
    centre: weights (summing to 1) of the mean that each point loses first (weighted
        correlation), or None.
    scale: factors of the coordinates, applied after the centring and before the code's own
        preparation (the square roots of the weights of weighted cosine and correlation), or
        None.
    missing: nan_euclidean's missing value when it is not NaN (read as NaN), or None.
    """

    code: str
    arg: Any
    dtype: np.dtype[Any]
    name: str
    columns: Optional[np.ndarray] = None
    centre: Optional[np.ndarray] = None
    scale: Optional[np.ndarray] = None
    missing: Any = None

    @property
    def engine_only(self) -> bool:
        """Whether no module call computes the code (see `_rules.Metric.engine_only`)."""
        return _rules.ALL_METRICS[self.code].engine_only

    def points(self, X: Any) -> np.ndarray:
        """X (one point per row) as the module needs it: 2-D, C-contiguous, in the working dtype
        and prepared for the code (unit rows for cosine, centred unit rows for correlation,
        centred unit ranks for spearman, 0/1 for jaccard and the boolean metrics)."""
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D array with one point per row, not {X.ndim}-D")
        if self.columns is not None:
            X = X[:, self.columns]
        prepare = _rules.ALL_METRICS[self.code].prepare
        if self.code == "jac" or "truth" in prepare:
            X = X != 0  # NaN is nonzero, so it is True, as scipy reads it
        if self.code in ("nae", "nsq"):
            X = self._missing_as_nan(X)
        elif self.code == "hav" and X.size and not np.isfinite(X).all():
            raise ValueError("Input contains NaN or infinity: haversine takes finite points")
        X = X.astype(self.dtype, copy=False)
        if self.centre is not None:
            X = X - (X @ self.centre.astype(self.dtype))[:, None]
        if self.scale is not None:
            X = X * self.scale.astype(self.dtype)
        steps = [step for step in prepare if step != "truth"]
        if steps:
            X = _rules.prepare_points(self.code, X)
        return np.ascontiguousarray(X, dtype=self.dtype)

    def _missing_as_nan(self, X: np.ndarray) -> np.ndarray:
        # scikit-learn's rule: missing values (NaN always) are left out; infinities are refused.
        X = X.astype(np.result_type(X.dtype, np.float32 if self.dtype == np.float32 else float))
        if self.missing is not None:
            if np.isnan(X).any():  # scikit-learn takes NaN as data only when it marks the missing
                raise ValueError("Input contains NaN: missing_values is not NaN")
            X = np.where(X == self.missing, np.nan, X)
        if np.isinf(X).any():
            raise ValueError(
                "Input contains infinity: nan_euclidean takes finite or missing values"
            )
        return X


def _lookup(metric: Any) -> str:
    if callable(metric):
        raise TypeError(
            "only metric names are supported, not a callable metric; use one of "
            + ", ".join(METRIC_NAMES)
        )
    if not isinstance(metric, str):
        raise TypeError(f"metric must be a str naming the metric, not {type(metric).__name__}")
    try:
        return _rules.metric_code(metric, engine=True)
    except ValueError:
        raise ValueError(
            f"unknown metric {metric!r}; use one of " + ", ".join(METRIC_NAMES)
        ) from None


def _stacked(data: Any, name: str, param: str) -> np.ndarray:
    """The points that a default parameter is estimated from, stacked as float64."""
    if data is None:
        raise ValueError(f"{name} needs {param} or the data to estimate it from")
    if isinstance(data, (tuple, list)):
        return np.vstack([np.asarray(x, dtype=np.float64) for x in data])
    return np.asarray(data, dtype=np.float64)


def _weights(w: ArrayLike, d: int) -> np.ndarray:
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
    q = float(p)
    if not q > 0:
        raise ValueError(f"p must be greater than 0, not {q}")
    return q


def _variances(V: Optional[ArrayLike], d: int, data: Any) -> np.ndarray:
    if V is None:
        variances: np.ndarray = np.var(_stacked(data, "seuclidean", "V"), axis=0, ddof=1)
        return variances
    V = np.asarray(V, dtype=np.float64)
    if V.ndim != 1:
        raise ValueError("Variance vector V must be one-dimensional.")
    if V.shape[0] != d:
        raise ValueError(
            "Variance vector V must be of the same dimension as the vectors on "
            "which the distances are computed."
        )
    return V


def inverse_covariance(X: np.ndarray) -> np.ndarray:
    """scipy's default VI of mahalanobis: the inverse of the covariance of the points X."""
    VI: np.ndarray = np.linalg.inv(np.atleast_2d(np.cov(X.T))).T
    return VI


def default_parameter(code: str, data: Any) -> dict[str, np.ndarray]:
    """scipy's default of the parameter of seuclidean ("V") or mahalanobis ("VI") estimated
    from the points `data` (a tuple is stacked); nothing for other codes."""
    if code == "seu":
        return {"V": _variances(None, 0, data)}
    if code == "mah":
        return {"VI": inverse_covariance(_stacked(data, "mahalanobis", "VI"))}
    return {}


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
        VI = inverse_covariance(X)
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
    squared: Any = None,
    missing_values: Any = None,
) -> ModuleMetric:
    """The proxima call of a metric name with scipy's parameters.

    Parameters
    ----------
    metric : str
        One of `METRIC_NAMES`, scipy's metrics ("euclidean" ("l2"), "sqeuclidean",
        "seuclidean", "cityblock" ("l1", "manhattan"), "minkowski", "chebyshev" ("chebychev"),
        "mahalanobis", "cosine", "correlation", "spearman", "hamming", "jaccard",
        "braycurtis", "canberra", "jensenshannon", "dice", "rogerstanimoto", "russellrao",
        "sokalsneath", "yule") and scikit-learn's "haversine" and "nan_euclidean", in any case.
    dtype : dtype
        The working dtype, float64 or float32 (see `working_dtype`).
    d : int
        The number of coordinates of the points.
    p : float, optional
        minkowski's exponent, > 0 (default 2; inf is chebyshev).
    w : array_like, optional
        scipy's weights, d nonnegative numbers, for every metric that scipy weighs: all of the
        above but seuclidean, mahalanobis, jensenshannon, spearman, haversine and
        nan_euclidean (chebyshev reads only whether a weight is 0).
    V : array_like, optional
        seuclidean's variances (default: those of `data`, ddof=1).
    VI : array_like, optional
        mahalanobis's inverse covariance, symmetric positive definite (default: the inverse of
        `data`'s covariance).
    data : array_like or tuple of array_like, optional
        The points (stacked when a tuple) that the V and VI defaults are estimated from.
    squared : bool, optional
        nan_euclidean only: the squared distance (default False).
    missing_values : float, optional
        nan_euclidean only: the value that marks a missing coordinate besides NaN (default NaN).

    Returns
    -------
    ModuleMetric

    Raises
    ------
    ValueError
        An unknown name, a bad value or shape of a parameter, haversine with d other than 2.
    TypeError
        A callable metric, a parameter that the metric does not take.

    Examples
    --------
    >>> from yx._metrics import module_metric
    >>> module_metric("minkowski", dtype="float64", d=3, p=1)[:2]
    ('cit', None)
    >>> module_metric("braycurtis", dtype="float64", d=3, w=[1, 2, 0])[:2]
    ('wbr', array([1., 2., 0.]))
    """
    code = _lookup(metric)
    name = _rules.ALL_METRICS[code].name
    dtype = np.dtype(dtype)
    if dtype not in (np.float64, np.float32):
        raise ValueError(f"dtype must be float64 or float32, not {dtype}")
    given = {
        k: v
        for k, v in (
            ("p", p),
            ("w", w),
            ("V", V),
            ("VI", VI),
            ("squared", squared),
            ("missing_values", missing_values),
        )
        if v is not None
    }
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
                return ModuleMetric("wmi", (_weights(w, d).astype(dtype), q), dtype, name)
            return ModuleMetric("min", q, dtype, name)
    if code == "hav" and d != 2:
        raise ValueError("Haversine distance only valid in 2 dimensions")
    if code == "nae":
        return _nan_euclidean(dtype, name, squared, missing_values)
    if w is not None:
        return _weighted(code, _weights(w, d), dtype, name)
    if code == "seu":
        with np.errstate(divide="ignore"):  # a variance of 0 weighs by inf, as scipy divides
            weights = 1.0 / _variances(V, d, data)
        return ModuleMetric("seu", weights.astype(dtype), dtype, name)
    if code == "mah":
        return ModuleMetric("mah", _factor(VI, d, data).astype(dtype), dtype, name)
    return ModuleMetric(code, None, dtype, name)


def _weighted(code: str, weights: np.ndarray, dtype: np.dtype[Any], name: str) -> ModuleMetric:
    """The call of scipy's weighted form of a code: its weighted code, or a form of the points.

    Weighted cosine and correlation are the unweighted ones of the points centred on their
    weighted mean (correlation) and scaled by the square roots of the weights, which is scipy's
    quadratic form in another order of operations.
    """
    if code in _UNWEIGHTED:
        raise ValueError(f"weights w are not supported for {name}")
    weighted = _rules.ALL_METRICS[code].weighted_code
    if weighted is not None:
        return ModuleMetric(weighted, weights.astype(dtype), dtype, name)
    if code == "euc":
        return ModuleMetric("seu", weights.astype(dtype), dtype, name)
    if code == "che":
        return ModuleMetric("che", None, dtype, name, np.flatnonzero(weights > 0))
    centre = weights / weights.sum() if code == "cor" else None
    return ModuleMetric("cos", None, dtype, name, centre=centre, scale=np.sqrt(weights))


def _nan_euclidean(
    dtype: np.dtype[Any], name: str, squared: Any, missing_values: Any
) -> ModuleMetric:
    if squared is not None and not isinstance(squared, (bool, np.bool_)):
        raise TypeError(f"squared must be a bool, not {type(squared).__name__}")
    missing = None
    if missing_values is not None:
        if isinstance(missing_values, bool) or not isinstance(missing_values, numbers.Real):
            raise TypeError(
                f"missing_values must be a real number, not {type(missing_values).__name__}"
            )
        if not math.isnan(missing_values):
            missing = float(missing_values)
    return ModuleMetric("nsq" if squared else "nae", None, dtype, name, missing=missing)
