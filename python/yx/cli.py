"""The command line of yx: batch runs of the two compute modules on files.

    python3 -m yx proxima XA.npy XB.npy --metric euc [--k 5 | --radius 0.5] -o out.npz
    python3 -m yx rollmid x.npy --k 11 [--mad] -o out.npz

Inputs are .npy or .csv files, or .zarr arrays (pip install 'yx[zarr]'). Points are rows (as
in scipy.spatial.distance.cdist); a rolling median works along one dimension of an array of any
shape. A run is split into chunks (queries for proxima, positions along the working dimension
for rollmid) and every chunk is one module call; chunks are cut so that their results are those
of a single call, and progress goes to stderr (a terminal) when there is more than one.

Memory stays bounded whatever the size of the data: a .npy input is memory-mapped, the queries
(a .npy, .csv or .zarr) and a rolling median's data are read a chunk at a time, and each output
array is written, as its chunks come, to a file of its own beside OUT. The output appears whole
or not at all (those files are joined into OUT and moved over it at the end); an existing one
keeps its owner and mode, and one that could not be opened for writing is refused.
Messages show control characters (from file names, fields, option words) escaped.

The progress bar needs tqdm (pip install 'yx[cli]'); without it a split run on a terminal says
so once and runs without one. Installed, the package has the command `yx` (as python3 -m yx).

Exit status: 0 done, 1 the module refused the call (its identifier is printed), 2 bad options,
3 an input could not be read or the output could not be written, 130 interrupted (Ctrl-C).
"""

import argparse
import csv
import os
import stat
import sys
import tempfile
import zipfile
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Literal, NoReturn, Optional, Union

import numpy as np

import yx
from yx import _metrics, _plan, _rules
from yx._index import is_chunked
from yx._optional import import_optional
from yx._rules import METRICS, prepare_points

PROG = "python3 -m yx"

EXIT_REFUSED = 1
EXIT_USAGE = 2
EXIT_FILE = 3
EXIT_INTERRUPTED = 130  # as a shell reports a command ended by SIGINT

# What --arg holds, by the kind of metric argument.
_ARG_HELP = {
    "weights": "d weights w: sqrt(sum(w*(x-y)**2)); default 1/variance",
    "exponent": "the exponent p (default 2)",
    "matrix": "upper-triangular d-by-d M, M @ M.T = inverse covariance;\n"
    + " " * 20
    + "default from the covariance of XA and XB",
}

# Points per call of proxima are chosen so that one call evaluates about this many pairs, and
# positions per call of rollmid so that one call covers about this many elements.
PAIRS_PER_CALL = 1 << 24
ELEMENTS_PER_CALL = 1 << 22

# Short advice for the refusals a command-line user can cause.
_HINTS = {
    "quant:proxima:XYDimsMismatch": "XA and XB need the same number of columns (coordinates)",
    "quant:proxima:BadInputType": "XA and XB must have the same dtype; --dtype converts both",
    "quant:proxima:SparseOrComplexInput": "the points must be real numbers",
    "quant:proxima:numDistsTooSmall": "--k must be a nonzero integer",
    "quant:proxima:MemoryLessThanXBytes": "the host ran out of memory",
    "wave:rollmid:InvalidLength": "--k must be an integer of 0 or more",
    "wave:rollmid:InvalidDimension": "--dim must be a positive integer",
    "wave:rollmid:InputMustBeReal": "x must hold real numbers",
    "wave:rollmid:InputMustBeFloat": "x must hold numbers",
    "yx:host:ModuleNotFound": "is the project built? (cmake --build build; PYTHONPATH="
    "build/python)",
}
# One call's result has K rows in nearest-K mode and one per point of XA for all pairs.
_OUTPUT_TOO_LARGE = {
    "pairs": "the points of XA times the queries of one call is too large; lower --chunk",
    "nearest": "K times the queries of one call is too large; lower --chunk",
}


def _hint(identifier: str, args: argparse.Namespace) -> Optional[str]:
    if identifier == "quant:proxima:OutputTooLarge":
        return _OUTPUT_TOO_LARGE["pairs" if args.k is None else "nearest"]
    return _HINTS.get(identifier)


class CliError(Exception):
    """A failure reported to the user as one message and an exit status."""

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


def _shown(text: object) -> str:
    """`text` with every character that str.isprintable refuses (control characters such as
    NUL, ESC or a newline, line separators, ...) escaped as Python writes it in a literal.

    Messages quote file names and fields of the user's files: on a terminal those characters
    would act instead of being seen.
    """
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


def _say(text: object) -> None:
    print(_shown(text), file=sys.stderr)


class _Parser(argparse.ArgumentParser):
    # argparse quotes the words it refuses in its messages.
    def error(self, message: str) -> NoReturn:
        super().error(_shown(message))


def _usage(message: str) -> CliError:
    return CliError(message, EXIT_USAGE)


def _file(message: str) -> CliError:
    return CliError(message, EXIT_FILE)


# ---------------------------------------------------------------------------------------------
# Files


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


# Rows of a .csv converted to numbers at a time, so that a large file is never held as text.
_CSV_BLOCK = 1 << 16


def _csv_numbers(rows: list[list[str]], lines: list[int]) -> np.ndarray:
    # One block of rows of the same width to float64; an empty field is NaN.
    text = np.char.strip(np.array(rows, dtype=str).reshape(len(rows), -1))
    try:
        return np.where(text == "", "nan", text).astype(np.float64)
    except ValueError:
        for row, line in zip(rows, lines):
            for column, field in enumerate(row, 1):
                if field.strip() and not _is_number(field):
                    raise ValueError(
                        f"line {line}, column {column}: '{field}' is not a number"
                    ) from None
        raise


