"""yx._yx's rollmid engine calls: the parallel call and the pieces of fibers give yx.rollmid's
bits (NaN places and signs of zero included) for every worker count, and refuse bad arguments
with TypeError or ValueError."""

import itertools
import os
import signal as signals
import threading

import numpy as np
import pytest
from same_bits import assert_bits

import yx
from yx import _yx

F64, F32 = np.float64, np.float32
ENDPOINTS = ("same", "central", "initial", "final")


def signal(shape, dtype=F64, seed=3, nan=0.1):
    # Small integers: many equal values, -0 beside +0, NaN and both infinities.
    rng = np.random.default_rng(seed)
    x = np.round(rng.standard_normal(shape) * 3).astype(dtype)
    flat = x.reshape(-1)
    flat[rng.random(flat.size) < nan] = np.nan
    if flat.size > 10:
        flat[rng.integers(0, flat.size, 2)] = [np.inf, -np.inf]
    return x


def module_call(x, k, axis, endpoint, zeropad, omitnan, nargout):
    words = (endpoint,) + (("zeropad",) if zeropad else ()) + (("omitnan",) if omitnan else ())
    dim = 2 if x.ndim == 1 else axis % x.ndim + 1
    out = yx.rollmid(x, k, *words, dim=dim, nargout=nargout)
    return out if nargout > 1 else (out,)


# A 1-D signal, a C-ordered matrix (copied to Fortran order, as the module call copies it), an
# F-ordered 3-D array with a trailing size of 1, a strided view and an array with no elements.
ARRAYS = {
    "1-D": lambda dtype: signal((300,), dtype),
    "C 2-D": lambda dtype: signal((20, 24), dtype, seed=4),
    "F 3-D": lambda dtype: np.asfortranarray(signal((3, 40, 1), dtype, seed=5)),
    "strided": lambda dtype: signal((6, 100), dtype, seed=6)[1::2, ::3],
    "empty": lambda dtype: np.zeros((0, 4), dtype),
}


@pytest.mark.parametrize("name", ARRAYS)
@pytest.mark.parametrize("dtype", [F64, F32])
def test_run_is_the_module_call(name, dtype):
    x = ARRAYS[name](dtype)
    for axis, k, endpoint, zeropad, omitnan in itertools.product(
        range(x.ndim), (0, 1, 2, 5, 12, 16, 33, 400), ENDPOINTS, (False, True), (False, True)
    ):
        want = module_call(x, k, axis, endpoint, zeropad, omitnan, 2)
        for workers in (1, 3):
            what = f"axis={axis} k={k} {endpoint} zeropad={zeropad} omitnan={omitnan} {workers}"
            got = _yx.rollmid_run(
                x,
                k,
                axis=axis,
                endpoint=endpoint,
                zeropad=zeropad,
                omitnan=omitnan,
                nargout=2,
                workers=workers,
            )
            for g, w in zip(got, want):
                assert_bits(g, w, what)
        (median,) = _yx.rollmid_run(
            x, k, axis=axis, endpoint=endpoint, zeropad=zeropad, omitnan=omitnan
        )
        assert_bits(median, module_call(x, k, axis, endpoint, zeropad, omitnan, 1)[0])


@pytest.mark.parametrize(
    "shape, axis", [((1_200_000,), 0), ((600, 2000), 1), ((2000, 600), 0), ((300, 400, 10), 1)]
)
@pytest.mark.parametrize("k", [5, 31, 1001])
def test_large_arrays_in_parts_are_the_module_call(shape, axis, k):
    x = np.asfortranarray(signal(shape, seed=7))
    for nargout in (1, 2):
        want = module_call(x, k, axis, "same", False, True, nargout)
        for workers in (2, 7):
            got = _yx.rollmid_run(x, k, axis=axis, omitnan=True, nargout=nargout, workers=workers)
            for g, w in zip(got, want):
                assert_bits(g, w, f"nargout={nargout} workers={workers}")


def test_endpoint_positions_are_the_words_positions():
    x = signal((50,), seed=8)
    for k, after, word in [
        (4, 2, "same"),
        (4, 1, "central"),
        (4, 0, "initial"),
        (4, 3, "final"),
        (0, 0, "same"),
    ]:
        assert_bits(
            _yx.rollmid_run(x, k, endpoint=np.int64(after))[0],
            _yx.rollmid_run(x, k, endpoint=word)[0],
        )


# ----------------------------------------------------------------------------------------------
# Pieces of fibers


