"""The type hints against what runs: the stub of the compiled module (yx/_yx.pyi) against the
module, and the overloads' result types against the results.

mypy's stubtest (tests/run_all.sh) finds names missing on either side, but it cannot read a
pybind11 function's signature; pybind11 writes it as the first line of the docstring, so the
parameters (names, kinds, which have defaults) are compared here, for every overload of the stub.
"""

import ast
import inspect
import os
import re
import sys

import numpy as np
import pytest

import yx
from yx import _yx

STUB = os.path.join(os.path.dirname(_yx.__file__), "_yx.pyi")

# A parameter of a signature: (name, kind, has a default); kind is "positional" or "keyword".
Param = tuple[str, str, bool]


def _split(text: str) -> list[str]:
    """Top-level comma-separated parts (type hints hold commas in brackets)."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return parts + ([tail] if tail else [])


def _runtime_params(func: object, name: str) -> list[Param]:
    """The parameters pybind11 lists in the docstring's signature line."""
    line = (func.__doc__ or "").splitlines()[0]
    match = re.fullmatch(rf"{re.escape(name)}\((.*)\) -> .*", line)
    assert match, f"{name}: no signature line in {line!r}"
    params, kind = [], "positional"
    for part in _split(match.group(1)):
        if part == "*":
            kind = "keyword"
        elif not part.startswith("self:"):
            params.append((part.split(":")[0].strip(), kind, " = " in part))
    return params


def _stub_params(node: ast.FunctionDef) -> list[Param]:
    a = node.args
    positional = a.posonlyargs + a.args
    first_default = len(positional) - len(a.defaults)
    params = [(p.arg, "positional", i >= first_default) for i, p in enumerate(positional)]
    params += [(p.arg, "keyword", d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return [p for p in params if p[0] != "self"]


def _is_property(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def _definitions(body: list[ast.stmt]) -> dict[str, list[ast.stmt]]:
    """Public names defined by the statements, each with its definitions (overloads)."""
    names: dict[str, list[ast.stmt]] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            name = node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        else:
            continue
        if not name.startswith("_") or name == "__init__":
            names.setdefault(name, []).append(node)
    return names


with open(STUB) as f:
    STUB_NAMES = _definitions(ast.parse(f.read()).body)


def _callables():
    """(label, runtime object, name, stub definitions) of each function and method."""
    for name, value in vars(_yx).items():
        if inspect.isclass(value):
            (cls,) = STUB_NAMES.get(name, [None])
            members = _definitions(cls.body) if isinstance(cls, ast.ClassDef) else {}
            for attr, member in vars(value).items():
                if callable(member) and (not attr.startswith("_") or attr == "__init__"):
                    yield f"{name}.{attr}", member, attr, members.get(attr, [])
        elif callable(value) and not name.startswith("_"):
            yield name, value, name, STUB_NAMES.get(name, [])


CALLABLES = list(_callables())


def test_names_match():
    runtime = {name for name in vars(_yx) if not name.startswith("_")}
    assert runtime == set(STUB_NAMES)


@pytest.mark.parametrize("label, func, name, nodes", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_signature_matches(label, func, name, nodes):
    assert nodes, f"{label} has no stub"
    runtime = _runtime_params(func, name)
    stubs = [_stub_params(n) for n in nodes if isinstance(n, ast.FunctionDef)]
    for stub in stubs:
        # Every overload takes the binding's parameters in its order and kinds; an overload
        # may require what the binding defaults (nargout=2), never default what it requires.
        assert [p[:2] for p in stub] == [p[:2] for p in runtime]
        assert all(d <= r for (_, _, d), (_, _, r) in zip(stub, runtime))
    # The general overload (or the only definition) has the binding's defaults.
    assert runtime in stubs


def test_properties_match():
    (cls,) = STUB_NAMES["Reference"]
    stub = {n.name for n in cls.body if isinstance(n, ast.FunctionDef) and _is_property(n)}
    runtime = {n for n, v in vars(_yx.Reference).items() if isinstance(v, property)}
    assert stub == runtime


X = np.array([[0.0, 0.0], [3.0, 4.0], [1.0, 1.0]])
ARRAY, LIST = np.ndarray, list


# What the overloads of yx.proxima and yx.rollmid promise (tests/typing/overloads.py): an array
# for one output, a pair for two, lists only for a radius of 0 or more.
@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: yx.proxima(X, X, "euc"), ARRAY),
        (lambda: yx.proxima(X, X, "euc", nargout=0), ARRAY),
        (lambda: yx.proxima(X, X, "euc", k=2, nargout=2), (ARRAY, ARRAY)),
        (lambda: yx.proxima(X, X, "euc", radius=2.0), LIST),
        (lambda: yx.proxima(X, X, "euc", radius=-1.0), ARRAY),
        (lambda: yx.proxima(X, X, "euc", radius=2.0, nargout=2), (LIST, LIST)),
        (lambda: yx.rollmid(X[:, 0], 3), ARRAY),
        (lambda: yx.rollmid(X[:, 0], 3, nargout=2), (ARRAY, ARRAY)),
    ],
)
def test_results_have_the_overloads_types(call, shape):
    result = call()
    if isinstance(shape, tuple):
        assert isinstance(result, tuple) and len(result) == len(shape)
        assert all(isinstance(r, s) for r, s in zip(result, shape))
    else:
        assert isinstance(result, shape)


def test_typed_example_runs(capsys):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    try:
        import typed_usage
    finally:
        sys.path.pop(0)
    typed_usage.main()
    assert "all pairs: (50, 4)" in capsys.readouterr().out


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_nearest_indices_are_float64_for_either_precision(dtype):
    # The (D, I) overload: D in the points' precision, I always float64.
    D, I = yx.proxima(X.astype(dtype), X.astype(dtype), "euc", k=2, nargout=2)
    assert (D.dtype, I.dtype) == (dtype, np.float64)
