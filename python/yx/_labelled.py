"""xarray and polars objects in the rolling functions: values out, labels back on.

A DataArray is rolled along a named dimension (`dim`, its first one by default, as a pandas
index) and comes back with its dims, coords, attrs and name; a Dataset rolls each data variable
that has that dimension and keeps the others, as xarray's own rolling does. A polars Series or
DataFrame rolls down its columns and comes back as one, with the same names.

A DataArray backed by Dask stays lazy: its array is rolled by yx._dask_rolling, whose pieces
give the single call's values bit for bit, signs of zero included.

The pandas objects are handled by the functions themselves (yx._rolling._like).
"""

from __future__ import annotations

import functools
import inspect
import sys
from typing import Any, Callable, NamedTuple

import numpy as np

__all__ = ["labelled", "Lazy", "lazy_data"]


class Lazy(NamedTuple):
    """The Dask array of a DataArray, handed to the rolling functions to be rolled lazily."""

    data: Any

    @property
    def ndim(self) -> int:
        return int(self.data.ndim)


def _module(x: Any, package: str, *names: str) -> Any:
    """The package when x is one of its classes `names`, else None; never imported for it."""
    mod = sys.modules.get(package)
    if mod is None or not isinstance(x, tuple(getattr(mod, n) for n in names)):
        return None
    return mod


def _is_dask(data: Any) -> bool:
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(data, da.Array)


def labelled(
    func: Callable[..., Any] | None = None,
    *,
    kept: Callable[[Any], Any] | None = None,
    extra: tuple[str, str] | None = None,
) -> Callable[..., Any]:
    """Decorate a rolling function f(x, ..., axis=...) so that it takes xarray and polars
    objects (and the keyword `dim`) and gives its outputs back in x's kind. x is its first
    parameter, whatever its name; its outputs (an array or a tuple of them) have x's shape.

    `kept` gives the outputs of a Dataset variable that lacks the dimension (the variable
    itself by default). `extra` (a dimension name, a parameter name) says that a sequence
    passed for that parameter adds a last axis: a DataArray gets it as that dimension, with
    the sequence as its coordinate; a polars object has no place for it (ValueError).
    """
    if func is None:
        return functools.partial(labelled, kept=kept, extra=extra)
    sig = inspect.signature(func)
    params = list(sig.parameters.values())
    name = params[0].name
    first_kw = next((i for i, p in enumerate(params) if p.kind is p.KEYWORD_ONLY), len(params))
    dim_param = inspect.Parameter("dim", inspect.Parameter.KEYWORD_ONLY, default=None)
    dim_param = dim_param.replace(annotation="str | None")

    @functools.wraps(func)
    def wrapper(*args: Any, dim: Any = None, **kwargs: Any) -> Any:
        x = args[0] if args else kwargs.get(name)
        package = type(x).__module__.partition(".")[0]
        if package not in ("xarray", "polars"):
            if dim is not None:
                raise TypeError(
                    f"dim names a dimension of an xarray object; x is a {type(x).__name__}: "
                    "use axis"
                )
            return func(*args, **kwargs)
        bound = sig.bind(*args, **kwargs)
        last = None
        if extra is not None and np.ndim(bound.arguments.get(extra[1], 0)) > 0:
            last = (extra[0], np.asarray(bound.arguments[extra[1]], dtype=np.float64))
        return _dispatch(func, bound, x, dim, kept or (lambda v: v), last)

    wrapper.__signature__ = sig.replace(  # type: ignore[attr-defined]
        parameters=params[:first_kw] + [dim_param] + params[first_kw:]
    )
    return wrapper


def _dispatch(
    func: Callable[..., Any],
    bound: inspect.BoundArguments,
    x: Any,
    dim: Any,
    kept: Callable[[Any], Any],
    last: tuple[str, np.ndarray] | None,
) -> Any:
    xr = _module(x, "xarray", "DataArray", "Dataset")
    if xr is not None:
        if isinstance(x, xr.Dataset):
            return _dataset(func, bound, x, dim, kept, last)
        return _dataarray(func, bound, x, dim, last)
    pl = _module(x, "polars", "Series", "DataFrame")
    if pl is not None:
        if dim is not None:
            raise TypeError("dim names a dimension of an xarray object; a polars one takes axis")
        if last is not None:
            raise ValueError(
                f"a sequence of {last[0]} values has no place in a polars object: pass one "
                "per call, or the values (x.to_numpy())"
            )
        return _polars(func, bound, x, pl)
    return func(*bound.args, **bound.kwargs)  # refused there, with the way to pass it


