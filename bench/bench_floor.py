"""Building at the interpreter's floor: single operations, the dense QUBO loop,
named variable creation and quicksum, side by side with dimod and
PyOptInterface in one process.

    python bench/bench_floor.py                  # times, every row
    python bench/bench_floor.py --only dense     # rows whose name holds a word given
    python bench/bench_floor.py --callgrind      # instructions per loop iteration
    MORVANE_BENCH_SCALE=0.1 python bench/bench_floor.py   # a quick smoke run

Times: each figure is the best of MORVANE_BENCH_REPEATS runs (3), setup
untimed; the tools take turns, so drift in the machine's load hits them alike.
PyOptInterface is used without a solver: VariableIndex(i) as its variables,
and its model-free expression types (ScalarAffineFunction,
ScalarQuadraticFunction, ExprBuilder, quicksum).

Instructions (--callgrind): each row's loop runs in a fresh interpreter under
`valgrind --tool=callgrind` at two loop sizes; the difference of the two
totals divided by the difference of the sizes is the cost of one iteration,
the loop itself included (an empty `for` loop costs about 200). Setup is the
same at both sizes and cancels out.
"""

from __future__ import annotations

import argparse
import gc
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Optional

REPEATS = int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))
SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))


def scaled(n):
    return max(2, round(n * SCALE))


# ---------------------------------------------------------------------------
# Loops. Each maker takes the loop size and returns a function that runs the
# loop (setup happens in the maker). Every tool's loop has the same shape.

def _mv():
    import morvane as mv
    return mv


def _poi():
    import pyoptinterface as poi
    return poi


def _dimod():
    import dimod
    return dimod


def mv_scale(n):
    mv = _mv()
    x = mv.Variable("x", env=mv.Environment())

    def run():
        for _ in range(n):
            0.5 * x
    return run


def mv_product(n):
    mv = _mv()
    env = mv.Environment()
    x, y = mv.Variable("x", env=env), mv.Variable("y", env=env)

    def run():
        for _ in range(n):
            x * y
    return run


def mv_sum(n):
    mv = _mv()
    env = mv.Environment()
    x, y = mv.Variable("x", env=env), mv.Variable("y", env=env)

    def run():
        for _ in range(n):
            x + y
    return run


def mv_iadd_product(n):
    mv = _mv()
    env = mv.Environment()
    x, y = mv.Variable("x", env=env), mv.Variable("y", env=env)
    c = 0.5

    def run():
        e = mv.Expression(env=env)
        for _ in range(n):
            e += c * x * y
        return e
    return run


def poi_scale(n):
    poi = _poi()
    x = poi.VariableIndex(0)

    def run():
        for _ in range(n):
            0.5 * x
    return run


def poi_product(n):
    poi = _poi()
    x, y = poi.VariableIndex(0), poi.VariableIndex(1)

    def run():
        for _ in range(n):
            x * y
    return run


def poi_sum(n):
    poi = _poi()
    x, y = poi.VariableIndex(0), poi.VariableIndex(1)

    def run():
        for _ in range(n):
            x + y
    return run


def poi_iadd_product(n):
    poi = _poi()
    x, y = poi.VariableIndex(0), poi.VariableIndex(1)
    c = 0.5

    def run():
        e = poi.ExprBuilder()
        for _ in range(n):
            e += c * x * y
        return e
    return run


def dimod_iadd_product(n):
    dimod = _dimod()
    c = 0.5

    def run():
        bqm = dimod.BinaryQuadraticModel("BINARY")
        for _ in range(n):
            bqm.add_quadratic(0, 1, c)
        return bqm
    return run


def float_scale(n):
    x = 3.0

    def run():
        for _ in range(n):
            0.5 * x
    return run


def decimal_product(n):
    from decimal import Decimal
    a, b = Decimal("1.5"), Decimal("2.25")

    def run():
        for _ in range(n):
            a * b
    return run


