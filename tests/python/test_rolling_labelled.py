"""The rolling functions on xarray and polars objects: labels kept, values those of the ndarray
call along the named dimension (lazy ones too, bit for bit), against xarray's and polars' own
rolling medians."""

import numpy as np
import pytest
from same_bits import assert_bits

import yx

F64, F32 = np.float64, np.float32


@pytest.fixture
def xr():
    return pytest.importorskip("xarray")


@pytest.fixture
def pl():
    return pytest.importorskip("polars")


def zeros_and_ties(shape, dtype=F64, seed=2):
    # Small integers with -0 beside +0 and NaN: the signs of zero medians show a layout change.
    rng = np.random.default_rng(seed)
    x = rng.integers(-2, 3, shape).astype(dtype)
    x[x == 0] = -0.0
    x[rng.random(shape) < 0.2] = 0.0
    x[rng.random(shape) < 0.05] = np.nan
    return x


# Each function with the arguments that change its call; hampel gives (cleaned, mask).
FUNCTIONS = {
    "median": lambda x, w, **kw: yx.rolling_median(x, w, nan_policy="omit", **kw),
    "mad": lambda x, w, **kw: yx.rolling_mad(x, w, scale="normal", pad="zeros", **kw),
    "hampel": lambda x, w, **kw: yx.hampel(x, w, align="right", **kw),
}


def outputs(result):
    return result if isinstance(result, tuple) else (result,)


def data_array(xr, x):
    dims = ("time", "x", "y")[: x.ndim]
    coords = {"time": np.arange(x.shape[0]) * 10, "label": ("x", list("abcdefgh"[: x.shape[1]]))}
    return xr.DataArray(x, dims=dims, coords=coords, attrs={"units": "K"}, name="temp")


@pytest.mark.parametrize("fn", list(FUNCTIONS))
@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("dim, axis", [(None, 0), ("time", 0), ("x", 1), ("y", 2)])
def test_dataarray_keeps_its_labels_and_rolls_along_dim(xr, fn, dtype, dim, axis):
    x = zeros_and_ties((30, 4, 3), dtype)
    a = data_array(xr, x)
    a.encoding = {"dtype": "int16", "scale_factor": 0.1}  # as read from a file: not the output's
    got = outputs(FUNCTIONS[fn](a, 5, **({} if dim is None else {"dim": dim})))
    want = outputs(FUNCTIONS[fn](x, 5, axis=axis))
    for g, w in zip(got, want):
        assert isinstance(g, xr.DataArray)
        assert g.dims == a.dims and g.name == "temp" and g.attrs == {"units": "K"}
        assert g.encoding == {}
        assert g.coords.identical(a.coords)
        assert_bits(g.values, w)
    assert got[0].attrs is not a.attrs


@pytest.mark.parametrize("fn", list(FUNCTIONS))
@pytest.mark.parametrize("dtype", [F64, F32, np.int32])
@pytest.mark.parametrize("window", [1, 2, 3, 8, 33, 80, 257])
def test_dask_backed_dataarray_stays_lazy_and_gives_the_same_bits(xr, fn, dtype, window):
    dask_array = pytest.importorskip("dask.array")
    x = zeros_and_ties((300, 5, 2))
    x = (np.nan_to_num(x) if dtype == np.int32 else x).astype(dtype)
    a = data_array(xr, x)
    lazy = a.chunk({"time": 37, "x": 2})  # blocks shorter than the window, fibers split
    for dim in ("time", "x"):
        got = outputs(FUNCTIONS[fn](lazy, window, dim=dim))
        want = outputs(FUNCTIONS[fn](a, window, dim=dim))
        for g, w in zip(got, want):
            assert isinstance(g.data, dask_array.Array) and g.chunks == lazy.chunks
            assert g.coords.identical(a.coords) and g.attrs == a.attrs
            assert_bits(g.compute().values, w.values, f"dim {dim}")


@pytest.mark.parametrize("fn", ["median", "mad"])
@pytest.mark.parametrize("window, min_periods", [(2, 1), (8, 5), (33, 30), (257, 200)])
def test_dask_backed_min_periods_gives_the_same_bits(xr, fn, window, min_periods):
    dask_array = pytest.importorskip("dask.array")
    x = zeros_and_ties((300, 5, 2))
    x[40:90, 1] = np.nan  # windows short of values inside, as well as at the cut ends
    a = data_array(xr, x)
    lazy = a.chunk({"time": 37, "x": 2})
    for dim in ("time", "x"):
        got = FUNCTIONS[fn](lazy, window, dim=dim, min_periods=min(min_periods, a.sizes[dim]))
        want = FUNCTIONS[fn](a, window, dim=dim, min_periods=min(min_periods, a.sizes[dim]))
        assert isinstance(got.data, dask_array.Array) and got.chunks == lazy.chunks
        assert_bits(got.compute().values, want.values, f"dim {dim}")


