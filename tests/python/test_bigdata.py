"""Inputs larger than memory: memory-mapped .npy files and zarr arrays give the bits of the
in-memory run, a memory map is borrowed rather than copied, a search that prepares estimates of
its own does so one block at a time, and the command line's streamed outputs equal the whole
run's for any chunk size."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from same_bits import assert_bits

import yx
from yx import _index, _yx, cli

zarr = pytest.importorskip("zarr")


@pytest.fixture
def small_pieces(monkeypatch):
    """Pieces of 600 values and engine blocks of 350 rows, so that small arrays cross both."""
    monkeypatch.setattr(_index, "PIECE_VALUES", 600)
    _yx.set_reference_block_rows(350)
    yield
    _yx.set_reference_block_rows(0)


def points(n=1000, d=6, seed=0, dtype=np.float32):
    rng = np.random.default_rng(seed)
    X = np.round(rng.standard_normal((n, d)) * 2) / 2  # coarse: many equal distances
    X[::9] = 0  # zero rows, which "cosine" prepares apart
    return X.astype(dtype)


def stored(tmp_path, X, how):
    """X as a memory map of the .npy, a np.memmap of Fortran layout, or a zarr array."""
    if how == "zarr":
        z = zarr.create_array(
            store=str(tmp_path / "x.zarr"), shape=X.shape, chunks=(70, X.shape[1]), dtype=X.dtype
        )
        z[:] = X
        return z
    if how == "fortran":
        m = np.memmap(tmp_path / "x.bin", X.dtype, "w+", shape=X.shape, order="F")
        m[:] = X
        return m
    np.save(tmp_path / "x.npy", X)
    return np.load(tmp_path / "x.npy", mmap_mode="r")


HOWS = ["npy", "fortran", "zarr"]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize(
    "metric,dtype", [("euclidean", np.float32), ("cosine", np.float32), ("cityblock", np.float64)]
)
def test_estimators_on_disk_give_the_in_memory_bits(tmp_path, small_pieces, how, metric, dtype):
    X = points(dtype=dtype)
    y = np.arange(len(X)) % 3
    Q = points(40, seed=1, dtype=dtype)
    on_disk = stored(tmp_path, X, how)
    for make, fit in [
        (lambda: yx.NearestNeighbors(n_neighbors=7, metric=metric), lambda e, A: e.fit(A)),
        (lambda: yx.KNeighborsClassifier(n_neighbors=7, metric=metric), lambda e, A: e.fit(A, y)),
    ]:
        want = fit(make(), X).kneighbors(Q)
        got = fit(make(), on_disk).kneighbors(Q)
        assert_bits(got[0], want[0], metric)
        assert np.array_equal(got[1], want[1])


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
def test_index_add_on_disk_gives_the_in_memory_bits(tmp_path, small_pieces, how, metric):
    X, Q = points(), points(30, seed=2)
    whole = yx.IndexFlat(X.shape[1], metric)
    whole.add(X)
    index = yx.IndexFlat(X.shape[1], metric)
    index.add(stored(tmp_path, X, how))
    assert len(index._reference.blocks()) == 3  # 1000 rows in blocks of 350
    for got, want in zip(index.search(Q, 9), whole.search(Q, 9)):
        assert_bits(got, want, metric)
    for got, want in zip(index.range_search(Q, 2.0), whole.range_search(Q, 2.0)):
        assert_bits(got, want, metric)


def test_a_memory_map_is_borrowed_not_copied(tmp_path, small_pieces):
    X = points()
    mapped = stored(tmp_path, X, "npy")
    index = yx.IndexFlat(X.shape[1])
    index.add(mapped)
    nn = yx.NearestNeighbors(n_neighbors=3).fit(mapped)
    for reference in (index._reference, nn._fitted(np.dtype(np.float32)).reference):
        blocks = reference.blocks()
        assert len(blocks) == 3 and all(np.shares_memory(p, mapped) for p, _ in blocks)
    # Another dtype or layout, or a chunked array, is read (and converted) instead.
    for how in ("fortran", "zarr"):
        other = yx.IndexFlat(X.shape[1], dtype=np.float64)
        other.add(stored(tmp_path, X, how))
        assert not any(np.shares_memory(p, mapped) for p, _ in other._reference.blocks())


def test_pieces_of_a_chunked_array_are_whole_chunks(small_pieces):
    z = zarr.create_array(store={}, shape=(1000, 6), chunks=(70, 6), dtype="float32")
    assert _index.piece_rows(z) == 70  # 100 rows of 6 values, cut to whole chunks
    assert _index.piece_rows(np.zeros((1000, 6))) == 100


@pytest.mark.parametrize("code", ["euc", "cit"])
def test_a_search_preparing_its_own_estimates_block_by_block_changes_no_bit(code):
    # d below the kept estimates' threshold and enough pairs: each search prepares estimates,
    # one block at a time when the reference has several.
    rng = np.random.default_rng(3)
    X = np.round(rng.standard_normal((20000, 8)) * 4).astype(np.float32)
    Q = np.round(rng.standard_normal((300, 8)) * 4).astype(np.float32)
    one = _yx.Reference(code, np.float32, 8)
    one.add(X)
    _yx.set_reference_block_rows(3000)
    try:
        several = _yx.Reference(code, np.float32, 8)
        several.add(X)
    finally:
        _yx.set_reference_block_rows(0)
    assert len(several.blocks()) == 7
    for k, largest in [(1, False), (10, False), (5, True)]:
        for got, want in zip(several.search(Q, k, largest), one.search(Q, k, largest)):
            assert_bits(got, want, code)
    for got, want in zip(several.range_search(Q, 6.0), one.range_search(Q, 6.0)):
        assert_bits(got, want, code)


# ---------------------------------------------------------------------------------------------
# The command line


def run(capsys, *args):
    status = cli.main([str(a) for a in args])
    return status, capsys.readouterr().err


@pytest.fixture
def files(tmp_path):
    XA, XB = points(300, 5, dtype=np.float64), points(97, 5, seed=4, dtype=np.float64)
    np.save(tmp_path / "A.npy", XA)
    np.save(tmp_path / "B.npy", XB)
    np.savetxt(tmp_path / "B.csv", XB, delimiter=",", fmt="%.17g")
    z = zarr.create_array(
        store=str(tmp_path / "B.zarr"), shape=XB.shape, chunks=(10, 5), dtype=XB.dtype
    )
    z[:] = XB
    return tmp_path


MODES = [
    ["-o", "D.npy"],
    ["-o", "D.npz"],
    ["--k", "4", "-o", "K.npz"],
    ["--k", "-3", "-o", "K.npz"],
    ["--radius", "2", "-o", "R.npz"],
]


@pytest.mark.parametrize("mode", MODES, ids=["pairs-npy", "pairs-npz", "k", "farthest", "radius"])
@pytest.mark.parametrize("queries", ["B.npy", "B.csv", "B.zarr"])
def test_streamed_output_equals_the_whole_run(capsys, files, monkeypatch, mode, queries):
    monkeypatch.setattr(cli, "_CSV_BLOCK", 7)  # the .csv in blocks across the chunks
    *options, _, name = mode
    XA, XB = np.load(files / "A.npy"), np.load(files / "B.npy")
    k = int(options[1]) if "--k" in options else None
    radius = 2.0 if "--radius" in options else None
    want = cli.run_proxima(XA, XB, "euc", k=k, radius=radius)
    # An XA beyond a host array is searched through the engine's reference (here: any XA).
    # None: the default chunks, for the reference with a small PAIRS_PER_CALL.
    for chunk, host_values in [(1, None), (5, None), (13, None), (97, None), (13, 10), (None, 10)]:
        if host_values is not None:
            monkeypatch.setattr(cli, "_HOST_VALUES", host_values)
            monkeypatch.setattr(cli, "PAIRS_PER_CALL", 200)
            monkeypatch.setattr(cli, "_RADIUS_QUERIES", 11)
        chunks = [] if chunk is None else ["--chunk", chunk]
        out = files / f"{chunk}-{name}"
        status, err = run(
            capsys,
            "proxima",
            files / "A.npy",
            files / queries,
            "-m",
            "euc",
            *options,
            *chunks,
            "-o",
            out,
        )
        assert status == 0, err
        got = np.load(out)
        got = {"D": got} if name.endswith(".npy") else dict(got)
        assert sorted(got) == sorted(want)
        for key in want:
            assert_bits(got[key], want[key], f"{key}, chunks of {chunk}")
            assert got[key].flags.f_contiguous == want[key].flags.f_contiguous
    assert [p for p in os.listdir(files) if p.startswith(".")] == []


def test_a_reference_beyond_a_host_array_keeps_the_modules_refusals(capsys, files, monkeypatch):
    monkeypatch.setattr(cli, "_HOST_VALUES", 10)
    status, err = run(
        capsys,
        "proxima",
        files / "A.npy",
        files / "B.npy",
        "-m",
        "euc",
        "--k",
        0,
        "-o",
        files / "K.npz",
    )
    assert status == cli.EXIT_REFUSED and "quant:proxima:numDistsTooSmall" in err
    np.save(files / "C.npy", np.zeros((4, 3)))
    status, err = run(
        capsys,
        "proxima",
        files / "A.npy",
        files / "C.npy",
        "-m",
        "euc",
        "--k",
        2,
        "-o",
        files / "K.npz",
    )
    assert status == cli.EXIT_REFUSED and "quant:proxima:XYDimsMismatch" in err
    assert not (files / "K.npz").exists()


@pytest.mark.parametrize("how", ["npy", "zarr"])
def test_streamed_rollmid_equals_the_whole_run(capsys, tmp_path, how):
    rng = np.random.default_rng(5)
    x = np.round(rng.standard_normal((3, 400)), 1)
    x[1, 50:60] = np.nan
    x[2, 200] = 50.0
    if how == "npy":
        np.save(tmp_path / "x.npy", x)
        source = tmp_path / "x.npy"
    else:
        source = tmp_path / "x.zarr"
        z = zarr.create_array(store=str(source), shape=x.shape, chunks=(3, 64), dtype=x.dtype)
        z[:] = x
    med, mad = yx.rollmid(x, 9, "omitnan", dim=2, nargout=2)
    for chunk in (1, 16, 100, 400):
        out = tmp_path / f"{chunk}.npz"
        status, err = run(
            capsys,
            "rollmid",
            source,
            "--k",
            9,
            "--dim",
            2,
            "--omitnan",
            "--outliers",
            3,
            "--chunk",
            chunk,
            "-o",
            out,
        )
        assert status == 0, err
        got = np.load(out)
        assert_bits(got["median"], med)
        assert_bits(got["mad"], mad)
        with np.errstate(invalid="ignore"):
            assert np.array_equal(got["outliers"], np.abs(x - med) > 3 * 1.4826 * mad)


def test_a_nul_in_a_csv_is_an_input_error_on_every_python(capsys, files, monkeypatch):
    # Python 3.10's csv refuses a NUL byte with csv.Error; 3.11 on reads it as a character.
    real = cli.csv.reader

    class reader_of_3_10:
        def __init__(self, lines):
            self._reader = real(lines)

        def __iter__(self):
            return self

        def __next__(self):
            fields = next(self._reader)
            if any("\0" in f for f in fields):
                raise cli.csv.Error("line contains NUL")
            return fields

        @property
        def line_num(self):
            return self._reader.line_num

    (files / "nul.csv").write_text("1,2,3,4,5\n4,5\x00,6,7,8\n")
    monkeypatch.setattr(cli.csv, "reader", reader_of_3_10)
    for args in (
        ["proxima", files / "A.npy", files / "nul.csv", "-m", "euc"],
        ["proxima", files / "nul.csv", files / "A.npy", "-m", "euc"],
        ["rollmid", files / "nul.csv", "--k", 3],
    ):
        status, err = run(capsys, *args, "-o", files / "out.npz")
        assert status == cli.EXIT_FILE, err
        assert "nul.csv: cannot be read as comma-separated numbers (line contains NUL)" in err
    assert not (files / "out.npz").exists()


# ---------------------------------------------------------------------------------------------
# A reference of 20 GB


def _rss_anon_mib(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no RssAnon")


class _Peak(threading.Thread):
    def __init__(self, pid="self"):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0.0, threading.Event()

    def run(self):
        while not self.done.wait(0.02):
            try:
                self.peak = max(self.peak, _rss_anon_mib(self.pid))
            except (OSError, AssertionError):
                return


@pytest.mark.bigmem
@pytest.mark.skipif(os.environ.get("YX_BIGMEM") != "1", reason="needs YX_BIGMEM=1 and ~25 GB disk")
def test_a_20_gb_reference_is_searched_in_2_gb(tmp_path):
    d, n = 16, (20 << 30) // 64
    ref = tmp_path / "ref.npy"
    out = np.lib.format.open_memmap(ref, "w+", np.float32, (n, d))
    rng = np.random.default_rng(0)
    for a in range(0, n, 1 << 22):
        out[a : a + (1 << 22)] = rng.standard_normal((min(n - a, 1 << 22), d), np.float32)
    out.flush()
    del out
    Q = rng.standard_normal((100, d), np.float32)
    np.save(tmp_path / "q.npy", Q)
    try:
        peak = _Peak()
        peak.start()
        D, I = yx.NearestNeighbors(n_neighbors=5).fit(np.load(ref, mmap_mode="r")).kneighbors(Q)
        peak.done.set()
        peak.join()
        assert peak.peak < 2048
        command = [
            sys.executable,
            "-m",
            "yx",
            "proxima",
            ref,
            tmp_path / "q.npy",
            "-m",
            "euc",
            "--k",
            "5",
            "--chunk",
            "100",
            "-q",
            "-o",
            tmp_path / "k.npz",
        ]
        child = subprocess.Popen([str(c) for c in command])
        peak = _Peak(child.pid)
        peak.start()
        assert child.wait() == 0
        peak.done.set()
        peak.join()
        assert peak.peak < 2048
        got = np.load(tmp_path / "k.npz")
        assert np.array_equal(got["D"].T, D) and np.array_equal(got["I"].T - 1, I)
    finally:
        ref.unlink()
