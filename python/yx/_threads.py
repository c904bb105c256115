"""The process-wide limit on the host's worker threads, and its threadpoolctl controller.

Every module call runs its parallel algorithms on the calling thread and the host's worker
threads; the limit caps how many take part in any call, the calling thread included. It belongs
to the host (libyx), not to a module, and holds for the whole process. The results of the modules
do not depend on it.

Importing this module registers `YxController` with threadpoolctl, so that
``threadpoolctl.threadpool_info()`` lists the host (user_api and internal_api "yx") and
``threadpoolctl.threadpool_limits(n)`` limits it, together with the BLAS and OpenMP pools.
"""

import contextlib
import ctypes
import operator
from collections.abc import Iterator
from typing import Optional, SupportsIndex

import threadpoolctl

from . import _yx

__all__ = ["get_num_threads", "set_num_threads", "thread_limit"]


def _resolve(n_jobs: object, name: str) -> int:
    """The number of threads `n_jobs` asks for, after scikit-learn's convention."""
    if isinstance(n_jobs, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        if not isinstance(n_jobs, SupportsIndex):
            raise TypeError
        n = operator.index(n_jobs)
    except TypeError:
        raise TypeError(
            f"{name} must be an int (a positive count, or -1 for all cores, "
            f"-2 for all but one, ...), not {type(n_jobs).__name__}"
        ) from None
    if n == 0:
        raise ValueError(
            f"{name} == 0 has no meaning: give a positive count, or -1 for all "
            f"cores, -2 for all but one, ..."
        )
    cores = _yx.available_threads()
    # At or above the cores there is no limit: the host's int never sees a larger count.
    return min(n, cores) if n > 0 else max(cores + 1 + n, 1)


def get_num_threads() -> int:
    """The number of threads a module call may use.

    Returns
    -------
    int
        The limit set by `set_num_threads`, `thread_limit` or threadpoolctl, or, when there is
        none, the number of cores the process may run on.

    Examples
    --------
    >>> from yx._threads import get_num_threads, thread_limit
    >>> with thread_limit(1):
    ...     get_num_threads()
    1
    """
    return _yx.max_threads()


def set_num_threads(n: int) -> None:
    """Limit the threads of every module call from now on, for the whole process.

    Parameters
    ----------
    n : int
        A positive count, or a negative one after scikit-learn's ``n_jobs``: -1 for all the
        cores the process may run on, -2 for all but one, and so on (at least one thread). A
        count at or above the number of cores lifts the limit.

    Raises
    ------
    TypeError
        `n` is not an integer.
    ValueError
        `n` is 0.

    See Also
    --------
    thread_limit : the same for a block of code, restoring the previous limit afterwards.

    Examples
    --------
    >>> from yx._threads import get_num_threads, set_num_threads
    >>> before = get_num_threads()
    >>> set_num_threads(1)
    >>> get_num_threads()
    1
    >>> set_num_threads(before)
    """
    _yx.set_max_threads(_resolve(n, "n"))


@contextlib.contextmanager
def thread_limit(n_jobs: Optional[int]) -> Iterator[int]:
    """Run a block of code with at most `n_jobs` threads per module call.

    The limit is the process-wide one of `set_num_threads`: it holds for calls from every thread
    while the block runs, and the limit from before is restored when it ends, however it ends.

    Parameters
    ----------
    n_jobs : int or None
        None leaves the limit as it is; otherwise as in `set_num_threads` (a positive count,
        -1 for all cores, -2 for all but one, ...).

    Yields
    ------
    int
        The number of threads a call may use inside the block.

    Raises
    ------
    TypeError
        `n_jobs` is neither None nor an integer.
    ValueError
        `n_jobs` is 0.

    Notes
    -----
    Blocks running at once in several threads share the one limit: each sets it on entry and
    puts back on exit the limit it found, so the last to end decides what remains. Nest them,
    or set the limit once with `set_num_threads`, rather than overlap them.

    Examples
    --------
    >>> import numpy as np, yx
    >>> from yx._threads import thread_limit
    >>> X = np.array([[0.0, 0.0], [3.0, 4.0]])
    >>> with thread_limit(1) as n:
    ...     D = yx.proxima(X, X, "euc")
    >>> n, D.tolist()
    (1, [[0.0, 5.0], [5.0, 0.0]])
    """
    if n_jobs is None:
        yield get_num_threads()
        return
    n = _resolve(n_jobs, "n_jobs")
    before = get_num_threads()
    _yx.set_max_threads(n)
    try:
        yield get_num_threads()
    finally:
        _yx.set_max_threads(before)


# threadpoolctl ships no type hints: its base class is Any to the type checker.
class YxController(threadpoolctl.LibController):  # type: ignore[misc]
    """threadpoolctl's controller of the host's worker threads, through libyx's C functions."""

    user_api = "yx"
    internal_api = "yx"
    # "libyx." and not "libyx": libyxe, which links libyx, would otherwise be listed too.
    filename_prefixes = ("libyx.",)
    check_symbols = ("yx_host_get_num_threads", "yx_host_set_num_threads", "yx_host_version")

    # A library of that name without the functions is not ours: threadpoolctl drops it for
    # want of check_symbols, after making its controller, so these must not fail on it.
    def get_num_threads(self) -> Optional[int]:
        get = getattr(self.dynlib, "yx_host_get_num_threads", None)
        n: Optional[int] = get() if get is not None else None
        return n

    def set_num_threads(self, num_threads: int) -> None:
        # threadpoolctl passes its limits on unchecked; below 1 lifts the cap, as it does for
        # OpenBLAS.
        num_threads = min(num_threads, _yx.available_threads())  # within the C int
        self.dynlib.yx_host_set_num_threads(ctypes.c_int(num_threads))

    def get_version(self) -> Optional[str]:
        version = getattr(self.dynlib, "yx_host_version", None)
        if version is None:
            return None
        version.restype = ctypes.c_char_p
        text: str = version().decode()
        return text


threadpoolctl.register(YxController)
