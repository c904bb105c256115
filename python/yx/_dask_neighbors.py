"""scikit-learn's nearest-neighbour estimators on Dask, equal to the in-memory ones bit for bit.

    >>> import dask.array as da, yx.dask
    >>> X = da.random.random((4_000_000, 16), chunks=(1_000_000, 16)).astype("float32")
    >>> nn = yx.dask.NearestNeighbors(n_neighbors=10).fit(X)  # one prepared block per chunk
    >>> D, I = nn.kneighbors(X[:10_000].compute())             # NumPy in, NumPy out

`fit` prepares each row chunk of the fit points as a `yx.NearestNeighbors` of its own, in a task,
and persists them: the prepared blocks stay in the workers' memory (or the local scheduler's)
and every search reuses them. A search asks every block for its own best candidates (with
global row numbers) and merges them per query chunk; Dask queries give lazy results, one chunk
per query chunk, NumPy queries NumPy results.

Why the merge is the single estimator's answer: the single estimator takes the module's K best
(by the ranking value, then by row) and lists equal distances by row. Each block's list is its
own K best so listed, and the K best of all lie among the blocks' lists. A stable sort of the
lists in block order on the distance lists equal distances by row, as the single estimator
does, and where distances differ the ranking values are ordered like them. So only the K-th
place can be in doubt: which of equal distances make it, where equal distances can come from
different ranking values (the metrics with a root, "equal" in yx.dask's rules: two sums can
have one root). A query is searched again when equal distances stand at places K and K + 1
under those metrics, always under minkowski's power function ("all": the distances may not
order like the sums), and under any metric when a distance is NaN (a negative weight of
"seuclidean" ranks the sum, whose root is NaN). It is searched by a single estimator on its
candidates alone, in ascending row order, which makes the module's choice.

The defaults of "seuclidean"'s V and "mahalanobis"' VI are estimated from all fit points, as the
single estimator does: fit then reads the whole array once on the client (give V or VI for fit
points that do not fit in its memory).
"""

import operator
import types
from collections.abc import Sequence
from typing import Any, Optional, cast

import dask.array as da
import numpy as np
from dask.base import compute, persist
from dask.delayed import Delayed, delayed

from . import _metrics, _rules
from ._optional import import_optional


