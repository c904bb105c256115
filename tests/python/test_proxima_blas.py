"""The BLAS-backed families of proxima through the Python front: "mah" against scipy's
Mahalanobis distance, its out-of-memory report and leak freedom; "cos", "cor" and "spe" against
scikit-learn and scipy after the caller's scaling, centring and ranking, and bit for bit against
the same BLAS product (all pairs) or the coordinate-order sum (nearest-K, radius).

numpy and scipy bring a BLAS of their own, whose products can differ in the last bits from the
one the module links, so the exact all-pairs reference calls the module's own BLAS through
ctypes. The bit-exact Mahalanobis arithmetic is checked in C++ (tests/cpp/test_proxima_mah.cpp).
"""

import ctypes
import os
import threading

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)
from scipy.spatial.distance import cdist
from scipy.stats import rankdata
from sklearn.metrics.pairwise import cosine_distances

import yx

RTOL = {np.float64: 1e-12, np.float32: 2e-5}
DTYPES = [np.float64, np.float32]
DTYPE_IDS = ["float64", "float32"]


def raw(X, Y, code, arg=None, k=None, radius=None, nargout=2):
    """The module's own call on column points (X is d by nx, Y d by ny)."""
    return yx.call("proxima", X, Y, code, arg, k, radius, nargout=nargout)


def same_bits(a, b):
    """Equal shapes and bits, any NaN matching any NaN (so -0 and +0 differ)."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    both_nan = np.isnan(a) & np.isnan(b)
    width = np.uint64 if a.dtype == np.float64 else np.uint32
    return bool(np.all(both_nan | (a.view(width) == b.view(width))))


def unit_columns(d, n, dtype, rng):
    A = rng.standard_normal((d, n))
    return (A / np.linalg.norm(A, axis=0)).astype(dtype)


# ---- references ----


def reference_order(values, sign, k):
    """Columns of each query ranked on sign * value, NaN last, ties by column: (nk, ny) indices."""
    nx, ny = values.shape
    out = np.empty((k, ny), np.int64)
    for i in range(ny):
        key = sign * values[:, i]
        nan = np.isnan(key)
        out[:, i] = np.lexsort((np.arange(nx), np.where(nan, 0, key), nan))[:k]
    return out


def ordered_sum_distances(X, Y):
    """1 - X^T Y (products above 1 giving 0) with each inner product summed in the dtype in
    coordinate order, one accumulator per pair."""
    acc = np.zeros((X.shape[1], Y.shape[1]), X.dtype)
    for c in range(X.shape[0]):
        acc = acc + X[c][:, None] * Y[c][None, :]
    one = X.dtype.type(1)
    return np.where(acc > one, X.dtype.type(0), one - acc)


def module_blas():
    """The host's BLAS library, whose routines the proxima module calls, or None."""
    path = os.path.join(os.path.dirname(yx.__file__), "libqrblas.so")
    return ctypes.CDLL(path) if os.path.exists(path) else None


def blas_distances(lib, X, Y):
    """The module's all-pairs arithmetic on the module's BLAS: gemm("T", "N", nx, ny, d, 1, X, d,
    Y, d, 0, C, nx), then the conversion."""
    d, nx = X.shape
    ny = Y.shape[1]
    scalar = ctypes.c_double if X.dtype == np.float64 else ctypes.c_float
    gemm = lib.dgemm_ if X.dtype == np.float64 else lib.sgemm_
    X, Y = np.asfortranarray(X), np.asfortranarray(Y)
    C = np.zeros((nx, ny), X.dtype, order="F")
    ints = [ctypes.c_int(v) for v in (nx, ny, d)]
    ptr = lambda a: a.ctypes.data_as(ctypes.c_void_p)
    gemm(
        b"T",
        b"N",
        ctypes.byref(ints[0]),
        ctypes.byref(ints[1]),
        ctypes.byref(ints[2]),
        ctypes.byref(scalar(1)),
        ptr(X),
        ctypes.byref(ints[2]),
        ptr(Y),
        ctypes.byref(ints[2]),
        ctypes.byref(scalar(0)),
        ptr(C),
        ctypes.byref(ints[0]),
        ctypes.c_size_t(1),
        ctypes.c_size_t(1),
    )
    one = X.dtype.type(1)
    return np.where(C > one, X.dtype.type(0), one - C)


