"""Long windows through the Python front: K past the switch to the sorted-block family, checked
against a window-by-window NumPy evaluation of the definition, and on long signals against
bottleneck and pandas, whose trailing and centred windows without NaN values are ours."""

import numpy as np
import pytest
from window_reference import N_AFTER, middle

import yx


@pytest.fixture(autouse=True)
def no_leak():
    before = yx.host_memory()
    yield
    after = yx.host_memory()
    assert after["blocks"] == before["blocks"] and after["arrays"] == before["arrays"]


def reference(x, k, axis, word=None, zeropad=False, omitnan=False):
    """Median and deviation of every position, straight from the window definition."""
    dtype = x.dtype
    n_after = N_AFTER[word](k)
    n_before = k - 1 - n_after
    moved = np.moveaxis(x, axis, -1)
    med = np.full(moved.shape, np.nan, dtype)
    mad = np.full(moved.shape, np.nan, dtype)
    length = moved.shape[-1]
    for index in np.ndindex(moved.shape[:-1]):
        fiber = moved[index]
        for p in range(length):
            vals = fiber[max(p - n_before, 0) : min(p + n_after, length - 1) + 1]
            if zeropad:
                vals = np.concatenate([vals, np.zeros(k - vals.size, dtype)])
            nan = np.isnan(vals)
            if nan.any() and not omitnan:
                continue
            vals = vals[~nan]
            m = middle(vals, dtype)
            med[index + (p,)] = m
            if vals.size and np.isfinite(m):
                with np.errstate(over="ignore", invalid="ignore"):
                    mad[index + (p,)] = middle(np.abs(vals - m), dtype)
    return np.moveaxis(med, -1, axis), np.moveaxis(mad, -1, axis)


def rollmid(x, k, *words, dim=None, nargout=2):
    args = (x, float(k)) + (() if dim is None else (float(dim),)) + words
    return yx.call("rollmid", *args, nargout=nargout)


