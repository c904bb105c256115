"""scikit-learn estimators on proxima (being written)."""

__all__ = ["NearestNeighbors", "KNeighborsClassifier"]


class NearestNeighbors:
    def __init__(self, *args, **kwargs):
        raise NotImplementedError("yx.NearestNeighbors is not written yet")


class KNeighborsClassifier:
    def __init__(self, *args, **kwargs):
        raise NotImplementedError("yx.KNeighborsClassifier is not written yet")
