"""Expression building benchmarks against dimod, PyQUBO and Amplify.

    python bench/bench_expressions.py            # installs the peers on first use
    python bench/bench_expressions.py --no-install
    MORVANE_BENCH_SCALE=0.01 python bench/bench_expressions.py   # a quick smoke run

The peers go into a virtual environment of their own and run from there; they
are never a test dependency. morvane runs with the interpreter that runs this
script. Every workload runs in a fresh process with a time limit; a peer that
does not install or does not finish is reported as such.
"""

from __future__ import annotations

import argparse
import os
import random
import time

import peers

PEERS = {
    "dimod": "dimod",
    "pyqubo": "pyqubo",
    "amplify": "amplify",
}
TIME_LIMIT = float(os.environ.get("MORVANE_BENCH_TIME_LIMIT", "600"))

# What each tool does in the workloads.
HOW = {
    "morvane": "Variable/Expression operators from Python; utils.quicksum; e * e",
    "dimod": "BinaryQuadraticModel.add_linear / add_quadratic loops; e = e + c * Binary(..) for the\n"
             "           e = e + c*x loops; BQM * BQM for the square",
    "pyqubo": "Binary expressions from Python, then compile() (both timed)",
    "amplify": "Poly arithmetic from Python (VariableGenerator arrays); amplify.sum",
}

# (name, description)
WORKLOADS = [
    ("quicksum_1e6", "quicksum of 10^6 terms c_i * x_i"),
    ("iadd_1e4", "loop of 10^4  e += c_i * x_i"),
    ("iadd_1e5", "loop of 10^5  e += c_i * x_i"),
    ("add_1e4", "loop of 10^4  e = e + c_i * x_i"),
    ("add_1e5", "loop of 10^5  e = e + c_i * x_i"),
    ("dense_quadratic_1000", "dense quadratic over 1000 binaries, e += q_ij * x_i * x_j (~500k terms)"),
    ("square_linear_1000", "square of a 1000-term linear expression (~500k quadratic terms)"),
    ("tsp_30", "TSP objective for 30 cities (900 binaries, ~27k products)"),
]


size = peers.size


def coefficients(n, seed=1):
    rng = random.Random(seed)
    return [rng.uniform(-1.0, 1.0) for _ in range(n)]


