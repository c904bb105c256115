"""yx.NearestNeighbors: fit, and nearest-K and radius searches of a batch of queries."""

import numpy as np

import yx


class NearestNeighbors:
    params = ([10_000, 100_000], ["euclidean", "cosine", "manhattan"])
    param_names = ["n_points", "metric"]

    def setup(self, n_points, metric):
        rng = np.random.default_rng(0)
        self.X = rng.random((n_points, 16))
        self.Q = rng.random((200, 16))
        self.nn = yx.NearestNeighbors(n_neighbors=10, metric=metric).fit(self.X)
        # A radius that holds about 10 points of each query.
        D, _ = self.nn.kneighbors(self.Q)
        self.radius = float(np.median(D[:, -1]))

    def time_fit(self, n_points, metric):
        yx.NearestNeighbors(n_neighbors=10, metric=metric).fit(self.X)

    def time_kneighbors(self, n_points, metric):
        self.nn.kneighbors(self.Q)

    def time_radius_neighbors(self, n_points, metric):
        self.nn.radius_neighbors(self.Q, radius=self.radius)
