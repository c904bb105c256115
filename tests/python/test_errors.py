"""The exception classes of host and module errors: a module's refusal of its inputs is a
ValueError and running out of memory a MemoryError, both still yx.HostError with the identifier
and message, as raised through the front and after pickling."""

import pathlib
import pickle
import re

import numpy as np
import pytest
from hostcheck import no_leaks  # noqa: F401  (autouse)

import yx
from yx._errors import HostMemoryError, HostValueError


def bad_proxima():
    # X and Y with different numbers of coordinates: XYDimsMismatch.
    yx.call("proxima", np.zeros((2, 3)), np.zeros((3, 4)), "euc", None, None, None)


def bad_rollmid():
    yx.call("rollmid", np.ones(5), 2.5)  # InvalidLength


def mah_without_memory():
    yx.fail_malloc_ex(True)
    try:
        yx.call("proxima", np.ones((3, 4)), np.ones((3, 2)), "mah", np.eye(3), None, None)
    finally:
        yx.fail_malloc_ex(False)


def calloc_without_memory():
    yx.fail_calloc_after(1)
    try:
        yx.call("yxtest", "calloc", 3)
    finally:
        yx.fail_calloc_after(-1)


@pytest.mark.parametrize(
    "raise_it, builtin, kind, identifier",
    [
        (bad_proxima, ValueError, HostValueError, "quant:proxima:XYDimsMismatch"),
        (bad_rollmid, ValueError, HostValueError, "wave:rollmid:InvalidLength"),
        (mah_without_memory, MemoryError, HostMemoryError, "quant:proxima:MemoryLessThanXBytes"),
        (calloc_without_memory, MemoryError, HostMemoryError, "yx:host:OutOfMemory"),
    ],
    ids=["proxima", "rollmid", "proxima-memory", "host-memory"],
)
def test_module_errors_are_caught_as_the_builtin_kind(raise_it, builtin, kind, identifier):
    try:
        raise_it()
    except builtin as e:  # what NumPy code catches
        caught = e
    assert type(caught) is kind and isinstance(caught, yx.HostError)
    assert caught.identifier == identifier and caught.message
    again = pickle.loads(pickle.dumps(caught))
    assert type(again) is kind
    assert (again.identifier, again.message, str(again)) == (
        identifier,
        caught.message,
        str(caught),
    )


@pytest.mark.parametrize(
    "identifier, kind",
    [
        ("quant:proxima:OutputTooLarge", HostValueError),
        ("wave:rollmid:InvalidDimension", HostValueError),
        ("quant:proxima:MemoryLessThanXBytes", HostMemoryError),
        ("yx:host:ModuleNotFound", yx.HostError),  # the host's own, not about a module's inputs
        ("quant:proxima:Example", yx.HostError),  # no identifier of the modules
    ],
)
def test_the_identifier_picks_the_class(identifier, kind):
    e = yx.HostError(identifier, "text")
    assert type(e) is kind and (e.identifier, e.message) == (identifier, "text")
    assert isinstance(e, ValueError) == (kind is HostValueError)
    assert isinstance(e, MemoryError) == (kind is HostMemoryError)


ROOT = pathlib.Path(__file__).resolve().parents[2]
# Where the modules, the host and the front raise; the test module's own identifiers aside.
SOURCES = ["proxima", "rollmid", "host/src", "host/include", "python/src", "python/yx"]


def raised_identifiers():
    found = set()
    for folder in SOURCES:
        for path in (ROOT / folder).rglob("*"):
            if path.suffix not in (".h", ".cpp", ".py"):
                continue
            text = path.read_text()
            found |= set(re.findall(r'"((?:quant:proxima|wave:rollmid|yx:host):\w+)"', text))
            # proxima's tags: the identifier is the component and the tag's name.
            found |= {
                "quant:proxima:" + name
                for name in re.findall(r'static constexpr const char\* name = "(\w+)"', text)
            }
    return found


def test_the_catalogue_lists_every_identifier_raised():
    catalogue = {identifier for identifier, _ in yx._yx.error_catalogue()}
    raised = raised_identifiers()
    assert raised - catalogue == set(), "raised but not in the host's catalogue"
    assert catalogue - raised == set(), "in the catalogue but raised nowhere"
