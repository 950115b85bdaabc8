"""Seeded models and solutions for the evaluation fixture (make with
`python tests/evaluate_cases.py`, which rewrites tests/fixtures/evaluate.json)."""

import hashlib
import json
import pathlib

import numpy as np

import morvane as mv
from morvane._core.utils import quicksum

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "evaluate.json"
SAMPLE_COUNTS = (1, 7, 63, 64, 65, 130, 257)


def build(kind, n_samples, seed):
    """(model, solution) of one case: kind is 'int', 'bin', 'real', 'mixed'."""
    rng = np.random.default_rng(seed)
    env = mv.Environment()
    m = mv.Model(env=env, sense=mv.Sense.Max if seed % 2 else mv.Sense.Min)
    n = 40
    vt = {"int": mv.Vtype.Integer, "bin": mv.Vtype.Binary, "real": mv.Vtype.Real}
    types = [vt[kind] if kind in vt else [mv.Vtype.Integer, mv.Vtype.Binary, mv.Vtype.Real, mv.Vtype.Spin][i % 4]
             for i in range(n)]
    xs = []
    for i, t in enumerate(types):
        if t == mv.Vtype.Integer:
            xs.append(m.add_variable(f"x{i}", t, -5, 5))
        elif t == mv.Vtype.Real:
            xs.append(m.add_variable(f"x{i}", t, -2.5, 2.5))
        else:
            xs.append(m.add_variable(f"x{i}", t))
    obj = quicksum(float(c) * x for c, x in zip(rng.uniform(-1, 1, n), xs))
    for _ in range(10):
        a, b = rng.integers(0, n, 2)
        obj += float(rng.uniform(-1, 1)) * xs[a] * xs[b]
    for _ in range(4):
        a, b, c = rng.integers(0, n, 3)
        obj += float(rng.uniform(-1, 1)) * xs[a] * xs[b] * xs[c]
    m.set_objective(obj + 1.5)
    for k in range(30):
        idx = rng.integers(0, n, 5)
        lhs = quicksum(float(c) * xs[v] for c, v in zip(rng.uniform(-0.15, 0.15, 5), idx))
        if k % 5 == 0:
            lhs += 0.05 * xs[idx[0]] * xs[idx[1]]
        rhs = float(rng.uniform(0, 8))
        m.add_constraint((lhs == 0) if k == 29 and kind == "int" else [lhs <= rhs, lhs >= -rhs][k % 2], f"c{k}")
    cols = {"binary_cols": [], "spin_cols": [], "int_cols": [], "real_cols": []}
    for t in types:
        if t == mv.Vtype.Integer:
            cols["int_cols"].append(np.clip(rng.integers(-5, 6, n_samples, dtype=np.int64) * (1 + (rng.random(n_samples) < 0.01)), -6, 6))
        elif t == mv.Vtype.Binary:
            cols["binary_cols"].append(rng.integers(0, 2, n_samples, dtype=np.uint8))
        elif t == mv.Vtype.Spin:
            cols["spin_cols"].append(rng.choice(np.array([-1, 1], dtype=np.int8), n_samples))
        else:
            v = rng.uniform(-2.6, 2.6, n_samples)
            if kind == "real":
                v[rng.random(n_samples) < 0.02] = np.nan
                v[rng.random(n_samples) < 0.02] = np.inf
                v[rng.random(n_samples) < 0.05] = 0.0
            cols["real_cols"].append(v)
    sol = mv.Solution._build(types, variable_names=[x.name for x in xs], **cols)
    return m, sol


def digest(m, sol):
    ev = m.evaluate(sol)
    h = hashlib.sha256
    return {
        "obj": h(np.asarray(ev.obj_values, dtype=np.float64).tobytes()).hexdigest(),
        "best": ev.best_sample_idx,
        "feasible_ratio": ev.feasibility_ratio(),
        "encoded": h(ev.encode()).hexdigest(),
    }


def cases():
    for kind in ("int", "bin", "real", "mixed"):
        for n_samples in SAMPLE_COUNTS:
            for seed in (1, 2):
                yield f"{kind}-{n_samples}-{seed}", kind, n_samples, seed


def record():
    out = {name: digest(*build(kind, n, seed)) for name, kind, n, seed in cases()}
    FIXTURE.write_text(json.dumps(out, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    record()
