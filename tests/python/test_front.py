"""The Python front and the host behind it, exercised through the test module "yxtest".

Every test ends with no live host arrays or blocks (checked by the autouse fixture), so a leak in
any conversion or error path fails the test that caused it.
"""

import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp

import yx
import yx._wrappers

MOD = "yxtest"
PKG_DIR = os.path.dirname(os.path.abspath(yx.__file__))

# Host class ids.
CELL, LOGICAL, CHAR, DOUBLE, SINGLE = 1, 3, 4, 6, 7
INT_CLASSES = {
    np.int8: 8,
    np.uint8: 9,
    np.int16: 10,
    np.uint16: 11,
    np.int32: 12,
    np.uint32: 13,
    np.int64: 14,
    np.uint64: 15,
}


def run(*inputs, nargout=1):
    return yx.call(MOD, *inputs, nargout=nargout)


def info(value):
    """(class id, dims, isEmpty, isSparse, isComplex, scalar) of value as the module sees it."""
    row, dims = run("info", value, nargout=2)
    cls, ndims, rows, n, numel, empty, sparse, cplx, scalar = row[0]
    assert dims.shape == (1, ndims)
    assert rows == dims[0, 0] and numel == np.prod(dims) and n == np.prod(dims[0, 1:])
    return int(cls), tuple(int(d) for d in dims[0]), bool(empty), bool(sparse), bool(cplx), scalar


def live():
    m = yx.host_memory()
    return m["blocks"], m["arrays"]


@pytest.fixture(autouse=True)
def no_leaks():
    before = live()
    yield
    yx.fail_malloc_ex(False)
    yx.fail_calloc_after(-1)
    assert live() == before


# ---- inputs -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, cls, dims, cplx, scalar",
    [
        (np.array([[1.5, 2], [3, 4]]), DOUBLE, (2, 2), False, 1.5),
        (np.array([[1.5, 2]], dtype=np.float32), SINGLE, (1, 2), False, 1.5),
        (np.array([1 + 2j, 3]), DOUBLE, (1, 2), True, 1.0),
        (np.array([[2 - 1j]], dtype=np.complex64), SINGLE, (1, 1), True, 2.0),
        (np.array([True, False, True]), LOGICAL, (1, 3), False, 1.0),
        (np.float32(2.5), SINGLE, (1, 1), False, 2.5),  # 0-d and NumPy scalars are 1-by-1
        (np.array(7, dtype=np.int16), 10, (1, 1), False, 7.0),
        (np.zeros(5), DOUBLE, (1, 5), False, 0.0),  # 1-D (n,) is a row
        (np.zeros((2, 3, 4)), DOUBLE, (2, 3, 4), False, 0.0),
        (np.zeros((2, 3, 1, 1)), DOUBLE, (2, 3), False, 0.0),  # trailing ones dropped
        (np.zeros((2, 1, 3)), DOUBLE, (2, 1, 3), False, 0.0),
        (np.zeros((0, 3)), DOUBLE, (0, 3), False, 0.0),
        (np.array([[2.0]], dtype=">f8"), DOUBLE, (1, 1), False, 2.0),  # byte-swapped storage
        (None, DOUBLE, (0, 0), False, 0.0),
        (3, DOUBLE, (1, 1), False, 3.0),
        (-2.25, DOUBLE, (1, 1), False, -2.25),
        (2**53 + 1, DOUBLE, (1, 1), False, 2.0**53),  # rounded like float(int)
        (True, LOGICAL, (1, 1), False, 1.0),
        (1.5 - 2j, DOUBLE, (1, 1), True, 1.5),
        ("abc", CHAR, (1, 3), False, float(ord("a"))),
        ("", CHAR, (1, 0), False, 0.0),
        ("\U0001f600", CHAR, (1, 2), False, float(0xD83D)),  # UTF-16: a surrogate pair
        ([1, "a", None], CELL, (1, 3), False, 0.0),
        ((), CELL, (1, 0), False, 0.0),
    ],
    ids=repr,
)
def test_input_class_and_dims(value, cls, dims, cplx, scalar):
    got_cls, got_dims, empty, sparse, got_cplx, got_scalar = info(value)
    assert (got_cls, got_dims, got_cplx, got_scalar) == (cls, dims, cplx, scalar)
    assert empty == (0 in dims)
    assert not sparse


