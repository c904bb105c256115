"""Exact flat indexes that prepare their points once: faiss's IndexFlat, on proxima's engine.

`IndexFlat` keeps its points in blocks of the engine's prepared reference (`Reference`): each
`add` prepares only the rows it adds, and every search reuses what is prepared. `write_index`
and `read_index` store and load the blocks, prepared arrays included, in a small file format
of this package, which `read_index(..., mmap=True)` serves from disk. The estimators of
yx._neighbors search through the same reference and the same helpers here.
"""

import contextlib
import json
import mmap
import operator
import os
import threading
import zlib
from collections.abc import Callable, Iterator
from typing import Any, Optional, Union

import numpy as np

from . import _plan, _yx
from ._metrics import ModuleMetric, module_metric

__all__ = ["IndexFlat", "IndexFlatL2", "IndexFlatIP", "write_index", "read_index"]

# The engine's prepared reference.
Reference: Any = _yx.Reference

# A radius search holds every query's entries until it returns, so its queries go to the engine
# in blocks of at most this many.
_RADIUS_BLOCK = 2**16

# Points are read and prepared in pieces of at most this many values (512 MiB of float32), so
# that a memory map or a chunked array (zarr) larger than memory is never read whole and the
# preparation's temporary arrays hold one piece. (The engine cuts its reference into blocks of
# the same size, whose own estimates a search prepares one block at a time.)
PIECE_VALUES = 2**27

PathLike = Union[str, "os.PathLike[str]"]


# ---------------------------------------------------------------------------------------------
# Inputs larger than memory


def is_mapped(x: Any) -> bool:
    """Whether x is an ndarray whose memory is a memory-mapped file (np.memmap, np.load with
    mmap_mode, or a view of either)."""
    if not isinstance(x, np.ndarray):
        return False
    while x is not None:
        if isinstance(x, (np.memmap, mmap.mmap)):
            return True
        x = getattr(x, "base", None)
    return False


def is_chunked(x: Any) -> bool:
    """Whether x is an array stored in chunks, read only where it is sliced (a zarr array)."""
    return type(x).__module__.split(".")[0] == "zarr" and hasattr(x, "chunks")


