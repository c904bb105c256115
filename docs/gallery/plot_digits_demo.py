"""
Classifying handwritten digits
==============================

``yx.KNeighborsClassifier`` votes among the 5 nearest training images under each of the eleven
metrics, beside scikit-learn's ``KNeighborsClassifier(algorithm="brute")`` on the same split
of scikit-learn's bundled digits (no download); the distances ``kneighbors`` returns are
compared with ``scipy.spatial.distance.cdist``. The code is ``examples/digits_demo.py``, which
``examples/demo.py`` runs; times are those of the machine that built this page.
"""

import digits_demo
import matplotlib.pyplot as plt
import numpy as np

lines, rows = digits_demo.run(repeat=1)
print("\n".join(lines))

# %%
# Accuracy per metric: both estimators vote alike but where equal distances are ordered
# differently.
metrics = [r["metric"] for r in rows]
at = np.arange(len(rows))
fig, ax = plt.subplots(figsize=(9, 3.5), constrained_layout=True)
ax.bar(at - 0.2, [r["accuracy"] for r in rows], 0.4, label="yx")
ax.bar(at + 0.2, [r["peer_accuracy"] for r in rows], 0.4, label="scikit-learn")
ax.set_xticks(at, metrics, rotation=30)
ax.set_ylim(0.5, 1.0)
ax.set_ylabel("test accuracy")
ax.legend(loc="lower left")
