"""yx: call the host's compute modules from Python with NumPy arrays.

    >>> import numpy as np, yx
    >>> D = yx.proxima(np.random.rand(5, 3), np.random.rand(4, 3), "euc")   # 5-by-4
    >>> M = yx.rollmid(np.random.rand(100), 7, "zeropad")

The functions people know from scipy, scikit-learn, bottleneck and pandas, on the modules:
`cdist` (scipy.spatial.distance.cdist), `NearestNeighbors` and `KNeighborsClassifier`
(scikit-learn estimators, with scikit-learn installed), `IndexFlat` with `write_index` and
`read_index` (faiss's exact flat index and its files), `rolling_median` and `rolling_mad`
(pandas-style rolling windows, several threads with `workers`; xarray and polars objects too),
`move_median` (bottleneck's), `rolling_quantile` and `move_quantile` the same for quantiles, and
`hampel` (outliers against the rolling median and deviation).
`thread_limit`, `get_num_threads` and `set_num_threads` cap the host's worker threads, as does
threadpoolctl.

`call` is the general entry: it converts its inputs to host arrays, runs a module by name (or by
path) and converts the outputs back; `proxima` and `rollmid` wrap the two compute modules in
their own conventions, and `prepare_points` readies points for proxima's cosine family. Errors
from the host or a module raise `HostError` (`HostValueError`, also a ValueError, for a refused
input; `HostMemoryError`, also a MemoryError, when memory runs out).

Conversions into a module::

    ndarray float64 / float32            double / single array
    ndarray complex128 / complex64       double / single array with an imaginary part
    ndarray bool                         logical array
    ndarray int8 ... uint64              the integer class of that width and sign
    int, float                           1-by-1 double (complex: 1-by-1 complex double)
    bool                                 1-by-1 logical
    str                                  1-by-n char (UTF-16)
    None                                 0-by-0 double
    list, tuple                          1-by-n cell of the converted elements
    scipy.sparse matrix or array         double (or complex double) with the sparse marker

An ndarray keeps its shape as the host dims: a 1-D array of n elements is 1-by-n, a 0-d array
1-by-1, and trailing sizes of 1 beyond the second are dropped. A Fortran-ordered (column-major)
array goes in without a copy; any other layout is copied to column-major first. Modules never
write their inputs. Other objects (object or string dtypes, dicts, ...) and arrays with a size of
2**32 or more, or with 2**32 or more elements, raise TypeError or ValueError before any module
runs.

Conversions out of a module::

    numeric array    ndarray in Fortran order with the host dims (at least 2-D); the module's
                     data block becomes the ndarray's memory, so nothing is copied (a complex
                     array is combined from its two parts into one new block)
    logical          bool ndarray
    sparse marker    scipy.sparse.csc_array
    char             str (a char matrix of several rows: a list of its rows)
    cell             list of the converted elements in column-major order
    empty slot       None (as is an element never stored into a cell)
"""

import os as _os
from typing import Any as _Any

from . import _yx
from ._distance import cdist
from ._errors import HostError, HostMemoryError, HostValueError
from ._hampel import hampel
from ._index import IndexFlat, IndexFlatIP, IndexFlatL2, read_index, write_index
from ._pairwise import (
    pairwise_distances,
    pairwise_distances_argmin,
    pairwise_distances_argmin_min,
    pairwise_distances_chunked,
    pdist,
    squareform,
)
from ._quantile import move_quantile, rolling_quantile
from ._rolling import move_median, rolling_mad, rolling_median
from ._rules import prepare_points
from ._threads import get_num_threads, set_num_threads, thread_limit
from ._version import __version__ as __version__
from ._wrappers import proxima, rollmid

