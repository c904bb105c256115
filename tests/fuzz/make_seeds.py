#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers (corpus/host, corpus/proxima, corpus/rollmid).

Each seed is a call encoded in the byte layout that fuzz_call.h decodes: valid calls of every
metric code and mode, of every endpoint word and option, in both precisions, plus one call per
error identifier and calls with injected memory faults. Run it after changing the layout:
    python3 tests/fuzz/make_seeds.py
"""

import hashlib
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

SPECIAL = {
    "0": 0,
    "-0": 1,
    "1": 2,
    "-1": 3,
    "nan": 7,
    "inf": 9,
    "-inf": 10,
    "dmax": 11,
    "tiny": 14,
    "fmax": 16,
    "2fmax": 17,
    "100": 24,
    "1000": 25,
    "2^31": 27,
    "2^32-1": 28,
    "2^32": 29,
    "-2^32": 31,
}

WORDS = [
    "euc",
    "seu",
    "cit",
    "min",
    "che",
    "mah",
    "cos",
    "cor",
    "spe",
    "ham",
    "jac",
    "same",
    "initial",
    "final",
    "central",
    "zeropad",
    "omitnan",
    "euclidean",
    "seuclidean",
    "cityblock",
    "minkowski",
    "chebychev",
    "mahalanobis",
    "cosine",
    "correlation",
    "spearman",
    "hamming",
    "jaccard",
    "EUC",
    "Euc",
    "eu",
    "e",
    "",
    "xyz",
    "Same",
    "OMITNAN",
    "zero",
    "omitnanx",
    "initia",
    "fin",
    "cen",
    "\u00e9uc",
    "ma\u4e2dh",
]


def element(v):
    """One element byte: a special value by name, or a number on the quarter grid."""
    if isinstance(v, str):
        return [SPECIAL[v]]
    b = int(round(v * 4)) + 132
    assert 32 <= b < 232 and (b - 132) / 4 == v, v
    return [b]


def dim_byte(n):
    if n <= 6:
        return n
    assert (n - 7) % 3 == 0 and n <= 7 + 47 * 3, n
    return 208 + (n - 7) // 3


def numeric(values, dims, single=False, flags=0, same_rows=None):
    """A double (or single) array; same_rows=cols makes it d by cols with the first input's d."""
    out = [2 if single else 0, flags]
    if same_rows is not None:
        out += [0, dim_byte(same_rows)]
    else:
        out += [80 + len(dims) - 1] + [dim_byte(n) for n in dims]
    for v in values:
        out += element(v)
    return out


def scalar(v):
    if isinstance(v, str) or int(v * 2) + 160 > 255:
        return [9, SPECIAL[str(v)]]
    b = int(v * 2) + 160
    assert 128 <= b <= 255 and (b - 160) / 2 == v, v
    return [9, b]


def word(w):
    return [3, WORDS.index(w)]


def empty():
    return [5, 0, 0]


def call(nlhs, inputs, fault=0, calloc_after=0):
    out = [nlhs | (fault << 5), calloc_after, len(inputs)]
    for i in inputs:
        out += i
    return bytes(out)


def proxima_seeds():
    X = [0, 1, 2, 0.5, -1, 1, 2, 2, 0, 1, 1, 1, 3, -2, 0.25]  # 3 by 5
    Y = [0, 1, 2, 1, 1, 1, -0.5, 0, 2, 3, "nan", 1]  # 3 by 4
    seeds = []
    for single in (False, True):
        x = numeric(X, [3, 5], single)
        y = numeric(Y, [3, 4], single)
        for code in WORDS[:11]:
            if code == "seu":
                arg = numeric([1, 0.5, 2], [3, 1], single)
            elif code == "mah":
                arg = numeric([1, 0, 0, 0.5, 1, 0, 0.25, 0, 2], [3, 3], single)
            elif code == "min":
                arg = scalar(3)
            else:
                arg = empty()
            for k, r in (
                (empty(), empty()),
                (scalar(2), empty()),
                (scalar(-3), empty()),
                (empty(), scalar(1.5)),
                (scalar(1), scalar("inf")),
            ):
                seeds.append(call(2, [x, y, word(code), arg, k, r]))
        # Ties, signed zeros and a point set without coordinates.
        ties = numeric([1, 1, 1, "-0", "0", 1], [1, 6], single)
        seeds.append(call(2, [ties, ties, word("cit"), empty(), scalar(2), empty()]))
        seeds.append(call(2, [ties, ties, word("euc"), empty(), empty(), scalar(0)]))
        none = numeric([], [0, 4], single)
        seeds.append(
            call(1, [none, numeric([], [0, 3], single), word("jac"), empty(), scalar(2), empty()])
        )
    x = numeric(X, [3, 5])
    y = numeric(Y, [3, 4])
    # One call per identifier, in the order the checks run.
    seeds += [
        call(1, [x, y, word("euc"), empty(), empty()]),  # TooFewInputs
        call(3, [x, y, word("euc"), empty(), empty(), empty()]),  # TooManyOutputs
        call(1, [numeric(X, [3, 5], flags=1), y, word("euc"), empty(), empty(), empty()]),
        call(1, [numeric(X, [3, 5], flags=2), y, word("euc"), empty(), empty(), empty()]),
        call(1, [x, numeric(Y, [3, 4], True), word("euc"), empty(), empty(), empty()]),
        call(1, [x, numeric([1, 2], [2, 1]), word("euc"), empty(), empty(), empty()]),
        call(1, [x, y, word("euc"), numeric([1], [1, 1], True), empty(), empty()]),
        call(1, [x, y, word("seu"), numeric([1, 2], [2, 1]), empty(), empty()]),  # too short
        call(1, [x, y, word("mah"), empty(), empty(), empty()]),
        call(1, [x, y, word("euc"), empty(), scalar(0.5), empty()]),  # K truncates to 0
        call(1, [x, y, word("euc"), empty(), scalar("nan"), empty()]),
        call(1, [x, y, word("euc"), empty(), scalar("2^32"), empty()]),  # saturates
        call(1, [x, y, word("euclidean"), empty(), empty(), scalar("nan")]),  # NaN radius
        call(2, [x, y, word("EUC"), empty(), scalar(2), empty()]),  # unknown code
        call(2, [x, y, numeric([1], [1, 1]), empty(), empty(), scalar(1)]),  # code not text
        call(1, [x, y, word("euc"), empty(), empty(), empty(), word("same"), scalar(1)]),
    ]
    # Memory faults: the Mahalanobis scratch and the NaN flags of "che", "ham" and "jac".
    mah = numeric([1, 0, 0, 0, 1, 0, 0, 0, 1], [3, 3])
    for k, r in ((empty(), empty()), (scalar(2), empty()), (empty(), scalar(1))):
        seeds.append(call(2, [x, y, word("mah"), mah, k, r], fault=6))
        for code in ("che", "ham", "jac"):
            for after in (0, 1, 2):
                seeds.append(
                    call(2, [x, y, word(code), empty(), k, r], fault=7, calloc_after=after)
                )
    return seeds


