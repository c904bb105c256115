"""The command line python3 -m yx: files in, files out, chunked runs, messages and statuses."""

import contextlib
import importlib.metadata
import io
import os
import pathlib
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from metric_table import assert_every_metric_listed
from scipy.spatial.distance import cdist
from scipy.stats import rankdata

import yx
from yx import _rules, cli


def run(capsys, *args):
    """Runs the command line in-process; returns (exit status, stderr)."""
    status = cli.main([str(a) for a in args])
    return status, capsys.readouterr().err


@pytest.fixture
def points(tmp_path):
    rng = np.random.default_rng(7)
    XA, XB = rng.random((40, 5)), rng.random((13, 5))
    np.save(tmp_path / "A.npy", XA)
    np.save(tmp_path / "B.npy", XB)
    return tmp_path, XA, XB


def _binary(X):
    return (X > 0.5).astype(np.float64)


def _ranks(X):
    return rankdata(X, axis=1)


# --metric, extra options, points transform, scipy metric, scipy kwargs (None: scipy's default
# from the data, as the command line takes when --arg is left out)
W = np.array([0.5, 2.0, 1.0, 3.0, 0.25])
M = np.triu(np.random.default_rng(3).random((5, 5))) + 2 * np.eye(5)
METRIC_CASES = [
    ("euc", [], None, "euclidean", {}),
    ("euclidean", [], None, "euclidean", {}),
    ("cityblock", [], None, "cityblock", {}),
    ("min", ["--arg", 3], None, "minkowski", {"p": 3}),
    ("min", [], None, "minkowski", {"p": 2}),
    ("min", ["--arg", "inf"], None, "chebyshev", {}),
    ("minkowski", ["--arg", 1], None, "cityblock", {}),
    ("che", [], None, "chebyshev", {}),
    ("seu", ["--arg", "W.npy"], None, "seuclidean", {"V": 1 / W}),
    ("seu", ["--arg", 4], None, "seuclidean", {"V": np.full(5, 0.25)}),
    ("seu", [], None, "seuclidean", {}),
    ("mah", ["--arg", "M.npy"], None, "mahalanobis", {"VI": M @ M.T}),
    ("mah", [], None, "mahalanobis", {}),
    ("cos", [], None, "cosine", {}),
    ("cor", [], None, "correlation", {}),
    ("spe", [], _ranks, "correlation", {}),
    ("ham", [], _binary, "hamming", {}),
    ("jac", [], _binary, "jaccard", {}),
]


def test_every_metric_of_the_table_has_cases():
    assert_every_metric_listed(case[0] for case in METRIC_CASES)


def test_hints_are_keyed_on_identifiers_of_the_catalogue():
    # A hint under an identifier nothing raises would never be shown.
    known = {identifier for identifier, _ in yx._yx.error_catalogue()}
    assert set(cli._HINTS) | {"quant:proxima:OutputTooLarge"} <= known


@pytest.mark.parametrize(
    "metric,extra,transform,name,kwargs",
    METRIC_CASES,
    ids=[f"{c[0]}{'-' + str(c[1][1]) if c[1] else ''}" for c in METRIC_CASES],
)
def test_all_pairs_match_scipy(capsys, points, metric, extra, transform, name, kwargs):
    tmp, XA, XB = points
    if transform is not None and transform is not _ranks:
        XA, XB = transform(XA), transform(XB)
        np.save(tmp / "A.npy", XA)
        np.save(tmp / "B.npy", XB)
    np.save(tmp / "W.npy", W)
    np.save(tmp / "M.npy", M)
    extra = [str(tmp / e) if str(e).endswith(".npy") else e for e in extra]
    status, err = run(
        capsys,
        "proxima",
        tmp / "A.npy",
        tmp / "B.npy",
        "--metric",
        metric,
        *extra,
        "-o",
        tmp / "D.npy",
    )
    assert status == 0, err
    D = np.load(tmp / "D.npy")
    if transform is _ranks:
        XA, XB = _ranks(XA), _ranks(XB)
    np.testing.assert_allclose(D, cdist(XA, XB, name, **kwargs), rtol=1e-12, atol=1e-13)


def test_raw_hands_cosine_points_over_unchanged(capsys, points):
    tmp, XA, XB = points
    status, err = run(
        capsys, "proxima", tmp / "A.npy", tmp / "B.npy", "-m", "cos", "--raw", "-o", tmp / "D.npy"
    )
    assert status == 0, err
    np.testing.assert_allclose(
        np.load(tmp / "D.npy"), np.maximum(0, 1 - XA @ XB.T), rtol=1e-12, atol=1e-13
    )


@pytest.mark.parametrize("k", [3, -2, 100])
def test_nearest_k_columns_are_sorted_cdist_columns(capsys, points, k):
    tmp, XA, XB = points
    status, err = run(
        capsys,
        "proxima",
        tmp / "A.npy",
        tmp / "B.npy",
        "-m",
        "cit",
        "--k",
        k,
        "-o",
        tmp / "knn.npz",
    )
    assert status == 0, err
    out = np.load(tmp / "knn.npz")
    assert sorted(out.files) == ["D", "I"]
    assert out["I"].dtype == np.int64
    E = cdist(XA, XB, "cityblock")
    order = np.argsort(E if k > 0 else -E, axis=0, kind="stable")[: min(abs(k), len(XA))]
    np.testing.assert_array_equal(out["I"], order + 1)
    np.testing.assert_allclose(out["D"], np.take_along_axis(E, order, 0), rtol=1e-12)


