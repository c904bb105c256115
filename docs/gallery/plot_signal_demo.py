"""
Cleaning a noisy signal
=======================

``yx.rolling_median`` and ``yx.rolling_mad`` over centred windows of 51 samples, NaN left out
(``nan_policy="omit"``), flag the samples outside median ± 3 · deviation (``scale="normal"``:
the MAD times 1.4826, an estimate of the noise's standard deviation) and replace them, and the
gaps, by the median. The numbers are checked against a slow NumPy evaluation of the same
windows. The code is ``examples/signal_demo.py``, which ``examples/demo.py`` runs.
"""

import signal_demo

lines, result = signal_demo.run(n=6000, k=51, png="rollmid_outliers.png")
print("\n".join(lines))

# %%
# The steps, as ``signal_demo.clean_signal`` takes them:
#
# .. literalinclude:: ../../examples/signal_demo.py
#    :pyobject: clean_signal