class _NeedsSklearn:
    """What the estimators derive from where scikit-learn is not installed: yx.dask itself
    works without it, and making an estimator says how to install it."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        cast(Any, import_optional)("sklearn", "sklearn")


# The in-memory estimators and their helpers, and the rule tables, called through Any whether
# or not they carry annotations.
_single: Any
try:
    from . import _neighbors as _single
except ImportError:
    _single = types.SimpleNamespace(
        NearestNeighbors=_NeedsSklearn, KNeighborsClassifier=_NeedsSklearn
    )
_table: Any = _rules

__all__ = ["NearestNeighbors", "KNeighborsClassifier"]

# The parameters of the blocks' own estimators: the searching ones of both estimators.
_SEARCH_PARAMS = ("n_neighbors", "algorithm", "leaf_size", "metric", "p", "metric_params", "n_jobs")

Block = tuple[Any, np.ndarray]  # a block's estimator and its fit points
Found = tuple[np.ndarray, np.ndarray]  # distances and 0-based int64 indices, one row a query
Lists = tuple[np.ndarray, np.ndarray]  # object arrays of distance and index lists


def _yd() -> Any:
    # yx.dask imports this module at its end; workers unpickling a task import this one first.
    from . import dask

    return dask


# ---------------------------------------------------------------------------------------------
# Tasks. Each runs on a worker; blocks and query chunks arrive as NumPy arrays.


def _fit_block(params: dict[str, Any], X: np.ndarray) -> Block:
    return _single.NearestNeighbors(**params).fit(X), X


def _block_rows(block: Block) -> int:
    return int(block[1].shape[0])


def _block_points(block: Block) -> np.ndarray:
    return block[1]


def _block_knn(block: Block, Q: np.ndarray, k: int, offset: int) -> Found:
    estimator, X = block
    D, I = estimator.kneighbors(Q, min(k, X.shape[0]))
    return D, I + offset


def _merge_knn(
    parts: list[Found], offsets: list[int], k: int, rule: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, list[np.ndarray]]:
    """The k best of the blocks' candidates of each query; the queries in doubt with their
    candidates (global rows, one query a row); per block, the sorted local rows of those."""
    D = np.concatenate([p[0] for p in parts], axis=1)
    I = np.concatenate([p[1] for p in parts], axis=1)
    order = np.argsort(D, axis=1, kind="stable")
    top = order[:, :k]
    Dm, Im = np.take_along_axis(D, top, 1), np.take_along_axis(I, top, 1)
    doubt = np.isnan(D).any(axis=1) | (rule == "all")
    if rule == "equal" and D.shape[1] > k:
        after = np.take_along_axis(D, order[:, k : k + 1], 1)[:, 0]
        doubt |= Dm[:, k - 1] == after
    queries = np.flatnonzero(doubt)
    rows = [np.unique(p[1][queries] - off) for p, off in zip(parts, offsets)]
    return Dm, Im, queries, I[queries], rows


def _take_rows(block: Block, merged: tuple[Any, ...], b: int) -> np.ndarray:
    rows: np.ndarray = merged[4][b]
    return np.asarray(block[1][rows])


def _rerank(
    merged: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, list[np.ndarray]],
    taken: list[np.ndarray],
    Q: np.ndarray,
    offsets: list[int],
    params: dict[str, Any],
    k: int,
) -> Found:
    """The queries in doubt searched by a single estimator on their own candidates."""
    Dm, Im, queries, candidates, rows = merged
    if queries.size == 0:
        return Dm, Im
    Dm, Im = Dm.copy(), Im.copy()
    XU = np.concatenate(taken, axis=0)
    rowsU = np.concatenate([r + off for r, off in zip(rows, offsets)])  # ascending
    for c, query in enumerate(queries):
        mine = np.sort(candidates[c])
        single = _single.NearestNeighbors(**params).fit(XU[np.searchsorted(rowsU, mine)])
        D, I = single.kneighbors(Q[query : query + 1], k)
        Dm[query], Im[query] = D[0], mine[I[0]]
    return Dm, Im


def _drop_self_k(found: Found, start: int) -> Found:
    D, I = _single._without_self_k(found[0], found[1] - start)
    return D, I + start


def _block_radius(
    block: Block, Q: np.ndarray, radius: float, offset: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A block's lists, packed (a count per query, the entries end to end), in row order."""
    dist, ind = block[0].radius_neighbors(Q, radius)
    counts = np.array([a.size for a in ind], np.int64)
    D = np.concatenate(list(dist)) if len(dist) else np.zeros(0)
    I = np.concatenate(list(ind)) + offset if len(ind) else np.zeros(0, np.int64)
    return counts, D, I


def _merge_radius(
    parts: list[tuple[np.ndarray, np.ndarray, np.ndarray]],
    start: Optional[int],
    sort_results: bool,
    dtype: np.dtype,
) -> Lists:
    """Each query's lists of the blocks end to end (block order is row order); without the
    query's own row when the queries are the fit points from row `start`."""
    counts = np.stack([p[0] for p in parts])  # (blocks, queries)
    D = [np.split(p[1].astype(dtype, copy=False), np.cumsum(p[0])[:-1]) for p in parts]
    I = [np.split(p[2], np.cumsum(p[0])[:-1]) for p in parts]
    dist, ind = [], []
    for q in range(counts.shape[1]):
        d = np.concatenate([Db[q] for Db in D])
        found = np.concatenate([Ib[q] for Ib in I])
        if start is not None:
            keep = found != start + q
            d, found = d[keep], found[keep]
        if sort_results:
            order = np.lexsort((found, d))
            d, found = d[order], found[order]
        dist.append(d)
        ind.append(found)
    return _single._object_array(dist), _single._object_array(ind)


def _vote(voter: "_Voter", found: Found, method: str) -> Any:
    return getattr(voter, method)(found)


# ---------------------------------------------------------------------------------------------
# The fitted blocks and the searches over them


