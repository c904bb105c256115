"""Rolling median and median absolute deviation with pandas-, scipy- and bottleneck-style
arguments, on rollmid.

Each function is one rollmid call and gives that call's values bit for bit:

    align="center"        "central": pandas' rolling(center=True), which for an even window puts
                          one position more before the current one than after it
    align="left"          "final": the window starts at the position
    align="right"         "initial": the window ends there (bottleneck's move_median)
    nan_policy="omit"     "omitnan"
    pad="zeros"           "zeropad"
    axis a                DIM a + 1 of an n-d array; DIM 2 of a 1-D one (1-by-n to the module)

Several workers run the call as rollmid's engine cuts it (yx._yx.rollmid_run, within the host's
thread limit), which gives the one-worker values bit for bit, signs of zero included.

A C-ordered array goes to the engine as its transpose, an F-ordered view, where a copy would be
needed otherwise. The short-window family may give a zero median the other sign by which fibers
lie beside each other, so the result can differ from yx.rollmid(x, ...) on the array itself in
the signs of zeros, never in value. That is kept as it was before the engine cut the call (the
values are those of one call on the transposed view), not improved: the copy would cost more.
"""

from __future__ import annotations

import math
import numbers
import sys
from typing import TYPE_CHECKING, Any, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _labelled, _rules, _timewindow, _yx
from ._optional import import_optional
from ._threads import _resolve as resolve_jobs

if TYPE_CHECKING:
    import pandas
    import polars
    import xarray

__all__ = ["rolling_median", "rolling_mad", "move_median"]

ALIGN = {"center": "central", "left": "final", "right": "initial"}
NAN_POLICY = {"propagate": (), "omit": ("omitnan",), "raise": ()}
PAD = {"shrink": (), "zeros": ("zeropad",)}

# scipy.stats.median_abs_deviation's scale="normal": the 0.75 quantile of the standard normal.
NORMAL_SCALE = 0.6744897501960817

_AxisError = getattr(np, "exceptions", np).AxisError

Result = Union[
    np.ndarray,
    "pandas.Series",
    "pandas.DataFrame",
    "xarray.DataArray",
    "xarray.Dataset",
    "polars.Series",
    "polars.DataFrame",
]


# ---------------------------------------------------------------------------------------------
# Arguments


def _integer(value: Any, name: str) -> int:
    # As numpy and pandas take counts: any integer type, but no bool or float.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def _choice(name: str, value: Any, table: dict[str, Any]) -> Any:
    if isinstance(value, str) and value in table:
        return table[value]
    choices = ", ".join(f"'{w}'" for w in table)
    raise ValueError(f"unknown {name} {value!r}; use one of {choices}")


def _window(window: Any) -> int:
    k = _integer(window, "window")
    if not 1 <= k < _rules.K_LIMIT:
        raise ValueError(f"window must be a positive integer below {_rules.K_LIMIT}, not {k}")
    return k


def _min_periods(value: Any, k: int) -> int:
    # pandas' min_periods: None is no rule (0), as 0 is.
    if value is None:
        return 0
    m = _integer(value, "min_periods")
    if not 0 <= m <= k:
        raise ValueError(f"min_periods must be from 0 to window ({k}), not {m}")
    return m


def _axis(axis: Any, ndim: int) -> int:
    a = _integer(axis, "axis")
    if not -ndim <= a < ndim:
        raise _AxisError(a, ndim)
    return a % ndim


def _scale(scale: Any) -> float:
    if isinstance(scale, str):
        return float(_choice("scale", scale, {"normal": NORMAL_SCALE}))
    if isinstance(scale, (bool, np.bool_)) or not isinstance(scale, numbers.Real):
        raise TypeError(f"scale must be a positive number or 'normal', not {type(scale).__name__}")
    if not (math.isfinite(scale) and float(scale) > 0):
        raise ValueError(f"scale must be a positive finite number or 'normal', not {scale}")
    return float(scale)


