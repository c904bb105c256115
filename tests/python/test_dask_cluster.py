"""yx.dask on a cluster of worker processes: the bits of the in-memory calls, also when a
worker dies in the middle of a computation and the scheduler reruns its tasks elsewhere."""

import faulthandler
import logging
import os
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import dask
import dask.array as da
import distributed
import numpy as np
import pytest
from same_bits import assert_bits

import yx
import yx.dask as yd

WAIT = 60  # seconds: the longest a compute on the cluster may take


@pytest.fixture(scope="module")
def client() -> Iterator[distributed.Client]:
    here = os.path.dirname(os.path.dirname(os.path.abspath(yx.__file__)))
    tests = os.path.dirname(os.path.abspath(__file__))  # the workers unpickle _die_once from here
    path = os.pathsep.join(
        [here, tests] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    faulthandler.dump_traceback_later(120, exit=True)  # a cluster that never starts ends the run
    with dask.config.set({"distributed.comm.timeouts.connect": "20s"}):
        cluster = distributed.LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=3,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",  # a free port (None means the default 8787 here)
            silence_logs=logging.CRITICAL,  # a killed worker is expected here
            death_timeout=60,
            env={"PYTHONPATH": path},
        )
        client = distributed.Client(cluster, timeout=30, set_as_default=False)  # type: ignore[no-untyped-call]
    faulthandler.cancel_dump_traceback_later()
    yield client
    faulthandler.dump_traceback_later(60, exit=True)
    client.close(timeout=20)  # type: ignore[no-untyped-call]
    cluster.close(timeout=20)
    faulthandler.cancel_dump_traceback_later()


def _die_once(block: np.ndarray, marker: str) -> np.ndarray:
    # The first task to run makes the marker and takes its worker process down with it; the
    # scheduler then runs the task (and whatever the dead worker held) on the others.
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return block
    os._exit(1)


def _blocks(x: np.ndarray, chunks: Any) -> da.Array:
    out: da.Array = da.from_array(x, chunks=chunks)  # type: ignore[no-untyped-call]
    return out


def _signal(n: int) -> np.ndarray:
    x = np.random.default_rng(7).standard_normal(n)
    x[::37] = np.nan
    x[5::41] = -0.0
    return x


rng = np.random.default_rng(3)
XA, XB = rng.random((60, 4)), rng.random((25, 4))
SIGNAL = _signal(3000)

# Metrics whose sums do not go through BLAS, so that the blocks' bits are the whole call's.
# name: (the in-memory outputs, the yx.dask outputs of the inputs as Dask arrays, the inputs)
Outputs = Callable[..., Any]
CASES: dict[str, tuple[Outputs, Outputs | None, Outputs]] = {
    "cdist": (
        lambda: (yx.cdist(XA, XB, "cityblock"),),
        lambda A, B: (yd.cdist(A, B, "cityblock"),),
        lambda: (_blocks(XA, (20, 4)), _blocks(XB, (10, 4))),
    ),
    "pdist": (
        lambda: (yx.pdist(XA, "chebyshev"),),
        lambda A: (yd.pdist(A, "chebyshev"),),
        lambda: (_blocks(XA, (15, 4)),),
    ),
    "rolling_median": (
        lambda: (yx.rolling_median(SIGNAL, 101, nan_policy="omit"),),
        lambda X: (yd.rolling_median(X, 101, nan_policy="omit"),),
        lambda: (_blocks(SIGNAL, 700),),
    ),
    "rolling_mad": (
        lambda: (yx.rolling_mad(SIGNAL, 64, nan_policy="omit", align="right", min_periods=3),),
        lambda X: (yd.rolling_mad(X, 64, nan_policy="omit", align="right", min_periods=3),),
        lambda: (_blocks(SIGNAL, 500),),
    ),
    "rolling_quantile": (
        lambda: (yx.rolling_quantile(SIGNAL, 31, [0.1, 0.5, 0.9], nan_policy="omit"),),
        lambda X: (yd.rolling_quantile(X, 31, [0.1, 0.5, 0.9], nan_policy="omit"),),
        lambda: (_blocks(SIGNAL, 800),),
    ),
    "hampel": (
        lambda: tuple(yx.hampel(SIGNAL, 21)),
        lambda X: tuple(yd.hampel(X, 21)),
        lambda: (_blocks(SIGNAL, 600),),
    ),
}


