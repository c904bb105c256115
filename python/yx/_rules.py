"""How the compute modules read a call, for the Python code that splits, prepares or checks one.

The command line (yx.cli) and the blocked runs (yx.dask) both need to know what the modules do
with their arguments: which metric a code names and what its argument and distance are, how K
is decoded, which words a rolling window takes and along which dimension. They take it from here.
"""

import numbers
from typing import Any, NamedTuple, Optional

import numpy as np
from numpy.typing import ArrayLike

from . import _yx


class Metric(NamedTuple):
    """A metric of proxima: a row of the module's code table (proxima/entry/codes.h).

    arg: what the metric argument is: None (no argument), "weights" (d weights), "exponent"
        (a number) or "matrix" (d-by-d).
    distance: how the distance handed back relates to the pair value v the module ranks on
        (ranking value sign * v): "value" (the distance is v), "root" (sqrt(v)), "power"
        (v ** (1 / p) by the power function).
    prepare: the steps that turn points into what the code expects, in order: "rank" (each
        point's coordinates by their average rank), "centre" (minus the point's mean), "unit"
        (scaled to length 1).
    scipy_weighs: scipy's form of the metric takes weights w.
    weighted: proxima computes that weighted form (`weighted_code`, or another way the front
        knows).
    estimates: nearest-K of the smallest and radius skip pairs by inner-product estimates.
    engine_only: no module call computes the code (the module refuses it as unknown); the
        engine's own bindings (yx._yx.engine_pairs, engine_knn, engine_radius) do.
    weighted_code: the code of scipy's weighted form, whose argument is the weights, or None.
    """

    code: str
    name: str
    aliases: tuple[str, ...]
    arg: Optional[str]
    distance: str
    prepare: tuple[str, ...]
    scipy_weighs: bool
    weighted: bool
    estimates: bool
    engine_only: bool = False
    weighted_code: Optional[str] = None


# Every code of the engine's table; METRICS holds those a module call computes.
ALL_METRICS = {row["code"]: Metric(**row) for row in _yx.metric_table()}
METRICS = {code: m for code, m in ALL_METRICS.items() if not m.engine_only}

# The codes with a name of their own (the weighted forms are reached through weighted_code).
_NAMES = {word: m.code for m in ALL_METRICS.values() if m.name for word in (m.name,) + m.aliases}


def metric_code(word: object, *, engine: bool = False) -> str:
    """The code for a metric code, or for a metric name or alias in any case: of the module's
    codes, or of every named code of the engine with `engine`.

    Raises ValueError naming the codes and names for any other word.
    """
    table = ALL_METRICS if engine else METRICS
    if isinstance(word, str) and word in table and table[word].name:
        return word
    if isinstance(word, str) and _NAMES.get(word.lower()) in table:
        return _NAMES[word.lower()]
    known = ", ".join(f"{m.code} ({m.name})" for m in table.values() if m.name)
    raise ValueError(f"unknown metric '{word}'; use one of {known}")


def module_metric(metric: object) -> Optional[Metric]:
    """The Metric the module computes for the text of its metric input (its first three
    characters, case-sensitive), or None: the module computes nothing for an unknown code."""
    return METRICS.get(metric[:3]) if isinstance(metric, str) else None


