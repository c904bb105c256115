"""proxima's "cit", "min", "che", "ham" and "jac" through the Python front, with scipy as the
oracle where its conventions are ours, in the three modes and both precisions.

In double precision scipy's cdist does the same arithmetic in the same order for these metrics,
so values, selections and orders are compared exactly. Single precision is compared with scipy
to rounding, and with a NumPy reference of the float arithmetic where the bits matter. Where
scipy's conventions differ (a column holding a NaN, two all-zero points under Jaccard, Jaccard
on data that is not 0/1, which scipy reads as booleans) the tests state ours. The bit-exact
arithmetic of every case is checked in C++ (tests/cpp/test_proxima_lp.cpp).
"""

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)
from scipy.spatial.distance import cdist

import yx


def raw(X, Y, code, p=None, k=None, radius=None, nargout=2):
    """The module's own call: points are columns."""
    return yx.call("proxima", X.T, Y.T, code, p, k, radius, nargout=nargout)


# code, p, scipy metric and keywords
METRICS = [
    ("cit", None, "cityblock", {}),
    ("min", 3.0, "minkowski", {"p": 3.0}),
    ("min", 1.5, "minkowski", {"p": 1.5}),
    ("che", None, "chebyshev", {}),
    ("ham", None, "hamming", {}),
    ("jac", None, "jaccard", {}),
]
# nx, ny, d: a single pair, lane and block tails, a scheduler-sized run
SHAPES = [(1, 1, 1), (40, 7, 3), (513, 130, 16), (3000, 257, 5), (300, 90, 64)]
DTYPES = (np.float64, np.float32)


def points(nx, ny, d, dtype, binary, seed):
    rng = np.random.default_rng(seed)
    if binary:
        make = lambda n: (rng.random((n, d)) < 0.4).astype(dtype)  # noqa: E731
    else:
        make = lambda n: rng.random((n, d)).astype(dtype)  # noqa: E731
    X, Y = make(nx), make(ny)
    Y[::3] = X[(np.arange(0, ny, 3) * 7) % nx]  # repeated points: exact zeros
    return X, Y


def reference(X, Y, code, metric, kw):
    """scipy's distances of the data as given, in double precision; for "jac" with the
    all-zero pairs, which scipy calls 0, made NaN."""
    X64, Y64 = X.astype(np.float64), Y.astype(np.float64)
    ref = cdist(X64, Y64, metric, **kw)
    if code == "jac":
        ref[~((X64 != 0).any(1)[:, None] | (Y64 != 0).any(1)[None, :])] = np.nan
    return ref


# float32 sums of d rounded terms, and the 1/p root of them
RTOL = {np.float64: 0, np.float32: 2e-5}


def cases():
    for dtype in DTYPES:
        for code, p, metric, kw in METRICS:
            binary = code in ("ham", "jac")
            for shape in SHAPES:
                yield pytest.param(
                    dtype,
                    code,
                    p,
                    metric,
                    kw,
                    shape,
                    binary,
                    id=f"{np.dtype(dtype).name}-{code}{p or ''}-{'x'.join(map(str, shape))}",
                )


@pytest.mark.parametrize("dtype, code, p, metric, kw, shape, binary", cases())
def test_all_pairs_agree_with_cdist(dtype, code, p, metric, kw, shape, binary):
    X, Y = points(*shape, dtype, binary, seed=1)
    D, Z = raw(X, Y, code, p)
    assert D.dtype == dtype and D.shape == (shape[0], shape[1])
    np.testing.assert_allclose(D, reference(X, Y, code, metric, kw), rtol=RTOL[dtype], atol=0)
    assert Z.dtype == np.float64 and not Z.any()


def stable_order(ref, k):
    """Column numbers of the |k| smallest (k > 0) or largest (k < 0) entries of each column of
    ref: NaN last in both, ties by column number."""
    key = np.where(np.isnan(ref), np.inf, ref if k > 0 else -ref)
    rank = np.where(np.isnan(ref), 1, 0)  # NaN after every number, even +inf
    order = np.lexsort(
        (np.arange(ref.shape[0])[:, None].repeat(ref.shape[1], 1), key, rank), axis=0
    )
    return order[: abs(k)]