def _dask_points(X: Any, name: str = "X") -> da.Array:
    """X as a Dask array of rows, its columns in one chunk."""
    if not isinstance(X, da.Array):
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"{name} must be a 2-D array with one point per row, not {X.ndim}-D")
        return cast(da.Array, da.from_array(X, chunks=("auto", -1), name=False))  # type: ignore[no-untyped-call]
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array with one point per row, not {X.ndim}-D")
    if any(np.isnan(c) for c in X.chunks[0]):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes()")
    return cast(da.Array, X.rechunk({1: -1}))  # type: ignore[no-untyped-call]


def _code(metric: Any) -> Optional[str]:
    try:
        return str(_table.metric_code(metric))
    except (TypeError, ValueError):  # the single estimator's fit says what is wrong
        return None


def _whole_data_params(metric: Any, metric_params: Any, X: np.ndarray) -> dict[str, Any]:
    """The default V ("seuclidean") or VI ("mahalanobis"), estimated from all fit points as
    yx._metrics does, so that every block and every re-ranking weighs like the single fit."""
    X64 = np.asarray(X, dtype=np.float64)
    if _code(metric) == "seu" and metric_params.get("V") is None:
        return {"V": _metrics._variances(None, X64.shape[1], X64)}
    if _code(metric) == "mah" and metric_params.get("VI") is None and X64.shape[0] > X64.shape[1]:
        return {"VI": np.linalg.inv(np.atleast_2d(np.cov(X64.T))).T}
    return {}


def _needs_whole_data(metric: Any, metric_params: Any) -> bool:
    if not isinstance(metric_params, (dict, type(None))):
        return False
    params = metric_params or {}
    code = _code(metric)
    return (code == "seu" and params.get("V") is None) or (
        code == "mah" and params.get("VI") is None
    )


class _Blocks:
    """The persisted blocks of the fit points and the searches over them."""

    def __init__(self, estimator: Any, X: Any) -> None:
        X = _dask_points(X)
        params = {name: getattr(estimator, name) for name in _SEARCH_PARAMS}
        # The single estimator checks the parameters and reads the fit points as it would;
        # one row is enough unless a metric default is estimated from all of them.
        whole = _needs_whole_data(estimator.metric, estimator.metric_params)
        sample = np.asarray(X if whole else X[:1])
        self.template = _single.NearestNeighbors(**params).fit(sample)
        given = dict(estimator.metric_params or {})
        self.defaults = _whole_data_params(estimator.metric, given, sample) if whole else {}
        # The blocks and the re-rankings take the metric as resolved here: the estimated
        # defaults, and metric_params' "p" without the keyword it outweighs (warned of above).
        params["metric_params"] = {**given, **self.defaults} or estimator.metric_params
        if "p" in given:
            params["p"] = None
        self.params = params
        self.n_features = int(X.shape[1])
        self.dtype = X.dtype
        sizes = [int(c) for c in X.chunks[0]]
        chunks = [c for c, n in zip(X.to_delayed().ravel(), sizes) if n]
        fitted = [delayed(_fit_block, pure=True)(params, c) for c in chunks]
        self.blocks: list[Delayed] = list(persist(*fitted))  # type: ignore[no-untyped-call]
        # Every block's fit checks its points; the errors come back here.
        sizes_ = compute(*map(delayed(_block_rows), self.blocks))  # type: ignore[no-untyped-call]
        self.sizes = [int(n) for n in sizes_]
        self.offsets = [int(o) for o in np.cumsum([0] + self.sizes[:-1])]
        self.n_samples = int(sum(self.sizes))
        metric = self.module_metric()
        self.rule = _yd()._knn_rule(_table.module_metric(metric.code), metric.arg)[0]

    def module_metric(self) -> Any:
        t = self.template
        return _metrics.module_metric(
            t.effective_metric_,
            dtype=np.float64,
            d=self.n_features,
            **{**t.effective_metric_params_, **self.defaults},
        )

    def queries(self, X: Any) -> tuple[list[Any], list[int], Optional[list[int]], bool, Any]:
        """The query chunks (Delayed), their sizes, their first fit rows when the queries are
        the fit points (X=None), whether the results stay lazy, the working dtype."""
        if X is None:
            points = [delayed(_block_points)(b) for b in self.blocks]
            return points, self.sizes, self.offsets, False, self.template_dtype(self.dtype)
        lazy = isinstance(X, da.Array)
        if lazy:
            X = _dask_points(X)
            if X.shape[1] != self.n_features:  # as the blocks would refuse it, but now
                self.template.kneighbors(np.zeros((1, X.shape[1])), 1)
            chunks = list(X.to_delayed().ravel())
            return chunks, [int(c) for c in X.chunks[0]], None, True, self.template_dtype(X.dtype)
        Q = np.asarray(X)
        dtype = self.template_dtype(self.dtype, Q.dtype)
        return [delayed(Q, pure=True)], [Q.shape[0] if Q.ndim else 0], None, False, dtype

    @staticmethod
    def template_dtype(*dtypes: Any) -> np.dtype:
        return _metrics.working_dtype(*(np.empty(0, d) for d in dtypes))

    def knn(self, Q: Any, k: int) -> Delayed:
        parts = [
            delayed(_block_knn, pure=True)(b, Q, k, off)
            for b, off in zip(self.blocks, self.offsets)
        ]
        merged = delayed(_merge_knn, pure=True)(parts, self.offsets, k, self.rule)
        taken = [delayed(_take_rows, pure=True)(b, merged, i) for i, b in enumerate(self.blocks)]
        found: Delayed = delayed(_rerank, pure=True)(merged, taken, Q, self.offsets, self.params, k)
        return found

    def radius(self, Q: Any, radius: float, start: Optional[int], sort: bool, dtype: Any) -> Any:
        parts = [
            delayed(_block_radius, pure=True)(b, Q, radius, off)
            for b, off in zip(self.blocks, self.offsets)
        ]
        return delayed(_merge_radius, pure=True)(parts, start, sort, dtype)


