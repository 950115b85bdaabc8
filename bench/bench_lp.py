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

    python bench/bench_lp.py --large     # large LP files read from a path

The --large table reads LP files of two shapes at two sizes each: a dense
portfolio (n real variables in [0, 1], an objective with every pair, and one
budget row: all of it on one long objective) and a sparse MILP (n integer
variables in [0, 10], n rows of six terms). morvane's LpTranslator.to_zeltik
reads each file beside HiGHS's readModel (highspy) and, on the smaller sizes,
PySCIPOpt's readProblem, with the interpreter that runs this script. The last
rows write each dense model to a file with LpTranslator.from_zeltik. Every
cell runs in a fresh process: the time of the one call, and its peak memory
(the rise of the peak resident set during the call).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sys
import time

import peers
from peers import SCALE, fmt_seconds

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


# ---------------------------------------------------------------------------
# Large LP files: the two shapes, read (and the dense one written) from a path

LARGE = [("dense", 1_000), ("dense", 3_000), ("sparse", 12_500), ("sparse", 100_000)]
SCIP_UP_TO = {"dense": 1_000, "sparse": 12_500}


def lp_lines(shape, n):
    """The LP text of a shape, line by line, in the layout LpTranslator writes."""
    rng = random.Random(7)
    yield f"\\ Model {shape}{n}\n\\ Problem name: {shape}{n}\n\n"
    if shape == "dense":
        yield "Minimize\n"
        terms = ["["]
        for i in range(n):
            for j in range(i, n):
                c = f"{rng.uniform(-1, 1) * (2.0 if i == j else 1.0):.9f}".rstrip("0").rstrip(".")
                terms.append(f"{'+' if c[0] != '-' and len(terms) > 1 else ''}{c} x{i} * x{j}")
        terms.append("] / 2")
        terms.append("+")
        terms += [f"-{rng.uniform(0.001, 0.2):.6f} x{k}" for k in range(n)]
        line = []
        width = 0
        for t in terms:
            if width + len(t) > 88 and line:
                yield " " + " ".join(line).replace("-", "- ").replace("+", "+ ") + "\n"
                line, width = [], 0
            line.append(t)
            width += len(t) + 1
        yield " " + " ".join(line).replace("-", "- ").replace("+", "+ ") + "\n"
        yield "Subject To\n budget: " + " + ".join(f"1 x{i}" for i in range(n)) + " = 1\n"
        yield "Bounds\n" + "".join(f" 0 <= x{i} <= 1\n" for i in range(n)) + "\nEnd\n"
        return
    yield "Minimize\n " + " + ".join(f"{rng.randint(1, 99)} x{i}" for i in range(n)) + "\nSubject To\n"
    for r in range(n):
        ids = rng.sample(range(n), 6)
        lhs = " ".join(f"{'+' if k else ''}{rng.randint(-50, 50) or 1} x{i}".replace("+-", "-").replace("-", "- ")
                       .replace("+", "+ ") for k, i in enumerate(ids))
        yield f" c{r}: {lhs} {rng.choice(['<=', '>='])} {rng.randint(-20, 20)}\n"
    yield "Bounds\n" + "".join(f" 0 <= x{i} <= 10\n" for i in range(n))
    yield "Generals\n" + "\n".join(" ".join(f"x{i}" for i in range(k, min(n, k + 10))) for k in range(0, n, 10))
    yield "\nEnd\n"


def large_file(shape, n):
    d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "morvane-bench-lp")
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, f"{shape}{n}.lp")
    if not os.path.exists(path):
        with open(path + ".part", "w") as f:
            f.writelines(lp_lines(shape, n))
        os.replace(path + ".part", path)
    return path


def peak_during(call):
    """(seconds, bytes): the time of call() and the rise of the peak resident set during it."""
    import ctypes
    import gc
    import resource

    gc.collect()
    try:  # hands freed heap memory back, so that the rise counts new pages only
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        return None

    try:  # resets the peak to the current resident set (Linux)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS:")
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    t0 = time.perf_counter()
    out = call()
    t = time.perf_counter() - t0
    peak = status("VmHWM:") or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return t, max(0, peak - before), out


def large_child(tool, path):
    if tool == "morvane":
        import morvane as mv
        t, peak, m = peak_during(lambda: mv.translator.LpTranslator.to_zeltik(path))
        assert m.num_constraints >= 1
    elif tool == "morvane-write":
        import morvane as mv
        m = mv.translator.LpTranslator.to_zeltik(path)
        out = path + ".written"
        t, peak, _ = peak_during(lambda: mv.translator.LpTranslator.from_zeltik(m, out))
        os.remove(out)
    elif tool == "highs":
        import highspy
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        t, peak, status = peak_during(lambda: h.readModel(path))
        assert status == highspy.HighsStatus.kOk
    else:
        import pyscipopt
        m = pyscipopt.Model()
        m.hideOutput()
        t, peak, _ = peak_during(lambda: m.readProblem(path))
    return {"time": t, "peak": peak}


def run_large(only=None):
    print("Large LP files read from a path (time of the call; peak = rise of the peak resident set):")
    for shape, n in LARGE:
        if only and only not in f"{shape}{n}":
            continue
        n = max(10, round(n * SCALE))
        path = large_file(shape, n)
        mb = os.path.getsize(path) / 1e6
        tools = ["morvane", "highs"] + (["scip"] if n <= SCIP_UP_TO[shape] * max(SCALE, 1) else [])
        cells = []
        for tool in tools:
            r, problem = peers.run_child(sys.executable, [__file__, "--large-child", tool, path], TIME_LIMIT)
            cells.append(f"{tool} {problem}" if r is None else
                         f"{tool} {fmt_seconds(r['time'])} {r['peak'] / 1e6:7.0f} MB ({r['peak'] / 1e6 / mb:4.1f}x)")
        print(f"  {shape:6s} {n:>7,d} vars {mb:7.1f} MB   " + "   ".join(cells), flush=True)
    for shape, n in LARGE:
        if shape != "dense" or (only and only not in f"write{shape}{n}"):
            continue
        n = max(10, round(n * SCALE))
        path = large_file(shape, n)
        r, problem = peers.run_child(sys.executable, [__file__, "--large-child", "morvane-write", path], TIME_LIMIT)
        cell = problem if r is None else f"{fmt_seconds(r['time'])} peak {r['peak'] / 1e6:6.1f} MB"
        print(f"  write {shape} {n:,d} to a path: {cell}", flush=True)


def run_child(python, tool, scale):
    return peers.run_child(python, [__file__, "--child", tool, str(scale)], TIME_LIMIT)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--no-install", action="store_true", help="do not install dimod")
    ap.add_argument("--large", action="store_true", help="only the large-file table")
    ap.add_argument("--only", metavar="WORD", help="with --large: only the rows whose shape and size (e.g. sparse100000,"
                    " write) contain WORD")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--large-child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.large_child:
        print(json.dumps(large_child(*args.large_child)))
        return
    if args.large:
        run_large(args.only)
        return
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
