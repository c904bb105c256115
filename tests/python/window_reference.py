"""Pieces of the NumPy evaluation of rollmid's window definition shared by its tests."""

import numpy as np

# Positions after the current one, by endpoint word (None: no word given).
N_AFTER = {
    None: lambda k: k // 2,
    "same": lambda k: k // 2,
    "central": lambda k: k // 2 if k % 2 else k // 2 - 1,
    "initial": lambda k: 0,
    "final": lambda k: k - 1,
}


def middle(values, dtype):
    """Median of a 1-d array of values in dtype, the even case formed as (a + b) * 0.5."""
    if values.size == 0:
        return dtype.type(np.nan)
    v = np.sort(values)
    h = v.size // 2
    if v.size % 2:
        return v[h]
    with np.errstate(over="ignore", invalid="ignore"):
        return (v[h - 1] + v[h]) * dtype.type(0.5)