# Dense QUBO by loops over the pairs i < j of N variables; the loop size is a
# number of rows of the upper triangle (all N by default).
DENSE_N = 1000


def dense_coefficients(n):
    import random
    rng = random.Random(7)
    return [[rng.uniform(-1.0, 1.0) for _ in range(n)] for _ in range(n)]


def dense_pairs(rows, n=DENSE_N):
    return sum(n - 1 - i for i in range(rows))


def mv_dense(rows=None, n=DENSE_N):
    mv = _mv()
    rows = n if rows is None else rows
    env = mv.Environment()
    x = [mv.Variable(f"x{i}", env=env) for i in range(n)]
    q = dense_coefficients(n)

    def run():
        e = mv.Expression(env=env)
        for i in range(rows):
            qi = q[i]
            for j in range(i + 1, n):
                e += qi[j] * x[i] * x[j]
        return e
    return run


def dimod_dense(rows=None, n=DENSE_N):
    dimod = _dimod()
    rows = n if rows is None else rows
    q = dense_coefficients(n)

    def run():
        bqm = dimod.BinaryQuadraticModel("BINARY")
        for i in range(rows):
            qi = q[i]
            for j in range(i + 1, n):
                bqm.add_quadratic(i, j, qi[j])
        return bqm
    return run


def poi_dense(rows=None, n=DENSE_N):
    poi = _poi()
    rows = n if rows is None else rows
    x = [poi.VariableIndex(i) for i in range(n)]
    q = dense_coefficients(n)

    def run():
        e = poi.ExprBuilder()
        for i in range(rows):
            qi = q[i]
            for j in range(i + 1, n):
                e += qi[j] * x[i] * x[j]
        return e
    return run


def mv_named(n):
    mv = _mv()
    env = mv.Environment()
    Variable = mv.Variable

    def run():
        for i in range(n):
            Variable(f"x{i}", env=env)
    return run


def fstring_only(n):
    def run():
        for i in range(n):
            f"x{i}"
    return run


def poi_variables(n):
    poi = _poi()
    VariableIndex = poi.VariableIndex

    def run():
        for i in range(n):
            VariableIndex(i)
    return run


# quicksum over a ready list of terms c*x; the list is made for the larger
# size and cut to n in the loop's own call (a slice: a few instructions a term).
QUICKSUM_TERMS = 110000


def mv_quicksum(n):
    mv = _mv()
    from morvane._core.utils import quicksum
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", env=env) for i in range(QUICKSUM_TERMS)]
    terms = [(i % 7 + 0.5) * x for i, x in enumerate(xs)]

    def run():
        return quicksum(terms[:n])
    return run


def poi_quicksum(n):
    poi = _poi()
    xs = [poi.VariableIndex(i) for i in range(QUICKSUM_TERMS)]
    terms = [(i % 7 + 0.5) * x for i, x in enumerate(xs)]

    def run():
        return poi.quicksum(terms[:n])
    return run


# quicksum over a generator of products c*x, the users' form; as above, the
# variables and coefficients are made for the larger size and cut to n.
def mv_quicksum_gen(n):
    mv = _mv()
    from morvane._core.utils import quicksum
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", env=env) for i in range(QUICKSUM_TERMS)]
    cs = [i % 7 + 0.5 for i in range(QUICKSUM_TERMS)]

    def run():
        return quicksum(c * x for c, x in zip(cs[:n], xs))
    return run


def poi_quicksum_gen(n):
    poi = _poi()
    xs = [poi.VariableIndex(i) for i in range(QUICKSUM_TERMS)]
    cs = [i % 7 + 0.5 for i in range(QUICKSUM_TERMS)]

    def run():
        return poi.quicksum(c * x for c, x in zip(cs[:n], xs))
    return run


def mv_named_quicksum(n):
    mv = _mv()
    from morvane._core.utils import quicksum
    cs = [i % 7 + 0.5 for i in range(n)]

    def run():
        env = mv.Environment()
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        return quicksum(c * x for c, x in zip(cs, xs))
    return run


