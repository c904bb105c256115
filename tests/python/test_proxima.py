"""proxima through the Python front, with scipy as the oracle: the three modes of "euc" and "seu"
in both precisions, the raw column convention, errors, and host memory after every call.

The bit-exact arithmetic is checked in C++ (tests/cpp/test_proxima_euclidean.cpp); here the
numbers only have to agree with scipy to rounding, and the selections and orders exactly.
"""

import threading

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)
from metric_table import metric_arg
from scipy.spatial.distance import cdist

import yx


def raw(X, Y, code, arg=None, k=None, radius=None, nargout=2):
    """The module's own call: points are columns."""
    return yx.call("proxima", X.T, Y.T, code, arg, k, radius, nargout=nargout)


def data(nx, ny, d, dtype, seed):
    rng = np.random.default_rng(seed)
    return rng.random((nx, d)).astype(dtype), rng.random((ny, d)).astype(dtype)


def reference(X, Y, code, w):
    """scipy's distances in double precision; "seu" weights w are scipy's 1 / V."""
    X64, Y64 = X.astype(np.float64), Y.astype(np.float64)
    if code == "euc":
        return cdist(X64, Y64)
    return cdist(X64, Y64, "seuclidean", V=1.0 / w.astype(np.float64))


def weights(d, dtype):
    return np.linspace(0.5, 2.0, d).astype(dtype)


RTOL = {np.float64: 1e-12, np.float32: 2e-6}
SHAPES = [(1, 1, 1), (40, 7, 3), (513, 130, 16), (3000, 257, 5)]
CASES = [
    (dtype, code, shape)
    for dtype in (np.float64, np.float32)
    for code in ("euc", "seu")
    for shape in SHAPES
]


def case_id(case):
    dtype, code, (nx, ny, d) = case
    return f"{np.dtype(dtype).name}-{code}-{nx}x{ny}x{d}"


@pytest.mark.parametrize("dtype, code, shape", CASES, ids=map(case_id, CASES))
def test_all_pairs_agree_with_cdist(dtype, code, shape):
    X, Y = data(*shape, dtype, seed=1)
    w = weights(shape[2], dtype) if code == "seu" else None
    D, Z = raw(X, Y, code, w)
    assert D.dtype == dtype and D.shape == (shape[0], shape[1])
    np.testing.assert_allclose(D, reference(X, Y, code, w), rtol=RTOL[dtype], atol=0)
    assert Z.dtype == np.float64 and not Z.any()


@pytest.mark.parametrize("dtype, code, shape", CASES, ids=map(case_id, CASES))
def test_nearest_k_is_the_head_of_each_sorted_column(dtype, code, shape):
    X, Y = data(*shape, dtype, seed=2)
    w = weights(shape[2], dtype) if code == "seu" else None
    ref = reference(X, Y, code, w)
    for k in (1, 5, -3, shape[0] + 10):
        kk = min(abs(k), shape[0])
        D, I = raw(X, Y, code, w, k=k)
        assert D.shape == I.shape == (kk, shape[1]) and D.dtype == dtype
        order = np.argsort(ref if k > 0 else -ref, axis=0, kind="stable")[:kk]
        # Random data has no exact ties, but float32 can round two distances together: compare
        # the selected distances, and the indices wherever the reference has no near tie.
        np.testing.assert_allclose(D, np.take_along_axis(ref, order, 0), rtol=RTOL[dtype])
        got = np.take_along_axis(ref, I.astype(np.int64) - 1, 0)
        np.testing.assert_allclose(got, np.take_along_axis(ref, order, 0), rtol=RTOL[dtype])
        if dtype == np.float64:
            np.testing.assert_array_equal(I, order + 1)


@pytest.mark.parametrize("dtype, code, shape", CASES, ids=map(case_id, CASES))
def test_radius_lists_are_the_sorted_matches(dtype, code, shape):
    X, Y = data(*shape, dtype, seed=3)
    w = weights(shape[2], dtype) if code == "seu" else None
    ref = reference(X, Y, code, w)
    radius = float(np.quantile(ref, 0.05)) if ref.size > 1 else 1.0
    D, I = raw(X, Y, code, w, radius=radius)
    assert len(D) == len(I) == shape[1]
    margin = radius * RTOL[dtype] * 4
    for i in range(shape[1]):
        d, idx = D[i], I[i]
        assert d.shape == idx.shape == (1, d.size) and d.dtype == dtype
        assert np.all(np.diff(d[0]) >= 0)
        cols = idx[0].astype(np.int64) - 1
        # Every surely-inside column is listed, nothing surely outside is.
        inside = set(np.flatnonzero(ref[:, i] <= radius - margin))
        outside = set(np.flatnonzero(ref[:, i] > radius + margin))
        assert inside <= set(cols) and not (outside & set(cols))
        np.testing.assert_allclose(d[0], ref[cols, i], rtol=RTOL[dtype])


def test_the_rows_wrapper_matches_the_raw_call():
    X, Y = data(50, 9, 4, np.float64, seed=4)
    np.testing.assert_array_equal(yx.proxima(X, Y, "euc"), raw(X, Y, "euc")[0])
    D, I = yx.proxima(X, Y, "euc", k=-4, nargout=2)
    D2, I2 = raw(X, Y, "euc", k=-4)
    np.testing.assert_array_equal(D, D2)
    np.testing.assert_array_equal(I, I2)


