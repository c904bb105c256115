"""examples/embeddings.py against the model's own output: the ONNX session run directly, one
text at a time without padding, mean-pooled and normalised with NumPy in float64.

The model is downloaded from the Hugging Face hub by name; the tests skip when the packages are
missing or the hub cannot be reached."""

import os
import sys

import numpy as np
import pytest

pytest.importorskip("onnxruntime")
pytest.importorskip("tokenizers")
pytest.importorskip("huggingface_hub")

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

import embeddings  # noqa: E402

TEXTS = [
    "A man is eating food.",
    "A man is eating a piece of bread.",
    "The stock market fell sharply on Monday.",
    "Compute the rolling median of a signal.",
    "Median of a moving window over a noisy series.",
    "ok",
    "Ünïcödé text, with punctuation; and numbers 3.14159!",
]


@pytest.fixture(scope="module")
def embedder():
    try:
        return embeddings.Embedder()
    except embeddings.ModelUnavailable as exc:
        pytest.skip(f"the model cannot be downloaded: {exc}")


def reference(texts):
    """Each text alone through a fresh tokenizer and session: no batch, no padding."""
    import onnxruntime as ort
    from tokenizers import Tokenizer

    onnx_path, tokenizer_path = embeddings.model_files()
    tokenizer = Tokenizer.from_file(tokenizer_path).compile()
    session = ort.InferenceSession(onnx_path, providers=["CPUExecutionProvider"])
    names = {i.name for i in session.get_inputs()}
    rows = []
    for text in texts:
        enc = tokenizer.encode(text, padding=None, truncation=None)
        feeds = {
            "input_ids": [enc.ids],
            "attention_mask": [enc.attention_mask],
            "token_type_ids": [enc.type_ids],
        }
        feeds = {k: np.array(v, np.int64) for k, v in feeds.items() if k in names}
        hidden = session.run(None, feeds)[0][0].astype(np.float64)
        mean = hidden.mean(axis=0)  # every token of an unpadded text counts
        rows.append(mean / np.linalg.norm(mean))
    return np.array(rows)


def test_embeddings_are_the_models_mean_pooled_unit_vectors(embedder):
    E = embedder.encode(TEXTS)
    assert E.shape == (len(TEXTS), 384) and E.dtype == np.float32
    np.testing.assert_allclose(E, reference(TEXTS), atol=1e-5)
    np.testing.assert_allclose(np.linalg.norm(E.astype(np.float64), axis=1), 1.0, atol=1e-6)


def test_a_paraphrase_is_closer_than_an_unrelated_sentence(embedder):
    E = embedder.encode(TEXTS).astype(np.float64)
    S = E @ E.T
    assert S[0, 1] > 0.6 > S[0, 2]
    assert S[3, 4] > S[3, 2] and S[3, 4] > S[3, 0]


@pytest.mark.parametrize("batch_size", [1, 2, 3, 1000])
def test_batching_changes_nothing_beyond_rounding(embedder, batch_size):
    np.testing.assert_allclose(
        embedder.encode(TEXTS, batch_size=batch_size), embedder.encode(TEXTS), rtol=0, atol=1e-6
    )


def test_long_texts_are_cut_to_max_length(embedder):
    long = "the median of a window " * 100  # 500 word pieces, past the limit of 256
    E = embedder.encode([long, long + "and a tail that is cut off"])
    np.testing.assert_array_equal(E[0], E[1])
    assert np.isfinite(E).all()


def test_a_local_folder_gives_the_same_model(embedder):
    onnx_path, _ = embeddings.model_files()
    folder = os.path.dirname(os.path.dirname(onnx_path))  # <folder>/onnx/model.onnx
    np.testing.assert_array_equal(
        embeddings.Embedder(folder).encode(TEXTS[:2]), embedder.encode(TEXTS[:2])
    )


def test_bad_arguments_are_refused(embedder, tmp_path):
    assert embedder.encode([]).shape == (0, 384)
    with pytest.raises(TypeError, match="sequence of strings"):
        embedder.encode("one text")
    with pytest.raises(ValueError, match="batch_size"):
        embedder.encode(TEXTS, batch_size=0)
    with pytest.raises(embeddings.ModelUnavailable, match="tokenizer.json"):
        embeddings.model_files(str(tmp_path))
