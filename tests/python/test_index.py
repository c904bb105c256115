"""yx.IndexFlat against faiss's flat indexes (labels) and proxima's own calls (bits); its files.

Random points with a fixed seed have no equal distances, so the labels must be faiss's exactly;
the distances are proxima's to the bit, which faiss's are not (it computes ||x||^2 + ||y||^2 -
2 x.y, and gives squares for "l2").
"""

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)
from same_bits import assert_bits

import yx
import yx._index

METRICS = ("l2", "ip", "cosine")
DTYPES = (np.float32, np.float64)
D_ = 12


def points(n, seed, dtype=np.float32, d=D_):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(dtype)


def unit(X):
    return X / np.linalg.norm(X, axis=1, keepdims=True)


def theirs(metric, X):
    """faiss's index of the metric ("cosine": inner products of unit rows) and its points as
    it takes them."""
    faiss = pytest.importorskip("faiss")
    index = (faiss.IndexFlatL2 if metric == "l2" else faiss.IndexFlatIP)(X.shape[1])
    P = lambda A: np.ascontiguousarray(unit(A) if metric == "cosine" else A, np.float32)
    index.add(P(X))
    return index, P


def exact_distances(metric, X, Q):
    """(n_queries, n_points) distances in float64 ("ip": inner products)."""
    X, Q = X.astype(np.float64), Q.astype(np.float64)
    return {
        "l2": lambda: np.sqrt(((Q[:, None, :] - X[None]) ** 2).sum(-1)),
        "ip": lambda: Q @ X.T,
        "cosine": lambda: 1 - unit(Q) @ unit(X).T,
    }[metric]()


def as_theirs(metric, D):
    """Our distances as faiss's index gives them."""
    return {"l2": lambda: D.astype(np.float64) ** 2, "ip": lambda: D, "cosine": lambda: 1 - D}[
        metric
    ]()


def ours(metric, X, dtype=np.float32):
    index = yx.IndexFlat(X.shape[1], metric, dtype)
    index.add(X)
    return index


def module_search(metric, X, Q, k):
    """proxima's own answer: the nearest k by the module call ("ip": the products summed left
    to right in the points' precision, as the engine sums them)."""
    if metric == "ip":
        S = np.zeros((Q.shape[0], X.shape[0]), X.dtype)
        for c in range(X.shape[1]):
            S += Q[:, c, None] * X[None, :, c]
        I = np.argsort(-S, axis=1, kind="stable")[:, :k]
        return np.take_along_axis(S, I, 1), I
    code = {"l2": "euc", "cosine": "cos"}[metric]
    if code == "cos":
        X, Q = yx.prepare_points("cos", X), yx.prepare_points("cos", Q)
    D, I = yx.proxima(X, Q, code, k=k, nargout=2)
    return D.T, (I.T - 1).astype(np.int64)


def same_search(a, b):
    """Two indexes (or an index and read copy) give the same bits for search and range."""
    Q = points(9, 99, a.dtype)
    for x, y in zip(a.search(Q, 5), b.search(Q, 5)):
        assert_bits(x, y)
    radius = {"l2": 4.5, "ip": 2.0, "cosine": 0.8}[a.metric]
    for x, y in zip(a.range_search(Q, radius), b.range_search(Q, radius)):
        assert_bits(x, y)


# ---------------------------------------------------------------------------------------------
# Searches


