"""yx._plan: the module calls of a proxima job cover it once, each within one call's sizes."""

import collections
import itertools

import pytest

from yx import _plan, _rules

OUT = 2**31 - 2  # the largest output of one call
IN = 2**32 - 1  # the largest input array


def spans(s):
    return s.start, s.stop


def assert_chain(blocks, n):
    """The (start, stop) blocks follow each other from 0 to n, none empty (one (0, 0) for n 0)."""
    assert blocks == ([(0, 0)] if n == 0 else blocks)
    stops = [0] + [b for _, b in blocks]
    assert [a for a, _ in blocks] == stops[:-1] and stops[-1] == n
    assert n == 0 or all(a < b for a, b in blocks)


def assert_covers_once(calls, mode, nx, ny):
    """Query blocks from 0 to ny, each with reference blocks from 0 to nx (the single (0, nx)
    outside "pairs"): every pair is in exactly one call."""
    by_queries = collections.defaultdict(list)
    for c in calls:
        by_queries[spans(c.queries)].append(spans(c.references))
    assert_chain(list(by_queries), ny)
    for refs in by_queries.values():
        assert_chain(refs, nx)
        assert mode == "pairs" or refs == [(0, nx)]


def assert_within_limits(calls, mode, d, k):
    """Every call within the limits, unless it is a single query (and, for all pairs, a single
    reference) beyond them, which no cut can help."""
    for c in calls:
        r = c.references.stop - c.references.start
        q = c.queries.stop - c.queries.start
        output = {"pairs": r * q, "nearest": k * q, "radius": 0}[mode]
        assert q == 1 or (q * d <= _rules.MAX_INPUT and output <= _rules.MAX_OUTPUT)
        if mode == "pairs":
            assert r == 1 or r * d <= _rules.MAX_INPUT


# (mode, nx, ny, d, k, caps, number of calls)
JOBS = [
    # K times the queries at the output limit and one past it (2**31 - 1 is prime: only K = 1
    # reaches it with several queries).
    ("nearest", 2**31, 2, 0, 2**30 - 1, {}, 1),
    ("nearest", 2**31, 2**31 - 2, 0, 1, {}, 1),
    ("nearest", 2**31, 2**31 - 1, 0, 1, {}, 2),
    ("nearest", 2**31, 2, 0, 2**30, {}, 2),
    ("nearest", 2**31 - 1, 3, 0, 2**31 - 1, {}, 3),  # one query is already too much
    ("nearest", 0, 2**33, 0, 0, {}, 3),  # no reference, K is 0: inputs
    # all pairs: the references times the queries; a single query's row beyond the limit
    ("pairs", 2**16, 2**15 - 1, 0, 0, {}, 1),
    ("pairs", 2**16, 2**15, 0, 0, {}, 2),
    ("pairs", 2**31 - 2, 1, 0, 0, {}, 1),
    ("pairs", 2**31 - 1, 1, 0, 0, {}, 2),
    ("pairs", 2**31 - 1, 3, 0, 0, {}, 6),
    ("radius", 2**31, 2**32 - 1, 0, 0, {}, 1),  # no output limit of its own
    # no points
    ("pairs", 0, 0, 5, 0, {}, 1),
    ("pairs", 0, 7, 5, 0, {}, 1),
    ("pairs", 7, 0, 5, 0, {}, 1),
    ("nearest", 0, 0, 5, 0, {}, 1),
    ("nearest", 7, 0, 5, 3, {}, 1),
    ("radius", 0, 0, 5, 0, {}, 1),
    ("radius", 0, 7, 5, 0, {}, 1),
    # coordinates: one row near the input limit, or beyond it (for the front to refuse)
    ("pairs", 3, 2, 2**32 - 1, 0, {}, 6),
    ("pairs", 3, 2, 2**31, 0, {}, 6),
    ("pairs", 3, 2, 2**31 - 1, 0, {}, 2),  # two rows fit in one input
    ("pairs", 3, 2, 2**33, 0, {}, 6),
    ("nearest", 3, 5, 2**31, 3, {}, 5),
    ("radius", 3, 5, 2**32 - 1, 0, {}, 5),
    ("radius", 3, 5, 2**30, 0, {}, 2),
    # the callers' caps
    ("pairs", 1000, 10**5, 8, 0, {"pairs": 2**24}, 6),  # 16777 queries per call
    ("pairs", 2**25, 3, 8, 0, {"pairs": 2**24}, 3),  # at least one query a call
    ("nearest", 1000, 10**5, 8, 5, {"pairs": 2**24}, 6),
    ("radius", 10, 10**5, 8, 0, {"queries": 2**16}, 2),
    ("radius", 10, 10**5, 2**20, 0, {"queries": 2**16}, 25),  # 4095 rows per input
    ("nearest", 10, 7, 3, 2, {"chunk": 3}, 3),
    ("pairs", 2**16, 2**15, 0, 0, {"chunk": 2**15}, 1),  # exact, beyond the limit
    ("nearest", 10, 7, 2**33, 2, {"chunk": 7, "queries": 1, "pairs": 1}, 1),
]


@pytest.mark.parametrize("mode, nx, ny, d, k, caps, n_calls", JOBS)
def test_calls_cover_the_job_once_within_the_limits(mode, nx, ny, d, k, caps, n_calls):
    calls = _plan.calls(mode, nx, ny, d, k, **caps)
    assert len(calls) == n_calls
    assert_covers_once(calls, mode, nx, ny)
    if "chunk" in caps:
        assert {c.queries.stop - c.queries.start for c in calls[:-1]} <= {caps["chunk"]}
    else:
        assert_within_limits(calls, mode, d, k)


@pytest.mark.parametrize("max_output, max_input", [(7, 12), (1, 1), (30, 5)])
def test_small_limits_every_pair_in_one_call(monkeypatch, max_output, max_input):
    # The limits are read when a job is planned: the callers' tests lower them.
    monkeypatch.setattr(_rules, "MAX_OUTPUT", max_output)
    monkeypatch.setattr(_rules, "MAX_INPUT", max_input)
    for mode, nx, ny, d in itertools.product(_plan.MODES, range(6), range(7), (0, 1, 2, 5, 13)):
        k = min(3, nx) if mode == "nearest" else 0
        calls = _plan.calls(mode, nx, ny, d, k)
        seen = collections.Counter(
            (i, j)
            for c in calls
            for i in range(c.references.start, c.references.stop)
            for j in range(c.queries.start, c.queries.stop)
        )
        assert seen == collections.Counter(itertools.product(range(nx), range(ny)))
        assert_covers_once(calls, mode, nx, ny)
        assert_within_limits(calls, mode, d, k)


@pytest.mark.parametrize(
    "args, kwargs, words",
    [
        (("all", 1, 1, 1), {}, "unknown mode 'all'; use one of pairs, nearest, radius"),
        (("pairs", 1, 1, 1), {"chunk": 0}, "chunk must be at least 1, not 0"),
        (("radius", 1, 1, 1), {"queries": 0}, "queries must be at least 1, not 0"),
        (("nearest", 1, 1, 1, 1), {"pairs": -5}, "pairs must be at least 1, not -5"),
    ],
)
def test_unknown_modes_and_caps_below_one_are_refused(args, kwargs, words):
    with pytest.raises(ValueError, match=words):
        _plan.calls(*args, **kwargs)
