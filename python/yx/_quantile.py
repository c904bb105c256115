"""Moving quantiles with pandas' and bottleneck's arguments, on rollmid's engine.

The rank rule and the interpolations are the engine's (rollmid/quantile.h): pandas'
``rolling(window).quantile(q, interpolation)`` formulas, formed in the data's precision.
Everything else (the data, the axis, the window's alignment, NaN and padding, pandas objects)
is yx._rolling's, as for rolling_median.
"""

from __future__ import annotations

import numbers
from collections.abc import Callable, Sequence
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _labelled, _rolling, _timewindow, _yx

__all__ = ["rolling_quantile", "move_quantile"]

INTERPOLATIONS = {word: word for word in _yx.rollmid_interpolations}

Quantiles = Union[float, Sequence[float], np.ndarray]


def _quantiles(q: Any) -> tuple[np.ndarray, bool]:
    """q as a 1-d float64 array, and whether q was a sequence (the result then has a last axis
    of len(q))."""
    if isinstance(q, (bool, np.bool_)) or isinstance(q, str):
        raise TypeError(f"q must be a number or a sequence of numbers, not {type(q).__name__}")
    if isinstance(q, numbers.Real):
        values, many = np.array([float(q)]), False
    else:
        values = np.asarray(q)
        if values.ndim != 1 or not (values.dtype.kind in "fiu" or values.size == 0):
            raise TypeError("q must be a number or a 1-d sequence of numbers")
        values, many = values.astype(np.float64), True
    bad = [v for v in values if not 0 <= v <= 1]
    if bad:
        raise ValueError(f"q must be from 0 to 1, not {bad[0]}")
    return values, many


def _engine(q: np.ndarray, interpolation: str) -> Callable[..., tuple[np.ndarray]]:
    def run(
        values: np.ndarray,
        k: int,
        axis: int,
        workers: int,
        least: int,
        options: dict[str, Any],
    ) -> tuple[np.ndarray]:
        out: np.ndarray = _yx.rollmid_quantile_run(
            values,
            k,
            q,
            axis=axis,
            interpolation=interpolation,
            min_count=least,
            workers=workers,
            **options,
        )
        return (out,)

    return run


def _result(x: Any, pd: Any, out: Any, q: np.ndarray, many: bool) -> _rolling.Result:
    if not many:
        return _rolling._like(x, pd, out[..., 0])
    if pd is None:
        result: _rolling.Result = out
    elif isinstance(x, pd.Series):
        result = pd.DataFrame(out, index=x.index, columns=pd.Index(q, name="quantile"))
    else:
        columns = pd.MultiIndex.from_product([x.columns, pd.Index(q, name="quantile")])
        result = pd.DataFrame(out.reshape(len(x.index), -1), index=x.index, columns=columns)
    return result


@_labelled.labelled(extra=("quantile", "q"))
def rolling_quantile(
    x: ArrayLike,
    window: Any,
    q: Quantiles,
    axis: int | None = None,
    *,
    align: str | None = None,
    nan_policy: str | None = None,
    pad: str = "shrink",
    min_periods: int | None = None,
    workers: int = 1,
    interpolation: str = "linear",
    closed: str | None = None,
    times: ArrayLike | None = None,
) -> _rolling.Result:
    how = _rolling._choice("interpolation", interpolation, INTERPOLATIONS)
    qs, many = _quantiles(q)
    if _timewindow.is_span(window, closed, times):
        _rolling.refuse_lazy_span(x)
        pd, (out,) = _timewindow.rolling(
            x,
            window,
            axis,
            align,
            nan_policy,
            pad,
            closed,
            times,
            workers,
            1,
            min_periods,
            quantiles=(qs, how),
        )
        return _result(x, pd, out, qs, many)
    words = _rolling._words(align, nan_policy, pad)
    pd, (out,) = _rolling._rolling(
        x,
        window,
        axis,
        words,
        workers,
        1,
        nan_policy == "raise",
        min_periods,
        _engine(qs, how),
        (qs, how),
    )
    return _result(x, pd, out, qs, many)


_Q = """
    q : float or sequence of float
        The quantile, from 0 to 1; a sequence of them gives the result a last axis of
        ``len(q)`` (for a Series, a DataFrame with a column per quantile; for a DataFrame, a
        column per column and quantile).
"""

