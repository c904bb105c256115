"""The compute modules on Dask: the same results as one call on one machine, computed in pieces.

    >>> import dask, dask.array as da, yx.dask
    >>> XA = da.random.random((1_000_000, 16), chunks=(250_000, 16))   # reference points, sharded
    >>> XB = da.random.random((20_000, 16), chunks=(5_000, 16))        # queries, in chunks
    >>> D, I = yx.dask.proxima(XA, XB, "euc", k=10, nargout=2)         # lazy (10, 20000) arrays
    >>> D, I = dask.compute(D, I)                                      # equal to yx.proxima(...)
    >>> M = yx.dask.rollmid(da.random.random(10**8, chunks=10**7), 101, "omitnan").compute()
    >>> Q = yx.dask.rolling_quantile(da.random.random((50, 10**6), chunks=(10, 10**5)), 101, 0.9)
    >>> C = yx.dask.cdist(XB, XB[:100], "cityblock")                     # lazy (20000, 100)

Every function takes NumPy or Dask arrays, builds a task graph and returns lazy Dask collections;
they run on whatever scheduler is active (the local threads by default, or a `distributed`
client). Every task is an ordinary `yx` call, so the workers need `yx` and its modules importable
(the same PYTHONPATH as the client). Arguments are checked on the client when the graph is built:
a call that the module refuses raises the same `yx.HostError` right away.

Contract: each computed output equals, bit for bit, the output of the single call with the same
arguments on the whole data. How that holds:

- All pairs: the distance of a pair depends on the pair alone, so the matrix is a block matrix
  of module calls, one per (reference chunk, query chunk).
- Nearest K: every reference chunk (a shard) returns its own K best of each query, with global
  row numbers; a merge orders each query's candidates by the module's record order. The module
  ranks on a ranking value r (sign times the metric's pair value) and hands back a distance; the
  merge can only see the distance. Per metric:

    * "cit", "che", "ham", "jac", "cos", "cor", "spe": the distance is the pair value itself, so
      sign * distance is r exactly: sorting the candidates on it, ties in shard order (ascending
      global row, as the shards are consecutive row ranges), is the module's order.
    * "euc", "seu", "mah": the distance is sqrt(v). The root is monotone, so distinct distances
      order like r, but equal roots can come from different v, which one call orders by v. Equal
      distances within one shard come in the shard's (correct) order; where equal distances from
      different shards meet at or before the K-th place, the query is re-ranked (below). "seu"
      with a negative weight can make v negative: its root is NaN although r is a number, so a
      query with any NaN candidate is re-ranked too.
    * "min": the distance is v**(1/p) by the power function, which orders like v only for a
      positive exponent and only as far as the power function is monotone: every query is
      re-ranked.

  Re-ranking: the merge lists the candidates of the queries in doubt, each shard hands over
  those rows, and one more module call per query on its candidates (in ascending global row
  order) ranks them with the module's own values and ties. The top K of the whole set lies
  among each query's candidates, so that call's top K is the single call's.
- Radius: the lists are ordered by the distance they hold (ties by row), so each query's shard
  lists are concatenated in shard order and sorted stably on the distance.
- The moving windows (rollmid and the rolling functions): the engine says which positions the
  windows of a block's positions read (yx._yx.rollmid_reach: the window's reach on each side,
  cut at the array's true ends and, for the long family, widened to whole blocks of K
  positions); the blocks are widened by Dask's overlap with the largest such reach (blocks
  smaller than it are merged with their neighbours first) and each task cuts its own piece
  out of its widened block, from which the engine computes the block's positions
  (rollmid_piece, or the quantile and fewest-values runs on the piece), exactly as the single
  call. A piece that rollmid_needs_start says must start at the fiber's start (the long
  family's deviation with a -0 in it) is taken from there instead, so where that may happen
  (rollmid_start_matters) each task is given every block along the axis, and they stay in
  memory until the tasks have run (yx._dask_rolling).
- cdist and pdist: the all-pairs rule, with yx.cdist's computation on each block and the
  metric resolved once for the whole data (yx._dask_pairwise).

Every graph is made of Dask's own stages (blockwise, map_blocks, overlap, rechunk): the
intermediate stages of the nearest-K and radius searches are arrays of Python objects over the
(shard, query chunk) blocks, which only the final stage turns into arrays or bags.

The exception is the cosine family's all-pairs matrix (proxima's "cos", "cor", "spe"; cdist's
cosine, correlation and spearman), one matrix product of the optimized BLAS, which rounds an
element differently for other matrix sizes (the product's blocks) and can for another thread
count; those values agree with the single call to a few units in the last place. ("mah" forms
every pair through the reference BLAS's triangular product, which depends on nothing but the
pair, so it is exact like the rest.)

The host's 32-bit sizes apply to each call, not to the whole problem: every task cuts its block
into module calls within one call's sizes (yx._plan), an all-pairs block into tiles, a query
chunk into blocks of queries, and the shards of XA are cut to the most rows one input holds.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._optional import import_optional

import_optional("dask.array", "dask")

import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
from dask.delayed import delayed  # noqa: E402

from . import _dask_rolling, _plan, _rules  # noqa: E402
from ._dask_pairwise import cdist, pdist  # noqa: E402
from ._wrappers import _is_sparse  # noqa: E402

__all__ = [
    "KNeighborsClassifier",
    "NearestNeighbors",
    "cdist",
    "hampel",
    "pdist",
    "proxima",
    "rolling_mad",
    "rolling_median",
    "rolling_quantile",
    "rollmid",
]


def _yx() -> Any:
    # Imported when first needed: this module is part of the package and must not import the
    # package while it is being imported itself.
    import yx

    return yx


# ----------------------------------------------------------------------------------------------
# Arguments


def _known_chunks(x: da.Array, name: str) -> da.Array:
    # The graphs are laid out from the block sizes (row offsets, window reach).
    if any(np.isnan(c) for dim in x.chunks for c in dim):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes()")
    return x


def _as_dask(x: Any, chunks: Any, name: str) -> da.Array:
    if isinstance(x, da.Array):
        return _known_chunks(x if chunks is None else x.rechunk(chunks), name)  # type: ignore[no-untyped-call]
    out: da.Array = da.from_array(  # type: ignore[no-untyped-call]
        np.asarray(x), chunks="auto" if chunks is None else chunks, name=False
    )
    return out


def _points(X: Any, rows: Any, name: str) -> da.Array:
    if not isinstance(X, da.Array):
        X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array with one point per row, not {X.ndim}-D")
    if isinstance(X, da.Array):
        _known_chunks(X, name)
        along = {0: X.chunks[0] if rows is None else rows, 1: -1}
        out: da.Array = X.rechunk(along)  # type: ignore[no-untyped-call]
        return out
    chunks = ("auto" if rows is None else rows, -1)
    out = da.from_array(X, chunks=chunks, name=False)  # type: ignore[no-untyped-call]
    return out


# ----------------------------------------------------------------------------------------------
# Tasks of proxima. Each runs on a worker; blocks arrive as NumPy arrays.


def _pairs_block(xa: np.ndarray, xb: np.ndarray, metric: str, arg: Any) -> np.ndarray:
    tiles = _plan.calls("pairs", xa.shape[0], xb.shape[0], xa.shape[1])
    if len(tiles) == 1:
        whole: np.ndarray = _yx().proxima(xa, xb, metric, arg, nargout=1)
        return whole
    D: np.ndarray | None = None
    for tile in tiles:
        part = _yx().proxima(xa[tile.references], xb[tile.queries], metric, arg, nargout=1)
        if D is None:
            D = np.empty((xa.shape[0], xb.shape[0]), part.dtype, order="F")
        D[tile.references, tile.queries] = part
    assert D is not None  # a block has at least one tile
    return D


def _query_calls(mode: str, xa: np.ndarray, xb: np.ndarray, k: int = 0) -> list[slice]:
    # The query blocks of one task's module calls; the shard goes whole into each.
    return [c.queries for c in _plan.calls(mode, xa.shape[0], xb.shape[0], xb.shape[1], k)]


def _knn_shard(
    xa: np.ndarray, xb: np.ndarray, offset: int, metric: str, arg: Any, k: int
) -> tuple[np.ndarray, np.ndarray]:
    blocks = _query_calls("nearest", xa, xb, min(abs(k), xa.shape[0]))
    parts = [_yx().proxima(xa, xb[q], metric, arg, k, nargout=2) for q in blocks]
    D, I = (
        parts[0]
        if len(parts) == 1
        else (np.concatenate([p[i] for p in parts], axis=1) for i in (0, 1))
    )
    return D, I + offset


# A query chunk's merge: the merged D and I, the queries in doubt, their candidates and, per
# shard, the rows of them it holds.
Merged = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, list[np.ndarray]]


def _tied_across_shards(key: np.ndarray, shard: np.ndarray, K: int) -> np.ndarray:
    """Queries (columns) where a run of equal keys that starts before place K holds candidates
    of different shards: the module's order inside such a run is not known from the keys."""
    order = np.argsort(key, axis=0, kind="stable")
    ks = np.take_along_axis(key, order, 0)
    ss = shard[order]
    tied = ks[1:] == ks[:-1]
    places = np.arange(key.shape[0])[:, None]
    run_start = np.maximum.accumulate(
        np.where(np.vstack([np.ones_like(tied[:1]), ~tied]), places, 0), axis=0
    )
    return np.asarray((tied & (ss[1:] != ss[:-1]) & (run_start[:-1] < K)).any(axis=0))


