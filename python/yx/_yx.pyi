"""The compiled front (python/src/*.cpp): host arrays, module calls and the engines' tables.

Integer arguments take any object with __index__ (SupportsIndex), as pybind11 and the front's
own checks read them. Where a binding keeps float32 in float32, the outputs follow the input's
dtype (_Float); the overloads on nargout give the number of outputs.
"""

from collections.abc import Sequence
from typing import Any, Final, Literal, SupportsIndex, TypedDict, TypeVar, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

_Float = TypeVar("_Float", np.float32, np.float64)
_Floats = NDArray[np.floating[Any]]

# ---- front.cpp: module calls and the host

def call(module: str, inputs: tuple[object, ...], nargout: SupportsIndex) -> tuple[Any, ...]: ...
def host_memory() -> dict[str, int]: ...
def fail_malloc_ex(flag: bool) -> None: ...
def fail_calloc_after(n: SupportsIndex) -> None: ...
def add_module_folder(folder: str) -> None: ...
def module_search_path() -> list[str]: ...
def find_module(name: str) -> str: ...
def max_threads() -> int: ...
def set_max_threads(n: SupportsIndex) -> None: ...
def available_threads() -> int: ...

# rollmid's engine in the front's process; endpoint is a word or the positions after.
@overload
def rollmid_run(
    x: NDArray[_Float],
    k: SupportsIndex,
    *,
    axis: SupportsIndex = ...,
    endpoint: str | SupportsIndex = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    nargout: Literal[1] = ...,
    workers: SupportsIndex = ...,
) -> tuple[NDArray[_Float]]: ...
@overload
def rollmid_run(
    x: NDArray[_Float],
    k: SupportsIndex,
    *,
    axis: SupportsIndex = ...,
    endpoint: str | SupportsIndex = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    nargout: Literal[2],
    workers: SupportsIndex = ...,
) -> tuple[NDArray[_Float], NDArray[_Float]]: ...
@overload
def rollmid_run(
    x: ArrayLike,
    k: SupportsIndex,
    *,
    axis: SupportsIndex = ...,
    endpoint: str | SupportsIndex = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    nargout: SupportsIndex = ...,
    workers: SupportsIndex = ...,
) -> tuple[_Floats, ...]: ...
def rollmid_reach(
    s: SupportsIndex,
    e: SupportsIndex,
    n: SupportsIndex,
    k: SupportsIndex,
    *,
    endpoint: str | SupportsIndex = ...,
    nargout: SupportsIndex = ...,
) -> tuple[int, int]: ...
def rollmid_needs_start(
    piece: ArrayLike, k: SupportsIndex, *, nargout: SupportsIndex = ...
) -> bool: ...
@overload
def rollmid_piece(
    piece: NDArray[_Float],
    k: SupportsIndex,
    *,
    axis: SupportsIndex = ...,
    endpoint: str | SupportsIndex = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    nargout: Literal[1] = ...,
    lo: SupportsIndex,
    s: SupportsIndex,
    e: SupportsIndex,
    n: SupportsIndex,
    workers: SupportsIndex = ...,
) -> tuple[NDArray[_Float]]: ...
@overload
def rollmid_piece(
    piece: NDArray[_Float],
    k: SupportsIndex,
    *,
    axis: SupportsIndex = ...,
    endpoint: str | SupportsIndex = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    nargout: Literal[2],
    lo: SupportsIndex,
    s: SupportsIndex,
    e: SupportsIndex,
    n: SupportsIndex,
    workers: SupportsIndex = ...,
) -> tuple[NDArray[_Float], NDArray[_Float]]: ...
@overload
def rollmid_piece(
    piece: ArrayLike,
    k: SupportsIndex,
    *,
    axis: SupportsIndex = ...,
    endpoint: str | SupportsIndex = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    nargout: SupportsIndex = ...,
    lo: SupportsIndex,
    s: SupportsIndex,
    e: SupportsIndex,
    n: SupportsIndex,
    workers: SupportsIndex = ...,
) -> tuple[_Floats, ...]: ...

# ---- rows.cpp

def unit_rows(X: ArrayLike) -> NDArray[np.float64]: ...
def unit_rows_float32(X: ArrayLike) -> NDArray[np.float32]: ...

# ---- pairwise.cpp: each pair once

def proxima_condensed(code: str, X: _Floats, arg: object, out: _Floats) -> None: ...

# ---- engine_metrics.cpp: the engine-only codes

def engine_pairs(
    code: str, X: ArrayLike, Y: ArrayLike, arg: ArrayLike | None = ..., exponent: float = ...
) -> _Floats: ...
def engine_knn(
    code: str,
    X: ArrayLike,
    Y: ArrayLike,
    k: SupportsIndex,
    arg: ArrayLike | None = ...,
    exponent: float = ...,
    largest: bool = ...,
) -> tuple[_Floats, NDArray[np.int64]]: ...
def engine_radius(
    code: str,
    X: ArrayLike,
    Y: ArrayLike,
    radius: float,
    arg: ArrayLike | None = ...,
    exponent: float = ...,
) -> tuple[NDArray[np.int64], _Floats, NDArray[np.int64]]: ...

# ---- tables.cpp: the engine's tables and rules

class _MetricRow(TypedDict):
    code: str
    name: str
    aliases: tuple[str, ...]
    arg: Literal["exponent", "weights", "matrix"] | None
    distance: Literal["value", "root", "power"]
    prepare: tuple[Literal["truth", "rank", "centre", "unit"], ...]
    scipy_weighs: bool
    weighted: bool
    estimates: bool
    engine_only: bool
    weighted_code: str | None

def metric_table() -> tuple[_MetricRow, ...]: ...
def decode_k(k: float, nx: SupportsIndex) -> tuple[int, int]: ...

