"""The host-memory check the module tests share: after every test, host blocks and arrays are
where they were, and the host had to reclaim nothing a module left behind."""

import pytest

import yx


def live():
    m = yx.host_memory()
    return m["blocks"], m["arrays"], m["reclaimed_blocks"], m["reclaimed_arrays"]


@pytest.fixture(autouse=True)
def no_leaks():
    before = live()
    yield
    yx.fail_malloc_ex(False)
    assert live() == before
