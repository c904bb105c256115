"""scikit-learn's other brute-force neighbour estimators, on the searches of yx._neighbors.

`KNeighborsRegressor`, `RadiusNeighborsClassifier`, `RadiusNeighborsRegressor`,
`KNeighborsTransformer` and `RadiusNeighborsTransformer` take the parameters, methods, layouts
and exceptions of scikit-learn's estimators of the same names, and do their arithmetic on the
neighbours in scikit-learn's order of operations.
"""

import warnings
from typing import Any

import numpy as np
from sklearn.base import (
    ClassifierMixin,
    ClassNamePrefixFeaturesOutMixin,
    MultiOutputMixin,
    RegressorMixin,
    TransformerMixin,
)
from sklearn.utils.validation import check_is_fitted

from ._neighbors import (
    _check_mode,
    _check_weights,
    _fit_classes,
    _KNeighbors,
    _neighbor_weights,
    _RadiusNeighbors,
)

__all__ = [
    "KNeighborsRegressor",
    "RadiusNeighborsClassifier",
    "RadiusNeighborsRegressor",
    "KNeighborsTransformer",
    "RadiusNeighborsTransformer",
]


def _as_columns(y: np.ndarray) -> np.ndarray:
    return y.reshape((-1, 1)) if y.ndim == 1 else y


class KNeighborsRegressor(RegressorMixin, MultiOutputMixin, _KNeighbors):  # type: ignore[misc]
    """The mean target of the K nearest neighbours on proxima: scikit-learn's
    KNeighborsRegressor, by brute force.

    Parameters
    ----------
    n_neighbors : int, default=5
        The number of neighbours averaged.
    weights : {"uniform", "distance"}, callable or None, default="uniform"
        As for `KNeighborsClassifier`.
    algorithm, leaf_size, p, metric, metric_params, n_jobs
        As for `NearestNeighbors`; metric="precomputed" as for `KNeighborsTransformer`.

    Attributes
    ----------
    effective_metric_, effective_metric_params_, n_features_in_, feature_names_in_, n_samples_fit_
        As for `NearestNeighbors`.

    Examples
    --------
    >>> import numpy as np, yx
    >>> reg = yx.KNeighborsRegressor(n_neighbors=2).fit([[0.], [1.], [2.], [3.]], [0, 0, 1, 1])
    >>> reg.predict([[1.5]])
    array([0.5])
    """

    def __init__(
        self,
        n_neighbors: int = 5,
        *,
        weights: Any = "uniform",
        algorithm: str = "auto",
        leaf_size: int = 30,
        p: Any = 2,
        metric: str = "minkowski",
        metric_params: Any = None,
        n_jobs: Any = None,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.weights = weights
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.p = p
        self.metric = metric
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any) -> "KNeighborsRegressor":
        """Keep the fit points, prepared once for the metric, and their targets.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or (n_samples, n_samples) distances
            The points, one per row; numeric, finite, dense (a sparse graph when precomputed).
        y : array_like of shape (n_samples,) or (n_samples, n_outputs)
            The targets.

        Returns
        -------
        self : KNeighborsRegressor
        """
        X, y = self._fit_input(X, y, supervised=True)
        _check_weights(self.weights)
        self._y = y
        return self._fit(X)  # type: ignore[no-any-return]

    def predict(self, X: Any) -> np.ndarray:
        """The (weighted) mean target of each query's neighbours.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the fit points, each one not its own neighbour.

        Returns
        -------
        y : ndarray of shape (n_queries,) or (n_queries, n_outputs)
            The predictions.
        """
        check_is_fitted(self)
        if self.weights in (None, "uniform"):
            D, I = None, self.kneighbors(X, return_distance=False)
        else:
            D, I = self.kneighbors(X)
        W = _neighbor_weights(D, self.weights)
        y = _as_columns(self._y)
        if W is None:
            y_pred = np.mean(y[I], axis=1)
        else:
            y_pred = np.empty((I.shape[0], y.shape[1]), dtype=np.float64)
            denom = np.sum(W, axis=1)
            for j in range(y.shape[1]):
                y_pred[:, j] = np.sum(y[I, j] * W, axis=1) / denom
        out: np.ndarray = y_pred.ravel() if self._y.ndim == 1 else y_pred
        return out


