"""Pass manager benchmark: a run of the built-in passes and the backwards
mapping of a solution, against the same work done by hand in Python.

    python bench/bench_passes.py
    MORVANE_BENCH_SCALE=0.1 python bench/bench_passes.py   # a quick smoke run

The model has 1000 binaries, about 500,000 quadratic terms and 100 linear
constraints (20 terms each). The passes are ChangeSensePass(Sense.Max),
BinarySpinPass(Vtype.Spin, None) and MaxBiasAnalysis(); the backwards mapping
takes 1000 samples. By hand: negate the objective and set the sense,
Model.substitute each variable by 0.5 - 0.5*s, find the largest coefficient
over the objective's items, and remap the sample dicts. Building the model and
the samples is not timed. Each figure is the best of MORVANE_BENCH_REPEATS runs.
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


def size(n):
    return max(2, round(n * SCALE))


def build_model():
    rng = np.random.default_rng(11)
    n = size(1000)
    iu, ju = np.triu_indices(n, 1)
    q = rng.uniform(-1, 1, iu.size).tolist()
    lin = rng.uniform(-1, 1, n).tolist()
    m = mv.Model("bench")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    obj = quicksum(c * x for c, x in zip(lin, xs))
    obj += quicksum(c * xs[i] * xs[j] for c, i, j in zip(q, iu.tolist(), ju.tolist()))
    m.set_objective(obj)
    for k in range(size(100)):
        vs = rng.choice(n, size=min(20, n), replace=False).tolist()
        cs = rng.uniform(0, 1, len(vs)).tolist()
        m.add_constraint(quicksum(c * xs[v] for c, v in zip(cs, vs)) <= sum(cs) / 2, f"c{k}")
    return m, n


def spin_samples(n):
    rng = np.random.default_rng(5)
    rows = rng.choice([-1, 1], size=(size(1000), n))
    return [{f"s_x{i}": int(v) for i, v in enumerate(row)} for row in rows]


def best_of(fn):
    best = None
    out = None
    for _ in range(max(1, REPEATS)):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, out


def forward_passes(m):
    pm = tr.PassManager([tr.ChangeSensePass(mv.Sense.Max), tr.BinarySpinPass(mv.Vtype.Spin, None), tr.MaxBiasAnalysis()])
    return pm, pm.run(m)


def forward_by_hand(m):
    work = m.deep_clone()
    work.set_objective(-work.objective, mv.Sense.Max)
    mapping = {}
    for x in list(work.variables()):
        s = work.add_variable("s_" + x.name, mv.Vtype.Spin)
        mapping[x.name] = s.name
        work.substitute(x, 0.5 - 0.5 * s)
    max_bias = 0.0
    for term, coef in work.objective.items():
        if not isinstance(term, mv.Constant) and abs(coef) > max_bias:
            max_bias = abs(coef)
    return work, mapping, max_bias


def backwards_by_hand(m, mapping, rows):
    inverse = {new: old for old, new in mapping.items()}
    back = [{inverse[k]: (1 - v) // 2 for k, v in row.items()} for row in rows]
    sol = mv.Solution.from_dicts(back, model=m)
    return m.evaluate(sol)


def fmt(s):
    return f"{s * 1000:9.1f} ms" if s < 10 else f"{s:9.2f} s "


def main():
    m, n = build_model()
    rows = spin_samples(n)
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE).")
    print(f"model: {n} binaries, {n * (n - 1) // 2} quadratic terms, {m.num_constraints} constraints; "
          f"{len(rows)} samples\n")

    t_run, (pm, ir) = best_of(lambda: forward_passes(m))
    t_hand, (work, mapping, max_bias) = best_of(lambda: forward_by_hand(m))
    assert abs(ir.cache.max_bias().val - max_bias) < 1e-12

    sol = mv.Solution.from_dicts(rows, model=ir.model)
    sol = ir.model.evaluate(sol)
    t_back, back = best_of(lambda: pm.backwards(sol, ir))
    t_back_hand, back_hand = best_of(lambda: backwards_by_hand(m, mapping, rows))
    assert np.allclose(back.obj_values, back_hand.obj_values)

    print("forward: ChangeSensePass, BinarySpinPass, MaxBiasAnalysis")
    print(f"  PassManager.run      {fmt(t_run)}")
    print(f"  by hand in Python    {fmt(t_hand)}   by hand / run = {t_hand / t_run:6.2f}")
    print(f"backwards of {len(rows)} samples (renaming, spin -> binary, evaluation on the input model)")
    print(f"  PassManager.backwards {fmt(t_back)}")
    print(f"  by hand in Python     {fmt(t_back_hand)}   by hand / backwards = {t_back_hand / t_back:6.2f}")


if __name__ == "__main__":
    main()