CASES["NearestNeighbors"] = (
    lambda: yx.NearestNeighbors(n_neighbors=5, metric="cityblock").fit(XA).kneighbors(XB),
    None,  # fitted on the cluster in _run
    lambda: (_blocks(XB, 10),),
)


def _run(client: distributed.Client, name: str, inputs: list[Any]) -> list[Any]:
    _, call, _ = CASES[name]
    if call is None:  # nn holds its fitted blocks on the workers until the results are in
        pytest.importorskip("sklearn")
        nn = yd.NearestNeighbors(n_neighbors=5, metric="cityblock")
        with client.as_current():
            nn.fit(_blocks(XA, 20))
        call = nn.kneighbors
    futures = client.compute(list(call(*inputs)))  # type: ignore[no-untyped-call]
    return [f.result(timeout=WAIT) for f in futures]


@pytest.mark.parametrize("name", CASES)
def test_the_bits_of_the_in_memory_call(client: distributed.Client, name: str) -> None:
    memory, _, inputs = CASES[name]
    for got, want in zip(_run(client, name, list(inputs())), memory(), strict=True):
        assert_bits(got, want, name)


@pytest.mark.parametrize("name", CASES)
def test_a_worker_killed_mid_run_changes_nothing(
    client: distributed.Client, tmp_path: Path, name: str
) -> None:
    memory, _, inputs = CASES[name]
    marker = str(tmp_path / "killed")
    first, *rest = inputs()  # the first input's blocks are where a worker dies
    meta = np.empty((0,) * first.ndim, first.dtype)  # else Dask calls _die_once here for it
    first = first.map_blocks(_die_once, marker, meta=meta)
    for got, want in zip(_run(client, name, [first, *rest]), memory(), strict=True):
        assert_bits(got, want, name)
    assert os.path.exists(marker)  # a worker did die


# ---------------------------------------------------------------------------------------------
# A task's piece on the engine's threads (no cluster): blocks big enough to be cut in parts


def _long_signal(n: int) -> np.ndarray:
    x: np.ndarray = np.round(_signal(n) * 4) / 4  # ties
    x[1000:1500] = 0.0  # a flat run, for the signs of zero of the deviation
    x[150_000] = -0.0
    return x


@pytest.mark.parametrize(
    "shape, axis", [((300_000,), 0), ((150_000, 3), 0), ((3, 150_000), 1), ((2, 100_000, 2), 1)]
)
@pytest.mark.parametrize("k, nargout", [(101, 1), (8, 2), (300, 2), (4096, 2)])
def test_a_piece_on_several_threads_is_the_whole_call(
    shape: tuple[int, ...], axis: int, k: int, nargout: int
) -> None:
    x = np.asfortranarray(_long_signal(int(np.prod(shape))).reshape(shape))
    n = shape[axis]
    whole = yx._yx.rollmid_run(x, k, axis=axis, nargout=nargout, omitnan=True)
    for s, e in [(0, n), (n // 5, n - 7), (n // 3, n // 3 + n // 2)]:
        lo, hi = yx._yx.rollmid_reach(s, e, n, k, nargout=nargout)
        if lo > 0 and yx._yx.rollmid_needs_start(x.take(range(lo, hi), axis), k, nargout=nargout):
            lo = 0
        piece = np.asfortranarray(x.take(range(lo, hi), axis))
        call = dict(axis=axis, nargout=nargout, omitnan=True, lo=lo, s=s, e=e, n=n, workers=4)
        got = yx._yx.rollmid_piece(piece, k, **call)
        for g, w in zip(got, whole, strict=True):
            assert_bits(g, w.take(range(s, e), axis), f"{s}-{e}")


@pytest.mark.parametrize("name", ["rolling_median", "rolling_mad", "rolling_quantile", "hampel"])
def test_big_blocks_on_the_local_threads(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    monkeypatch.setattr(dask.system, "CPU_COUNT", 4)  # each task on 2 * 4 / 2 threads
    x = _long_signal(300_000)
    memory, call, _ = CASES[name]
    assert call is not None
    monkeypatch.setitem(globals(), "SIGNAL", x)
    lazy = call(_blocks(x, 150_000))
    computed = dask.compute(*lazy, scheduler="threads")  # type: ignore[attr-defined,no-untyped-call]
    for got, want in zip(computed, memory(), strict=True):
        assert_bits(got, want, name)