@pytest.mark.parametrize("metric", METRICS)
def test_search_labels_are_faiss_and_distances_proximas(metric):
    X, Q = points(300, 1), points(40, 2)
    index, P = theirs(metric, X)
    mine = ours(metric, X)
    for k in (1, 7, 300):
        D, I = mine.search(Q, k)
        Dt, It = index.search(P(Q), k)
        assert D.dtype == np.float32 and I.dtype == np.int64 and D.shape == I.shape == (40, k)
        # Equal labels, but where float32 rounding decides between nearly equal distances.
        differ = I != It
        assert differ.sum() == 0 or (differ.sum() <= 2 and k == 300)
        exact = exact_distances(metric, X, Q)
        rows = np.nonzero(differ)[0]
        np.testing.assert_allclose(exact[rows, I[differ]], exact[rows, It[differ]], atol=1e-6)
        np.testing.assert_allclose(as_theirs(metric, D), Dt, rtol=1e-4, atol=1e-4)
        Dm, Im = module_search(metric, X, Q, k)
        assert_bits(D, Dm)
        assert_bits(I, Im)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_range_search_is_faiss_layout_in_distance_order(metric, dtype):
    X, Q = points(300, 3, dtype), points(30, 4, dtype)
    mine = ours(metric, X, dtype)
    D64 = exact_distances(metric, X, Q)
    # A threshold between two distances far apart from each other, so that rounding decides
    # nothing: about 20 points per query.
    s = np.sort(D64.ravel())
    s = s[::-1] if metric == "ip" else s
    gap = np.argmax(np.abs(np.diff(s[500:700]))) + 500
    radius = float((s[gap] + s[gap + 1]) / 2)
    lims, D, I = mine.range_search(Q, radius)
    assert lims.dtype == I.dtype == np.int64 and D.dtype == dtype and lims.shape == (31,)
    assert lims[0] == 0 and lims[-1] == D.size == I.size
    for q in range(Q.shape[0]):
        d, i = D[lims[q] : lims[q + 1]], I[lims[q] : lims[q + 1]]
        expected = np.flatnonzero(D64[q] >= radius if metric == "ip" else D64[q] <= radius)
        assert sorted(i) == expected.tolist()
        np.testing.assert_array_equal(
            np.lexsort((i, -d if metric == "ip" else d)), np.arange(i.size)
        )
        np.testing.assert_allclose(d, D64[q, i], rtol=1e-5 if dtype == np.float32 else 1e-12)
    if dtype == np.float32:  # faiss's, with its squared radius for "l2" and similarity for cosine
        index, P = theirs(metric, X)
        r = {"l2": radius**2, "ip": radius, "cosine": 1 - radius}[metric]
        lt, _, It = index.range_search(P(Q), r)
        assert [sorted(I[a:b]) for a, b in zip(lims, lims[1:])] == [
            sorted(It[a:b]) for a, b in zip(lt, lt[1:])
        ]


def test_range_search_blocks_give_one_call_results(monkeypatch):
    X, Q = points(200, 5), points(23, 6)
    mine = ours("l2", X)
    whole = mine.range_search(Q, 4.0)
    monkeypatch.setattr(yx._index, "_RADIUS_BLOCK", 4)
    for a, b in zip(mine.range_search(Q, 4.0), whole):
        assert_bits(a, b)


@pytest.mark.parametrize("metric", METRICS)
def test_fewer_points_than_k_are_padded_as_faiss_pads(metric):
    pad = -np.inf if metric == "ip" else np.inf
    X, Q = points(3, 7), points(4, 8)
    for n in (0, 3):
        mine = ours(metric, X[:n])
        D, I = mine.search(Q, 5)
        It = theirs(metric, X[:n])[0].search(theirs(metric, X)[1](Q), 5)[1]
        np.testing.assert_array_equal(I, It)  # -1 in the same places
        assert np.all(D[:, n:] == pad) and D.dtype == np.float32
        if n:
            assert_bits(D[:, :n], mine.search(Q, n)[0])
        lims, Dr, Ir = mine.range_search(Q, np.inf if metric != "ip" else -np.inf)
        assert lims.tolist() == [n * q for q in range(5)]


