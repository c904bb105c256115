"""Sentence embeddings with an ONNX export of a sentence-transformers model, without torch.

The model (by default all-MiniLM-L6-v2 as exported to ONNX under the id
"Xenova/all-MiniLM-L6-v2") is fetched by name from the Hugging Face hub, or read from a local
folder, and run with onnxruntime on the word pieces of the `tokenizers` library. A text's
embedding is the mean of the model's last hidden states over its attention mask, scaled to unit
length, as sentence-transformers computes it for this model.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np

DEFAULT_MODEL = "Xenova/all-MiniLM-L6-v2"
ONNX_FILE = "onnx/model.onnx"
TOKENIZER_FILE = "tokenizer.json"
# sentence-transformers runs all-MiniLM-L6-v2 on at most 256 word pieces; the tokenizer file of
# the ONNX export cuts at 128 and pads every text to 128, which only costs time.
MAX_LENGTH = 256


class ModelUnavailable(RuntimeError):
    """The model's files could not be downloaded or found."""


def model_files(model: str = DEFAULT_MODEL, onnx_file: str = ONNX_FILE) -> tuple[str, str]:
    """The paths of a model's ONNX file and tokenizer file, downloaded if need be.

    Parameters
    ----------
    model : str
        A model id on the Hugging Face hub, or a local folder holding the same files.
    onnx_file : str
        The ONNX file's path inside the model (folder or repository).

    Returns
    -------
    onnx_path, tokenizer_path : str

    Raises
    ------
    ModelUnavailable
        The hub could not be reached or does not serve the files, or the folder lacks them.

    Examples
    --------
    >>> model_files("/nonexistent/folder")  # doctest: +IGNORE_EXCEPTION_DETAIL
    Traceback (most recent call last):
    ModelUnavailable: ...
    """
    model = os.path.expanduser(model)
    if os.path.isdir(model) or os.path.isabs(model) or model.startswith("."):
        paths = (os.path.join(model, onnx_file), os.path.join(model, TOKENIZER_FILE))
        missing = [p for p in paths if not os.path.isfile(p)]
        if missing:
            raise ModelUnavailable(f"no such file: {', '.join(missing)}")
        return paths
    from huggingface_hub import hf_hub_download

    try:
        return (hf_hub_download(model, onnx_file), hf_hub_download(model, TOKENIZER_FILE))
    except OSError as exc:  # the hub's HTTP, connection and missing-entry errors alike
        raise ModelUnavailable(f"cannot download {model!r}: {exc}") from exc


def mean_pool(hidden: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """The unit-length mean of each text's hidden states over its attention mask.

    Parameters
    ----------
    hidden : ndarray of shape (n_texts, n_tokens, dim)
    mask : ndarray of shape (n_texts, n_tokens)
        1 for the text's word pieces, 0 for padding.

    Returns
    -------
    ndarray of shape (n_texts, dim), float32

    Examples
    --------
    >>> hidden = np.array([[[3., 0.], [1., 0.], [9., 9.]]])
    >>> mean_pool(hidden, np.array([[1, 1, 0]]))
    array([[1., 0.]], dtype=float32)
    """
    m = mask[..., None].astype(np.float32)
    summed = (hidden.astype(np.float32) * m).sum(axis=1)
    mean = summed / np.maximum(m.sum(axis=1), 1.0)
    norm = np.linalg.norm(mean, axis=1, keepdims=True)
    return (mean / np.maximum(norm, 1e-12)).astype(np.float32)


class Embedder:
    """Unit-length sentence embeddings from an ONNX sentence-transformers model.

    Parameters
    ----------
    model : str, default="Xenova/all-MiniLM-L6-v2"
        A model id on the Hugging Face hub, or a local folder with the same layout.
    onnx_file : str, default="onnx/model.onnx"
        The ONNX file inside the model.
    max_length : int, default=256
        Longer texts are cut to this many word pieces.
    threads : int, optional
        onnxruntime's threads within an operation; None for its default.

    Raises
    ------
    ModelUnavailable
        The model's files could not be had.

    Examples
    --------
    >>> emb = Embedder()                                     # doctest: +SKIP
    >>> emb.encode(["a cat", "a dog"]).shape                 # doctest: +SKIP
    (2, 384)
    """

    def __init__(
        self,
        model: str = DEFAULT_MODEL,
        *,
        onnx_file: str = ONNX_FILE,
        max_length: int = MAX_LENGTH,
        threads: int | None = None,
    ) -> None:
        import onnxruntime as ort
        from tokenizers import Padding, Tokenizer, Truncation

        onnx_path, tokenizer_path = model_files(model, onnx_file)
        tokenizer = Tokenizer.from_file(tokenizer_path)
        tokenizer.truncation = Truncation(max_length=max_length)
        pad = tokenizer.padding or Padding()
        # to the batch's longest text, with the tokenizer's own padding token
        tokenizer.padding = Padding(
            pad_id=pad.pad_id, pad_type_id=pad.pad_type_id, pad_token=pad.pad_token
        )
        self.tokenizer = tokenizer.compile()
        options = ort.SessionOptions()
        if threads is not None:
            options.intra_op_num_threads = threads
        self.session = ort.InferenceSession(onnx_path, options, providers=["CPUExecutionProvider"])
        self.input_names = {i.name for i in self.session.get_inputs()}
        self.dim = int(self.session.get_outputs()[0].shape[-1])

    def _batch(self, texts: Sequence[str]) -> np.ndarray:
        encodings = self.tokenizer.encode_batch(list(texts))
        feeds = {
            "input_ids": np.array([e.ids for e in encodings], np.int64),
            "attention_mask": np.array([e.attention_mask for e in encodings], np.int64),
            "token_type_ids": np.array([e.type_ids for e in encodings], np.int64),
        }
        feeds = {k: v for k, v in feeds.items() if k in self.input_names}
        hidden = self.session.run(None, feeds)[0]  # the last hidden states come first
        return mean_pool(hidden, feeds["attention_mask"])

    def encode(self, texts: Sequence[str], batch_size: int = 64) -> np.ndarray:
        """The unit-length embeddings of texts, in their order.

        Texts are batched by length, so that a batch pads little; padding is masked out, so
        the batches change the results only by rounding.

        Parameters
        ----------
        texts : sequence of str
        batch_size : int, default=64

        Returns
        -------
        ndarray of shape (n_texts, dim), float32
        """
        if isinstance(texts, str):
            raise TypeError("texts must be a sequence of strings, not a string")
        if batch_size < 1:
            raise ValueError(f"batch_size must be >= 1, got {batch_size}")
        out = np.empty((len(texts), self.dim), np.float32)
        order = np.argsort([len(t) for t in texts], kind="stable")
        for s in range(0, len(order), batch_size):
            rows = order[s : s + batch_size]
            out[rows] = self._batch([texts[i] for i in rows])
        return out