def _gather(
    results: list[Delayed], shapes: Sequence[tuple[int, ...]], dtypes: Sequence[Any], lazy: bool
) -> list[Any]:
    """The outputs of the chunks' results (each a tuple of one piece per output), each output
    one array: lazy Dask arrays, or NumPy ones computed together."""
    if not lazy:
        computed = compute(*results)  # type: ignore[no-untyped-call]
        return [np.concatenate([c[i] for c in computed]) for i in range(len(dtypes))]
    return [
        da.concatenate(  # type: ignore[no-untyped-call]
            [
                da.from_delayed(  # type: ignore[no-untyped-call]
                    delayed(operator.getitem)(r, i), shape=s, dtype=dtype
                )
                for r, s in zip(results, shapes)
            ]
        )
        for i, dtype in enumerate(dtypes)
    ]


class _DaskNeighbors:
    """The fit and the K nearest search that both estimators share."""

    _blocks: _Blocks
    n_neighbors: Any

    def _fit_blocks(self, X: Any) -> None:
        self._blocks = blocks = _Blocks(self, X)
        self.effective_metric_ = blocks.template.effective_metric_
        self.effective_metric_params_ = blocks.template.effective_metric_params_
        self.n_features_in_ = blocks.n_features
        self.n_samples_fit_ = blocks.n_samples

    def _check_fitted(self) -> None:
        _single.check_is_fitted(self, "_blocks")

    def _found(self, X: Any, n_neighbors: Any) -> tuple[Any, Any, bool]:
        """kneighbors' (D, I), each lazy or NumPy, and whether lazy."""
        self._check_fitted()
        blocks = self._blocks
        k = _single._check_int(
            self.n_neighbors if n_neighbors is None else n_neighbors, "n_neighbors", 1
        )
        chunks, sizes, starts, lazy, dtype = blocks.queries(X)
        n_fit = blocks.n_samples
        if k + (X is None) > n_fit:
            rule = "n_neighbors < n_samples_fit" if X is None else "n_neighbors <= n_samples_fit"
            raise ValueError(
                f"Expected {rule}, but n_neighbors = {k}, n_samples_fit = {n_fit}, "
                f"n_samples = {sum(sizes)}"
            )
        found = [blocks.knn(Q, k + (X is None)) for Q in chunks]
        if starts is not None:
            found = [delayed(_drop_self_k)(f, s) for f, s in zip(found, starts)]
        shapes = [(n, k) for n in sizes]
        D, I = _gather(found, shapes, (dtype, np.int64), lazy)
        return D, I, lazy

    def kneighbors(
        self, X: Any = None, n_neighbors: Optional[int] = None, return_distance: bool = True
    ) -> Any:
        """The K nearest fit points of each query, as the in-memory estimator's.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_queries, n_features), default=None
            The query points. None: the fit points, each one not counted as its own neighbour.
        n_neighbors : int, default=None
            The number of neighbours; None for the estimator's n_neighbors.
        return_distance : bool, default=True
            Whether to return the distances too.

        Returns
        -------
        neigh_dist : ndarray or dask.array.Array of shape (n_queries, n_neighbors)
            Lazy for Dask queries. Only with return_distance=True.
        neigh_ind : ndarray or dask.array.Array of shape (n_queries, n_neighbors)
            The 0-based int64 indices.
        """
        D, I, _ = self._found(X, n_neighbors)
        return (D, I) if return_distance else I


