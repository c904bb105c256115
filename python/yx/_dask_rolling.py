"""Moving windows on Dask arrays, block by block, with the engine's pieces.

A block's outputs along the working axis come from a piece of its fibers: the positions the
engine says its windows read (yx._yx.rollmid_reach, cut at the array's true ends and, for the
long family, widened to whole blocks of K positions). The graph is Dask's own overlap: the
blocks are widened by the largest reach on each side (after merging blocks smaller than it
into their neighbours), and each task cuts its block's own piece out of its widened block and
hands it to the engine (rollmid_piece, or the quantile and fewest-values runs on the piece),
exactly as the single call computes those positions.

The long family's deviation may need a piece to start at the fiber's start (a -0 in it;
rollmid_needs_start). Where that can happen (rollmid_start_matters) each task is given every
block along the axis, so it can start there; they all stay in memory until the tasks have run.
"""

from __future__ import annotations

import operator
from collections.abc import Callable
from typing import Any, NamedTuple

import dask
import dask.array as da
import dask.system  # noqa: F401  (CPU_COUNT)
import numpy as np

from . import _rules, _yx

__all__ = ["Op", "by_pieces", "lazy", "native", "rollmid"]


class Op(NamedTuple):
    """What a task computes from a piece of x: run(piece, k, axis, lo, s, e, n, workers) gives
    the outputs of positions [s, e) of fibers of n from a piece that starts at position lo,
    computed by `workers` threads."""

    k: int
    n_out: int  # the engine's output count, which sets the windows' family and reach
    endpoint: str
    run: Callable[..., tuple[np.ndarray, ...]]
    extra: int | None = None  # the length of a last axis the outputs add (quantiles)


def _along(axis: int, lo: int, hi: int) -> tuple[slice, ...]:
    return (slice(None),) * axis + (slice(lo, hi),)


def _reach(op: Op, s: int, e: int, n: int) -> tuple[int, int]:
    lo, hi = _yx.rollmid_reach(s, e, n, op.k, endpoint=op.endpoint, nargout=op.n_out)
    return int(lo), int(hi)


def _depth(op: Op, chunks: tuple[int, ...]) -> tuple[int, int]:
    """The most positions any block's windows read before and after it."""
    bounds = np.cumsum((0,) + chunks)
    n = int(bounds[-1])
    before = after = 0
    for s, e in zip(bounds[:-1], bounds[1:]):
        lo, hi = _reach(op, int(s), int(e), n)
        before, after = max(before, int(s) - lo), max(after, hi - int(e))
    return before, after


def _widened_chunks(op: Op, chunks: tuple[int, ...]) -> tuple[tuple[int, ...], tuple[int, int]]:
    """Chunks along the axis whose blocks each hold the reach of their neighbours (a block
    smaller than it is merged into the next), and that reach."""
    while True:
        depth = _depth(op, chunks)
        if len(chunks) == 1 or min(chunks) >= max(depth):
            return chunks, depth
        merged = da.overlap.ensure_minimum_chunksize
        chunks = merged(max(depth), chunks)  # type: ignore[no-untyped-call]


def _out_chunks(op: Op, chunks: tuple[tuple[int, ...], ...]) -> tuple[tuple[int, ...], ...]:
    return chunks + (((op.extra,),) if op.extra is not None else ())


def _widened_task(
    block: np.ndarray, op: Op, axis: int, before: int, workers: int, block_info: Any
) -> Any:
    info = block_info[None]
    s, e = info["array-location"][axis]
    n = info["shape"][axis]
    lo, hi = _reach(op, s, e, n)
    base = max(0, s - before)  # the true start has nothing before it
    return op.run(block[_along(axis, lo - base, hi - base)], op.k, axis, lo, s, e, n, workers)


