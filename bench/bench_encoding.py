"""Binary encoding benchmarks against dimod.

    python bench/bench_encoding.py            # installs dimod on first use
    python bench/bench_encoding.py --no-install
    MORVANE_BENCH_SCALE=0.1 python bench/bench_encoding.py   # a quick smoke run

The model: the square of a linear expression over 1001 binaries (500,500
quadratic terms) and, in the constrained workload, 1,000 linear constraints of
ten terms each. morvane encodes and decodes it with Model.encode/Model.decode,
uncompressed and at zstd level 3, and pickles it; dimod writes the same
quadratic model with BinaryQuadraticModel.to_file/from_file and pickles it, and
the constrained one with ConstrainedQuadraticModel.to_file/from_file.

dimod goes into a virtual environment of its own (shared with
bench_expressions.py) and runs from there; it is never a test dependency.
Every measurement runs in a fresh process; the best of a few runs is shown.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import random
import sys
import time

import peers
from peers import REPEATS, SCALE

TIME_LIMIT = float(os.environ.get("MORVANE_BENCH_TIME_LIMIT", "600"))

WORKLOADS = [
    ("quadratic", "500,500 quadratic terms over 1001 binaries, no constraints"),
    ("constrained", "the same objective and 1,000 linear constraints of 10 terms"),
]

# (tool, method) rows of each workload; a method is timed as encode and decode.
METHODS = {
    "quadratic": [("morvane", "encode"), ("morvane", "encode_zstd3"), ("morvane", "pickle"),
                  ("dimod", "bqm_file"), ("dimod", "bqm_pickle")],
    "constrained": [("morvane", "encode"), ("morvane", "encode_zstd3"), ("morvane", "pickle"),
                    ("dimod", "cqm_file")],
}
# The dimod row each morvane row is compared with.
BASELINE = {"quadratic": ("dimod", "bqm_file"), "constrained": ("dimod", "cqm_file")}


def sizes():
    n = max(3, round(1001 * SCALE ** 0.5))
    constraints = max(1, round(1000 * SCALE))
    return n, constraints


def model_data():
    """Coefficients of the linear expression and the constraints, from fixed seeds."""
    n, k = sizes()
    rng = random.Random(1)
    coef = [rng.uniform(-1.0, 1.0) for _ in range(n)]
    cons = []
    for _ in range(k):
        vars_ = rng.sample(range(n), 10 if n >= 10 else n)
        cons.append(([(v, rng.uniform(-1.0, 1.0)) for v in vars_], rng.uniform(0.0, 5.0)))
    return coef, cons


def timed(encode, decode):
    t0 = time.perf_counter()
    data = encode()
    t1 = time.perf_counter()
    decode(data)
    t2 = time.perf_counter()
    return {"encode": t1 - t0, "decode": t2 - t1, "bytes": len(data)}


# --- morvane


def run_morvane(workload, method):
    import morvane as mv

    coef, cons = model_data()
    model = mv.Model("bench")
    xs = [model.add_variable(f"x{i}") for i in range(len(coef))]
    lin = mv.utils.quicksum(c * x for c, x in zip(coef, xs))
    model.set_objective(lin * lin)
    if workload == "constrained":
        for terms, rhs in cons:
            model.add_constraint(mv.utils.quicksum(b * xs[v] for v, b in terms) <= rhs)
    if method == "encode":
        return timed(lambda: model.encode(compress=False), mv.Model.decode)
    if method == "encode_zstd3":
        return timed(lambda: model.encode(compress=True, level=3), mv.Model.decode)
    return timed(lambda: pickle.dumps(model, protocol=5), pickle.loads)


# --- dimod


def run_dimod(workload, method):
    import dimod
    import numpy as np

    coef, cons = model_data()
    c = np.array(coef)
    n = len(coef)
    rows, cols = np.triu_indices(n, 1)
    # (sum c_i x_i)^2 over binaries: c_i^2 x_i and 2 c_i c_j x_i x_j
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(c * c, (rows, cols, 2.0 * c[rows] * c[cols]), 0.0,
                                                        dimod.BINARY)
    if method == "bqm_pickle":
        return timed(lambda: pickle.dumps(bqm, protocol=5), pickle.loads)
    if method == "bqm_file":
        def encode():
            with bqm.to_file() as f:
                return f.read()
        return timed(encode, dimod.BinaryQuadraticModel.from_file)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(bqm)
    for terms, rhs in cons:
        cqm.add_constraint_from_iterable([(int(v), b) for v, b in terms], "<=", rhs)

    def encode_cqm():
        with cqm.to_file() as f:
            return f.read()
    return timed(encode_cqm, dimod.ConstrainedQuadraticModel.from_file)


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod}


# --- driver


def run_once(python, tool, workload, method):
    return peers.run_child(python, [__file__, "--child", tool, workload, method], TIME_LIMIT)


def run_best(python, tool, workload, method):
    best = None
    for _ in range(max(1, REPEATS)):
        res, problem = run_once(python, tool, workload, method)
        if res is None:
            return None, problem
        if best is None or res["encode"] + res["decode"] < best["encode"] + best["decode"]:
            best = res
    return best, None


def ms(s):
    return f"{s * 1000:8.1f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--no-install", action="store_true", help="do not install dimod")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        tool, workload, method = args.child
        print(json.dumps(RUNNERS[tool](workload, method)))
        return

    peer_python, problems = peers.ensure_venv(not args.no_install, {"dimod": "dimod"})
    problem = problems.get("dimod")
    if problem:
        peer_python = None
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE); the descriptions give the full sizes.\n")
    if problem:
        print(f"dimod: {problem}\n")
    for workload, desc in WORKLOADS:
        print(f"{workload}: {desc}")
        results = {}
        for tool, method in METHODS[workload]:
            python = sys.executable if tool == "morvane" else peer_python
            if python is None:
                continue
            res, why = run_best(python, tool, workload, method)
            label = f"{tool} {method}"
            if res is None:
                print(f"  {label:22s} {why}")
                continue
            results[(tool, method)] = res
            total = res["encode"] + res["decode"]
            line = (f"  {label:22s} encode {ms(res['encode'])}  decode {ms(res['decode'])}  total {ms(total)}"
                    f"  {res['bytes']:>11,d} bytes")
            print(line, flush=True)
        base = results.get(BASELINE[workload])
        if base:
            base_total = base["encode"] + base["decode"]
            for (tool, method), res in results.items():
                if tool != "morvane":
                    continue
                print(f"  ratio to dimod {BASELINE[workload][1]}: morvane {method:13s} time "
                      f"{(res['encode'] + res['decode']) / base_total:5.2f}  bytes {res['bytes'] / base['bytes']:5.2f}")
        print()


if __name__ == "__main__":
    main()
