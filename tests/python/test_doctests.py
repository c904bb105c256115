"""The Examples sections of the public docstrings run as written."""

import doctest
import importlib
import inspect

import pytest

import yx

MODULES = [
    "yx",
    "yx._wrappers",
    "yx._rules",
    "yx._distance",
    "yx._neighbors",
    "yx._index",
    "yx._rolling",
    "yx._threads",
    "yx._pairwise",
    "yx._neighbors_more",
    "yx._quantile",
    "yx._hampel",
    "yx._metrics",
    "yx._dask_neighbors",
    "yx._dask_pairwise",
]

# What a scipy, scikit-learn, bottleneck or pandas user reaches for first: each shows its use.
WITH_EXAMPLES = [
    "cdist",
    "NearestNeighbors",
    "KNeighborsClassifier",
    "IndexFlat",
    "write_index",
    "read_index",
    "rolling_median",
    "rolling_mad",
    "move_median",
    "proxima",
    "rollmid",
    "prepare_points",
    "pdist",
    "squareform",
    "pairwise_distances",
    "KNeighborsTransformer",
]


@pytest.mark.parametrize("name", MODULES)
def test_examples_run(name):
    pytest.importorskip("sklearn")
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    for test in finder.find(module, name):
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("name", WITH_EXAMPLES)
def test_public_docstrings_have_examples(name):
    pytest.importorskip("sklearn")
    doc = inspect.getdoc(getattr(yx, name)) or ""
    assert "Examples\n--------" in doc, f"yx.{name} has no Examples section"