def test_radius_offsets_keep_each_query_list(capsys, points):
    tmp, XA, XB = points
    XB = np.vstack([XB, np.full((1, 5), 50.0)])  # a query far from every point: no match
    np.save(tmp / "B.npy", XB)
    r = 0.6
    status, err = run(
        capsys,
        "proxima",
        tmp / "A.npy",
        tmp / "B.npy",
        "-m",
        "euc",
        "--radius",
        r,
        "-o",
        tmp / "near.npz",
    )
    assert status == 0, err
    out = np.load(tmp / "near.npz")
    D, I, off = out["D"], out["I"], out["offsets"]
    assert off.shape == (len(XB) + 1,) and off[0] == 0 and off[-1] == len(D) == len(I)
    E = cdist(XA, XB)
    for i in range(len(XB)):
        inside = np.flatnonzero(E[:, i] <= r)
        inside = inside[np.argsort(E[inside, i], kind="stable")]
        np.testing.assert_array_equal(I[off[i] : off[i + 1]], inside + 1)
        np.testing.assert_allclose(D[off[i] : off[i + 1]], E[inside, i], rtol=1e-12)
    assert off[-1] == off[-2]  # the far query's list is empty


@pytest.mark.parametrize(
    "mode", [[], ["--k", 4], ["--radius", 0.5]], ids=["all-pairs", "knn", "radius"]
)
@pytest.mark.parametrize("chunk", [1, 5, 13])
def test_chunks_give_the_single_call_result(capsys, points, mode, chunk):
    tmp, XA, XB = points
    suffix = ".npy" if not mode else ".npz"
    whole, parts = tmp / f"whole{suffix}", tmp / f"parts{suffix}"
    status, _ = run(
        capsys, "proxima", tmp / "A.npy", tmp / "B.npy", "-m", "euc", *mode, "-o", whole
    )
    assert status == 0
    status, err = run(
        capsys,
        "proxima",
        tmp / "A.npy",
        tmp / "B.npy",
        "-m",
        "euc",
        *mode,
        "--chunk",
        chunk,
        "-o",
        parts,
    )
    assert status == 0
    a, b = np.load(whole), np.load(parts)
    if suffix == ".npy":
        np.testing.assert_array_equal(a, b)
    else:
        assert a.files == b.files
        for key in a.files:
            np.testing.assert_array_equal(a[key], b[key])
    assert err == ""  # no progress on a stderr that is not a terminal


@pytest.mark.parametrize(
    "mode", [[], ["--k", 4], ["--radius", 0.5]], ids=["all-pairs", "knn", "radius"]
)
@pytest.mark.parametrize(
    "max_output, max_input", [(30, 10**6), (10**6, 20), (7, 12)], ids=["output", "input", "both"]
)
def test_default_chunks_stay_within_one_calls_limits(
    capsys, points, monkeypatch, mode, max_output, max_input
):
    # 40 points of XA and 13 queries of 5 coordinates, beyond lowered limits: all pairs tile XA
    # too, the other modes cut the queries; the output is the single call's, bit for bit.
    tmp, XA, XB = points
    suffix = ".npy" if not mode else ".npz"
    whole, parts = tmp / f"whole{suffix}", tmp / f"parts{suffix}"
    assert (
        run(capsys, "proxima", tmp / "A.npy", tmp / "B.npy", "-m", "euc", *mode, "-o", whole)[0]
        == 0
    )
    calls = []
    proxima = yx.proxima

    def counted(A, B, *args, **kwargs):
        calls.append((A.shape[0], B.shape[0]))
        return proxima(A, B, *args, **kwargs)

    monkeypatch.setattr(yx, "proxima", counted)
    monkeypatch.setattr(_rules, "MAX_OUTPUT", max_output)
    monkeypatch.setattr(_rules, "MAX_INPUT", max_input)
    status, err = run(
        capsys, "proxima", tmp / "A.npy", tmp / "B.npy", "-m", "euc", *mode, "-o", parts
    )
    assert status == 0, err
    a, b = np.load(whole), np.load(parts)
    for key in ["D"] if suffix == ".npy" else a.files:
        got, expected = (b, a) if suffix == ".npy" else (b[key], a[key])
        np.testing.assert_array_equal(got, expected, strict=True)
    rows = max_input // 5
    for refs, queries in calls:
        output = {"": refs * queries, "--k": 4 * queries, "--radius": 0}[(mode or [""])[0]]
        assert queries <= rows and (output <= max_output or queries == 1)
        assert refs <= rows if not mode else refs == 40
    assert sum(r * q for r, q in calls) == 40 * 13
    radius_output_only = mode[:1] == ["--radius"] and max_input == 10**6  # no output limit
    assert len(calls) > 1 or radius_output_only


