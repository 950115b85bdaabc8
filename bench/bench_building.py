"""Model building benchmarks against dimod, PyQUBO and Amplify: variable
creation, single operations, dense loops, quicksum with creation, constraints
and environment teardown.

    python bench/bench_building.py               # installs the peers on first use
    python bench/bench_building.py --no-install
    python bench/bench_building.py --only ops create
    MORVANE_BENCH_SCALE=0.01 python bench/bench_building.py   # a quick smoke run

Every workload runs in a fresh process (best of MORVANE_BENCH_REPEATS, 3 by
default); the peers run from the virtual environment of bench_expressions.py.
Per-item rows print the time per variable, operation or constraint.
"""

from __future__ import annotations

import argparse
import gc
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_expressions as bx  # noqa: E402

SCALE = bx.SCALE
PEERS = bx.PEERS

# (name, description, unit, items); unit is how a per-item time is shown.
N_VARS = 10**6
N_OPS = 10**6
N_CONSTR = 20_000
N_DENSE = 1000

OPS = ["0.5*x", "x*y", "x+y", "e+x", "e*2.0"]

WORKLOADS = [
    ("create", "create 10^6 named variables, Variable(name, env=env)", "us", N_VARS),
    ("create_active", "the same inside `with env:` (no env=)", "us", N_VARS),
    ("teardown", "drop an environment of 10^6 variables", "us", N_VARS),
] + [(f"op {op}", f"{op} (e = 2*x + 3*y + 1), per operation", "ns", N_OPS) for op in OPS] + [
    ("dense", "dense quadratic N=1000 by loops, e += q[i][j]*x[i]*x[j]", "s", None),
    ("quicksum", "10^6 variables, then quicksum(c*x for ...) (both timed)", "s", None),
    ("constraints", "20,000 three-term constraints, add_constraint(x+y+z <= 1, name)", "us", N_CONSTR),
]

HOW = {
    "morvane": "Variable(name, env=env); operators; utils.quicksum; Model.add_constraint",
    "dimod": "BQM.add_variable / add_linear / add_quadratic loops; Binary operators;\n"
             "           CQM.add_constraint_from_iterable",
    "pyqubo": "Binary(name); operators (lazy trees); sum + compile() for quicksum",
    "amplify": "VariableGenerator.array; Poly operators; amplify.sum; ConstraintList += less_equal",
}


def size(n):
    return max(2, round(n * SCALE))


def per_op(fn, n):
    """Seconds for n calls of fn's loop body (fn runs the loop itself)."""
    gc.disable()
    t = time.perf_counter()
    fn(n)
    return time.perf_counter() - t


# --- morvane


def run_morvane(name):
    import morvane as mv
    from morvane._core.utils import quicksum

    if name in ("create", "create_active", "teardown"):
        n = size(N_VARS)
        names = [f"x{i}" for i in range(n)]
        env = mv.Environment()
        Variable = mv.Variable
        if name == "create":
            t = time.perf_counter()
            xs = [Variable(s, env=env) for s in names]
            return time.perf_counter() - t
        if name == "create_active":
            with env:
                t = time.perf_counter()
                xs = [Variable(s) for s in names]
                return time.perf_counter() - t
        for s in names:
            Variable(s, env=env)
        gc.collect()
        t = time.perf_counter()
        del env
        return time.perf_counter() - t
    if name.startswith("op "):
        env = mv.Environment()
        x, y, z = (mv.Variable(s, env=env) for s in ("x", "y", "z"))
        e = 2 * x + 3 * y + 1
        return morvane_op(name[3:], x, y, z, e, size(N_OPS))
    if name == "dense":
        env = mv.Environment()
        n = size(N_DENSE)
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        q = bx.coefficients(n * n)
        e = mv.Expression(env=env)
        t = time.perf_counter()
        for i in range(n):
            xi = xs[i]
            row = i * n
            for j in range(i + 1, n):
                e += q[row + j] * xi * xs[j]
        return time.perf_counter() - t
    if name == "quicksum":
        n = size(N_VARS)
        names = [f"x{i}" for i in range(n)]
        cs = bx.coefficients(n)
        env = mv.Environment()
        t = time.perf_counter()
        xs = [mv.Variable(s, env=env) for s in names]
        quicksum(c * x for c, x in zip(cs, xs))
        return time.perf_counter() - t
    if name == "constraints":
        n = size(N_CONSTR)
        env = mv.Environment()
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n + 2)]
        names = [f"c{i}" for i in range(n)]
        m = mv.Model(env=env)
        t = time.perf_counter()
        for i in range(n):
            m.add_constraint(xs[i] + xs[i + 1] + xs[i + 2] <= 1, names[i])
        return time.perf_counter() - t
    raise KeyError(name)