def _pandas(x: Any) -> Any:
    """pandas when x is a Series or a DataFrame, else None; pandas is never imported for
    anything else."""
    pd = sys.modules.get("pandas")
    if pd is None or not isinstance(x, (pd.Series, pd.DataFrame)):
        return None
    return import_optional("pandas", "pandas")


# Containers whose axes have names or whose values are not in memory, by top-level package:
# rolling one along a guessed axis (or computing it whole in passing) would be wrong, so each
# is refused with the way to pass its values and axis. yx._labelled takes the DataArrays,
# Datasets, and polars Series and DataFrames of the functions it decorates before this.
_REFUSED = {
    "xarray": "pass its values and the axis of the dimension to roll along, as in "
    "(a.values, window, axis=a.get_axis_num('time')), or a DataArray to rolling_median, "
    "rolling_mad or hampel",
    "polars": "pass its values and the axis, as in (df.to_numpy(), window, axis=0) to roll "
    "down each column, or a Series or DataFrame (a LazyFrame collected) to rolling_median, "
    "rolling_mad or hampel",
    "dask": "pass its values and the axis, as in (x.compute(), window, axis=0), or a Dask "
    "array to rolling_median, rolling_mad, rolling_quantile or hampel for a lazy result",
}


def _refuse_unsupported(x: Any, name: str) -> None:
    # By the type's module, as _pandas tells pandas objects: neither package is imported.
    package = type(x).__module__.partition(".")[0]
    if package in _REFUSED:
        raise TypeError(
            f"{name} is a {package} {type(x).__name__}, which is not supported; {_REFUSED[package]}"
        )


def _values(x: Any, name: str) -> np.ndarray:
    """x as an array in a precision rollmid computes in: float64 and float32 as they are (in
    native byte order), other real numbers as float64."""
    _refuse_unsupported(x, name)
    x = np.asarray(x)
    native = x.dtype.newbyteorder("=")
    if native in (np.float64, np.float32):
        # The module reads native numbers: swapped bytes are converted once, values unchanged.
        return x if x.dtype.isnative else np.asarray(x.astype(native))
    if native.kind in "biu" or native == np.float16:
        return np.asarray(x.astype(np.float64))
    raise TypeError(
        f"{name} must hold real numbers (float64, float32, integers or booleans), not {x.dtype}"
    )


def _like(x: Any, pd: Any, out: Any) -> Result:
    if pd is None:
        result: Result = out
    elif isinstance(x, pd.Series):
        result = pd.Series(out, index=x.index, name=x.name, copy=False)
    else:
        result = pd.DataFrame(out, index=x.index, columns=x.columns, copy=False)
    return result