def signal(shape, dtype, seed, nan_runs=True, infinities=True):
    """Values with ties, NaN runs of up to 20 values and a few infinities."""
    rng = np.random.default_rng(seed)
    x = rng.integers(-30, 30, size=shape).astype(dtype) / dtype(4)
    flat = x.reshape(-1)
    if nan_runs:
        for start in rng.integers(0, flat.size, size=max(1, flat.size // 60)):
            flat[start : start + rng.integers(1, 21)] = np.nan
    if infinities:
        at = rng.integers(0, flat.size, size=max(1, flat.size // 50))
        flat[at] = np.where(rng.random(at.size) < 0.5, np.inf, -np.inf)
    return x


def same_values(got, want, what):
    np.testing.assert_array_equal(got, want, err_msg=what)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("word", list(N_AFTER))
@pytest.mark.parametrize("zeropad", [False, True])
@pytest.mark.parametrize("omitnan", [False, True])
def test_long_windows_match_definition(dtype, word, zeropad, omitnan):
    # Three fibers along dimension 2 (stride 3) of 56 positions: shorter than K, one block, a
    # few blocks, depending on K.
    x = signal((3, 56), dtype, seed=5)
    words = (
        ((word,) if word else ())
        + (("zeropad",) if zeropad else ())
        + (("omitnan",) if omitnan else ())
    )
    for k in (12, 13, 16, 17, 28, 33, 57, 80):
        rm, rs = reference(x, k, 1, word, zeropad, omitnan)
        med, mad = rollmid(x, k, *words, dim=2)
        what = f"K {k} {words}"
        same_values(med, rm, what + " median")
        same_values(mad, rs, what + " deviation")
        (one,) = rollmid(x, k, *words, dim=2, nargout=1)
        same_values(one, rm, what + " one output")


def test_switch_points_give_the_same_values():
    """11 and 12 with one output, 15 and 16 with two, sit on either side of the switch."""
    x = signal((40, 2), np.float64, seed=9)
    for k in (11, 12, 15, 16):
        rm, rs = reference(x, k, 0, "central", False, True)
        (one,) = rollmid(x, k, "central", "omitnan", nargout=1)
        med, mad = rollmid(x, k, "central", "omitnan")
        same_values(one, rm, f"K {k} one output")
        same_values(med, rm, f"K {k} median")
        same_values(mad, rs, f"K {k} deviation")


@pytest.mark.parametrize("k", [1001, 4000, 10001])
def test_long_signal_matches_bottleneck(k):
    """ "initial" with "omitnan" is bottleneck's trailing window with min_count 1."""
    bn = pytest.importorskip("bottleneck")
    x = signal(60_000, np.float64, seed=k, infinities=False)
    (med,) = rollmid(x, k, "initial", "omitnan", nargout=1)
    same_values(med.ravel(), bn.move_median(x, k, min_count=1), f"K {k}")


@pytest.mark.parametrize("k", [501, 20001])
def test_long_signal_matches_pandas(k):
    """Odd K, no endpoint word: pandas' centred window, cut at the ends."""
    pd = pytest.importorskip("pandas")
    x = np.random.default_rng(k).standard_normal(50_000)
    (med,) = rollmid(x, k, nargout=1)
    want = pd.Series(x).rolling(k, center=True, min_periods=1).median().to_numpy()
    same_values(med.ravel(), want, f"K {k}")


def test_long_signal_deviation_matches_definition():
    # Many blocks of a long window; the reference only at a sample of positions.
    k = 1001
    x = signal(12_000, np.float64, seed=2)
    med, mad = (a.ravel() for a in rollmid(x, k, "omitnan"))
    n_after = k // 2
    for p in range(0, x.size, 97):
        vals = x[max(p - (k - 1 - n_after), 0) : p + n_after + 1]
        vals = vals[~np.isnan(vals)]
        m = middle(vals, x.dtype)
        assert med[p] == m, p
        want = middle(np.abs(vals - m), x.dtype) if np.isfinite(m) else np.nan
        np.testing.assert_array_equal(mad[p], want, err_msg=str(p))


def test_window_length_near_2_to_32_fails_cleanly():
    x = np.arange(5.0)
    for nargout in (1, 2):
        with pytest.raises(yx.HostError) as e:
            rollmid(x, 4294967295, "zeropad", nargout=nargout)
        assert e.value.identifier == "yx:host:OutOfMemory"


@pytest.mark.parametrize("word", list(N_AFTER))
@pytest.mark.parametrize("omitnan", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_windows_longer_than_the_fiber_are_its_cut_windows(word, omitnan, dtype):
    # Without zero fill every K from the shortest one whose windows are all cut at the ends on
    # (n + 1 when they sit at one end of the position, 2n + 1 otherwise) gives the same windows:
    # the same bits, signs of zeros included, and the scratch of the fiber, up to K = 2^32 - 1.
    words = ((word,) if word else ()) + (("omitnan",) if omitnan else ())
    for n in (20, 45):  # one leaf of the block sort, and a sorted block
        rng = np.random.default_rng(n)
        x = rng.choice(np.array([-0.0, 0.0, 1.0, -1.0, 2.5, np.nan, np.inf], dtype), (3, n))
        shortest = n + 1 if word in ("initial", "final") else 2 * n + 1
        want = rollmid(x, shortest, *words, dim=2)
        (want_one,) = rollmid(x, shortest, *words, dim=2, nargout=1)
        for k in (shortest + 1, shortest + 2, 3 * n + 7, 2**20 + 1, 2**32 - 1):
            got = rollmid(x, k, *words, dim=2)
            (got_one,) = rollmid(x, k, *words, dim=2, nargout=1)
            for g, w in zip(got + (got_one,), want + (want_one,)):
                assert g.tobytes() == w.tobytes(), f"n {n} K {k} {words}"
