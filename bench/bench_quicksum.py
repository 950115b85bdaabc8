"""quicksum over a generator of products beside its peers, in one process.

    PYTHONPATH=/path/to/peers python bench/bench_quicksum.py
    MORVANE_BENCH_SCALE=0.1 python bench/bench_quicksum.py    # a quick smoke run

Every tool sums n = 10^6 terms c_i * x_i (c_i random in [-1, 1)); the
coefficients, names and variables are made before the clock starts:

    morvane         quicksum(c * x for c, x in zip(cs, xs)) over Variables
    dimod           BinaryQuadraticModel("BINARY").add_linear_from(zip(names, cs)),
                    plain (name, coefficient) pairs, no variable objects; once
                    with the integers 0..n-1 as names, once with texts "x{i}"
    PyOptInterface  quicksum(c * x for c, x in zip(cs, xs)) over VariableIndex(i)
    Amplify         amplify.sum(c * x for c, x in zip(cs, xs)) over a Binary array

The tools take turns, MORVANE_BENCH_REPEATS rounds (3), and each reports its
best; a peer that is not importable is reported and skipped. The peers are
never a test dependency: put them on PYTHONPATH (or in the interpreter's
environment) to include them.
"""

from __future__ import annotations

import gc
import os
import random
import time

from bench_floor import available

REPEATS = int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))
SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))
N = max(2, round(10**6 * SCALE))


def coefficients(n, seed=1):
    rng = random.Random(seed)
    return [rng.uniform(-1.0, 1.0) for _ in range(n)]


# Each maker does the untimed setup and returns the timed step.

def mv_quicksum(n):
    import morvane as mv
    from morvane._core.utils import quicksum
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
    cs = coefficients(n)

    def run():
        return quicksum(c * x for c, x in zip(cs, xs))
    return run


def dimod_add_linear_from(n, texts=False):
    import dimod
    names = [f"x{i}" for i in range(n)] if texts else list(range(n))
    cs = coefficients(n)

    def run():
        bqm = dimod.BinaryQuadraticModel("BINARY")
        bqm.add_linear_from(zip(names, cs))
        return bqm
    return run


def poi_quicksum(n):
    import pyoptinterface as poi
    xs = [poi.VariableIndex(i) for i in range(n)]
    cs = coefficients(n)

    def run():
        return poi.quicksum(c * x for c, x in zip(cs, xs))
    return run


def amplify_sum(n):
    import amplify
    q = amplify.VariableGenerator().array("Binary", n)
    xs = [q[i] for i in range(n)]
    cs = coefficients(n)

    def run():
        return amplify.sum(c * x for c, x in zip(cs, xs))
    return run


TOOLS = [
    ("morvane", mv_quicksum, "morvane"),
    ("dimod add_linear_from", dimod_add_linear_from, "dimod"),
    ("dimod add_linear_from, texts", lambda n: dimod_add_linear_from(n, texts=True), "dimod"),
    ("PyOptInterface quicksum", poi_quicksum, "pyoptinterface"),
    ("Amplify sum", amplify_sum, "amplify"),
]


def time_once(run):
    gc.collect()
    t0 = time.perf_counter()
    out = run()
    dt = time.perf_counter() - t0
    del out
    return dt


def main():
    usable, problems = [], {}
    for name, make, module in TOOLS:
        p = available(module)
        if p:
            problems[name] = p
        else:
            usable.append((name, make(N)))
    best = {}
    for _ in range(max(1, REPEATS)):  # the tools take turns
        for name, run in usable:
            t = time_once(run)
            best[name] = min(t, best.get(name, t))
    peers = [t for name, t in best.items() if name != "morvane"]
    fastest = min(peers) if peers else None
    ours = best.get("morvane")
    print(f"quicksum of n = {N:,} terms c*x, best of {REPEATS} (tools take turns)")
    for name, _, _ in TOOLS:
        if name in problems:
            print(f"  {name:30s} {problems[name]}")
            continue
        t = best[name]
        ratio = f"   morvane / this = {ours / t:5.2f}" if ours is not None and name != "morvane" else ""
        print(f"  {name:30s} {t * 1e3:9.1f} ms  {t * 1e9 / N:7.1f} ns/term{ratio}")
    if ours is not None and fastest is not None:
        print(f"  morvane / fastest peer = {ours / fastest:.2f}")


if __name__ == "__main__":
    main()