# The fault hooks fail_malloc_ex and fail_calloc_after are for the package's own tests: reachable
# as yx.fail_malloc_ex, but not part of the public names.
__all__ = [
    "call",
    "proxima",
    "rollmid",
    "prepare_points",
    "HostError",
    "HostValueError",
    "HostMemoryError",
    "host_memory",
    "module_search_path",
    "find_module",
    "cdist",
    "pdist",
    "squareform",
    "pairwise_distances",
    "pairwise_distances_chunked",
    "pairwise_distances_argmin",
    "pairwise_distances_argmin_min",
    "NearestNeighbors",
    "KNeighborsClassifier",
    "KNeighborsRegressor",
    "RadiusNeighborsClassifier",
    "RadiusNeighborsRegressor",
    "KNeighborsTransformer",
    "RadiusNeighborsTransformer",
    "IndexFlat",
    "IndexFlatL2",
    "IndexFlatIP",
    "write_index",
    "read_index",
    "rolling_median",
    "rolling_mad",
    "rolling_quantile",
    "move_median",
    "move_quantile",
    "hampel",
    "get_num_threads",
    "set_num_threads",
    "thread_limit",
]

# The estimators need scikit-learn, an optional dependency: they are imported when first named.
_LAZY = {"NearestNeighbors": "_neighbors", "KNeighborsClassifier": "_neighbors"}
_LAZY.update(
    dict.fromkeys(
        [
            "KNeighborsRegressor",
            "RadiusNeighborsClassifier",
            "RadiusNeighborsRegressor",
            "KNeighborsTransformer",
            "RadiusNeighborsTransformer",
        ],
        "_neighbors_more",
    )
)


def __getattr__(name: str) -> _Any:
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'yx' has no attribute '{name}'")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


_yx.add_module_folder(_os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "modules"))


def call(module: "str | _os.PathLike[str]", *inputs: object, nargout: int = 1) -> tuple[_Any, ...]:
    """Run a host module and return its outputs.

    Parameters
    ----------
    module : str or os.PathLike
        A module name, looked up as NAME.so in the package's module folder and then in the
        folders of the environment variable YX_PATH (colon-separated); or a path to a module
        file (any str or path holding a '/').
    *inputs
        The module's inputs, converted as the package documentation describes.
    nargout : int
        The number of outputs requested (the module sees it as nlhs; 0 is allowed).

    Returns
    -------
    tuple
        The max(1, nargout) outputs: element i is output i+1, or None where the module left
        that output empty. With nargout=0 the first output still comes back.

    Raises
    ------
    HostError
        The module (or the host) reported an error, including a module that cannot be found or
        loaded ("yx:host:ModuleNotFound", "yx:host:ModuleLoadFailed") or has no entry point
        ("yx:host:NoEntryPoint"), and a C++ exception escaping the module. Everything the call
        created is released first.
    TypeError, ValueError
        An input cannot be converted; no module ran.

    Notes
    -----
    The GIL is released while the module runs, so calls from several threads run at once.
    """
    return _yx.call(_os.fspath(module), inputs, int(nargout))


def host_memory() -> dict[str, int]:
    """Live host memory, for leak checks.

    Returns a dict: 'blocks' (host memory blocks allocated by modules and not freed), 'arrays'
    (host arrays alive, not counting the ones whose data was handed to returned ndarrays),
    'reclaimed_blocks' and 'reclaimed_arrays' (totals of what the host released itself at the
    end of calls because a module left it behind).
    """
    return _yx.host_memory()


def fail_malloc_ex(flag: object) -> None:
    """Fault injection: while `flag` is true, the host's yxMallocEx returns null (out of memory)."""
    _yx.fail_malloc_ex(bool(flag))


def fail_calloc_after(n: int) -> None:
    """Fault injection: yxCalloc fails after `n` more successful requests (n < 0: never)."""
    _yx.fail_calloc_after(int(n))


def module_search_path() -> list[str]:
    """The folders searched for modules by name, in order."""
    return _yx.module_search_path()


def find_module(name: "str | _os.PathLike[str]") -> str:
    """The file a module name (or path) resolves to; HostError "yx:host:ModuleNotFound" if none."""
    return _yx.find_module(_os.fspath(name))
