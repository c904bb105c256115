"""Semantic search and near-duplicates over sentence embeddings, with yx.NearestNeighbors.

The corpus is one every installation has: the first paragraph of the docstring of each public
function and class of numpy, scipy, scikit-learn and yx. The texts are embedded with a
sentence-embedding model (all-MiniLM-L6-v2 in ONNX by default, see embeddings.py), then

1. a few queries get their 5 closest docstrings under metric="cosine", and every text's search
   against the whole corpus is timed, with yx.NearestNeighbors and yx.IndexFlat, beside faiss
   (IndexFlatIP) and scikit-learn (brute force), with a check that they find the same
   neighbours;
2. the pairs of docstrings within a cosine radius are grouped into near-duplicate groups, and
   the similarity of each text's nearest neighbour is drawn as a histogram.

    python3 examples/semantic_search.py [--quick] [--model ID_OR_FOLDER] [--n-texts N]
                                        [--threshold S] [--outdir DIR]

Exits with 75 (after saying why) when the model or the packages it needs cannot be had.
"""

from __future__ import annotations

import argparse
import importlib
import inspect
import os
import re
import sys
import time
import types
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from digits_demo import _best_time  # noqa: E402

SKIPPED = 75  # EX_TEMPFAIL: nothing wrong with the demo, something to install or reach
PACKAGES = ("numpy", "scipy", "sklearn", "yx")
# Submodules that only repeat others' objects or are tools rather than library code.
SKIP_MODULES = {"test", "tests", "testing", "externals", "conftest", "core", "f2py", "typing"}
QUERIES = (
    "rolling median of a noisy signal",
    "distance between two sets of points",
    "nearest neighbours of each query",
)
K = 5
# Exact float64 distances closer than this are a tie for float32 searches: a few float32
# roundings of numbers near 1 (2**-24 each).
TIE = 2e-6
NEEDS = {
    "onnxruntime": "onnxruntime",
    "tokenizers": "tokenizers",
    "huggingface_hub": "huggingface_hub",
    "faiss": "faiss-cpu",
    "matplotlib": "matplotlib",
    "sklearn": "scikit-learn",
}


# ---------------------------------------------------------------------------------------------
# The corpus


def _attr(mod: types.ModuleType, name: str):
    try:
        return getattr(mod, name)
    except (AttributeError, ImportError):  # lazy names that need an opt-in import
        return None


def _public_names(mod: types.ModuleType) -> list[str]:
    names = getattr(mod, "__all__", None) or dir(mod)
    return sorted({n for n in names if isinstance(n, str) and not n.startswith("_")})


def _modules(name: str, depth: int) -> list[types.ModuleType]:
    """A package and its public submodules, depth levels down, parents first, by name."""
    mod = importlib.import_module(name)
    out = [mod]
    if depth > 0:
        for n in _public_names(mod):
            sub = None if n in SKIP_MODULES else _attr(mod, n)
            if isinstance(sub, types.ModuleType) and sub.__name__ == f"{name}.{n}":
                out += _modules(sub.__name__, depth - 1)
    return out


def first_paragraph(name: str, doc: str) -> str:
    """The first paragraph of a docstring on one line, past a signature line if it has one.

    Examples
    --------
    >>> first_paragraph("add", "add(x1, x2)\\n\\nAdd arguments\\n   element-wise.\\n\\nMore.")
    'Add arguments element-wise.'
    """
    for para in re.split(r"\n\s*\n", inspect.cleandoc(doc)):
        para = " ".join(para.split())
        if para and not re.match(rf"{re.escape(name)}\s*\(", para):
            return para
    return ""


