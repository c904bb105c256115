"""The Hampel filter: outliers against the rolling median and deviation, from one rollmid call."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from . import _labelled
from . import _rolling as r

__all__ = ["hampel"]


def _n_sigma(value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"n_sigma must be a number, not {type(value).__name__}")
    if not float(value) >= 0:  # NaN too
        raise ValueError(f"n_sigma must be a nonnegative number, not {value}")
    return float(value)


def _flag(values: np.ndarray, median: np.ndarray, mad: np.ndarray, n_sigma: float) -> np.ndarray:
    # inf - inf and inf * 0 are NaN, which flags nothing, as NaN in x does not.
    with np.errstate(invalid="ignore"):
        flagged: np.ndarray = np.abs(values - median) > n_sigma * mad
    return flagged


def _filter(
    values: np.ndarray, median: np.ndarray, mad: np.ndarray, n_sigma: float
) -> tuple[np.ndarray, np.ndarray]:
    """cleaned and mask of in-memory arrays: the recipe's operations, in buffers of its own
    (mad is the engine's output, never the caller's) where the recipe allocates one each."""
    with np.errstate(invalid="ignore"):
        cleaned = np.subtract(values, median)
        mask = np.greater(np.abs(cleaned, out=cleaned), np.multiply(mad, n_sigma, out=mad))
    np.copyto(cleaned, values)
    np.copyto(cleaned, median, where=mask)
    return cleaned, mask


def _kept(var: Any) -> tuple[Any, Any]:
    # A Dataset variable without the dimension is kept, and nothing of it is flagged.
    return var, _labelled._like(var, np.zeros(var.shape, bool))


@_labelled.labelled(kept=_kept)
def hampel(
    x: ArrayLike,
    window: int,
    n_sigma: float = 3.0,
    *,
    scale: float | str = "normal",
    nan_policy: str = "omit",
    axis: int | None = None,
    align: str = "center",
    pad: str = "shrink",
    workers: int = 1,
) -> tuple[r.Result, r.Result]:
    """Hampel filter: replace the values far from their rolling median by that median.

    With m the rolling median and s the rolling median absolute deviation (divided by
    `scale`) of the same windows, a value is an outlier when ``|x - m| > n_sigma * s``; the
    cleaned data is ``where(mask, m, x)``. Both come bit for bit as from ``rolling_median``
    and ``rolling_mad`` with the same arguments and that recipe in numpy, but from one pass
    of rollmid, which gives the median and the deviation together. A NaN in x is never
    flagged (nor is anything where m or s is NaN).

    Parameters
    ----------
    x : array_like, pandas, xarray or polars Series, DataFrame, DataArray or Dataset
        The data, as for ``rolling_median``: float64 and float32 in their own precision,
        integers, booleans and float16 as float64. A DataArray backed by Dask gives lazy
        outputs; a Dataset filters its data variables that have `dim` and keeps the others
        (with a mask of False).
    window : int
        The window length, a positive integer below 2**32.
    n_sigma : float, optional
        How many scaled deviations from the median make an outlier; a nonnegative number.
    dim : str, optional
        For an xarray object only, the dimension instead of `axis` (see ``rolling_median``).
    scale : float or 'normal', optional
        The deviation is divided by it. 'normal', the default, makes it estimate the
        standard deviation of normal data (scipy's scale='normal', about 1 / 0.67449).
    nan_policy : {'omit', 'propagate', 'raise'}, optional
        As for ``rolling_median``; 'omit', the default, leaves NaNs out of each window, so
        the values around a gap are still judged.
    axis : int or None, optional
        The axis along which the window moves; None for the last, and for a DataFrame its
        index (down each column).
    align : {'center', 'left', 'right'}, optional
        Where the window sits, as for ``rolling_median``.
    pad : {'shrink', 'zeros'}, optional
        Windows that run past the ends: cut ('shrink') or filled with zeros ('zeros').
    workers : int, optional
        Threads for the rolling call (-1 for all the cores); the values do not depend on it.

    Returns
    -------
    cleaned : ndarray, or x's kind of Series, DataFrame, DataArray or Dataset
        The data with its outliers replaced by their windows' medians, in x's floating dtype.
    mask : ndarray of bool, or x's kind of the same
        True where a value was replaced.

    Raises
    ------
    TypeError
        As ``rolling_median``; n_sigma is not a number.
    ValueError
        As ``rolling_mad``; n_sigma is negative or NaN.

    See Also
    --------
    rolling_median, rolling_mad : the two statistics it compares against.

    Examples
    --------
    >>> import numpy as np, yx
    >>> x = np.array([1.0, 1.2, 0.9, 9.0, 1.1, 1.0, np.nan, 1.3])
    >>> cleaned, mask = yx.hampel(x, 5)
    >>> cleaned
    array([1. , 1.2, 0.9, 1.1, 1.1, 1. , nan, 1.3])
    >>> mask
    array([False, False, False,  True, False, False, False, False])
    """
    words = r._words(align, nan_policy, pad)
    s = r._scale(scale)
    n_sigma = _n_sigma(n_sigma)
    pd, (median, mad) = r._rolling(x, window, axis, words, workers, 2, nan_policy == "raise")
    if s != 1.0:
        mad /= s  # as rolling_mad divides
    lazy = _labelled.lazy_data(x)
    if lazy is not None:
        from . import _dask_rolling

        values = _dask_rolling.native(lazy)
        mask = values.map_blocks(_flag, median, mad, n_sigma, dtype=bool)
        return np.where(mask, median, values), mask  # a DataArray's labelled by the caller
    cleaned, mask = _filter(r._values(x, "x"), median, mad, n_sigma)
    return r._like(x, pd, cleaned), r._like(x, pd, mask)