def _rolling(
    x: Any,
    window: Any,
    axis: Any,
    words: tuple[str, ...],
    workers: Any,
    n_out: int,
    raise_nan: bool = False,
    min_periods: Any = None,
    run: Any = None,
    quantiles: tuple[np.ndarray, str] | None = None,
) -> tuple[Any, tuple[Any, ...]]:
    """pandas (or None) and the rollmid outputs of x, in x's shape; run(values, k, axis, workers,
    least, options) makes a call other than rollmid_run's (yx._quantile's), and quantiles
    (q, interpolation) says which for a lazy x. A Dask array x gives lazy Dask arrays."""
    k = _window(window)
    least = _min_periods(min_periods, k)
    workers = resolve_jobs(workers, "workers")
    lazy = _labelled.lazy_data(x)
    if lazy is not None:  # a Dask array (or a Dask-backed DataArray's), rolled lazily
        from . import _dask_rolling

        axis = _axis(-1 if axis is None else axis, lazy.ndim)
        lazy_outs = _dask_rolling.lazy(lazy, k, axis, words, n_out, raise_nan, least, quantiles)
        return None, lazy_outs
    pd = _pandas(x)
    values = _values(x, "x")
    if axis is None:  # as DataFrame.rolling, down the index; scipy's last axis for the rest
        axis = 0 if pd is not None and isinstance(x, pd.DataFrame) else -1
    axis = _axis(axis, values.ndim)
    if raise_nan and np.isnan(values).any():
        raise ValueError("x contains NaN; use nan_policy 'propagate' or 'omit' for such data")
    # The engine takes an F-ordered array as it is: a C-ordered one is passed transposed.
    flip = values.flags.c_contiguous and not values.flags.f_contiguous
    if flip:
        values, axis = values.T, values.ndim - 1 - axis
    options = _rules.decode_rollmid(k, words).options()
    outs: tuple[np.ndarray, ...]
    if run is not None:
        outs = run(values, k, axis, workers, least, options)
    else:
        outs = _yx.rollmid_run(values, k, axis=axis, nargout=n_out, workers=workers, **options)
        if least:
            _yx.rollmid_keep_enough(
                values, k, list(outs), axis=axis, min_count=least, workers=workers, **options
            )
    if flip:  # back to x's axes; those past them (yx._quantile's q) stay last
        back = tuple(range(values.ndim))[::-1]
        outs = tuple(o.transpose(back + tuple(range(values.ndim, o.ndim))) for o in outs)
    return pd, outs


def refuse_lazy_span(x: Any) -> None:
    """A time-span window over lazy data is refused: its windows are known only from the times,
    which the pieces of a Dask array do not carry."""
    if _labelled.lazy_data(x) is not None:
        raise NotImplementedError(
            "time-span windows are not computed on Dask arrays; compute x first (x.compute()) "
            "or use a count window"
        )


def _words(align: Any, nan_policy: Any, pad: Any) -> tuple[str, ...]:
    # None: the defaults of a count window (a time span has pandas' own, in _timewindow).
    words: tuple[str, ...] = (
        (_choice("align", "center" if align is None else align, ALIGN),)
        + _choice("nan_policy", "propagate" if nan_policy is None else nan_policy, NAN_POLICY)
        + _choice("pad", pad, PAD)
    )
    return words


# ---------------------------------------------------------------------------------------------
# The functions