def rollmid_seeds():
    sig = [
        1,
        5,
        2,
        8,
        "nan",
        3,
        -1,
        4,
        4,
        4,
        "inf",
        0,
        2,
        "-inf",
        7,
        6,
        1,
        1,
        9,
        2,
        3,
        0.5,
        -2,
        5,
        5,
    ]  # 25 values
    seeds = []
    for single in (False, True):
        row = numeric(sig, [1, 25], single)
        mat = numeric(sig[:24], [4, 3, 2], single)
        for k in (0, 1, 2, 3, 4, 11, 12, 13, 15, 16, 17, 24, 40):
            seeds.append(call(2, [row, scalar(k)]))
            seeds.append(call(1, [row, scalar(k), word("omitnan")]))
            for w in ("same", "initial", "final", "central"):
                seeds.append(call(2, [row, scalar(k), word(w), word("zeropad"), word("omitnan")]))
            seeds.append(call(2, [mat, scalar(k), scalar(3), word("zeropad")]))
        seeds.append(call(2, [mat, scalar(2), scalar(2), word("central")]))
        seeds.append(call(2, [mat, scalar(3), scalar(5)]))  # DIM past the dims
        seeds.append(call(1, [mat, scalar(3), empty(), word("final"), word("initial")]))
        seeds.append(call(2, [numeric([], [0, 3], single), scalar(3)]))
        long_row = numeric([(i % 17) - 8 for i in range(70)], [1, 70], single)
        for k in (12, 16, 23, 35, 47, 100):
            seeds.append(call(2, [long_row, scalar(k)]))
            seeds.append(call(2, [long_row, scalar(k), word("zeropad"), word("final")]))
    row = numeric(sig, [1, 25])
    seeds += [
        call(1, [row]),  # NotEnough...
        call(1, [row, scalar(3), empty(), empty(), empty(), empty(), empty()]),  # TooMany...
        call(1, [word("same"), scalar(3)]),  # MustBeFloat
        call(1, [numeric(sig, [1, 25], flags=1), scalar(3)]),  # MustBeReal
        call(1, [numeric(sig, [1, 25], flags=2), scalar(3)]),  # NotSparse
        call(1, [row, scalar(2.5)]),  # InvalidLength
        call(1, [row, scalar(-1)]),
        call(1, [row, scalar("2^32")]),
        call(1, [row, numeric([3, 4], [1, 2])]),
        call(1, [row, scalar(3), scalar(0)]),  # InvalidDimension
        call(1, [row, scalar(3), scalar("inf")]),
        call(1, [row, scalar(3), scalar("2^32")]),
        call(2, [row, scalar(5), word("Same"), word("OMITNAN"), word("zero")]),  # ignored words
    ]
    for after in (0, 1, 2):
        seeds.append(
            call(
                2,
                [row, scalar(5), word("same"), word("omitnan"), word("zeropad")],
                fault=7,
                calloc_after=after,
            )
        )
    return seeds


def host_seeds():
    seeds = []
    arrays = [
        numeric([1, 2, 3, 4], [2, 2]),
        numeric([1.5, -2.5], [1, 2], True),
        numeric([1, 2], [1, 2], flags=1),
        numeric([1, 2, 3], [3, 1], flags=2),
        word("euclidean"),
        word("ma\u4e2dh"),
        empty(),
        [5, 3, 1, 4],
        [7, 1, 2, 0] + numeric([1], [1, 1]) + [1],
        [6, 5, 0, 80 + 2, 2, 1, 3, 1, 2, 3, 4, 5, 6],
        [8, 0, 6, 65, 66, 67, 250, 251, 0],
    ]
    for command in range(3):
        for a in arrays:
            seeds.append(bytes([command]) + call(2, [a, numeric([1, 2, 3], [1, 3])]))
    return seeds


def write(name, seeds):
    folder = os.path.join(HERE, "corpus", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for s in seeds:
        with open(os.path.join(folder, hashlib.sha1(s).hexdigest()[:16]), "wb") as f:
            f.write(s)
    print(f"{name}: {len(seeds)} seeds")


if __name__ == "__main__":
    write("proxima", proxima_seeds())
    write("rollmid", rollmid_seeds())
    write("host", host_seeds())
