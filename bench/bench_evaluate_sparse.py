"""Model.evaluate on many samples of a large sparse model, beside scipy's
sparse product with the comparison.

    python bench/bench_evaluate_sparse.py              # 2e5 rows x 10 terms, 100 samples, over 1e5, 2e5 and 1e6 variables
    python bench/bench_evaluate_sparse.py 200000       # one variable count
    MORVANE_BENCH_SCALE=0.1 python bench/bench_evaluate_sparse.py

Each case runs in a fresh process (best of MORVANE_BENCH_REPEATS) and times
the first call there, as a user who evaluates a solution once sees it; the
page faults of that call are printed beside it. Building the model and the
samples is not timed. scipy runs with the interpreter that
runs this script, with OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed from its
environment; the numpy kernel it ran on is printed.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import time

import peers

ROWS, TERMS, SAMPLES = peers.size(200_000), 10, max(2, round(100 * min(1, peers.SCALE * 10)))
VAR_COUNTS = (100_000, 200_000, 1_000_000)
VARS = peers.size(VAR_COUNTS[0])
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
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = time.perf_counter()
    ev = m.evaluate(sol)
    secs = time.perf_counter() - t
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
    assert len(ev.obj_values) == SAMPLES
    return secs, faults


def run_scipy():
    import numpy as np
    import scipy.sparse as sp

    cols, coefs, rhs, obj, samples = data()
    a = sp.csr_matrix((coefs.ravel(), cols.ravel(), np.arange(0, ROWS * TERMS + 1, TERMS)), shape=(ROWS, VARS))
    a = sp.vstack([sp.csr_matrix(obj.reshape(1, -1)), a], format="csr")
    x = samples.astype(np.float64)
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = time.perf_counter()
    y = a @ x.T
    ok = y[1:] <= rhs[:, None]
    in_bounds = (x >= 0) & (x <= 10)
    secs = time.perf_counter() - t
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
    assert ok.shape == (ROWS, SAMPLES) and in_bounds.shape == x.shape
    return secs, faults


def child(tool, n_vars):
    global VARS
    VARS = n_vars
    print(json.dumps({"morvane": run_morvane, "scipy": run_scipy}[tool]()))


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    counts = [int(a) for a in sys.argv[1:]] or list(VAR_COUNTS)
    print(f"{SAMPLES} integer samples x {ROWS} rows of {TERMS} terms; the first call in a fresh process "
          f"(best of {peers.REPEATS}, the two tools taking turns)")
    for n_vars in counts:
        n_vars = peers.size(n_vars)
        best = {}
        for _ in range(peers.REPEATS):
            for tool in ("morvane", "scipy"):
                env = dict(peers.CHILD_ENV)
                if tool == "scipy":
                    for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
                        env.pop(k, None)
                r = subprocess.run([sys.executable, __file__, "--child", tool, str(n_vars)],
                                   capture_output=True, text=True, env=env)
                if r.returncode != 0:
                    print(tool, "failed:", r.stderr.strip().splitlines()[-1:])
                    continue
                secs, faults = json.loads(r.stdout.strip().splitlines()[-1])
                if tool not in best or secs < best[tool][0]:
                    best[tool] = (secs, faults)
        print(f" {n_vars} variables")
        for tool, (secs, faults) in best.items():
            print(f"  {tool:8s} {secs:8.3f} s  {faults:8d} page faults   {HOW[tool]}")
        if len(best) == 2:
            print(f"  ratio    {best['morvane'][0] / best['scipy'][0]:8.2f}")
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