def morvane_op(op, x, y, z, e, n):
    r = range(n)

    def mul_num(n):
        for _ in r:
            0.5 * x

    def mul_var(n):
        for _ in r:
            x * y

    def add_var(n):
        for _ in r:
            x + y

    def expr_add(n):
        for _ in r:
            e + z

    def expr_mul(n):
        for _ in r:
            e * 2.0

    fns = dict(zip(OPS, (mul_num, mul_var, add_var, expr_add, expr_mul)))
    return per_op(fns[op], n)


# --- dimod


def run_dimod(name):
    import dimod

    if name in ("create", "create_active", "teardown"):
        if name == "create_active":
            return None
        n = size(N_VARS)
        names = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        add = bqm.add_variable
        t = time.perf_counter()
        for s in names:
            add(s)
        if name == "create":
            return time.perf_counter() - t
        gc.collect()
        t = time.perf_counter()
        del bqm, add
        return time.perf_counter() - t
    if name.startswith("op "):
        x, y, z = dimod.Binaries(["x", "y", "z"])
        e = 2 * x + 3 * y + 1
        return generic_op(name[3:], x, y, z, e, size(N_OPS) // 10) * 10
    if name == "dense":
        n = size(N_DENSE)
        q = bx.coefficients(n * n)
        names = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for i in range(n):
            vi = names[i]
            row = i * n
            for j in range(i + 1, n):
                bqm.add_quadratic(vi, names[j], q[row + j])
        return time.perf_counter() - t
    if name == "quicksum":
        n = size(N_VARS)
        cs = bx.coefficients(n)
        names = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for c, v in zip(cs, names):
            bqm.add_linear(v, c)
        return time.perf_counter() - t
    if name == "constraints":
        n = size(N_CONSTR)
        vs = [f"x{i}" for i in range(n + 2)]
        names = [f"c{i}" for i in range(n)]
        cqm = dimod.ConstrainedQuadraticModel()
        cqm.add_variables("BINARY", vs)
        t = time.perf_counter()
        for i in range(n):
            cqm.add_constraint_from_iterable([(vs[i], 1), (vs[i + 1], 1), (vs[i + 2], 1)], "<=", 1, label=names[i])
        return time.perf_counter() - t
    raise KeyError(name)


def generic_op(op, x, y, z, e, n):
    r = range(n)

    def mul_num(n):
        for _ in r:
            0.5 * x

    def mul_var(n):
        for _ in r:
            x * y

    def add_var(n):
        for _ in r:
            x + y

    def expr_add(n):
        for _ in r:
            e + z

    def expr_mul(n):
        for _ in r:
            e * 2.0

    fns = dict(zip(OPS, (mul_num, mul_var, add_var, expr_add, expr_mul)))
    return per_op(fns[op], n)


# --- PyQUBO


def run_pyqubo(name):
    from pyqubo import Binary

    if name in ("create", "teardown"):
        if name == "teardown":
            return None
        n = size(N_VARS)
        names = [f"x{i}" for i in range(n)]
        t = time.perf_counter()
        xs = [Binary(s) for s in names]
        return time.perf_counter() - t
    if name == "create_active":
        return None
    if name.startswith("op "):
        x, y, z = Binary("x"), Binary("y"), Binary("z")
        e = 2 * x + 3 * y + 1
        return generic_op(name[3:], x, y, z, e, size(N_OPS))
    if name == "dense":
        n = size(N_DENSE)
        xs = [Binary(f"x{i}") for i in range(n)]
        q = bx.coefficients(n * n)
        t = time.perf_counter()
        h = 0
        for i in range(n):
            xi = xs[i]
            row = i * n
            for j in range(i + 1, n):
                h += q[row + j] * xi * xs[j]
        h.compile()
        return time.perf_counter() - t
    if name == "quicksum":
        n = size(N_VARS)
        names = [f"x{i}" for i in range(n)]
        cs = bx.coefficients(n)
        t = time.perf_counter()
        xs = [Binary(s) for s in names]
        h = sum(c * x for c, x in zip(cs, xs))
        h.compile()
        return time.perf_counter() - t
    if name == "constraints":
        return None
    raise KeyError(name)


# --- Amplify


def run_amplify(name):
    import amplify
    from amplify import Poly, VariableGenerator

    if name in ("create", "teardown"):
        n = size(N_VARS)
        gen = VariableGenerator()
        t = time.perf_counter()
        q = gen.array("Binary", n)
        if name == "create":
            return time.perf_counter() - t
        gc.collect()
        t = time.perf_counter()
        del q, gen
        return time.perf_counter() - t
    if name == "create_active":
        return None
    if name.startswith("op "):
        q = VariableGenerator().array("Binary", 3)
        x, y, z = q[0], q[1], q[2]
        e = 2 * x + 3 * y + 1
        return generic_op(name[3:], x, y, z, e, size(N_OPS))
    if name == "dense":
        n = size(N_DENSE)
        arr = VariableGenerator().array("Binary", n)
        xs = [arr[i] for i in range(n)]
        q = bx.coefficients(n * n)
        e = Poly()
        t = time.perf_counter()
        for i in range(n):
            xi = xs[i]
            row = i * n
            for j in range(i + 1, n):
                e += q[row + j] * xi * xs[j]
        return time.perf_counter() - t
    if name == "quicksum":
        n = size(N_VARS)
        cs = bx.coefficients(n)
        t = time.perf_counter()
        q = VariableGenerator().array("Binary", n)
        amplify.sum(c * x for c, x in zip(cs, q))
        return time.perf_counter() - t
    if name == "constraints":
        n = size(N_CONSTR)
        arr = VariableGenerator().array("Binary", n + 2)
        xs = [arr[i] for i in range(n + 2)]
        names = [f"c{i}" for i in range(n)]
        cl = amplify.ConstraintList()
        t = time.perf_counter()
        for i in range(n):
            cl += amplify.less_equal(xs[i] + xs[i + 1] + xs[i + 2], 1, label=names[i])
        return time.perf_counter() - t
    raise KeyError(name)


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod, "pyqubo": run_pyqubo, "amplify": run_amplify}