def average_ranks(X: ArrayLike) -> np.ndarray:
    """The ranks of each row's values, ties given the mean of the ranks they span, as float64.

    As scipy.stats.rankdata(X, axis=1) gives them: 1-based, -0 tied with +0, and a row holding
    a NaN all NaN.
    """
    X = np.asarray(X)
    n, d = X.shape
    order = np.argsort(X, axis=1, kind="stable")
    ordered = np.take_along_axis(X, order, 1)
    places = np.broadcast_to(np.arange(d), (n, d))
    new = np.ones((n, d), bool)  # where a run of equal values starts
    new[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    last = np.ones((n, d), bool)  # where one ends
    last[:, :-1] = new[:, 1:]
    start = np.maximum.accumulate(np.where(new, places, 0), axis=1)
    end = np.minimum.accumulate(np.where(last, places, d)[:, ::-1], axis=1)[:, ::-1]
    ranks = np.empty((n, d))
    np.put_along_axis(ranks, order, 0.5 * (start + end + 2), 1)
    ranks[np.isnan(X).any(axis=1)] = np.nan
    return ranks


def prepare_points(metric: str, X: ArrayLike) -> np.ndarray:
    """Points (rows) in the form the cosine-family metrics expect.

    proxima's "cos", "cor" and "spe" all compute one minus the plain inner product of the
    points, so the caller prepares them: each row is scaled to unit length ("cos"), centred and
    then scaled ("cor"), or replaced by its ranks (average ranks for ties), centred and scaled
    ("spe"). Rows of zero length become NaN, as do rows with an infinite coordinate. Float
    rows are scaled in one parallel pass (their sum of squares in double, in coordinate
    order, rescaled where it would underflow or overflow); other floating types by NumPy.

    Parameters
    ----------
    metric : str
        The metric as proxima reads it (its first three characters: "cosine", "cor", ...).
    X : array_like, shape (n, d)
        Points, one per row. Integer and boolean points are taken as float64.

    Returns
    -------
    ndarray, shape (n, d)
        The prepared points, of X's floating dtype; X itself (as an array) for other metrics.

    Raises
    ------
    ValueError
        X is not 2-D.

    Examples
    --------
    >>> import numpy as np, yx
    >>> P = yx.prepare_points("cosine", [[3.0, 4.0], [0.0, 2.0]])
    >>> P
    array([[0.6, 0.8],
           [0. , 1. ]])
    >>> D = yx.proxima(P, P, "cos")         # one minus the cosine of the angle
    >>> np.round(D, 12)
    array([[0. , 0.2],
           [0.2, 0. ]])
    """
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D array with one point per row, not {X.ndim}-D")
    found = module_metric(metric)
    steps = found.prepare if found else ()
    if not steps:
        return X
    if X.dtype.kind in "biu":
        X = X.astype(np.float64)
    if "rank" in steps:
        X = average_ranks(X).astype(X.dtype)
    if "centre" in steps:
        X = X - X.mean(axis=1, keepdims=True)
    # One parallel pass in the front for the module's floating types.
    if X.dtype == np.float64:
        unit: np.ndarray = _yx.unit_rows(X)
        return unit
    if X.dtype == np.float32:
        single: np.ndarray = _yx.unit_rows_float32(X)
        return single
    with np.errstate(invalid="ignore", divide="ignore"):
        scaled: np.ndarray = X / np.sqrt(np.sum(X * X, axis=1, keepdims=True))
        return scaled


# ---------------------------------------------------------------------------------------------
# Scalars as the modules read them


def is_empty(value: Any) -> bool:
    """What the host's emptiness test says of the value once the front has converted it."""
    if value is None:
        return True
    if isinstance(value, (str, numbers.Number)):
        return False
    if isinstance(value, (list, tuple)):
        return len(value) == 0
    return np.size(value) == 0


def scalar(value: Any) -> Optional[float]:
    """The first element as a double, the way the modules read a scalar input; None when
    empty."""
    if is_empty(value):
        return None
    return float(np.asarray(value).ravel()[0])


# The sizes of one call: the most elements of a proxima output (all pairs, or K by queries;
# more is OutputTooLarge) and of an input array the front hands over. Callers that split a large
# job stay at or below these.
MAX_OUTPUT = _yx.MAX_OUTPUT
MAX_INPUT = _yx.MAX_INPUT


def decode_k(k: Any, nx: int) -> Optional[tuple[int, int]]:
    """proxima's K as (count, sign) for nx reference points; None when k is empty (all pairs).

    The module's own reading: the magnitude is truncated toward zero and clamped to nx; the
    sign picks the nearest (+1) or the farthest (-1). Raises ValueError for what the module
    refuses: a magnitude that truncates to 0, NaN, an infinity.
    """
    s = scalar(k)
    if s is None:
        return None
    count, sign = _yx.decode_k(s, nx)
    return int(count), int(sign)


# ---------------------------------------------------------------------------------------------
# rollmid

# The endpoint words (the engine says what each one puts after the current position) and the
# fill words, in the order the module documents them; K is a whole number below K_LIMIT.
ENDPOINT_WORDS, FILL_WORDS = _yx.rollmid_words()
K_LIMIT = _yx.rollmid_count_limit


class Window(NamedTuple):
    """A rollmid call as the module reads it: the window length K, the words that set it (first
    endpoint word, then the fills) and DIM (None for the default)."""

    k: int
    words: tuple[str, ...]
    dim: Optional[int]

    def options(self) -> dict[str, Any]:
        """The window's words as the engine bindings (yx._yx.rollmid_*) take them."""
        endpoint = next((w for w in self.words if w in ENDPOINT_WORDS), "same")
        return dict(
            endpoint=endpoint, zeropad="zeropad" in self.words, omitnan="omitnan" in self.words
        )


def decode_rollmid(k: Any, rest: Any) -> Window:
    """The Window of a call rollmid(x, k, *rest) that the module accepts.

    Input 3 is DIM unless it is empty or text; every text from input 3 on is a word; the first
    endpoint word sets the window's reach ("same" when there is none).
    """
    rest = list(rest)
    dim = None
    first = scalar(rest[0]) if rest and not isinstance(rest[0], str) else None
    if first is not None:
        dim = int(first)
    texts = [w for w in rest if isinstance(w, str)]
    endpoint = next((w for w in texts if w in ENDPOINT_WORDS), None)
    words = ((endpoint,) if endpoint else ()) + tuple(w for w in FILL_WORDS if w in texts)
    length = scalar(k)
    if length is None:
        raise TypeError("K must be a number, not empty")
    return Window(int(length), words, dim)


def host_dims(shape: tuple[int, ...]) -> tuple[int, ...]:
    """The host dims of an ndarray of this shape, as the Python front forms them."""
    if len(shape) == 0:
        return (1, 1)
    if len(shape) == 1:
        return (1,) + tuple(shape)
    dims = list(shape)
    while len(dims) > 2 and dims[-1] == 1:
        dims.pop()
    return tuple(dims)


def working_axis(shape: tuple[int, ...], dim: Optional[int]) -> tuple[int, Optional[int]]:
    """The 1-based host dimension rollmid works along for DIM (None: the first of size other
    than 1), and the ndarray axis it is; the axis is None when each fiber has a single
    element, as for a DIM beyond the dims."""
    dims = host_dims(shape)
    if dim is None:
        dim = int(_yx.rollmid_default_dim(dims))
    if dim > len(dims) or dims[dim - 1] == 1:
        return dim, None
    return dim, (0 if len(shape) == 1 else dim - 1)
