"""Model building benchmarks against dimod, PyQUBO and Amplify: variable
creation, single operations, dense loops, quicksum with creation, constraints,
environment teardown and additions in random variable order.

    python bench/bench_building.py               # installs the peers on first use
    python bench/bench_building.py --no-install
    python bench/bench_building.py --only ops create
    MORVANE_BENCH_SCALE=0.01 python bench/bench_building.py   # a quick smoke run

Every workload runs in a fresh process (best of MORVANE_BENCH_REPEATS, 3 by
default); the peers run from the virtual environment of bench_expressions.py.
Per-item rows print the time per variable, operation or constraint.
"""

from __future__ import annotations

import gc
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_expressions as bx  # noqa: E402
import peers  # noqa: E402

SCALE = peers.SCALE
PEERS = bx.PEERS

# (name, description, unit, items); unit is how a per-item time is shown.
N_VARS = 10**6
N_OPS = 10**6
N_CONSTR = 20_000
N_RANDOM = 4 * 10**5

OPS = ["0.5*x", "x*y", "x+y", "e+x", "e*2.0"]

WORKLOADS = [
    ("create", "create 10^6 named variables, Variable(name, env=env)", "us", N_VARS),
    ("create_active", "the same inside `with env:` (no env=)", "us", N_VARS),
    ("teardown", "drop an environment of 10^6 variables", "us", N_VARS),
] + [(f"op {op}", f"{op} (e = 2*x + 3*y + 1), per operation", "ns", N_OPS) for op in OPS] + [
    ("dense", "dense quadratic N=1000 by loops, e += q[i][j]*x[i]*x[j]", "s", None),
    ("quicksum", "10^6 variables, then quicksum(c*x for ...) (both timed)", "s", None),
    ("constraints", "20,000 three-term constraints, add_constraint(x+y+z <= 1, name)", "us", N_CONSTR),
    ("random +=", "e += x over 4*10^5 variables in random order, per addition", "ns", N_RANDOM),
    ("random obj", "m.objective += 2.0*x over 4*10^5 variables in random order (add_linear for dimod)", "ns",
     N_RANDOM),
]

HOW = {
    "morvane": "Variable(name, env=env); operators; utils.quicksum; Model.add_constraint",
    "dimod": "BQM.add_variable / add_linear / add_quadratic loops; Binary operators;\n"
             "           CQM.add_constraint_from_iterable",
    "pyqubo": "Binary(name); operators (lazy trees); sum + compile() for quicksum",
    "amplify": "VariableGenerator.array; Poly operators; amplify.sum; ConstraintList += less_equal",
}


size = peers.size


def per_op(fn, n):
    """Seconds for n calls of fn's loop body (fn runs the loop itself)."""
    gc.disable()
    t = time.perf_counter()
    fn(n)
    return time.perf_counter() - t


# --- morvane


def random_order(n):
    """A fixed permutation of range(n)."""
    import random

    p = list(range(n))
    random.Random(3).shuffle(p)
    return p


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
        return generic_op(name[3:], x, y, z, e, size(N_OPS))
    if name == "dense":  # the same loops as bench_expressions' dense_quadratic_1000
        return bx.run_morvane("dense_quadratic_1000")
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
    if name.startswith("random"):
        env = mv.Environment()
        n = size(N_RANDOM)
        all_xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        xs = [all_xs[i] for i in random_order(n)]
        if name == "random +=":
            e = mv.Expression(env=env)
            t = time.perf_counter()
            for x in xs:
                e += x
            return time.perf_counter() - t
        m = mv.Model(env=env)
        t = time.perf_counter()
        for x in xs:
            m.objective += 2.0 * x
        return time.perf_counter() - t
    raise KeyError(name)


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
    if name == "dense":  # the same loops as bench_expressions' dense_quadratic_1000
        return bx.run_dimod("dense_quadratic_1000")
    if name == "quicksum":  # no variables to create: bench_expressions' quicksum_1e6
        return bx.run_dimod("quicksum_1e6")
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
    if name.startswith("random"):
        n = size(N_RANDOM)
        names = [f"x{i}" for i in range(n)]
        if name == "random +=":
            xs = [dimod.Binary(names[i]) for i in random_order(n)]
            e = dimod.BinaryQuadraticModel("BINARY")
            t = time.perf_counter()
            for x in xs:
                e += x
            return time.perf_counter() - t
        order = [names[i] for i in random_order(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for v in order:
            bqm.add_linear(v, 2.0)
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
    if name == "dense":  # the same loops as bench_expressions' dense_quadratic_1000
        return bx.run_pyqubo("dense_quadratic_1000")
    if name == "quicksum":
        n = size(N_VARS)
        names = [f"x{i}" for i in range(n)]
        cs = bx.coefficients(n)
        t = time.perf_counter()
        xs = [Binary(s) for s in names]
        h = sum(c * x for c, x in zip(cs, xs))
        h.compile()
        return time.perf_counter() - t
    if name == "constraints" or name.startswith("random"):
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
    if name == "dense":  # the same loops as bench_expressions' dense_quadratic_1000
        return bx.run_amplify("dense_quadratic_1000")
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
    if name.startswith("random"):
        n = size(N_RANDOM)
        arr = VariableGenerator().array("Binary", n)
        xs = [arr[i] for i in random_order(n)]
        e = Poly()
        c = 1.0 if name == "random +=" else 2.0
        t = time.perf_counter()
        if c == 1.0:
            for x in xs:
                e += x
        else:
            for x in xs:
                e += c * x
        return time.perf_counter() - t
    raise KeyError(name)


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod, "pyqubo": run_pyqubo, "amplify": run_amplify}


def fmt(secs, unit, items):
    if unit == "s":
        return f"{secs:8.3f} s "
    per = secs / size(items)
    return f"{per * 1e6:8.3f} us" if unit == "us" else f"{per * 1e9:8.1f} ns"


def main():
    ap = peers.arg_parser(__doc__, "do not install missing peers", "workload names (or prefixes) to run")
    ap.add_argument("--tools", nargs="*", help="tools to run (default: morvane and every installed peer)")
    args = ap.parse_args()
    if args.child:
        peers.child_main(RUNNERS, *args.child)
        return

    python, problems = peers.ensure_venv(not args.no_install, PEERS)
    peers.print_how(HOW, problems)
    tools = ["morvane"] + [p for p in PEERS if p not in problems]
    if args.tools:
        tools = [t for t in tools if t in args.tools]
    print(f"{'workload':14s}" + "".join(f"{t:>14s}" for t in tools) + "   best peer / morvane")
    for name, desc, unit, items in WORKLOADS:
        if args.only and not any(name.startswith(o) for o in args.only):
            continue
        cells, secs = [], {}
        for tool in tools:
            s, problem = peers.run_one(sys.executable if tool == "morvane" else python, __file__, tool, name,
                                       bx.TIME_LIMIT)
            secs[tool] = s
            # None without a problem: the tool has no such workload
            cells.append(fmt(s, unit, items) if s is not None else ("-" if problem is None else "failed"))
        peer_secs = [s for t, s in secs.items() if t != "morvane" and s]
        ratio = f"{min(peer_secs) / secs['morvane']:6.2f}" if peer_secs and secs.get("morvane") else ""
        print(f"{name:14s}" + "".join(f"{c:>14s}" for c in cells) + f"   {ratio}   {desc}", flush=True)


if __name__ == "__main__":
    main()