def run_once(python, tool, workload):
    try:
        r = subprocess.run([python, __file__, "--child", tool, workload], capture_output=True, text=True,
                           timeout=bx.TIME_LIMIT, env=bx.CHILD_ENV)
    except subprocess.TimeoutExpired:
        return None, f"did not finish within {bx.TIME_LIMIT:.0f} s"
    if r.returncode != 0:
        lines = (r.stderr or r.stdout).strip().splitlines()
        return None, "failed: " + (lines[-1] if lines else f"exit {r.returncode}")
    secs = json.loads(r.stdout.strip().splitlines()[-1])["seconds"]
    return secs, (None if secs is not None else "-")


def run_one(python, tool, workload):
    best = None
    for _ in range(max(1, bx.REPEATS)):
        secs, problem = run_once(python, tool, workload)
        if secs is None:
            return None, problem
        best = secs if best is None else min(best, secs)
        if secs > 5:
            break
    return best, None


def fmt(secs, unit, items):
    if unit == "s":
        return f"{secs:8.3f} s "
    per = secs / size(items)
    return f"{per * 1e6:8.3f} us" if unit == "us" else f"{per * 1e9:8.1f} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers")
    ap.add_argument("--only", nargs="*", help="workload names (or prefixes) to run")
    ap.add_argument("--tools", nargs="*", help="tools to run (default: morvane and every installed peer)")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        tool, workload = args.child
        print(json.dumps({"seconds": RUNNERS[tool](workload)}))
        return

    python, problems = bx.ensure_venv(not args.no_install)
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE); the names give the full sizes.\n")
    print("What each tool does:")
    for tool, how in HOW.items():
        note = f"  [{problems[tool]}]" if tool in problems else ""
        print(f"  {tool:8s} {how}{note}")
    print()
    tools = ["morvane"] + [p for p in PEERS if p not in problems]
    if args.tools:
        tools = [t for t in tools if t in args.tools]
    print(f"{'workload':14s}" + "".join(f"{t:>14s}" for t in tools) + "   best peer / morvane")
    for name, desc, unit, items in WORKLOADS:
        if args.only and not any(name.startswith(o) for o in args.only):
            continue
        cells, secs = [], {}
        for tool in tools:
            s, problem = run_one(sys.executable if tool == "morvane" else python, tool, name)
            secs[tool] = s
            cells.append(fmt(s, unit, items) if s is not None else ("-" if problem == "-" else "failed"))
        peers = [s for t, s in secs.items() if t != "morvane" and s]
        ratio = f"{min(peers) / secs['morvane']:6.2f}" if peers and secs.get("morvane") else ""
        print(f"{name:14s}" + "".join(f"{c:>14s}" for c in cells) + f"   {ratio}   {desc}", flush=True)


if __name__ == "__main__":
    main()