def _call(func: Callable[..., Any], bound: inspect.BoundArguments, values: Any, axis: Any) -> Any:
    # A copy: each variable of a Dataset starts from the caller's arguments.
    call = bound.signature.bind_partial()
    call.arguments.update(bound.arguments, axis=axis)
    call.arguments[next(iter(call.signature.parameters))] = values
    return func(*call.args, **call.kwargs)


def _each(out: Any, wrap: Callable[[Any], Any]) -> Any:
    return tuple(wrap(o) for o in out) if isinstance(out, tuple) else wrap(out)


def _dataarray(
    func: Callable[..., Any],
    bound: inspect.BoundArguments,
    x: Any,
    dim: Any,
    last: tuple[str, np.ndarray] | None = None,
) -> Any:
    axis = bound.arguments.get("axis")
    if dim is not None:
        if axis is not None:
            raise ValueError("cannot supply both 'axis' and 'dim' arguments")  # as xarray says
        if not isinstance(dim, str):
            raise TypeError(f"dim must be the name of one dimension, not {type(dim).__name__}")
        axis = x.get_axis_num(dim)  # xarray's ValueError for a name it does not have
    elif axis is None:
        axis = 0  # the first dimension, as a pandas index
    values = Lazy(x.data) if _is_dask(x.data) else x.values
    out = _call(func, bound, values, axis)
    return _each(out, lambda o: _like(x, o, last))


def _like(x: Any, values: Any, last: tuple[str, np.ndarray] | None = None) -> Any:
    # A shallow copy keeps x's coords and indexes as they are (building a DataArray anew
    # rebuilds its indexes, which costs as much as a short rolling call); attrs are copied.
    if last is not None:  # the last axis a new dimension, the values given its coordinate
        x = x.expand_dims({last[0]: last[1]}, axis=-1)
    out = x.copy(deep=False, data=values)
    out.encoding = {}  # how to store x's values (scale, dtype), not these
    return out


def _dataset(
    func: Callable[..., Any],
    bound: inspect.BoundArguments,
    x: Any,
    dim: Any,
    kept: Callable[[Any], Any],
    last: tuple[str, np.ndarray] | None,
) -> Any:
    if bound.arguments.get("axis") is not None:
        raise ValueError(
            "a Dataset's variables have axes of their own: name the dimension with dim"
        )
    dims = tuple(x.sizes)
    if dim is None:
        if len(dims) != 1:
            raise ValueError(f"name the dimension to roll along with dim, one of {dims}")
        dim = dims[0]
    if dim not in dims:
        raise ValueError(f"{dim!r} not found in Dataset dimensions {dims}")
    outs = {
        name: _dataarray(func, bound, var, dim, last) if dim in var.dims else kept(var)
        for name, var in x.data_vars.items()
    }
    if not isinstance(next(iter(outs.values()), None), tuple):
        return x.assign(outs)
    n = len(next(iter(outs.values())))
    return tuple(x.assign({name: o[i] for name, o in outs.items()}) for i in range(n))


def _polars(func: Callable[..., Any], bound: inspect.BoundArguments, x: Any, pl: Any) -> Any:
    if isinstance(x, pl.Series):
        out = _call(func, bound, x.to_numpy(), bound.arguments.get("axis"))
        return _each(out, lambda o: pl.Series(x.name, o))
    axis = bound.arguments.get("axis")
    out = _call(func, bound, x.to_numpy(), 0 if axis is None else axis)  # down the columns
    return _each(out, lambda o: pl.from_numpy(o.T, schema=x.columns, orient="col"))


# ---------------------------------------------------------------------------------------------
# Dask


def lazy_data(x: Any) -> Any:
    """The Dask array of x, a Dask array or a Dask-backed DataArray's Lazy, else None."""
    if isinstance(x, Lazy):
        return x.data
    return x if _is_dask(x) else None
