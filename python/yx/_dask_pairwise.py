"""yx.cdist and the condensed all-pairs vector on Dask, block by block.

A distance depends on its pair alone, so the matrix is a block matrix of the in-memory
computation of yx.cdist, one block per (XA chunk, XB chunk), with the metric resolved once for
the whole data: seuclidean's variances and mahalanobis' inverse covariance, where they are not
given, are those of all the points, computed by one task on the whole data as yx.cdist
computes them. The cosine family (cosine, correlation, spearman) is the exception: its block is
one matrix product of the optimized BLAS, which rounds an element differently for other block
sizes, so those values agree with the single call to a few units in the last place.
"""

from __future__ import annotations

from typing import Any

import dask.array as da
import numpy as np
from dask.delayed import delayed

from . import _distance, _metrics, _plan

__all__ = ["cdist", "pdist"]

# The metrics whose default parameter is estimated from the points, with that parameter.
_FROM_DATA = {"seu": "V", "mah": "VI"}


def _points(X: Any, name: str) -> da.Array:
    if not isinstance(X, da.Array):
        values = _distance._numbers(X)
        X = da.from_array(values, chunks=("auto", -1), name=False)  # type: ignore[no-untyped-call]
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-dimensional array.")
    if any(np.isnan(c) for c in X.chunks[0]):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes()")
    out: da.Array = X.rechunk({1: -1})
    return out


def _block(a: np.ndarray, b: np.ndarray, found: _metrics.ModuleMetric) -> np.ndarray:
    """yx.cdist(a, b) with the metric resolved: the same module calls within one call's sizes
    and scipy's conventions where the module's differ."""
    A, B = found.points(a), found.points(b)
    D = np.empty((A.shape[0], B.shape[0]), found.dtype)
    for tile in _plan.calls("pairs", B.shape[0], A.shape[0], A.shape[1]):
        D[tile.queries, tile.references] = _distance._pairs(
            found, A[tile.queries], B[tile.references]
        )
    _distance._as_scipy(found, A, B, D)
    return D


def _resolve(metric: str, dtype: np.dtype, d: int, params: dict[str, Any], *data: Any) -> Any:
    return _metrics.module_metric(metric, dtype=dtype, d=d, data=data or None, **params)


def _metric(
    metric: str, dtype: np.dtype, d: int, params: dict[str, Any], data: tuple[da.Array, ...]
) -> Any:
    """The resolved metric, or a Delayed of it where its default parameter needs the data; the
    arguments are checked here either way (with a stand-in for that parameter)."""
    code = _metrics._lookup(metric)
    needed = _FROM_DATA.get(code)
    if needed is None or params[needed] is not None:
        return delayed(_resolve(metric, dtype, d, params), traverse=False)
    stand_in = np.ones(d) if needed == "V" else np.eye(d)
    _resolve(metric, dtype, d, {**params, needed: stand_in})
    return delayed(_resolve)(metric, dtype, d, params, *data)


def _checked(
    XA: Any, XB: Any, params: dict[str, Any], names: tuple[str, str] = ("XA", "XB")
) -> tuple[da.Array, da.Array, np.dtype]:
    XA, XB = _points(XA, names[0]), _points(XB, names[1])
    if XA.shape[1] != XB.shape[1]:
        raise ValueError("XA and XB must have the same number of columns (i.e. feature dimension.)")
    for name in ("w", "V", "VI"):
        if params[name] is not None:
            params[name] = _distance._numbers(params[name])
    # scipy promotes w with the points; V and VI are held to the same rule after them.
    _distance._require_real(XA, XB, *(() if params["w"] is None else (params["w"],)))
    for name in ("V", "VI"):
        if params[name] is not None:
            _distance._require_real(XA, XB, params[name])
    return XA, XB, _metrics.working_dtype(XA, XB)