@pytest.mark.parametrize("q", [0.3, [0.0, 0.5, 0.9]])
@pytest.mark.parametrize("window", [3, 33])
def test_dask_backed_quantiles_stay_lazy_and_give_the_same_bits(xr, q, window):
    dask_array = pytest.importorskip("dask.array")
    a = data_array(xr, zeros_and_ties((120, 3, 2)))
    lazy = a.chunk({"time": 10, "x": 2})
    for dim in ("time", "x"):
        got = yx.rolling_quantile(lazy, window, q, dim=dim, min_periods=2, interpolation="nearest")
        want = yx.rolling_quantile(a, window, q, dim=dim, min_periods=2, interpolation="nearest")
        assert isinstance(got.data, dask_array.Array) and got.dims == want.dims
        assert got.coords.identical(want.coords)
        assert_bits(got.compute().values, want.values, f"dim {dim}")


def test_dask_backed_nan_raise_is_checked_when_computed(xr):
    pytest.importorskip("dask.array")
    lazy = data_array(xr, zeros_and_ties((40, 3))).chunk({"time": 10})
    got = yx.rolling_median(lazy, 3, nan_policy="raise")
    with pytest.raises(ValueError, match="x contains NaN"):
        got.compute()


def test_dataset_rolls_the_variables_with_dim_and_keeps_the_others(xr):
    x = zeros_and_ties((20, 3))
    ds = xr.Dataset(
        {
            "a": (("time", "x"), x),
            "b": ("time", x[:, 0] * 2),
            "c": ("x", np.array([1, 2, 3])),
            "s": ("x", np.array(["p", "q", "r"])),
        },
        coords={"time": np.arange(20)},
        attrs={"source": "test"},
    )
    got = yx.rolling_median(ds, 3, dim="time")
    assert isinstance(got, xr.Dataset) and got.attrs == ds.attrs
    assert got.coords.identical(ds.coords)
    assert_bits(got["a"].values, yx.rolling_median(x, 3, axis=0))
    assert_bits(got["b"].values, yx.rolling_median(x[:, 0] * 2, 3))
    assert got["c"].identical(ds["c"]) and got["s"].identical(ds["s"])
    cleaned, mask = yx.hampel(ds, 3, dim="time")
    assert_bits(mask["a"].values, yx.hampel(x, 3, axis=0)[1])
    assert cleaned["c"].identical(ds["c"]) and not mask["c"].values.any()
    assert mask["s"].dtype == bool and mask["s"].dims == ("x",)
    single = xr.Dataset({"v": ("t", x[:, 1])})
    assert_bits(yx.rolling_mad(single, 4)["v"].values, yx.rolling_mad(x[:, 1], 4))


@pytest.mark.parametrize(
    "call, match",
    [
        (
            lambda a, ds: yx.rolling_median(a, 3, 0, dim="time"),
            "cannot supply both 'axis' and 'dim'",
        ),
        (lambda a, ds: yx.hampel(a, 3, axis=1, dim="x"), "cannot supply both 'axis' and 'dim'"),
        (lambda a, ds: yx.rolling_mad(a, 3, dim="depth"), "'depth' not found in array dim"),
        (lambda a, ds: yx.rolling_median(ds, 3, dim="depth"), "'depth' not found in Dataset"),
        (lambda a, ds: yx.rolling_median(ds, 3), r"name the dimension .* \('time', 'x'\)"),
        (lambda a, ds: yx.rolling_median(ds, 3, axis=0), "name the dimension with dim"),
    ],
)
def test_dim_errors_are_value_errors_as_xarray_gives(xr, call, match):
    a = data_array(xr, zeros_and_ties((10, 2)))
    with pytest.raises(ValueError, match=match):
        call(a, a.to_dataset())


def test_dim_needs_an_xarray_object(pl):
    for x in (np.arange(5.0), pl.Series([1.0, 2.0])):
        with pytest.raises(TypeError, match="dim names a dimension of an xarray object"):
            yx.rolling_median(x, 3, dim="time")


def test_dataarray_against_xarray_rolling_median(xr):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((60, 3))
    x[rng.random(x.shape) < 0.1] = np.nan
    a = data_array(xr, x)
    for w in (1, 2, 3, 4, 9, 10):
        # Where xarray's windows are full (no NaN, min_periods=w) and everywhere with
        # min_periods=1, which leaves NaN out as nan_policy='omit' does.
        full = a.rolling(time=w, center=True).median()
        got = yx.rolling_median(a, w)
        keep = ~np.isnan(full.values)
        np.testing.assert_array_equal(got.values[keep], full.values[keep])
        ours = yx.rolling_median(a, w, nan_policy="omit")
        theirs = a.rolling(time=w, center=True, min_periods=1).median()
        np.testing.assert_array_equal(ours.values, theirs.values)


