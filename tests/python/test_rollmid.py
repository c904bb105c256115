"""rollmid through the Python front, against a direct evaluation of the window definition written
here in NumPy, and against bottleneck's move_median on large strided arrays."""

import numpy as np
import pytest
from window_reference import N_AFTER as WORDS
from window_reference import middle

import yx


def reference(x, k, axis, word=None, zeropad=False, omitnan=False):
    """Both outputs, window by window, straight from the definition."""
    dtype = x.dtype
    n_after = WORDS[word](k) if k else 0
    n_before = k - 1 - n_after
    moved = np.moveaxis(x, axis, -1)
    med = np.empty(moved.shape, dtype)
    mad = np.empty(moved.shape, dtype)
    length = moved.shape[-1]
    for index in np.ndindex(moved.shape[:-1]):
        fiber = moved[index]
        for p in range(length):
            lo, hi = p - n_before, p + n_after
            vals = fiber[max(lo, 0) : min(hi, length - 1) + 1]
            if zeropad and k:
                missing = k - vals.size
                vals = np.concatenate([vals, np.zeros(missing, dtype)])
            nan = np.isnan(vals)
            if nan.any() and not omitnan:
                med[index + (p,)] = mad[index + (p,)] = np.nan
                continue
            vals = vals[~nan]
            m = middle(vals, dtype)
            med[index + (p,)] = m
            if vals.size == 0 or not np.isfinite(m):
                mad[index + (p,)] = np.nan
            else:
                with np.errstate(over="ignore"):
                    mad[index + (p,)] = middle(np.abs(vals - m), dtype)
    return np.moveaxis(med, -1, axis), np.moveaxis(mad, -1, axis)


def ours(x, k, *args, nargout=2):
    return yx.call("rollmid", x, float(k), *args, nargout=nargout)