@pytest.mark.parametrize("dtype, code, p, metric, kw, shape, binary", cases())
def test_nearest_k_is_the_head_of_each_sorted_column(dtype, code, p, metric, kw, shape, binary):
    X, Y = points(*shape, dtype, binary, seed=2)
    ref = reference(X, Y, code, metric, kw)
    for k in (1, 5, -3, shape[0] + 10, -shape[0]):
        kk = min(abs(k), shape[0])
        D, I = raw(X, Y, code, p, k=k)
        assert D.shape == I.shape == (kk, shape[1]) and D.dtype == dtype
        order = stable_order(ref, k if abs(k) <= shape[0] else np.sign(k) * shape[0])
        np.testing.assert_allclose(D, np.take_along_axis(ref, order, 0), rtol=RTOL[dtype])
        if dtype == np.float64 or binary:
            np.testing.assert_array_equal(I, order + 1)
        else:  # float32 can round two distances together: compare what was selected
            got = np.take_along_axis(ref, I.astype(np.int64) - 1, 0)
            np.testing.assert_allclose(got, np.take_along_axis(ref, order, 0), rtol=2 * RTOL[dtype])


def radius_between(ref, q):
    """A radius halfway between two neighbouring distinct distances near the q-quantile, so
    that rounding cannot move a pair across it."""
    levels = np.unique(ref[np.isfinite(ref)])
    n = min(int(q * levels.size), levels.size - 2)
    return float(levels[n] + levels[n + 1]) / 2 if levels.size > 1 else 1.0


@pytest.mark.parametrize("dtype, code, p, metric, kw, shape, binary", cases())
def test_radius_lists_are_the_sorted_matches(dtype, code, p, metric, kw, shape, binary):
    X, Y = points(*shape, dtype, binary, seed=3)
    ref = reference(X, Y, code, metric, kw)
    r = radius_between(ref, 0.05)
    D, I = raw(X, Y, code, p, radius=r)
    assert len(D) == len(I) == shape[1]
    for i in range(shape[1]):
        d, idx = D[i], I[i]
        assert d.shape == idx.shape == (1, d.size) and d.dtype == dtype
        col = ref[:, i]
        inside = np.flatnonzero(col <= r)
        want = inside[np.lexsort((inside, col[inside]))] + 1
        if dtype == np.float64 or binary:
            np.testing.assert_array_equal(idx[0], want)
        else:
            np.testing.assert_array_equal(np.sort(idx[0]), np.sort(want))
        np.testing.assert_allclose(d[0], col[idx[0].astype(np.int64) - 1], rtol=RTOL[dtype])


def matching_reference(X, Y, code):
    """Hamming and Jaccard as comparisons for equality, in double precision."""
    X64, Y64 = X.astype(np.float64)[:, None, :], Y.astype(np.float64)[None, :, :]
    differ = (X64 != Y64).sum(2)
    if code == "ham":
        return differ / X.shape[1]
    nonzero = ((X64 != 0) | (Y64 != 0)).sum(2)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(nonzero == 0, np.nan, differ / nonzero)


# scipy reads Jaccard's inputs as booleans (zero or not); ours compares the values, so on data
# that is not 0/1 a pair such as (1, 2) against (2, 2) differs in one of two coordinates.
@pytest.mark.parametrize("dtype", DTYPES)
def test_matching_compares_values_on_general_data(dtype):
    rng = np.random.default_rng(4)
    X = rng.integers(-2, 3, (200, 9)).astype(dtype)
    Y = rng.integers(-2, 3, (60, 9)).astype(dtype)
    Y[0] = 0
    X[0] = -0.0  # +0 against -0 is equal and zero
    for code in ("ham", "jac"):
        np.testing.assert_allclose(
            raw(X, Y, code)[0], matching_reference(X, Y, code), rtol=1e-7, atol=0
        )
    u, v = np.array([[1.0, 2, 0, 1]], dtype), np.array([[2.0, 2, 0, 0]], dtype)
    assert raw(u, v, "jac")[0][0, 0] == dtype(2) / dtype(3)
    assert cdist(u, v, "jaccard")[0, 0] == pytest.approx(1 / 3)


def nan_data(dtype):
    rng = np.random.default_rng(5)
    X = rng.integers(0, 2, (30, 6)).astype(dtype)
    Y = rng.integers(0, 2, (12, 6)).astype(dtype)
    X[[3, 17], [0, 5]] = np.nan
    Y[4, 2] = np.nan
    flagged = np.isnan(X).any(1)[:, None] | np.isnan(Y).any(1)[None, :]
    return X, Y, flagged