@pytest.mark.parametrize(
    "metric, X, q, expected",
    [
        # Equal distances exactly: duplicate points.
        ("l2", [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [0.0, 1.0]], [0.0, 0.0], [0, 1, 2, 3]),
        ("ip", [[1.0, 2.0], [2.0, 1.0], [3.0, 0.0], [1.0, 2.0]], [1.0, 1.0], [0, 1, 2, 3]),
        ("cosine", [[2.0, 0.0], [1.0, 0.0], [0.0, 0.0], [0.0, 3.0]], [1.0, 1.0], [0, 1, 3, 2]),
        # Two squares that round to the same root: the module ranks point 1 first.
        ("l2", [[1.3563003787170282, 2.0**-26], [1.3563003787170282, 0.0]], [0.0, 0.0], [0, 1]),
    ],
)
def test_equal_distances_come_in_label_order(metric, X, q, expected):
    index = ours(metric, np.array(X), np.float64)
    D, I = index.search(np.array([q]), len(X))
    assert I[0].tolist() == expected
    lims, Dr, Ir = index.range_search(np.array([q]), -np.inf if metric == "ip" else np.inf)
    assert Ir.tolist() == expected
    assert_bits(Dr, D[0])


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_adds_in_pieces_equal_one_add(metric, dtype):
    X = points(250, 9, np.float64)
    whole = ours(metric, X, dtype)
    pieces = yx.IndexFlat(D_, metric, dtype)
    for a, b in ((0, 1), (1, 1), (1, 120), (120, 250)):
        pieces.add(X[a:b])
    assert pieces.ntotal == len(pieces) == 250 and len(pieces._reference.blocks()) == 3
    same_search(whole, pieces)


def test_add_copies_and_converts():
    X = points(20, 10, np.float64)
    Q = X[:3].copy()
    index = ours("l2", X)
    before = index.search(Q, 4)
    X[:] = 0  # the index holds its own copy
    for a, b in zip(index.search(Q, 4), before):
        assert_bits(a, b)
    assert index._reference.blocks()[0][0].dtype == np.float32


def test_estimator_and_index_give_the_same_bits():
    X, Q = points(200, 11, np.float64), points(20, 12, np.float64)
    for metric, name in (("l2", "euclidean"), ("cosine", "cosine")):
        pytest.importorskip("sklearn")
        nn = yx.NearestNeighbors(n_neighbors=6, metric=name).fit(X)
        for a, b in zip(ours(metric, X, np.float64).search(Q, 6), nn.kneighbors(Q)):
            assert_bits(a, b)


# ---------------------------------------------------------------------------------------------
# Files


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("mmap", [False, True])
def test_written_index_reads_back_the_same(tmp_path, metric, dtype, mmap):
    index = yx.IndexFlat(D_, metric, dtype)
    for seed, n in ((13, 70), (14, 1), (15, 33)):
        index.add(points(n, seed))
    path = tmp_path / "index.yxi"
    yx.write_index(index, path)
    back = yx.read_index(path, mmap=mmap)
    assert (back.d, back.metric, back.dtype, back.ntotal) == (D_, metric, index.dtype, 104)
    blocks = back._reference.blocks()
    assert len(blocks) == 3
    # The engine is given the file's own arrays (its blocks are read-only views of them).
    assert all(isinstance(p, np.memmap) == mmap for p, _ in back._storage)
    if mmap:
        assert all(not p.flags.writeable for p, _ in back._storage)
    for (p, s), (q, t) in zip(blocks, index._reference.blocks()):
        assert_bits(p, q)
        assert sorted(s) == sorted(t) and all(np.array_equal(s[n], t[n]) for n in s)
    same_search(index, back)
    back.add(points(5, 16))  # labels go on from the file's
    index.add(points(5, 16))
    same_search(index, back)


def test_mapped_index_written_over_its_own_file(tmp_path):
    path = tmp_path / "index.yxi"
    index = ours("ip", points(50, 21))
    yx.write_index(index, path)
    mapped = yx.read_index(path, mmap=True)
    yx.write_index(mapped, path)  # must not cut the file the map reads from
    same_search(index, mapped)
    same_search(index, yx.read_index(path))
    assert [p.name for p in tmp_path.iterdir()] == ["index.yxi"]


def test_empty_index_reads_back(tmp_path):
    yx.write_index(yx.IndexFlatIP(4), tmp_path / "empty.yxi")
    back = yx.read_index(tmp_path / "empty.yxi", mmap=True)
    assert back.ntotal == 0 and back.metric == "ip"
    assert back.search(np.ones((1, 4)), 2)[1].tolist() == [[-1, -1]]