def _csv_blocks(path: str) -> Iterator[np.ndarray]:
    """The rows of a comma-separated file as 2-D float64 blocks of at most _CSV_BLOCK rows, read
    as they are asked for (an empty file: one block of shape (0, 0)).

    A byte-order mark is skipped, blank lines and text after '#' are left out, an empty field
    is NaN. The first line is a header, and skipped, when none of its fields is a number. Every
    line must have the same number of fields.
    """
    rows: list[list[str]] = []
    lines: list[int] = []
    width: Optional[int] = None
    first = 0
    given = False
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.reader(line.partition("#")[0] for line in f)
        for fields in reader:
            if len(fields) <= 1 and not "".join(fields).strip():
                continue
            if width is None:
                width, first = len(fields), reader.line_num
                if any(x.strip() for x in fields) and not any(map(_is_number, fields)):
                    continue
            elif len(fields) != width:
                raise ValueError(
                    f"line {reader.line_num} has {len(fields)} fields, line {first} has {width}"
                )
            rows.append(fields)
            lines.append(reader.line_num)
            if len(rows) == _CSV_BLOCK:
                yield _csv_numbers(rows, lines)
                given = True
                rows, lines = [], []
    if rows or not given:
        yield _csv_numbers(rows, lines) if rows else np.zeros((0, width or 0))


def _read_csv(path: str) -> np.ndarray:
    """The rows of a comma-separated file as a 2-D float64 array (see _csv_blocks)."""
    return np.concatenate(list(_csv_blocks(path)))


class _CsvRows:
    """The rows of a .csv as the queries of a run read them, in order and a slice at a time
    (the same slice again, for the calls over parts of XA), so that the file is never held
    whole: its shape comes from a first pass over it."""

    def __init__(self, path: str, dtype: Any) -> None:
        self.path, self._dtype = path, dtype
        n, width = 0, 0
        for block in _csv_blocks(path):
            n, width = n + block.shape[0], block.shape[1]
        self.shape = (n, width)
        self.dtype = np.dtype(np.float64 if dtype is None else dtype)
        self.ndim = 2
        self._blocks = _csv_blocks(path)
        self._held = np.zeros((0, width), self.dtype)  # rows from self._start on
        self._start = 0
        self._last: tuple[slice, np.ndarray] = (slice(0, 0), self._held)

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, rows: slice) -> np.ndarray:
        if rows == self._last[0]:
            return self._last[1]
        start, stop, _ = rows.indices(len(self))
        if start < self._start:
            raise ValueError("the rows of a .csv are read in order")
        parts = [self._held]
        have = self._start + len(self._held)
        while have < stop:
            block = next(self._blocks).astype(self.dtype, copy=False)
            parts.append(block)
            have += len(block)
        held = np.concatenate(parts)[start - self._start :]
        self._held, self._start = held, start
        got = held[: stop - start]
        self._last = (rows, got)
        return got


def _load_npy(path: str, mmap: bool) -> Any:
    if mmap:
        try:
            return np.load(path, allow_pickle=False, mmap_mode="r")
        except ValueError:
            pass  # a file that cannot be mapped: reading it says why
    return np.load(path, allow_pickle=False)


def _open_zarr(path: str) -> Any:
    zarr = import_optional("zarr", "zarr")
    return zarr.open_array(path, mode="r")


def load_array(path: str, dtype: Any = None, mmap: bool = False) -> Any:
    """Reads a .npy or .csv file, or a .zarr array, as a numeric ndarray (a .csv as a 2-D
    array of its rows).

    Integer and boolean data become float64; float32 and float64 stay as they are unless
    `dtype` names the one to convert to, which other floating types need. mmap: a .npy is
    memory-mapped, read-only, and a .zarr array left on disk (read where it is sliced), rather
    than read whole, unless it must be converted. Raises CliError (exit 3) for anything
    unreadable.
    """
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in (".npy", ".csv", ".zarr"):
        raise _file(f"{path}: unknown file type '{suffix or '(none)'}'; use .npy or .csv")
    if not (os.path.isfile(path) or (suffix == ".zarr" and os.path.isdir(path))):
        raise _file(f"{path}: no such file")
    kind = {".npy": "a .npy array", ".csv": "comma-separated numbers", ".zarr": "a zarr array"}
    try:
        if suffix == ".npy":
            a = _load_npy(path, mmap)
        elif suffix == ".zarr":
            a = _open_zarr(path)
            a = a if mmap else a[...]
        else:
            a = _read_csv(path)
    except ImportError as e:
        raise _file(f"{path}: {e}") from None
    except (ValueError, OSError, EOFError, csv.Error) as e:
        raise _file(f"{path}: cannot be read as {kind[suffix]} ({e})") from None
    except MemoryError:
        raise _file(
            f"{path}: cannot be read as {kind[suffix]}: too large for the memory available"
        ) from None
    if not (isinstance(a, np.ndarray) or is_chunked(a)):
        raise _file(f"{path}: does not hold a single array")
    if a.dtype.kind in "biu":
        a = np.asarray(a).astype(np.float64)
    elif a.dtype.kind not in "fc":
        raise _file(f"{path}: holds {a.dtype} data, not numbers")
    if dtype is not None and a.dtype.kind == "f" and a.dtype != dtype:
        a = np.asarray(a).astype(dtype)
    elif a.dtype.itemsize not in ((4, 8) if a.dtype.kind == "f" else (8, 16)):
        raise _file(
            f"{path}: holds {a.dtype} numbers; the modules take single or double "
            f"precision" + (" (--dtype converts)" if a.dtype.kind == "f" else "")
        )
    return a