# scipy lets a NaN coordinate count as a difference (Hamming, Jaccard) or drop out of the
# maximum (Chebychev); ours makes every pair with a column holding a NaN NaN, and agrees with
# scipy on every other pair.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "code, metric",
    [("che", "chebyshev"), ("ham", "hamming"), ("jac", "jaccard"), ("cit", "cityblock")],
)
def test_a_nan_anywhere_in_a_column_makes_its_pairs_nan(dtype, code, metric):
    X, Y, flagged = nan_data(dtype)
    D = raw(X, Y, code)[0]
    np.testing.assert_array_equal(np.isnan(D), flagged)
    ref = reference(X, Y, code, metric, {})
    np.testing.assert_allclose(D[~flagged], ref[~flagged], rtol=1e-6)
    # Both selections put the flagged columns last; no radius admits them.
    for k in (X.shape[0], -X.shape[0]):
        I = raw(X, Y, code, k=k)[1]
        for i in range(Y.shape[0]):
            tail = I[-flagged[:, i].sum() :, i] if flagged[:, i].any() else I[:0, i]
            np.testing.assert_array_equal(tail, np.flatnonzero(flagged[:, i]) + 1)
    D, I = raw(X, Y, code, radius=np.inf)
    for i in range(Y.shape[0]):
        np.testing.assert_array_equal(np.sort(I[i][0]), np.flatnonzero(~flagged[:, i]) + 1)


@pytest.mark.parametrize("dtype", DTYPES)
def test_jaccard_of_two_all_zero_points_is_nan(dtype):
    X = np.array([[0, 0, 0], [0, 1, 0]], dtype)
    Y = np.array([[0, -0.0, 0]], dtype)
    D = raw(X, Y, "jac")[0]
    assert np.isnan(D[0, 0]) and D[1, 0] == 1
    assert cdist(X, Y, "jaccard")[0, 0] == 0  # scipy's convention


# d = 0: sums and maximum 0, comparing shares NaN; every mode and both precisions.
@pytest.mark.parametrize("dtype", DTYPES)
def test_points_without_coordinates(dtype):
    X, Y = np.zeros((5, 0), dtype), np.zeros((3, 0), dtype)
    for code, p in (("cit", None), ("min", 3.0), ("che", None)):
        assert not raw(X, Y, code, p)[0].any()
        D, I = raw(X, Y, code, p, k=-2)
        assert not D.any() and not np.signbit(D).any()
        np.testing.assert_array_equal(I, [[1] * 3, [2] * 3])
        D, I = raw(X, Y, code, p, radius=0)
        assert all(np.array_equal(c[0], [1, 2, 3, 4, 5]) for c in I)
    for code in ("ham", "jac"):
        assert np.isnan(raw(X, Y, code)[0]).all()
        D, I = raw(X, Y, code, k=2)
        assert np.isnan(D).all()
        np.testing.assert_array_equal(I, [[1] * 3, [2] * 3])
        D, I = raw(X, Y, code, radius=np.inf)
        assert all(c.size == 0 for c in D)


def sequential_minkowski32(X, Y, p):
    """float32 Minkowski from the arithmetic: each term the double power rounded to float,
    added in coordinate order into one float accumulator, the root's exponent the float 1/p."""
    p32 = np.float32(p)
    s = np.zeros((X.shape[0], Y.shape[0]), np.float32)
    for c in range(X.shape[1]):
        diff = np.abs(X[:, None, c] - Y[None, :, c])  # float32
        term = np.power(diff.astype(np.float64), np.float64(p32)).astype(np.float32)
        s = term + s
    inv = np.float32(1) / p32
    return np.power(s.astype(np.float64), np.float64(inv)).astype(np.float32)


@pytest.mark.parametrize("p", [3.0, 1.5, 0.7])
def test_float32_minkowski_is_double_powers_rounded_to_float(p):
    rng = np.random.default_rng(6)
    X = (rng.random((400, 13)) * 4 - 2).astype(np.float32)
    Y = (rng.random((50, 13)) * 4 - 2).astype(np.float32)
    want = sequential_minkowski32(X, Y, p)
    np.testing.assert_array_equal(raw(X, Y, "min", p)[0], want)
    D = raw(X, Y, "min", p, k=-7)[0]
    np.testing.assert_array_equal(D, -np.sort(-want, axis=0)[:7])


def test_the_exponent_is_not_validated():
    X = np.array([[1.0, 2.0], [0.0, 0.0]])
    Y = np.array([[0.0, 0.0]])
    # p = 0: every term is 1, so v = d and the root is d^(1/0) = d^inf.
    np.testing.assert_array_equal(raw(X, Y, "min", 0.0)[0], [[np.inf], [np.inf]])
    # p = -1: 1/1 + 1/2, then its -1 power; a zero difference gives an infinite term.
    np.testing.assert_array_equal(raw(X, Y, "min", -1.0)[0], [[1 / 1.5], [0.0]])
    assert np.isnan(raw(X, Y, "min", np.nan)[0]).all()


def test_the_rows_wrapper_matches_the_raw_call():
    X, Y = points(50, 9, 4, np.float64, False, seed=7)
    for code, p in (("cit", None), ("min", 3.0), ("che", None), ("ham", None), ("jac", None)):
        np.testing.assert_array_equal(yx.proxima(X, Y, code, p), raw(X, Y, code, p)[0])