def tsp_distances(n, seed=2):
    rng = random.Random(seed)
    pts = [(rng.random(), rng.random()) for _ in range(n)]
    return [[((a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2) ** 0.5 for b in pts] for a in pts]


def loop_size(name):
    return size(10**4 if name.endswith("1e4") else 10**5)


# --- morvane


def run_morvane(name):
    import morvane as mv
    from morvane._core.utils import quicksum

    env = mv.Environment()
    if name == "quicksum_1e6":
        n = size(10**6)
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        cs = coefficients(n)
        t = time.perf_counter()
        quicksum(c * x for c, x in zip(cs, xs))
        return time.perf_counter() - t
    if name.startswith(("iadd", "add")):
        n = loop_size(name)
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        cs = coefficients(n)
        e = mv.Expression(env=env)
        t = time.perf_counter()
        if name.startswith("iadd"):
            for c, x in zip(cs, xs):
                e += c * x
        else:
            for c, x in zip(cs, xs):
                e = e + c * x
        return time.perf_counter() - t
    if name == "dense_quadratic_1000":
        n = size(1000)
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        q = coefficients(n * n)
        e = mv.Expression(env=env)
        t = time.perf_counter()
        for i in range(n):
            xi = xs[i]
            row = i * n
            for j in range(i + 1, n):
                e += q[row + j] * xi * xs[j]
        return time.perf_counter() - t
    if name == "square_linear_1000":
        n = size(1000)
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        lin = quicksum(c * x for c, x in zip(coefficients(n), xs))
        t = time.perf_counter()
        lin * lin
        return time.perf_counter() - t
    if name == "tsp_30":
        n = size(30)
        d = tsp_distances(n)
        x = [[mv.Variable(f"x_{i}_{t}", env=env) for t in range(n)] for i in range(n)]
        e = mv.Expression(env=env)
        t0 = time.perf_counter()
        for t in range(n):
            u = (t + 1) % n
            for i in range(n):
                xi = x[i][t]
                di = d[i]
                for j in range(n):
                    if i != j:
                        e += di[j] * xi * x[j][u]
        return time.perf_counter() - t0
    raise KeyError(name)


# --- dimod


def run_dimod(name):
    import dimod

    if name == "quicksum_1e6":
        n = size(10**6)
        cs = coefficients(n)
        names = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for c, v in zip(cs, names):
            bqm.add_linear(v, c)
        return time.perf_counter() - t
    if name.startswith("iadd"):
        n = loop_size(name)
        cs = coefficients(n)
        names = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for c, v in zip(cs, names):
            bqm.add_linear(v, c)
        return time.perf_counter() - t
    if name.startswith("add"):
        # No in-place building here: a new BQM per step, as e = e + c*x asks.
        n = loop_size(name)
        cs = coefficients(n)
        xs = list(dimod.Binaries(f"x{i}" for i in range(n)))
        e = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for c, x in zip(cs, xs):
            e = e + c * x
        return time.perf_counter() - t
    if name == "dense_quadratic_1000":
        n = size(1000)
        q = coefficients(n * n)
        names = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t = time.perf_counter()
        for i in range(n):
            vi = names[i]
            row = i * n
            for j in range(i + 1, n):
                bqm.add_quadratic(vi, names[j], q[row + j])
        return time.perf_counter() - t
    if name == "square_linear_1000":
        n = size(1000)
        lin = dimod.BinaryQuadraticModel("BINARY")
        lin.add_linear_from(zip((f"x{i}" for i in range(n)), coefficients(n)))
        t = time.perf_counter()
        lin * lin
        return time.perf_counter() - t
    if name == "tsp_30":
        n = size(30)
        d = tsp_distances(n)
        names = [[f"x_{i}_{t}" for t in range(n)] for i in range(n)]
        bqm = dimod.BinaryQuadraticModel("BINARY")
        t0 = time.perf_counter()
        for t in range(n):
            u = (t + 1) % n
            for i in range(n):
                vi = names[i][t]
                di = d[i]
                for j in range(n):
                    if i != j:
                        bqm.add_quadratic(vi, names[j][u], di[j])
        return time.perf_counter() - t0
    raise KeyError(name)


# --- PyQUBO


def run_pyqubo(name):
    from pyqubo import Binary

    if name == "quicksum_1e6":
        n = size(10**6)
        xs = [Binary(f"x{i}") for i in range(n)]
        cs = coefficients(n)
        t = time.perf_counter()
        h = sum(c * x for c, x in zip(cs, xs))
        h.compile()
        return time.perf_counter() - t
    if name.startswith(("iadd", "add")):
        n = loop_size(name)
        xs = [Binary(f"x{i}") for i in range(n)]
        cs = coefficients(n)
        t = time.perf_counter()
        h = 0
        if name.startswith("iadd"):
            for c, x in zip(cs, xs):
                h += c * x
        else:
            for c, x in zip(cs, xs):
                h = h + c * x
        h.compile()
        return time.perf_counter() - t
    if name == "dense_quadratic_1000":
        n = size(1000)
        xs = [Binary(f"x{i}") for i in range(n)]
        q = coefficients(n * n)
        t = time.perf_counter()
        h = 0
        for i in range(n):
            xi = xs[i]
            row = i * n
            for j in range(i + 1, n):
                h += q[row + j] * xi * xs[j]
        h.compile()
        return time.perf_counter() - t
    if name == "square_linear_1000":
        n = size(1000)
        xs = [Binary(f"x{i}") for i in range(n)]
        lin = sum(c * x for c, x in zip(coefficients(n), xs))
        t = time.perf_counter()
        (lin * lin).compile()
        return time.perf_counter() - t
    if name == "tsp_30":
        n = size(30)
        d = tsp_distances(n)
        x = [[Binary(f"x_{i}_{t}") for t in range(n)] for i in range(n)]
        t0 = time.perf_counter()
        h = 0
        for t in range(n):
            u = (t + 1) % n
            for i in range(n):
                xi = x[i][t]
                di = d[i]
                for j in range(n):
                    if i != j:
                        h += di[j] * xi * x[j][u]
        h.compile()
        return time.perf_counter() - t0
    raise KeyError(name)


# --- Amplify


def run_amplify(name):
    import amplify
    from amplify import Poly, VariableGenerator

    gen = VariableGenerator()
    if name == "quicksum_1e6":
        n = size(10**6)
        q = gen.array("Binary", n)
        xs = [q[i] for i in range(n)]
        cs = coefficients(n)
        t = time.perf_counter()
        amplify.sum(c * x for c, x in zip(cs, xs))
        return time.perf_counter() - t
    if name.startswith(("iadd", "add")):
        n = loop_size(name)
        q = gen.array("Binary", n)
        xs = [q[i] for i in range(n)]
        cs = coefficients(n)
        e = Poly()
        t = time.perf_counter()
        if name.startswith("iadd"):
            for c, x in zip(cs, xs):
                e += c * x
        else:
            for c, x in zip(cs, xs):
                e = e + c * x
        return time.perf_counter() - t
    if name == "dense_quadratic_1000":
        n = size(1000)
        arr = gen.array("Binary", n)
        xs = [arr[i] for i in range(n)]
        q = coefficients(n * n)
        e = Poly()
        t = time.perf_counter()
        for i in range(n):
            xi = xs[i]
            row = i * n
            for j in range(i + 1, n):
                e += q[row + j] * xi * xs[j]
        return time.perf_counter() - t
    if name == "square_linear_1000":
        n = size(1000)
        arr = gen.array("Binary", n)
        lin = amplify.sum(c * arr[i] for i, c in enumerate(coefficients(n)))
        t = time.perf_counter()
        lin * lin
        return time.perf_counter() - t
    if name == "tsp_30":
        n = size(30)
        d = tsp_distances(n)
        arr = gen.array("Binary", (n, n))
        x = [[arr[i, t] for t in range(n)] for i in range(n)]
        e = Poly()
        t0 = time.perf_counter()
        for t in range(n):
            u = (t + 1) % n
            for i in range(n):
                xi = x[i][t]
                di = d[i]
                for j in range(n):
                    if i != j:
                        e += di[j] * xi * x[j][u]
        return time.perf_counter() - t0
    raise KeyError(name)


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod, "pyqubo": run_pyqubo, "amplify": run_amplify}


# --- driver


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers")
    ap.add_argument("--only", nargs="*", help="workload names to run")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        peers.child_main(RUNNERS, *args.child)
        return

    python, problems = peers.ensure_venv(not args.no_install, PEERS)
    tools = ["morvane"] + [p for p in PEERS if p not in problems]
    results = peers.run_table(__file__, HOW, WORKLOADS, tools, python, problems, args.only, TIME_LIMIT)
    if "iadd_1e4" in results and "iadd_1e5" in results:
        print("Scaling from 10^4 to 10^5 terms (time ratio; 10 is linear):")
        for pair in (("iadd_1e4", "iadd_1e5"), ("add_1e4", "add_1e5")):
            if pair[0] not in results or pair[1] not in results:
                continue
            parts = []
            for tool in tools:
                a, b = results[pair[0]].get(tool), results[pair[1]].get(tool)
                if a and b:
                    parts.append(f"{tool} {b / a:6.1f}")
            label = "e += c*x   " if pair[0].startswith("iadd") else "e = e + c*x"
            print(f"  {label}: " + ", ".join(parts))


if __name__ == "__main__":
    main()