class RadiusNeighborsRegressor(RegressorMixin, MultiOutputMixin, _RadiusNeighbors):  # type: ignore[misc]
    """The mean target of the neighbours within a radius on proxima: scikit-learn's
    RadiusNeighborsRegressor, by brute force.

    Parameters
    ----------
    radius : float, default=1.0
        The radius of the neighbourhoods (points at that distance are included).
    weights : {"uniform", "distance"}, callable or None, default="uniform"
        As for `KNeighborsClassifier`; a callable receives an object array of each query's
        distances, as in scikit-learn.
    algorithm, leaf_size, p, metric, metric_params, n_jobs
        As for `KNeighborsRegressor`.

    Attributes
    ----------
    effective_metric_, effective_metric_params_, n_features_in_, feature_names_in_, n_samples_fit_
        As for `NearestNeighbors`.

    Notes
    -----
    A query without neighbours is predicted NaN, with scikit-learn's warning (also for
    integer targets, where scikit-learn's NaN turns into an arbitrary integer).

    Examples
    --------
    >>> import numpy as np, yx
    >>> reg = yx.RadiusNeighborsRegressor(radius=1.0).fit([[0.], [1.], [5.]], [0., 1., 9.])
    >>> reg.predict([[0.5], [5.]])
    array([0.5, 9. ])
    """

    def __init__(
        self,
        radius: float = 1.0,
        *,
        weights: Any = "uniform",
        algorithm: str = "auto",
        leaf_size: int = 30,
        p: Any = 2,
        metric: str = "minkowski",
        metric_params: Any = None,
        n_jobs: Any = None,
    ) -> None:
        self.radius = radius
        self.weights = weights
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.p = p
        self.metric = metric
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any) -> "RadiusNeighborsRegressor":
        """Keep the fit points, prepared once for the metric, and their targets.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or (n_samples, n_samples) distances
            The points, one per row; numeric, finite, dense (a sparse graph when precomputed).
        y : array_like of shape (n_samples,) or (n_samples, n_outputs)
            The targets.

        Returns
        -------
        self : RadiusNeighborsRegressor
        """
        X, y = self._fit_input(X, y, supervised=True)
        _check_weights(self.weights)
        self._y = y
        return self._fit(X)  # type: ignore[no-any-return]

    def predict(self, X: Any) -> np.ndarray:
        """The (weighted) mean target of each query's neighbours within the radius.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the fit points, each one not its own neighbour.

        Returns
        -------
        y : ndarray of shape (n_queries,) or (n_queries, n_outputs)
            The predictions; NaN for a query without neighbours.
        """
        check_is_fitted(self)
        dist, ind = self.radius_neighbors(X)
        W = _neighbor_weights(dist, self.weights)
        y = _as_columns(self._y)
        empty = np.full(y.shape[1], np.nan, y.dtype if y.dtype.kind == "f" else np.float64)
        if W is None:
            rows = [np.mean(y[i, :], axis=0) if len(i) else empty for i in ind]
        else:
            rows = [
                np.average(y[i, :], axis=0, weights=W[q]) if len(i) else empty
                for q, i in enumerate(ind)
            ]
        y_pred: np.ndarray = np.array(rows)
        if np.any(np.isnan(y_pred)):
            warnings.warn(
                "One or more samples have no neighbors within specified radius; predicting NaN.",
                stacklevel=2,
            )
        return y_pred.ravel() if self._y.ndim == 1 else y_pred


def _is_arraylike(x: Any) -> bool:
    return not isinstance(x, str) and (
        hasattr(x, "__len__") or hasattr(x, "shape") or hasattr(x, "__array__")
    )