# The words the module would read by their first three characters, with none of scipy's
# meaning (raw rows for "cosine", no exponent for "minkowski").
NOT_CODES = [
    "cosine",
    "euclidean",
    "minkowski",
    "cosine_similarity",
    "euclidean_squared",
    "minimum",
    "euclidean\x00",
    "euc\x00",
    "Euc",
    "eu",
    "",
    "euc ",
    "chebyshev",
]


@pytest.mark.parametrize("word", NOT_CODES, ids=repr)
def test_the_wrapper_takes_only_the_codes_as_written(word):
    X = np.ones((3, 2))
    with pytest.raises(ValueError, match=r"use one of euc \(euclidean\), seu .*yx\.cdist") as err:
        yx.proxima(X, X, word)
    assert repr(word) in str(err.value)


@pytest.mark.parametrize("code", sorted(yx._rules.METRICS))
def test_every_code_is_the_raw_call(code):
    X, Y = data(9, 4, 3, np.float64, seed=6)
    arg = metric_arg(code, 3)
    np.testing.assert_array_equal(yx.proxima(X, Y, code, arg), raw(X, Y, code, arg)[0])


def big_endian(x):
    return x.astype(x.dtype.newbyteorder(">")) if isinstance(x, np.ndarray) else x


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("code", ["euc", "seu", "min", "mah", "cos", "ham"])
def test_big_endian_input_gives_the_native_bits(code, dtype):
    X, Y = data(11, 5, 3, dtype, seed=7)
    arg = metric_arg(code, 3)
    arg = arg.astype(dtype) if isinstance(arg, np.ndarray) else arg
    for mode in ({}, {"k": 3}, {"k": -2}, {"radius": 0.6}):
        want = yx.proxima(X, Y, code, arg, nargout=2, **mode)
        for A, B, a in [
            (big_endian(X), Y, arg),
            (X, big_endian(Y), big_endian(arg)),
            (big_endian(X), big_endian(Y), big_endian(arg)),
        ]:
            got = yx.proxima(A, B, code, a, nargout=2, **mode)
            pairs = (
                zip(got, want)
                if "radius" not in mode
                else [(g, w) for G, W in zip(got, want) for g, w in zip(G, W)]
            )
            for g, w in pairs:
                assert g.dtype == w.dtype and g.dtype.isnative and g.tobytes() == w.tobytes()


def test_calls_from_several_threads_agree():
    X, Y = data(2000, 300, 8, np.float32, seed=5)
    expected = raw(X, Y, "euc", k=7)
    results = [None] * 6

    def work(n):
        results[n] = raw(X, Y, "euc", k=7)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for D, I in results:
        np.testing.assert_array_equal(D, expected[0])
        np.testing.assert_array_equal(I, expected[1])


X2 = np.zeros((3, 2))
Y2 = np.zeros((4, 2))


@pytest.mark.parametrize(
    "inputs, nargout, identifier",
    [
        ((X2.T, Y2.T, "euc", None, None), 1, "TooFewInputs"),
        ((X2.T, Y2.T, "euc", None, None, None), 3, "TooManyOutputs"),
        ((X2.T, Y2.T.astype(np.float32), "euc", None, None, None), 1, "BadInputType"),
        ((X2.T, np.zeros((4, 3)).T, "euc", None, None, None), 1, "XYDimsMismatch"),
        (
            (X2.T, Y2.T, "euc", np.float32(1.0) * np.ones(1, np.float32), None, None),
            1,
            "MixedInputTypes",
        ),
        ((X2.T, Y2.T, "seu", np.ones(1), None, None), 1, "MetricArgTooSmall"),
        ((X2.T, Y2.T, "euc", None, 0.5, 2.0), 2, "numDistsTooSmall"),
        (
            (np.zeros((46341, 0)).T, np.zeros((46341, 0)).T, "euc", None, None, None),
            1,
            "OutputTooLarge",
        ),
    ],
)
def test_errors_reach_python_with_their_identifier(inputs, nargout, identifier):
    with pytest.raises(yx.HostError) as err:
        yx.call("proxima", *inputs, nargout=nargout)
    assert err.value.identifier == "quant:proxima:" + identifier
    assert err.value.message


@pytest.mark.parametrize(
    "k",
    [
        1,
        2.9,
        -3.5,
        4,
        -4,
        5,
        7.5,
        -1e10,
        2.0**32 + 1,
        -(2.0**40),
        0,
        0.5,
        -0.99,
        np.nan,
        np.inf,
        -np.inf,
    ],
)
def test_decode_k_reads_k_as_the_module(k):
    # The planners split calls by decode_k: its count and sign are the module's, and it refuses
    # exactly what the module refuses.
    X, Y = data(4, 2, 3, np.float64, seed=8)
    try:
        D = yx.proxima(X, Y, "euc", k=k)
    except yx.HostValueError as e:
        assert e.identifier == "quant:proxima:numDistsTooSmall"
        with pytest.raises(ValueError, match="finite magnitude of 1 or more"):
            yx._rules.decode_k(k, len(X))
        return
    count, sign = yx._rules.decode_k(k, len(X))
    assert D.shape == (count, len(Y))
    np.testing.assert_allclose(D, np.sort(cdist(X, Y), axis=0)[::sign][:count], rtol=1e-14)
    assert yx._rules.decode_k(None, len(X)) is None