def piece_outputs(x, k, axis, endpoint, nargout, s, e, **fills):
    n = x.shape[axis]
    lo, hi = _yx.rollmid_reach(s, e, n, k, endpoint=endpoint, nargout=nargout)
    piece = x.take(range(lo, hi), axis=axis)
    if lo > 0 and _yx.rollmid_needs_start(piece, k, nargout=nargout):
        lo, piece = 0, x.take(range(hi), axis=axis)
    return _yx.rollmid_piece(
        np.asfortranarray(piece),
        k,
        axis=axis,
        endpoint=endpoint,
        nargout=nargout,
        lo=lo,
        s=s,
        e=e,
        n=n,
        **fills,
    )


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("k", [1, 4, 12, 17, 64, 900])
def test_pieces_are_the_whole_calls_positions(dtype, k):
    x = np.asfortranarray(signal((3, 700, 2), dtype, seed=9))
    rng = np.random.default_rng(k)
    for endpoint, zeropad, omitnan in itertools.product(ENDPOINTS, (False, True), (False, True)):
        fills = dict(zeropad=zeropad, omitnan=omitnan)
        want = module_call(x, k, 1, endpoint, zeropad, omitnan, 2)
        for s, e in [sorted(rng.integers(0, 701, 2)) for _ in range(4)] + [(0, 700)]:
            got = piece_outputs(x, k, 1, endpoint, 2, int(s), int(e), **fills)
            for g, w in zip(got, want):
                assert_bits(g, w[:, s:e, :], f"{endpoint} {fills} [{s}, {e})")


def test_a_piece_with_a_negative_zero_starts_at_the_fibers_start():
    k = 33
    x = np.random.default_rng(10).choice([-0.0, 0.0], 4000)
    lo, hi = _yx.rollmid_reach(2000, 2500, 4000, k, nargout=2)
    assert 0 < lo < 2000 - k // 2 and hi > 2500 + k // 2
    assert _yx.rollmid_needs_start(x[lo:hi], k, nargout=2)
    assert not _yx.rollmid_needs_start(x[lo:hi], k, nargout=1)
    with pytest.raises(ValueError, match="-0"):
        _yx.rollmid_piece(x[lo:hi], k, nargout=2, lo=lo, s=2000, e=2500, n=4000)
    median, mad = _yx.rollmid_piece(x[:hi], k, nargout=2, lo=0, s=2000, e=2500, n=4000)
    assert_bits(mad, yx.rollmid(x, k, nargout=2, dim=2)[1][2000:2500])


@pytest.mark.parametrize("lo, hi", [(1980, 2600), (1984, 2520), (2000, 2600)])
def test_a_piece_short_of_its_windows_is_refused(lo, hi):
    # K = 32 (long family): positions 2000 to 2500 read 1984 to 2516, whole blocks 1984 to 2528.
    x = np.ones(4000)
    with pytest.raises(ValueError, match="use rollmid_reach's 1984 to 2528"):
        _yx.rollmid_piece(x[lo:hi], 32, lo=lo, s=2000, e=2500, n=4000)


def test_ctrl_c_stops_a_long_run(default_sigint):
    x = signal((20_000_000,), seed=11)  # seconds of work on two workers
    with pytest.raises(KeyboardInterrupt):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signals.SIGINT))
        timer.start()
        try:
            _yx.rollmid_run(x, 1001, nargout=2, workers=2)
        finally:
            timer.join()  # however fast the call, the interrupt comes inside this block
    small = signal((100,), seed=12)
    assert_bits(_yx.rollmid_run(small, 5)[0], module_call(small, 5, 0, "same", False, False, 1)[0])


# ----------------------------------------------------------------------------------------------
# Bad arguments

X = np.arange(10.0)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.arange(10), 3), {}, TypeError, "float64 or float32, not int64"),
        ((X, -1), {}, ValueError, "k must be from 0 to 4294967295, not -1"),
        ((X, 2**32), {}, ValueError, "k must be from 0"),
        ((X, 3.0), {}, TypeError, "k must be an integer, not float"),
        ((X, True), {}, TypeError, "k must be an integer, not bool"),
        ((X, 3), {"endpoint": "centre"}, ValueError, "unknown endpoint 'centre'"),
        ((X, 3), {"endpoint": "same\0"}, ValueError, "unknown endpoint"),
        ((X, 3), {"endpoint": 3}, ValueError, "endpoint must be from 0 to 2, not 3"),
        ((X, 3), {"endpoint": 1.0}, TypeError, "endpoint must be an integer"),
        ((X, 3), {"nargout": 3}, ValueError, "nargout must be from 1 to 2"),
        ((X, 3), {"workers": 0}, ValueError, "workers must be from 1"),
        ((X, 3), {"axis": 1}, ValueError, "axis must be from -1 to 0, not 1"),
        ((np.float64(1.0), 3), {}, ValueError, "at least 1-D"),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        _yx.rollmid_run(*args, **kwargs)


@pytest.mark.parametrize(
    "s, e, n, message",
    [
        (5, 3, 10, "e must be from 5 to 10, not 3"),
        (0, 11, 10, "e must be from 0 to 10"),
        (-1, 3, 10, "s must be from 0 to 10"),
        (0, 1, -1, "n must be from 0"),
    ],
)
def test_bad_positions(s, e, n, message):
    with pytest.raises(ValueError, match=message):
        _yx.rollmid_reach(s, e, n, 3)
