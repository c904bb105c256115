"""A prepared reference shared by threads: a search running beside an add sees the points either
before the add or after it, never a part of them."""

import threading
from collections.abc import Iterator

import numpy as np
import pytest

import yx
from yx import _yx


@pytest.fixture
def many_blocks() -> Iterator[None]:
    """Blocks of 64 rows, so that every add appends dozens of them while searches run."""
    _yx.set_reference_block_rows(64)
    yield
    _yx.set_reference_block_rows(0)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_search_beside_adds_sees_whole_adds(many_blocks: None, metric: str) -> None:
    rng = np.random.default_rng(0)
    d, k = 8, 5
    queries = rng.standard_normal((3, d)).astype(np.float32)
    # Each add brings points nearer the queries than all before it, spread over its blocks, so
    # that any part of an add that a search saw would show in its neighbours.
    adds = [rng.standard_normal((640, d)).astype(np.float32)]
    for a in range(1, 60):
        near = np.repeat(queries, 1_000, axis=0)
        noise = rng.standard_normal(near.shape).astype(np.float32)
        adds.append(near + noise * np.float32(0.5 * 0.9**a))

    index = yx.IndexFlat(d, metric=metric)
    answers = []
    for points in adds:
        index.add(points)
        answers.append(index.search(queries, k))
    assert len({I.tobytes() for _, I in answers}) == len(adds)

    index = yx.IndexFlat(d, metric=metric)
    index.add(adds[0])
    seen: list[tuple[np.ndarray, np.ndarray]] = []
    searching = threading.Event()
    done = threading.Event()

    def search() -> None:
        for _ in range(100_000):  # bounded: the adds end long before
            seen.append(index.search(queries, k))
            searching.set()
            if done.is_set():
                break
        seen.append(index.search(queries, k))

    searcher = threading.Thread(target=search)
    searcher.start()
    searching.wait()
    for points in adds[1:]:
        index.add(points)
    done.set()
    searcher.join()

    for D, I in seen:
        assert any(np.array_equal(D, want[0]) and np.array_equal(I, want[1]) for want in answers)
    assert np.array_equal(seen[-1][1], answers[-1][1])