class NearestNeighbors(_DaskNeighbors, _single.NearestNeighbors):  # type: ignore[misc]
    """`yx.NearestNeighbors` on Dask: the fit points held in blocks by the workers.

    The parameters, attributes, methods and results are those of `yx.NearestNeighbors`, bit for
    bit; `fit` takes a Dask array (its row chunks are the blocks) or anything `yx.NearestNeighbors`
    takes, and the searches take NumPy or Dask queries: Dask queries give lazy Dask results (one
    chunk per query chunk), NumPy queries NumPy results.

    Parameters
    ----------
    n_neighbors, radius, algorithm, leaf_size, metric, p, metric_params, n_jobs
        As for `yx.NearestNeighbors`.

    Examples
    --------
    >>> import dask.array as da, numpy as np, yx.dask
    >>> X = da.from_array(np.array([[0.], [1.], [2.], [3.]]), chunks=2)
    >>> nn = yx.dask.NearestNeighbors(n_neighbors=2).fit(X)
    >>> nn.kneighbors([[1.2]])
    (array([[0.2, 0.8]]), array([[1, 2]]))
    """

    def fit(self, X: Any, y: Any = None) -> "NearestNeighbors":
        """Prepare the fit points, one block per row chunk, and keep them on the workers.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_samples, n_features)
            The points, one per row; numeric, finite, dense.
        y : None
            Ignored.

        Returns
        -------
        self : NearestNeighbors

        Raises
        ------
        ValueError, TypeError
            What `yx.NearestNeighbors.fit` raises.
        """
        if self.radius is not None:
            _single._check_radius(self.radius)
        self._fit_blocks(X)
        return self

    def radius_neighbors(
        self,
        X: Any = None,
        radius: Optional[float] = None,
        return_distance: bool = True,
        sort_results: bool = False,
    ) -> Any:
        """The fit points within a radius of each query, as `yx.NearestNeighbors.radius_neighbors`.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_queries, n_features), default=None
            The query points. None: the fit points, each one not counted as its own neighbour.
        radius : float, default=None
            The radius; None for the estimator's.
        return_distance : bool, default=True
            Whether to return the distances too.
        sort_results : bool, default=False
            False: each list in index order. True: by distance, equal ones by index.

        Returns
        -------
        neigh_dist : ndarray or dask.array.Array of shape (n_queries,), of arrays
            Lazy (object dtype) for Dask queries. Only with return_distance=True.
        neigh_ind : ndarray or dask.array.Array of shape (n_queries,), of arrays
        """
        self._check_fitted()
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True.")
        r = _single._check_radius(self.radius if radius is None else radius)
        blocks = self._blocks
        chunks, sizes, starts, lazy, dtype = blocks.queries(X)
        starts_: list[Optional[int]] = list(starts) if starts is not None else [None] * len(sizes)
        lists = [blocks.radius(Q, r, s, sort_results, dtype) for Q, s in zip(chunks, starts_)]
        shapes = [(n,) for n in sizes]
        dist, ind = _gather(lists, shapes, (object, object), lazy)
        return (dist, ind) if return_distance else ind


class _Voter(_single.KNeighborsClassifier):  # type: ignore[misc]
    """The single classifier's vote over neighbours found elsewhere: its kneighbors hands back
    the (D, I) it is given."""

    def kneighbors(
        self, X: Any = None, n_neighbors: Optional[int] = None, return_distance: bool = True
    ) -> Any:
        return X


