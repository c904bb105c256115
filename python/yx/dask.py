"""The compute modules on Dask: the same results as one call on one machine, computed in pieces.

    >>> import dask, dask.array as da, yx.dask
    >>> XA = da.random.random((1_000_000, 16), chunks=(250_000, 16))   # reference points, sharded
    >>> XB = da.random.random((20_000, 16), chunks=(5_000, 16))        # queries, in chunks
    >>> D, I = yx.dask.proxima(XA, XB, "euc", k=10, nargout=2)         # lazy (10, 20000) arrays
    >>> D, I = dask.compute(D, I)                                      # equal to yx.proxima(...)
    >>> M = yx.dask.rollmid(da.random.random(10**8, chunks=10**7), 101, "omitnan").compute()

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
- rollmid: the engine says which positions the windows of a block's positions read
  (yx._yx.rollmid_reach: the window's reach on each side, cut at the array's true ends and, for
  the long family, widened to whole blocks of K positions), the task joins the blocks that hold
  them and the engine computes the block's positions from that piece (rollmid_piece), exactly
  as the single call. A block smaller than the reach simply draws on several neighbours. A
  piece that rollmid_needs_start says must start at the fiber's start (the long family's
  deviation with a -0 in it) is taken from there instead, so where that may happen
  (rollmid_start_matters) blocks depend on all blocks before them, which stay in memory until
  they have run.

The exception is the cosine family's all-pairs matrix, one matrix product of the optimized
BLAS, which rounds an element differently for other matrix sizes (the product's blocks) and can
for another thread count; those values agree with the single call to a few units in the last
place. ("mah" forms every pair through the reference BLAS's triangular product, which depends on
nothing but the pair, so it is exact like the rest.)

The host's 32-bit sizes apply to each call, not to the whole problem: every task cuts its block
into module calls within one call's sizes (yx._plan), an all-pairs block into tiles, a query
chunk into blocks of queries, and the shards of XA are cut to the most rows one input holds.
"""

import operator

import numpy as np

from ._optional import import_optional

import_optional("dask.array", "dask")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
from dask.base import tokenize  # noqa: E402
from dask.highlevelgraph import HighLevelGraph  # noqa: E402

from . import _plan, _rules  # noqa: E402
from ._wrappers import _is_sparse  # noqa: E402

__all__ = ["proxima", "rollmid"]


def _yx():
    # Imported when first needed: this module is part of the package and must not import the
    # package while it is being imported itself.
    import yx

    return yx


# ----------------------------------------------------------------------------------------------
# Arguments


def _known_chunks(x, name):
    # The graphs are laid out from the block sizes (row offsets, window reach).
    if any(np.isnan(c) for dim in x.chunks for c in dim):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes()")
    return x


def _as_dask(x, chunks, name):
    if isinstance(x, da.Array):
        return _known_chunks(x if chunks is None else x.rechunk(chunks), name)
    return da.from_array(np.asarray(x), chunks="auto" if chunks is None else chunks, name=False)


def _points(X, rows, name):
    if not isinstance(X, da.Array):
        X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array with one point per row, not {X.ndim}-D")
    if isinstance(X, da.Array):
        _known_chunks(X, name)
        return X.rechunk({0: X.chunks[0] if rows is None else rows, 1: -1})
    return da.from_array(X, chunks=("auto" if rows is None else rows, -1), name=False)


# ----------------------------------------------------------------------------------------------
# Tasks of proxima. Each runs on a worker; blocks arrive as NumPy arrays.


def _pairs_block(xa, xb, metric, arg):
    tiles = _plan.calls("pairs", xa.shape[0], xb.shape[0], xa.shape[1])
    if len(tiles) == 1:
        return _yx().proxima(xa, xb, metric, arg, nargout=1)
    D = None
    for tile in tiles:
        part = _yx().proxima(xa[tile.references], xb[tile.queries], metric, arg, nargout=1)
        if D is None:
            D = np.empty((xa.shape[0], xb.shape[0]), part.dtype, order="F")
        D[tile.references, tile.queries] = part
    return D


