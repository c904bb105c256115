"""Bit-for-bit comparison of arrays, for the tests that promise identical outputs."""

import numpy as np


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(f"u{a.dtype.itemsize}")


def assert_bits(got, want, what=""):
    """Same shape, dtype and bit patterns: NaN places and the signs of zeros count."""
    assert got.shape == want.shape and got.dtype == want.dtype, what
    mismatch = bits(got) != bits(want)
    assert not mismatch.any(), f"{what}: first mismatch at {np.argwhere(mismatch)[0]}"