@pytest.mark.parametrize("dtype, cls", INT_CLASSES.items(), ids=[t.__name__ for t in INT_CLASSES])
def test_integer_dtypes_become_integer_classes(dtype, cls):
    extremes = np.array([[np.iinfo(dtype).min, np.iinfo(dtype).max]], dtype=dtype)
    assert info(extremes)[0] == cls
    (back,) = run("echo", extremes)
    assert back.dtype == dtype and np.array_equal(back, extremes)


def coo(values, rows, cols, shape, dtype):
    return sp.coo_array((np.array(values, dtype=dtype), (rows, cols)), shape=shape)


@pytest.mark.parametrize(
    "matrix",
    [
        sp.csr_matrix(np.array([[0, 1.5], [2, 0], [0, 0]])),
        sp.coo_array(np.array([[0, 3], [1, 0]], dtype=np.int32)),  # any dtype becomes double
        sp.csc_matrix(np.array([[1j, 0], [0, 2]])),
        # Entries at one position add up in their order; a stored -0.0 reads as 0.0.
        coo([0.1, 0.2, -0.3, -0.0], [1, 1, 1, 0], [0, 0, 0, 1], (2, 2), np.float64),
        coo([1e8, 1, -1e8], [0, 0, 0], [0, 0, 0], (1, 1), np.float32),  # added in float32 first
        coo([2**62, 2**62, 1], [0, 0, 0], [0, 0, 0], (1, 2), np.int64),
        coo([True, True], [0, 0], [1, 1], (2, 2), bool),
        sp.coo_array(np.array([0, 2.5, 0])),  # 1-D: a row
    ],
    ids=[
        "csr",
        "coo-int",
        "csc-complex",
        "duplicates",
        "duplicates-float32",
        "duplicates-int64",
        "duplicates-bool",
        "1-D",
    ],
)
def test_sparse_inputs_are_dense_doubles_with_the_marker(matrix):
    cls, dims, _, sparse, cplx, _ = info(matrix)
    assert (cls, dims, sparse) == (DOUBLE, (1,) * (2 - matrix.ndim) + matrix.shape, True)
    assert cplx == (matrix.dtype.kind == "c")
    (back,) = run("echo", matrix)
    assert sp.issparse(back)
    dense = np.atleast_2d(matrix.toarray()).astype(back.dtype)
    assert back.toarray().tobytes() == dense.tobytes()


@pytest.mark.parametrize(
    "module, inputs, identifier",
    [
        (
            "proxima",
            lambda s: (s, s, "euclidean", None, None, None),
            "quant:proxima:SparseOrComplexInput",
        ),
        ("rollmid", lambda s: (s, 3.0), "wave:rollmid:InputMustNotBeSparse"),
    ],
)
def test_a_sparse_matrix_too_large_to_be_dense_is_refused_by_the_module(module, inputs, identifier):
    # Dense, 40000-by-40000 doubles take 12.8 GB.
    huge = sp.csr_array((40000, 40000))
    assert info(huge)[:4] == (DOUBLE, (40000, 40000), False, True)
    with pytest.raises(yx.HostError) as caught:
        yx.call(module, *inputs(huge))
    assert caught.value.identifier == identifier


def layouts():
    base = np.arange(24.0).reshape(4, 6)
    return {
        "C-ordered": base,
        "Fortran": np.asfortranarray(base),
        "transposed view": base.T,
        "strided slice": base[::2, 1::2],
        "negative strides": base[::-1, ::-1],
        "3-D C-ordered": np.arange(60.0).reshape(3, 4, 5),
        "complex strided": (base + 1j * base[::-1])[:, ::3],
        "float32 C-ordered": base.astype(np.float32),
        "complex64 Fortran": np.asfortranarray(base.astype(np.complex64) * (1 - 2j)),
    }


@pytest.mark.parametrize("name", layouts())
def test_any_layout_round_trips_by_value(name):
    value = layouts()[name]
    (back,) = run("echo", value)
    assert back.dtype == value.dtype and back.shape == value.shape
    assert np.array_equal(back, value)
    assert back.flags.f_contiguous