def docstrings(packages=PACKAGES, depth: int = 2) -> tuple[list[str], list[str]]:
    """First paragraphs of the public functions' and classes' docstrings, and their names.

    The traversal is fixed (packages in order, submodules and names sorted), each object is
    taken once, under its first name, and each text once; texts of fewer than 3 words are left
    out.

    Returns
    -------
    texts, names : list of str
    """
    texts: dict[str, str] = {}
    seen: set[int] = set()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # deprecated aliases warn on import and on access
        for pkg in packages:
            for mod in _modules(pkg, depth):
                for n in _public_names(mod):
                    obj = _attr(mod, n)
                    if (
                        obj is None
                        or isinstance(obj, types.ModuleType)
                        or not callable(obj)
                        or id(obj) in seen
                    ):
                        continue
                    seen.add(id(obj))
                    doc = getattr(obj, "__doc__", None)
                    text = first_paragraph(n, doc) if isinstance(doc, str) else ""
                    if len(text.split()) >= 3:
                        texts.setdefault(text, f"{mod.__name__}.{n}")
    return list(texts), list(texts.values())


def subset(names: list[str], n: int) -> np.ndarray:
    """The indices of n texts, in corpus order: all of yx's (the queries look for them) and
    the others evenly spread, so that every package stays in.

    Examples
    --------
    >>> subset(["numpy.a", "numpy.b", "numpy.c", "yx.d", "scipy.e"], 3)
    array([0, 3, 4])
    """
    ours = np.array([i for i, name in enumerate(names) if name.startswith("yx.")], int)
    others = np.setdiff1d(np.arange(len(names)), ours)
    room = max(n - ours.size, 0)
    spread = others[np.linspace(0, others.size - 1, room).round().astype(int)] if room else []
    return np.sort(np.concatenate([ours[:n], spread]).astype(int))


# ---------------------------------------------------------------------------------------------
# The searches


def _timed(fn, repeat: int):
    fn()  # untimed: the first call loads modules and starts thread pools
    return _best_time(fn, repeat)


def searches(E: np.ndarray, Q: np.ndarray, k: int = K, repeat: int = 3) -> dict:
    """Each library's k nearest texts of each query: {name: (seconds, distances, indices)}.

    The times are the best of `repeat` calls after one untimed call, and include building the
    index (fit); faiss's inner products become distances 1 - similarity.
    """
    import faiss
    from sklearn.neighbors import NearestNeighbors

    import yx

    def ours():
        return yx.NearestNeighbors(n_neighbors=k, metric="cosine").fit(E).kneighbors(Q)

    def theirs():
        return (
            NearestNeighbors(n_neighbors=k, algorithm="brute", metric="cosine").fit(E).kneighbors(Q)
        )

    def flat():
        index = faiss.IndexFlatIP(E.shape[1])
        index.add(E)
        S, I = index.search(Q, k)
        return 1 - S, I

    def our_flat():
        index = yx.IndexFlat(E.shape[1], metric="cosine")
        index.add(E)
        return index.search(Q, k)

    return {
        name: (t, *out)
        for name, fn in (
            ("yx", ours),
            ("yx.IndexFlat", our_flat),
            ("faiss", flat),
            ("sklearn", theirs),
        )
        for t, out in [_timed(fn, repeat)]
    }


def agreement(E: np.ndarray, Q: np.ndarray, I: np.ndarray, J: np.ndarray) -> dict:
    """How far two searches' neighbour sets agree, judged on exact float64 distances.

    A query whose sets differ is a tie when every text in only one of them is within TIE of
    the k-th smallest exact distance; anything else is a real disagreement.

    Returns
    -------
    dict with "same" (queries with equal sets), "ties", "other" (their query rows) and "gap"
    (the largest distance from the k-th exact distance among the differing texts)
    """
    E64 = E.astype(np.float64) / np.linalg.norm(E.astype(np.float64), axis=1, keepdims=True)
    Q64 = Q.astype(np.float64) / np.linalg.norm(Q.astype(np.float64), axis=1, keepdims=True)
    same, ties, other, gap = 0, 0, [], 0.0
    for q, (a, b) in enumerate(zip(I, J)):
        diff = np.setxor1d(a, b)
        if diff.size == 0:
            same += 1
            continue
        exact = 1 - E64 @ Q64[q]
        kth = np.partition(exact, I.shape[1] - 1)[I.shape[1] - 1]
        row_gap = float(np.max(np.abs(exact[diff] - kth)))
        gap = max(gap, row_gap)
        if row_gap <= TIE:
            ties += 1
        else:
            other.append(q)
    return {"same": same, "ties": ties, "other": other, "gap": gap}


