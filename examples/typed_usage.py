"""yx in type-checked code: the results' types follow nargout and radius.

    python3 examples/typed_usage.py
    mypy --strict examples/typed_usage.py     (tests/run_all.sh checks it so)

One output comes back as an array and two as a pair, so each result below is used as what it
is without a cast or an isinstance check; mypy refuses the file if an overload gave a union.
"""

from typing import Any

import numpy as np
from numpy.typing import NDArray

import yx

Floats = NDArray[np.floating[Any]]


def nearest(points: NDArray[np.float64], queries: NDArray[np.float64], k: int) -> list[int]:
    """The 0-based row in `points` of each query's nearest point, of its k nearest."""
    _, I = yx.proxima(points, queries, "euc", k=k, nargout=2)
    best: NDArray[np.float64] = I[0]  # 1-based rows, as float64
    return [int(i) - 1 for i in best]


def within(points: NDArray[np.float64], query: NDArray[np.float64], radius: float) -> int:
    """How many points lie within `radius` of one query."""
    D = yx.proxima(points, query[None, :], "euc", radius=radius)
    # A list per query for a radius of 0 or more (a negative one is none: all pairs).
    assert isinstance(D, list)
    return D[0].size


def smooth(signal: NDArray[np.float64], k: int) -> tuple[Floats, Floats]:
    """The moving median of `signal` and its median absolute deviation."""
    median: Floats = yx.rollmid(signal, k, "omitnan")
    _, mad = yx.rollmid(signal, k, "omitnan", nargout=2)
    return median, mad


def main() -> None:
    rng = np.random.default_rng(0)
    points, queries = rng.random((50, 3)), rng.random((4, 3))
    D: Floats = yx.proxima(points, queries, "euc")  # all pairs: (50, 4)
    print("all pairs:", D.shape)
    print("nearest rows:", nearest(points, queries, 3))
    print("within 0.3 of the first query:", within(points, queries[0], 0.3))
    median, mad = smooth(np.sin(np.linspace(0, 6, 40)) + rng.normal(0, 0.1, 40), 5)
    print("median and deviation:", median.shape, mad.shape)
    outputs: tuple[Any, ...] = yx.call("rollmid", np.arange(5.0), 3.0, nargout=1)
    print("yx.call:", outputs[0])


if __name__ == "__main__":
    main()
