"""A short tour of yx: nearest neighbours with proxima, a cleaned signal with rollmid."""
import numpy as np

import yx

rng = np.random.default_rng(0)
XA = rng.random((2000, 8))
XB = rng.random((5, 8))
D, I = yx.proxima(XA, XB, "euc", k=3, nargout=2)
print("3 nearest reference points of each of 5 queries (1-based):")
print(I.astype(int))

t = np.linspace(0, 6 * np.pi, 2000)
x = np.sin(t) + 0.1 * rng.standard_normal(t.size)
x[::97] += 3
med, mad = yx.rollmid(x, 31, nargout=2)
outliers = np.abs(x - med) > 3 * 1.4826 * mad
print(f"rolling median over 31 samples flagged {int(outliers.sum())} of {x.size} samples as outliers")