class RadiusNeighborsClassifier(ClassifierMixin, MultiOutputMixin, _RadiusNeighbors):  # type: ignore[misc]
    """A vote of the neighbours within a radius on proxima: scikit-learn's
    RadiusNeighborsClassifier, by brute force.

    Parameters
    ----------
    radius : float, default=1.0
        The radius of the neighbourhoods (points at that distance are included).
    weights : {"uniform", "distance"}, callable or None, default="uniform"
        As for `RadiusNeighborsRegressor`.
    algorithm, leaf_size, p, metric
        As for `KNeighborsRegressor`.
    outlier_label : {manual label, "most_frequent"}, default=None
        The label of a query without neighbours: None raises a ValueError for such a query,
        "most_frequent" takes the most frequent class of the fit targets, a label (or one per
        output) is given as is; a label that is not a class gets every class probability 0,
        with scikit-learn's warning.
    metric_params, n_jobs
        As for `KNeighborsRegressor`.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,), or a list of them (one per output)
        The class labels.
    outputs_2d_ : bool
        Whether y had several outputs.
    outlier_label_ : list or None
        The outlier label of each output.
    effective_metric_, effective_metric_params_, n_features_in_, feature_names_in_, n_samples_fit_
        As for `NearestNeighbors`.

    Examples
    --------
    >>> import numpy as np, yx
    >>> clf = yx.RadiusNeighborsClassifier(radius=1.5, outlier_label="most_frequent")
    >>> clf = clf.fit([[0.], [1.], [2.], [9.]], ["a", "a", "b", "b"])
    >>> clf.predict([[0.5], [9.], [20.]])
    array(['a', 'b', 'a'], dtype='<U1')
    """

    def __init__(
        self,
        radius: float = 1.0,
        *,
        weights: Any = "uniform",
        algorithm: str = "auto",
        leaf_size: int = 30,
        p: Any = 2,
        metric: str = "minkowski",
        outlier_label: Any = None,
        metric_params: Any = None,
        n_jobs: Any = None,
    ) -> None:
        self.radius = radius
        self.weights = weights
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.p = p
        self.metric = metric
        self.outlier_label = outlier_label
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def _outputs(self) -> list[np.ndarray]:
        return list(self.classes_) if self.outputs_2d_ else [self.classes_]

    def fit(self, X: Any, y: Any) -> "RadiusNeighborsClassifier":
        """Keep the fit points, prepared once for the metric, their classes and the outlier
        label of each output.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or (n_samples, n_samples) distances
            The points, one per row; numeric, finite, dense (a sparse graph when precomputed).
        y : array_like of shape (n_samples,) or (n_samples, n_outputs)
            The class labels.

        Returns
        -------
        self : RadiusNeighborsClassifier

        Raises
        ------
        ValueError
            What `KNeighborsClassifier.fit` refuses, or outlier labels of another number than
            the outputs.
        TypeError
            An outlier label that is not a scalar, or not of the classes' dtype.
        """
        X, y = self._fit_input(X, y, supervised=True)
        _check_weights(self.weights)
        _fit_classes(self, y)
        self._fit(X)
        outputs = self._outputs()
        label = self.outlier_label
        if label is None:
            self.outlier_label_ = None
            return self
        if isinstance(label, str) and label == "most_frequent":
            self.outlier_label_ = [
                c[np.bincount(self._y[:, k]).argmax()] for k, c in enumerate(outputs)
            ]
            return self
        if _is_arraylike(label):
            if len(label) != len(outputs):
                raise ValueError(
                    f"The length of outlier_label: {label} is inconsistent with the "
                    f"output length: {len(outputs)}"
                )
            labels = list(label)
        else:
            labels = [label] * len(outputs)
        for classes, one in zip(outputs, labels):
            if _is_arraylike(one):
                raise TypeError(
                    f"The outlier_label of classes {classes} is supposed to be a scalar, got {one}."
                )
            if np.append(classes, one).dtype != classes.dtype:
                raise TypeError(
                    f"The dtype of outlier_label {one} is inconsistent with classes {classes} in y."
                )
        self.outlier_label_ = labels
        return self

    def predict_proba(self, X: Any) -> Any:
        """The share of (weighted) votes of each class; an outlier's probability 1 for its
        outlier label.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the fit points, each one not voting for itself.

        Returns
        -------
        p : ndarray of shape (n_queries, n_classes), or a list of them (one per output)
            The probabilities, classes in the order of `classes_`.

        Raises
        ------
        ValueError
            A query without neighbours when outlier_label is None.
        """
        check_is_fitted(self)
        dist, ind = self.radius_neighbors(X)
        outliers = np.flatnonzero([len(i) == 0 for i in ind])
        inliers = np.flatnonzero([len(i) > 0 for i in ind])
        if self.outlier_label_ is None and outliers.size > 0:
            raise ValueError(
                f"No neighbors found for test samples {outliers!r}, you can try using larger "
                "radius, giving a label for outliers, or considering removing them from your "
                "dataset."
            )
        W = _neighbor_weights(dist, self.weights)
        outlier_labels: Any = self.outlier_label_
        probabilities = []
        for k, classes in enumerate(self._outputs()):
            proba = np.zeros((len(ind), classes.size))
            for q in inliers:
                labels = self._y[ind[q], k]
                weights = None if W is None else W[q]
                proba[q] = np.bincount(labels, weights, minlength=classes.size)
            if outliers.size > 0:
                at = np.flatnonzero(classes == outlier_labels[k])
                if at.size == 1:
                    proba[outliers, at[0]] = 1.0
                else:
                    warnings.warn(
                        f"Outlier label {outlier_labels[k]} is not in training classes. "
                        "All class probabilities of outliers will be assigned with 0.",
                        stacklevel=2,
                    )
            normalizer = proba.sum(axis=1)[:, np.newaxis]
            normalizer[normalizer == 0.0] = 1.0
            proba /= normalizer
            probabilities.append(proba)
        return probabilities if self.outputs_2d_ else probabilities[0]

    def predict(self, X: Any) -> np.ndarray:
        """The class of each query: the one with the most (weighted) votes, the first class
        at equal votes; the outlier label for a query whose every probability is 0.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the fit points, each one not voting for itself.

        Returns
        -------
        y : ndarray of shape (n_queries,) or (n_queries, n_outputs)
            The predicted labels.
        """
        probs = self.predict_proba(X)
        outputs = self._outputs()
        if not self.outputs_2d_:
            probs = [probs]
        outlier_labels: Any = self.outlier_label_
        y_pred = np.empty((probs[0].shape[0], len(outputs)), dtype=outputs[0].dtype)
        for k, (prob, classes) in enumerate(zip(probs, outputs)):
            y_pred[:, k] = classes.take(prob.argmax(axis=1))
            zero = np.flatnonzero((prob == 0).all(axis=1))
            if zero.size:
                y_pred[zero, k] = outlier_labels[k]
        out: np.ndarray = y_pred.ravel() if not self.outputs_2d_ else y_pred
        return out

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags


class _GraphTransformer(ClassNamePrefixFeaturesOutMixin, TransformerMixin):  # type: ignore[misc]
    """What both transformers are to scikit-learn: transformers whose output features are the
    fit samples."""


class KNeighborsTransformer(_GraphTransformer, _KNeighbors):
    """The graph of the K nearest neighbours on proxima: scikit-learn's KNeighborsTransformer,
    by brute force, for estimators that take precomputed sparse distances (TSNE, Isomap,
    DBSCAN, SpectralClustering...).

    Parameters
    ----------
    mode : {"distance", "connectivity"}, default="distance"
        The entries: the distances, or ones.
    n_neighbors : int, default=5
        The number of neighbours of each sample. With mode="distance" each row holds
        n_neighbors + 1 entries, the sample itself (at distance 0) among them, as in
        scikit-learn.
    algorithm, leaf_size, metric, p, metric_params, n_jobs
        As for `NearestNeighbors`; metric may also be "precomputed": X is then a square matrix
        of distances, or a sparse graph of them, and queries are (n_queries, n_samples_fit)
        distances.

    Attributes
    ----------
    effective_metric_, effective_metric_params_, n_features_in_, feature_names_in_, n_samples_fit_
        As for `NearestNeighbors`.

    Examples
    --------
    >>> import numpy as np, yx
    >>> X = np.array([[0.], [1.], [3.]])
    >>> yx.KNeighborsTransformer(n_neighbors=1).fit_transform(X).toarray()
    array([[0., 1., 0.],
           [1., 0., 0.],
           [0., 2., 0.]])
    """

    def __init__(
        self,
        *,
        mode: str = "distance",
        n_neighbors: int = 5,
        algorithm: str = "auto",
        leaf_size: int = 30,
        metric: str = "minkowski",
        p: Any = 2,
        metric_params: Any = None,
        n_jobs: Any = None,
    ) -> None:
        self.mode = mode
        self.n_neighbors = n_neighbors
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.metric = metric
        self.p = p
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any = None) -> "KNeighborsTransformer":
        """Keep the fit points, prepared once for the metric.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or (n_samples, n_samples) distances
            The points, one per row.
        y : None
            Ignored.

        Returns
        -------
        self : KNeighborsTransformer
        """
        _check_mode(self.mode)
        self._fit(self._fit_input(X)[0])
        self._n_features_out = self.n_samples_fit_
        return self

    def transform(self, X: Any) -> Any:
        """The graph of each sample's neighbours among the fit points.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features)
            The samples.

        Returns
        -------
        Xt : sparse matrix of shape (n_queries, n_samples_fit)
            CSR, each row's entries by distance, equal ones by index.
        """
        check_is_fitted(self)
        add_one = self.mode == "distance"
        return self.kneighbors_graph(X, mode=self.mode, n_neighbors=self.n_neighbors + add_one)

    def fit_transform(self, X: Any, y: Any = None) -> Any:
        """`fit` then `transform` of the same samples (each one its own first neighbour).

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The samples.
        y : None
            Ignored.

        Returns
        -------
        Xt : sparse matrix of shape (n_samples, n_samples)
        """
        return self.fit(X).transform(X)