@pytest.mark.parametrize(
    "mode,suffix,shapes",
    [
        ([], ".npy", {"D": (40, 0)}),
        (["--k", 3], ".npz", {"D": (3, 0), "I": (3, 0)}),
        (["--radius", 1.0], ".npz", {"D": (0,), "I": (0,), "offsets": (1,)}),
    ],
    ids=["all-pairs", "knn", "radius"],
)
def test_no_queries_give_empty_results(capsys, points, mode, suffix, shapes):
    tmp, _, _ = points
    np.save(tmp / "none.npy", np.zeros((0, 5)))
    status, err = run(
        capsys,
        "proxima",
        tmp / "A.npy",
        tmp / "none.npy",
        "-m",
        "euc",
        *mode,
        "--chunk",
        4,
        "-o",
        tmp / f"out{suffix}",
    )
    assert status == 0, err
    out = np.load(tmp / f"out{suffix}")
    got = {"D": out.shape} if suffix == ".npy" else {key: out[key].shape for key in out.files}
    assert got == shapes


def test_csv_inputs_header_and_single_line(capsys, tmp_path):
    XA = np.arange(12.0).reshape(4, 3)
    np.savetxt(tmp_path / "A.csv", XA, delimiter=",", header="x,y,z", comments="")
    (tmp_path / "B.csv").write_text("1,2,2.5\n")
    status, err = run(
        capsys,
        "proxima",
        tmp_path / "A.csv",
        tmp_path / "B.csv",
        "-m",
        "euc",
        "-o",
        tmp_path / "D.npy",
    )
    assert status == 0, err
    np.testing.assert_allclose(np.load(tmp_path / "D.npy"), cdist(XA, [[1, 2, 2.5]]))


@pytest.mark.parametrize(
    "dtype_option,expected", [([], np.float32), (["--dtype", "double"], np.float64)]
)
def test_precision_follows_the_inputs_or_dtype(capsys, points, dtype_option, expected):
    tmp, XA, XB = points
    np.save(tmp / "A32.npy", XA.astype(np.float32))
    np.save(tmp / "B32.npy", XB.astype(np.float32))
    status, err = run(
        capsys,
        "proxima",
        tmp / "A32.npy",
        tmp / "B32.npy",
        "-m",
        "euc",
        "--k",
        2,
        *dtype_option,
        "-o",
        tmp / "knn.npz",
    )
    assert status == 0, err
    assert np.load(tmp / "knn.npz")["D"].dtype == expected


# Worked windows of x = [1 5 2 8 NaN 3] and [1 5 2 8], K = 3.
X6 = [1, 5, 2, 8, np.nan, 3]
X4 = [1, 5, 2, 8]
ROLLMID_CASES = [
    (X6, [], [3, 2, 5, np.nan, np.nan, np.nan]),
    (X6, ["--omitnan"], [3, 2, 5, 5, 5.5, 3]),
    (X6, ["--zeropad"], [1, 2, 5, np.nan, np.nan, np.nan]),
    (X6, ["--zeropad", "--omitnan"], [1, 2, 5, 5, 5.5, 1.5]),
    (X4, ["--initial"], [1, 3, 2, 5]),
    (X4, ["--final"], [2, 5, 5, 8]),
    (X4, ["--central"], [3, 2, 5, 5]),
]


@pytest.mark.parametrize(
    "x,options,expected", ROLLMID_CASES, ids=[" ".join(c[1]) or "plain" for c in ROLLMID_CASES]
)
@pytest.mark.parametrize("suffix", [".npy", ".csv"])
def test_rollmid_windows(capsys, tmp_path, x, options, expected, suffix):
    src = tmp_path / f"x{suffix}"
    if suffix == ".npy":
        np.save(src, np.array(x, dtype=np.float64))
    else:
        src.write_text("\n".join(str(v) for v in x) + "\n")  # one column: one signal
    status, err = run(capsys, "rollmid", src, "--k", 3, *options, "-o", tmp_path / "m.npy")
    assert status == 0, err
    np.testing.assert_array_equal(np.load(tmp_path / "m.npy"), expected)


def test_rollmid_mad_and_outliers(capsys, tmp_path):
    x = np.array(X6)
    np.save(tmp_path / "x.npy", x)
    status, err = run(
        capsys, "rollmid", tmp_path / "x.npy", "--k", 3, "--mad", "-o", tmp_path / "o.npz"
    )
    assert status == 0, err
    np.testing.assert_array_equal(np.load(tmp_path / "o.npz")["mad"][:3], [2, 1, 3])

    rng = np.random.default_rng(1)
    x = rng.standard_normal(500)
    x[[50, 300]] = [9.0, -9.0]
    np.save(tmp_path / "x.npy", x)
    status, err = run(
        capsys, "rollmid", tmp_path / "x.npy", "--k", 21, "--outliers", 3, "-o", tmp_path / "o.npz"
    )
    assert status == 0, err
    out = np.load(tmp_path / "o.npz")
    assert sorted(out.files) == ["mad", "median", "outliers"]
    np.testing.assert_array_equal(
        out["outliers"], np.abs(x - out["median"]) > 3 * 1.4826 * out["mad"]
    )
    assert out["outliers"][[50, 300]].all()