def _check_output(path: str, allowed: Sequence[str], why: str) -> str:
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in allowed:
        raise _usage(f"-o {path}: {why}")
    if os.path.isdir(path):
        raise _file(f"-o {path}: is a folder")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise _file(f"-o {path}: folder {folder} does not exist")
    _existing_output(path)  # before the run, not after hours of it
    return suffix


def _existing_output(path: str) -> Optional[os.stat_result]:
    """The os.stat of an existing OUT (None for a new one), refused where a plain open fails.

    OUT is replaced rather than written in place, which needs only the folder to be writable;
    the file's own permission is asked of os.access, with the rights an open would use. So root
    replaces a read-only file, as its plain open would write it.
    """
    if not os.path.exists(path):
        return None
    if not os.access(path, os.W_OK, effective_ids=os.access in os.supports_effective_ids):
        raise _file(f"-o {path}: exists and cannot be opened for writing")
    return os.stat(path)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _keep_owner_and_mode(fd: int, old: Optional[os.stat_result]) -> None:
    # What a plain open would have left: a new file's mode, or an existing file's owner and
    # permission bits (owner first: a change of owner clears set-id bits). An owner that this
    # user may not give away stays this user's, as for any file it creates.
    if old is None:
        os.fchmod(fd, 0o666 & ~_umask())
        return
    if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except PermissionError:
            pass
    os.fchmod(fd, stat.S_IMODE(old.st_mode))


class _Memory:
    """The arrays of a run, in memory (run_proxima without an output file)."""

    def __init__(self) -> None:
        self.arrays: dict[str, np.ndarray] = {}
        self._lists: dict[str, list[np.ndarray]] = {}

    def array(self, name: str, dtype: Any, shape: Sequence[int], fortran: bool) -> np.ndarray:
        self.arrays[name] = np.empty(shape, dtype, order="F" if fortran else "C")
        return self.arrays[name]

    def extend(self, name: str, dtype: Any, parts: Sequence[np.ndarray]) -> None:
        self._lists.setdefault(name, []).extend(np.asarray(p, dtype) for p in parts)
        self.arrays.setdefault(name, np.zeros(0, dtype))

    def result(self) -> dict[str, np.ndarray]:
        for name, parts in self._lists.items():
            if parts:
                self.arrays[name] = np.concatenate(parts)
        return self.arrays


