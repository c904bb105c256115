"""Reliability of the modules as a long-lived Python process sees them: calls that fail leave
host memory where it was, many Python threads calling at once get what a lone call gets, injected
allocation failures give the documented identifiers, and allocations too large for the machine
end in a HostError in a process with a memory limit instead of killing it."""

import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hostcheck import live
from metric_table import metric_arg

import yx


def same(a, b):
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if a is None or b is None:
        return a is b
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


RNG = np.random.default_rng(7)
X = np.asfortranarray(RNG.integers(-8, 8, size=(5, 300)) / 4.0)
Y = np.asfortranarray(RNG.integers(-8, 8, size=(5, 40)) / 4.0)
SIGNAL = RNG.standard_normal(5000)
SIGNAL[::97] = np.nan

# Raw calls (points as columns) that end with an identifier, and the identifier.
FAILING = [
    (("proxima", X, Y, "euc"), "quant:proxima:TooFewInputs"),
    (("proxima", X, Y.astype(np.float32), "euc", None, None, None), "quant:proxima:BadInputType"),
    (("proxima", X, Y[:3], "euc", None, None, None), "quant:proxima:XYDimsMismatch"),
    (("proxima", X, Y, "mah", np.eye(2), None, None), "quant:proxima:MetricArgTooSmall"),
    (("proxima", X, Y, "che", None, 0.25, None), "quant:proxima:numDistsTooSmall"),
    (("proxima", X, Y, "seu", np.ones(5, np.float32), None, None), "quant:proxima:MixedInputTypes"),
    (("rollmid", SIGNAL), "wave:rollmid:NotEnoughInputArguments"),
    (("rollmid", SIGNAL, 2.5), "wave:rollmid:InvalidLength"),
    (("rollmid", SIGNAL, 3, 0), "wave:rollmid:InvalidDimension"),
    (("rollmid", "abc", 3), "wave:rollmid:InputMustBeFloat"),
    (("rollmid", SIGNAL + 1j, 3), "wave:rollmid:InputMustBeReal"),
]

# Raw calls that succeed, with the number of outputs.
SUCCEEDING = [
    (("proxima", X, Y, code, arg, k, r), 2)
    for code, arg in ((code, metric_arg(code, 5)) for code in yx._rules.METRICS)
    for k, r in ((None, None), (4, None), (-2, None), (None, 1.5))
] + [
    (("rollmid", SIGNAL, k, *words), n)
    for k in (3, 11, 12, 15, 16, 40)
    for words in ((), ("omitnan",), ("zeropad", "central"))
    for n in (1, 2)
]


@pytest.mark.parametrize("args,identifier", FAILING)
def test_failing_calls_leave_host_memory_where_it_was(args, identifier):
    before = live()
    for _ in range(50):
        with pytest.raises(yx.HostError) as e:
            yx.call(*args)
        assert e.value.identifier == identifier
    assert live() == before


def test_python_threads_get_what_a_lone_call_gets():
    calls = [(args, n) for args, n in SUCCEEDING] + [(args, 1) for args, _ in FAILING]

    def run(case):
        args, n = case
        try:
            return yx.call(*args, nargout=n)
        except yx.HostError as e:
            return e.identifier

    serial = [run(c) for c in calls]
    before = live()
    order = [i for _ in range(4) for i in RNG.permutation(len(calls))]
    with ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(lambda i: (i, run(calls[i])), order))
    for i, r in results:
        assert same(r, serial[i]) if not isinstance(r, str) else r == serial[i], str(
            calls[i][0][3:4]
        )
    del results
    assert live() == before


@pytest.mark.parametrize("dtype,bytes_per", [(np.float64, 8), (np.float32, 4)])
@pytest.mark.parametrize("k,radius", [(None, None), (3, None), (None, 1.0)])
def test_mahalanobis_scratch_failure_names_its_bytes(dtype, bytes_per, k, radius):
    d = 1000
    x = np.zeros((d, 4), dtype, order="F")
    m = np.eye(d, dtype=dtype)
    before = live()
    yx.fail_malloc_ex(True)
    try:
        with pytest.raises(yx.HostError) as e:
            yx.call("proxima", x, x[:, :2], "mah", m, k, radius, nargout=2)
    finally:
        yx.fail_malloc_ex(False)
    assert e.value.identifier == "quant:proxima:MemoryLessThanXBytes"
    assert f" {d * bytes_per} " in e.value.message
    assert live() == before


CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import yx
    limit = 6 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = {}
    def attempt(name, *args, nargout=1):
        try:
            r = yx.call(*args, nargout=nargout)
            out[name] = ["ok", [np.asarray(a).tolist() for a in r]]
        except yx.HostError as e:
            out[name] = ["error", e.identifier]
        m = yx.host_memory()
        out[name].append([m["blocks"], m["arrays"], m["reclaimed_blocks"], m["reclaimed_arrays"]])
    start = yx.host_memory()
    x = np.array([4.0, 1, 3, 2, 5])
    attempt("rollmid K 2^32-1", "rollmid", x, 2.0**32 - 1, nargout=2)
    attempt("rollmid K 2^31", "rollmid", x.astype(np.float32), 2.0**31)
    pts = np.zeros((1, 40000), order="F")
    attempt("radius lists", "proxima", pts, pts, "euc", None, None, 0.0, nargout=2)
    attempt("all-pairs output", "proxima", np.zeros((0, 2**30 - 1), np.float32),
            np.zeros((0, 2), np.float32), "euc", None, None, None)
    out["start"] = [start["blocks"], start["arrays"], start["reclaimed_blocks"],
                    start["reclaimed_arrays"]]
    print(json.dumps(out))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS")
def test_allocations_too_large_end_in_host_errors_under_a_memory_limit():
    env = dict(os.environ)
    r = subprocess.run(
        [sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=600
    )
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    start = out.pop("start")
    for name, (status, value, memory) in out.items():
        if status == "ok":
            # A module that needs less than its K suggests must still be right: every window
            # holds the whole fiber.
            assert name.startswith("rollmid"), name
            assert value[0] == [[3.0] * 5]
            if len(value) > 1:
                assert value[1] == [[1.0] * 5]
        else:
            assert value == "yx:host:OutOfMemory", (name, value)
        assert memory == start, name