def _damaged(data, how):
    fixed = 8 + 12
    length = int(np.frombuffer(data[12:16], "<u4")[0])
    header = data[fixed : fixed + length]
    if how == "magic":
        return b"NOTINDEX" + data[8:]
    if how == "version":
        return data[:8] + np.array([2], "<u4").tobytes() + data[12:]
    if how == "header byte":
        return data[: fixed + 5] + bytes([data[fixed + 5] ^ 1]) + data[fixed + 6 :]
    if how == "extra bytes":
        return data + b"\0" * 64
    if how == "not json":  # a valid checksum of a header that is not one
        bad = b"{" * length
        crc = np.array([__import__("zlib").crc32(bad)], "<u4").tobytes()
        return data[:16] + crc + bad + data[fixed + length :]
    if how == "ntotal":
        fixed_header = header.replace(b'"ntotal": 40', b'"ntotal": 41')
        crc = np.array([__import__("zlib").crc32(fixed_header)], "<u4").tobytes()
        return data[:16] + crc + fixed_header + data[fixed + length :]
    return data[: int(how)]  # truncated at that byte


@pytest.mark.parametrize(
    "how", ["magic", "version", "header byte", "extra bytes", "not json", "ntotal", "0", "10"]
)
@pytest.mark.parametrize("mmap", [False, True])
def test_damaged_files_are_refused(tmp_path, how, mmap):
    path = tmp_path / "index.yxi"
    index = ours("cosine", points(40, 17))
    yx.write_index(index, path)
    path.write_bytes(_damaged(path.read_bytes(), how))
    with pytest.raises(ValueError, match="not a readable yx index"):
        yx.read_index(path, mmap=mmap)


@pytest.mark.parametrize("cut", [1, 64, 1000])
def test_truncated_data_is_refused(tmp_path, cut):
    path = tmp_path / "index.yxi"
    yx.write_index(ours("l2", points(40, 18)), path)
    path.write_bytes(path.read_bytes()[:-cut])
    with pytest.raises(ValueError, match="not a readable yx index"):
        yx.read_index(path)


# ---------------------------------------------------------------------------------------------
# Names and errors


def test_faiss_names():
    assert yx.IndexFlatL2(5).metric == "l2" and yx.IndexFlatIP(5).metric == "ip"
    index = yx.IndexFlat(3, dtype="float64")
    assert (index.d, index.ntotal, index.is_trained, index.dtype) == (3, 0, True, np.float64)
    index.add(np.eye(3))
    index.reset()
    assert index.ntotal == 0 and index.search(np.eye(3), 1)[1].tolist() == [[-1]] * 3


@pytest.mark.parametrize(
    "action, error, match",
    [
        (lambda: yx.IndexFlat(4, "L2"), ValueError, "l2, ip, cosine"),
        (lambda: yx.IndexFlat(4, "euclidean"), ValueError, "l2, ip, cosine"),
        (lambda: yx.IndexFlat(4, dtype=np.float16), ValueError, "float32, float64"),
        (lambda: yx.IndexFlat(4, dtype="int32"), ValueError, "float32, float64"),
        (lambda: yx.IndexFlat(4, dtype="nope"), ValueError, "float32, float64"),
        (lambda: yx.IndexFlat(0), ValueError, "at least 1"),
        (lambda: yx.IndexFlat(2.5), TypeError, "integer"),
        (lambda: yx.IndexFlat(4).add(np.ones((2, 3))), ValueError, r"\(n, 4\)"),
        (lambda: yx.IndexFlat(4).add(np.ones(4)), ValueError, r"\(n, 4\)"),
        (lambda: yx.IndexFlat(4).search(np.ones((2, 5)), 1), ValueError, r"\(n, 4\)"),
        (lambda: yx.IndexFlat(4).search(np.ones((2, 4)), 0), ValueError, "k must be"),
        (lambda: yx.IndexFlat(4).search(np.ones((2, 4)), -1), ValueError, "k must be"),
        (lambda: yx.IndexFlat(4).range_search(np.ones((2, 3)), 1.0), ValueError, r"\(n, 4\)"),
    ],
)
def test_errors(action, error, match):
    with pytest.raises(error, match=match):
        action()


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        yx.read_index(tmp_path / "none.yxi")