# shape, dim, k, mode, zeropad, omitnan
CHUNK_CASES = [
    ((300,), None, 7, "same", False, False),
    ((300,), None, 8, "central", True, True),
    ((300,), 2, 30, "final", True, False),
    ((1, 300), None, 5, "initial", False, True),
    ((120, 3), None, 16, "same", False, True),
    ((4, 90), 2, 9, "final", True, True),
    ((3, 50, 2), 2, 20, "initial", True, False),
    ((3, 50, 2), 3, 3, "same", True, False),
]


@pytest.mark.parametrize("shape,dim,k,mode,zeropad,omitnan", CHUNK_CASES)
@pytest.mark.parametrize("chunk", [1, 4, 37])
def test_rollmid_chunks_give_the_single_call_result(shape, dim, k, mode, zeropad, omitnan, chunk):
    rng = np.random.default_rng(sum(shape) + k)
    x = rng.standard_normal(shape)
    x[rng.random(shape) < 0.05] = np.nan
    words = [mode] + ["zeropad"] * zeropad + ["omitnan"] * omitnan
    med, mad = yx.rollmid(x, k, *words, dim=dim, nargout=2)
    got_med, got_mad = cli.run_rollmid(x, k, mode, zeropad, omitnan, dim, mad=True, chunk=chunk)
    np.testing.assert_array_equal(got_med, med)
    np.testing.assert_array_equal(got_mad, mad)


# shape, dim, k, mode, zeropad, omitnan, mad: the long-window family, whose sorts order -0 and +0
# as they come
SIGNED_ZERO_CASES = [
    ((300,), None, 17, "same", False, False, True),
    ((300,), None, 16, "final", True, False, True),
    ((300,), None, 33, "initial", False, True, False),
    ((300,), None, 20, "central", False, False, False),
    ((60, 4), None, 17, "same", True, True, True),
    ((3, 120), 2, 24, "initial", False, False, True),
]


@pytest.mark.parametrize("shape,dim,k,mode,zeropad,omitnan,mad", SIGNED_ZERO_CASES)
@pytest.mark.parametrize("chunk", [5, 7, 40])
def test_rollmid_chunks_keep_the_sign_of_zero(shape, dim, k, mode, zeropad, omitnan, mad, chunk):
    rng = np.random.default_rng(k + chunk)
    x = rng.choice([-0.0, 0.0, 1.0, 1.0, -2.0], shape)
    if omitnan:
        x[rng.random(shape) < 0.1] = np.nan
    words = [mode] + ["zeropad"] * zeropad + ["omitnan"] * omitnan
    expected = yx.rollmid(x, k, *words, dim=dim, nargout=2 if mad else 1)
    got = cli.run_rollmid(x, k, mode, zeropad, omitnan, dim, mad=mad, chunk=chunk)
    for e, g in zip(expected if mad else (expected,), got):
        assert g.shape == e.shape
        np.testing.assert_array_equal(g.view(np.uint64), e.view(np.uint64))


class Terminal(io.StringIO):
    def isatty(self):
        return True


PROXIMA_AB = ["proxima", "A.npy", "B.npy", "-m", "euc"]
# arguments (file names relative to the folder), stderr a terminal, progress text or None
PROGRESS_CASES = [
    (PROXIMA_AB + ["--chunk", "2", "-o", "D.npy"], True, "13/13"),
    (PROXIMA_AB + ["--k", "3", "--chunk", "5", "-o", "knn.npz"], True, "13/13"),
    (PROXIMA_AB + ["--chunk", "2", "-q", "-o", "D.npy"], True, None),
    (PROXIMA_AB + ["--chunk", "2", "-o", "D.npy"], False, None),
    (PROXIMA_AB + ["-o", "D.npy"], True, None),  # one call
    (["rollmid", "x.npy", "--k", "11", "--chunk", "300", "-o", "m.npy"], True, "1000/1000"),
    (["rollmid", "x.npy", "--k", "11", "--chunk", "300", "--quiet", "-o", "m.npy"], True, None),
    (["rollmid", "x.npy", "--k", "11", "--chunk", "300", "-o", "m.npy"], False, None),
]


@pytest.mark.parametrize(
    "args,terminal,shown",
    PROGRESS_CASES,
    ids=[f"{c[0][0]}-{'tty' if c[1] else 'pipe'}-{'-'.join(c[0][5:-2])}" for c in PROGRESS_CASES],
)
def test_progress_only_on_a_terminal_and_not_quiet(points, monkeypatch, args, terminal, shown):
    tmp, _, _ = points
    np.save(tmp / "x.npy", np.random.default_rng(0).standard_normal(1000))
    stderr = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", stderr)
    status = cli.main([str(tmp / a) if a.endswith((".npy", ".npz")) else a for a in args])
    assert status == 0
    if shown is None:
        assert stderr.getvalue() == ""
    else:
        assert shown in stderr.getvalue()


# text of a .csv, the array it holds (an empty field is NaN; a first line is a header only when
# none of its fields is a number)
CSV_CASES = [
    ("1,2,,4\n5,6,7,8\n", [[1, 2, np.nan, 4], [5, 6, 7, 8]]),
    ("\ufeff1,2\n3,4\n", [[1, 2], [3, 4]]),
    ("\ufeffx,y\n1,2\n", [[1, 2]]),
    ("x,,z\n1,2,3\n", [[1, 2, 3]]),
    (" a , b\n\n1, 2  # note\n# comment\n3 ,4\n", [[1, 2], [3, 4]]),
    ("1e3,-inf,nan\n", [[1000, -np.inf, np.nan]]),
    ("", np.zeros((0, 0))),
]


