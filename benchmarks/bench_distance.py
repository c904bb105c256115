"""yx.cdist at a few sizes under metrics of each family."""

import numpy as np

import yx


class Cdist:
    # (reference points, query points): a few queries against many, and a square block.
    params = ([(20_000, 100), (2_000, 2_000)], ["euclidean", "cityblock", "cosine", "minkowski"])
    param_names = ["sizes", "metric"]

    def setup(self, sizes, metric):
        rng = np.random.default_rng(0)
        self.XA = rng.random((sizes[0], 32))
        self.XB = rng.random((sizes[1], 32))
        self.kwargs = {"p": 3.0} if metric == "minkowski" else {}

    def time_cdist(self, sizes, metric):
        yx.cdist(self.XA, self.XB, metric, **self.kwargs)

    def time_cdist_float32(self, sizes, metric):
        yx.cdist(self.XA.astype(np.float32), self.XB.astype(np.float32), metric, **self.kwargs)
