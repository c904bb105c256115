"""The benchmark report: the rows format of benchlib and the side-by-side runner."""

import json
import os
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))

import benchlib  # noqa: E402
import run_all  # noqa: E402


@pytest.mark.parametrize(
    "argv,path,rest",
    [
        (["s.py", "--json", "r.json", "--quick"], "r.json", ["s.py", "--quick"]),
        (["s.py", "--quick", "--json=r.json"], "r.json", ["s.py", "--quick"]),
        (["s.py", "--quick"], None, ["s.py", "--quick"]),
        (["s.py", "--json"], None, ["s.py", "--json"]),
    ],
)
def test_json_option_is_taken_out_of_argv(argv, path, rest):
    assert benchlib.take_json_option(argv) == path
    assert argv == rest


def test_recorder_rewrites_the_file_after_every_row(tmp_path):
    path = tmp_path / "rows.json"
    rec = benchlib.Recorder(str(path))
    rec.add("euc all pairs", 0.5, "scipy cdist", 2.0, threads=15)
    assert json.loads(path.read_text()) == [
        {
            "case": "euc all pairs",
            "ours_s": 0.5,
            "peer": "scipy cdist",
            "peer_s": 2.0,
            "ratio": 4.0,
            "threads": 15,
        }
    ]
    rec.add("knn", 0.2, "sklearn", 0.1)
    rows = benchlib.read_rows(str(path))
    assert [r["ratio"] for r in rows] == [4.0, 0.5]


def test_best_of_keeps_the_fastest_call(monkeypatch):
    # clock readings: the warmup call reads none, then 5.0 s and 0.5 s calls
    clock = iter([0.0, 5.0, 5.0, 5.5])
    monkeypatch.setattr(benchlib.time, "perf_counter", lambda: next(clock))
    calls = []
    assert benchlib.best_of(lambda: calls.append(1), repeat=2, warmup=1) == 0.5
    assert len(calls) == 3


SCRIPTS = {
    # knows the rows format and takes --quick
    "bench_rows.py": """
        import benchlib; rec = benchlib.Recorder.from_argv()
        import argparse
        p = argparse.ArgumentParser(); p.add_argument("--quick", action="store_true")
        a = p.parse_args()
        size = "quick" if a.quick and benchlib.QUICK else "full"
        rec.add(f"euc all pairs | {size}", 0.01, "scipy cdist", 0.05)
        rec.add("cos knn", 0.02, "scikit-learn", 0.01)
    """,
    # an older script that only prints, and would refuse an unknown option
    "bench_plain.py": """
        import argparse
        argparse.ArgumentParser().parse_args()
        print("move_median k=11: ratio 3.2")
    """,
    "bench_broken.py": """
        import benchlib; rec = benchlib.Recorder.from_argv()
        rec.add("first case", 1.0, "pandas", 2.0)
        raise SystemExit("lost the second case")
    """,
    "bench_slow.py": """
        import time
        print("started", flush=True)
        time.sleep(60)
    """,
    "helper_not_a_bench.py": "raise SystemExit(3)",
}


@pytest.fixture
def report(tmp_path):
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    out = tmp_path / "report.md"
    status = run_all.main(
        ["--bench-dir", str(tmp_path), "--out", str(out), "--timeout", "2", "--quick"]
    )
    return status, out.read_text(), tmp_path


def test_report_puts_rows_side_by_side_and_keeps_printed_output(report):
    status, text, folder = report
    assert status == 1  # two scripts did not finish well
    assert (
        "| bench_rows.py | euc all pairs \\| quick | 10 ms | scipy cdist | 50 ms | 5.00 |" in text
    )
    assert "| bench_rows.py | cos knn | 20 ms | scikit-learn | 10 ms | 0.50 |" in text
    assert "| bench_broken.py | first case | 1 s | pandas | 2 s | 2.00 |" in text
    assert "move_median k=11: ratio 3.2" in text  # printed output of the plain script
    assert "| bench_broken.py | failed (exit 1) |" in text
    assert "lost the second case" in text
    assert "| bench_slow.py | timed out |" in text
    assert "helper_not_a_bench" not in text
    assert "![ratios](report.png)" in text
    assert (folder / "report.png").read_bytes()[:4] == b"\x89PNG"


def test_report_without_rows_has_no_chart(tmp_path):
    (tmp_path / "bench_plain.py").write_text(textwrap.dedent(SCRIPTS["bench_plain.py"]))
    out = tmp_path / "report.md"
    assert run_all.main(["--bench-dir", str(tmp_path), "--out", str(out)]) == 0
    text = out.read_text()
    assert "![ratios]" not in text and "## Ratios" not in text
    assert "it records no rows yet" in text
    assert not (tmp_path / "report.png").exists()
