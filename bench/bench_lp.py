"""LP text benchmark against dimod's LP writer and reader.

    python bench/bench_lp.py             # installs dimod into the peer environment on first use
    python bench/bench_lp.py --no-install
    MORVANE_BENCH_SCALE=0.01 python bench/bench_lp.py   # a quick smoke run

The model: 100,000 variables (half binary, half integer in [0, 10]), 100,000
linear constraints of 10 terms each (10^6 nonzeros) and an objective of 10^5
quadratic terms. morvane writes it with LpTranslator.from_zeltik and reads the
text back with LpTranslator.to_zeltik; dimod builds the same model as a
ConstrainedQuadraticModel and writes and reads it with dimod.lp.dumps and
dimod.lp.loads. Each tool runs in a fresh process; the model is built there
and only the write and the read are timed. Two sizes (a tenth, and the full
model) show how the times grow with the text.

dimod goes into the peers' virtual environment (bench/peers.py); morvane runs
with the interpreter that runs this script.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time

import peers
from peers import CHILD_ENV, SCALE, fmt_seconds

TIME_LIMIT = float(os.environ.get("MORVANE_BENCH_TIME_LIMIT", "900"))

N_VARS = 100_000
N_CONSTRAINTS = 100_000
TERMS_PER_CONSTRAINT = 10
N_QUADRATIC = 100_000


def model_data(scale):
    """Variables, objective pairs and constraint rows, the same for every tool."""
    rng = random.Random(3)
    nv = max(20, round(N_VARS * scale))
    nc = max(2, round(N_CONSTRAINTS * scale))
    nq = max(2, round(N_QUADRATIC * scale))
    names = [f"x{i}" for i in range(nv)]
    binary = [i % 2 == 0 for i in range(nv)]
    quad = [(rng.randrange(nv), rng.randrange(nv), rng.randint(1, 400) / 8) for _ in range(nq)]
    quad = [(i, j, c) if i < j else (j, i, c) for i, j, c in quad if i != j]
    rows = []
    for _ in range(nc):
        ids = rng.sample(range(nv), TERMS_PER_CONSTRAINT)
        rows.append(([(i, rng.randint(-800, 800) / 16 or 1.0) for i in ids], rng.randint(0, 100)))
    return names, binary, quad, rows


def run_morvane(scale):
    import morvane as mv
    quicksum = mv.utils.quicksum

    names, binary, quad, rows = model_data(scale)
    m = mv.Model("bench")
    xs = [m.add_variable(n, mv.Vtype.Binary) if b else m.add_variable(n, mv.Vtype.Integer, lower=0, upper=10)
          for n, b in zip(names, binary)]
    m.set_objective(quicksum(c * xs[i] * xs[j] for i, j, c in quad))
    for k, (terms, rhs) in enumerate(rows):
        m.add_constraint(quicksum(c * xs[i] for i, c in terms) <= rhs, f"c{k}")
    lp = mv.translator.LpTranslator
    t0 = time.perf_counter()
    text = lp.from_zeltik(m)
    t1 = time.perf_counter()
    back = lp.to_zeltik(text)
    t2 = time.perf_counter()
    assert back.num_constraints == len(rows)
    return {"write": t1 - t0, "read": t2 - t1, "bytes": len(text.encode())}


def run_dimod(scale):
    import dimod

    names, binary, quad, rows = model_data(scale)
    cqm = dimod.ConstrainedQuadraticModel()
    obj = dimod.QuadraticModel()
    obj.add_variables_from("BINARY", [n for n, b in zip(names, binary) if b])
    for n, b in zip(names, binary):
        if not b:
            obj.add_variable("INTEGER", n, lower_bound=0, upper_bound=10)
    obj.add_quadratic_from((names[i], names[j], c) for i, j, c in quad)
    cqm.set_objective(obj)
    for k, (terms, rhs) in enumerate(rows):
        cqm.add_constraint_from_iterable([(names[i], c) for i, c in terms], "<=", rhs, label=f"c{k}")
    t0 = time.perf_counter()
    text = dimod.lp.dumps(cqm)
    t1 = time.perf_counter()
    back = dimod.lp.loads(text)
    t2 = time.perf_counter()
    assert len(back.constraints) == len(rows)
    return {"write": t1 - t0, "read": t2 - t1, "bytes": len(text.encode())}


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod}


def run_child(python, tool, scale):
    try:
        r = subprocess.run([python, __file__, "--child", tool, str(scale)], capture_output=True, text=True,
                           timeout=TIME_LIMIT, env=CHILD_ENV)
    except subprocess.TimeoutExpired:
        return None, f"did not finish within {TIME_LIMIT:.0f} s"
    if r.returncode != 0:
        lines = (r.stderr or r.stdout).strip().splitlines()
        return None, "failed: " + (lines[-1] if lines else f"exit {r.returncode}")
    return json.loads(r.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--no-install", action="store_true", help="do not install dimod")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        tool, scale = args.child
        print(json.dumps(RUNNERS[tool](float(scale))))
        return

    peer_python, problems = peers.ensure_venv(not args.no_install, {"dimod": "dimod"})
    problem = problems.get("dimod")
    if problem:
        peer_python = None
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE).\n")
    if problem:
        print(f"dimod: {problem}\n")
    tools = [("morvane", sys.executable)] + ([("dimod", peer_python)] if peer_python else [])
    results = {}
    for scale in (0.1 * SCALE, SCALE):
        nc = max(2, round(N_CONSTRAINTS * scale))
        print(f"{nc} constraints x {TERMS_PER_CONSTRAINT} terms, {max(2, round(N_QUADRATIC * scale))} "
              f"quadratic objective terms:")
        for tool, python in tools:
            r, problem = run_child(python, tool, scale)
            results[(tool, scale)] = r
            if r is None:
                print(f"  {tool:8s} {problem}")
                continue
            line = f"  {tool:8s} write {fmt_seconds(r['write'])}  read {fmt_seconds(r['read'])}  {r['bytes']:>12,d} bytes"
            base = results.get(("morvane", scale))
            if tool != "morvane" and base:
                line += (f"   dimod / morvane: write {r['write'] / base['write']:6.2f}x,"
                         f" read {r['read'] / base['read']:6.2f}x")
            print(line, flush=True)
        print()
    print("Growth from the tenth to the full size (time ratio / bytes ratio; 1 is linear):")
    small, full = 0.1 * SCALE, SCALE
    for tool, _ in tools:
        a, b = results.get((tool, small)), results.get((tool, full))
        if not a or not b:
            continue
        size = b["bytes"] / a["bytes"]
        print(f"  {tool:8s} write {b['write'] / a['write'] / size:5.2f}   read {b['read'] / a['read'] / size:5.2f}")


if __name__ == "__main__":
    main()
