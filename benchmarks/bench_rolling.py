"""yx.rolling_median and yx.rolling_mad on a long signal with gaps, short and long windows."""

import numpy as np

import yx


class Rolling:
    params = ([100_000, 1_000_000], [11, 501], ["propagate", "omit"])
    param_names = ["n", "window", "nan_policy"]

    def setup(self, n, window, nan_policy):
        rng = np.random.default_rng(0)
        self.x = np.cumsum(rng.standard_normal(n))
        self.x[::97] = np.nan

    def time_rolling_median(self, n, window, nan_policy):
        yx.rolling_median(self.x, window, nan_policy=nan_policy)

    def time_rolling_mad(self, n, window, nan_policy):
        yx.rolling_mad(self.x, window, nan_policy=nan_policy, scale="normal")


class RollingFrames:
    """Along the rows of a stack of signals (axis 0 of a C-ordered array)."""

    params = [5, 51]
    param_names = ["window"]

    def setup(self, window):
        rng = np.random.default_rng(0)
        self.x = rng.standard_normal((2_000, 500))

    def time_rolling_median_axis0(self, window):
        yx.rolling_median(self.x, window, axis=0)