class KNeighborsClassifier(_DaskNeighbors, _single.KNeighborsClassifier):  # type: ignore[misc]
    """`yx.KNeighborsClassifier` on Dask: the fit points held in blocks by the workers.

    The parameters, attributes, methods and results are those of `yx.KNeighborsClassifier`,
    bit for bit; `fit` takes a Dask array of points (its row chunks are the blocks) and the
    labels (NumPy or Dask, read on the client), and `predict` / `predict_proba` take NumPy or
    Dask queries: lazy results for Dask queries, NumPy for NumPy.

    Parameters
    ----------
    n_neighbors, weights, algorithm, leaf_size, p, metric, metric_params, n_jobs
        As for `yx.KNeighborsClassifier`.

    Examples
    --------
    >>> import dask.array as da, numpy as np, yx.dask
    >>> X = da.from_array(np.array([[0.], [1.], [2.], [3.]]), chunks=2)
    >>> clf = yx.dask.KNeighborsClassifier(n_neighbors=3).fit(X, [0, 0, 1, 1])
    >>> clf.predict([[1.1]])
    array([0])
    """

    def fit(self, X: Any, y: Any) -> "KNeighborsClassifier":
        """Prepare the fit points, one block per row chunk, keep them on the workers, and
        read the labels.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_samples, n_features)
            The points, one per row; numeric, finite, dense.
        y : array_like or dask.array.Array of shape (n_samples,) or (n_samples, n_outputs)
            The class labels.

        Returns
        -------
        self : KNeighborsClassifier

        Raises
        ------
        ValueError, TypeError
            What `yx.KNeighborsClassifier.fit` raises.
        """
        self._fit_blocks(X)
        # The single classifier reads the labels (its checks, warnings and classes), on
        # stand-in points: the votes never look at them.
        y = np.asarray(y)
        n = y.shape[0] if y.ndim else 1
        if n != self.n_samples_fit_:
            raise ValueError(
                f"Found input variables with inconsistent numbers of samples: "
                f"[{self.n_samples_fit_}, {n}]"
            )
        voter = _Voter(weights=self.weights, metric="cityblock")
        self._voter = voter.fit(np.zeros((n, 1), np.float32), y)
        self.classes_ = voter.classes_
        self.outputs_2d_ = voter.outputs_2d_
        return self

    def _votes_of(self, X: Any, method: str) -> Any:
        D, I, lazy = self._found(X, None)
        if not lazy:
            return getattr(self._voter, method)((D, I))
        voter = delayed(self._voter, pure=True)
        none = np.zeros((0, I.shape[1]), D.dtype), np.zeros((0, I.shape[1]), np.int64)
        meta = getattr(self._voter, method)(none)
        out = []
        for Db, Ib in zip(D.to_delayed().ravel(), I.to_delayed().ravel()):
            out.append(delayed(_vote, pure=True)(voter, (Db, Ib), method))
        sizes = D.chunks[0]
        metas = meta if isinstance(meta, list) else [meta]
        arrays = []
        for i, m in enumerate(metas):
            pieces = [delayed(operator.getitem)(o, i) for o in out] if len(metas) > 1 else out
            arrays.append(
                da.concatenate(  # type: ignore[no-untyped-call]
                    [
                        da.from_delayed(  # type: ignore[no-untyped-call]
                            p, shape=(n,) + m.shape[1:], dtype=m.dtype
                        )
                        for p, n in zip(pieces, sizes)
                    ]
                )
            )
        return arrays if isinstance(meta, list) else arrays[0]

    def predict(self, X: Any) -> Any:
        """The class of each query, as `yx.KNeighborsClassifier.predict`.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_queries, n_features)
            The queries.

        Returns
        -------
        ndarray or dask.array.Array
            The classes: lazy for Dask queries.
        """
        return self._votes_of(X, "predict")

    def predict_proba(self, X: Any) -> Any:
        """The share of (weighted) votes of each class, as
        `yx.KNeighborsClassifier.predict_proba`.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_queries, n_features)
            The queries.

        Returns
        -------
        ndarray or dask.array.Array, or a list of them (one per output)
            The probabilities: lazy for Dask queries.
        """
        return self._votes_of(X, "predict_proba")