@pytest.mark.parametrize("text,expected", CSV_CASES, ids=[repr(c[0][:12]) for c in CSV_CASES])
def test_csv_rows(tmp_path, text, expected):
    (tmp_path / "x.csv").write_text(text, encoding="utf-8")
    got = cli.load_array(str(tmp_path / "x.csv"))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float64), strict=True)


@pytest.fixture
def files(tmp_path):
    rng = np.random.default_rng(5)
    np.save(tmp_path / "A.npy", rng.random((6, 3)))
    np.save(tmp_path / "B.npy", rng.random((4, 3)))
    np.save(tmp_path / "B4.npy", rng.random((4, 4)))
    np.save(tmp_path / "B32.npy", rng.random((4, 3)).astype(np.float32))
    np.save(tmp_path / "v.npy", rng.random(3))
    np.save(tmp_path / "x.npy", rng.random(20))
    np.save(tmp_path / "words.npy", np.array(["a", "b"]))
    (tmp_path / "bad.npy").write_bytes(b"\x93NUMPY garbage")
    (tmp_path / "bad.csv").write_text("1,2,3\n4,five,6\n")
    (tmp_path / "ragged.csv").write_text("1,2,3\n4,5\n")
    (tmp_path / "A.txt").write_text("1 2 3\n")
    np.save(tmp_path / "half.npy", rng.random((6, 3)).astype(np.float16))
    with open(tmp_path / "huge.npy", "wb") as f:  # a header and no data
        np.lib.format.write_array_header_1_0(
            f, {"descr": "<f8", "fortran_order": False, "shape": (1 << 22, 1 << 22)}
        )
    (tmp_path / "out.npy").mkdir()
    return tmp_path


A, B = "A.npy", "B.npy"
# arguments (file names relative to the folder), exit status, text expected on stderr
ERROR_CASES = [
    ([A, "missing.npy", "-m", "euc", "-o", "D.npy"], 3, "missing.npy: no such file"),
    (["A.txt", B, "-m", "euc", "-o", "D.npy"], 3, "unknown file type '.txt'"),
    (["bad.npy", B, "-m", "euc", "-o", "D.npy"], 3, "bad.npy: cannot be read"),
    (["bad.csv", B, "-m", "euc", "-o", "D.npy"], 3, "line 2, column 2: 'five' is not a number"),
    (["ragged.csv", B, "-m", "euc", "-o", "D.npy"], 3, "line 2 has 2 fields, line 1 has 3"),
    (["rollmid", "ragged.csv", "--k", "3", "-o", "m.npy"], 3, "line 2 has 2 fields"),
    (["half.npy", B, "-m", "euc", "-o", "D.npy"], 3, "holds float16 numbers"),
    (["huge.npy", B, "-m", "euc", "-o", "D.npy"], 3, "too large for the memory available"),
    ([A, B, "-m", "euc", "-o", "out.npy"], 3, "out.npy: is a folder"),
    (["v.npy", B, "-m", "euc", "-o", "D.npy"], 3, "expected a 2-D array"),
    (["words.npy", B, "-m", "euc", "-o", "D.npy"], 3, "not numbers"),
    ([A, B, "-m", "euc", "-o", "nofolder/D.npy"], 3, "does not exist"),
    ([A, B, "-m", "eucl", "-o", "D.npy"], 2, "unknown metric 'eucl'"),
    ([A, B, "-m", "euc", "--arg", "2", "-o", "D.npy"], 2, "--arg is not used"),
    ([A, B, "-m", "seu", "--arg", "A.npy", "-o", "D.npy"], 2, "seu needs 3 weights"),
    ([A, B, "-m", "mah", "--arg", "v.npy", "-o", "D.npy"], 2, "mah needs a 3-by-3 matrix"),
    ([A, B, "-m", "mah", "--arg", "2", "-o", "D.npy"], 2, "must be a file"),
    ([A, B, "-m", "min", "--arg", "p3", "-o", "D.npy"], 2, "must be a number"),
    ([A, B, "-m", "min", "--arg", "-3", "-o", "D.npy"], 2, "greater than 0, not -3.0"),
    ([A, B, "-m", "min", "--arg", "0", "-o", "D.npy"], 2, "greater than 0, not 0.0"),
    ([A, B, "-m", "min", "--arg", "nan", "-o", "D.npy"], 2, "greater than 0, not nan"),
    ([A, B, "-m", "euc", "--k", "2", "-o", "D.npy"], 2, "use .npz"),
    ([A, B, "-m", "euc", "-o", "D.csv"], 2, "use .npy or .npz"),
    ([A, B, "-m", "euc", "--radius", "-1", "-o", "D.npz"], 2, "--radius must be 0 or more"),
    ([A, B, "-m", "euc", "--chunk", "0", "-o", "D.npy"], 2, "--chunk must be at least 1"),
    ([A, "B4.npy", "-m", "euc", "-o", "D.npy"], 1, "quant:proxima:XYDimsMismatch"),
    ([A, "B32.npy", "-m", "euc", "-o", "D.npy"], 1, "quant:proxima:BadInputType"),
    ([A, B, "-m", "euc", "--k", "0", "-o", "D.npz"], 1, "quant:proxima:numDistsTooSmall"),
    (["rollmid", "x.npy", "--k", "-1", "-o", "m.npy"], 1, "wave:rollmid:InvalidLength"),
    (
        ["rollmid", "x.npy", "--k", "3", "--dim", "0", "-o", "m.npy"],
        1,
        "wave:rollmid:InvalidDimension",
    ),
    (["rollmid", "x.npy", "--k", "3", "--mad", "-o", "m.npy"], 2, "use .npz"),
    (["rollmid", "missing.csv", "--k", "3", "-o", "m.npy"], 3, "no such file"),
]