def _knn_merge(
    parts: list[tuple[np.ndarray, np.ndarray]],
    offsets: list[int],
    K: int,
    sign: int,
    rule: str,
    nan_doubt: bool,
) -> Merged:
    """Merge the shards' candidates of one query chunk.

    Returns (D, I, queries, candidates, rows): the merged K-by-q outputs; the columns still in
    doubt with their candidates (1-based global rows, one column each); per shard, the sorted
    local rows of all those candidates."""
    D = np.concatenate([p[0] for p in parts], axis=0)
    I = np.concatenate([p[1] for p in parts], axis=0)
    key = -D if sign < 0 else D
    # Candidates lie in shard order, each shard's in its own order: a stable sort keeps that
    # order among equal keys, which is ascending global row where the ranking values are equal.
    top = np.argsort(key, axis=0, kind="stable")[:K]
    Dm = np.asfortranarray(np.take_along_axis(D, top, 0))
    Im = np.asfortranarray(np.take_along_axis(I, top, 0))

    doubt = np.full(D.shape[1], rule == "all")
    if rule == "equal" and D.shape[0] > 1:
        shard = np.repeat(np.arange(len(parts)), [p[0].shape[0] for p in parts])
        doubt |= _tied_across_shards(key, shard, K)
    if nan_doubt:
        doubt |= np.isnan(key).any(axis=0)
    queries = np.flatnonzero(doubt)
    rows = [
        np.unique(p[1][:, queries].astype(np.int64).ravel() - 1 - off)
        for p, off in zip(parts, offsets)
    ]
    return Dm, Im, queries, I[:, queries], rows


