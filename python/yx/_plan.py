"""How a proxima job is cut into module calls that each stay within one call's sizes.

One call of proxima refuses an output of more than yx._rules.MAX_OUTPUT elements (all pairs: the
references times the queries; nearest-K: K times the queries), and the front any input array of
more than yx._rules.MAX_INPUT elements. A radius call has no size limit of its own, but it holds
one list per query until it hands them all back, so its callers cap the queries of a call.
cdist, the estimators, the command line and yx.dask all cut their jobs here; the limits are read
when a job is planned, so that tests can lower them.
"""

from typing import NamedTuple, Optional

from . import _rules

__all__ = ["Call", "MODES", "calls", "input_rows"]

# "pairs": the references-by-queries matrix; "nearest": K rows per query; "radius": a list per
# query.
MODES = ("pairs", "nearest", "radius")


class Call(NamedTuple):
    """The rows of one module call: its reference points and its queries."""

    references: slice
    queries: slice


def input_rows(d: int) -> int:
    """The most points of d coordinates that one input array of a call may hold (at least 1:
    a single point beyond the limit is for the front to refuse)."""
    return max(1, _rules.MAX_INPUT // max(d, 1))


def _spans(n: int, size: int) -> list[slice]:
    # An empty job is still one call: it checks the arguments and tells the outputs' shapes.
    return [slice(s, min(s + size, n)) for s in range(0, n, size)] or [slice(0, 0)]


def calls(
    mode: str,
    nx: int,
    ny: int,
    d: int,
    k: int = 0,
    *,
    queries: Optional[int] = None,
    pairs: Optional[int] = None,
    chunk: Optional[int] = None,
) -> list[Call]:
    """The module calls of a proxima job, each within one call's sizes.

    Parameters
    ----------
    mode : {"pairs", "nearest", "radius"}
        All pairs, the K nearest (or farthest) of each query, or every point within a radius.
    nx, ny, d : int
        The numbers of reference points, of queries and of coordinates.
    k : int, default=0
        "nearest": the number of rows of the output, K as the module counts it (clamped to nx,
        yx._rules.decode_k).
    queries : int, optional
        At most this many queries per call.
    pairs : int, optional
        About this many pairs (references times queries) per call: at most pairs divided by
        the references of a call, and at least one query.
    chunk : int, optional
        Exactly this many queries per call, with every reference: a size the caller has chosen
        itself, beyond the limits too (the module then refuses the call with its own error).
        The other caps do not apply.

    Returns
    -------
    list of Call
        For each block of queries in order, the calls over consecutive blocks of references;
        together they cover every (reference, query) pair once. Only "pairs" cuts the
        references, where one query's row of the output or the references themselves would be
        beyond a call's sizes: the other modes need every reference in one call. A call holds
        a single query where even that is beyond a call's sizes, and the module refuses it.

    Raises
    ------
    ValueError
        An unknown mode, or a cap below 1.
    """
    if mode not in MODES:
        raise ValueError(f"unknown mode {mode!r}; use one of {', '.join(MODES)}")
    for name, cap in (("queries", queries), ("pairs", pairs), ("chunk", chunk)):
        if cap is not None and cap < 1:
            raise ValueError(f"{name} must be at least 1, not {cap}")
    if chunk is not None:
        return [Call(slice(0, nx), q) for q in _spans(ny, chunk)]
    rows = input_rows(d)
    # The references of a call, and the output elements each of its queries adds.
    if mode == "pairs":
        refs = min(max(nx, 1), rows, _rules.MAX_OUTPUT)
        per_query = refs
    else:
        refs = max(nx, 1)
        per_query = k if mode == "nearest" else 0
    size = rows
    if per_query:
        size = min(size, _rules.MAX_OUTPUT // per_query)
    if pairs is not None:
        size = min(size, pairs // refs)
    if queries is not None:
        size = min(size, queries)
    size = max(1, size)
    return [Call(r, q) for q in _spans(ny, size) for r in _spans(nx, refs)]