@pytest.mark.parametrize("args,status,text", ERROR_CASES, ids=[c[2] for c in ERROR_CASES])
def test_bad_input_gives_message_status_and_no_output(capsys, files, args, status, text):
    if args[0] != "rollmid":
        args = ["proxima"] + args
    args = [str(files / a) if a.endswith((".npy", ".npz", ".csv", ".txt")) else a for a in args]
    got, err = run(capsys, *args)
    assert got == status
    assert text in err
    assert err.startswith(f"python3 -m yx {args[0]}: error: ")
    if status != 1:  # a module's refusal may come with a hint
        assert err.count("\n") == 1
    assert not any(files.glob("D.*")) and not any(files.glob("m.*"))
    assert not any(files.glob(".*"))


def test_output_is_a_new_file_never_one_planted_beside_it(capsys, points):
    tmp, XA, XB = points
    victim = tmp / "victim.txt"
    victim.write_text("keep")
    (tmp / "D.npy.part").symlink_to(victim)
    status, err = run(
        capsys, "proxima", tmp / "A.npy", tmp / "B.npy", "-m", "euc", "-o", tmp / "D.npy"
    )
    assert status == 0, err
    assert victim.read_text() == "keep"
    np.testing.assert_allclose(np.load(tmp / "D.npy"), cdist(XA, XB), rtol=1e-12)
    assert sorted(os.listdir(tmp)) == ["A.npy", "B.npy", "D.npy", "D.npy.part", "victim.txt"]
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp / "D.npy").st_mode & 0o777 == 0o666 & ~umask


def _proxima_to(capsys, tmp, out):
    return run(capsys, "proxima", tmp / "A.npy", tmp / "B.npy", "-m", "euc", "-o", out)


# Root's runs lend files to, and take the rights of, an unprivileged user.
NOBODY = pwd.getpwnam("nobody") if os.geteuid() == 0 else None


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604], ids=oct)
def test_an_existing_output_keeps_its_mode_and_owner(capsys, points, mode):
    tmp, XA, XB = points
    out = tmp / "D.npy"
    out.write_bytes(b"old")
    out.chmod(mode)
    owner = (NOBODY.pw_uid, NOBODY.pw_gid) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(out, *owner)
    status, err = _proxima_to(capsys, tmp, out)
    assert status == 0, err
    np.testing.assert_allclose(np.load(out), cdist(XA, XB), rtol=1e-12)
    assert stat.S_IMODE(os.stat(out).st_mode) == mode
    assert (os.stat(out).st_uid, os.stat(out).st_gid) == owner


@contextlib.contextmanager
def _unprivileged(tmp):
    """A folder of the user's own, with the user's rights: root's effective ids are lowered to
    nobody's (so that they can be taken back), in a folder of nobody's outside pytest's own."""
    if os.geteuid() != 0:
        yield tmp
        return
    folder = pathlib.Path(tempfile.mkdtemp(prefix="yx-cli-"))
    try:
        for name in ("A.npy", "B.npy"):
            shutil.copy(tmp / name, folder / name)
        os.chown(folder, NOBODY.pw_uid, NOBODY.pw_gid)
        folder.chmod(0o755)
        os.setegid(NOBODY.pw_gid)
        os.seteuid(NOBODY.pw_uid)
        try:
            yield folder
        finally:
            os.seteuid(0)
            os.setegid(0)
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("when", ["before", "during"])
def test_a_read_only_output_is_refused_and_left_alone(capsys, points, monkeypatch, when):
    tmp, _, _ = points
    module = yx.proxima

    def read_only_meanwhile(*args, **kwargs):
        os.chmod(out, 0o444)
        # The module is found with the ids the package was installed with: an installed package
        # may lie in a folder only its owner reads (a venv in a private temporary folder).
        uid, gid = os.geteuid(), os.getegid()
        if os.getuid() == 0 and uid != 0:
            os.seteuid(0)
            os.setegid(0)
        try:
            return module(*args, **kwargs)
        finally:
            os.setegid(gid)
            os.seteuid(uid)

    with _unprivileged(tmp) as folder:
        out = folder / "D.npy"
        out.write_bytes(b"keep")
        if when == "before":
            out.chmod(0o444)
            monkeypatch.setattr(yx, "proxima", None)  # refused before any call
        else:
            monkeypatch.setattr(yx, "proxima", read_only_meanwhile)
        status, err = _proxima_to(capsys, folder, out)
        assert (status, err) == (
            3,
            f"python3 -m yx proxima: error: -o {out}: exists and cannot be opened for writing\n",
        )
        assert out.read_bytes() == b"keep" and stat.S_IMODE(os.stat(out).st_mode) == 0o444
        assert sorted(os.listdir(folder)) == ["A.npy", "B.npy", "D.npy"]