def _whole_task(
    block: np.ndarray, blocks: list[np.ndarray], index: np.ndarray, op: Op, axis: int,
    bounds: Any, workers: int,
) -> Any:  # fmt: skip
    b = int(index[0])
    s, e, n = int(bounds[b]), int(bounds[b + 1]), int(bounds[-1])
    lo, hi = _reach(op, s, e, n)
    first = int(np.searchsorted(bounds, lo, side="right")) - 1
    last = int(np.searchsorted(bounds, hi, side="left"))
    piece = np.concatenate(blocks[first:last], axis=axis)[
        _along(axis, lo - int(bounds[first]), hi - int(bounds[first]))
    ]
    if lo > 0 and _yx.rollmid_needs_start(piece, op.k, nargout=op.n_out):
        piece, lo = np.concatenate(blocks[:last], axis=axis)[_along(axis, 0, hi)], 0
    return op.run(piece, op.k, axis, lo, s, e, n, workers)


def _threads(x: da.Array) -> int:
    """The engine threads each of x's tasks runs on. The engine cuts a task's piece exactly as
    the in-memory call cuts its own, so a block needs no further tasks (and no merging of their
    outputs back); twice the fair share keeps cores busy while the last tasks run, and the
    task library caps the threads all tasks take together."""
    return max(
        1, min(dask.system.CPU_COUNT, -(-2 * dask.system.CPU_COUNT // max(1, x.npartitions)))
    )


# Cutting blocks into several tasks (_parts) was how blocks used the local threads before
# each task ran the engine's own threads (_threads); by_pieces no longer does it, and this is
# kept for the callers that still ask for the cut.
# The fewest elements a task computes when blocks are cut into several tasks.
_LEAST_PART = 2**18


def _parts(x: da.Array, axis: int, k: int) -> tuple[int, ...]:
    """x's chunks along axis, each cut into equal parts so that there are tasks for twice the
    local threads Dask runs (a block is one engine call on one thread, where the in-memory
    call spreads over all of them), none of fewer than _LEAST_PART elements or 4 windows."""
    blocks = int(np.prod(x.numblocks))
    want = -(-2 * dask.system.CPU_COUNT // max(blocks, 1))
    if want <= 1:
        return tuple(x.chunks[axis])
    per_position = max(1, x.size // max(x.shape[axis], 1) // max(blocks // x.numblocks[axis], 1))
    least = max(-(-_LEAST_PART // per_position), 4 * k)
    out: list[int] = []
    for c in x.chunks[axis]:
        m = max(1, min(want, c // least))
        out.extend(c // m + (i < c % m) for i in range(m))
    return tuple(out)


def by_pieces(x: da.Array, axis: int, op: Op, dtype: np.dtype) -> tuple[da.Array, ...]:
    """The op.n_out outputs of op along axis of x (known chunks), in x's chunks."""
    chunks = x.chunks
    along, depth = _widened_chunks(op, tuple(x.chunks[axis]))
    if along != x.chunks[axis]:
        x = x.rechunk({axis: along})  # type: ignore[no-untyped-call]
    meta = np.empty((0,) * (x.ndim + (op.extra is not None)), dtype)
    workers = _threads(x)
    out_chunks = _out_chunks(op, x.chunks)
    new_axis = [x.ndim] if op.extra is not None else None
    if _yx.rollmid_start_matters(op.k, nargout=op.n_out) and len(along) > 1:
        index = "".join(chr(ord("a") + d) for d in range(x.ndim))
        every = index.replace(index[axis], "z")
        out_index = index + ("q" if op.extra is not None else "")
        numbers = da.arange(len(along), chunks=1)
        bounds = tuple(int(b) for b in np.cumsum((0,) + along))
        parts = da.blockwise(  # type: ignore[no-untyped-call]
            _whole_task, out_index, x, index, x, every, numbers, index[axis],
            op, None, axis, None, bounds, None, workers, None,
            concatenate=False, meta=meta, align_arrays=False,
            new_axes={"q": op.extra} if op.extra is not None else None,
        )  # fmt: skip
    elif depth == (0, 0):
        parts = x.map_blocks(
            _widened_task, op, axis, 0, workers, chunks=out_chunks, new_axis=new_axis, meta=meta
        )
    else:
        overlap = da.overlap.overlap
        widened = overlap(x, depth={axis: depth}, boundary={axis: "none"})  # type: ignore[no-untyped-call]
        parts = widened.map_blocks(
            _widened_task,
            op,
            axis,
            depth[0],
            workers,
            chunks=out_chunks,
            new_axis=new_axis,
            meta=meta,
        )
    outs = tuple(
        parts.map_blocks(operator.getitem, i, meta=meta, dtype=dtype) for i in range(op.n_out)
    )
    if x.chunks != chunks:
        outs = tuple(o.rechunk(_out_chunks(op, chunks)) for o in outs)
    return outs


# ---------------------------------------------------------------------------------------------
# rollmid


def _rollmid_piece(window: _rules.Window, n_out: int) -> Callable[..., tuple[np.ndarray, ...]]:
    def run(
        piece: np.ndarray, k: int, axis: int, lo: int, s: int, e: int, n: int, workers: int
    ) -> tuple[np.ndarray, ...]:
        return tuple(
            _yx.rollmid_piece(
                np.asfortranarray(piece),
                k,
                axis=axis,
                nargout=n_out,
                lo=lo,
                s=s,
                e=e,
                n=n,
                workers=workers,
                **window.options(),
            )
        )

    return run


def _rollmid_whole(block: np.ndarray, k: int, words: tuple[str, ...], dim: int, n_out: int) -> Any:
    from . import _wrappers

    out = _wrappers.rollmid(block, k, *words, dim=dim, nargout=n_out)
    return tuple(out[:n_out]) if n_out > 1 else (out,)


def rollmid(x: da.Array, window: _rules.Window, n_out: int) -> tuple[da.Array, ...]:
    """The n_out rollmid outputs of x (known chunks) for a call the module accepts."""
    host_dim, axis = _rules.working_axis(x.shape, window.dim)
    meta = np.empty((0,) * x.ndim, x.dtype)
    if axis is None or window.k <= 1:  # every block holds whole windows
        parts = x.map_blocks(_rollmid_whole, window.k, window.words, host_dim, n_out, meta=meta)
        return tuple(
            parts.map_blocks(operator.getitem, i, meta=meta, dtype=x.dtype) for i in range(n_out)
        )
    chunks = x.chunks
    # Where the engine takes neighbouring fibers together (not rollmid_per_fiber), a fiber's
    # outputs depend on the fibers beside it: each task then gets the axes before the working
    # one whole, as the single call has them, and the outputs are cut back to x's chunks.
    if not _yx.rollmid_per_fiber(window.k, nargout=n_out):
        lead = {d: -1 for d in range(axis) if len(x.chunks[d]) > 1}
        if lead:
            x = x.rechunk(lead)  # type: ignore[no-untyped-call]
    op = Op(window.k, n_out, window.options()["endpoint"], _rollmid_piece(window, n_out))
    outs = by_pieces(x, axis, op, x.dtype)
    if x.chunks != chunks:
        outs = tuple(o.rechunk(chunks) for o in outs)  # type: ignore[no-untyped-call]
    return outs


# ---------------------------------------------------------------------------------------------
# The rolling functions' lazy path (yx._rolling, yx._quantile, yx._hampel)


def _no_nan(piece: np.ndarray) -> None:
    if np.isnan(piece).any():
        raise ValueError("x contains NaN; use nan_policy 'propagate' or 'omit' for such data")


def _keep_enough(
    piece: np.ndarray, outs: tuple[np.ndarray, ...], op_axis: int, cut: tuple[slice, ...],
    k: int, least: int, options: dict[str, Any], workers: int,
) -> tuple[np.ndarray, ...]:  # fmt: skip
    # The rule counts each window of the piece; the outputs go in their places in it.
    fulls = [np.zeros(piece.shape, piece.dtype, order="F") for _ in outs]
    for full, out in zip(fulls, outs):
        full[cut] = out
    _yx.rollmid_keep_enough(
        piece, k, fulls, axis=op_axis, min_count=least, workers=workers, **options
    )
    return tuple(full[cut] for full in fulls)


def _median_run(
    n_out: int, options: dict[str, Any], raise_nan: bool, least: int
) -> Callable[..., tuple[np.ndarray, ...]]:
    def run(
        piece: np.ndarray, k: int, axis: int, lo: int, s: int, e: int, n: int, workers: int
    ) -> tuple[np.ndarray, ...]:
        if raise_nan:
            _no_nan(piece)
        piece = np.asfortranarray(piece)
        outs = tuple(
            _yx.rollmid_piece(
                piece, k, axis=axis, nargout=n_out, lo=lo, s=s, e=e, n=n, workers=workers,
                **options,
            )
        )  # fmt: skip
        if least:
            cut = _along(axis, s - lo, e - lo)
            outs = _keep_enough(piece, outs, axis, cut, k, least, options, workers)
        return outs

    return run


def _quantile_run(
    q: np.ndarray, how: str, options: dict[str, Any], raise_nan: bool, least: int
) -> Callable[..., tuple[np.ndarray, ...]]:
    def run(
        piece: np.ndarray, k: int, axis: int, lo: int, s: int, e: int, n: int, workers: int
    ) -> tuple[np.ndarray, ...]:
        if raise_nan:
            _no_nan(piece)
        out = _yx.rollmid_quantile_run(
            np.asfortranarray(piece), k, q, axis=axis, interpolation=how, min_count=least,
            workers=workers, **options,
        )  # fmt: skip
        return (out[_along(axis, s - lo, e - lo)],)

    return run


def native(data: da.Array) -> da.Array:
    """data in the precision the engine computes in, as yx._rolling._values converts it."""
    native = data.dtype.newbyteorder("=")
    if native not in (np.float64, np.float32):
        if not (native.kind in "biu" or native == np.float16):
            raise TypeError(
                "x must hold real numbers (float64, float32, integers or booleans), "
                f"not {data.dtype}"
            )
        native = np.dtype(np.float64)
    return data if data.dtype == native else data.astype(native)  # type: ignore[no-untyped-call]


def _known_chunks(x: da.Array) -> da.Array:
    if any(np.isnan(c) for dim in x.chunks for c in dim):
        raise ValueError("x has unknown chunk sizes; call x.compute_chunk_sizes()")
    return x


def lazy(
    data: da.Array, k: int, axis: int, words: tuple[str, ...], n_out: int, raise_nan: bool,
    least: int, quantiles: tuple[np.ndarray, str] | None = None,
) -> tuple[da.Array, ...]:  # fmt: skip
    """The outputs of the in-memory call of yx._rolling on data's values along axis (in range),
    as lazy Dask arrays equal to them bit for bit: the median (and the deviation) for
    n_out outputs, or the quantiles (a last axis of len(q)) for quantiles=(q, interpolation)."""
    data = native(_known_chunks(data))
    options = _rules.decode_rollmid(k, words).options()
    # The in-memory call passes a C-ordered array (what Dask computes) transposed, as the
    # F-ordered view, when it has two or more long axes: the fibers then lie beside each
    # other as they do there, and so do the short family's signs of zero.
    flip = sum(n > 1 for n in data.shape) > 1
    if flip:
        data, axis = data.T, data.ndim - 1 - axis
    chunks = data.chunks
    if quantiles is None:
        # The engine's pieces take the fibers before the working axis together (a short
        # window's signs of zero depend on them) unless it computes every fiber on its own.
        if not _yx.rollmid_per_fiber(k, nargout=n_out) and axis > 0:
            whole = {d: -1 for d in range(axis)}
            data = data.rechunk(whole)  # type: ignore[no-untyped-call]
        run = _median_run(n_out, options, raise_nan, least)
        op = Op(k, n_out, options["endpoint"], run)
    else:
        q, how = quantiles
        # The quantile engine cuts its fibers where the median's single output would.
        op = Op(k, 1, options["endpoint"], _quantile_run(q, how, options, raise_nan, least), len(q))
    outs = by_pieces(data, axis, op, data.dtype)
    if data.chunks != chunks:
        back_chunks = _out_chunks(op, chunks)
        outs = tuple(o.rechunk(back_chunks) for o in outs)  # type: ignore[no-untyped-call]
    if not flip:
        return outs
    back = tuple(range(data.ndim))[::-1] + ((data.ndim,) if quantiles is not None else ())
    return tuple(o.transpose(back) for o in outs)  # type: ignore[no-untyped-call]