# The parameters the two rolling functions share, in both their docstrings.
_COMMON = """
    Parameters
    ----------
    x : array_like, pandas, xarray or polars Series, DataFrame, DataArray or Dataset
        The data. float64 and float32 are computed in their own precision, in either byte
        order (the result is in the native one); integers, booleans and float16 as float64.
        A Dask array gives a lazy Dask array (as yx.dask's function of the same name) and a
        DataArray backed by Dask a lazy DataArray, equal bit for bit to the call on the
        computed values (a time span is refused for them: NotImplementedError); a Dataset
        rolls its data variables that have `dim` and keeps the others. A polars LazyFrame is
        refused (TypeError): collect it, or pass its values and the axis to roll along.
    window : int, str, timedelta or pandas offset
        The window length, a positive integer below 2**32; it may exceed the length of the
        axis, at the cost of the axis alone, except with pad='zeros', whose zeros take
        memory in proportion to the window. Or a time span, as pandas' rolling over a
        datetime index takes it: a fixed-frequency offset string such as "5min", a
        pandas.Timedelta, datetime.timedelta, numpy.timedelta64 or offset; the window of a
        position then holds the values whose time is within the span before it (see
        `closed` and `times`), with pandas' defaults align='right' and nan_policy='omit'.
    axis : int or None, optional
        The axis along which the window moves (negative counts from the end). None, the
        default, is the last axis, and for a DataFrame its index (axis 0, down each column,
        as ``DataFrame.rolling``); an axis of a DataFrame is one of ``x.to_numpy()``, so
        ``axis=1`` moves along each row. A polars DataFrame is as a pandas one.
    dim : str, optional
        For an xarray object only: the dimension the window moves along, instead of `axis`
        (giving both is a ValueError). None is the first dimension of a DataArray, the only
        one of a Dataset. Where xarray's ``rolling(dim=window, center=True)`` and polars'
        ``rolling_*(window_size=window, center=True)`` have full windows, the values are
        theirs (polars' median of an even count may differ in the last place: it
        interpolates between the middle two); they give NaN (null) at the ends, where
        windows are cut here (their ``min_periods=1``, ``min_samples=1``). xarray leaves NaN
        out of a window, as nan_policy='omit'; polars leaves its nulls out (they come here as
        NaN) but orders NaN above every number.
    align : {'center', 'left', 'right'}, optional
        Where the window sits: centred on the position as pandas' ``rolling(center=True)``
        (an even window has one position more before than after it), starting at the
        position ('left'), or ending there ('right', pandas' default). None, the default,
        is 'center' for a count and 'right' for a time span, which takes 'left' for none.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        'propagate': a window holding a NaN gives NaN; 'omit': NaNs are left out of each
        window (a window of NaNs only gives NaN), as pandas' ``rolling(..., min_periods=1)``
        (which also leaves out infinities; here they are values); 'raise': a NaN in x raises
        ValueError. None, the default, is 'propagate' for a count and 'omit' for a time
        span, as pandas does.
    pad : {'shrink', 'zeros'}, optional
        Windows that run past the ends: cut to the values there ('shrink'), or filled with
        zeros ('zeros', for a count only).
    min_periods : int or None, optional
        The fewest values other than NaN a window needs (pandas' ``min_periods``), from 0 to
        `window`: a window with fewer gives NaN (zeros of pad='zeros' count as values). None,
        the default, asks for none for a count and for 1 for a time span (pandas' default
        there; any count from 0 up for a span). pandas' default for a count is the window, and
        ``align='right', min_periods=window`` gives pandas' ``rolling(window)`` values
        (pandas also leaves out infinities; here they are values).
    workers : int, optional
        Threads that compute parts of the call at once, at most the cores the process may
        run on (and the limit of ``yx.thread_limit``); -1 for all of them, -2 for all but
        one, and so on. The values do not depend on it."""


@_labelled.labelled
def rolling_median(
    x: ArrayLike,
    window: Any,
    axis: int | None = None,
    *,
    align: str | None = None,
    nan_policy: str | None = None,
    pad: str = "shrink",
    min_periods: int | None = None,
    workers: int = 1,
    closed: str | None = None,
    times: ArrayLike | None = None,
) -> Result:
    if _timewindow.is_span(window, closed, times):
        refuse_lazy_span(x)
        pd, (median,) = _timewindow.rolling(
            x, window, axis, align, nan_policy, pad, closed, times, workers, 1, min_periods
        )
        return _like(x, pd, median)
    words = _words(align, nan_policy, pad)
    pd, (median,) = _rolling(x, window, axis, words, workers, 1, nan_policy == "raise", min_periods)
    return _like(x, pd, median)


@_labelled.labelled
def rolling_mad(
    x: ArrayLike,
    window: Any,
    axis: int | None = None,
    *,
    align: str | None = None,
    nan_policy: str | None = None,
    pad: str = "shrink",
    min_periods: int | None = None,
    workers: int = 1,
    closed: str | None = None,
    times: ArrayLike | None = None,
    scale: float | str = 1.0,
) -> Result:
    scale = _scale(scale)
    if _timewindow.is_span(window, closed, times):
        refuse_lazy_span(x)
        pd, (_, mad) = _timewindow.rolling(
            x, window, axis, align, nan_policy, pad, closed, times, workers, 2, min_periods
        )
    else:
        words = _words(align, nan_policy, pad)
        pd, (_, mad) = _rolling(
            x, window, axis, words, workers, 2, nan_policy == "raise", min_periods
        )
    if scale != 1.0:
        mad /= scale  # in the precision of x, as numpy divides a float32 array by a number
    return _like(x, pd, mad)