MAX_OUTPUT: Final[int]
MAX_INPUT: Final[int]

def error_catalogue() -> tuple[tuple[str, Literal["inputs", "memory", "host"]], ...]: ...

# ---- rolling_bindings.cpp: the rollmid families, time windows and quantiles

def rollmid_per_fiber(k: SupportsIndex, *, nargout: SupportsIndex = ...) -> bool: ...
def rollmid_start_matters(k: SupportsIndex, *, nargout: SupportsIndex = ...) -> bool: ...
def rollmid_words() -> tuple[tuple[str, ...], tuple[str, str]]: ...

rollmid_count_limit: Final[int]

def rollmid_default_dim(dims: Sequence[SupportsIndex]) -> int: ...

rollmid_closed_words: Final[tuple[str, ...]]

@overload
def rollmid_time_windows(
    x: NDArray[_Float],
    times: NDArray[np.int64],
    span: SupportsIndex,
    *,
    closed: str = ...,
    center: bool = ...,
    nargout: Literal[1] = ...,
    workers: SupportsIndex = ...,
    omitnan: bool = ...,
    min_periods: SupportsIndex = ...,
    name: str = ...,
) -> tuple[NDArray[_Float]]: ...
@overload
def rollmid_time_windows(
    x: NDArray[_Float],
    times: NDArray[np.int64],
    span: SupportsIndex,
    *,
    closed: str = ...,
    center: bool = ...,
    nargout: Literal[2],
    workers: SupportsIndex = ...,
    omitnan: bool = ...,
    min_periods: SupportsIndex = ...,
    name: str = ...,
) -> tuple[NDArray[_Float], NDArray[_Float]]: ...
@overload
def rollmid_time_windows(
    x: NDArray[Any],
    times: NDArray[Any],
    span: SupportsIndex,
    *,
    closed: str = ...,
    center: bool = ...,
    nargout: SupportsIndex = ...,
    workers: SupportsIndex = ...,
    omitnan: bool = ...,
    min_periods: SupportsIndex = ...,
    name: str = ...,
) -> tuple[_Floats, ...]: ...
@overload
def rollmid_time_quantiles(
    x: NDArray[_Float],
    times: NDArray[np.int64],
    span: SupportsIndex,
    q: Sequence[float] | NDArray[np.float64],
    *,
    closed: str = ...,
    center: bool = ...,
    interpolation: str = ...,
    workers: SupportsIndex = ...,
    omitnan: bool = ...,
    min_periods: SupportsIndex = ...,
    name: str = ...,
) -> NDArray[_Float]: ...
@overload
def rollmid_time_quantiles(
    x: NDArray[Any],
    times: NDArray[Any],
    span: SupportsIndex,
    q: Sequence[float] | NDArray[np.float64],
    *,
    closed: str = ...,
    center: bool = ...,
    interpolation: str = ...,
    workers: SupportsIndex = ...,
    omitnan: bool = ...,
    min_periods: SupportsIndex = ...,
    name: str = ...,
) -> _Floats: ...

rollmid_interpolations: Final[tuple[str, ...]]

# float32 stays float32, anything else is computed in float64.
@overload
def rollmid_quantile_run(
    x: NDArray[_Float],
    k: SupportsIndex,
    q: Sequence[float] | NDArray[np.float64],
    *,
    axis: SupportsIndex = ...,
    endpoint: str = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    interpolation: str = ...,
    min_count: SupportsIndex = ...,
    workers: SupportsIndex = ...,
    min_part: SupportsIndex = ...,
) -> NDArray[_Float]: ...
@overload
def rollmid_quantile_run(
    x: NDArray[Any],
    k: SupportsIndex,
    q: Sequence[float] | NDArray[np.float64],
    *,
    axis: SupportsIndex = ...,
    endpoint: str = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    interpolation: str = ...,
    min_count: SupportsIndex = ...,
    workers: SupportsIndex = ...,
    min_part: SupportsIndex = ...,
) -> _Floats: ...
def rollmid_keep_enough(
    x: NDArray[Any],
    k: SupportsIndex,
    outs: Sequence[_Floats],
    *,
    axis: SupportsIndex = ...,
    endpoint: str = ...,
    zeropad: bool = ...,
    omitnan: bool = ...,
    min_count: SupportsIndex = ...,
    workers: SupportsIndex = ...,
    min_part: SupportsIndex = ...,
) -> None: ...

# ---- reference.cpp: proxima's prepared references

class Reference:
    """Points prepared once for many exact nearest-K and radius searches."""

    def __init__(
        self, code: str, dtype: DTypeLike, d: SupportsIndex, arg: object = ...
    ) -> None: ...
    def add(self, points: _Floats) -> None: ...
    def add_prepared(self, points: _Floats, state: dict[str, NDArray[Any]]) -> None: ...
    def blocks(self) -> list[tuple[_Floats, dict[str, NDArray[Any]]]]: ...
    def search(
        self, queries: _Floats, k: SupportsIndex, largest: bool = ...
    ) -> tuple[_Floats, NDArray[np.int64]]: ...
    def range_search(
        self, queries: _Floats, radius: float
    ) -> tuple[NDArray[np.int64], _Floats, NDArray[np.int64]]: ...
    def reset(self) -> None: ...
    @property
    def ntotal(self) -> int: ...
    @property
    def d(self) -> int: ...
    @property
    def dtype(self) -> np.dtype[np.float32] | np.dtype[np.float64]: ...
    @property
    def code(self) -> str: ...

def set_reference_block_rows(rows: SupportsIndex) -> None: ...
def reference_block_rows() -> int: ...
def set_reference_ranges(ranges: SupportsIndex) -> None: ...
def reference_ranges() -> int: ...