@pytest.mark.skipif(os.geteuid() != 0, reason="root's rights")
def test_root_replaces_a_read_only_output_as_its_plain_open_would(capsys, points):
    tmp, XA, XB = points
    out = tmp / "D.npy"
    out.write_bytes(b"old")
    out.chmod(0o444)
    with open(out, "wb"):  # what "could be opened for writing" means for root
        pass
    status, err = _proxima_to(capsys, tmp, out)
    assert status == 0, err
    np.testing.assert_allclose(np.load(out), cdist(XA, XB), rtol=1e-12)
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o444


# how the user's text reaches a message, the text shown (an escaped control character)
SHOWN_CASES = [
    (lambda f: [f / "bad.csv", f / B, "-m", "euc", "-o", f / "D.npy"], "'fi\\x00ve' is not"),
    (
        lambda f: [f / "n\x1b[2J.npy", f / B, "-m", "euc", "-o", f / "D.npy"],
        "n\\x1b[2J.npy: no such file",
    ),
    (lambda f: [f / A, f / B, "-m", "eu\u202ec", "-o", f / "D.npy"], "'eu\\u202ec'"),
    (lambda f: [f / A, f / B, "-m", "euc", "-o", f / "new\nline.csv"], "new\\nline.csv"),
    (
        lambda f: [f / A, f / B, "-m", "euc", "-o", f / "D.npy", "\x1b[31m"],
        "unrecognized arguments: \\x1b[31m",
    ),
]


@pytest.mark.parametrize(
    "args,text", SHOWN_CASES, ids=["csv-field", "file-name", "metric", "output", "extra-word"]
)
def test_messages_show_control_characters_escaped(capsys, files, args, text):
    (files / "bad.csv").write_text("1,2,3\n4,fi\x00ve,6\n")
    with contextlib.suppress(SystemExit):  # argparse's own refusals exit
        cli.main(["proxima"] + [str(a) for a in args(files)])
    err = capsys.readouterr().err
    assert text in err
    assert all(line.isprintable() for line in err.splitlines())


# where the run stops: what raises, status, the one line on stderr
STOPS = [
    ((yx, "proxima", KeyboardInterrupt()), 130, "python3 -m yx proxima: interrupted"),
    ((cli._Output, "array", KeyboardInterrupt()), 130, "python3 -m yx proxima: interrupted"),
    (
        (cli._Output, "array", OSError(28, "No space left on device")),
        3,
        "python3 -m yx proxima: error: -o {out}: cannot be written (No space left on device)",
    ),
]


@pytest.mark.parametrize("stop,status,line", STOPS, ids=["ctrl-c-call", "ctrl-c-save", "full"])
def test_a_stopped_run_leaves_no_output_and_says_why(
    capsys, points, monkeypatch, stop, status, line
):
    tmp, _, _ = points
    owner, name, error = stop

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(owner, name, fail)
    got, err = run(
        capsys,
        "proxima",
        tmp / "A.npy",
        tmp / "B.npy",
        "-m",
        "euc",
        "--chunk",
        5,
        "-o",
        tmp / "D.npy",
    )
    assert (got, err) == (status, line.format(out=tmp / "D.npy") + "\n")
    assert sorted(os.listdir(tmp)) == ["A.npy", "B.npy"]