class _Output(_Memory):
    """OUT written as the run goes, so that no result is held whole: each array is a .npy of
    its own beside OUT, memory-mapped (or appended to, for lists whose length the run finds),
    and `finish` joins them into OUT (the one .npy, or a .npz of them) and moves it over OUT.

    Every file is new, of an unpredictable name in the output's folder, created for this run
    alone (so nothing planted there is followed); OUT takes the owner and mode of the file it
    replaces, and appears whole or not at all: `discard` removes what a failed run wrote.
    """

    def __init__(self, path: str) -> None:
        super().__init__()
        self.path = path
        self._folder = os.path.dirname(os.path.abspath(path))
        self._old = _existing_output(path)
        self._files: dict[str, str] = {}
        self._appended: dict[str, tuple[str, np.dtype]] = {}
        self._temporary: list[str] = []

    def _new_file(self) -> str:
        fd, tmp = tempfile.mkstemp(
            dir=self._folder, prefix=f".{os.path.basename(self.path)}.", suffix=".part"
        )
        os.close(fd)
        self._temporary.append(tmp)
        return tmp

    def array(self, name: str, dtype: Any, shape: Sequence[int], fortran: bool) -> np.ndarray:
        tmp = self._new_file()
        a = np.lib.format.open_memmap(tmp, "w+", dtype, tuple(shape), fortran_order=fortran)
        self._files[name] = tmp
        self.arrays[name] = a
        return a

    def extend(self, name: str, dtype: Any, parts: Sequence[np.ndarray]) -> None:
        if name not in self._appended:
            self._appended[name] = (self._new_file(), np.dtype(dtype))
        tmp, kind = self._appended[name]
        with open(tmp, "ab") as f:
            for p in parts:
                f.write(np.ascontiguousarray(p, kind).tobytes())

    def finish(self, names: Sequence[str]) -> None:
        """OUT from the arrays `names`, in that order (one, for a .npy)."""
        for name, (raw, kind) in self._appended.items():
            count = os.path.getsize(raw) // kind.itemsize
            a = self.array(name, kind, (count,), False)
            with open(raw, "rb") as f:
                for part in range(0, count, _CSV_BLOCK * 16):
                    n = min(count - part, _CSV_BLOCK * 16)
                    a[part : part + n] = np.fromfile(f, kind, n)
        for a in self.arrays.values():
            if isinstance(a, np.memmap):
                a.flush()
        if self.path.lower().endswith(".npy"):
            (name,) = names
            final = self._files[name]
        else:
            final = self._new_file()
            with zipfile.ZipFile(final, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
                for name in names:
                    z.write(self._files[name], arcname=f"{name}.npy")
        self.arrays.clear()  # the maps, closed before their files go
        self._old = _existing_output(self.path)  # as it is now, after the run
        with open(final, "rb+") as f:
            _keep_owner_and_mode(f.fileno(), self._old)
        os.replace(final, self.path)
        self._temporary.remove(final)
        self.discard()

    def discard(self) -> None:
        self.arrays.clear()
        for tmp in self._temporary:
            if os.path.lexists(tmp):
                os.remove(tmp)
        self._temporary.clear()


def _writing_error(path: str, e: OSError) -> CliError:
    return _file(f"-o {path}: cannot be written ({e.strerror or e})")


def _write(path: str, run: Callable[[_Output], Sequence[str]]) -> None:
    """run(output) writes the arrays of OUT and returns their names; OUT then appears whole,
    and a failed run leaves nothing (an OSError of the output is exit 3)."""
    out = None
    try:
        out = _Output(path)
        names = run(out)
        out.finish(names)
    except BaseException as e:
        if out is not None:
            out.discard()
        if isinstance(e, OSError):
            raise _writing_error(path, e) from None
        raise


def save_arrays(path: str, arrays: dict[str, np.ndarray]) -> None:
    """Writes one array to .npy or named arrays to .npz; the file appears only when complete
    (see _Output)."""

    def run(out: _Output) -> Sequence[str]:
        for name, a in arrays.items():
            fortran = a.flags.f_contiguous and not a.flags.c_contiguous
            out.array(name, a.dtype, a.shape, fortran)[...] = a
        return list(arrays)

    _write(path, run)


# ---------------------------------------------------------------------------------------------
# Metrics


def metric_code(word: str) -> str:
    """The three-letter code for a metric code or a scipy-style metric name."""
    try:
        code: str = _rules.metric_code(word)
    except ValueError as e:
        raise _usage(str(e)) from None
    return code


def default_metric_arg(code: str, XA: np.ndarray, XB: np.ndarray) -> Any:
    """The metric argument taken when none is given: scipy's defaults, from XA and XB stacked.

    "seu": one weight per coordinate, 1 / variance; "mah": M with M @ M.T the inverse of the
    covariance matrix; "min": exponent 2. None for codes without an argument.
    """
    kind = METRICS[code].arg
    if kind == "exponent":
        return 2.0
    if kind is None:
        return None
    both = np.vstack([XA, XB]).astype(np.float64)
    if len(both) < 2:
        raise _usage(f"--metric {code} needs --arg: two points or more are needed to estimate it")
    if kind == "weights":
        var = both.var(axis=0, ddof=1)
        if np.any(var == 0):
            raise _usage(
                "--metric seu needs --arg: a coordinate is constant, so its weight "
                "1/variance is infinite"
            )
        return (1.0 / var).astype(XA.dtype)
    try:
        L = np.linalg.cholesky(np.atleast_2d(np.cov(both, rowvar=False)))
    except np.linalg.LinAlgError:
        raise _usage("--metric mah needs --arg: the covariance of XA and XB is singular") from None
    return np.ascontiguousarray(np.linalg.inv(L).T, dtype=XA.dtype)


def parse_metric_arg(text: str, code: str, d: int, dtype: Any) -> Any:
    """The metric argument from --arg: a number or a .npy/.csv file, checked against d."""
    kind = METRICS[code].arg
    if kind is None:
        takers = ", ".join(m.code for m in METRICS.values() if m.arg)
        raise _usage(f"--arg is not used by --metric {code}; only {takers} take one")
    try:
        value = float(text)
    except ValueError:
        value = None
    if kind == "exponent":
        if value is None:
            raise _usage(f"--arg {text}: the minkowski exponent must be a number")
        try:
            return _metrics._exponent(value)  # the exponents yx.cdist takes
        except ValueError as e:
            raise _usage(f"--arg {text}: {e}") from None
    if value is not None:
        if kind == "weights":
            return np.full(d, value, dtype=dtype)
        raise _usage("--arg for mah must be a file holding a d-by-d matrix")
    a = load_array(text, dtype).astype(dtype, copy=False)
    if kind == "weights":
        if a.size != d:
            raise _usage(f"--arg {text}: seu needs {d} weights, one per coordinate, not {a.size}")
        return a.ravel()
    if a.shape != (d, d):
        raise _usage(f"--arg {text}: mah needs a {d}-by-{d} matrix, not {a.shape}")
    return a


# ---------------------------------------------------------------------------------------------
# Runs


class _NoProgress:
    def __enter__(self) -> "_NoProgress":
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        return False

    def update(self, n: int) -> None:
        pass


def _progress(what: str, total: int, unit: str, chunks: int, quiet: bool) -> Any:
    # A bar on stderr while the chunks of a split run finish; none on a stderr that is not a
    # terminal (tqdm's disable=None).
    if quiet or chunks <= 1:
        return _NoProgress()
    try:
        from tqdm import tqdm
    except ImportError:
        if sys.stderr.isatty():
            _say(f"{PROG}: no progress bar without tqdm (pip install 'yx[cli]')")
        return _NoProgress()
    return tqdm(total=total, desc=what, unit=f" {unit}", disable=None, file=sys.stderr)


def _row(cell: Any, dtype: Any) -> np.ndarray:
    # A radius cell holds a 1-by-n row; a cell left empty counts as no match.
    return np.zeros(0, dtype) if cell is None else np.ravel(cell)


def _rows_per_query(k: Any, nx: int) -> int:
    # K as the module counts it; a K it refuses plans as nx, the most it can be, and the first
    # call says why.
    try:
        decoded = _rules.decode_k(k, nx)
        return nx if decoded is None else decoded[0]
    except ValueError:
        return nx


# The most values a host array holds: a larger XA cannot be handed to the module.
_HOST_VALUES = 2**32 - 1
# Queries per radius search of the engine's reference, which holds their lists until it returns.
_RADIUS_QUERIES = 2**16


def _prepared_reference(XA: np.ndarray, XB: Any, code: str, arg: Any, k: Any, radius: Any) -> Any:
    """The engine's reference of an XA too large for one module call (nearest-K and radius
    search, which need all of XA in each call): the engine search that the module's own call
    runs, over the same blocks, so its results are the module's bit for bit. The module first
    sees the call on one point of XA, so that it refuses what it would refuse (its message and
    exit status are those of any refusal)."""
    yx.proxima(XA[:1], XB[0:1], code, arg=arg, k=k, radius=radius, nargout=2)
    reference = yx._yx.Reference(code, XA.dtype, XA.shape[1], arg)
    reference.add(np.ascontiguousarray(XA))  # a memory map is borrowed
    return reference


def _search(
    reference: Any, Q: np.ndarray, k: Any, radius: Any, nx: int
) -> tuple[Sequence[np.ndarray], Sequence[np.ndarray]]:
    # The reference's results in the module's layouts: K-by-m with 1-based rows, or lists.
    Q = np.ascontiguousarray(Q)
    if radius is None:
        decoded = _rules.decode_k(k, nx)
        assert decoded is not None  # a search has a K
        count, sign = decoded
        D, I = reference.search(Q, count, sign < 0)
        return D.T, I.T + 1
    lims, D, I = reference.range_search(Q, radius)
    bounds = list(zip(lims[:-1].tolist(), lims[1:].tolist()))
    return [D[a:b] for a, b in bounds], [I[a:b] + 1 for a, b in bounds]


def run_proxima(
    XA: np.ndarray,
    XB: Any,
    code: str,
    arg: Any = None,
    k: Optional[int] = None,
    radius: Optional[float] = None,
    chunk: Optional[int] = None,
    quiet: bool = True,
    out: Optional[_Memory] = None,
    prepare: Optional[Callable[[np.ndarray], np.ndarray]] = None,
) -> dict[str, np.ndarray]:
    """Runs proxima over XB in chunks of queries and joins the results.

    Without `chunk` (queries per call, as given) a call evaluates about PAIRS_PER_CALL pairs
    and stays within one call's sizes (yx._plan), all pairs also cutting XA where it must.
    Returns a dict of arrays: {"D"} for all pairs (nx-by-ny, as cdist lays it out);
    {"D", "I"} for nearest-K (K-by-ny, column i for query i, I 1-based); {"D", "I",
    "offsets"} for radius search, where query i's matches are D[offsets[i]:offsets[i+1]].
    Indices are int64. XB is read a chunk of queries at a time (a memory map, or _CsvRows),
    each chunk prepared by `prepare` if given, and the results go to `out` (an _Output
    writes them to its files as they come) or to arrays in memory.
    """
    out = _Memory() if out is None else out
    nx, ny = XA.shape[0], XB.shape[0]
    mode = "radius" if radius is not None else "pairs" if k is None else "nearest"
    calls = _plan.calls(
        mode,
        nx,
        ny,
        max(XA.shape[1], XB.shape[1]),
        _rows_per_query(k, nx) if mode == "nearest" else 0,
        pairs=PAIRS_PER_CALL,
        chunk=chunk,
    )
    blocks = len({c.queries.start for c in calls})

    def queries(rows: slice) -> np.ndarray:
        Q = XB[rows]
        return Q if prepare is None else prepare(Q)

    reference = None
    if mode != "pairs" and XA.size > _HOST_VALUES and ny:
        reference = _prepared_reference(XA, queries(slice(0, 1)), code, arg, k, radius)
        if chunk is None:
            # The engine's reference has no call sizes: queries go by the output they make.
            step = (
                _RADIUS_QUERIES if k is None else max(1, PAIRS_PER_CALL // _rows_per_query(k, nx))
            )
            calls = [
                _plan.Call(slice(0, nx), slice(a, min(ny, a + step))) for a in range(0, ny, step)
            ]
            blocks = len(calls)

    def nearest(rows: slice, nargout: int) -> Any:
        if reference is not None:
            return _search(reference, queries(rows), k, radius, nx)
        return yx.proxima(XA, queries(rows), code, arg=arg, k=k, radius=radius, nargout=nargout)

    if radius is not None:
        offsets = out.array("offsets", np.int64, (ny + 1,), False)
        offsets[0] = 0
        out.extend("D", XA.dtype, [])
        out.extend("I", np.int64, [])
        with _progress("proxima", ny, "queries", blocks, quiet) as progress:
            for c in calls:
                D, I = nearest(c.queries, 2)
                D_rows = [_row(d, XA.dtype) for d in D]
                out.extend("D", XA.dtype, D_rows)
                out.extend("I", np.int64, [_row(i, np.float64) for i in I])
                ends = np.cumsum([len(d) for d in D_rows], dtype=np.int64)
                offsets[c.queries.start + 1 : c.queries.stop + 1] = offsets[c.queries.start] + ends
                progress.update(c.queries.stop - c.queries.start)
        return out.result()

    # Numeric modes: the blocks of each call go straight into the joined arrays, allocated
    # once the first call has told their dtypes and height (K is clamped to nx by the module;
    # all pairs: nx).
    names = ("D",) if k is None else ("D", "I")
    joined: Optional[list[np.ndarray]] = None
    with _progress("proxima", ny, "queries", blocks, quiet) as progress:
        for c in calls:
            outs: Sequence[np.ndarray]
            if k is None:
                pairs: Any = yx.proxima(XA[c.references], queries(c.queries), code, arg=arg)
                outs = (pairs,)
            else:
                outs = nearest(c.queries, 2)
            if joined is None:
                height = nx if k is None else outs[0].shape[0]
                kinds = [outs[0].dtype, np.int64]
                joined = [out.array(n, t, (height, ny), True) for n, t in zip(names, kinds)]
            rows = c.references if k is None else slice(None)
            for whole, part in zip(joined, outs):
                whole[rows, c.queries] = part
            if c.references.stop == nx:
                progress.update(c.queries.stop - c.queries.start)
    return out.result()


def run_rollmid(
    x: np.ndarray,
    k: int,
    mode: str = "same",
    zeropad: bool = False,
    omitnan: bool = False,
    dim: Optional[int] = None,
    mad: bool = False,
    chunk: Optional[int] = None,
    quiet: bool = True,
    out: Optional[_Memory] = None,
) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """Runs rollmid, in chunks of positions along the working dimension, and joins the results.

    The engine says which positions each chunk's windows need (yx._yx.rollmid_reach) and
    computes the chunk from them (rollmid_piece), so every kept position has the value of one
    call over the whole array. Where a chunk needs the fiber from its start
    (rollmid_needs_start), that piece starts there and covers the rest of the fiber too.
    x is read a piece at a time (a memory map is never read whole) and the results go to
    `out`'s "median" and "mad" (an _Output writes them to its files) or to arrays in memory.
    Returns (median, mad or None), of x's shape.
    """
    out = _Memory() if out is None else out
    names = ("median", "mad") if mad else ("median",)
    words = [mode] + (["zeropad"] if zeropad else []) + (["omitnan"] if omitnan else [])
    nargout = 2 if mad else 1
    axis = None
    if k >= 1 and (dim is None or dim >= 1):  # a call the module accepts
        _, axis = _rules.working_axis(x.shape, dim)
    length = x.shape[axis] if axis is not None else 0
    if chunk is None:
        chunk = max(4 * k, ELEMENTS_PER_CALL * length // max(x.size, 1))
    if axis is None or length <= chunk or x.dtype not in (np.float64, np.float32):
        whole: Any = yx.rollmid(np.asarray(x), k, *words, dim=dim, nargout=nargout)
        for name, o in zip(names, whole if mad else (whole,)):
            fortran = o.flags.f_contiguous and not o.flags.c_contiguous
            out.array(name, o.dtype, o.shape, fortran)[...] = o
        got = out.result()
        return got["median"], got.get("mad")

    def along(lo: int, hi: int) -> tuple[slice, ...]:
        assert axis is not None
        return (slice(None),) * int(axis) + (slice(lo, hi),)

    engine: dict[str, Any] = dict(axis=axis, endpoint=mode, nargout=nargout)
    results = [out.array(name, x.dtype, x.shape, False) for name in names]
    with _progress("rollmid", length, "positions", -(-length // chunk), quiet) as progress:
        a = 0
        while a < length:
            b = min(length, a + chunk)
            lo, hi = yx._yx.rollmid_reach(a, b, length, k, endpoint=mode, nargout=nargout)
            if lo > 0 and yx._yx.rollmid_needs_start(x[along(lo, hi)], k, nargout=nargout):
                lo, b, hi = 0, length, length
            piece = np.asfortranarray(x[along(lo, hi)])
            outs = yx._yx.rollmid_piece(
                piece, k, zeropad=zeropad, omitnan=omitnan, lo=lo, s=a, e=b, n=length, **engine
            )
            for r, o in zip(results, outs):
                r[along(a, b)] = o
            progress.update(b - a)
            a = b
    return results[0], (results[1] if mad else None)


def _outliers(
    out: _Memory, x: np.ndarray, median: np.ndarray, deviation: np.ndarray, n: float
) -> None:
    # Element by element, a piece of the first dimension at a time.
    flags = out.array("outliers", np.bool_, x.shape, False)
    if x.ndim == 0:
        flags[...] = np.abs(x - median) > n * 1.4826 * deviation
        return
    n_rows = x.shape[0]
    rows = max(1, ELEMENTS_PER_CALL // max(1, x.size // max(1, n_rows)))
    with np.errstate(invalid="ignore"):
        for a in range(0, n_rows, rows):
            part = slice(a, a + rows)
            flags[part] = np.abs(x[part] - median[part]) > n * 1.4826 * deviation[part]


# ---------------------------------------------------------------------------------------------
# Command line

_EPILOG_MAIN = """\
exit status: 0 done, 1 the module refused the call (its error identifier is printed),
2 bad options, 3 an input could not be read or the output could not be written, 130
interrupted (Ctrl-C).

Run '%(prog)s proxima --help' or '%(prog)s rollmid --help' for each command."""

_EPILOG_PROXIMA = (
    """\
metric codes (or their names):
"""
    + "\n".join(
        f"  {m.code}  {m.name:<12} {_ARG_HELP.get(m.arg or '', '')}".rstrip()
        for m in METRICS.values()
    )
    + """

cos, cor and spe compute one minus the inner product of prepared points: each point is scaled
to unit length (cos), centred first (cor) or ranked, centred and scaled (spe). --raw skips this
preparation and hands the points over unchanged.

outputs:
  all pairs   D (nx-by-ny), D[j, i] the distance of XA row j and XB row i; .npy or .npz
  --k K       .npz with D and I (K-by-ny): column i holds query i's K nearest distances in
              ascending order (K < 0: the |K| farthest, descending) and their 1-based row
              numbers in XA
  --radius R  .npz with D, I and offsets: query i's matches within R, nearest first, are
              D[offsets[i]:offsets[i+1]] with 1-based row numbers I[offsets[i]:offsets[i+1]]

examples:
  %(prog)s ref.npy queries.npy --metric euc --k 5 -o knn.npz
  %(prog)s ref.csv queries.csv --metric cityblock -o D.npy
  %(prog)s ref.npy queries.npy --metric min --arg 3 --radius 0.5 -o near.npz
  %(prog)s ref.npy queries.npy --metric mah --arg M.npy --k -1 -o farthest.npz"""
)

_EPILOG_ROLLMID = """\
windows (K positions; p is the current position):
  --same     p-(K-1-K//2) .. p+K//2 (the default)
  --central  like --same for odd K, one position earlier for even K
  --initial  p-K+1 .. p          --final  p .. p+K-1
Windows are cut at the ends of the working dimension unless --zeropad fills them with zeros.
A NaN makes its windows NaN unless --omitnan leaves NaN values out.

outputs: .npy with the medians, or .npz with 'median' and, with --mad or --outliers, 'mad'
(median absolute deviation from the window's median) and 'outliers' (true where
|x - median| > N * 1.4826 * mad); every array has x's shape.

examples:
  %(prog)s signal.npy --k 11 -o smooth.npy
  %(prog)s signal.csv --k 101 --omitnan --outliers 3 -o cleaned.npz
  %(prog)s frames.npy --k 5 --dim 2 --zeropad -o filtered.npy"""


class _Formatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog: str) -> None:
        super().__init__(prog, max_help_position=28)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        formatter_class=_Formatter,
        epilog=_EPILOG_MAIN,
        description="Pairwise distances (proxima) and rolling medians (rollmid) on .npy and "
        ".csv files.",
    )
    parser.add_argument("--version", action="version", version=f"yx {yx.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = commands.add_parser(
        "proxima",
        formatter_class=_Formatter,
        epilog=_EPILOG_PROXIMA,
        help="distances between two point sets: all pairs, nearest K, or within a radius",
        description="Distances between the rows of XA (reference points) and the rows of XB "
        "(queries).",
    )
    p.add_argument("XA", help="reference points, one per row (.npy or .csv)")
    p.add_argument("XB", help="query points, one per row, as many columns as XA")
    p.add_argument(
        "-m",
        "--metric",
        required=True,
        metavar="CODE",
        help="metric code such as euc, cit, cos (list below)",
    )
    p.add_argument(
        "--arg",
        metavar="VALUE|FILE",
        help="metric argument: the exponent for min, a file (or one number) of "
        "weights for seu, a file with the matrix M for mah",
    )
    mode = p.add_mutually_exclusive_group()
    mode.add_argument(
        "-k",
        "--k",
        type=int,
        metavar="K",
        help="the K nearest points per query (negative: the |K| farthest)",
    )
    mode.add_argument(
        "-r",
        "--radius",
        type=float,
        metavar="R",
        help="every point within distance R (R >= 0) per query",
    )
    p.add_argument(
        "--raw",
        action="store_true",
        help="cos/cor/spe: use the points as they are (no scaling, centring or ranking)",
    )
    p.add_argument(
        "--dtype",
        choices=("double", "single"),
        help="compute in this precision (default: that of the inputs; .csv is double)",
    )
    p.add_argument(
        "--chunk",
        type=int,
        metavar="N",
        help="queries per module call (default: about %d pairs per call)" % PAIRS_PER_CALL,
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    p.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="output file, .npy (all pairs only) or .npz",
    )

    r = commands.add_parser(
        "rollmid",
        formatter_class=_Formatter,
        epilog=_EPILOG_ROLLMID,
        help="rolling median (and median absolute deviation) along one dimension",
        description="Rolling median of x in windows of K positions along one dimension.",
    )
    r.add_argument(
        "x",
        help="data, .npy (any shape) or .csv (columns are signals; a single line is one signal)",
    )
    r.add_argument("-k", "--k", type=int, required=True, metavar="K", help="window length")
    r.add_argument(
        "--dim",
        type=int,
        metavar="DIM",
        help="1-based dimension to work along (default: the first of size other "
        "than 1; a 1-D array counts as 1-by-n)",
    )
    align = r.add_mutually_exclusive_group()
    for word, text in (
        ("same", "window around the position (default)"),
        ("central", "like --same, one position earlier for even K"),
        ("initial", "window ending at the position"),
        ("final", "window starting at the position"),
    ):
        align.add_argument(f"--{word}", dest="mode", action="store_const", const=word, help=text)
    r.set_defaults(mode="same")
    r.add_argument("--zeropad", action="store_true", help="zeros beyond the ends")
    r.add_argument("--omitnan", action="store_true", help="leave NaN values out of windows")
    r.add_argument(
        "--mad", action="store_true", help="also the median absolute deviation (needs .npz)"
    )
    r.add_argument(
        "--outliers",
        type=float,
        metavar="N",
        help="also flag |x - median| > N * 1.4826 * mad (needs .npz)",
    )
    r.add_argument(
        "--dtype",
        choices=("double", "single"),
        help="compute in this precision (default: that of x; .csv is double)",
    )
    r.add_argument(
        "--chunk",
        type=int,
        metavar="N",
        help="positions per module call along the working dimension (default: "
        "about %d elements per call)" % ELEMENTS_PER_CALL,
    )
    r.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    r.add_argument("-o", "--output", required=True, metavar="OUT", help=".npy or .npz")
    return parser


_DTYPES = {None: None, "double": np.float64, "single": np.float32}


def _points(path: str, dtype: Any, chunked: bool = False) -> Any:
    # The module takes the reference as an ndarray: a .zarr one is read whole; the queries
    # (chunked) are read a chunk at a time.
    a = load_array(path, dtype, mmap=True)
    if is_chunked(a) and not chunked:
        a = a[...]
    if a.ndim != 2:
        raise _file(f"{path}: expected a 2-D array with one point per row, not shape {a.shape}")
    return a


def _queries(path: str, dtype: Any) -> Union[np.ndarray, _CsvRows]:
    """The queries, read as a run asks for them: a .npy memory-mapped, a .csv a slice of rows
    at a time."""
    if not path.lower().endswith(".csv") or not os.path.isfile(path):
        queries: np.ndarray = _points(path, dtype, chunked=True)
        return queries
    try:
        return _CsvRows(path, dtype)
    except (ValueError, OSError, csv.Error) as e:
        raise _file(f"{path}: cannot be read as comma-separated numbers ({e})") from None


def _signal(path: str, dtype: Any) -> np.ndarray:
    a: np.ndarray = load_array(path, dtype, mmap=True)
    if path.lower().endswith(".csv") and min(a.shape) <= 1:
        a = a.ravel()  # a single line or a single column of a .csv: one signal
    return a


def _proxima(args: argparse.Namespace) -> None:
    code = metric_code(args.metric)
    if args.radius is not None and not args.radius >= 0:
        raise _usage(f"--radius must be 0 or more, not {args.radius}")
    if args.chunk is not None and args.chunk < 1:
        raise _usage("--chunk must be at least 1")
    numeric_all = args.k is None and args.radius is None
    _check_output(
        args.output,
        (".npy", ".npz") if numeric_all else (".npz",),
        "use .npy or .npz"
        if numeric_all
        else "nearest-K and radius results are several arrays; use .npz",
    )
    dtype = _DTYPES[args.dtype]
    XA, XB = _points(args.XA, dtype), _queries(args.XB, dtype)
    if args.arg is not None:
        arg = parse_metric_arg(args.arg, code, XA.shape[1], XA.dtype)
    elif XA.shape[1] != XB.shape[1]:
        arg = None
    else:
        # Only the defaults of seu and mah read the queries, all of them.
        reads = METRICS[code].arg in ("weights", "matrix")
        arg = default_metric_arg(code, XA, XB[0 : XB.shape[0]] if reads else XA[:0])
    if code == "min":
        # The exponents that scipy computes as another metric (inf: chebyshev) go as yx.cdist
        # sends them; the module's own p = inf would give 1 for every pair.
        found = _metrics.module_metric("minkowski", dtype=XA.dtype, d=XA.shape[1], p=arg)
        code, arg = found.code, found.arg
    prepare = None
    if not args.raw and _rules.METRICS[code].prepare:
        XA = prepare_points(code, XA)
        prepare = lambda Q: prepare_points(code, Q)  # noqa: E731

    def run(out: _Output) -> Sequence[str]:
        run_proxima(
            XA,
            XB,
            code,
            arg=arg,
            k=args.k,
            radius=args.radius,
            chunk=args.chunk,
            quiet=args.quiet,
            out=out,
            prepare=prepare,
        )
        if args.radius is not None:
            return ["D", "I", "offsets"]
        return ["D"] if args.k is None else ["D", "I"]

    _write(args.output, run)


def _rollmid(args: argparse.Namespace) -> None:
    if args.chunk is not None and args.chunk < 1:
        raise _usage("--chunk must be at least 1")
    mad = args.mad or args.outliers is not None
    _check_output(
        args.output,
        (".npz",) if mad else (".npy", ".npz"),
        "--mad and --outliers give several arrays; use .npz" if mad else "use .npy or .npz",
    )
    x = _signal(args.x, _DTYPES[args.dtype])

    def run(out: _Output) -> Sequence[str]:
        median, deviation = run_rollmid(
            x,
            args.k,
            args.mode,
            args.zeropad,
            args.omitnan,
            args.dim,
            mad,
            args.chunk,
            args.quiet,
            out=out,
        )
        if args.outliers is not None and deviation is not None:
            _outliers(out, x, median, deviation, args.outliers)
            return ["median", "mad", "outliers"]
        return ["median", "mad"] if mad else ["median"]

    _write(args.output, run)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    where = f"{PROG} {args.command}"
    try:
        (_proxima if args.command == "proxima" else _rollmid)(args)
    except CliError as e:
        _say(f"{where}: error: {e}")
        return e.status
    except yx.HostError as e:
        if e.identifier.startswith("yx:host:"):
            # the host could not run the module at all (not built, not loadable, ...)
            _say(f"{where}: error: {e.identifier}: {e.message}")
        else:
            _say(f"{where}: error: {args.command} refused the call: {e.identifier}: {e.message}")
        hint = _hint(e.identifier, args)
        if hint is not None:
            _say(f"  hint: {hint}")
        return EXIT_REFUSED
    except KeyboardInterrupt:
        _say(f"{where}: interrupted")
        return EXIT_INTERRUPTED
    return 0