def _query_calls(mode, xa, xb, k=0):
    # The query blocks of one task's module calls; the shard goes whole into each.
    return [c.queries for c in _plan.calls(mode, xa.shape[0], xb.shape[0], xb.shape[1], k)]


def _knn_shard(xa, xb, offset, metric, arg, k):
    blocks = _query_calls("nearest", xa, xb, min(abs(k), xa.shape[0]))
    parts = [_yx().proxima(xa, xb[q], metric, arg, k, nargout=2) for q in blocks]
    D, I = (
        parts[0]
        if len(parts) == 1
        else (np.concatenate([p[i] for p in parts], axis=1) for i in (0, 1))
    )
    return D, I + offset


def _tied_across_shards(key, shard, K):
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
    return (tied & (ss[1:] != ss[:-1]) & (run_start[:-1] < K)).any(axis=0)


def _knn_merge(parts, offsets, K, sign, rule, nan_doubt):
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


def _take_rows(xa, merged, s):
    return xa[merged[4][s]]


def _knn_rerank(merged, taken, xb, offsets, metric, arg, K, sign):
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


def _radius_shard(xa, xb, offset, metric, arg, radius, nargout):
    """One shard's lists, packed: the number of matches per query and the rows laid end to end,
    which move between workers far more cheaply than thousands of small arrays."""
    D, I = _radius_calls(xa, xb, metric, arg, radius, nargout)
    counts = np.array([d.shape[1] for d in D], np.int64)
    D = np.concatenate([d.ravel() for d in D] + [np.zeros(0, xa.dtype)])
    if I is not None:
        I = np.concatenate([i.ravel() for i in I] + [np.zeros(0)]) + offset
    return counts, D, I


def _radius_merge(parts, nargout):
    counts = np.array([p[0] for p in parts]).reshape(len(parts), -1)
    queries = counts.shape[1]
    D = np.concatenate([p[1] for p in parts])
    query = np.concatenate([np.repeat(np.arange(queries), c) for c in counts])
    # By query, then by distance; the sort is stable, so equal distances keep the shard order
    # and each shard's own order, which is ascending global row.
    order = np.lexsort((D, query))
    cuts = np.cumsum(counts.sum(axis=0))[:-1]

    def rows(values):
        return [r.reshape(1, -1) for r in np.split(values[order], cuts)] if queries else []

    Dl = rows(D)
    Il = rows(np.concatenate([p[2] for p in parts])) if nargout > 1 else None
    return Dl, Il


def _radius_calls(xa, xb, metric, arg, radius, nargout):
    """The lists of D (and I, else None) of the queries xb, from calls within one call's sizes."""
    D, I = [], ([] if nargout > 1 else None)
    for q in _query_calls("radius", xa, xb):
        out = _yx().proxima(xa, xb[q], metric, arg, None, radius, nargout=nargout)
        D.extend(out if nargout == 1 else out[0])
        if I is not None:
            I.extend(out[1])
    return D, I


def _radius_unknown(xb, dtype, d, metric, arg, radius, nargout):
    # An unknown code computes nothing whatever the reference points: calls on none of them.
    return _radius_calls(np.zeros((0, d), dtype), xb, metric, arg, radius, nargout)


# ----------------------------------------------------------------------------------------------