# ---- the cosine family ----


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("nx, ny, d", [(1, 1, 1), (40, 7, 3), (300, 130, 64), (97, 211, 33)])
def test_cos_all_pairs_agree_with_sklearn_and_scipy(dtype, nx, ny, d):
    rng = np.random.default_rng(nx + ny + d)
    X, Y = unit_columns(d, nx, dtype, rng), unit_columns(d, ny, dtype, rng)
    D, Z = raw(X, Y, "cos")
    assert D.dtype == dtype and D.shape == (nx, ny) and not Z.any()
    X64, Y64 = X.T.astype(np.float64), Y.T.astype(np.float64)
    atol = 1e-14 if dtype == np.float64 else 1e-6
    np.testing.assert_allclose(D, cosine_distances(X64, Y64), rtol=RTOL[dtype], atol=atol)
    np.testing.assert_allclose(D, cdist(X64, Y64, "cosine"), rtol=RTOL[dtype], atol=atol)


def prepared(code, A):
    """Columns of A as the caller prepares them for code (the package's own preparation)."""
    return yx.prepare_points(code, A.T).T


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_prepared_rows_are_unit_rows(dtype):
    rng = np.random.default_rng(9)
    X = rng.standard_normal((300, 37)).astype(dtype)
    P = yx.prepare_points("cosine", X)
    assert P.dtype == dtype and P.shape == X.shape
    ref = X.astype(np.float64) / np.linalg.norm(X.astype(np.float64), axis=1, keepdims=True)
    np.testing.assert_allclose(
        P, ref, rtol=RTOL[dtype], atol=1e-15 if dtype == np.float64 else 1e-7
    )
    # Non-contiguous input, rows without length or with an infinity, rows whose squares leave
    # the range of double (in float32, the largest and smallest magnitudes are within it).
    tiny, huge = (1e-200, 1e200) if dtype == np.float64 else (1e-40, 3e38)
    special = np.array(
        [[0, 0, 0], [np.inf, 1, 2], [np.nan, 1, 0], [tiny, 0, 0], [huge, huge, 0]], dtype
    )
    Q = yx.prepare_points("cosine", np.asfortranarray(special))
    np.testing.assert_array_equal(
        np.isnan(Q), [[1, 1, 1], [1, 0, 0], [1, 1, 1], [0, 0, 0], [0, 0, 0]]
    )
    np.testing.assert_allclose(Q[3:], [[1, 0, 0], [2**-0.5, 2**-0.5, 0]], rtol=RTOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("code, scipy_metric", [("cor", "correlation"), ("spe", "correlation")])
def test_cor_and_spe_agree_with_scipy_after_preparation(dtype, code, scipy_metric):
    rng = np.random.default_rng(5)
    X, Y = rng.random((12, 60)), rng.random((12, 25))
    # "spe" is the correlation distance of the ranks.
    ref_in = (rankdata(X, axis=0), rankdata(Y, axis=0)) if code == "spe" else (X, Y)
    ref = cdist(ref_in[0].T, ref_in[1].T, scipy_metric)
    Xp, Yp = prepared(code, X).astype(dtype), prepared(code, Y).astype(dtype)
    atol = 1e-14 if dtype == np.float64 else 2e-6
    D, _ = raw(Xp, Yp, code)
    np.testing.assert_allclose(D, ref, rtol=RTOL[dtype], atol=atol)
    Dk, Ik = raw(Xp, Yp, code, k=5)
    np.testing.assert_allclose(Dk, np.sort(ref, axis=0)[:5], rtol=RTOL[dtype], atol=atol)
    Dr, Ir = raw(Xp, Yp, code, radius=0.8)
    for i in range(Y.shape[1]):
        np.testing.assert_allclose(
            Dr[i][0], ref[Ir[i][0].astype(int) - 1, i], rtol=RTOL[dtype], atol=atol
        )


@pytest.fixture(scope="module")
def blas():
    lib = module_blas()
    if lib is None:
        pytest.skip("the module's BLAS is not a shared library this process can see")
    return lib


def awkward(d, nx, ny, dtype, seed):
    """Unit columns with repeats (products that round to either side of 1), opposite and
    orthogonal pairs, an unprepared long column and a NaN."""
    rng = np.random.default_rng(seed)
    X, Y = unit_columns(d, nx, dtype, rng), unit_columns(d, ny, dtype, rng)
    Y[:, ::3] = X[:, : len(range(0, ny, 3))]
    if ny > 1:
        Y[:, 1] = -X[:, 0]
    if nx > 2:
        X[:, 2] *= dtype(3)
    if nx > 4 and d > 1:
        X[d // 2, 4] = np.nan
    if d >= 2 and nx > 1:
        X[:, 1] = 0
        X[0, 1], X[1, 1] = 1, 0
        Y[:, ny - 1] = 0
        Y[1, ny - 1] = 1  # orthogonal to X column 1
    return X, Y


SHAPES = [(1, 1, 1), (5, 13, 21), (64, 300, 70), (33, 1031, 9), (2, 40, 17)]


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("d, nx, ny", SHAPES)
def test_all_pairs_equal_the_same_blas_product(blas, dtype, d, nx, ny):
    X, Y = awkward(d, nx, ny, dtype, seed=d * nx)
    D, _ = raw(X, Y, "cos")
    assert same_bits(D, blas_distances(blas, X, Y))


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("d, nx, ny", SHAPES)
def test_nearest_k_and_radius_equal_the_ordered_sums(dtype, d, nx, ny):
    X, Y = awkward(d, nx, ny, dtype, seed=d + nx)
    V = ordered_sum_distances(X, Y)
    for k in (1, 4, -1, -6, nx + 2):
        kk = min(abs(k), nx)
        order = reference_order(V, np.sign(k), kk)
        D, I = raw(X, Y, "cos", k=k)
        np.testing.assert_array_equal(I, order + 1, err_msg=f"k={k}")
        assert same_bits(D, np.take_along_axis(V, order, 0)), f"k={k}"
    for radius in (0.0, 0.5, 1.0, 2.5):
        D, I = raw(X, Y, "cos", radius=radius)
        for i in range(ny):
            inside = np.flatnonzero(V[:, i] <= dtype(radius))
            want = sorted(inside, key=lambda j: (V[j, i], j))
            np.testing.assert_array_equal(I[i], np.array([want], np.float64) + 1)
            assert same_bits(D[i], V[want, i][None, :])


def test_the_three_codes_are_one_family():
    rng = np.random.default_rng(8)
    X, Y = rng.standard_normal((6, 50)), rng.standard_normal((6, 20))
    for options in ({}, {"k": 7}, {"k": -3}, {"radius": 1.2}):
        D, I = raw(X, Y, "cos", **options)
        for code in ("cor", "spe"):
            D2, I2 = raw(X, Y, code, **options)
            if "radius" in options:
                assert all(same_bits(a, b) for a, b in zip(D, D2))
                assert all(np.array_equal(a, b) for a, b in zip(I, I2))
            else:
                assert same_bits(D, D2) and np.array_equal(I, I2)


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_known_pairs(dtype):
    e = np.eye(3, dtype=dtype)
    X = np.column_stack([e[:, 0], e[:, 1], 2 * e[:, 0], -3 * e[:, 0]]).astype(dtype)
    Y = e[:, :1].copy()
    # identical, orthogonal, product above 1 (distance 0), product below -1 (distance above 2)
    want = np.array([[0], [1], [0], [4]], dtype)
    D, _ = raw(X, Y, "cos")
    assert same_bits(D, want)
    Dk, Ik = raw(X, Y, "cos", k=4)
    assert same_bits(Dk, np.array([[0], [0], [1], [4]], dtype))
    np.testing.assert_array_equal(Ik, [[1], [3], [2], [4]])
    # The largest selection negates back: the zeros come out as +0, ties stay by column.
    Dk, Ik = raw(X, Y, "cos", k=-4)
    assert same_bits(Dk, np.array([[4], [1], [0], [0]], dtype))
    np.testing.assert_array_equal(Ik, [[4], [2], [1], [3]])
    Dr, Ir = raw(X, Y, "cos", radius=1.0)
    np.testing.assert_array_equal(Ir[0], [[1, 3, 2]])


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_nan_columns(dtype):
    rng = np.random.default_rng(9)
    X, Y = unit_columns(4, 6, dtype, rng), unit_columns(4, 3, dtype, rng)
    X[2, 3] = np.nan  # X column 3
    Y[0, 1] = np.nan  # Y column 1
    D, _ = raw(X, Y, "cos")
    nan = np.zeros((6, 3), bool)
    nan[3, :] = nan[:, 1] = True
    np.testing.assert_array_equal(np.isnan(D), nan)
    for k in (6, -6):
        Dk, Ik = raw(X, Y, "cos", k=k)
        assert Ik[5, 0] == 4 and Ik[5, 2] == 4  # last in both selections
        assert np.isnan(Dk[:, 1]).all()
    Dr, Ir = raw(X, Y, "cos", radius=3.0)
    assert 4 not in Ir[0][0] and Ir[1].size == 0


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("code", ["cos", "cor", "spe"])
def test_no_coordinates_and_no_points(dtype, code):
    X, Y = np.zeros((0, 5), dtype), np.zeros((0, 3), dtype)
    D, _ = raw(X, Y, code)
    assert same_bits(D, np.ones((5, 3), dtype))
    D, I = raw(X, Y, code, k=-2)
    assert same_bits(D, np.ones((2, 3), dtype))
    np.testing.assert_array_equal(I, [[1, 1, 1], [2, 2, 2]])
    D, I = raw(X, Y, code, radius=1.0)
    assert all(np.array_equal(i, [[1, 2, 3, 4, 5]]) for i in I)
    D, I = raw(X, Y, code, radius=0.5)
    assert all(i.size == 0 for i in I)
    # Empty point sets: empty outputs, and the product is never asked for.
    for nx, ny, d in [(0, 3, 4), (5, 0, 4), (0, 0, 0), (0, 3, 0)]:
        D, _ = raw(np.ones((d, nx), dtype), np.ones((d, ny), dtype), code)
        assert D.shape == (nx, ny) and D.dtype == dtype


# ---- Mahalanobis ----


def covariance_and_factor(d, dtype, rng):
    """S, and M the inverse of S's upper Cholesky factor U (S = U^T U), so M M^T = S^-1."""
    A = rng.standard_normal((d, d))
    S = A @ A.T + d * np.eye(d)
    U = np.linalg.cholesky(S).T
    return S, np.linalg.inv(U).astype(dtype)


MAH_SHAPES = [(1, 1, 1), (40, 7, 3), (300, 130, 16), (60, 25, 70)]


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("nx, ny, d", MAH_SHAPES)
def test_mah_agrees_with_scipy_in_every_mode(dtype, nx, ny, d):
    rng = np.random.default_rng(nx * d)
    S, M = covariance_and_factor(d, dtype, rng)
    M[np.tril_indices(d, -1)] = np.nan  # never read
    X, Y = rng.random((d, nx)).astype(dtype), rng.random((d, ny)).astype(dtype)
    ref = cdist(X.T.astype(np.float64), Y.T.astype(np.float64), "mahalanobis", VI=np.linalg.inv(S))
    rtol = 1e-10 if dtype == np.float64 else 1e-4
    D, _ = raw(X, Y, "mah", M)
    assert D.dtype == dtype and D.shape == (nx, ny)
    np.testing.assert_allclose(D, ref, rtol=rtol)
    for k in (1, 5, -3, nx + 1):
        Dk, Ik = raw(X, Y, "mah", M, k=k)
        kk = min(abs(k), nx)
        np.testing.assert_allclose(
            Dk, (np.sort(ref, 0) if k > 0 else -np.sort(-ref, 0))[:kk], rtol=rtol
        )
        np.testing.assert_allclose(np.take_along_axis(ref, Ik.astype(int) - 1, 0), Dk, rtol=rtol)
    radius = float(np.median(ref))
    Dr, Ir = raw(X, Y, "mah", M, radius=radius)
    for i in range(ny):
        cols = Ir[i][0].astype(int) - 1
        assert set(np.flatnonzero(ref[:, i] < radius * (1 - rtol))) <= set(cols)
        assert not set(np.flatnonzero(ref[:, i] > radius * (1 + rtol))) & set(cols)
        np.testing.assert_allclose(Dr[i][0], ref[cols, i], rtol=rtol)
        assert np.all(np.diff(Dr[i][0]) >= 0)


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_mah_with_a_diagonal_matrix_is_seu(dtype):
    rng = np.random.default_rng(3)
    s = rng.uniform(0.5, 2.0, 9)
    M = np.diag(1 / s).astype(dtype)
    X, Y = rng.random((9, 50)).astype(dtype), rng.random((9, 20)).astype(dtype)
    D, _ = raw(X, Y, "mah", M)
    E, _ = raw(X, Y, "seu", (1 / s**2).astype(dtype))
    np.testing.assert_allclose(D, E, rtol=RTOL[dtype])


MODES = [{}, {"k": 3}, {"k": -2}, {"radius": 0.5}]
MODE_IDS = ["all-pairs", "nearest", "farthest", "radius"]


@pytest.mark.parametrize("dtype, width", [(np.float64, 8), (np.float32, 4)], ids=DTYPE_IDS)
@pytest.mark.parametrize("options", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("d", [1000, 3])
def test_mah_out_of_memory_names_the_scratch_bytes(dtype, width, options, d):
    X, Y = np.ones((d, 4), dtype), np.ones((d, 2), dtype)
    M = np.eye(d, dtype=dtype)
    yx.fail_malloc_ex(True)
    with pytest.raises(yx.HostError) as err:
        raw(X, Y, "mah", M, **options)
    yx.fail_malloc_ex(False)
    assert err.value.identifier == "quant:proxima:MemoryLessThanXBytes"
    assert f" {d * width} bytes" in err.value.message
    D = raw(X, Y, "mah", M, **options)[0]  # and memory back, it runs
    assert len(D) > 0


def test_mah_with_no_coordinates_needs_no_scratch():
    yx.fail_malloc_ex(True)
    D, _ = raw(np.zeros((0, 4)), np.zeros((0, 2)), "mah")
    Dk, Ik = raw(np.zeros((0, 4)), np.zeros((0, 2)), "mah", k=-3)
    yx.fail_malloc_ex(False)
    assert same_bits(D, np.zeros((4, 2))) and same_bits(Dk, np.zeros((3, 2)))
    np.testing.assert_array_equal(Ik, [[1, 1], [2, 2], [3, 3]])


def test_mah_calls_from_several_threads_agree():
    # Each module call runs its own parallel loop; all of them call the BLAS at once.
    rng = np.random.default_rng(6)
    _, M = covariance_and_factor(24, np.float64, rng)
    X, Y = rng.random((24, 400)), rng.random((24, 150))
    expected = [raw(X, Y, "mah", M), raw(X, Y, "mah", M, k=-5)]
    results = [None] * 6

    def work(n):
        results[n] = raw(X, Y, "mah", M, k=-5) if n % 2 else raw(X, Y, "mah", M)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n, (D, I) in enumerate(results):
        assert same_bits(D, expected[n % 2][0])
        np.testing.assert_array_equal(I, expected[n % 2][1])


def test_cos_products_from_several_threads_agree():
    # Several module calls run their BLAS products at once.
    rng = np.random.default_rng(10)
    X, Y = unit_columns(48, 700, np.float64, rng), unit_columns(48, 500, np.float64, rng)
    expected = raw(X, Y, "cos")[0]
    results = [None] * 6

    def work(n):
        results[n] = raw(X, Y, "cos")[0]

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same_bits(D, expected) for D in results)
