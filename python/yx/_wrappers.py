"""Wrappers of the two compute modules with NumPy conventions."""

import numbers
import sys
from typing import Any, Literal, Optional, TypeVar, Union, overload

import numpy as np
from numpy.typing import NDArray

from . import _rules, _yx

__all__ = ["proxima", "rollmid"]


_T = TypeVar("_T")


def _outputs(result: tuple[_T, ...], nargout: int) -> Union[_T, tuple[_T, ...]]:
    # One output comes back bare, several as a tuple.
    return result if nargout > 1 else result[0]


def _is_sparse(X: object) -> bool:
    # As the front tells them: scipy.sparse objects exist only once scipy.sparse is imported.
    sparse = sys.modules.get("scipy.sparse")
    return sparse is not None and bool(sparse.issparse(X))


def _points(X: Any, name: str) -> Any:
    # A sparse matrix goes to the module as it is, for the module's own refusal.
    if _is_sparse(X):
        return X
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array with one point per row, not {X.ndim}-D")
    return X


def _metric(metric: Any) -> str:
    # The module selects by the first three characters and computes nothing for an unknown code,
    # so "cosine" or "minkowski" would run as a code with none of scipy's meaning (raw rows,
    # no exponent): only the codes themselves are taken.
    if not isinstance(metric, str):
        raise TypeError(f"metric must be a str, not {type(metric).__name__}")
    if metric not in _rules.METRICS:
        known = ", ".join(f"{m.code} ({m.name})" for m in _rules.METRICS.values())
        raise ValueError(
            f"unknown metric code {metric!r}; use one of {known}, as written "
            f"(yx.cdist takes scipy's metric names and parameters)"
        )
    return metric


def _words(words: tuple[Any, ...]) -> tuple[Any, ...]:
    # The module ignores a text that is not one of its words; the wrapper refuses it.
    known = _rules.ENDPOINT_WORDS + _rules.FILL_WORDS
    for word in words:
        if isinstance(word, str) and word not in known:
            raise ValueError(
                f"unknown option '{word}' (case-sensitive); use one of " + ", ".join(known)
            )
    return words


def _option(value: object) -> object:
    # Numbers and None go in as they are (a number as a 1-by-1 double); anything else is data.
    if value is None or isinstance(value, numbers.Number):
        return value
    return np.asarray(value)


# The distances (or indices) of all pairs or the nearest K, or a list of them for a radius.
Floats = NDArray[np.floating[Any]]
Output = Union[Floats, list[Floats]]


# The result by nargout (1: D, 2: (D, I)) and by radius (None: arrays; a number: the lists, or
# the arrays for a negative one).
@overload
def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Optional[float] = None,
    radius: None = None,
    nargout: Literal[0, 1] = 1,
) -> Floats: ...
@overload
def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Optional[float] = None,
    radius: None = None,
    *,
    nargout: Literal[2],
) -> tuple[Floats, NDArray[np.float64]]: ...
@overload
def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Optional[float] = None,
    *,
    radius: float,
    nargout: Literal[0, 1] = 1,
) -> Output: ...
@overload
def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Optional[float] = None,
    *,
    radius: float,
    nargout: Literal[2],
) -> tuple[Output, Output]: ...
@overload
def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Optional[float] = None,
    radius: Optional[float] = None,
    nargout: int = 1,
) -> Union[Output, tuple[Output, ...]]: ...
def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Optional[float] = None,
    radius: Optional[float] = None,
    nargout: int = 1,
) -> Union[Output, tuple[Output, ...]]:
    """Distances between the rows of XA and the rows of XB.

    Parameters
    ----------
    XA : array_like, shape (nx, d)
        Reference points, one per row.
    XB : array_like, shape (ny, d)
        Query points, one per row, of the dtype of XA (float64 or float32; the distances are
        computed in that precision).
    metric : str
        A metric code, exactly as written: "euc" (euclidean), "seu" (standardized euclidean),
        "cit" (cityblock), "min" (minkowski), "che" (chebyshev), "mah" (mahalanobis), "cos"
        (cosine), "cor" (correlation), "spe" (spearman), "ham" (hamming), "jac" (jaccard).
        The module computes on the points as given: "cos", "cor" and "spe" take prepared
        points (see `prepare_points`), "min" needs its exponent. Any other word is refused
        (the raw call ``yx.call("proxima", ...)`` reads the first three characters and
        computes nothing for an unknown code); `yx.cdist` takes scipy's names and parameters.
    arg : optional
        The metric's argument, None when it has none:

        - "seu": d weights w of the dtype of XA, distance sqrt(sum(w * (x - y)**2)); for
          scipy's seuclidean with variances V pass w = 1 / V;
        - "min": the exponent p (a number);
        - "mah": a (d, d) upper-triangular matrix M of the dtype of XA with M @ M.T equal to
          the inverse covariance, e.g. M = inv(cholesky(S).T) for a covariance S; entries
          below the diagonal are ignored.
    k : float, optional
        None for all pairs; otherwise a nonzero number: for each query its int(abs(k)) nearest
        points (k > 0) or farthest points (k < 0), at most nx.
    radius : float, optional
        None, or a number >= 0 to return for each query every point within the radius (takes
        precedence over k; a negative radius is the same as None).
    nargout : int
        1 for the distances only, 2 for the distances and the indices.

    Returns
    -------
    D, or the tuple (D, I) for nargout=2
        All pairs: D of shape (nx, ny), D[j, i] the distance of XA[j] and XB[i] (as
        scipy.spatial.distance.cdist(XA, XB) lays it out); a second output is all zeros.
        Nearest k: D of shape (k, ny), column i the k distances of query i in ascending order
        (descending for k < 0), and I, the 1-based row numbers in XA, as float64.
        Radius: D, a list of ny (1, n_i) arrays holding the distances within the radius in
        ascending order, and I, a list of the matching (1, n_i) arrays of 1-based row numbers
        in XA, as float64.

    Raises
    ------
    HostError
        A bad call, with an identifier "quant:proxima:..." (a scipy.sparse XA or XB goes to the
        module as it is, which refuses it as SparseOrComplexInput). The module's refusals are
        also ValueErrors, running out of memory a MemoryError.
    ValueError
        XA or XB is not a 2-D array; metric is not one of the codes (the message names them).
    TypeError
        metric is not a str.

    Notes
    -----
    The points go to the module as columns (XA.T, XB.T), which costs no copy for C-ordered
    input.

    Examples
    --------
    >>> import numpy as np, yx
    >>> XA = np.array([[0.0, 0.0], [3.0, 4.0], [1.0, 1.0]])
    >>> XB = np.array([[0.0, 0.0], [3.0, 0.0]])
    >>> yx.proxima(XA, XB, "euc")
    array([[0.        , 3.        ],
           [5.        , 4.        ],
           [1.41421356, 2.23606798]])
    >>> D, I = yx.proxima(XA, XB, "cit", k=1, nargout=2)
    >>> D, I
    (array([[0., 3.]]), array([[1., 1.]]))
    """
    metric = _metric(metric)
    XA = _points(XA, "XA")
    XB = _points(XB, "XB")
    result = _yx.call(
        "proxima", (XA.T, XB.T, metric, _option(arg), _option(k), _option(radius)), int(nargout)
    )
    return _outputs(result, nargout)


