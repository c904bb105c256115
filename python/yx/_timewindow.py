"""Rolling median and deviation over windows of a time span, as pandas'
``Series.rolling("5min", closed=..., center=...)`` forms them on a datetime index.

The times come from the index of a Series or DataFrame, or from ``times=`` for an array. pandas'
rules are the engine's (yx._yx.rollmid_time_windows): the window of each position, the order of
the times, which ends a window holds (closed) and centred windows. Here the arguments are read:
the span is pandas' own, in the unit of the times, and the defaults are pandas' for such
windows (a trailing window, NaN left out).
"""

from __future__ import annotations

import datetime
import math
import sys
from types import ModuleType
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _rolling, _yx
from ._optional import import_optional
from ._threads import _resolve as resolve_jobs

__all__ = ["is_span", "rolling"]

# Where a time window sits: pandas' center=False and center=True.
CENTER = {"right": False, "center": True}
CLOSED = {word: word for word in _yx.rollmid_closed_words}
OMIT_NAN = {"omit": True, "propagate": False, "raise": True}
# The units pandas keeps times in; other numpy units are read in seconds.
UNITS = ("s", "ms", "us", "ns")

DOC = """
    closed : {'right', 'left', 'both', 'neither'}, optional
        For a time-span window only: which ends of the span the window holds, as pandas'
        ``rolling(closed=...)``; None, the default, is 'right', (t - span, t].
    times : array_like of datetime64 or timedelta64, optional
        For a time-span window only: the time of each position along `axis`, monotonic
        (increasing or decreasing), without NaT. By default the index of a Series or
        DataFrame, which must then be a DatetimeIndex or TimedeltaIndex."""


def is_span(window: Any, closed: Any, times: Any) -> bool:
    """Whether window is a time span (a pandas offset string or object, a timedelta); closed
    and times belong to such windows alone."""
    pd = sys.modules.get("pandas")
    span = isinstance(window, (str, datetime.timedelta, np.timedelta64)) or (
        pd is not None and isinstance(window, pd.offsets.BaseOffset)
    )
    if not span:
        for name, value in (("closed", closed), ("times", times)):
            if value is not None:
                raise ValueError(f"{name} is for a time-span window only, not window={window!r}")
    return span


def _times(
    x: Any, pd: ModuleType, window: Any, times: Any, n: int, axis: int
) -> tuple[NDArray[Any], str]:
    """The times as datetime64 or timedelta64 in one of pandas' units, and their name."""
    if times is None:
        index = x.index if isinstance(x, (pd.Series, pd.DataFrame)) and axis == 0 else None
        if not isinstance(index, (pd.DatetimeIndex, pd.TimedeltaIndex)):
            # Without times the span has nothing to measure: as for any window of another type.
            raise TypeError(
                "window must be an integer, or a time span with times= or rolling down a "
                f"DatetimeIndex or TimedeltaIndex, not {type(window).__name__}"
            )
        values, name = index.to_numpy(), "index"
    else:
        values, name = np.asarray(times), "times"
        if values.dtype.kind not in "Mm":
            raise TypeError(f"times must hold datetime64 or timedelta64, not {values.dtype}")
        if values.ndim != 1 or len(values) != n:
            raise ValueError(
                f"times must be 1-D with one time per position ({n}), not {values.shape}"
            )
    # In one of pandas' units, native and without a multiple ([10ms] counts in tens).
    unit = np.datetime_data(values.dtype)[0]
    values = values.astype(f"{values.dtype.kind}8[{unit if unit in UNITS else 's'}]", copy=False)
    if np.isnat(values).any():
        raise ValueError(f"{name} values must not have NaT")
    return values, name


def _span(window: Any, pd: ModuleType, unit: str) -> int:
    """The window in units of the times, as pandas converts it."""
    try:
        freq = pd.tseries.frequencies.to_offset(
            pd.Timedelta(window) if isinstance(window, np.timedelta64) else window
        )
        nanos = freq.nanos
    except (TypeError, ValueError) as err:
        raise ValueError(
            f"passed window {window} is not compatible with a datetimelike index"
        ) from err
    if nanos < 0:
        raise ValueError(f"window must be a non-negative time span, not {window!r}")
    return int(pd.Timedelta(nanos).as_unit(unit)._value)


def rolling(
    x: Any,
    window: Any,
    axis: Any,
    align: Any,
    nan_policy: Any,
    pad: Any,
    closed: Any,
    times: Any,
    workers: Any,
    n_out: int,
    min_periods: Any = None,
    quantiles: tuple[NDArray[np.float64], str] | None = None,
) -> tuple[ModuleType | None, tuple[NDArray[np.floating[Any]], ...]]:
    """pandas (or None for an array) and the outputs of x, in x's shape: the median (and the
    deviation for n_out 2), or with quantiles (q, interpolation) the quantiles in a last axis
    of len(q)."""
    word = "right" if align is None else align
    _rolling._choice("align", word, _rolling.ALIGN)  # an unknown word is refused as for counts
    if word not in CENTER:
        raise ValueError(f"align must be 'right' or 'center' for a time-span window, not {word!r}")
    center = CENTER[word]
    policy = "omit" if nan_policy is None else nan_policy
    omitnan = _rolling._choice("nan_policy", policy, OMIT_NAN)
    if _rolling._choice("pad", pad, _rolling.PAD):
        raise ValueError("pad='zeros' is for a count window; a time-span window has no zeros")
    closed = _rolling._choice("closed", "right" if closed is None else closed, CLOSED)
    workers = resolve_jobs(workers, "workers")
    least = 1 if min_periods is None else _rolling._integer(min_periods, "min_periods")
    if least < 0:
        raise ValueError(f"min_periods must be 0 or more, not {least}")
    pd = import_optional("pandas", "pandas")
    labelled = isinstance(x, (pd.Series, pd.DataFrame))
    values = _rolling._values(x, "x")
    if values.ndim == 0:
        raise ValueError("x must be at least 1-D for a moving window")
    if axis is None:  # as DataFrame.rolling, down the index; the last axis for the rest
        axis = 0 if isinstance(x, pd.DataFrame) else -1
    axis = _rolling._axis(axis, values.ndim)
    n = values.shape[axis]
    stamps, name = _times(x, pd, window, times, n, axis)
    span = _span(window, pd, np.datetime_data(stamps.dtype)[0])
    if policy == "raise" and np.isnan(values).any():
        raise ValueError("x contains NaN; use nan_policy 'propagate' or 'omit' for such data")
    rows = np.moveaxis(values, axis, -1)
    shape = rows.shape
    rows = np.ascontiguousarray(rows.reshape(math.prod(shape[:-1]), n))
    args = dict(closed=closed, center=center, workers=workers, omitnan=omitnan, name=name)
    if quantiles is not None:
        q, how = quantiles
        out = _yx.rollmid_time_quantiles(
            rows, stamps.view(np.int64), span, q, interpolation=how, min_periods=least, **args
        )
        return (pd if labelled else None), (np.moveaxis(out.reshape(shape + (len(q),)), -2, axis),)
    outs = _yx.rollmid_time_windows(
        rows, stamps.view(np.int64), span, nargout=n_out, min_periods=least, **args
    )
    return (pd if labelled else None), tuple(np.moveaxis(o.reshape(shape), -1, axis) for o in outs)