def cdist(
    XA: Any,
    XB: Any,
    metric: str = "euclidean",
    *,
    p: float | None = None,
    w: Any = None,
    V: Any = None,
    VI: Any = None,
) -> da.Array:
    """Distance between each pair of the two collections of points, as a lazy Dask array.

    `yx.cdist` block by block: the arguments, values and dtype of ``yx.cdist(XA, XB, ...)``
    on the whole data, bit for bit (the cosine family to a few units in the last place: its
    blocks are matrix products of the optimized BLAS, which round by the product's size).

    Parameters
    ----------
    XA : dask.array.Array or array_like, shape (mA, n)
        Points, one per row; the row chunks of XA are the result's row blocks (a NumPy
        array is chunked by Dask's "auto"). The columns are taken as one chunk.
    XB : dask.array.Array or array_like, shape (mB, n)
        Points, one per row; its row chunks are the result's column blocks.
    metric : str
        A metric name of `yx.cdist`.
    p, w, V, VI : optional
        As for `yx.cdist`. V and VI default to the estimates from all the points of XA and
        XB, computed by one task on the whole data.

    Returns
    -------
    dask.array.Array, shape (mA, mB)
        The distances, chunked by XA's and XB's row chunks; float32 when both are float32.

    Raises
    ------
    ValueError, TypeError
        As `yx.cdist`, when the graph is built; a mahalanobis covariance that cannot be
        inverted when computed. ValueError for inputs of unknown chunk sizes.

    See Also
    --------
    yx.cdist : the in-memory call.
    pdist : the distances within one collection, condensed.

    Examples
    --------
    >>> import dask.array as da, numpy as np, yx.dask
    >>> XA = da.from_array(np.array([[0.0, 0.0], [3.0, 4.0]]), chunks=(1, 2))
    >>> yx.dask.cdist(XA, np.array([[0.0, 0.0]])).compute()
    array([[0.],
           [5.]])
    """
    params = {"p": p, "w": w, "V": V, "VI": VI}
    XA, XB, dtype = _checked(XA, XB, params)
    found = _metric(metric, dtype, XA.shape[1], params, (XA, XB))
    out: da.Array = da.blockwise(  # type: ignore[no-untyped-call]
        _block, "ij", XA, "ik", XB, "jk", found, None,
        concatenate=True, align_arrays=False, meta=np.empty((0, 0), dtype),
    )  # fmt: skip
    return out


def _condensed_rows(
    rows: np.ndarray, points: np.ndarray, first: np.ndarray, found: _metrics.ModuleMetric
) -> np.ndarray:
    """The condensed distances of rows first[0] onwards (each to the points after it)."""
    r0 = int(first[0])
    D = _block(rows, points[r0:], found)
    return D[np.triu_indices(D.shape[0], 1, D.shape[1])]


def pdist(
    X: Any,
    metric: str = "euclidean",
    *,
    p: float | None = None,
    w: Any = None,
    V: Any = None,
    VI: Any = None,
) -> da.Array:
    """Distances between the points of one collection, condensed, as a lazy Dask array.

    scipy.spatial.distance.pdist's layout: the distance of points i < j of the m points is
    element ``m * i + j - ((i + 2) * (i + 1)) // 2``. The values are those of
    ``yx.cdist(X, X, ...)`` above its diagonal, bit for bit (the cosine family to a few units
    in the last place, as for `cdist`).

    Parameters
    ----------
    X : dask.array.Array or array_like, shape (m, n)
        Points, one per row. Each row chunk gives one chunk of the result, its rows'
        distances to the points after them; each of its tasks holds all the points.
    metric : str
        A metric name of `yx.cdist`.
    p, w, V, VI : optional
        As for `yx.cdist`; V and VI default to the estimates from the points of X (scipy's
        pdist), computed by one task on the whole data.

    Returns
    -------
    dask.array.Array, shape (m * (m - 1) // 2,)
        The condensed distances, float32 when X is float32.

    Raises
    ------
    ValueError, TypeError
        As `yx.cdist`, when the graph is built (a singular mahalanobis covariance when
        computed); ValueError for X of unknown chunk sizes.

    See Also
    --------
    cdist : the distances between two collections.

    Examples
    --------
    >>> import numpy as np, yx.dask
    >>> yx.dask.pdist(np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 8.0]])).compute()
    array([ 5., 10.,  5.])
    """
    params = {"p": p, "w": w, "V": V, "VI": VI}
    X, _, dtype = _checked(X, X, params, ("X", "X"))
    found = _metric(metric, dtype, X.shape[1], params, (X,))
    m = X.shape[0]
    starts = np.cumsum((0,) + X.chunks[0][:-1]).astype(np.int64)
    # Rows s to s + c - 1 each pair with the m - 1 - r points after them.
    lengths = tuple(
        int(c * (m - 1) - c * (2 * s + c - 1) // 2) for s, c in zip(starts, X.chunks[0])
    )
    first = da.from_array(starts, chunks=1, name=False)  # type: ignore[no-untyped-call]
    out: da.Array = da.blockwise(  # type: ignore[no-untyped-call]
        _condensed_rows, "i", X, "ik", X, "jk", first, "i", found, None,
        concatenate=True, align_arrays=False, adjust_chunks={"i": lengths},
        meta=np.empty((0,), dtype),
    )  # fmt: skip
    return out
