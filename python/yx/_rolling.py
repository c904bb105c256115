"""Rolling median and median absolute deviation with pandas-, scipy- and bottleneck-style
arguments, on rollmid (being written)."""

__all__ = ["rolling_median", "rolling_mad", "move_median"]


def rolling_median(x, window, axis=-1, *, align="center", nan_policy="propagate", pad="shrink",
                   workers=1):
    raise NotImplementedError("yx.rolling_median is not written yet")


def rolling_mad(x, window, axis=-1, *, align="center", nan_policy="propagate", pad="shrink",
                workers=1, scale=1.0):
    raise NotImplementedError("yx.rolling_mad is not written yet")


def move_median(a, window, min_count=None, axis=-1):
    raise NotImplementedError("yx.move_median is not written yet")
