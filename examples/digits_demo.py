"""Classifying handwritten digits by nearest neighbours with proxima, beside scikit-learn.

The data set is scikit-learn's bundled digits (1797 images of 8x8 pixels, no download). Every
test image gets the majority label of its K nearest training images under each metric; the
same vote is run by scikit-learn's KNeighborsClassifier on the same split, and the distances
proxima returns are checked against scipy.spatial.distance.cdist.
"""
import time

import numpy as np

import yx

K = 5

# label, metric code, scikit-learn/scipy metric name, data ("pixels" or "ink": pixel > 7)
RUNS = [
    ("euclidean", "euc", "euclidean", "pixels"),
    ("standardized euclidean", "seu", "seuclidean", "pixels"),
    ("city block", "cit", "cityblock", "pixels"),
    ("minkowski p=3", "min", "minkowski", "pixels"),
    ("chebychev", "che", "chebyshev", "pixels"),
    ("mahalanobis", "mah", "mahalanobis", "pixels"),
    ("cosine", "cos", "cosine", "pixels"),
    ("correlation", "cor", "correlation", "pixels"),
    ("spearman", "spe", "correlation", "pixels"),  # correlation of the ranks
    ("hamming", "ham", "hamming", "ink"),
    ("jaccard", "jac", "jaccard", "ink"),
]
QUICK_CODES = ("euc", "cit", "cos", "jac")


def load_split(limit=None, seed=0):
    """Train/test split of the digits (stratified, 30% for testing); `limit` caps the number
    of training images (and the test images at a third of it) for quick runs."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    Xtr, Xte, ytr, yte = train_test_split(digits.data, digits.target, test_size=0.3,
                                          stratify=digits.target, random_state=seed)
    if limit is not None:
        Xtr, ytr = Xtr[:limit], ytr[:limit]
        Xte, yte = Xte[:max(1, limit // 3)], yte[:max(1, limit // 3)]
    return Xtr, Xte, ytr, yte


def metric_inputs(code, Xtr, Xte):
    """Points and metric argument for proxima, and the metric parameters for scikit-learn,
    all describing the same distance.

    Constant pixels get weight 0 in "seu"; "mah" uses the training covariance plus the identity,
    since the raw covariance of the pixels is singular.
    """
    if code == "seu":
        var = Xtr.var(axis=0, ddof=1)
        w = np.where(var > 0, 1.0 / np.where(var > 0, var, 1.0), 0.0)
        return Xtr, Xte, w, {"V": np.where(w > 0, 1.0 / np.where(w > 0, w, 1.0), np.inf)}
    if code == "min":
        return Xtr, Xte, 3.0, {"p": 3}
    if code == "mah":
        S = np.cov(Xtr, rowvar=False) + np.eye(Xtr.shape[1])
        M = np.linalg.inv(np.linalg.cholesky(S)).T  # upper triangular, M @ M.T = inv(S)
        return Xtr, Xte, M, {"VI": M @ M.T}
    if code in ("cos", "cor", "spe"):
        return yx.prepare_points(code, Xtr), yx.prepare_points(code, Xte), None, {}
    return Xtr, Xte, None, {}


def vote(I, ytr):
    """Majority label of each column of 1-based neighbour indices; ties go to the smaller
    label, as in scikit-learn."""
    labels = ytr[I.astype(np.int64) - 1]
    counts = np.stack([(labels == c).sum(axis=0) for c in range(ytr.max() + 1)])
    return counts.argmax(axis=0)


def _best_time(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def classify(label, code, name, data, split, repeat=3):
    """One metric: proxima's and scikit-learn's accuracy, time and agreement."""
    from scipy.spatial.distance import cdist
    from sklearn.neighbors import KNeighborsClassifier

    Xtr, Xte, ytr, yte = split
    if data == "ink":
        Xtr, Xte = (Xtr > 7).astype(np.float64), (Xte > 7).astype(np.float64)
    A, B, arg, params = metric_inputs(code, Xtr, Xte)

    ours_s, (D, I) = _best_time(
        lambda: yx.proxima(A, B, code, arg=arg, k=K, nargout=2), repeat)
    ours = vote(I, ytr)

    # scikit-learn gets the data it needs for the same distance: the raw pixels for cosine and
    # correlation (it normalizes itself), the ranks for spearman, booleans for the ink metrics.
    skA, skB = (A, B) if code == "spe" else (Xtr, Xte)
    if data == "ink":
        skA, skB = skA.astype(bool), skB.astype(bool)
    # (scikit-learn takes the Minkowski exponent as its own parameter, and may edit
    # metric_params, so it gets a copy.)
    sk_params = {key: v for key, v in params.items() if key != "p"}
    model = KNeighborsClassifier(n_neighbors=K, algorithm="brute", metric=name,
                                 p=params.get("p", 2), metric_params=sk_params or None,
                                 n_jobs=-1)
    peer_s, theirs = _best_time(lambda: model.fit(skA, ytr).predict(skB), repeat)

    exact = cdist(skA.astype(np.float64), skB.astype(np.float64), name, **params)
    gap = float(np.max(np.abs(D - np.take_along_axis(exact, I.astype(np.int64) - 1, 0))))
    return {"label": label, "code": code, "accuracy": float(np.mean(ours == yte)),
            "seconds": ours_s, "peer_accuracy": float(np.mean(theirs == yte)),
            "peer_seconds": peer_s, "agreement": float(np.mean(ours == theirs)),
            "max_gap": gap}


def run(quick=False, repeat=3):
    """The whole digits part of the demo; returns (summary lines, rows)."""
    split = load_split(limit=300 if quick else None)
    runs = [r for r in RUNS if not quick or r[1] in QUICK_CODES]
    rows = [classify(*r, split, repeat=1 if quick else repeat) for r in runs]
    ntr, nte = len(split[0]), len(split[1])
    lines = [
        f"digits: {ntr} training and {nte} test images of 8x8 pixels, {K} nearest neighbours, "
        f"majority vote (ink: pixels > 7)",
        f"{'metric':<23}{'code':<6}{'accuracy':>9}{'time':>10}"
        f"{'sklearn':>10}{'time':>10}{'same vote':>11}{'|D - scipy|':>13}",
    ]
    for r in rows:
        lines.append(
            f"{r['label']:<23}{r['code']:<6}{r['accuracy']:>9.1%}{_ms(r['seconds']):>10}"
            f"{r['peer_accuracy']:>10.1%}{_ms(r['peer_seconds']):>10}{r['agreement']:>11.1%}"
            f"{r['max_gap']:>13.1e}")
    lines.append("time: best of %d calls; scikit-learn: brute force on all cores, fit and "
                 "predict" % (1 if quick else repeat))
    lines.append("same vote: predictions equal to scikit-learn's; they differ only where "
                 "equal distances are ordered differently")
    return lines, rows


def _ms(seconds):
    return f"{seconds * 1e3:.1f} ms"