def test_polars_rolls_down_columns_and_keeps_names(pl):
    x = zeros_and_ties((40, 3))
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "n": np.arange(40, dtype=np.int64)})
    values = df.to_numpy()
    for fn in FUNCTIONS.values():
        got, want = outputs(fn(df, 4)), outputs(fn(values, 4, axis=0))
        for g, w in zip(got, want):
            assert isinstance(g, pl.DataFrame) and g.columns == ["a", "b", "n"]
            assert set(g.schema.values()) == {pl.Boolean if w.dtype == bool else pl.Float64}
            assert_bits(g.to_numpy(), w)
        s = df["b"]
        got, want = outputs(fn(s, 4)), outputs(fn(s.to_numpy(), 4))
        for g, w in zip(got, want):
            assert isinstance(g, pl.Series) and g.name == "b"
            assert_bits(g.to_numpy(), w)
    f32 = pl.Series("f", x[:, 0].astype(F32))
    assert yx.rolling_median(f32, 3).dtype == pl.Float32
    # axis as a pandas DataFrame's: 1 along each row.
    assert_bits(yx.rolling_mad(df, 2, axis=1).to_numpy(), yx.rolling_mad(values, 2, axis=1))


def assert_rounding(got, want):
    # Values of order 1: rounding of the mean of the middle two.
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)


def test_polars_against_polars_rolling_median(pl):
    rng = np.random.default_rng(6)
    values = rng.standard_normal(80)
    s = pl.Series("v", values)
    for w in (1, 2, 3, 4, 9, 10):
        # polars interpolates between the middle two of an even count: the last place may
        # differ from their mean (so in the cut windows at the ends too).
        same = np.testing.assert_array_equal if w % 2 else assert_rounding
        full = s.rolling_median(window_size=w, center=True).to_numpy()  # null at the ends
        keep = ~np.isnan(full)
        same(yx.rolling_median(s, w).to_numpy()[keep], full[keep])
        cut = s.rolling_median(window_size=w, center=True, min_samples=1).to_numpy()
        assert_rounding(yx.rolling_median(s, w).to_numpy(), cut)
    # Its nulls are left out, as NaN with nan_policy='omit'.
    holes = pl.Series("v", [1.0, None, 4.0, 2.0, None, None, 7.0])
    want = holes.rolling_median(window_size=3, center=True, min_samples=1).to_numpy()
    np.testing.assert_array_equal(yx.rolling_median(holes, 3, nan_policy="omit").to_numpy(), want)


def test_other_polars_and_xarray_objects_are_refused(pl, xr):
    lazy = pl.DataFrame({"a": [1.0, 2.0, 3.0]}).lazy()
    with pytest.raises(TypeError, match="polars LazyFrame, which is not supported.*collected"):
        yx.hampel(lazy, 3)
    variable = xr.Variable("time", np.arange(5.0))
    with pytest.raises(TypeError, match="xarray Variable, which is not supported.*DataArray"):
        yx.rolling_median(variable, 3)
    with pytest.raises(TypeError, match="xarray DataArray, which is not supported"):
        yx.move_median(xr.DataArray(np.arange(5.0)), 3)


def test_quantiles_of_a_dataarray_are_a_last_quantile_dimension(xr):
    x = zeros_and_ties((30, 4))
    a = data_array(xr, x)
    ds = xr.Dataset({"a": a, "flat": ("time", np.arange(30.0))})
    for q in (0.3, [0.1, 0.5, 0.9]):
        got = yx.rolling_quantile(a, 5, q, dim="x")
        want = yx.rolling_quantile(x, 5, q, axis=1)
        assert_bits(got.values, want)
        assert got.name == "temp" and got.attrs == {"units": "K"}
        assert got.coords["time"].identical(a.coords["time"])
        if np.ndim(q):
            # As xarray's own quantile names and labels it, but last: the q axis is last here.
            assert got.dims == (*a.dims, "quantile")
            assert got.coords["quantile"].identical(a.quantile(q, dim="x").coords["quantile"])
        else:
            assert got.dims == a.dims and "quantile" not in got.coords
        rolled = yx.rolling_quantile(ds, 5, q, dim="x")
        assert_bits(rolled["a"].values, want)
        assert rolled["flat"].identical(ds["flat"])


def test_polars_takes_one_quantile(pl):
    x = zeros_and_ties((40, 2))
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1]})
    got = yx.rolling_quantile(df, 4, 0.25)
    assert got.columns == ["a", "b"]
    assert_bits(got.to_numpy(), yx.rolling_quantile(x, 4, 0.25, axis=0))
    assert_bits(
        yx.rolling_quantile(df["b"], 4, 0.25).to_numpy(), yx.rolling_quantile(x[:, 1], 4, 0.25)
    )
    for data in (df, df["a"]):
        with pytest.raises(
            ValueError, match="sequence of quantile values has no place in a polars"
        ):
            yx.rolling_quantile(data, 4, [0.25, 0.5])