rolling_median.__doc__ = (
    """Moving median along one axis.

    The median of each window of `window` consecutive values along `axis`: pandas'
    ``rolling(window).median()`` and scipy's median filters, computed by rollmid.
"""
    + _COMMON
    + _timewindow.DOC
    + """

    Returns
    -------
    ndarray, or x's kind of Series, DataFrame, DataArray or Dataset
        The medians, of x's shape and floating dtype, with x's index and columns (pandas),
        names (polars), or dims, coords, attrs and name (xarray).

    Raises
    ------
    TypeError
        x does not hold real numbers or is a polars LazyFrame or another object of xarray,
        polars or Dask than those above; window, min_periods or workers is not an integer;
        axis is neither an integer nor None; dim is given for an x that is not an xarray
        object.
    ValueError
        An unknown align, nan_policy or pad; window below 1 or not below 2**32; min_periods outside
        0 to window (a count; 0 to the length for a time span); workers is 0; a NaN in x with
        nan_policy 'raise' (for a lazy x, when computed); axis out of range (numpy's AxisError);
        both axis and dim, or a dim that x does not have. For a time span: one of no fixed frequency
        or below zero, times that are not monotonic or hold NaT, no times, align='left' or
        pad='zeros'; closed or times with a count.

    See Also
    --------
    rolling_mad : the median absolute deviation of the same windows.
    move_median : bottleneck's move_median.
    yx.rollmid : the module call this makes.

    Examples
    --------
    >>> import numpy as np, yx
    >>> x = np.array([1.0, 5.0, 2.0, 8.0, 3.0])
    >>> yx.rolling_median(x, 3)
    array([3. , 2. , 5. , 3. , 5.5])
    >>> yx.rolling_median(x, 3, align="right")
    array([1., 3., 2., 5., 3.])
    >>> yx.rolling_median([1.0, np.nan, 3.0, 4.0], 2, nan_policy="omit")
    array([1. , 1. , 3. , 3.5])
    >>> yx.rolling_median(np.arange(6.0).reshape(2, 3), 3, axis=0, pad="zeros")
    array([[0., 1., 2.],
           [0., 1., 2.]])
    >>> import pandas as pd
    >>> times = pd.to_datetime(["2024-01-01 00:00:00", "2024-01-01 00:00:30",
    ...                         "2024-01-01 00:02:00", "2024-01-01 00:02:10"])
    >>> yx.rolling_median(pd.Series([1.0, 5.0, 2.0, 8.0], index=times), "1min").tolist()
    [1.0, 3.0, 2.0, 5.0]
"""
)

rolling_mad.__doc__ = (
    """Moving median absolute deviation along one axis.

    For each window of `window` consecutive values along `axis`, the median of the absolute
    differences of its values from their median, divided by `scale`: as
    ``scipy.stats.median_abs_deviation`` of that window, computed by rollmid.
"""
    + _COMMON
    + _timewindow.DOC
    + """
    scale : float or 'normal', optional
        The deviation is divided by it (in x's precision). 'normal' is the 0.75 quantile of
        the standard normal distribution, about 0.67449, which makes the deviation of normal
        data estimate its standard deviation (scipy's scale='normal').

    Returns
    -------
    ndarray, or x's kind of Series, DataFrame, DataArray or Dataset
        The deviations, of x's shape and floating dtype, with x's index and columns (pandas),
        names (polars), or dims, coords, attrs and name (xarray).

    Raises
    ------
    TypeError
        x does not hold real numbers or is a polars LazyFrame or another object of xarray,
        polars or Dask than those above; window, min_periods or workers is not an integer; axis is
        neither an integer nor None; dim is given for an x that is not an xarray object; scale
        is neither a number nor a str.
    ValueError
        An unknown align, nan_policy, pad or scale word; a scale that is not positive and
        finite; window below 1 or not below 2**32; min_periods outside 0 to window; workers
        is 0; a NaN in x with nan_policy 'raise' (for a lazy x, when
        computed); axis out of range (numpy's AxisError); both axis and dim, or a dim that x
        does not have. For a time span: as for rolling_median.

    See Also
    --------
    rolling_median : the medians of the same windows.
    yx.rollmid : the module call this makes (its second output).

    Examples
    --------
    >>> import numpy as np, yx
    >>> x = np.array([1.0, 5.0, 2.0, 8.0, 3.0])
    >>> yx.rolling_mad(x, 3)
    array([2. , 1. , 3. , 1. , 2.5])
    >>> np.round(yx.rolling_mad(x, 3, scale="normal"), 4)
    array([2.9652, 1.4826, 4.4478, 1.4826, 3.7065])
"""
)


