"""Model.evaluate on many samples of a large sparse model, beside scipy's
sparse product with the comparison.

    python bench/bench_evaluate_sparse.py              # 2e5 rows x 10 terms, 1e5 variables, 100 samples
    MORVANE_BENCH_SCALE=0.1 python bench/bench_evaluate_sparse.py

Each case runs in a fresh process (best of MORVANE_BENCH_REPEATS); building
the model and the samples is not timed. scipy runs with the interpreter that
runs this script, with OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed from its
environment; the numpy kernel it ran on is printed.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import peers

ROWS, TERMS, VARS, SAMPLES = peers.size(200_000), 10, peers.size(100_000), max(2, round(100 * min(1, peers.SCALE * 10)))
HOW = {
    "morvane": "Model.evaluate(solution): objective, row and bound flags, feasibility, best row, a new Solution",
    "scipy": "A @ X.T (CSR x dense) for rows and objective, the row comparison and the bound comparison",
}


def data():
    import numpy as np

    rng = np.random.default_rng(5)
    cols = rng.integers(0, VARS, size=(ROWS, TERMS))
    coefs = rng.uniform(-1, 1, size=(ROWS, TERMS))
    rhs = rng.uniform(0, 10, size=ROWS)
    obj = rng.uniform(-1, 1, size=VARS)
    samples = rng.integers(0, 11, size=(SAMPLES, VARS), dtype=np.int64)
    return cols, coefs, rhs, obj, samples


def run_morvane():
    import morvane as mv
    from morvane._core.utils import quicksum

    cols, coefs, rhs, obj, samples = data()
    env = mv.Environment()
    names = [f"x{i}" for i in range(VARS)]
    m = mv.Model(env=env)
    xs = [m.add_variable(n, mv.Vtype.Integer, 0, 10) for n in names]
    m.set_objective(quicksum(c * x for c, x in zip(obj.tolist(), xs)))
    for k, (cs, vs, r) in enumerate(zip(coefs.tolist(), cols.tolist(), rhs.tolist())):
        m.add_constraint(quicksum(c * xs[v] for c, v in zip(cs, vs)) <= r, f"c{k}")
    sol = mv.Solution._build([mv.Vtype.Integer] * VARS, variable_names=names, int_cols=list(samples.T.copy()))
    t = time.perf_counter()
    ev = m.evaluate(sol)
    secs = time.perf_counter() - t
    assert len(ev.obj_values) == SAMPLES
    return secs


def run_scipy():
    import numpy as np
    import scipy.sparse as sp

    cols, coefs, rhs, obj, samples = data()
    a = sp.csr_matrix((coefs.ravel(), cols.ravel(), np.arange(0, ROWS * TERMS + 1, TERMS)), shape=(ROWS, VARS))
    a = sp.vstack([sp.csr_matrix(obj.reshape(1, -1)), a], format="csr")
    x = samples.astype(np.float64)
    t = time.perf_counter()
    y = a @ x.T
    ok = y[1:] <= rhs[:, None]
    in_bounds = (x >= 0) & (x <= 10)
    secs = time.perf_counter() - t
    assert ok.shape == (ROWS, SAMPLES) and in_bounds.shape == x.shape
    return secs


def child(tool):
    secs = {"morvane": run_morvane, "scipy": run_scipy}[tool]()
    print(json.dumps(secs))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    print(f"{SAMPLES} integer samples x {ROWS} rows of {TERMS} terms over {VARS} variables "
          f"(best of {peers.REPEATS} fresh processes)")
    for tool in ("morvane", "scipy"):
        env = dict(peers.CHILD_ENV)
        if tool == "scipy":
            for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
                env.pop(k, None)
        best = None
        for _ in range(peers.REPEATS):
            r = subprocess.run([sys.executable, __file__, "--child", tool], capture_output=True, text=True, env=env)
            if r.returncode != 0:
                print(tool, "failed:", r.stderr.strip().splitlines()[-1:])
                break
            secs = json.loads(r.stdout.strip().splitlines()[-1])
            best = secs if best is None else min(best, secs)
        if best is not None:
            print(f"  {tool:8s} {best:8.3f} s   {HOW[tool]}")
    probe = ("import numpy, json; from numpy._core._multiarray_umath import __cpu_baseline__ as b, "
             "__cpu_dispatch__ as d, __cpu_features__ as f; "
             "print(json.dumps([numpy.__version__, b, [x for x in d if f.get(x)]]))")
    r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                       env={k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")})
    if r.returncode == 0:
        version, baseline, dispatched = json.loads(r.stdout)
        print(f"numpy {version} kernels: baseline {' '.join(baseline)}; dispatched to {' '.join(dispatched)}")


if __name__ == "__main__":
    main()
