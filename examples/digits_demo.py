"""Classifying handwritten digits by nearest neighbours with yx, beside scikit-learn.

The data set is scikit-learn's bundled digits (1797 images of 8x8 pixels, no download). Every
test image gets the majority label of its K nearest training images under each metric, voted
by yx.KNeighborsClassifier and by scikit-learn's KNeighborsClassifier (brute force) on the same
split; the distances yx's kneighbors returns are checked against scipy.spatial.distance.cdist.
"""

import time

import numpy as np

import yx

K = 5

# metric name (scipy's, as both estimators take it), what the table notes beside it, data
# ("pixels" or "ink": pixel > 7, as booleans)
RUNS = [
    ("euclidean", "", "pixels"),
    ("seuclidean", "V", "pixels"),
    ("cityblock", "", "pixels"),
    ("minkowski", "p=3", "pixels"),
    ("chebyshev", "", "pixels"),
    ("mahalanobis", "VI", "pixels"),
    ("cosine", "", "pixels"),
    ("correlation", "", "pixels"),
    ("spearman", "ranks", "pixels"),
    ("hamming", "ink", "ink"),
    ("jaccard", "ink", "ink"),
]
QUICK_METRICS = ("euclidean", "cityblock", "cosine", "jaccard")


def load_split(limit=None, seed=0):
    """Train/test split of the digits (stratified, 30% for testing); `limit` caps the number
    of training images (and the test images at a third of it) for quick runs."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    Xtr, Xte, ytr, yte = train_test_split(
        digits.data, digits.target, test_size=0.3, stratify=digits.target, random_state=seed
    )
    if limit is not None:
        Xtr, ytr = Xtr[:limit], ytr[:limit]
        Xte, yte = Xte[: max(1, limit // 3)], yte[: max(1, limit // 3)]
    return Xtr, Xte, ytr, yte


def metric_params(metric, Xtr):
    """The exponent and the scipy parameters (V, VI) of a metric, estimated from the training
    images, for yx, scikit-learn and scipy alike.

    Constant pixels get the variance inf in seuclidean, which weighs them 0 (scipy's default
    variance 0 would divide 0 by 0); mahalanobis takes the inverse of the training covariance
    plus the identity, since the covariance of the pixels themselves is singular.
    """
    if metric == "minkowski":
        return 3, None
    if metric == "seuclidean":
        var = Xtr.var(axis=0, ddof=1)
        return 2, {"V": np.where(var > 0, var, np.inf)}
    if metric == "mahalanobis":
        return 2, {"VI": np.linalg.inv(np.cov(Xtr, rowvar=False) + np.eye(Xtr.shape[1]))}
    return 2, None


def _best_time(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def classify(metric, note, data, split, repeat=3):
    """One metric: yx's and scikit-learn's accuracy, time and agreement, and the largest
    difference of yx's neighbour distances from scipy's."""
    from scipy.spatial.distance import cdist
    from scipy.stats import rankdata
    from sklearn.neighbors import KNeighborsClassifier

    Xtr, Xte, ytr, yte = split
    if data == "ink":
        Xtr, Xte = Xtr > 7, Xte > 7
    p, params = metric_params(metric, Xtr)

    ours_model = yx.KNeighborsClassifier(
        n_neighbors=K, metric=metric, p=p, metric_params=params, n_jobs=-1
    )
    ours_s, ours = _best_time(lambda: ours_model.fit(Xtr, ytr).predict(Xte), repeat)

    # scikit-learn and scipy have no spearman: it is the correlation of each image's ranks.
    peer, skA, skB = metric, Xtr, Xte
    if metric == "spearman":
        peer, skA, skB = "correlation", rankdata(Xtr, axis=1), rankdata(Xte, axis=1)
    # (scikit-learn may edit metric_params, so it gets a copy.)
    model = KNeighborsClassifier(
        n_neighbors=K,
        algorithm="brute",
        metric=peer,
        p=p,
        metric_params=dict(params) if params else None,
        n_jobs=-1,
    )
    peer_s, theirs = _best_time(lambda: model.fit(skA, ytr).predict(skB), repeat)

    D, I = ours_model.kneighbors(Xte)
    scipy_params = dict(params or {}, **({"p": p} if peer == "minkowski" else {}))
    exact = cdist(skB, skA, peer, **scipy_params)
    gap = float(np.max(np.abs(D - np.take_along_axis(exact, I, axis=1))))
    return {
        "metric": metric,
        "note": note,
        "accuracy": float(np.mean(ours == yte)),
        "seconds": ours_s,
        "peer_accuracy": float(np.mean(theirs == yte)),
        "peer_seconds": peer_s,
        "agreement": float(np.mean(ours == theirs)),
        "max_gap": gap,
    }


def run(quick=False, repeat=3):
    """The whole digits part of the demo; returns (summary lines, rows)."""
    split = load_split(limit=300 if quick else None)
    runs = [r for r in RUNS if not quick or r[0] in QUICK_METRICS]
    rows = [classify(*r, split, repeat=1 if quick else repeat) for r in runs]
    ntr, nte = len(split[0]), len(split[1])
    lines = [
        f"digits: {ntr} training and {nte} test images of 8x8 pixels, "
        f"KNeighborsClassifier(n_neighbors={K}), majority vote",
        f"{'metric':<13}{'with':<7}{'accuracy':>9}{'time':>10}"
        f"{'sklearn':>10}{'time':>10}{'same vote':>11}{'|D - scipy|':>13}",
    ]
    for r in rows:
        lines.append(
            f"{r['metric']:<13}{r['note']:<7}{r['accuracy']:>9.1%}{_ms(r['seconds']):>10}"
            f"{r['peer_accuracy']:>10.1%}{_ms(r['peer_seconds']):>10}{r['agreement']:>11.1%}"
            f"{r['max_gap']:>13.1e}"
        )
    notes = {
        "p=3": "p=3: the Minkowski exponent",
        "V": "V: metric_params, the training variances, inf for constant pixels (weight 0)",
        "VI": "VI: metric_params, the inverse of the training covariance plus the identity",
        "ranks": "ranks: scikit-learn and scipy get correlation of each image's ranks",
        "ink": "ink: the pixels > 7, as booleans",
    }
    lines += [notes[n] for n in dict.fromkeys(r["note"] for r in rows) if n]
    lines.append(
        "time: best of %d fit and predict calls, on all cores (n_jobs=-1); "
        "scikit-learn: algorithm='brute'" % (1 if quick else repeat)
    )
    lines.append(
        "same vote: predictions equal to scikit-learn's; they differ only where "
        "equal distances are ordered differently"
    )
    lines.append("|D - scipy|: largest difference of kneighbors' distances from scipy's cdist")
    return lines, rows


def _ms(seconds):
    return f"{seconds * 1e3:.1f} ms"