def test_spearman_needs_no_scipy(points):
    tmp, XA, XB = points
    XA, XB = np.round(XA * 4), np.round(XB * 4)  # ties: average ranks
    np.save(tmp / "A.npy", XA)
    np.save(tmp / "B.npy", XB)
    blocker = tmp / "without" / "scipy"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('no scipy here')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp / "without")] + sys.path)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "yx",
            "proxima",
            str(tmp / "A.npy"),
            str(tmp / "B.npy"),
            "-m",
            "spearman",
            "-o",
            str(tmp / "D.npy"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    np.testing.assert_allclose(
        np.load(tmp / "D.npy"), cdist(_ranks(XA), _ranks(XB), "correlation"), rtol=1e-12, atol=1e-13
    )


@pytest.mark.parametrize(
    "X",
    [
        [[3, 1, 2, 1]],
        [[0.0, -0.0, 1, -1, 0.0]],
        [[np.inf, -np.inf, 5, np.inf]],
        [[1, np.nan, 2], [2, 2, 2]],
        np.zeros((2, 0)),
        np.zeros((0, 3)),
        np.random.default_rng(2).integers(0, 4, (30, 9)),
    ],
    ids=["ties", "signed-zeros", "infinities", "nan", "no-columns", "no-rows", "random"],
)
def test_average_ranks_are_scipys(X):
    X = np.asarray(X, dtype=np.float64)
    np.testing.assert_array_equal(_rules.average_ranks(X), _ranks(X), strict=True)


def test_module_refusal_comes_with_a_hint(capsys, files):
    status, err = run(
        capsys, "proxima", files / "A.npy", files / "B4.npy", "-m", "euc", "-o", files / "D.npy"
    )
    assert status == 1
    assert "proxima refused the call: quant:proxima:XYDimsMismatch" in err
    assert "hint: XA and XB need the same number of columns" in err


@pytest.mark.parametrize(
    "mode,hint",
    [
        ([], "hint: the points of XA times the queries of one call is too large; lower --chunk"),
        (["--k", 1 << 16], "hint: K times the queries of one call is too large; lower --chunk"),
    ],
    ids=["all-pairs", "knn"],
)
def test_too_large_a_call_gets_the_hint_of_its_mode(capsys, tmp_path, mode, hint):
    # Points without coordinates: 2**16 by 2**15 results of one call, from files of no data.
    np.save(tmp_path / "A.npy", np.zeros((1 << 16, 0)))
    np.save(tmp_path / "B.npy", np.zeros((1 << 15, 0)))
    status, err = run(
        capsys,
        "proxima",
        tmp_path / "A.npy",
        tmp_path / "B.npy",
        "-m",
        "euc",
        *mode,
        "--chunk",
        1 << 15,
        "-o",
        tmp_path / "D.npz",
    )
    assert status == 1
    assert "quant:proxima:OutputTooLarge" in err
    assert err.endswith(hint + "\n")


@pytest.mark.parametrize(
    "args",
    [
        ["proxima", "A.npy", "B.npy", "-m", "euc", "--k", "2", "--radius", "1", "-o", "D.npz"],
        ["proxima", "A.npy", "B.npy", "-m", "euc"],
        ["rollmid", "x.npy", "--k", "3", "--same", "--final", "-o", "m.npy"],
        ["rollmid", "x.npy", "--k", "three", "-o", "m.npy"],
        ["transform", "x.npy"],
    ],
)
def test_option_errors_exit_2(capsys, args):
    with pytest.raises(SystemExit) as e:
        cli.main(args)
    assert e.value.code == 2
    assert "error:" in capsys.readouterr().err


def test_python_m_yx_entry_point(tmp_path):
    env = dict(os.environ)
    help_run = subprocess.run(
        [sys.executable, "-m", "yx", "proxima", "--help"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert help_run.returncode == 0
    assert "metric codes" in help_run.stdout and "--radius R" in help_run.stdout

    np.save(tmp_path / "x.npy", np.array(X4, dtype=np.float64))
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "yx",
            "rollmid",
            str(tmp_path / "x.npy"),
            "--k",
            "3",
            "--final",
            "-o",
            str(tmp_path / "m.npy"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "m.npy"), [2, 5, 5, 8])

    refused = subprocess.run(
        [
            sys.executable,
            "-m",
            "yx",
            "rollmid",
            str(tmp_path / "x.npy"),
            "--k",
            "-2",
            "-o",
            str(tmp_path / "m.npy"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert refused.returncode == 1
    assert "wave:rollmid:InvalidLength" in refused.stderr


def test_version(capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out == f"yx {yx.__version__}\n"


def _installed():
    try:
        return importlib.metadata.distribution("yx")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("yx runs from the build tree, not installed")


def test_installed_command_and_metadata():
    # What pip installed: the console command beside the interpreter, the version the package
    # reports, the licence.
    dist = _installed()
    assert dist.version == yx.__version__
    assert dist.metadata["License-Expression"] == "BSD-3-Clause"
    (command,) = [e for e in dist.entry_points if e.group == "console_scripts" and e.name == "yx"]
    assert command.value == "yx.cli:main"
    script = pathlib.Path(sys.executable).parent / "yx"
    done = subprocess.run([script, "--version"], capture_output=True, text=True, check=True)
    assert done.stdout == f"yx {yx.__version__}\n"


def test_runs_without_tqdm(points):
    # tqdm comes only with the cli extra: without it the command line still imports and a split
    # run computes, silently on a stderr that is not a terminal.
    tmp, XA, XB = points
    blocker = tmp / "without" / "tqdm"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('no tqdm here')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp / "without")] + sys.path)
    args = ["proxima", tmp / "A.npy", tmp / "B.npy", "-m", "euc", "--chunk", "2", "-o"]
    done = subprocess.run(
        [sys.executable, "-m", "yx", *map(str, args), str(tmp / "D.npy")],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")
    np.testing.assert_allclose(np.load(tmp / "D.npy"), cdist(XA, XB), rtol=1e-14)


def test_without_tqdm_a_terminal_is_told_how_to_get_the_bar(points, monkeypatch):
    tmp, _, _ = points
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now raises ImportError
    monkeypatch.setattr(sys, "stderr", Terminal())
    args = PROXIMA_AB + ["--chunk", "2", "-o", "D.npy"]
    assert cli.main([str(tmp / a) if a.endswith(".npy") else a for a in args]) == 0
    assert sys.stderr.getvalue() == (
        "python3 -m yx: no progress bar without tqdm (pip install 'yx[cli]')\n"
    )
