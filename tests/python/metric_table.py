"""proxima's metric table as the tests that keep cases per metric check their lists against it:
a metric added to the table fails each such test until the test has a case for it."""

import numpy as np

from yx import _rules


def assert_every_metric_listed(words, left_out=()):
    """Every code of the table is named (by code, name or alias) among words, or in left_out."""
    listed = {_rules.metric_code(word) for word in words}
    missing = set(_rules.METRICS) - listed - set(left_out)
    assert not missing, f"no case for the table's metrics {sorted(missing)}"


def metric_arg(code, d):
    """A valid metric argument of the code for points of d coordinates (None if it takes none):
    weights, the exponent 3 or an upper-triangular matrix, by the kind the table gives."""
    kind = _rules.METRICS[code].arg
    if kind == "weights":
        return np.linspace(0.5, 2.0, d)
    if kind == "exponent":
        return 3.0
    if kind == "matrix":
        return np.triu(np.full((d, d), 0.25)) + np.eye(d)
    return None