def proxima(
    XA, XB, metric, arg=None, k=None, radius=None, nargout=1, *, xa_chunks=None, xb_chunks=None
):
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
        arg_node = dask.delayed(arg, traverse=False) if isinstance(arg, np.ndarray) else arg
        # The columns are one chunk in both, so the blocks need no aligning.
        D = da.blockwise(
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


def _within_input(XA):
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
    return XA.rechunk({0: rows})


def _knn_rule(known, arg):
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


class _Graph:
    """One task graph over the row blocks of XA (shards) and XB (query chunks)."""

    def __init__(self, kind, XA, XB, *params):
        self.XA, self.XB = XA, XB
        self.token = tokenize(kind, XA, XB, *params)
        self.tasks = {}
        self.xa = [key for (key,) in XA.__dask_keys__()]
        self.xb = [key for (key,) in XB.__dask_keys__()]
        self.offsets = [int(o) for o in np.cumsum((0,) + XA.chunks[0][:-1])]

    def name(self, stage):
        return f"yx-proxima-{stage}-{self.token}"

    def data(self, value):
        # Arrays go into the graph once, as a node of their own, not once per task.
        if not isinstance(value, np.ndarray):
            return value
        key = (self.name("arg"),)
        self.tasks[key] = value
        return key

    def add(self, stage, index, task):
        key = (self.name(stage),) + index
        self.tasks[key] = task
        return key

    def graph(self, stage):
        return HighLevelGraph.from_collections(
            self.name(stage), self.tasks, dependencies=[self.XA, self.XB]
        )


def _proxima_knn(XA, XB, metric, arg, K, sign, nargout, known, dtype):
    ny = XB.shape[0]
    qchunks = XB.chunks[0]
    if known is None or K == 0:  # nothing is computed (or no point): zeros, or no rows
        D = da.zeros((K, ny), dtype=dtype, chunks=(K, qchunks))
        I = da.zeros((K, ny), dtype=np.float64, chunks=(K, qchunks))
        return (D, I) if nargout > 1 else D

    rule, nan_doubt = _knn_rule(known, arg)
    g = _Graph("knn", XA, XB, metric, arg, K, sign)
    arg_node = g.data(arg)
    for q, yb in enumerate(g.xb):
        parts = [
            g.add("shard", (s, q), (_knn_shard, xa, yb, off, metric, arg_node, sign * K))
            for s, (xa, off) in enumerate(zip(g.xa, g.offsets))
        ]
        result = g.add("merge", (q,), (_knn_merge, parts, g.offsets, K, sign, rule, nan_doubt))
        if rule != "exact" or nan_doubt:
            taken = [
                g.add("take", (s, q), (_take_rows, xa, result, s)) for s, xa in enumerate(g.xa)
            ]
            result = g.add(
                "rerank",
                (q,),
                (_knn_rerank, result, taken, yb, g.offsets, metric, arg_node, K, sign),
            )
        g.add("D", (0, q), (operator.getitem, result, 0))
        g.add("I", (0, q), (operator.getitem, result, 1))
    D = da.Array(g.graph("D"), g.name("D"), chunks=((K,), qchunks), meta=np.empty((0, 0), dtype))
    if nargout <= 1:
        return D
    I = da.Array(
        g.graph("I"), g.name("I"), chunks=((K,), qchunks), meta=np.empty((0, 0), np.float64)
    )
    return D, I


def _proxima_radius(XA, XB, metric, arg, radius, nargout, known):
    n_out = 2 if nargout > 1 else 1
    g = _Graph("radius", XA, XB, metric, arg, radius, n_out)
    arg_node = g.data(arg)
    for q, yb in enumerate(g.xb):
        if known is not None:
            parts = [
                g.add(
                    "shard", (s, q), (_radius_shard, xa, yb, off, metric, arg_node, radius, n_out)
                )
                for s, (xa, off) in enumerate(zip(g.xa, g.offsets))
            ]
            result = g.add("merge", (q,), (_radius_merge, parts, n_out))
        else:
            result = g.add(
                "merge",
                (q,),
                (_radius_unknown, yb, XA.dtype, XA.shape[1], metric, arg_node, radius, n_out),
            )
        g.add("D", (q,), (operator.getitem, result, 0))
        g.add("I", (q,), (operator.getitem, result, 1))
    D = db.Bag(g.graph("D"), g.name("D"), len(g.xb))
    if nargout <= 1:
        return D
    return D, db.Bag(g.graph("I"), g.name("I"), len(g.xb))


# ----------------------------------------------------------------------------------------------
# rollmid


def _rollmid_task(earlier, blocks, axis, span, window, dim, n_out):
    """The outputs of a block. With no working axis, one module call on the block. Otherwise
    span = (base, lo, hi, s, e, n): the blocks joined along the axis start at position base,
    the block's positions [s, e) of a fiber of n need positions [lo, hi), and `earlier` holds
    the blocks before those when the piece may have to start at the fiber's start, else None."""
    x = blocks[0] if len(blocks) == 1 else np.concatenate(blocks, axis=axis)
    if axis is None:
        out = _yx().rollmid(x, window.k, *window.words, dim=dim, nargout=n_out)
        return out[:n_out] if n_out > 1 else (out,)
    base, lo, hi, s, e, n = span
    engine = _yx()._yx
    x = x[_along(axis, lo - base, hi - base)]
    if earlier is not None and lo > 0 and engine.rollmid_needs_start(x, window.k, nargout=n_out):
        x, lo = np.concatenate(earlier + blocks, axis=axis)[_along(axis, 0, hi)], 0
    return engine.rollmid_piece(
        np.asfortranarray(x),
        window.k,
        axis=axis,
        nargout=n_out,
        lo=lo,
        s=s,
        e=e,
        n=n,
        **window.options(),
    )


def _along(axis, lo, hi):
    return (slice(None),) * axis + (slice(lo, hi),)


def rollmid(x, k, *words, dim=None, nargout=1, chunks=None):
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
    host_dim, axis = _rules.working_axis(x.shape, window.dim)

    n_out = 2 if nargout > 1 else 1
    engine = yx._yx
    # Where the engine takes neighbouring fibers together (not rollmid_per_fiber), a fiber's
    # outputs depend on the fibers beside it: each task then gets the axes before the working
    # one whole, as the single call has them, and the outputs are cut back to x's chunks.
    chunks = x.chunks
    if axis is not None and not engine.rollmid_per_fiber(window.k, nargout=n_out):
        lead = {d: -1 for d in range(axis) if len(x.chunks[d]) > 1}
        if lead:
            x = x.rechunk(lead)
    if axis is not None and (len(x.chunks[axis]) == 1 or window.k <= 1):
        axis = None  # every block holds whole windows
    # Block b along the axis covers [s, e); the task joins the input blocks that overlap the
    # positions its windows need.
    bounds = np.cumsum((0,) + x.chunks[axis]) if axis is not None else None
    # A block that may need the fiber from its start depends on every block before it.
    prefix = engine.rollmid_start_matters(window.k, nargout=n_out)
    endpoint = window.options()["endpoint"]
    token = tokenize("rollmid", x, window.k, window.words, host_dim, n_out)
    calls, names = f"yx-rollmid-{token}", [f"yx-rollmid-{i}-{token}" for i in range(n_out)]
    tasks = {}
    for index in np.ndindex(*x.numblocks):
        if axis is None:
            earlier, inputs, span = None, [(x.name,) + index], None
        else:

            def key(j, index=index):  # called in this iteration only
                return (x.name,) + index[:axis] + (j,) + index[axis + 1 :]

            b = index[axis]
            s, e, n = int(bounds[b]), int(bounds[b + 1]), int(bounds[-1])
            lo, hi = engine.rollmid_reach(s, e, n, window.k, endpoint=endpoint, nargout=n_out)
            first = min(int(np.searchsorted(bounds, lo, side="right")) - 1, len(bounds) - 2)
            last = max(first, int(np.searchsorted(bounds, hi, side="left")) - 1)
            inputs = [key(j) for j in range(first, last + 1)]
            earlier = [key(j) for j in range(first)] if prefix else None
            span = (int(bounds[first]), lo, hi, s, e, n)
        tasks[(calls,) + index] = (
            _rollmid_task,
            earlier,
            inputs,
            axis,
            span,
            window,
            host_dim,
            n_out,
        )
        for i, name in enumerate(names):
            tasks[(name,) + index] = (operator.getitem, (calls,) + index, i)
    meta = np.empty((0,) * x.ndim, x.dtype)
    outs = tuple(
        da.Array(
            HighLevelGraph.from_collections(name, tasks, dependencies=[x]),
            name,
            chunks=x.chunks,
            meta=meta,
        )
        for name in names
    )
    if x.chunks != chunks:
        outs = tuple(o.rechunk(chunks) for o in outs)
    if n_out == 1:
        return outs[0]
    return outs + (None,) * (nargout - 2)


from ._dask_neighbors import KNeighborsClassifier, NearestNeighbors  # noqa: E402, F401
