"""The host's thread limit from Python (yx._threads, threadpoolctl) and the package's metadata.

The limit is process-wide, so every test puts back the limit it found.
"""

import concurrent.futures
import itertools
import os
import re

import numpy as np
import pytest
import threadpoolctl

import yx
import yx._threads as threads
import yx._version
from yx._threads import get_num_threads, set_num_threads, thread_limit

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PKG_DIR = os.path.dirname(os.path.abspath(yx.__file__))
ALL = threads._yx.available_threads()


@pytest.fixture(autouse=True)
def restore_limit():
    before = get_num_threads()
    yield
    set_num_threads(before)


def host_info():
    (info,) = [i for i in threadpoolctl.threadpool_info() if i["internal_api"] == "yx"]
    return info


def blas_limits():
    """The BLAS pools threadpoolctl sees: numpy's, and the one the host's BLAS library loads."""
    return [i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]


class TestThreadpoolctl:
    def test_lists_the_host_library(self):
        set_num_threads(-1)
        info = host_info()
        assert info["user_api"] == "yx"
        assert os.path.samefile(info["filepath"], os.path.join(PKG_DIR, "libyx.so"))
        assert info["num_threads"] == get_num_threads() == ALL
        assert info["version"] == yx._version.__version__

    def test_limits_sets_and_restores(self):
        yx.proxima(np.eye(3), np.eye(3), "euc")  # loads the host's BLAS library
        blas = blas_limits()
        set_num_threads(2)
        with threadpoolctl.threadpool_limits(1):
            assert get_num_threads() == host_info()["num_threads"] == 1
            assert blas_limits() == [1] * len(blas)
        assert get_num_threads() == 2
        assert blas_limits() == blas

    def test_user_api_selects_the_host_alone(self):
        set_num_threads(-1)
        blas = blas_limits()
        with threadpoolctl.threadpool_limits(1, user_api="yx"):
            assert get_num_threads() == 1
            assert blas_limits() == blas
        assert get_num_threads() == ALL

    @pytest.mark.parametrize("limit", [0, -1, 2**40])
    def test_below_one_or_above_the_cores_lifts_the_limit(self, limit):
        set_num_threads(1)
        threadpoolctl.ThreadpoolController().select(internal_api="yx").limit(limits=limit)
        assert get_num_threads() == ALL


class TestLimitValues:
    @pytest.mark.parametrize(
        "n, expected",
        [
            (1, 1),
            (-1, ALL),
            (-2, max(ALL - 1, 1)),
            (ALL + 3, ALL),
            (2**40, ALL),
            (-(ALL + 5), 1),
            (np.int64(1), 1),
        ],
    )
    def test_set_num_threads(self, n, expected):
        set_num_threads(n)
        assert get_num_threads() == expected

    @pytest.mark.parametrize(
        "bad, error",
        [
            (0, ValueError),
            (1.5, TypeError),
            ("2", TypeError),
            (True, TypeError),
            (None, TypeError),
        ],
    )
    def test_bad_values_change_nothing(self, bad, error):
        set_num_threads(1)
        with pytest.raises(error, match="-1 for all cores|bool"):
            set_num_threads(bad)
        if bad is not None:
            with pytest.raises(error), thread_limit(bad):
                pass
        assert get_num_threads() == 1

    def test_thread_limit_restores_on_every_exit(self):
        set_num_threads(1)
        with thread_limit(None) as n:
            assert n == get_num_threads() == 1
        with thread_limit(-1) as n:
            assert n == get_num_threads() == ALL
            with thread_limit(1):
                assert get_num_threads() == 1
            assert get_num_threads() == ALL
        assert get_num_threads() == 1
        with pytest.raises(RuntimeError), thread_limit(-1):
            raise RuntimeError
        assert get_num_threads() == 1


def _points(n, d, seed):
    return np.random.default_rng(seed).random((n, d))


# Large enough that the modules split their work over many tasks.
XA, XB = _points(4000, 7, 1), _points(300, 7, 2)
CALLS = {
    "all pairs euc": lambda: yx.proxima(XA, XB, "euc"),
    "all pairs min": lambda: yx.proxima(XA, XB, "min", arg=3.0),
    "nearest 7 euc": lambda: yx.proxima(XA, XB, "euc", k=7, nargout=2),
    "farthest 3 cit": lambda: yx.proxima(XA, XB, "cit", k=-3, nargout=2),
    "rolling median": lambda: yx.rollmid(_points(200, 500, 3), 31, dim=2),
}


def _outputs(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("name", CALLS)
def test_outputs_do_not_depend_on_the_limit(name):
    with thread_limit(-1):
        many = _outputs(CALLS[name]())
    with thread_limit(1):
        one = _outputs(CALLS[name]())
    assert len(many) == len(one)
    for a, b in zip(many, one):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes()


def test_changing_the_limit_while_calls_run():
    expected = _outputs(CALLS["nearest 7 euc"]())
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        running = [pool.submit(CALLS["nearest 7 euc"]) for _ in range(8)]
        limits = itertools.cycle([1, -1, 2, -2])
        while not all(f.done() for f in running):
            set_num_threads(next(limits))
        results = [_outputs(f.result()) for f in running]
    for result in results:
        assert [a.tobytes() for a in result] == [a.tobytes() for a in expected]


def test_version_is_the_cmake_project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        project = re.search(r"project\(yx VERSION ([0-9.]+)", f.read()).group(1)
    assert yx._version.__version__ == project


def test_package_is_marked_typed():
    assert os.path.isfile(os.path.join(PKG_DIR, "py.typed"))
