"""Runs every benchmark script of bench/ one after the other and writes a report.

    python3 bench/run_all.py [--quick] [--only NAME ...] [--build DIR] [--timeout S]

Each bench/bench_*.py runs in its own process with the built package on PYTHONPATH. A script
that records rows (see benchlib.py) is given `--json PATH`; its rows go into one Markdown table
in bench/report.md and a chart of the ratios in bench/report.png. The printed output of a
script without rows, or of a script that failed, goes into the report as it is.
"""

import argparse
import datetime
import math
import os
import platform
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import benchlib  # noqa: E402


def discover(folder, only=None):
    """The bench_*.py scripts of a folder, sorted; `only` keeps names containing one of its
    words."""
    names = sorted(n for n in os.listdir(folder) if n.startswith("bench_") and n.endswith(".py"))
    if only:
        names = [n for n in names if any(w in n for w in only)]
    return [os.path.join(folder, n) for n in names]


def speaks_json(script):
    """Whether a script knows the rows format (uses benchlib or takes --json)."""
    with open(script, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return "benchlib" in text or "--json" in text


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _run_process(cmd, env, timeout, echo):
    """Runs cmd, echoing its output as it comes; returns (exit status or None on timeout,
    output)."""
    # Its own session, so that a timeout also ends the workers a script may have started.
    proc = subprocess.Popen(
        cmd,
        env=env,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        errors="replace",
        start_new_session=True,
    )
    timer = threading.Timer(timeout, lambda: _kill_group(proc))
    timer.start()
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if echo:
                sys.stdout.write("  " + line)
                sys.stdout.flush()
        status = proc.wait()
    finally:
        timed_out = not timer.is_alive()
        timer.cancel()
    return (None if timed_out else status), "".join(lines)


def run_script(script, env, timeout, quick=False, echo=True):
    """Runs one script; returns a dict: name, status (None: timed out), seconds, output,
    rows (None when the script wrote none)."""
    name = os.path.basename(script)
    args = ["--quick"] if quick and "--quick" in open(script, errors="replace").read() else []
    rows = None
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.json")
        json_args = ["--json", path] if speaks_json(script) else []
        status, output = _run_process(
            [sys.executable, script] + json_args + args, env, timeout, echo
        )
        if json_args and status == 2 and "unrecognized arguments: --json" in output:
            status, output = _run_process([sys.executable, script] + args, env, timeout, echo)
        if os.path.exists(path):
            try:
                rows = benchlib.read_rows(path) or None
            except ValueError as e:
                output += f"\n[run_all: the rows could not be read: {e}]\n"
    return {
        "name": name,
        "status": status,
        "seconds": time.perf_counter() - start,
        "output": output,
        "rows": rows,
    }


def fmt_seconds(s):
    if s is None or not math.isfinite(s):
        return str(s)
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_ratio(r):
    return f"{r:.2f}" if math.isfinite(r) else str(r)


def _machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        import numpy

        np_version = numpy.__version__
    except ImportError:
        np_version = "?"
    try:
        commit = subprocess.run(
            ["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit = ""
    return (
        f"{cpu}, {os.cpu_count()} logical cores, Python {platform.python_version()}, "
        f"NumPy {np_version}" + (f", commit {commit}" if commit else "")
    )


def _status_text(r):
    if r["status"] is None:
        return "timed out"
    return "ok" if r["status"] == 0 else f"failed (exit {r['status']})"


def _cell(text):
    return str(text).replace("|", "\\|")


def write_markdown(results, path, chart_name=None, command="python3 bench/run_all.py"):
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    out = [
        "# Benchmark report",
        "",
        f"Written by `{command}` on {when}: {_machine()}.",
        "",
        "Each row times one task with yx and with a peer library on the same data "
        "(seconds of one run, best of several). **ratio = peer time / yx time**: above 1 "
        "yx is faster.",
        "",
    ]
    out += ["| script | status | time | rows |", "|---|---|---:|---:|"]
    for r in results:
        out.append(
            f"| {r['name']} | {_status_text(r)} | {r['seconds']:.0f} s | "
            f"{len(r['rows']) if r['rows'] else '-'} |"
        )
    out.append("")
    rows = [(r["name"], row) for r in results for row in (r["rows"] or [])]
    if rows:
        if chart_name:
            out += [f"![ratios]({chart_name})", ""]
        out += [
            "## Ratios",
            "",
            "| script | case | yx | peer | peer time | ratio |",
            "|---|---|---:|---|---:|---:|",
        ]
        for name, row in rows:
            out.append(
                f"| {name} | {_cell(row['case'])} | {fmt_seconds(row['ours_s'])} | "
                f"{_cell(row['peer'])} | {fmt_seconds(row['peer_s'])} | "
                f"{fmt_ratio(row['ratio'])} |"
            )
        out.append("")
    for r in results:
        if r["rows"] and r["status"] == 0:
            continue
        why = _status_text(r) if r["status"] != 0 else "it records no rows yet"
        out += [
            f"## {r['name']}",
            "",
            f"Printed output ({why}):",
            "",
            "```text",
            r["output"].rstrip() or "(nothing)",
            "```",
            "",
        ]
    with open(path, "w") as f:
        f.write("\n".join(out))


def write_chart(results, path):
    """Horizontal bars of the ratios on a log scale, one colour per script; False when there
    is nothing to draw."""
    rows = [
        (r["name"], row)
        for r in results
        for row in (r["rows"] or [])
        if row["ratio"] > 0 and math.isfinite(row["ratio"])
    ]
    if not rows:
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.patches
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    names = sorted({n for n, _ in rows}, key=[n for n, _ in rows].index)
    colours = {n: plt.cm.tab10(i % 10) for i, n in enumerate(names)}
    labels = ["\n".join(textwrap.wrap(f"{row['case']} vs {row['peer']}", 70)) for _, row in rows]
    ratios = [row["ratio"] for _, row in rows]
    lo, hi = min(min(ratios), 1.0) / 3, max(max(ratios), 1.0) * 3
    fig, ax = plt.subplots(figsize=(12, 1.5 + 0.32 * len(rows)), constrained_layout=True)
    y = list(range(len(rows)))[::-1]
    # Bars grow from 1 (equal speed) to the ratio, right when yx is faster, left when slower.
    ax.barh(y, [r - 1.0 for r in ratios], left=1.0, color=[colours[n] for n, _ in rows])
    ax.set_yticks(y, labels, fontsize=7)
    ax.set_ylim(-0.7, len(rows) - 0.3)
    ax.set_xscale("log")
    ax.set_xlim(lo, hi)
    subs = (1.0, 2.0, 5.0) if hi / lo <= 1e3 else (1.0,)
    ax.xaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=subs))
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}x"))
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.axvline(1.0, color="black", lw=0.8)
    for yi, r in zip(y, ratios):
        ax.annotate(
            f"{r:.2g}x",
            (r, yi),
            xytext=(3 if r >= 1 else -3, 0),
            textcoords="offset points",
            va="center",
            ha="left" if r >= 1 else "right",
            fontsize=7,
        )
    ax.set_xlabel("peer time / yx time (log scale; right of the line: yx is faster)")
    ax.legend(
        handles=[matplotlib.patches.Patch(color=colours[n], label=n) for n in names],
        fontsize=8,
        loc="best",
    )
    ax.set_title("yx against its peers")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="pass --quick to the scripts that take it, and set YX_BENCH_QUICK=1 for benchlib",
    )
    parser.add_argument(
        "--only",
        nargs="+",
        metavar="NAME",
        help="run only the scripts whose names contain one of these words",
    )
    parser.add_argument(
        "--build",
        default=os.path.join(ROOT, "build"),
        help="build folder whose python/ holds the package (default: build)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=1800.0,
        help="seconds allowed to each script (default 1800)",
    )
    parser.add_argument("--bench-dir", default=HERE, help=argparse.SUPPRESS)
    parser.add_argument(
        "--out",
        default=os.path.join(HERE, "report.md"),
        help="the Markdown report; the chart goes beside it as .png",
    )
    args = parser.parse_args(argv)

    scripts = discover(args.bench_dir, args.only)
    if not scripts:
        print(f"no bench_*.py scripts in {args.bench_dir}", file=sys.stderr)
        return 1
    env = dict(os.environ)
    paths = [os.path.join(args.build, "python"), args.bench_dir, HERE, env.get("PYTHONPATH", "")]
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    if args.quick:
        env["YX_BENCH_QUICK"] = "1"

    results = []
    for script in scripts:
        print(f"== {os.path.basename(script)}", flush=True)
        r = run_script(script, env, args.timeout, args.quick)
        print(
            f"== {r['name']}: {_status_text(r)} in {r['seconds']:.0f} s, "
            f"{len(r['rows'] or [])} rows",
            flush=True,
        )
        results.append(r)

    chart = os.path.splitext(args.out)[0] + ".png"
    drawn = write_chart(results, chart)
    write_markdown(results, args.out, os.path.basename(chart) if drawn else None)
    print(f"report: {args.out}" + (f", chart: {chart}" if drawn else ""))
    return 0 if all(r["status"] == 0 for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