def poi_named_quicksum(n):
    poi = _poi()
    cs = [i % 7 + 0.5 for i in range(n)]

    def run():
        xs = [poi.VariableIndex(i) for i in range(n)]
        return poi.quicksum(c * x for c, x in zip(cs, xs))
    return run


# ---------------------------------------------------------------------------
# Rows

@dataclass
class Loop:
    tool: str
    make: Callable[..., Callable[[], Any]]
    module: str = ""  # the import a tool needs ("" for morvane and plain Python)


@dataclass
class Row:
    name: str
    n: int  # loop size of the timed run
    loops: list
    # instruction mode: two loop sizes and the iterations each stands for
    sizes: tuple = (10000, 110000)
    iterations: Optional[Callable[[int], int]] = None
    goal: Optional[int] = None  # instructions per iteration aimed at
    note: str = ""


ROWS = [
    Row("0.5*x", 10**6, [Loop("morvane", mv_scale), Loop("PyOptInterface", poi_scale, "pyoptinterface"),
                         Loop("float*float", float_scale)], goal=600),
    Row("x*y", 10**6, [Loop("morvane", mv_product), Loop("PyOptInterface", poi_product, "pyoptinterface"),
                       Loop("Decimal*Decimal", decimal_product)], goal=700),
    Row("x+y", 10**6, [Loop("morvane", mv_sum), Loop("PyOptInterface", poi_sum, "pyoptinterface")], goal=650),
    Row("E += c*x*y", 10**6, [Loop("morvane", mv_iadd_product), Loop("dimod add_quadratic", dimod_iadd_product, "dimod"),
                              Loop("PyOptInterface", poi_iadd_product, "pyoptinterface")], goal=2100),
    Row(f"dense N={DENSE_N} by loops (per pair)", DENSE_N,
        [Loop("morvane", mv_dense), Loop("dimod add_quadratic", dimod_dense, "dimod"),
         Loop("PyOptInterface", poi_dense, "pyoptinterface")],
        sizes=(20, 40), iterations=dense_pairs, note="time: at most 0.9 x dimod"),
    Row('Variable(f"x{i}", env=env)', 10**6,
        [Loop("morvane", mv_named), Loop("f-string alone", fstring_only),
         Loop("PyOptInterface VariableIndex(i)", poi_variables, "pyoptinterface")],
        note="goal: at most 1,100 beyond the f-string"),
    Row("quicksum, per term", QUICKSUM_TERMS,
        [Loop("morvane", mv_quicksum), Loop("PyOptInterface", poi_quicksum, "pyoptinterface")]),
    Row("quicksum(c*x for c, x in ...), per term", QUICKSUM_TERMS,
        [Loop("morvane", mv_quicksum_gen), Loop("PyOptInterface", poi_quicksum_gen, "pyoptinterface")]),
    Row("10^6 named variables + quicksum(c*x)", 10**6,
        [Loop("morvane", mv_named_quicksum), Loop("PyOptInterface", poi_named_quicksum, "pyoptinterface")],
        sizes=(), note="time: at most 1 x PyOptInterface"),
]


def available(module):
    if not module:
        return None
    try:
        __import__(module)
        return None
    except Exception as e:  # noqa: BLE001 - any failure makes the peer unusable
        return f"{module} not importable: {type(e).__name__}"


def selected(only):
    if not only:
        return ROWS
    return [r for r in ROWS if any(w.lower() in r.name.lower() for w in only)]


# ---------------------------------------------------------------------------
# Times

def time_once(make, n):
    run = make(n)
    gc.collect()
    t0 = time.perf_counter()
    out = run()
    dt = time.perf_counter() - t0
    del out, run
    return dt


def fmt_time(s, per):
    if per > 1:
        return f"{s * 1e9 / per:9.1f} ns/it"
    return f"{s * 1e3:9.1f} ms   "