def piece_rows(x: Any) -> int:
    """Rows per piece of a 2-D x: at most PIECE_VALUES values, whole chunks of a chunked x."""
    n, d = x.shape
    rows = max(1, PIECE_VALUES // max(d, 1))
    if is_chunked(x):
        chunk = max(1, int(x.chunks[0]))
        rows = max(chunk, rows // chunk * chunk)
    return int(min(rows, max(n, 1)))


def pieces(n: int, rows: int) -> Iterator[slice]:
    """The slices of rows 0 .. n in pieces of `rows`."""
    return (slice(a, min(n, a + rows)) for a in range(0, n, rows))


def by_pieces(make: Callable[[Any], np.ndarray], x: Any) -> np.ndarray:
    """make(x) of a row-wise make, computed piece by piece where x is large or chunked, so
    that make's temporary arrays hold one piece. Where make returns the memory of its input
    (a memory map already of the dtype and layout the engine reads), x is borrowed whole."""
    chunked = is_chunked(x)
    if not chunked:
        x = np.asarray(x)
    if x.ndim != 2 or not (chunked or x.size > PIECE_VALUES):
        return make(np.asarray(x))
    parts = pieces(x.shape[0], piece_rows(x))
    first_rows = next(parts, slice(0, 0))
    first = make(x[first_rows])
    if not chunked and np.shares_memory(first, x):
        return make(x)
    out = np.empty((x.shape[0],) + first.shape[1:], first.dtype)
    out[first_rows] = first
    for part in parts:
        out[part] = make(x[part])
    return out


# ---------------------------------------------------------------------------------------------
# Searches of a reference, shared with the estimators


def _prepared(metric: ModuleMetric, X: Any) -> np.ndarray:
    P = metric.points(X)
    if metric.code == "cos":
        zero = ~np.asarray(X).any(axis=1)
        if zero.any():
            P[zero] = 0
    return P


def prepare(metric: ModuleMetric, X: Any) -> np.ndarray:
    """X prepared for the module metric, piece by piece where it is large (`by_pieces`). A
    zero row, which has no direction, is prepared as zeros under "cosine", so that it is
    1 - 0 = 1 from every point as in scikit-learn (the correlations keep scipy's NaN for a
    constant row, as scikit-learn does)."""
    return by_pieces(lambda x: _prepared(metric, x), X)


def _by_index_at_ties(D: np.ndarray, I: np.ndarray, descending: bool) -> None:
    """Rows with equal adjacent distances re-sorted by (distance, index), in place. The module
    ranks on the sum before its root (euclidean, seuclidean, mahalanobis, minkowski), and two
    different sums can have the same rounded root."""
    rows = np.flatnonzero((D[:, 1:] == D[:, :-1]).any(axis=1))
    if rows.size:
        order = np.lexsort((I[rows], -D[rows] if descending else D[rows]), axis=-1)
        D[rows] = np.take_along_axis(D[rows], order, 1)
        I[rows] = np.take_along_axis(I[rows], order, 1)


def nearest(reference: Any, queries: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest points of each query (largest products for "ip"), equal ones by index:
    distances (m, k) and 0-based int64 indices; 1 <= k <= reference.ntotal."""
    m, d = queries.shape
    calls = _plan.calls("nearest", reference.ntotal, m, d, k=k) if m else []
    if len(calls) == 1:
        D, I = reference.search(queries, k)
    else:
        D = np.empty((m, k), reference.dtype)
        I = np.empty((m, k), np.int64)
        for c in calls:
            D[c.queries], I[c.queries] = reference.search(queries[c.queries], k)
    _by_index_at_ties(D, I, reference.code == "ip")
    return D, I


def within(
    reference: Any, queries: np.ndarray, radius: float
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The points within the radius of each query (products at or above it for "ip"), in
    faiss's layout: lims (m + 1,), distances and 0-based int64 indices, each query's entries
    by distance, equal ones by index."""
    m, d = queries.shape
    n = reference.ntotal
    calls = _plan.calls("radius", n, m, d, queries=_RADIUS_BLOCK) if m and n else []
    if not calls:
        return np.zeros(m + 1, np.int64), np.empty(0, reference.dtype), np.empty(0, np.int64)
    if len(calls) == 1:
        lims, D, I = reference.range_search(queries, radius)
        return lims, D, I
    parts = [reference.range_search(queries[c.queries], radius) for c in calls]
    before = np.cumsum([0] + [p[0][-1] for p in parts[:-1]])
    lims = np.concatenate([[0]] + [p[0][1:] + b for p, b in zip(parts, before)])
    D = np.concatenate([p[1] for p in parts])
    I = np.concatenate([p[2] for p in parts])
    return lims.astype(np.int64), D, I


# ---------------------------------------------------------------------------------------------
# The index

# The metrics by faiss's names, as module codes: "l2" the Euclidean distance, "cosine" one minus
# the cosine similarity of unit rows, "ip" the plain inner product.
_CODES = {"l2": "euc", "ip": "ip", "cosine": "cos"}
_DTYPES = ("float32", "float64")


def _index_dtype(dtype: Any) -> np.dtype:
    found: Optional[np.dtype]
    try:
        found = np.dtype(dtype)
    except TypeError:
        found = None
    if found is None or found.name not in _DTYPES:
        raise ValueError(f"dtype must be one of {', '.join(_DTYPES)}, not {dtype!r}")
    kept: np.dtype = found
    return kept


class IndexFlat:
    """An exact index of points searched by brute force, as faiss's IndexFlat.

    Each `add` copies its rows into the index (a memory-mapped array is borrowed, so that
    points larger than memory are searched from their file) and prepares them for the engine
    once; every search reuses them. Results are exact: the distances are proxima's (sums in
    coordinate order, in the index's precision) and equal distances come in label order.

    Parameters
    ----------
    d : int
        The number of coordinates of every point, at least 1.
    metric : {"l2", "ip", "cosine"}, default="l2"
        "l2": the Euclidean distance, smallest first -- not its square, which faiss's
        IndexFlatL2 gives. "ip": the inner product, largest first, as faiss's IndexFlatIP.
        "cosine": one minus the cosine similarity, smallest first (the index scales points and
        queries to unit length; a zero row is at distance 1 from every point).
    dtype : {"float32", "float64"}, default=np.float32
        The precision the points are kept and searched in; other points are converted.

    Attributes
    ----------
    d : int
    metric : str
    dtype : numpy.dtype
    ntotal : int
        The number of points added.
    is_trained : bool
        Always True: a flat index needs no training.

    See Also
    --------
    IndexFlatL2, IndexFlatIP : faiss's names of the "l2" and "ip" indexes.
    write_index, read_index : store an index in a file and load it, memory-mapped if asked.

    Examples
    --------
    >>> import numpy as np, yx
    >>> index = yx.IndexFlat(2)
    >>> index.add(np.array([[0., 0.], [3., 4.], [1., 0.]]))
    >>> D, I = index.search(np.array([[0., 0.]]), 4)
    >>> D, I
    (array([[ 0.,  1.,  5., inf]], dtype=float32), array([[ 0,  2,  1, -1]]))
    >>> lims, D, I = index.range_search(np.array([[0., 0.], [3., 3.]]), 1.0)
    >>> lims, I
    (array([0, 2, 3]), array([0, 2, 1]))
    """

    def __init__(self, d: int, metric: str = "l2", dtype: Any = np.float32):
        d = operator.index(d)
        if d < 1:
            raise ValueError(f"d must be at least 1, not {d}")
        if not (isinstance(metric, str) and metric in _CODES):
            raise ValueError(f"metric must be one of {', '.join(_CODES)}, not {metric!r}")
        self.d, self.metric, self.dtype = d, metric, _index_dtype(dtype)
        code = _CODES[metric]
        self._points = module_metric("cosine", dtype=self.dtype, d=d) if code == "cos" else None
        self._reference = Reference(code, self.dtype, d)
        self._storage: list[Any] = []  # what the reference borrows

    @property
    def ntotal(self) -> int:
        return int(self._reference.ntotal)

    @property
    def is_trained(self) -> bool:
        return True

    def __len__(self) -> int:
        return self.ntotal

    def __repr__(self) -> str:
        return (
            f"IndexFlat(d={self.d}, metric={self.metric!r}, dtype={self.dtype.name}, "
            f"ntotal={self.ntotal})"
        )

    def _rows(self, x: Any, copy: bool) -> np.ndarray:
        if self._points is not None:
            rows = prepare(self._points, x)  # a new array
        elif copy:
            rows = np.array(x, dtype=self.dtype)
        else:
            rows = by_pieces(lambda p: np.ascontiguousarray(p, dtype=self.dtype), x)
        if rows.ndim != 2 or rows.shape[1] != self.d:
            raise ValueError(f"x must be an (n, {self.d}) array, not of shape {rows.shape}")
        return rows

    def add(self, x: Any) -> None:
        """Append points; their labels continue from `ntotal`.

        Parameters
        ----------
        x : array_like of shape (n, d)
            The points, copied into the index in its dtype. A memory-mapped array (np.memmap,
            np.load with mmap_mode) that is C-contiguous and of the index's dtype is borrowed
            instead, so that points larger than memory are searched from the file (which must
            stay unchanged while the index uses it); other memory maps and chunked arrays
            (zarr) are read and converted a piece at a time.

        Raises
        ------
        ValueError
            x is not of shape (n, d).
        """
        rows = self._rows(x, copy=not (is_mapped(x) or is_chunked(x)))
        if rows.shape[0]:
            self._reference.add(rows)
            self._storage.append(rows)

    def search(self, x: Any, k: int) -> tuple[np.ndarray, np.ndarray]:
        """The k nearest points of each query (largest inner products for "ip").

        Parameters
        ----------
        x : array_like of shape (n, d)
            The queries.
        k : int
            The number of neighbours, at least 1.

        Returns
        -------
        D : ndarray of shape (n, k), of the index's dtype
            The distances, ascending (inner products, descending, for "ip"); inf where the
            index holds fewer than k points (-inf for "ip"), where faiss puts the largest
            float.
        I : ndarray of shape (n, k), int64
            The labels (0-based, in the order of `add`), equal distances by label; -1 where
            the index holds fewer than k points.

        Raises
        ------
        ValueError
            k below 1, or x not of shape (n, d).
        """
        k = operator.index(k)
        if k < 1:
            raise ValueError(f"k must be at least 1, not {k}")
        x = self._rows(x, copy=False)
        found = min(k, self.ntotal)
        if found == k:
            return nearest(self._reference, x, k)
        D = np.full((x.shape[0], k), -np.inf if self.metric == "ip" else np.inf, self.dtype)
        I = np.full((x.shape[0], k), -1, np.int64)
        if found:
            D[:, :found], I[:, :found] = nearest(self._reference, x, found)
        return D, I

    def range_search(self, x: Any, radius: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The points within a radius of each query (inner products at or above it for "ip").

        Parameters
        ----------
        x : array_like of shape (n, d)
            The queries.
        radius : float
            The largest distance included (for "ip" the smallest inner product included).

        Returns
        -------
        lims : ndarray of shape (n + 1,), int64
            Query i's entries are D[lims[i]:lims[i + 1]] and I[lims[i]:lims[i + 1]].
        D : ndarray, of the index's dtype
            The distances (inner products for "ip"), each query's ascending (descending for
            "ip"), equal ones by label.
        I : ndarray, int64
            The labels.

        Raises
        ------
        ValueError
            x is not of shape (n, d).
        """
        return within(self._reference, self._rows(x, copy=False), float(radius))

    def reset(self) -> None:
        """Remove every point."""
        self._reference.reset()
        self._storage.clear()


def IndexFlatL2(d: int) -> IndexFlat:
    """faiss's name of the Euclidean index, ``IndexFlat(d, "l2")`` (distances not squared).

    Parameters
    ----------
    d : int
        The dimension of the points.

    Returns
    -------
    IndexFlat
        An empty float32 index.

    Examples
    --------
    >>> import yx
    >>> yx.IndexFlatL2(8)
    IndexFlat(d=8, metric='l2', dtype=float32, ntotal=0)
    """
    return IndexFlat(d, "l2")


def IndexFlatIP(d: int) -> IndexFlat:
    """faiss's name of the inner-product index, ``IndexFlat(d, "ip")``.

    Parameters
    ----------
    d : int
        The dimension of the points.

    Returns
    -------
    IndexFlat
        An empty float32 index.

    Examples
    --------
    >>> import yx
    >>> yx.IndexFlatIP(8).metric
    'ip'
    """
    return IndexFlat(d, "ip")


# ---------------------------------------------------------------------------------------------
# The file format
#
#   magic "YXINDEX\0" | version, header length, header CRC-32 (little-endian uint32 each)
#   | the header, UTF-8 JSON | zeros up to a multiple of _ALIGN | the data area
#
# The header holds metric, dtype, d, ntotal, the data area's size and the blocks: for each one
# its rows and its arrays (the points, then the engine's prepared arrays by name), each with its
# dtype, shape and offset in the data area. Every array starts on a multiple of _ALIGN from the
# start of the file, so a memory map of it is aligned as the engine's own arrays are.

_MAGIC = b"YXINDEX\0"
_VERSION = 1
_ALIGN = 64
_FIXED = len(_MAGIC) + 12


def _aligned(n: int) -> int:
    return -(-n // _ALIGN) * _ALIGN


def write_index(index: IndexFlat, path: PathLike) -> None:
    """Store an index in a file, its prepared arrays included.

    Parameters
    ----------
    index : IndexFlat
        The index to store.
    path : str or os.PathLike
        The file, replaced if it exists (also when it is the file a memory-mapped index being
        written reads from).

    See Also
    --------
    read_index

    Examples
    --------
    >>> import os, tempfile, numpy as np, yx
    >>> index = yx.IndexFlat(3, "cosine")
    >>> index.add(np.eye(3))
    >>> path = os.path.join(tempfile.mkdtemp(), "eye.yxi")
    >>> yx.write_index(index, path)
    >>> yx.read_index(path, mmap=True).search(np.array([[1., 1., 0.]]), 1)[1]
    array([[0]])
    """
    arrays: list[tuple[int, np.ndarray]] = []
    blocks: list[dict[str, Any]] = []
    end = 0
    for points, state in index._reference.blocks():
        described: dict[str, Any] = {}
        entry = {"rows": int(points.shape[0]), "arrays": described}
        for name, a in [("points", points)] + sorted(state.items()):
            a = np.ascontiguousarray(a)
            described[name] = {"dtype": a.dtype.str, "shape": list(a.shape), "offset": end}
            arrays.append((end, a))
            end = _aligned(end + a.nbytes)
        blocks.append(entry)
    header = json.dumps(
        {
            "metric": index.metric,
            "dtype": index.dtype.name,
            "d": index.d,
            "ntotal": index.ntotal,
            "size": end,
            "blocks": blocks,
        }
    ).encode()
    start = _aligned(_FIXED + len(header))
    # Written beside the file and moved over it: the file may be the one a memory-mapped index
    # being written reads from, and a reader never sees half a file.
    folder, name = os.path.split(os.path.abspath(os.fspath(path)))
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.{threading.get_ident()}")
    try:
        with open(temporary, "wb") as f:
            f.write(_MAGIC + np.array([_VERSION, len(header), zlib.crc32(header)], "<u4").tobytes())
            f.write(header)
            for offset, a in arrays:
                f.seek(start + offset)
                f.write(a.data.cast("B"))
            f.truncate(start + end)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


class _Corrupt(ValueError):
    def __init__(self, path: PathLike, why: str):
        super().__init__(f"{os.fspath(path)!r} is not a readable yx index: {why}")


def _header(path: PathLike, f: Any, size: int) -> tuple[dict[str, Any], int]:
    fixed = f.read(_FIXED)
    if len(fixed) < _FIXED or fixed[: len(_MAGIC)] != _MAGIC:
        raise _Corrupt(path, "no yx index header")
    version, length, crc = (int(v) for v in np.frombuffer(fixed[len(_MAGIC) :], "<u4"))
    if version != _VERSION:
        raise _Corrupt(path, f"format version {version}, this yx reads version {_VERSION}")
    raw = f.read(length)
    if len(raw) < length:
        raise _Corrupt(path, "truncated header")
    if zlib.crc32(raw) != crc:
        raise _Corrupt(path, "the header does not match its checksum")
    header = json.loads(raw)
    start = _aligned(_FIXED + length)
    if start + header["size"] != size:
        raise _Corrupt(path, f"{size} bytes where the header describes {start + header['size']}")
    return header, start


def _array(
    path: PathLike, f: Any, spec: dict[str, Any], start: int, size: int, mmap: bool
) -> np.ndarray:
    dtype, shape, offset = np.dtype(spec["dtype"]), tuple(spec["shape"]), int(spec["offset"])
    if dtype.kind not in "biuf" or offset % _ALIGN or offset < 0 or min(shape, default=1) < 0:
        raise _Corrupt(path, f"an array described as {spec}")
    count = int(np.prod(shape))
    if start + offset + count * dtype.itemsize > size:
        raise _Corrupt(path, "an array beyond the end of the file")
    if count == 0:
        return np.empty(shape, dtype)
    if mmap:
        return np.memmap(path, dtype, mode="r", offset=start + offset, shape=shape)
    f.seek(start + offset)
    return np.fromfile(f, dtype, count).reshape(shape)


def read_index(path: PathLike, mmap: bool = False) -> IndexFlat:
    """Load an index stored by `write_index`; nothing is prepared again.

    Parameters
    ----------
    path : str or os.PathLike
        A file written by `write_index`.
    mmap : bool, default=False
        False: read the points into memory. True: map them from the file, read-only, so that
        an index larger than memory is searched from disk (the file must stay in place while
        the index is in use).

    Returns
    -------
    IndexFlat

    Raises
    ------
    ValueError
        The file is not an index of this format, is of another version, is truncated or its
        header is damaged.
    OSError
        The file cannot be read.

    Examples
    --------
    >>> import os, tempfile, numpy as np, yx
    >>> index = yx.IndexFlat(2, dtype=np.float64)
    >>> index.add(np.array([[0., 0.], [1., 1.]]))
    >>> path = os.path.join(tempfile.mkdtemp(), "two.yxi")
    >>> yx.write_index(index, path)
    >>> yx.read_index(path).search(np.array([[1., 0.]]), 2)
    (array([[1., 1.]]), array([[0, 1]]))
    """
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        try:
            header, start = _header(path, f, size)
            index = IndexFlat(header["d"], header["metric"], header["dtype"])
            for block in header["blocks"]:
                specs = dict(block["arrays"])
                points = _array(path, f, specs.pop("points"), start, size, mmap)
                state = {name: _array(path, f, s, start, size, mmap) for name, s in specs.items()}
                if points.shape != (block["rows"], index.d):
                    raise _Corrupt(path, f"points of shape {points.shape} in a block")
                index._reference.add_prepared(points, state)
                index._storage.append((points, state))
            if index.ntotal != header["ntotal"]:
                raise _Corrupt(path, f"{index.ntotal} points where the header counts more")
        except _Corrupt:
            raise
        except (KeyError, IndexError, TypeError, ValueError, AttributeError) as e:
            raise _Corrupt(path, f"a bad header ({type(e).__name__}: {e})") from None
    return index