def _take_rows(xa: np.ndarray, merged: Merged, s: int) -> np.ndarray:
    return xa[merged[4][s]]


def _knn_rerank(
    merged: Merged,
    taken: list[np.ndarray],
    xb: np.ndarray,
    offsets: list[int],
    metric: str,
    arg: Any,
    K: int,
    sign: int,
) -> tuple[np.ndarray, np.ndarray]:
    """Rank each query in doubt by one more call on its own candidates, in ascending global row
    order, so that the module's values and ties decide."""
    Dm, Im, queries, candidates, rows = merged
    if queries.size == 0:
        return Dm, Im
    XU = np.concatenate(taken, axis=0)
    rowsU = np.concatenate([r + off for r, off in zip(rows, offsets)])  # ascending, 0-based
    Dm = Dm.copy(order="F")
    Im = Im.copy(order="F")
    for c, query in enumerate(queries):
        mine = np.sort(candidates[:, c].astype(np.int64) - 1)
        D, I = _yx().proxima(
            XU[np.searchsorted(rowsU, mine)],
            xb[query : query + 1],
            metric,
            arg,
            sign * K,
            nargout=2,
        )
        Dm[:, query] = D[:K, 0]
        Im[:, query] = mine[I[:K, 0].astype(np.int64) - 1] + 1
    return Dm, Im