def near_duplicates(E: np.ndarray, radius: float) -> tuple[int, list[np.ndarray]]:
    """The pairs of texts within a cosine radius, and the groups they join (connected
    components of two or more texts), largest first, members in corpus order."""
    from scipy.sparse.csgraph import connected_components

    import yx

    nn = yx.NearestNeighbors(radius=radius, metric="cosine").fit(E)
    graph = nn.radius_neighbors_graph(mode="distance")  # each text against the others
    _, labels = connected_components(graph, directed=False)
    groups = [np.flatnonzero(labels == g) for g in np.flatnonzero(np.bincount(labels) > 1)]
    groups.sort(key=lambda g: (-g.size, g[0]))
    return graph.nnz // 2, groups


def plot_similarity(sim: np.ndarray, threshold: float, png: str, title: str) -> None:
    """A histogram of each text's nearest-neighbour similarity, the threshold marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    low = np.floor(min(float(sim.min()), threshold) * 10) / 10  # from a tenth below the least
    bins = np.linspace(low, 1.0, int(round((1.0 - low) * 100)) + 1)  # threshold on an edge
    ax.hist(
        sim[sim < threshold],
        bins=bins,
        color="#4c72b0",
        label=f"{np.sum(sim < threshold)} docstrings, nearest other below the threshold",
    )
    ax.hist(
        sim[sim >= threshold],
        bins=bins,
        color="#dd8452",
        label=f"{np.sum(sim >= threshold)} near-duplicates: nearest other at or above it",
    )
    ax.axvline(
        threshold,
        color="black",
        linestyle="--",
        linewidth=1,
        label=f"threshold: similarity {threshold:g} (radius {1 - threshold:g})",
    )
    ax.set_xlabel("cosine similarity to the nearest other docstring")
    ax.set_ylabel("number of docstrings")
    ax.set_xlim(low, 1.0)
    ax.set_title(title)
    ax.legend(loc="upper left", frameon=False)
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------------------------


def _short(text: str, width: int = 72) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def _ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms"


def _missing() -> list[str]:
    out = []
    for module, package in NEEDS.items():
        try:
            importlib.import_module(module)
        except ImportError:
            out.append(package)
    return out


def _agreement_line(name: str, a: dict, n: int) -> str:
    line = f"  {name}: same neighbour sets for {a['same']} of {n} queries"
    if a["ties"]:
        line += (
            f"; {a['ties']} differ only among texts tied within {TIE:g} of the "
            f"{K}th distance (largest gap {a['gap']:.1e})"
        )
    if a["other"]:
        line += f"; {len(a['other'])} DIFFER beyond ties (queries {a['other'][:5]})"
    return line


def main(argv=None) -> int:
    from embeddings import DEFAULT_MODEL, Embedder, ModelUnavailable

    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--model",
        default=DEFAULT_MODEL,
        help=f"a Hugging Face model id or a local folder (default: {DEFAULT_MODEL})",
    )
    parser.add_argument(
        "--n-texts",
        type=int,
        default=None,
        help="embed this many texts, spread over the corpus (default: all)",
    )
    parser.add_argument(
        "--threshold",
        type=float,
        default=0.95,
        help="cosine similarity from which two texts are near-duplicates",
    )
    parser.add_argument(
        "--outdir",
        default=os.path.join(os.path.dirname(HERE), "build", "demo"),
        help="where the picture goes (default: build/demo)",
    )
    parser.add_argument(
        "--quick", action="store_true", help="400 texts and one timing run (a few seconds)"
    )
    args = parser.parse_args(argv)
    if args.n_texts is not None and args.n_texts < K + 1:
        parser.error(f"--n-texts must be at least {K + 1}")
    if not 0 < args.threshold <= 1:
        parser.error("--threshold must be in (0, 1]")

    missing = _missing()
    if missing:
        print(
            f"semantic search skipped: missing packages {', '.join(missing)} "
            "(pip install 'yx[examples]', or -r requirements.txt)"
        )
        return SKIPPED
    try:
        start = time.perf_counter()
        embedder = Embedder(args.model)
        load_s = time.perf_counter() - start
    except ModelUnavailable as exc:
        print(f"semantic search skipped: the model cannot be loaded ({exc})")
        return SKIPPED

    texts, names = docstrings()
    n = args.n_texts or (400 if args.quick else len(texts))
    if n < len(texts):
        keep = subset(names, n)
        texts, names = [texts[i] for i in keep], [names[i] for i in keep]
    start = time.perf_counter()
    E = embedder.encode(texts)
    embed_s = time.perf_counter() - start
    Q = embedder.encode(QUERIES)
    print(
        f"corpus: {len(texts)} docstrings (first paragraphs) of {', '.join(PACKAGES)}; "
        f"model {args.model}, {E.shape[1]} dimensions: loaded in {load_s:.1f} s, "
        f"embedded in {embed_s:.1f} s"
    )

    repeat = 1 if args.quick else 3
    found = searches(E, Q, repeat=repeat)
    D, I = found["yx"][1:]
    for q, query in enumerate(QUERIES):
        print(f"\nquery: {query!r}")
        for d, i in zip(D[q], I[q]):
            print(f"  {1 - d:.3f}  {names[i]}: {_short(texts[i], 60)}")

    every = searches(E, E, repeat=repeat)  # each text against the corpus, itself included
    print(
        f"\nsearch time, k={K}, metric cosine, fit included "
        f"(best of {repeat}, after one warm-up call):"
    )
    print(f"  {'':<14}{f'{len(QUERIES)} queries':>12}{f'{len(texts)} queries':>14}")
    for name in ("yx", "yx.IndexFlat", "faiss", "sklearn"):
        print(f"  {name:<14}{_ms(found[name][0]):>12}{_ms(every[name][0]):>14}")
    print(
        "  (yx: yx.NearestNeighbors; yx.IndexFlat(d, 'cosine') and faiss IndexFlatIP on the unit\n"
        "   vectors: index built and searched; scikit-learn NearestNeighbors(algorithm='brute'))"
    )
    # One engine under both fronts: the same bits.
    same = all(np.array_equal(a, b) for a, b in zip(every["yx.IndexFlat"][1:], every["yx"][1:]))
    print(f"  yx.IndexFlat and yx.NearestNeighbors: {'identical' if same else 'DIFFERENT'} results")
    print(f"agreement with yx on the {len(texts)} queries' neighbour sets:")
    for name in ("faiss", "sklearn"):
        print(_agreement_line(name, agreement(E, E, every["yx"][2], every[name][2]), len(texts)))
    worst = max(np.max(np.abs(every["yx"][1] - every[name][1])) for name in ("faiss", "sklearn"))
    print(f"  largest difference of the distances: {worst:.1e}")

    pairs, groups = near_duplicates(E, 1 - args.threshold)
    grouped = sum(g.size for g in groups)
    print(
        f"\nnear-duplicates (cosine similarity >= {args.threshold:g}): {pairs} pairs, "
        f"{len(groups)} groups holding {grouped} texts; the largest:"
    )
    for g in groups[:5]:
        print(f"  {g.size} texts, e.g. {', '.join(names[i] for i in g[:3])}")
        print(f"    {_short(texts[g[0]], 76)}")

    os.makedirs(args.outdir, exist_ok=True)
    png = os.path.join(args.outdir, "semantic_nn_similarity.png")
    D_all, I_all = every["yx"][1:]
    other = I_all != np.arange(len(texts))[:, None]  # each text is among its own neighbours
    nearest = 1 - D_all[np.arange(len(texts)), other.argmax(axis=1)]
    plot_similarity(
        nearest,
        args.threshold,
        png,
        f"How close is each docstring's nearest other docstring?\n"
        f"{len(texts)} docstrings of {', '.join(PACKAGES)}, embedded with "
        f"{os.path.basename(args.model.rstrip('/'))}",
    )
    print(f"picture: {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