def move_median(
    a: ArrayLike, window: int, min_count: int | None = None, axis: int = -1
) -> np.ndarray:
    """Moving median along one axis, as bottleneck's move_median.

    The window ends at each position (it holds the position and the ``window - 1`` before it);
    NaNs are left out of it, and a position whose window holds fewer than `min_count` values
    other than NaN is NaN.

    Parameters
    ----------
    a : array_like
        The data, at least 1-D. float64 and float32 are computed in their own precision, in
        either byte order (the result is in the native one); integers, booleans and float16
        as float64 (bottleneck keeps float16). xarray and polars objects and Dask arrays are
        refused (TypeError): pass their values and the axis.
    window : int
        The window length, from 1 to the length of the axis.
    min_count : int, optional
        The fewest values other than NaN a window needs, from 1 to `window`; None for
        `window`, so the first ``window - 1`` positions are NaN.
    axis : int, optional
        The axis along which the window moves (negative counts from the end).

    Returns
    -------
    ndarray
        The medians, of a's shape and floating dtype.

    Raises
    ------
    TypeError
        a does not hold real numbers or is an xarray, polars or Dask object; window,
        min_count or axis is not an integer.
    ValueError
        a is 0-d; window outside 1 to the length of the axis; min_count outside 1 to window;
        axis out of range (numpy's AxisError).

    See Also
    --------
    rolling_median : with align='right' and nan_policy='omit' the same medians, for every
        position.

    Examples
    --------
    >>> import numpy as np, yx
    >>> yx.move_median(np.array([1.0, 5.0, 2.0, 8.0, 3.0]), 3)
    array([nan, nan,  2.,  5.,  3.])
    >>> yx.move_median(np.array([1.0, np.nan, 2.0, 8.0]), 2, min_count=1)
    array([1., 1., 2., 5.])
    """
    values = _values(a, "a")
    if values.ndim == 0:
        raise ValueError("a must be at least 1-D for a moving window")
    axis = _axis(axis, values.ndim)
    n = values.shape[axis]
    k = _integer(window, "window")
    if not 1 <= k <= n:
        raise ValueError(f"window must be from 1 to {n} (the length of axis {axis}), not {k}")
    least = k if min_count is None else _integer(min_count, "min_count")
    if not 1 <= least <= k:
        raise ValueError(f"min_count must be from 1 to window ({k}), not {least}")
    _, outs = _rolling(values, k, axis, ("initial", "omitnan"), 1, 1)
    median: np.ndarray = outs[0]
    if least == 1:
        return median  # a window of NaNs only is NaN already
    if np.isnan(values).any():
        median[_counts(values, k, axis) < least] = np.nan
    else:
        np.moveaxis(median, axis, -1)[..., : least - 1] = np.nan  # the windows cut at the start
    return median


def _counts(values: np.ndarray, k: int, axis: int) -> np.ndarray:
    """The number of values other than NaN in the window ending at each position."""
    counted = np.moveaxis(np.cumsum(~np.isnan(values), axis=axis, dtype=np.intp), axis, -1)
    counts = counted.copy()
    counts[..., k:] -= counted[..., :-k]
    moved: np.ndarray = np.moveaxis(counts, -1, axis)
    return moved