class RadiusNeighborsTransformer(_GraphTransformer, _RadiusNeighbors):
    """The graph of the neighbours within a radius on proxima: scikit-learn's
    RadiusNeighborsTransformer, by brute force.

    Parameters
    ----------
    mode : {"distance", "connectivity"}, default="distance"
        The entries: the distances, or ones.
    radius : float, default=1.0
        The radius of the neighbourhoods; each sample is its own neighbour at distance 0.
    algorithm, leaf_size, metric, p, metric_params, n_jobs
        As for `KNeighborsTransformer`.

    Attributes
    ----------
    effective_metric_, effective_metric_params_, n_features_in_, feature_names_in_, n_samples_fit_
        As for `NearestNeighbors`.

    Examples
    --------
    >>> import numpy as np, yx
    >>> X = np.array([[0.], [1.], [3.]])
    >>> yx.RadiusNeighborsTransformer(radius=1.5).fit_transform(X).toarray()
    array([[0., 1., 0.],
           [1., 0., 0.],
           [0., 0., 0.]])
    """

    def __init__(
        self,
        *,
        mode: str = "distance",
        radius: float = 1.0,
        algorithm: str = "auto",
        leaf_size: int = 30,
        metric: str = "minkowski",
        p: Any = 2,
        metric_params: Any = None,
        n_jobs: Any = None,
    ) -> None:
        self.mode = mode
        self.radius = radius
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.metric = metric
        self.p = p
        self.metric_params = metric_params
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: Any = None) -> "RadiusNeighborsTransformer":
        """Keep the fit points, prepared once for the metric.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or (n_samples, n_samples) distances
            The points, one per row.
        y : None
            Ignored.

        Returns
        -------
        self : RadiusNeighborsTransformer
        """
        _check_mode(self.mode)
        self._fit(self._fit_input(X)[0])
        self._n_features_out = self.n_samples_fit_
        return self

    def transform(self, X: Any) -> Any:
        """The graph of each sample's neighbours within the radius among the fit points.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features)
            The samples.

        Returns
        -------
        Xt : sparse matrix of shape (n_queries, n_samples_fit)
            CSR, each row's entries by distance, equal ones by index.
        """
        check_is_fitted(self)
        return self.radius_neighbors_graph(X, mode=self.mode, sort_results=True)

    def fit_transform(self, X: Any, y: Any = None) -> Any:
        """`fit` then `transform` of the same samples (each one its own neighbour).

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The samples.
        y : None
            Ignored.

        Returns
        -------
        Xt : sparse matrix of shape (n_samples, n_samples)
        """
        return self.fit(X).transform(X)