rolling_quantile.__doc__ = (
    """Moving quantile along one axis.

    The q-quantile of each window of `window` consecutive values along `axis`, as pandas'
    ``rolling(window).quantile(q, interpolation)``: with idx = q * (n - 1) for the n values of
    a window, the value of rank idx when idx is whole, else the values of ranks floor(idx) and
    floor(idx) + 1 combined by `interpolation`.
"""
    + _rolling._COMMON.replace("    axis : int or None", _Q.lstrip("\n") + "    axis : int or None")
    + """
    interpolation : {'linear', 'lower', 'higher', 'midpoint', 'nearest'}, optional
        How two ranks combine, in x's precision: lo + (hi - lo) * fraction ('linear'), lo,
        hi, (lo + hi) / 2 ('midpoint'), or the nearer one, an even rank on a tie
        ('nearest'), as pandas forms them.
"""
    + _timewindow.DOC
    + """

    Returns
    -------
    ndarray, or x's kind of Series, DataFrame, DataArray or Dataset
        The quantiles, of x's shape (and a last axis of ``len(q)`` for a sequence q) and
        floating dtype (float32 stays float32; pandas gives float64); a Series or DataFrame
        for one, with its index and columns; for xarray, x's dims, coords, attrs and name,
        and for a sequence q a last dimension "quantile" with q as its coordinate, as
        xarray's own ``quantile`` names it. A polars object takes a single q only.

    Raises
    ------
    TypeError
        x does not hold real numbers or is a polars LazyFrame or another object of xarray,
        polars or Dask than those above; q is not a number or a 1-d sequence of numbers;
        window, min_periods or workers is not an integer; axis is neither an integer nor
        None; dim is given for an x that is not an xarray object.
    ValueError
        q outside 0 to 1, or a sequence q for a polars object; an unknown interpolation,
        align, nan_policy or pad; window below 1 or not below 2**32; min_periods outside 0
        to window; workers is 0; a NaN in x with nan_policy 'raise' (for a lazy x, when
        computed); axis out of range (numpy's AxisError). For a time span: as for
        rolling_median.

    See Also
    --------
    rolling_median : the median, which q=0.5 with 'midpoint' gives bit for bit.
    move_quantile : with bottleneck's arguments.

    Examples
    --------
    >>> import numpy as np, yx
    >>> x = np.array([1.0, 5.0, 2.0, 8.0, 3.0])
    >>> yx.rolling_quantile(x, 3, 0.25)
    array([2.  , 1.5 , 3.5 , 2.5 , 4.25])
    >>> yx.rolling_quantile(x, 3, [0.0, 1.0], align="right", min_periods=3)
    array([[nan, nan],
           [nan, nan],
           [ 1.,  5.],
           [ 2.,  8.],
           [ 2.,  8.]])
"""
)


def move_quantile(
    a: ArrayLike, window: int, q: Quantiles, min_count: int | None = None, axis: int = -1
) -> np.ndarray:
    """Moving quantile along one axis, with the arguments of bottleneck's move_median.

    The window ends at each position (it holds the position and the ``window - 1`` before it);
    NaNs are left out of it, and a position whose window holds fewer than `min_count` values
    other than NaN is NaN. The quantile interpolates linearly, as rolling_quantile's default.

    Parameters
    ----------
    a : array_like
        The data, at least 1-D. float64 and float32 are computed in their own precision;
        integers, booleans and float16 as float64.
    window : int
        The window length, from 1 to the length of the axis.
    q : float or sequence of float
        The quantile, from 0 to 1; a sequence gives the result a last axis of ``len(q)``.
    min_count : int, optional
        The fewest values other than NaN a window needs, from 1 to `window`; None for
        `window`, so the first ``window - 1`` positions are NaN.
    axis : int, optional
        The axis along which the window moves (negative counts from the end).

    Returns
    -------
    ndarray
        The quantiles, of a's shape (and a last axis of ``len(q)`` for a sequence q) and
        floating dtype.

    Raises
    ------
    TypeError
        a does not hold real numbers or is an xarray, polars or Dask object; q is not a
        number or a 1-d sequence of numbers; window, min_count or axis is not an integer.
    ValueError
        a is 0-d; window outside 1 to the length of the axis; min_count outside 1 to window;
        q outside 0 to 1; axis out of range (numpy's AxisError).

    See Also
    --------
    rolling_quantile : with align='right', nan_policy='omit' and min_periods the same values.
    move_median : the moving median with the same arguments.

    Examples
    --------
    >>> import numpy as np, yx
    >>> yx.move_quantile(np.array([1.0, 5.0, 2.0, 8.0, 3.0]), 3, 0.5)
    array([nan, nan,  2.,  5.,  3.])
    >>> yx.move_quantile(np.array([1.0, np.nan, 2.0, 8.0]), 2, 0.75, min_count=1)
    array([1. , 1. , 2. , 6.5])
    """
    values = _rolling._values(a, "a")
    if values.ndim == 0:
        raise ValueError("a must be at least 1-D for a moving window")
    axis = _rolling._axis(axis, values.ndim)
    n = values.shape[axis]
    k = _rolling._integer(window, "window")
    if not 1 <= k <= n:
        raise ValueError(f"window must be from 1 to {n} (the length of axis {axis}), not {k}")
    least = k if min_count is None else _rolling._integer(min_count, "min_count")
    if not 1 <= least <= k:
        raise ValueError(f"min_count must be from 1 to window ({k}), not {least}")
    qs, many = _quantiles(q)
    _, (out,) = _rolling._rolling(
        values, k, axis, ("initial", "omitnan"), 1, 1, False, least, _engine(qs, "linear")
    )
    result: np.ndarray = out if many else out[..., 0]
    return result