@pytest.mark.parametrize(
    "value, expected",
    [
        ("héllo wörld", "héllo wörld"),
        ("\U0001f600 \ud800", "\U0001f600 \ud800"),  # astral and lone surrogate survive
        ("", ""),
        (
            [1.0, "x", [None, (True,)]],
            [np.array([[1.0]]), "x", [np.zeros((0, 0)), [np.array([[True]])]]],
        ),
        ((), []),
    ],
    ids=repr,
)
def test_text_and_cells_round_trip(value, expected):
    (back,) = run("echo", value)

    def same(a, b):
        if isinstance(b, list):
            return isinstance(a, list) and len(a) == len(b) and all(map(same, a, b))
        if isinstance(b, str):
            return a == b
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)

    assert same(back, expected)


def test_cells_come_back_in_column_major_order():
    (cells,) = run("cells", 2, 3)
    assert [c.item() for c in cells] == [1, 2, 3, 4, 5, 6]
    assert run("cells", 0, 4) == ([],)


def peak_bytes_of(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_fortran_input_is_not_copied_and_others_are():
    big = np.ones((1000, 1000))  # 8 MB, C-ordered
    fortran = np.asfortranarray(big)
    assert peak_bytes_of(lambda: run("info", fortran)) < big.nbytes // 8
    assert peak_bytes_of(lambda: run("info", big)) >= big.nbytes


def test_numeric_outputs_own_the_module_data_without_copy():
    value = np.arange(12.0).reshape(3, 4)
    before = live()
    (out,) = run("echo", value)
    assert type(out.base).__name__ == "PyCapsule"  # the host block, not a NumPy copy
    assert out.flags.writeable and out.flags.f_contiguous
    assert not np.shares_memory(out, value)
    assert live() == before  # the shell is gone, the data lives on
    out[0, 0] = -1  # and is ordinary writable memory
    del out


def test_empty_and_scalar_outputs_are_two_dimensional():
    for value, shape in [(np.zeros((0, 3)), (0, 3)), (np.zeros(0), (1, 0)), (5.0, (1, 1))]:
        (out,) = run("echo", value)
        assert out.shape == shape


@pytest.mark.parametrize(
    "value, error, words",
    [
        (np.array([1, "a"], dtype=object), TypeError, "object"),
        (np.array(["ab"]), TypeError, "<U2"),
        (np.zeros(2, dtype=np.float16), TypeError, "float16"),
        (np.zeros(2, dtype="datetime64[s]"), TypeError, "datetime64"),
        ({"a": 1}, TypeError, "dict"),
        (b"bytes", TypeError, "bytes"),
        ([1, [2, {3}]], TypeError, "input 2, element 2, element 2"),
        (np.empty((2**32, 0)), ValueError, "4294967296"),
        (np.broadcast_to(np.float64(0), (2**16, 2**16)), ValueError, "2^32-1"),
        (np.empty((2**20, 2**13, 0, 2**20)), ValueError, "2^32-1"),
        (10**400, ValueError, "too large"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_bad_inputs_raise_before_the_module_runs(value, error, words):
    reclaimed = yx.host_memory()["reclaimed_arrays"]
    with pytest.raises(error, match=re.escape(words)):
        run("leak", value)  # would leave an array behind if it ran
    assert yx.host_memory()["reclaimed_arrays"] == reclaimed


def test_self_containing_list_is_refused():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested too deeply"):
        run("echo", loop)


# ---- outputs and slots --------------------------------------------------------------------


@pytest.mark.parametrize(
    "k, nargout, expected",
    [
        (1, 0, (1,)),  # nargout 0 still brings output 1 back
        (1, 1, (1,)),
        (2, 3, (None, 2, None)),  # slots the module left empty are None
        (3, 3, (None, None, 3)),
        (2, 1, (None,)),  # slot 2 does not exist with one output
    ],
)
def test_output_slots(k, nargout, expected):
    got = run("slots", k, nargout=nargout)
    assert tuple(None if g is None else g.item() for g in got) == expected


def test_echo_sees_nlhs_zero_and_returns_first_output():
    assert [o.item() for o in run("echo", 4.0, 5.0, nargout=0)] == [4.0]


def test_negative_nargout_is_refused():
    with pytest.raises(ValueError):
        run("echo", 1, nargout=-1)


@pytest.mark.parametrize(
    "text, buflen, truncated",
    [
        ("abcdef", 4, "abc"),  # buflen - 1 characters and a terminator
        ("ab", 4, "ab"),
        ("abc", 1, ""),
        ("abc", 0, ""),
        (3.0, 4, ""),  # not text: an empty text
    ],
)
def test_get_string_truncates_to_the_buffer(text, buflen, truncated):
    got, whole = run("string", text, buflen, nargout=2)
    assert got == truncated
    assert whole == (text if isinstance(text, str) else "")


def test_array_to_string_keeps_unicode():
    text = "Grüße, \u4e16\u754c \U0001f600"
    assert run("string", text, 100, nargout=2)[1] == text


# ---- errors -------------------------------------------------------------------------------


def test_module_error_carries_identifier_and_text():
    with pytest.raises(yx.HostError) as caught:
        run("error", "quant:proxima:Example", "something went wrong: 42%", nargout=2)
    e = caught.value
    assert (e.identifier, e.message) == ("quant:proxima:Example", "something went wrong: 42%")
    assert str(e) == "quant:proxima:Example: something went wrong: 42%"
    assert isinstance(e, Exception) and type(e) is yx.HostError
    again = pickle.loads(pickle.dumps(e))
    assert (again.identifier, again.message) == (e.identifier, e.message)


@pytest.mark.parametrize(
    "inputs, identifier, text",
    [
        (("msgid", "Thing"), "yx:test:Thing", "yx:test:Thing"),
        (("msgid", "Sized", 8000), "yx:test:Sized", "8000"),
        (("msgid", "Copied", 1, 1), "yx:test:Copied", "1"),  # thrown as a copy, caught by the host
        (("throw", "bad_alloc"), "yx:host:OutOfMemory", "memory"),
        (("throw", "runtime"), "yx:host:UnhandledException", "raised by the test module"),
        (("throw", "int"), "yx:host:UnhandledException", "unknown type"),
        (("nonsense",), "yx:test:UnknownCommand", "nonsense"),
        ((), "yx:test:TooFewInputs", "1 inputs"),
        ((5.0,), "yx:test:BadInput", "text"),
    ],
    ids=repr,
)
def test_raising_calls_report_and_release_everything(inputs, identifier, text):
    with pytest.raises(yx.HostError) as caught:
        run(*inputs, nargout=2)
    assert caught.value.identifier == identifier
    assert text in caught.value.message
    # The autouse fixture checks that outputs and blocks were released.


def test_left_behind_arrays_and_blocks_are_reclaimed():
    before = yx.host_memory()
    (out,) = run("leak")
    after = yx.host_memory()
    assert after["reclaimed_arrays"] - before["reclaimed_arrays"] == 1
    assert after["reclaimed_blocks"] - before["reclaimed_blocks"] == 1
    assert out.item() == 0


@pytest.mark.parametrize(
    "module, identifier",
    [
        ("no_such_module", "yx:host:ModuleNotFound"),
        ("/nonexistent/dir/x.so", "yx:host:ModuleNotFound"),
        ("", "yx:host:ModuleNotFound"),
        (os.path.join(PKG_DIR, "libyx.so"), "yx:host:NoEntryPoint"),
        (os.path.join(PKG_DIR, "__init__.py"), "yx:host:ModuleLoadFailed"),
    ],
)
def test_modules_that_cannot_be_called(module, identifier):
    with pytest.raises(yx.HostError) as caught:
        yx.call(module, "echo", 1)
    assert caught.value.identifier == identifier


def test_search_path_is_the_package_folder_then_yx_path(tmp_path):
    # YX_PATH is read once, so the check runs in a process that has it from the start.
    shutil.copy(yx.find_module(MOD), tmp_path / "copied.so")
    script = f"""
import os, pathlib, yx
assert yx.module_search_path() == [{os.path.join(PKG_DIR, "modules")!r}, "/nonexistent",
                                   {str(tmp_path)!r}]
assert yx.find_module({MOD!r}) == {os.path.join(PKG_DIR, "modules", MOD + ".so")!r}
assert yx.call("copied", "echo", 2.0)[0].item() == 2.0
assert yx.call(pathlib.Path({str(tmp_path / "copied.so")!r}), "echo", 3.0)[0].item() == 3.0
"""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PKG_DIR), YX_PATH=f"/nonexistent:{tmp_path}")
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr


def test_a_module_error_leaves_the_inputs_usable():
    value = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    with pytest.raises(yx.HostError):
        run("error", "a:b:c", "x", value)
    assert np.array_equal(value, np.arange(6.0).reshape(2, 3))


# ---- host memory and fault injection ------------------------------------------------------


def test_fail_malloc_ex_switches_the_fault():
    assert run("mallocex", 64)[0].item() == 1
    yx.fail_malloc_ex(True)
    assert run("mallocex", 64)[0].item() == 0
    yx.fail_malloc_ex(False)
    assert run("mallocex", 64)[0].item() == 1


def test_failing_calloc_mid_call_releases_the_blocks_already_taken():
    before = yx.host_memory()["reclaimed_blocks"]
    yx.fail_calloc_after(3)  # the command word, then two of the five blocks
    with pytest.raises(yx.HostError) as caught:
        run("calloc", 5)
    assert caught.value.identifier == "yx:host:OutOfMemory"
    assert yx.host_memory()["reclaimed_blocks"] - before == 2
    yx.fail_calloc_after(-1)
    assert run("calloc", 5)[0].item() == 5


def test_too_large_arrays_are_refused_by_the_host():
    with pytest.raises(yx.HostError) as caught:
        run("create", DOUBLE, 2**17, 2**17)
    assert caught.value.identifier == "yx:host:ArrayTooLarge"


# ---- threads ------------------------------------------------------------------------------


def in_threads(n, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # re-raised in the main thread below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_concurrent_calls_from_python_threads():
    rng = np.random.default_rng(1)
    data = [rng.integers(0, 1000, size=(200, 50)).astype(float) for _ in range(8)]

    def work(i):
        for j in range(25):
            if j % 5 == 4:
                with pytest.raises(yx.HostError) as caught:
                    run("error", f"yx:thread:T{i}", f"from {i}")
                assert caught.value.message == f"from {i}"
            else:
                assert run("sum", data[i])[0].item() == data[i].sum()
                (back,) = run("echo", [data[i], str(i)])
                assert back[1] == str(i) and np.array_equal(back[0], data[i])

    in_threads(8, work)


def test_the_gil_is_released_while_a_module_runs():
    # While the module holds its blocks, the main thread must be able to run Python code and
    # see them; with the GIL held it could only look before or after the call.
    seen = []
    worker = threading.Thread(target=lambda: run("calloc", 400_000))
    worker.start()
    while worker.is_alive():
        seen.append(yx.host_memory()["blocks"])
    worker.join()
    assert max(seen) > 0


# ---- Ctrl-C -------------------------------------------------------------------------------


def sigint_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_ctrl_c_stops_a_long_call_and_leaves_the_host_clean(default_sigint):
    rng = np.random.default_rng(5)
    X = rng.random((6000, 64))  # all pairs take seconds, even on many fast cores
    Y = rng.random((400, 8))
    expected = yx.proxima(Y, Y, "min", 1.5)
    before = yx.host_memory()
    with pytest.raises(KeyboardInterrupt):
        timer = sigint_after(0.3)
        try:
            yx.proxima(X, X, "min", 1.5)
        finally:
            timer.join()  # however fast the call, the interrupt comes inside this block
    assert yx.host_memory() == before
    assert np.array_equal(yx.proxima(Y, Y, "min", 1.5), expected)


def test_ctrl_c_cuts_a_parallel_loop_short(default_sigint):
    # The test module's loop never asks whether to stop; 300000 steps of a millisecond.
    with pytest.raises(KeyboardInterrupt):
        timer = sigint_after(0.3)
        try:
            run("spin", 300_000)
        finally:
            timer.join()
    _, ended = run("spun")[0][0]
    assert 0 < ended < 300_000


def test_a_sigint_handler_of_the_programs_own_lets_the_call_run_on():
    seen = []
    previous = signal.signal(signal.SIGINT, lambda *args: seen.append(args[0]))
    try:
        timer = sigint_after(0.05)
        steps = run("spin", 4000)
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert steps[0].item() == 4000 and run("spun")[0].tolist() == [[4000, 4000]]
    assert seen == [signal.SIGINT]


# ---- wrappers -----------------------------------------------------------------------------


class EchoModule:
    """Stands in for the extension inside the wrappers: records what a wrapper passes and
    answers with echoes of the first input, computed by the test module."""

    def __init__(self):
        self.calls = []

    def call(self, module, inputs, nargout):
        self.calls.append((module, inputs, nargout))
        self.seen = yx.call(MOD, "echo", *inputs, nargout=len(inputs))
        return yx.call(MOD, "echo", *([inputs[0]] * max(1, nargout)), nargout=nargout)


@pytest.fixture
def echo(monkeypatch):
    fake = EchoModule()
    monkeypatch.setattr(yx._wrappers, "_yx", fake)
    return fake


def test_proxima_passes_points_as_columns_without_copy(echo):
    XA = np.arange(15.0).reshape(5, 3)
    XB = np.arange(6.0).reshape(2, 3).astype(np.float32)
    D = yx.proxima(XA, XB, "euc")
    ((module, inputs, nargout),) = echo.calls
    assert module == "proxima" and nargout == 1 and len(inputs) == 6
    assert inputs[0].flags.f_contiguous and np.shares_memory(inputs[0], XA)
    assert inputs[1].flags.f_contiguous and np.shares_memory(inputs[1], XB)
    x, y, metric, arg, k, radius = echo.seen
    assert np.array_equal(x, XA.T) and y.dtype == np.float32 and np.array_equal(y, XB.T)
    assert metric == "euc"
    assert arg.shape == k.shape == radius.shape == (0, 0)
    assert np.array_equal(D, XA.T)  # one output comes back bare


@pytest.mark.parametrize(
    "kwargs, arg, k, radius",
    [
        (dict(arg=3, k=-2), [[3.0]], [[-2.0]], None),
        (dict(arg=[0.5, 1, 2], radius=0.25), [[0.5, 1, 2]], None, [[0.25]]),
        (dict(arg=np.eye(3, dtype=np.float32), k=np.int64(4)), np.eye(3), [[4]], None),
    ],
    ids=["min", "seu", "mah"],
)
def test_proxima_options(echo, kwargs, arg, k, radius):
    yx.proxima(np.zeros((4, 3)), np.zeros((2, 3)), "euc", **kwargs)
    seen = echo.seen[3:]
    for got, want in zip(seen, (arg, k, radius)):
        if want is None:
            assert got.shape == (0, 0)
        else:
            assert isinstance(got, np.ndarray) and np.array_equal(got, want)


def test_proxima_two_outputs_come_as_a_tuple(echo):
    D, I = yx.proxima(np.zeros((4, 3)), np.zeros((2, 3)), "euc", k=1, nargout=2)
    assert D.shape == I.shape == (3, 4)


@pytest.mark.parametrize(
    "XA", [np.zeros(3), np.zeros((2, 2, 2)), [[1.0, 2.0], [3.0]]], ids=["1-D", "3-D", "ragged"]
)
def test_proxima_refuses_points_that_are_not_a_matrix(echo, XA):
    with pytest.raises(ValueError):
        yx.proxima(XA, np.zeros((2, 2)), "euc")
    assert echo.calls == []


@pytest.mark.parametrize(
    "args, kwargs, passed",
    [
        ((5,), {}, 2),
        ((5, "omitnan", "zeropad"), {}, 4),
        ((5, "final"), dict(dim=2), 4),
    ],
)
def test_rollmid_inputs(echo, args, kwargs, passed):
    x = np.arange(10.0)
    yx.rollmid(x, *args, **kwargs)
    ((module, inputs, _),) = echo.calls
    assert module == "rollmid" and len(inputs) == passed
    assert inputs[0] is x or np.shares_memory(inputs[0], x)
    words = [s for s in echo.seen if isinstance(s, str)]
    assert words == [a for a in args if isinstance(a, str)]
    if "dim" in kwargs:
        assert echo.seen[2].item() == kwargs["dim"]


@pytest.mark.parametrize("shape", [(10,), (4, 5), (2, 3, 1), (1, 1, 6)])
def test_rollmid_results_have_the_shape_of_x(echo, shape):
    x = np.arange(float(np.prod(shape))).reshape(shape)
    med, mad = yx.rollmid(x, 3, nargout=2)
    assert med.shape == mad.shape == shape
    assert np.array_equal(med, x)


def test_every_public_function_is_documented():
    for name in yx.__all__:
        doc = getattr(yx, name).__doc__
        assert doc and len(doc.strip()) > 40, name