def run_times(rows):
    print(f"Times (best of {REPEATS}; morvane / tool below 1: morvane is faster)")
    for row in rows:
        n = scaled(row.n) if "dense" not in row.name else row.n
        per = row.iterations(n) if row.iterations else (n if "10^6" not in row.name else 1)
        print(f"\n{row.name}   n = {n}" + (f"   [{row.note}]" if row.note else ""))
        usable = [lp for lp in row.loops if not available(lp.module)]
        best = {}
        for _ in range(max(1, REPEATS)):  # the tools take turns
            for loop in usable:
                t = time_once(loop.make, n)
                best[loop.tool] = min(t, best.get(loop.tool, t))
        ours = None
        for loop in row.loops:
            problem = available(loop.module)
            if problem:
                print(f"  {loop.tool:34s} {problem}")
                continue
            t = best[loop.tool]
            if loop.tool == "morvane":
                ours = t
            ratio = f"   morvane / this = {ours / t:5.2f}" if ours is not None and loop.tool != "morvane" else ""
            print(f"  {loop.tool:34s} {fmt_time(t, per)}{ratio}")


# ---------------------------------------------------------------------------
# Instructions

def child_main(row_name, tool, size):
    row = next(r for r in ROWS if r.name == row_name)
    loop = next(lp for lp in row.loops if lp.tool == tool)
    run = loop.make(size)
    run()


def callgrind_total(row, loop, size, workdir):
    out = os.path.join(workdir, f"cg.{abs(hash((row.name, loop.tool, size)))}.out")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-instr=no",
           sys.executable, os.path.abspath(__file__), "--child", row.name, loop.tool, str(size)]
    # one hash seed: the interpreter's start-up then costs the same at both sizes
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError((r.stderr.strip().splitlines() or ["?"])[-1])
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no total in the callgrind output")


def run_callgrind(rows, jobs):
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed (scripts/bench.sh --callgrind installs it)")
    work = []
    for row in rows:
        if not row.sizes:
            continue
        for loop in row.loops:
            if available(loop.module):
                continue
            for size in row.sizes:
                work.append((row, loop, size))
    results = {}
    with tempfile.TemporaryDirectory() as d, ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(callgrind_total, row, loop, size, d): (row.name, loop.tool, size)
                   for row, loop, size in work}
        for fut, key in futures.items():
            try:
                results[key] = fut.result()
            except Exception as e:  # noqa: BLE001 - reported in the table
                results[key] = e
    print("Instructions per loop iteration (callgrind, difference of two loop sizes, loop included)")
    for row in rows:
        if not row.sizes:
            continue
        a, b = row.sizes
        ia, ib = (row.iterations(a), row.iterations(b)) if row.iterations else (a, b)
        head = row.name + (f"   [goal: at most {row.goal:,}]" if row.goal else "") + (f"   [{row.note}]" if row.note else "")
        print(f"\n{head}")
        for loop in row.loops:
            problem = available(loop.module)
            if problem:
                print(f"  {loop.tool:34s} {problem}")
                continue
            ra, rb = results.get((row.name, loop.tool, a)), results.get((row.name, loop.tool, b))
            if isinstance(ra, Exception) or isinstance(rb, Exception):
                print(f"  {loop.tool:34s} failed: {ra if isinstance(ra, Exception) else rb}")
                continue
            print(f"  {loop.tool:34s} {(rb - ra) / (ib - ia):9,.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", nargs="*", default=None, help="rows whose name holds one of these words")
    ap.add_argument("--callgrind", action="store_true", help="instructions per iteration instead of times")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("MORVANE_BENCH_JOBS", "4")),
                    help="callgrind runs at once")
    ap.add_argument("--child", nargs=3, metavar=("ROW", "TOOL", "SIZE"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child_main(a.child[0], a.child[1], int(a.child[2]))
        return
    rows = selected(a.only)
    if a.callgrind:
        run_callgrind(rows, a.jobs)
    else:
        run_times(rows)


if __name__ == "__main__":
    main()
