"""A pure-Python Reference with the engine's API, for builds whose engine has none yet.

It keeps the points it is given and answers each search with one stateless module call over all
of them, so its results are the module's own; it prepares nothing, and its speed is the
module's per-call speed. "ip" (plain inner products, largest first) is computed by NumPy.
"""

from typing import Any, Optional

import numpy as np

from . import _rules
from ._wrappers import proxima

__all__ = ["Reference"]

CODES = tuple(_rules.METRICS) + ("ip",)

# Each block's "prepared" arrays: stand-ins for the engine's, so that what stores and adopts
# blocks (yx.write_index, yx.read_index) handles arrays beside the points.
_STATE = ("sumsq",)


def _state(points: np.ndarray) -> dict[str, np.ndarray]:
    return {"sumsq": np.einsum("ij,ij->i", points, points)}


class Reference:
    """Points prepared once for many searches under one module code (see yx._index)."""

    def __init__(self, code: str, dtype: Any, d: int, arg: Any = None):
        if code not in CODES:
            raise ValueError(f"unknown code {code!r}; use one of {', '.join(CODES)}")
        self.dtype = np.dtype(dtype)
        if self.dtype not in (np.float32, np.float64):
            raise ValueError(f"dtype must be float32 or float64, not {self.dtype}")
        self.code, self.d, self._arg = code, int(d), arg
        self.reset()

    def reset(self) -> None:
        self._blocks: list[tuple[np.ndarray, dict[str, np.ndarray]]] = []
        self._all: Optional[np.ndarray] = None

    @property
    def ntotal(self) -> int:
        return sum(p.shape[0] for p, _ in self._blocks)

    def _check(self, points: np.ndarray, name: str) -> None:
        if not isinstance(points, np.ndarray) or points.ndim != 2 or points.shape[1] != self.d:
            raise ValueError(f"{name} must be an (n, {self.d}) array")
        if points.dtype != self.dtype or not points.flags.c_contiguous:
            raise ValueError(f"{name} must be C-contiguous {self.dtype}")

    def add(self, points: np.ndarray) -> None:
        self._check(points, "points")
        self._blocks.append((points, _state(points)))
        self._all = None

    def add_prepared(self, points: np.ndarray, state: dict[str, np.ndarray]) -> None:
        self._check(points, "points")
        if sorted(state) != list(_STATE) or any(
            a.shape != (points.shape[0],) or a.dtype != self.dtype for a in state.values()
        ):
            raise ValueError(f"state must hold {', '.join(_STATE)}, one per point")
        self._blocks.append((points, dict(state)))
        self._all = None

    def blocks(self) -> list[tuple[np.ndarray, dict[str, np.ndarray]]]:
        return list(self._blocks)

    def _points(self) -> np.ndarray:
        if self._all is None:
            parts = [p for p, _ in self._blocks]
            self._all = parts[0] if len(parts) == 1 else np.concatenate(parts)
        return self._all

    def _products(self, queries: np.ndarray) -> np.ndarray:
        return queries @ self._points().T

    def search(self, queries: np.ndarray, k: int, largest: bool = False):
        self._check(queries, "queries")
        if not 1 <= k <= self.ntotal:
            raise ValueError(f"k must be in [1, ntotal={self.ntotal}], not {k}")
        if self.code == "ip":
            S = self._products(queries)
            order = np.argsort(S if largest else -S, axis=1, kind="stable")[:, :k]
            return np.take_along_axis(S, order, 1), order.astype(np.int64)
        D, I = proxima(
            self._points(), queries, self.code, self._arg, -k if largest else k, nargout=2
        )
        return np.ascontiguousarray(D.T), (I.T - 1).astype(np.int64)

    def range_search(self, queries: np.ndarray, radius: float):
        self._check(queries, "queries")
        m = queries.shape[0]
        if m == 0 or self.ntotal == 0 or not (radius >= 0 or self.code == "ip"):
            empty = np.empty(0, np.int64)
            return np.zeros(m + 1, np.int64), np.empty(0, self.dtype), empty
        if self.code == "ip":
            S = self._products(queries)
            q, i = np.nonzero(S >= radius)
            d, key = S[q, i], -S[q, i]
        else:
            Dl, Il = proxima(self._points(), queries, self.code, self._arg, None, radius, nargout=2)
            counts = [x.size for x in Il]
            q = np.repeat(np.arange(m), counts)
            d = np.concatenate([x.ravel() for x in Dl]).astype(self.dtype, copy=False)
            i = np.concatenate([x.ravel() for x in Il]).astype(np.int64) - 1
            key = d
        order = np.lexsort((i, key, q))
        lims = np.zeros(m + 1, np.int64)
        np.cumsum(np.bincount(q, minlength=m), out=lims[1:])
        return lims, d[order], i[order].astype(np.int64)