def _radius_shard(
    xa: np.ndarray, xb: np.ndarray, offset: int, metric: str, arg: Any, radius: Any, nargout: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """One shard's lists, packed: the number of matches per query and the rows laid end to end,
    which move between workers far more cheaply than thousands of small arrays."""
    Dl, Il = _radius_calls(xa, xb, metric, arg, radius, nargout)
    counts = np.array([d.shape[1] for d in Dl], np.int64)
    D = np.concatenate([d.ravel() for d in Dl] + [np.zeros(0, xa.dtype)])
    I = None if Il is None else np.concatenate([i.ravel() for i in Il] + [np.zeros(0)]) + offset
    return counts, D, I


def _radius_merge(
    parts: list[tuple[np.ndarray, np.ndarray, Any]], nargout: int
) -> tuple[list[np.ndarray], list[np.ndarray] | None]:
    counts = np.array([p[0] for p in parts]).reshape(len(parts), -1)
    queries = counts.shape[1]
    D = np.concatenate([p[1] for p in parts])
    query = np.concatenate([np.repeat(np.arange(queries), c) for c in counts])
    # By query, then by distance; the sort is stable, so equal distances keep the shard order
    # and each shard's own order, which is ascending global row.
    order = np.lexsort((D, query))
    cuts = np.cumsum(counts.sum(axis=0))[:-1]

    def rows(values: np.ndarray) -> list[np.ndarray]:
        return [r.reshape(1, -1) for r in np.split(values[order], cuts)] if queries else []

    Dl = rows(D)
    Il = rows(np.concatenate([p[2] for p in parts])) if nargout > 1 else None
    return Dl, Il


def _radius_calls(
    xa: np.ndarray, xb: np.ndarray, metric: str, arg: Any, radius: Any, nargout: int
) -> tuple[list[np.ndarray], list[np.ndarray] | None]:
    """The lists of D (and I, else None) of the queries xb, from calls within one call's sizes."""
    D: list[np.ndarray] = []
    I: list[np.ndarray] | None = [] if nargout > 1 else None
    for q in _query_calls("radius", xa, xb):
        out = _yx().proxima(xa, xb[q], metric, arg, None, radius, nargout=nargout)
        D.extend(out if nargout == 1 else out[0])
        if I is not None:
            I.extend(out[1])
    return D, I


def _radius_unknown(
    xb: np.ndarray, dtype: np.dtype, d: int, metric: str, arg: Any, radius: Any, nargout: int
) -> tuple[list[np.ndarray], list[np.ndarray] | None]:
    # An unknown code computes nothing whatever the reference points: calls on none of them.
    return _radius_calls(np.zeros((0, d), dtype), xb, metric, arg, radius, nargout)


# ----------------------------------------------------------------------------------------------


def proxima(
    XA: Any,
    XB: Any,
    metric: str,
    arg: Any = None,
    k: Any = None,
    radius: Any = None,
    nargout: int = 1,
    *,
    xa_chunks: Any = None,
    xb_chunks: Any = None,
) -> Any:
    """yx.proxima on Dask: distances between the rows of XA and the rows of XB.

    Takes the arguments of `yx.proxima` and gives the same values, computed block by block.
    XA and XB are NumPy or Dask arrays with one point per row; the row chunks of XA are the
    shards of the reference points, those of XB the query chunks. xa_chunks / xb_chunks, when
    given, rechunk the rows (anything Dask accepts as chunks); the columns are always one chunk.

    Returns lazy Dask collections, one per output as `yx.proxima` returns them (the collection
    itself for nargout <= 1, a tuple for nargout = 2)::

        all pairs: an (nx, ny) array, blocks by (XA chunk, XB chunk), and an all-zero second;
        nearest K: (K, ny) arrays D and I, one block per query chunk;
        radius: Dask bags of ny (1, n_i) arrays (partitions = query chunks), computing to
            the lists the single call returns.

    Compute several outputs together (dask.compute(D, I)) so the shards run once.

    Raises:
        yx.HostError: the module refuses the call (checked when the graph is built).
        ValueError, TypeError: XA or XB is not a 2-D numeric array.
    """
    yx = _yx()
    if not isinstance(metric, str):
        raise TypeError("metric must be a str")
    if _is_sparse(XA) or _is_sparse(XB):
        yx.proxima(XA, XB, metric, arg, k, radius, nargout=nargout)  # the module's refusal
        raise TypeError("yx.dask.proxima takes no sparse points")
    XA = _points(XA, xa_chunks, "XA")
    XB = _points(XB, xb_chunks, "XB")
    # The module checks the call on no reference point and one query; its answer also tells the
    # mode (a list in radius mode).
    probe = yx.proxima(
        np.zeros((0, XA.shape[1]), XA.dtype),
        np.zeros((1, XB.shape[1]), XB.dtype),
        metric,
        arg,
        k,
        radius,
        nargout=nargout,
    )
    first = probe[0] if nargout > 1 else probe
    nx, ny = XA.shape[0], XB.shape[0]
    known = _rules.module_metric(metric)
    if isinstance(first, list):
        return _proxima_radius(_within_input(XA), XB, metric, arg, radius, nargout, known)
    decoded = _rules.decode_k(k, nx)
    if decoded is None:
        arg_node = delayed(arg, traverse=False) if isinstance(arg, np.ndarray) else arg
        # The columns are one chunk in both, so the blocks need no aligning.
        D = da.blockwise(  # type: ignore[no-untyped-call]
            _pairs_block,
            "ij",
            XA,
            "ik",
            XB,
            "jk",
            metric,
            None,
            arg_node,
            None,
            dtype=first.dtype,
            concatenate=True,
            align_arrays=False,
            meta=np.empty((0, 0), first.dtype),
        )
        if nargout > 1:
            return D, da.zeros((nx, ny), dtype=np.float64, chunks=D.chunks)
        return D
    K, sign = decoded
    return _proxima_knn(_within_input(XA), XB, metric, arg, K, sign, nargout, known, first.dtype)


def _within_input(XA: da.Array) -> da.Array:
    """XA with every shard cut to the most points one input array of a call holds: a shard
    goes whole into each of its calls."""
    most = _plan.input_rows(XA.shape[1])
    if all(c <= most for c in XA.chunks[0]):
        return XA
    rows = tuple(
        part
        for c in XA.chunks[0]
        for part in ([min(most, c - s) for s in range(0, c, most)] or [0])
    )
    out: da.Array = XA.rechunk({0: rows})  # type: ignore[no-untyped-call]
    return out


def _knn_rule(known: Any, arg: Any) -> tuple[str, bool]:
    """What a shard's distances tell about the module's order: "exact" (they give the ranking
    values), "equal" (they are monotone in them: only equal distances from different shards are
    in doubt) or "all" (every query is ranked again); and whether a NaN distance is in doubt."""
    if known.distance == "value":
        return "exact", False
    if known.distance == "power":
        return "all", False
    negative = False
    if known.arg == "weights":
        try:
            negative = bool(np.any(np.asarray(arg, dtype=float) < 0))
        except (TypeError, ValueError):
            negative = True
    return "equal", negative


def _shard_task(
    xa: np.ndarray, xb: np.ndarray, offset: np.ndarray, metric: str, arg: Any, k: int
) -> tuple[np.ndarray, np.ndarray]:
    return _knn_shard(xa, xb, int(offset[0]), metric, arg, k)


def _take_task(xa: np.ndarray, merged: Merged, shard: np.ndarray) -> np.ndarray:
    return _take_rows(xa, merged, int(shard[0]))


def _rerank_task(
    merged: Merged,
    taken: list[np.ndarray],
    xb: list[np.ndarray],
    offsets: list[int],
    metric: str,
    arg: Any,
    K: int,
    sign: int,
) -> tuple[np.ndarray, np.ndarray]:
    return _knn_rerank(merged, taken, xb[0], offsets, metric, arg, K, sign)


def _radius_task(
    xa: np.ndarray,
    xb: np.ndarray,
    offset: np.ndarray,
    metric: str,
    arg: Any,
    radius: Any,
    nargout: int,
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    return _radius_shard(xa, xb, int(offset[0]), metric, arg, radius, nargout)


def _radius_unknown_task(
    xb: list[np.ndarray], dtype: np.dtype, d: int, metric: str, arg: Any, radius: Any, nargout: int
) -> tuple[list[np.ndarray], list[np.ndarray] | None]:
    return _radius_unknown(xb[0], dtype, d, metric, arg, radius, nargout)


def _output(result: Any, i: int) -> Any:
    return result[i]


class _Shards:
    """The row blocks of XA (shards, index "i") against those of XB (query chunks, "j"); the
    columns ("k") are one chunk in both. Stages of objects are 1-D Dask arrays over the query
    chunks, or 2-D over (shard, query chunk), of Dask's own blocks."""

    def __init__(self, XA: da.Array, XB: da.Array, arg: Any) -> None:
        self.XA, self.XB = XA, XB
        self.offsets = [int(o) for o in np.cumsum((0,) + XA.chunks[0][:-1])]
        # Each task is given its shard's row offset and number by a block of these.
        offsets = np.array(self.offsets, np.int64)
        self.offset = da.from_array(offsets, chunks=1, name=False)  # type: ignore[no-untyped-call]
        self.shard = da.arange(len(self.offsets), chunks=1)
        # An array goes into the graph once, as a node of its own, not once per task.
        self.arg = delayed(arg, traverse=False) if isinstance(arg, np.ndarray) else arg

    def stage(self, func: Any, index: str, *args: Any, concatenate: bool = True) -> da.Array:
        out: da.Array = da.blockwise(  # type: ignore[no-untyped-call]
            func, index, *args, concatenate=concatenate, align_arrays=False,
            meta=np.empty((0,) * len(index), object),
        )  # fmt: skip
        return out


def _proxima_knn(
    XA: da.Array,
    XB: da.Array,
    metric: str,
    arg: Any,
    K: int,
    sign: int,
    nargout: int,
    known: Any,
    dtype: np.dtype,
) -> Any:
    ny = XB.shape[0]
    qchunks = XB.chunks[0]
    if known is None or K == 0:  # nothing is computed (or no point): zeros, or no rows
        D = da.zeros((K, ny), dtype=dtype, chunks=(K, qchunks))
        I = da.zeros((K, ny), dtype=np.float64, chunks=(K, qchunks))
        return (D, I) if nargout > 1 else D

    rule, nan_doubt = _knn_rule(known, arg)
    g = _Shards(XA, XB, arg)
    parts = g.stage(
        _shard_task, "ij", XA, "ik", XB, "jk", g.offset, "i",
        metric, None, g.arg, None, sign * K, None,
    )  # fmt: skip
    result = g.stage(
        _knn_merge, "j", parts, "ij", g.offsets, None, K, None, sign, None, rule, None,
        nan_doubt, None, concatenate=False,
    )  # fmt: skip
    if rule != "exact" or nan_doubt:
        taken = g.stage(_take_task, "ij", XA, "ik", result, "j", g.shard, "i")
        result = g.stage(
            _rerank_task, "j", result, "j", taken, "ij", XB, "jk", g.offsets, None,
            metric, None, g.arg, None, K, None, sign, None, concatenate=False,
        )  # fmt: skip
    outs = [
        result.map_blocks(
            _output, i, new_axis=0, chunks=((K,), qchunks), meta=np.empty((0, 0), t), dtype=t
        )
        for i, t in enumerate((dtype, np.dtype(np.float64))[: 2 if nargout > 1 else 1])
    ]
    return tuple(outs) if nargout > 1 else outs[0]


def _proxima_radius(
    XA: da.Array, XB: da.Array, metric: str, arg: Any, radius: Any, nargout: int, known: Any
) -> Any:
    n_out = 2 if nargout > 1 else 1
    g = _Shards(XA, XB, arg)
    if known is not None:
        parts = g.stage(
            _radius_task, "ij", XA, "ik", XB, "jk", g.offset, "i",
            metric, None, g.arg, None, radius, None, n_out, None,
        )  # fmt: skip
        result = g.stage(_radius_merge, "j", parts, "ij", n_out, None, concatenate=False)
    else:
        result = g.stage(
            _radius_unknown_task, "j", XB, "jk", XA.dtype, None, XA.shape[1], None,
            metric, None, g.arg, None, radius, None, n_out, None, concatenate=False,
        )  # fmt: skip
    blocks = result.to_delayed().ravel()  # type: ignore[no-untyped-call]
    bags = [
        db.from_delayed([delayed(_output)(b, i) for b in blocks])  # type: ignore[no-untyped-call]
        for i in range(n_out)
    ]
    return tuple(bags) if nargout > 1 else bags[0]


# ----------------------------------------------------------------------------------------------
# rollmid


def rollmid(
    x: Any, k: Any, *words: Any, dim: Any = None, nargout: int = 1, chunks: Any = None
) -> Any:
    """yx.rollmid on Dask: moving median (and median absolute deviation) of x along one dimension.

    Takes the arguments of `yx.rollmid` and gives the same values. x is a NumPy or Dask array of
    any shape and chunking (chunks, when given, rechunks it); blocks along the working dimension
    may be smaller than the window.

    Returns lazy Dask arrays of x's shape, dtype and chunks: the median for nargout <= 1, the
    tuple (median, mad) for nargout = 2 (further requested outputs are None, as the module
    leaves them empty).

    Raises:
        yx.HostError: the module refuses the call (checked when the graph is built).
    """
    yx = _yx()
    if _is_sparse(x):
        yx.rollmid(x, k, *words, dim=dim, nargout=nargout)  # the module's refusal
        raise TypeError("yx.dask.rollmid takes no sparse x")
    x = _as_dask(x, chunks, "x")
    # The module checks the arguments; their errors do not depend on x's size.
    yx.rollmid(np.zeros((1,) * x.ndim, x.dtype), k, *words, dim=dim, nargout=nargout)
    window = _rules.decode_rollmid(k, ([] if dim is None else [dim]) + list(words))
    n_out = 2 if nargout > 1 else 1
    outs = _dask_rolling.rollmid(x, window, n_out)
    if n_out == 1:
        return outs[0]
    return outs + (None,) * (nargout - 2)


# ----------------------------------------------------------------------------------------------
# The NumPy-native rolling functions: each takes a NumPy or Dask array and gives the lazy result
# of the yx function on it (which rolls a Dask array by the engine's pieces).

_ROLLING_HEAD = """
    Parameters
    ----------
    x : dask.array.Array or array_like
        The data, of any shape and chunking; blocks along `axis` may be shorter than the
        window. A NumPy array is chunked by Dask's "auto" (or by `chunks`).
    window : int
        The window length, as for `yx.rolling_median`. Time spans are not computed on Dask
        arrays (NotImplementedError).
"""
_ROLLING_AXIS = """    axis : int or None, optional
        The axis the window moves along; None for the last.
    align, nan_policy, pad, min_periods : optional
        As for `yx.rolling_median`; nan_policy='raise' raises when the blocks are computed.
"""
_CHUNKS = """    chunks : optional
        Rechunks x first (anything Dask accepts as chunks).
"""
_ROLLING = _ROLLING_HEAD + _ROLLING_AXIS + _CHUNKS


def _lazy(x: Any, chunks: Any) -> da.Array:
    return _as_dask(x, chunks, "x")


def rolling_median(
    x: Any, window: int, axis: int | None = None, *, align: str | None = None,
    nan_policy: str | None = None, pad: str = "shrink", min_periods: int | None = None,
    chunks: Any = None,
) -> da.Array:  # fmt: skip
    yx = _yx()
    out: da.Array = yx.rolling_median(
        _lazy(x, chunks), window, axis, align=align, nan_policy=nan_policy, pad=pad,
        min_periods=min_periods,
    )  # fmt: skip
    return out


def rolling_mad(
    x: Any, window: int, axis: int | None = None, *, align: str | None = None,
    nan_policy: str | None = None, pad: str = "shrink", min_periods: int | None = None,
    scale: float | str = 1.0, chunks: Any = None,
) -> da.Array:  # fmt: skip
    yx = _yx()
    out: da.Array = yx.rolling_mad(
        _lazy(x, chunks), window, axis, align=align, nan_policy=nan_policy, pad=pad,
        min_periods=min_periods, scale=scale,
    )  # fmt: skip
    return out


def rolling_quantile(
    x: Any, window: int, q: Any, axis: int | None = None, *, align: str | None = None,
    nan_policy: str | None = None, pad: str = "shrink", min_periods: int | None = None,
    interpolation: str = "linear", chunks: Any = None,
) -> da.Array:  # fmt: skip
    yx = _yx()
    out: da.Array = yx.rolling_quantile(
        _lazy(x, chunks), window, q, axis, align=align, nan_policy=nan_policy, pad=pad,
        min_periods=min_periods, interpolation=interpolation,
    )  # fmt: skip
    return out


def hampel(
    x: Any, window: int, n_sigma: float = 3.0, *, scale: float | str = "normal",
    nan_policy: str = "omit", axis: int | None = None, align: str = "center",
    pad: str = "shrink", chunks: Any = None,
) -> tuple[da.Array, da.Array]:  # fmt: skip
    yx = _yx()
    out: tuple[da.Array, da.Array] = yx.hampel(
        _lazy(x, chunks), window, n_sigma, scale=scale, nan_policy=nan_policy, axis=axis,
        align=align, pad=pad,
    )  # fmt: skip
    return out


rolling_median.__doc__ = (
    """Moving median along one axis, as a lazy Dask array.

    `yx.rolling_median` block by block: its values bit for bit, signs of zero included.
"""
    + _ROLLING
    + """
    Returns
    -------
    dask.array.Array
        The medians, of x's shape, chunks and floating dtype.

    See Also
    --------
    yx.rolling_median : the in-memory call, which a Dask array given to it also reaches.

    Examples
    --------
    >>> import dask.array as da, yx.dask
    >>> x = da.from_array([1.0, 5.0, 2.0, 8.0, 3.0], chunks=2)
    >>> yx.dask.rolling_median(x, 3).compute()
    array([3. , 2. , 5. , 3. , 5.5])
"""
)

rolling_mad.__doc__ = (
    """Moving median absolute deviation along one axis, as a lazy Dask array.

    `yx.rolling_mad` block by block: its values bit for bit.
"""
    + _ROLLING_HEAD
    + _ROLLING_AXIS
    + """    scale : float or 'normal', optional
        As for `yx.rolling_mad`.
"""
    + _CHUNKS
    + """
    Returns
    -------
    dask.array.Array
        The deviations, of x's shape, chunks and floating dtype.

    See Also
    --------
    yx.rolling_mad : the in-memory call.
"""
)

rolling_quantile.__doc__ = (
    """Moving quantile along one axis, as a lazy Dask array.

    `yx.rolling_quantile` block by block: its values bit for bit.
"""
    + _ROLLING_HEAD
    + """    q : float or sequence of float
        As for `yx.rolling_quantile`: a sequence adds a last axis of len(q).
"""
    + _ROLLING_AXIS
    + """    interpolation : {'linear', 'lower', 'higher', 'midpoint', 'nearest'}, optional
        As for `yx.rolling_quantile`.
"""
    + _CHUNKS
    + """
    Returns
    -------
    dask.array.Array
        The quantiles, of x's shape (and a last axis of len(q), one chunk, for a sequence q).

    See Also
    --------
    yx.rolling_quantile : the in-memory call.
"""
)

hampel.__doc__ = (
    """Hampel filter, as lazy Dask arrays.

    `yx.hampel` block by block: its cleaned data and mask bit for bit.
"""
    + _ROLLING_HEAD
    + """    n_sigma : float, optional
        As for `yx.hampel`.
    scale, nan_policy : optional
        As for `yx.hampel`; nan_policy='raise' raises when the blocks are computed.
    axis : int or None, optional
        The axis the window moves along; None for the last.
    align, pad : optional
        As for `yx.hampel`.
"""
    + _CHUNKS
    + """
    Returns
    -------
    cleaned, mask : dask.array.Array
        Of x's shape and chunks, as `yx.hampel` gives them.

    See Also
    --------
    yx.hampel : the in-memory call.
"""
)

from ._dask_neighbors import KNeighborsClassifier, NearestNeighbors  # noqa: E402, F401