# The median alone for nargout 1, (median, mad) for 2; beyond, the module's empty outputs too.
@overload
def rollmid(
    x: Any, k: Any, *words: Any, dim: Optional[int] = None, nargout: Literal[0, 1] = 1
) -> Floats: ...
@overload
def rollmid(
    x: Any, k: Any, *words: Any, dim: Optional[int] = None, nargout: Literal[2]
) -> tuple[Floats, Floats]: ...
@overload
def rollmid(
    x: Any, k: Any, *words: Any, dim: Optional[int] = None, nargout: int = 1
) -> Union[Floats, tuple[Optional[Floats], ...]]: ...
def rollmid(
    x: Any, k: Any, *words: Any, dim: Optional[int] = None, nargout: int = 1
) -> Union[Floats, tuple[Optional[Floats], ...]]:
    """Moving median (and median absolute deviation) of x along one dimension.

    Parameters
    ----------
    x : array_like
        float64 or float32 array of any shape. A 1-D array is a row (1-by-n) to the module.
    k : int
        The window length, a nonnegative integer (0 gives NaN everywhere).
    *words : str
        Options, case-sensitive:

        - "same" (default): the window covers k//2 positions after the current one and the
          rest before it;
        - "central": like "same" for odd k, one position earlier for even k;
        - "initial": the window ends at the current position; "final": it starts there;
        - "zeropad": positions beyond the ends count as zeros;
        - "omitnan": NaN values are left out of each window (otherwise any NaN in a window
          makes its outputs NaN).

        The first of "same", "central", "initial", "final" that is given decides. Any other
        text is refused (the raw call ``yx.call("rollmid", ...)`` ignores it).
    dim : int, optional
        The 1-based dimension to work along, in the module's dims (where a 1-D x is 1-by-n);
        None for the first dimension whose size is not 1.
    nargout : int
        1 for the median, 2 for the median and the median absolute deviation.

    Returns
    -------
    median, or the tuple (median, mad) for nargout=2
        Each has the shape and dtype of x and is Fortran-ordered.

    Raises
    ------
    HostError
        A bad call, with an identifier "wave:rollmid:..." (a scipy.sparse x goes to the module
        as it is, which refuses it as InputMustNotBeSparse); also a ValueError.
    ValueError
        An unknown option word (the message names the words).

    Examples
    --------
    >>> import numpy as np, yx
    >>> x = np.array([1.0, 9.0, 2.0, 8.0, 3.0])
    >>> yx.rollmid(x, 3)
    array([5. , 2. , 8. , 3. , 5.5])
    >>> median, mad = yx.rollmid(x, 3, "zeropad", nargout=2)
    >>> median
    array([1., 2., 8., 3., 3.])
    """
    words = _words(words)
    x = x if _is_sparse(x) else np.asarray(x)  # sparse: for the module's own refusal
    inputs = (x, _option(k)) + (() if dim is None else (_option(dim),)) + words
    result = _yx.call("rollmid", inputs, int(nargout))
    if isinstance(x, np.ndarray):
        # The module's outputs have x's host dims; give them back x's own shape (a view).
        result = tuple(
            r.reshape(x.shape, order="F") if isinstance(r, np.ndarray) else r for r in result
        )
    return _outputs(result, nargout)
