"""Scaling rows: each task at n and at a multiple of n (8 unless a row says
otherwise), its growth exponent log(t(kn)/t(n))/log(k) (1 is linear), and the
ratio of its time to its peer's on the same task at the larger size.

    python bench/bench_scaling.py                 # every row
    python bench/bench_scaling.py --only remove   # rows whose name holds a word given
    MORVANE_BENCH_SCALE=0.1 python bench/bench_scaling.py   # a quick smoke run

Everything runs in this one process (morvane and dimod side by side); each
timing is the best of MORVANE_BENCH_REPEATS runs (3), setup untimed. The rows
live in the scaling_*.py modules beside this file, each a list ROWS of Row.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import math
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

REPEATS = int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))
SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))
MODULES = ["scaling_solution", "scaling_passes", "scaling_images", "scaling_encoding", "scaling_misc"]


@dataclass
class Row:
    """name: what the row measures; n: the smaller size (before SCALE).
    setup(n) -> state (untimed); task(state) does the timed work.
    peer_setup / peer_task: the peer's same task (None: no peer).
    factor: the larger size is factor * n. peer: the peer's name."""

    name: str
    n: int
    setup: Callable[[int], Any]
    task: Callable[[Any], Any]
    peer: str = ""
    peer_setup: Optional[Callable[[int], Any]] = None
    peer_task: Optional[Callable[[Any], Any]] = None
    factor: int = 8
    note: str = ""
    extra: dict = field(default_factory=dict)


def scaled(n):
    return max(2, round(n * SCALE))


def best_time(setup, task, n):
    """Best of REPEATS timed runs of task on a fresh setup(n) each; (seconds, None)
    or (None, problem)."""
    best = None
    for _ in range(max(1, REPEATS)):
        try:
            state = setup(n)
        except Exception as e:  # a row that cannot be set up says why
            return None, f"setup failed: {type(e).__name__}: {e}"
        gc.collect()
        t0 = time.perf_counter()
        try:
            task(state)
        except Exception as e:
            return None, f"{type(e).__name__}: {e}"
        dt = time.perf_counter() - t0
        del state
        best = dt if best is None else min(best, dt)
        if dt > 20:
            break
    return best, None


def fmt(s):
    if s is None:
        return "       -   "
    return f"{s * 1000:9.2f} ms" if s < 10 else f"{s:9.2f} s "


def load_rows(only):
    rows = []
    for mod in MODULES:
        try:
            m = importlib.import_module(mod)
        except ModuleNotFoundError as e:
            if e.name == mod:
                continue
            raise
        for r in m.ROWS:
            if only and not any(w in r.name for w in only):
                continue
            rows.append(r)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", nargs="*", help="run only rows whose name holds one of these words")
    args = ap.parse_args()
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE).\n")
    print(f"{'row':58s} {'n':>8s} {'t(n)':>12s} {'t(kn)':>12s} {'growth':>7s} {'peer t(kn)':>12s} {'ratio':>7s}")
    for r in load_rows(args.only):
        n = scaled(r.n)
        big = n * r.factor
        t1, p1 = best_time(r.setup, r.task, n)
        t2, p2 = best_time(r.setup, r.task, big)
        growth = ""
        if t1 and t2 and t1 > 0:
            growth = f"{math.log(t2 / t1) / math.log(r.factor):7.2f}"
        tp, pp = (None, None)
        if r.peer_task is not None:
            tp, pp = best_time(r.peer_setup or r.setup, r.peer_task, big)
        ratio = f"{t2 / tp:7.2f}" if (t2 and tp) else ""
        print(f"{r.name:58s} {n:8d} {fmt(t1)} {fmt(t2)} {growth:>7s} {fmt(tp)} {ratio:>7s}", flush=True)
        for p in (p1, p2):
            if p:
                print(f"    morvane: {p}")
        if pp:
            print(f"    {r.peer}: {pp}")
        if r.peer:
            print(f"    peer: {r.peer}" + (f"; {r.note}" if r.note else ""))
        elif r.note:
            print(f"    {r.note}")


if __name__ == "__main__":
    main()