def data(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    x = (rng.integers(-5, 6, size=shape) * 0.5).astype(dtype)
    pick = rng.random(shape)
    x[pick < 0.08] = np.nan
    x[(pick >= 0.08) & (pick < 0.11)] = np.inf
    x[(pick >= 0.11) & (pick < 0.13)] = -np.inf
    return np.asfortranarray(x)


def assert_same(got, want, what):
    # Values equal (NaN with NaN); the sign of a zero median is free.
    ok = (got == want) | (np.isnan(got) & np.isnan(want))
    assert ok.all(), (
        f"{what}: first mismatch at {np.argwhere(~ok)[0]}: {got[~ok][0]} vs {want[~ok][0]}"
    )


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("word", list(WORDS))
@pytest.mark.parametrize("zeropad", [False, True])
@pytest.mark.parametrize("omitnan", [False, True])
def test_matches_definition_along_every_dimension(dtype, word, zeropad, omitnan):
    x = data((4, 5, 6), dtype, seed=11)
    extra = (
        ([word] if word else [])
        + (["zeropad"] if zeropad else [])
        + (["omitnan"] if omitnan else [])
    )
    for k in (0, 1, 2, 3, 4, 7, 12, 16):
        for dim in (1, 2, 3, 4):
            med, mad = ours(x, k, float(dim), *extra)
            assert med.dtype == x.dtype and med.shape == x.shape and mad.shape == x.shape
            axis = dim - 1
            if dim == 4:  # beyond the dimensions: every element is a fiber of its own
                rm, rs = reference(x[..., np.newaxis], k, 3, word, zeropad, omitnan)
                rm, rs = rm[..., 0], rs[..., 0]
            else:
                rm, rs = reference(x, k, axis, word, zeropad, omitnan)
            what = f"K {k} dim {dim} {extra}"
            assert_same(med, rm, what + " median")
            assert_same(mad, rs, what + " deviation")
            (one,) = ours(x, k, float(dim), *extra, nargout=1)
            assert_same(one, rm, what + " one output")


def test_default_dimension_is_first_non_singleton():
    x = data((1, 1, 7), np.float64, seed=3)
    med, mad = ours(x, 3)
    rm, rs = reference(x, 3, 2)
    assert_same(med, rm, "median")
    assert_same(mad, rs, "deviation")


def test_single_precision_even_median_overflows():
    x = np.array([3e38, 3e38], np.float32)
    med32, mad32 = ours(x, 2, "final")
    med64, mad64 = ours(x.astype(np.float64), 2, "final")
    assert med32[0, 0] == np.inf and np.isnan(mad32[0, 0])
    assert med64[0, 0] == np.float64(np.float32(3e38)) and mad64[0, 0] == 0


@pytest.mark.parametrize(
    "identifier, message, args",
    [
        ("wave:rollmid:NotEnoughInputArguments", "Not enough input arguments", ([1.0],)),
        (
            "wave:rollmid:TooManyInputArguments",
            "Too many input arguments",
            ("x", -1.0, 0.0, "same", "same", "same", "same"),
        ),
        (
            "wave:rollmid:InputMustBeFloat",
            "X must be of class 'single' or 'double'",
            (np.arange(4, dtype=np.int32), -1.0),
        ),
        ("wave:rollmid:InputMustBeReal", "X must be real valued", (np.ones(3, complex), 2.5)),
        (
            "wave:rollmid:InvalidLength",
            "K must be a scalar nonnegative integer",
            (np.ones(3), np.array([3.0, 4.0]), 0.0),
        ),
        (
            "wave:rollmid:InvalidDimension",
            "DIM must be either empty or be a scalar positive integer",
            (np.ones(3), 3.0, 1.5),
        ),
    ],
)
def test_errors(identifier, message, args):
    before = yx.host_memory()
    with pytest.raises(yx.HostError) as err:
        yx.call("rollmid", *args)
    assert err.value.identifier == identifier
    assert err.value.message == message
    assert yx.host_memory() == before


def test_sparse_input_refused():
    scipy_sparse = pytest.importorskip("scipy.sparse")
    with pytest.raises(yx.HostError) as err:
        yx.call("rollmid", scipy_sparse.csc_array(np.eye(3)), 3.0)
    assert err.value.identifier == "wave:rollmid:InputMustNotBeSparse"
    assert err.value.message == "X cannot be a sparse matrix"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_large_strided_arrays_match_bottleneck(dtype):
    """ "initial" windows are bottleneck's trailing windows; compare where those are full."""
    bn = pytest.importorskip("bottleneck")
    rng = np.random.default_rng(5)
    a = np.asfortranarray(rng.random((300, 257)).astype(dtype))
    a[rng.random(a.shape) < 0.001] = np.nan  # a few NaN windows among the full ones
    for k in (3, 4, 5, 8, 11, 15):
        for axis in (0, 1):
            (med,) = ours(a, k, float(axis + 1), "initial", nargout=1)
            want = bn.move_median(a.astype(np.float64), k, axis=axis)
            full = [slice(None)] * 2
            full[axis] = slice(k - 1, None)
            got, want = med[tuple(full)].astype(np.float64), want[tuple(full)]
            # bottleneck works in double; the even median of single values may round apart.
            tol = 0 if dtype == np.float64 or k % 2 else 1e-6
            np.testing.assert_allclose(
                got, want, rtol=tol, atol=0, equal_nan=True, err_msg=f"K {k} axis {axis}"
            )


def test_memory_is_released():
    before = yx.host_memory()
    x = data((50, 40), np.float64, seed=9)
    for k in (0, 3, 20):
        ours(x, k, "zeropad", "omitnan")
        ours(x, k, 2.0, nargout=1)
    assert yx.host_memory() == before


@pytest.mark.parametrize("shape", [(7,), (1, 7), (7, 1), (1, 1, 7), (3, 1, 7), (1, 1), ()])
def test_the_fronts_read_words_and_dims_as_the_module(shape):
    # The words, the count bound and the default DIM that yx._rules hands the splitting fronts
    # come from the engine; the module must agree with them.
    from yx import _rules

    assert set(_rules.ENDPOINT_WORDS) | set(_rules.FILL_WORDS) == set(WORDS) - {None} | {
        "zeropad",
        "omitnan",
    }
    x = data(shape, np.float64, seed=4) if shape else np.float64(2.5)
    for word in _rules.ENDPOINT_WORDS + _rules.FILL_WORDS:
        (whole,) = ours(x, 4, word, nargout=1)
        dim, axis = _rules.working_axis(np.shape(x), None)
        (along,) = ours(x, 4, float(dim), word, nargout=1)
        assert_same(whole, along, f"{shape} {word}")
    with pytest.raises(yx.HostError, match="InvalidLength"):
        ours(np.zeros(3), float(_rules.K_LIMIT))
    ours(np.zeros(3), float(_rules.K_LIMIT - 1))
