"""Searches of precomputed distances, for the estimators' metric="precomputed".

A dense matrix holds every distance from a query (row) to a fit point (column). A sparse one is
a graph as scikit-learn takes it: only its stored entries are neighbours, each row kept sorted
by value (scikit-learn's sort_graph_by_row_values, with its EfficiencyWarning when the graph
comes unsorted), so the first entries of a row are its nearest.
"""

from typing import Any

import numpy as np
from scipy.sparse import issparse
from sklearn.neighbors import sort_graph_by_row_values
from sklearn.utils.validation import check_array

__all__ = ["check", "check_queries", "nearest", "within"]

# The sparse formats whose explicit zeros survive conversion to CSR: a stored zero is a
# neighbour at distance 0, an unstored entry no neighbour at all.
_SPARSE_FORMATS = ("csr", "csc", "coo", "lil")


def check(X: Any, name: str = "X") -> Any:
    """Distances that are finite and not negative, dense or a CSR graph sorted by row value."""
    if not issparse(X):
        return check_array(X, ensure_non_negative=True, input_name=name)
    graph: Any = X
    if graph.format not in _SPARSE_FORMATS:
        raise TypeError(
            f"Sparse matrix in {graph.format!r} format is not supported due to "
            "its handling of explicit zeros"
        )
    copied = graph.format != "csr"
    graph = check_array(
        graph,
        accept_sparse="csr",
        ensure_non_negative=True,
        input_name="precomputed distance matrix",
    )
    # The caller's graph is never sorted in place.
    return sort_graph_by_row_values(graph, copy=not copied, warn_when_not_sorted=True)


def check_queries(X: Any, n_fit: int) -> Any:
    """Precomputed queries: one column per fit point."""
    X = check(X)
    if X.shape[1] != n_fit:
        raise ValueError(
            "Precomputed metric requires shape (n_queries, n_indexed). "
            f"Got ({X.shape[0]}, {X.shape[1]}) for {n_fit} indexed."
        )
    return X


def nearest(X: Any, k: int) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest of each row: distances (n, k) and int64 indices. Dense rows: equal
    distances by index. Graph rows: their first k entries (a row with fewer is an error)."""
    n = X.shape[0]
    if not issparse(X):
        I = np.argsort(X, axis=1, kind="stable")[:, :k]
        return np.take_along_axis(X, I, axis=1), I.astype(np.int64)
    graph: Any = X
    counts = np.diff(graph.indptr)
    if n and counts.min() < k:
        raise ValueError(
            f"{k} neighbors per samples are required, but some samples have only "
            f"{counts.min()} neighbors in precomputed graph matrix. Decrease number of "
            "neighbors used or recompute the graph with more neighbors."
        )
    at = graph.indptr[:-1, None] + np.arange(k)
    return graph.data[at], graph.indices[at].astype(np.int64)


def within(X: Any, radius: float) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """The entries of each row at most the radius: lists of distances and of int64 indices.
    Dense rows come in index order, graph rows in the graph's (value) order."""
    d: np.ndarray
    i: np.ndarray
    graph: Any = X
    if not bool(issparse(X)):
        rows, cols = np.nonzero(graph <= radius)
        bounds = np.searchsorted(rows, np.arange(graph.shape[0] + 1))
        d, i = graph[rows, cols], cols.astype(np.int64)
    else:
        keep = graph.data <= radius
        bounds = np.concatenate(([0], np.cumsum(keep)))[graph.indptr]
        d, i = graph.data[keep], graph.indices[keep].astype(np.int64)
    b: list[int] = np.asarray(bounds).tolist()
    return [d[s:e] for s, e in zip(b, b[1:])], [i[s:e] for s, e in zip(b, b[1:])]
