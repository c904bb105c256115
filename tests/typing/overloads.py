"""The result types of the overloads, checked by mypy --strict (tests/run_all.sh's lint step);
never run. assert_type fails the check where an overload gives another type, Any included."""

from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import yx
from yx import _yx

Floats = NDArray[np.floating[Any]]
Output = Floats | list[Floats]
F32 = NDArray[np.float32]
F64 = NDArray[np.float64]


def wrappers(X: F64, n: int) -> None:
    assert_type(yx.proxima(X, X, "euc"), Floats)
    assert_type(yx.proxima(X, X, "euc", k=2), Floats)
    assert_type(yx.proxima(X, X, "euc", k=2, nargout=2), tuple[Floats, F64])
    assert_type(yx.proxima(X, X, "euc", radius=0.5), Output)
    assert_type(yx.proxima(X, X, "euc", radius=0.5, nargout=2), tuple[Output, Output])
    assert_type(yx.proxima(X, X, "euc", nargout=n), Output | tuple[Output, ...])
    assert_type(yx.rollmid(X, 3), Floats)
    assert_type(yx.rollmid(X, 3, "zeropad", dim=2, nargout=2), tuple[Floats, Floats])
    assert_type(yx.rollmid(X, 3, nargout=n), Floats | tuple[Floats | None, ...])
    assert_type(yx.call("rollmid", X, 3), tuple[Any, ...])


def bindings(x32: F32, x64: F64, t: NDArray[np.int64], n: int) -> None:
    assert_type(_yx.rollmid_run(x32, 3), tuple[F32])
    assert_type(_yx.rollmid_run(x64, 3, nargout=2), tuple[F64, F64])
    assert_type(_yx.rollmid_run(x64, 3, nargout=n), tuple[Floats, ...])
    assert_type(_yx.rollmid_piece(x32, 3, nargout=2, lo=0, s=0, e=5, n=5), tuple[F32, F32])
    assert_type(_yx.rollmid_time_windows(x64, t, 10), tuple[F64])
    assert_type(_yx.rollmid_time_windows(x32, t, 10, nargout=2), tuple[F32, F32])
    assert_type(_yx.rollmid_time_quantiles(x32, t, 10, [0.5]), F32)
    assert_type(_yx.rollmid_quantile_run(x32, 3, [0.5]), F32)
    assert_type(_yx.rollmid_quantile_run(x64, 3, [0.5]), F64)
    assert_type(_yx.rollmid_reach(0, 5, 10, 3), tuple[int, int])
    assert_type(_yx.metric_table()[0]["arg"], Literal["exponent", "weights", "matrix"] | None)
