"""
Semantic search over docstrings
===============================

The first paragraph of every public function's and class's docstring in numpy, scipy,
scikit-learn and yx, embedded with the sentence model all-MiniLM-L6-v2 (its ONNX export
``Xenova/all-MiniLM-L6-v2``, run with onnxruntime), searched with
``yx.NearestNeighbors(n_neighbors=5, metric="cosine")`` beside faiss and scikit-learn, and
grouped into near-duplicates with ``radius_neighbors_graph``. It downloads the model and needs
the packages of ``yx[examples]``, so this page is not run when the documentation is built::

    pip install '.[examples]'
    python3 examples/semantic_search.py --quick   # 400 texts; without --quick, all of them

It prints the queries' nearest docstrings and the timings, and draws
``build/demo/semantic_nn_similarity.png``, the similarity of each text's nearest other text.
"""

import semantic_search

semantic_search.main(["--quick"])

# %%
# The demo, ``examples/semantic_search.py``:
#
# .. literalinclude:: ../../examples/semantic_search.py
#
# and the embeddings, ``examples/embeddings.py``:
#
# .. literalinclude:: ../../examples/embeddings.py
