"""Large sparse models beside solvers and modelling layers: the bytes a stored
row, variable or objective term keeps, the peak of an LP read, evaluation of
many samples, and (with --images) model images of a large sparse model.

    python bench/bench_large.py              # 10^5 rows (a few minutes); installs the peers on first use
    python bench/bench_large.py --large      # adds the same rows at 10^6 rows (10^7 variables and terms)
    python bench/bench_large.py --images     # adds encode + decode and hash of 10^5 x 10^5 (long)
    python bench/bench_large.py --no-install --only rows10 evaluate
    MORVANE_BENCH_SCALE=0.01 python bench/bench_large.py   # a quick smoke run

Rows: n binary variables exist before the step (2*10^5 rows of 3 and 10 terms
over 10^5 variables, 2*10^4 rows of 100 terms; --large: 10^6 rows over 10^6
variables, 10^5 rows of 100 terms). Each tool adds named rows
sum(c_i x_i) <= rhs one by one and keeps no handle: morvane
Model.add_constraint(quicksum(...) <= rhs, name); PyOptInterface's HiGHS model
add_linear_constraint; dimod CQM add_constraint_from_iterable; PuLP prob +=;
PySCIPOpt addCons; HiGHS (highspy) passModel of a HighsLp with the columns and
the named rows (CSC) in place of the one of the columns alone.
The floor is a CSR matrix, 12 B a nonzero and 8 B a row.
Variables: 10^6 named binaries (--large: 10^7), no handle kept (PuLP has no
store but its variables: it keeps the list). Objective terms: a linear term on
each of 10^6 variables, and 10^6 quadratic terms over 10^5 variables
(--large: 10^7), set as the objective from lists made before the step (HiGHS
changeColsCost / passHessian from arrays; HiGHS's variables are a passModel of
named binary columns).

Every case runs in a fresh process under an address-space limit
(MORVANE_BENCH_AS_GB, 8 by default); what is built before the step stays
alive through it, and what the step made and dropped is collected. kept = the
resident set after the step less the one before it, each taken after
gc.collect() and malloc_trim(0), per item; peak = the rise of the peak
resident set during the step, per item. Times are of the step alone (one run:
they are noisy on a loaded machine). A case that runs out of memory or time is
reported, not fatal.

LP read: bench_lp.py --large's sparse file (n integer variables, n six-term
rows; 10^5, --large also 10^6), read by LpTranslator.to_zeltik and by HiGHS's
readModel: the peak over the text size. Evaluate: Model.evaluate of 100 integer
samples on 2*10^5 ten-term rows over 10^5 variables and a linear objective
(--large: 10^6 rows) beside scipy's A @ X.T, the row comparison and X @ c.
Images: Model.encode(compress=True, level=3) + Model.decode, and hash(model),
of 10^5 three-term rows over 10^5 binaries, beside dimod's CQM to_file +
from_file.

The peers go into the virtual environment of bench/peers.py (PyOptInterface
finds HiGHS's shared library through highsbox); morvane runs with the
interpreter that runs this script.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from peers import SCALE, fmt_seconds  # noqa: E402

TIME_LIMIT = float(os.environ.get("MORVANE_BENCH_TIME_LIMIT", "1800"))
AS_GB = float(os.environ.get("MORVANE_BENCH_AS_GB", "8"))

# import name -> package; highsbox carries the HiGHS library PyOptInterface loads
PEER_PACKAGES = {"numpy": "numpy", "scipy": "scipy", "dimod": "dimod", "pulp": "pulp", "pyscipopt": "pyscipopt",
                 "highspy": "highspy", "highsbox": "highsbox", "pyoptinterface": "pyoptinterface"}
# tool -> the packages it needs
NEEDS = {"poi": ["pyoptinterface", "highsbox"], "dimod": ["dimod"], "dimod-bqm": ["dimod"], "dimod-cqm": ["dimod"],
         "pulp": ["pulp"], "scip": ["pyscipopt"], "highs": ["highspy"], "scipy": ["scipy"]}

HOW = {
    "morvane": "Model.add_constraint(quicksum(c * x) <= rhs, name); Variable(name, env=env);\n"
               "           Model.set_objective(quicksum(...)); Model.evaluate; LpTranslator.to_zeltik;\n"
               "           Model.encode(compress=True, level=3) + Model.decode; hash(model)",
    "poi": "PyOptInterface's HiGHS model: add_linear_constraint(ScalarAffineFunction, Leq, rhs, name=);\n"
           "           add_variable(domain=Binary, name=); set_objective(Scalar(Affine|Quadratic)Function)",
    "dimod": "ConstrainedQuadraticModel.add_constraint_from_iterable(terms, '<=', rhs, label=);\n"
             "           BQM.add_variable / CQM.add_variable('BINARY', label); CQM to_file + from_file",
    "pulp": "prob += (LpAffineExpression(terms) <= rhs, name); LpVariable(name, cat='Binary') kept in a list",
    "scip": "PySCIPOpt Model.addCons(quicksum(c * x) <= rhs, name=)",
    "highs": "highspy: passModel(HighsLp with named columns and rows, CSC) in place of the model of the\n"
             "           columns; changeColsCost; passHessian; readModel",
    "scipy": "csr_matrix A @ X.T, the comparison with the right-hand sides, X @ c",
    "floor": "CSR: 12 B a nonzero (int32 index, float64 value) and 8 B a row (int64 start)",
}

VAR_TOOLS = ["morvane", "highs", "poi", "dimod-bqm", "dimod-cqm", "pulp"]
ROW_TOOLS = ["morvane", "poi", "dimod", "pulp", "scip", "highs"]
OBJ_TOOLS = ["morvane", "highs", "poi"]


def cases(large, images):
    """(case, description, items, tools, params) in the order they run."""
    out = []
    scales = [1] + ([10] if large else [])
    for big in scales:
        nv, nr = size(10**5 * big), size(2 * 10**5 * big if big == 1 else 10**6)
        tag = "" if big == 1 else "_1m"
        for k in (3, 10, 100):
            r = nr if k < 100 else size(2 * 10**4 if big == 1 else 10**5)
            out.append((f"rows{k}{tag}", f"{r:,d} rows of {k} terms over {nv:,d} binaries, per row", r,
                        ROW_TOOLS + ["floor"], {"n": nv, "rows": r, "k": k}))
        n = size(10**6 * big)
        out.append((f"vars{tag}", f"{n:,d} named binary variables, no handles kept, per variable", n, VAR_TOOLS,
                    {"n": n}))
        out.append((f"objlin{tag}", f"a linear objective term on each of {n:,d} variables, per term", n, OBJ_TOOLS,
                    {"n": n}))
        q, qv = size(10**6 * big), size(10**5 * big)
        out.append((f"objquad{tag}", f"{q:,d} quadratic objective terms over {qv:,d} variables, per term", q, OBJ_TOOLS,
                    {"n": qv, "terms": q}))
        lp = size(10**5 * big)
        out.append((f"lpread{tag}", f"LP read of the sparse file of {lp:,d} rows (bench_lp.py --large): peak / text",
                    lp, ["morvane", "highs"], {"n": lp}))
        er, ev = nr, nv
        out.append((f"evaluate{tag}", f"100 integer samples x {er:,d} ten-term rows over {ev:,d} variables", er,
                    ["morvane", "scipy"], {"n": ev, "rows": er, "k": 10, "samples": 100}))
    if images:
        n = size(10**5)
        out.append(("encode", f"encode(compress=True, level=3) + decode, {n:,d} three-term rows over {n:,d} binaries",
                    n, ["morvane", "dimod"], {"n": n, "rows": n, "k": 3}))
        out.append(("hash", f"hash(model) of the same model", n, ["morvane"], {"n": n, "rows": n, "k": 3}))
    return out


size = peers.size


# --- measuring in the child


def limit_address_space():
    import resource

    limit = int(AS_GB * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def rss(key="VmRSS:"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise RuntimeError(key)


def settle():
    """Collects garbage and hands freed heap memory back to the system."""
    import ctypes
    import gc

    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def measure(step):
    """Runs step() and returns (seconds, kept bytes, peak bytes, what step returned)."""
    settle()
    before = rss()
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak to the current resident set
        f.write("5")
    t0 = time.perf_counter()
    out = step()
    secs = time.perf_counter() - t0
    peak = rss("VmHWM:") - before
    settle()
    kept = rss() - before
    return secs, kept, max(peak, kept), out


# --- the shared data


def row_data(n, rows, k, seed=5):
    """ids (rows x k, distinct in each row), coefficients and right-hand sides."""
    import numpy as np

    rng = np.random.default_rng(seed)
    ids = rng.integers(0, n, size=(rows, k), dtype=np.int64)
    s = np.sort(ids, axis=1)
    for r in np.nonzero((s[:, 1:] == s[:, :-1]).any(axis=1))[0]:
        ids[r] = rng.choice(n, size=k, replace=False)
    coefs = rng.integers(-400, 400, size=(rows, k)) / 8 + 0.125
    rhs = rng.integers(0, 100, size=rows).astype(np.float64)
    return ids, coefs, rhs


def quad_data(n, terms, seed=9):
    """Distinct pairs i < j and their coefficients."""
    import numpy as np

    rng = np.random.default_rng(seed)
    i = rng.integers(0, n, size=int(terms * 1.1) + 10)
    j = rng.integers(0, n, size=i.size)
    a, b = np.minimum(i, j), np.maximum(i, j)
    key = np.unique((a * n + b)[a != b])
    key = rng.permutation(key)[:terms]
    a, b = key // n, key % n
    return a, b, rng.integers(-400, 400, size=a.size) / 8 + 0.125


def names(prefix, n):
    return (f"{prefix}{i}" for i in range(n))


# --- the cases, one function per case and tool; each returns the result of measure()


def rows_morvane(p):
    import morvane as mv

    quicksum = mv.utils.quicksum
    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    m = mv.Model("rows")
    xs = [m.add_variable(s) for s in names("x", p["n"])]

    def step():
        for r in range(len(ids)):
            m.add_constraint(quicksum(c * xs[i] for c, i in zip(coefs[r].tolist(), ids[r].tolist())) <= rhs[r],
                             f"c{r}")
        return m
    out = measure(step)
    assert m.num_constraints == len(ids)
    return out


def rows_poi(p):
    import pyoptinterface as poi
    from pyoptinterface import highs

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    m = highs.Model()
    m.set_model_attribute(poi.ModelAttribute.Silent, True)
    for s in names("x", p["n"]):
        m.add_variable(domain=poi.VariableDomain.Binary, name=s)

    def step():
        for r in range(len(ids)):
            m.add_linear_constraint(poi.ScalarAffineFunction(coefs[r].tolist(), ids[r].tolist()), poi.Leq,
                                    float(rhs[r]), name=f"c{r}")
        return m
    return measure(step)


def rows_dimod(p):
    import dimod

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    labels = list(names("x", p["n"]))
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", labels)

    def step():
        for r in range(len(ids)):
            cqm.add_constraint_from_iterable([(labels[i], c) for i, c in zip(ids[r].tolist(), coefs[r].tolist())],
                                             "<=", float(rhs[r]), label=f"c{r}")
        return cqm
    return measure(step)


def rows_pulp(p):
    import pulp

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    xs = [pulp.LpVariable(s, cat="Binary") for s in names("x", p["n"])]
    prob = pulp.LpProblem("rows", pulp.LpMinimize)

    def step():
        nonlocal prob
        for r in range(len(ids)):
            prob += (pulp.LpAffineExpression([(xs[i], c) for i, c in zip(ids[r].tolist(), coefs[r].tolist())])
                     <= float(rhs[r]), f"c{r}")
        return prob
    return measure(step)


def rows_scip(p):
    import pyscipopt

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    m = pyscipopt.Model()
    m.hideOutput()
    xs = [m.addVar(name=s, vtype="B") for s in names("x", p["n"])]
    quicksum = pyscipopt.quicksum

    def step():
        for r in range(len(ids)):
            m.addCons(quicksum(c * xs[i] for c, i in zip(coefs[r].tolist(), ids[r].tolist())) <= float(rhs[r]),
                      name=f"c{r}")
        return m
    return measure(step)


def highs_lp(n, ids=None, coefs=None, rhs=None):
    """A HighsLp of n named binary columns and, when ids are given, the named rows."""
    import highspy
    import numpy as np

    lp = highspy.HighsLp()
    lp.num_col_ = n
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = np.zeros(n), np.zeros(n), np.ones(n)
    lp.integrality_ = [highspy.HighsVarType.kInteger] * n
    lp.col_names_ = list(names("x", n))
    if ids is not None:
        rows, k = ids.shape
        flat = ids.ravel()
        order = np.argsort(flat, kind="stable")
        a = lp.a_matrix_
        a.format_ = highspy.MatrixFormat.kColwise
        a.num_col_, a.num_row_ = n, rows
        a.start_ = np.searchsorted(flat[order], np.arange(n + 1)).astype(np.int32)
        a.index_ = (order // k).astype(np.int32)
        a.value_ = coefs.ravel()[order]
        lp.num_row_ = rows
        lp.row_lower_, lp.row_upper_ = np.full(rows, -np.inf), rhs
        lp.row_names_ = list(names("c", rows))
    return lp


def highs_model(n):
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.passModel(highs_lp(n)) == highspy.HighsStatus.kOk
    return h


def rows_highs(p):
    """passModel of the columns and the rows in place of the model of the columns alone."""
    import highspy

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    h = highs_model(p["n"])

    def step():
        assert h.passModel(highs_lp(p["n"], ids, coefs, rhs)) == highspy.HighsStatus.kOk
        return h
    out = measure(step)
    assert h.getNumRow() == len(ids)
    return out


def vars_morvane(p):
    import morvane as mv

    env = mv.Environment()
    Variable = mv.Variable

    def step():
        for s in names("x", p["n"]):
            Variable(s, env=env)
        return env
    return measure(step)


def vars_highs(p):
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)

    def step():
        assert h.passModel(highs_lp(p["n"])) == highspy.HighsStatus.kOk
        return h
    return measure(step)


def vars_poi(p):
    import pyoptinterface as poi
    from pyoptinterface import highs

    m = highs.Model()
    binary = poi.VariableDomain.Binary

    def step():
        for s in names("x", p["n"]):
            m.add_variable(domain=binary, name=s)
        return m
    return measure(step)


def vars_dimod_bqm(p):
    import dimod

    bqm = dimod.BinaryQuadraticModel("BINARY")

    def step():
        for s in names("x", p["n"]):
            bqm.add_variable(s)
        return bqm
    return measure(step)


def vars_dimod_cqm(p):
    import dimod

    cqm = dimod.ConstrainedQuadraticModel()

    def step():
        for s in names("x", p["n"]):
            cqm.add_variable("BINARY", s)
        return cqm
    return measure(step)


def vars_pulp(p):
    import pulp

    return measure(lambda: [pulp.LpVariable(s, cat="Binary") for s in names("x", p["n"])])


def obj_data(case, p):
    import numpy as np

    if case.startswith("objlin"):
        n = p["n"]
        return np.arange(n), np.zeros(0, dtype=np.int64), np.random.default_rng(3).integers(-400, 400, n) / 8 + 0.125
    return quad_data(p["n"], p["terms"])


def obj_morvane(p, case):
    import morvane as mv

    quicksum = mv.utils.quicksum
    a, b, c = (v.tolist() for v in obj_data(case, p))
    m = mv.Model("objective")
    xs = [m.add_variable(s) for s in names("x", p["n"])]

    def step():
        if b:
            m.set_objective(quicksum(v * xs[i] * xs[j] for v, i, j in zip(c, a, b)))
        else:
            m.set_objective(quicksum(v * xs[i] for v, i in zip(c, a)))
        return m
    return measure(step)


def obj_highs(p, case):
    import numpy as np

    a, b, c = obj_data(case, p)
    n = p["n"]
    h = highs_model(n)

    def step():
        if not b.size:
            h.changeColsCost(n, a.astype(np.int32), c)
            return h
        # the lower triangle by columns: column a holds row b > a
        order = np.lexsort((b, a))
        col, row, val = a[order], b[order], c[order]
        start = np.searchsorted(col, np.arange(n)).astype(np.int32)
        h.passHessian(n, col.size, 1, start, row.astype(np.int32), val)
        return h
    return measure(step)


def obj_poi(p, case):
    import pyoptinterface as poi
    from pyoptinterface import highs

    a, b, c = (v.tolist() for v in obj_data(case, p))
    m = highs.Model()
    for s in names("x", p["n"]):
        m.add_variable(domain=poi.VariableDomain.Binary, name=s)

    def step():
        if b:
            m.set_objective(poi.ScalarQuadraticFunction(c, a, b))
        else:
            m.set_objective(poi.ScalarAffineFunction(c, a))
        return m
    return measure(step)


def lpread(tool, p):
    import bench_lp

    path = bench_lp.large_file("sparse", p["n"])
    r = bench_lp.large_child("morvane" if tool == "morvane" else "highs", path)
    return r["time"], None, r["peak"], os.path.getsize(path)


def eval_model(p):
    """Integer variables in [0, 10], ten-term rows, a linear objective, samples (samples x n)."""
    import numpy as np

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"], seed=11)
    rng = np.random.default_rng(12)
    obj = rng.integers(-400, 400, p["n"]) / 8
    rhs = rhs * 3
    x = rng.integers(0, 11, size=(p["samples"], p["n"]))
    return ids, coefs, rhs, obj, x


def eval_morvane(p):
    import morvane as mv

    quicksum = mv.utils.quicksum
    ids, coefs, rhs, obj, x = eval_model(p)
    n = p["n"]
    m = mv.Model("evaluate")
    xs = [m.add_variable(s, mv.Vtype.Integer, lower=0, upper=10) for s in names("x", n)]
    m.set_objective(quicksum(c * v for c, v in zip(obj.tolist(), xs)))
    for r in range(len(ids)):
        m.add_constraint(quicksum(c * xs[i] for c, i in zip(coefs[r].tolist(), ids[r].tolist())) <= rhs[r], f"c{r}")
    sol = mv.Solution._build([mv.Vtype.Integer] * n, variable_names=list(names("x", n)), int_cols=x.T.tolist())
    del x, xs
    secs, kept, peak, ev = measure(lambda: m.evaluate(sol))
    assert len(ev.obj_values) == p["samples"]
    return secs, kept, peak, ev


def eval_scipy(p):
    import numpy as np
    import scipy.sparse as sp

    ids, coefs, rhs, obj, x = eval_model(p)
    rows, k = ids.shape
    a = sp.csr_matrix((coefs.ravel(), ids.ravel(), np.arange(0, rows * k + 1, k)), shape=(rows, p["n"]))
    x = x.astype(np.float64)
    col = rhs[:, None]

    def step():
        lhs = a @ x.T
        ok = lhs <= col
        return x @ obj, ok, ok.all(axis=0)
    return measure(step)


def image_model_morvane(p):
    import morvane as mv

    quicksum = mv.utils.quicksum
    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    m = mv.Model("image")
    xs = [m.add_variable(s) for s in names("x", p["n"])]
    for r in range(len(ids)):
        m.add_constraint(quicksum(c * xs[i] for c, i in zip(coefs[r].tolist(), ids[r].tolist())) <= rhs[r], f"c{r}")
    return m


def encode_morvane(p):
    import morvane as mv

    m = image_model_morvane(p)

    def step():
        back = mv.Model.decode(m.encode(compress=True, level=3))
        assert back.num_constraints == p["rows"]
        return back
    return measure(step)


def hash_morvane(p):
    m = image_model_morvane(p)
    return measure(lambda: hash(m))


def encode_dimod(p):
    import dimod

    ids, coefs, rhs = row_data(p["n"], p["rows"], p["k"])
    labels = list(names("x", p["n"]))
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", labels)
    for r in range(len(ids)):
        cqm.add_constraint_from_iterable([(labels[i], c) for i, c in zip(ids[r].tolist(), coefs[r].tolist())],
                                         "<=", float(rhs[r]), label=f"c{r}")

    def step():
        with cqm.to_file() as f:
            back = dimod.ConstrainedQuadraticModel.from_file(f)
        assert len(back.constraints) == p["rows"]
        return back
    return measure(step)


def run_case(case, tool, p):
    kind = case.split("_")[0]
    if kind.startswith("rows"):
        return {"morvane": rows_morvane, "poi": rows_poi, "dimod": rows_dimod, "pulp": rows_pulp,
                "scip": rows_scip, "highs": rows_highs}[tool](p)
    if kind == "vars":
        return {"morvane": vars_morvane, "highs": vars_highs, "poi": vars_poi, "dimod-bqm": vars_dimod_bqm,
                "dimod-cqm": vars_dimod_cqm, "pulp": vars_pulp}[tool](p)
    if kind.startswith("obj"):
        return {"morvane": obj_morvane, "highs": obj_highs, "poi": obj_poi}[tool](p, case)
    if kind == "lpread":
        return lpread(tool, p)
    if kind == "evaluate":
        return {"morvane": eval_morvane, "scipy": eval_scipy}[tool](p)
    if kind == "encode":
        return {"morvane": encode_morvane, "dimod": encode_dimod}[tool](p)
    if kind == "hash":
        return hash_morvane(p)
    raise KeyError(case)


def child(case, tool, params):
    limit_address_space()
    secs, kept, peak, extra = run_case(case, tool, json.loads(params))[:4]
    out = {"seconds": secs, "kept": kept, "peak": peak}
    if case.startswith("lpread"):
        out["text"] = extra
    print(json.dumps(out))


# --- the parent


def short_problem(problem):
    low = problem.lower()
    if "memoryerror" in low or "bad_alloc" in low or "cannot allocate" in low or "out of memory" in low:
        return f"does not fit in {AS_GB:g} GB of address space ({problem})"
    return problem


def fmt_bytes(b):
    return f"{b:9,.1f} B" if b < 10_000 else f"{b / 1e6:9,.1f} MB"


def run_cases(todo, peer_python, problems, only):
    print_how(problems)
    results = {}
    for case, desc, items, tools, params in todo:
        if only and not any(w == case or w == case.split("_")[0] for w in only):
            continue
        print(f"{case}: {desc}")
        row = {}
        for tool in tools:
            if tool == "floor":
                row[tool] = {"kept": (12 * params["k"] + 8) * items}
                print(f"  {'floor':10s} {'':12s} kept {fmt_bytes(12 * params['k'] + 8)}", flush=True)
                continue
            missing = [p for p in NEEDS.get(tool, []) if p in problems]
            if missing:
                row[tool] = None
                print(f"  {tool:10s} {problems[missing[0]]}")
                continue
            python = sys.executable if tool == "morvane" else peer_python
            r, problem = peers.run_child(python, [__file__, "--child", case, tool, json.dumps(params)], TIME_LIMIT)
            row[tool] = r
            if r is None:
                print(f"  {tool:10s} {short_problem(problem)}", flush=True)
                continue
            if case.startswith("lpread"):
                mb = r["text"] / 1e6
                line = (f"  {tool:10s} {fmt_seconds(r['seconds'])}  text {mb:7.1f} MB  peak {r['peak'] / 1e6:7.0f} MB"
                        f" = {r['peak'] / r['text']:4.2f} x the text")
            elif case.startswith(("evaluate", "encode", "hash")):
                line = (f"  {tool:10s} {fmt_seconds(r['seconds'])}  peak {r['peak'] / 1e6:8.1f} MB"
                        f"  kept {r['kept'] / 1e6:8.1f} MB")
            else:
                line = (f"  {tool:10s} {fmt_seconds(r['seconds'])}  kept {fmt_bytes(r['kept'] / items)}"
                        f"  peak {fmt_bytes(r['peak'] / items)}")
            base = row.get("morvane")
            if tool != "morvane" and base and case.startswith(("evaluate", "encode", "lpread")):
                line += f"   morvane / {tool} time = {base['seconds'] / r['seconds']:5.2f}"
            print(line, flush=True)
        results[case] = (items, row)
        print()
    return results


def print_how(problems):
    if SCALE != 1:
        print(f"Sizes scaled by {SCALE} (MORVANE_BENCH_SCALE).\n")
    print(f"Each case in a fresh process under a {AS_GB:g} GB address-space limit; kept and peak per item.")
    print("What each tool does:")
    for tool, text in HOW.items():
        print(f"  {tool:8s} {text}")
    for peer, problem in problems.items():
        print(f"  [{peer}: {problem}]")
    print()


def print_summary(results):
    """One line per case: morvane's figure, then each peer's."""
    print("Summary (rows, variables, terms: kept bytes per item; LP read: peak / text; evaluate, images: seconds):")
    for case, (items, row) in results.items():
        cells = []
        for tool, r in row.items():
            if r is None:
                cells.append(f"{tool} -")
            elif case.startswith("lpread"):
                cells.append(f"{tool} {r['peak'] / r['text']:.2f}x")
            elif case.startswith(("evaluate", "encode", "hash")):
                cells.append(f"{tool} {fmt_seconds(r['seconds']).strip()}")
            else:
                cells.append(f"{tool} {r['kept'] / items:,.1f}")
        print(f"  {case:12s} " + ", ".join(cells))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--no-install", action="store_true", help="do not install the peers")
    ap.add_argument("--large", action="store_true", help="add the cases at 10^6 rows")
    ap.add_argument("--images", action="store_true", help="add encode + decode and hash of a large sparse model")
    ap.add_argument("--only", nargs="*", help="case names to run (rows3, rows10_1m, vars, evaluate, encode, ...)")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    peer_python, problems = peers.ensure_venv(not args.no_install, PEER_PACKAGES)
    results = run_cases(cases(args.large, args.images), peer_python, problems, args.only)
    print_summary(results)


if __name__ == "__main__":
    main()
