"""Passes written in Python: what the pass manager adds around them.

    python bench/bench_python_passes.py
    MORVANE_BENCH_SCALE=0.1 python bench/bench_python_passes.py   # a quick smoke run

1. Twenty Python analysis passes and one Python transformation over a model of
   1000 binaries and about 500,000 quadratic terms, against calling the same
   functions directly on the model. Each analysis gets its own copy of the
   model (the environment is shared), so this shows the price of that copy.
2. 10^4 runs of a pipeline of ten passes (Python analyses, a built-in pass and
   an if-else pass over two small pipelines) on a small model, against calling
   the same functions directly.

Building the models is not timed. Each figure is the best of
MORVANE_BENCH_REPEATS runs.
"""

from __future__ import annotations

import os
import time

import numpy as np

import morvane as mv
from morvane import transformations as tr
from morvane._core.utils import quicksum

SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))
REPEATS = int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))
AT = tr.ActionType


def size(n):
    return max(2, round(n * SCALE))


def best_of(fn):
    best = None
    for _ in range(max(1, REPEATS)):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def big_model():
    rng = np.random.default_rng(11)
    n = size(1000)
    iu, ju = np.triu_indices(n, 1)
    q = rng.uniform(-1, 1, iu.size).tolist()
    m = mv.Model("bench")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    m.set_objective(quicksum(c * xs[i] * xs[j] for c, i, j in zip(q, iu.tolist(), ju.tolist())))
    return m, iu.size


def inspect(model, cache):
    return model.sense


def flip(model, cache):
    model.set_sense(mv.Sense.Max)
    return model, AT.DidTransform


class Analysis(tr.AnalysisPass):
    def __init__(self, name, fn=inspect):
        self._name, self.fn = name, fn

    @property
    def name(self):
        return self._name

    def run(self, model, cache):
        return self.fn(model, cache)


class Transformation(tr.TransformationPass):
    name = "flip"

    def run(self, model, cache):
        return flip(model, cache)

    def backwards(self, solution, cache):
        return solution


def bench_big():
    m, terms = big_model()
    pm = tr.PassManager([Analysis(f"a{i}") for i in range(20)] + [Transformation()])

    def direct():
        work = m.deep_clone()  # the manager's run starts from a copy too
        for _ in range(20):
            inspect(work, None)
        flip(work, None)

    t_pm = best_of(lambda: pm.run(m))
    t_direct = best_of(direct)
    print(f"20 Python analyses + 1 transformation, {terms} terms")
    print(f"  pass manager  {t_pm * 1e3:9.2f} ms")
    print(f"  direct calls  {t_direct * 1e3:9.2f} ms   ratio {t_pm / t_direct:6.2f}")


def bench_small():
    runs = size(10_000)
    m = mv.Model("small")
    x, y = m.add_variable("x"), m.add_variable("y")
    m.set_objective(3 * x + 2 * x * y - y)
    then = tr.Pipeline([Analysis("t1"), Analysis("t2")], name="then")
    otherwise = tr.Pipeline([Analysis("o1")], name="else")
    ie = tr.IfElsePass([], lambda cache: cache.get("a0") is not None, then, otherwise, name="choice")
    passes = [Analysis(f"a{i}") for i in range(7)] + [tr.MaxBiasAnalysis(), Transformation(), ie]
    pm = tr.PassManager([tr.Pipeline(passes, name="ten")])

    def many_runs():
        for _ in range(runs):
            pm.run(m)

    def direct():
        for _ in range(runs):
            work = m.deep_clone()
            cache = {}
            for i in range(7):
                cache[f"a{i}"] = inspect(work, cache)
            cache["max-bias"] = max(abs(c) for _, c in work.objective.items())
            flip(work, cache)
            for name in ("t1", "t2") if cache.get("a0") is not None else ("o1",):
                cache[name] = inspect(work, cache)

    t_pm = best_of(many_runs)
    t_direct = best_of(direct)
    print(f"{runs} runs of a ten-pass pipeline with an if-else pass")
    print(f"  pass manager  {t_pm * 1e6 / runs:9.2f} us per run")
    print(f"  direct calls  {t_direct * 1e6 / runs:9.2f} us per run   ratio {t_pm / t_direct:6.2f}")


if __name__ == "__main__":
    bench_big()
    bench_small()
