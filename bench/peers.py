"""What the benchmarks share: the peers' virtual environment, the fresh-process
runs with a time limit, and the printed table.

A benchmark script defines RUNNERS (tool -> function(workload) -> seconds) and
calls child_main() when started with --child; everything else runs in the
parent process.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import venv
from pathlib import Path

VENV = Path(os.environ.get("MORVANE_BENCH_VENV", Path.home() / ".cache" / "morvane-bench" / "venv"))
# Each measurement is the best of this many fresh processes (one when a run takes over 5 s).
REPEATS = int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))
# Every workload size is multiplied by this (1 gives the sizes in the names).
SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))
# The same single-threaded numerical libraries for every tool.
CHILD_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")


def size(n):
    return max(2, round(n * SCALE))


def ensure_venv(install, peers):
    """The peers' environment; peers maps an import name to its package.
    Returns (python, {peer: problem}) for the peers that are not usable."""
    py = VENV / "bin" / "python"
    problems = {}
    if not py.exists():
        if not install:
            return sys.executable, {p: "not installed (--no-install)" for p in peers}
        VENV.parent.mkdir(parents=True, exist_ok=True)
        venv.EnvBuilder(with_pip=True).create(VENV)
    for peer, package in peers.items():
        ok = subprocess.run([str(py), "-c", f"import {peer}"], capture_output=True).returncode == 0
        if not ok and install:
            r = subprocess.run([str(py), "-m", "pip", "install", "-q", package], capture_output=True, text=True)
            ok = r.returncode == 0 and subprocess.run([str(py), "-c", f"import {peer}"], capture_output=True).returncode == 0
            if not ok:
                problems[peer] = "does not install here: " + (r.stderr.strip().splitlines() or ["?"])[-1]
        elif not ok:
            problems[peer] = "not installed (--no-install)"
    return str(py), problems


def run_once(python, script, tool, workload, time_limit):
    try:
        r = subprocess.run([python, script, "--child", tool, workload], capture_output=True, text=True,
                           timeout=time_limit, env=CHILD_ENV)
    except subprocess.TimeoutExpired:
        return None, f"did not finish within {time_limit:.0f} s"
    if r.returncode != 0:
        lines = (r.stderr or r.stdout).strip().splitlines()
        return None, "failed: " + (lines[-1] if lines else f"exit {r.returncode}")
    return json.loads(r.stdout.strip().splitlines()[-1])["seconds"], None


def run_one(python, script, tool, workload, time_limit):
    best = None
    for _ in range(max(1, REPEATS)):
        secs, problem = run_once(python, script, tool, workload, time_limit)
        if secs is None:
            return None, problem
        best = secs if best is None else min(best, secs)
        if secs > 5:
            break
    return best, None


def fmt_seconds(s):
    return f"{s * 1000:9.1f} ms" if s < 10 else f"{s:9.2f} s "


def child_main(runners, tool, workload):
    print(json.dumps({"seconds": runners[tool](workload)}))


def run_table(script, how, workloads, tools, peer_python, problems, only, time_limit):
    """Prints what each tool does, then one block per workload with each tool's
    time and its ratio to morvane's. Returns {workload: {tool: seconds or None}}."""
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE); the names give the full sizes.\n")
    print("What each tool does:")
    for tool, text in how.items():
        note = f"  [{problems[tool]}]" if tool in problems else ""
        print(f"  {tool:8s} {text}{note}")
    print()
    results = {}
    for name, desc in workloads:
        if only and name not in only:
            continue
        print(f"{name}: {desc}")
        row = {}
        for tool in tools:
            python = sys.executable if tool == "morvane" else peer_python
            secs, problem = run_one(python, script, tool, name, time_limit)
            row[tool] = secs
            if secs is None:
                print(f"  {tool:8s} {problem}")
                continue
            ratio = ""
            if tool != "morvane" and row.get("morvane"):
                ratio = f"   morvane / {tool} = {row['morvane'] / secs:6.2f}"
            print(f"  {tool:8s} {fmt_seconds(secs)}{ratio}", flush=True)
        results[name] = row
        print()
    return results
