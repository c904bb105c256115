"""scipy.spatial.distance.cdist on proxima (being written)."""

__all__ = ["cdist"]


def cdist(XA, XB, metric="euclidean", *, out=None, p=None, w=None, V=None, VI=None):
    raise NotImplementedError("yx.cdist is not written yet")
