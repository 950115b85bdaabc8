"""Evaluation and solution-building benchmarks against dimod.

    python bench/bench_evaluate.py            # installs dimod on first use
    python bench/bench_evaluate.py --no-install
    MORVANE_BENCH_SCALE=0.1 python bench/bench_evaluate.py   # a quick smoke run

dimod goes into a virtual environment of its own (shared with
bench_expressions.py) and runs from there; it is never a test dependency.
morvane runs with the interpreter that runs this script. Every workload runs in
a fresh process with a time limit; only the marked step is timed, building the
model and the data is not.
"""

from __future__ import annotations

import os
import time

import peers

TIME_LIMIT = float(os.environ.get("MORVANE_BENCH_TIME_LIMIT", "900"))

HOW = {
    "morvane": "Model.evaluate(solution) (objective, constraint and bound flags, feasibility, best row);\n"
               "           Solution.from_dicts / from_dict; the counts / raw_energies getters; Solution.filter",
    "dimod": "BinaryQuadraticModel.energies(samples) plus ConstrainedQuadraticModel.check_feasible per sample;\n"
             "           SampleSet.from_samples (all dicts, or one per dict); record.num_occurrences / record.energy;\n"
             "           SampleSet.filter",
}

WORKLOADS = [
    ("evaluate_500k_1000c_1000s",
     "objective of ~500k quadratic terms over 1000 binaries + 1000 linear constraints (20 terms each),\n"
     "  evaluated on 1000 samples"),
    ("from_dicts_10k_x_1000", "solution from 10,000 dicts of 1000 binaries (with energies)"),
    ("from_dict_10k_x_1000", "10,000 one-sample solutions, each from a dict of 1000 binaries"),
    ("getters_10k_x_1000", "counts and energies of a 10,000 x 1000 solution as arrays"),
    ("filter_20k_x_200", "keep the rows of a 20,000 x 200 solution whose energy is positive (a Python predicate)"),
]


size = peers.size


def problem():
    """Deterministic data: n variables, quadratic pairs, linear terms, constraints, samples."""
    import numpy as np

    rng = np.random.default_rng(7)
    n = size(1000)
    iu, ju = np.triu_indices(n, 1)
    q = rng.uniform(-1, 1, iu.size)
    lin = rng.uniform(-1, 1, n)
    n_cons = size(1000)
    cons = []
    for _ in range(n_cons):
        vars_ = rng.choice(n, size=min(20, n), replace=False)
        coefs = rng.uniform(0, 1, vars_.size)
        cons.append((vars_.tolist(), coefs.tolist(), float(coefs.sum() / 2)))
    samples = rng.integers(0, 2, size=(size(1000), n), dtype=np.int8)
    return n, iu.tolist(), ju.tolist(), q.tolist(), lin.tolist(), cons, samples


def dict_data():
    import numpy as np

    rng = np.random.default_rng(11)
    rows, n = size(10000), size(1000)
    samples = rng.integers(0, 2, size=(rows, n))
    names = [f"x{i}" for i in range(n)]
    data = [dict(zip(names, row)) for row in samples.tolist()]
    energies = rng.uniform(-1, 1, rows).tolist()
    return names, data, energies


def filter_data():
    import numpy as np

    rng = np.random.default_rng(13)
    rows, n = size(20000), size(200)
    samples = rng.integers(0, 2, size=(rows, n), dtype=np.uint8)
    energies = rng.uniform(-1, 1, rows)
    return [f"x{i}" for i in range(n)], samples, energies


# --- morvane


def run_morvane(name):
    import morvane as mv
    from morvane._core.utils import quicksum

    if name == "evaluate_500k_1000c_1000s":
        n, iu, ju, q, lin, cons, samples = problem()
        env = mv.Environment()
        xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
        m = mv.Model(env=env)
        obj = quicksum(c * x for c, x in zip(lin, xs))
        obj += quicksum(c * xs[i] * xs[j] for c, i, j in zip(q, iu, ju))
        m.set_objective(obj)
        for k, (vs, cs, rhs) in enumerate(cons):
            m.add_constraint(quicksum(c * xs[v] for c, v in zip(cs, vs)) <= rhs, f"c{k}")
        cols = samples.T.tolist()
        sol = mv.Solution._build([mv.Vtype.Binary] * n, variable_names=[f"x{i}" for i in range(n)], binary_cols=cols)
        t = time.perf_counter()
        ev = m.evaluate(sol)
        secs = time.perf_counter() - t
        assert len(ev.obj_values) == samples.shape[0]
        return secs
    if name == "from_dicts_10k_x_1000":
        names, data, energies = dict_data()
        env = mv.Environment()
        for x in names:
            mv.Variable(x, env=env)
        t = time.perf_counter()
        mv.Solution.from_dicts(data, env=env, energies=energies)
        return time.perf_counter() - t
    if name == "from_dict_10k_x_1000":
        names, data, energies = dict_data()
        env = mv.Environment()
        for x in names:
            mv.Variable(x, env=env)
        t = time.perf_counter()
        for d, e in zip(data, energies):
            mv.Solution.from_dict(d, env=env, energy=e)
        return time.perf_counter() - t
    if name == "getters_10k_x_1000":
        names, data, energies = dict_data()
        env = mv.Environment()
        for x in names:
            mv.Variable(x, env=env)
        sol = mv.Solution.from_dicts(data, env=env, energies=energies)
        t = time.perf_counter()
        sol.counts
        sol.raw_energies
        return time.perf_counter() - t
    if name == "filter_20k_x_200":
        names, samples, energies = filter_data()
        sol = mv.Solution._build([mv.Vtype.Binary] * len(names), variable_names=names, binary_cols=list(samples.T),
                                 raw_energies=energies)
        t = time.perf_counter()
        kept = sol.filter(lambda r: r.raw_energy > 0)
        secs = time.perf_counter() - t
        assert len(kept) == int((energies > 0).sum())
        return secs
    raise KeyError(name)


# --- dimod


def run_dimod(name):
    import dimod
    import numpy as np

    if name == "evaluate_500k_1000c_1000s":
        n, iu, ju, q, lin, cons, samples = problem()
        labels = [f"x{i}" for i in range(n)]
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
            np.asarray(lin), (np.asarray(iu), np.asarray(ju), np.asarray(q)), 0.0, "BINARY")
        bqm.relabel_variables(dict(enumerate(labels)))
        cqm = dimod.ConstrainedQuadraticModel()
        cqm.set_objective(bqm)
        for k, (vs, cs, rhs) in enumerate(cons):
            cqm.add_constraint_from_iterable([(labels[v], c) for v, c in zip(vs, cs)], "<=", rhs, label=f"c{k}")
        t = time.perf_counter()
        energies = bqm.energies((samples, labels))
        feasible = [cqm.check_feasible((row, labels)) for row in samples]
        secs = time.perf_counter() - t
        assert len(energies) == len(feasible) == samples.shape[0]
        return secs
    if name == "from_dicts_10k_x_1000":
        names, data, energies = dict_data()
        t = time.perf_counter()
        dimod.SampleSet.from_samples(data, "BINARY", energies)
        return time.perf_counter() - t
    if name == "from_dict_10k_x_1000":
        names, data, energies = dict_data()
        t = time.perf_counter()
        for d, e in zip(data, energies):
            dimod.SampleSet.from_samples(d, "BINARY", e)
        return time.perf_counter() - t
    if name == "getters_10k_x_1000":
        names, data, energies = dict_data()
        ss = dimod.SampleSet.from_samples(data, "BINARY", energies)
        t = time.perf_counter()
        np.array(ss.record.num_occurrences)
        np.array(ss.record.energy)
        return time.perf_counter() - t
    if name == "filter_20k_x_200":
        names, samples, energies = filter_data()
        ss = dimod.SampleSet.from_samples((samples, names), "BINARY", energies)
        t = time.perf_counter()
        kept = ss.filter(lambda d: d.energy > 0)
        secs = time.perf_counter() - t
        assert len(kept) == int((energies > 0).sum())
        return secs
    raise KeyError(name)


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod}


# --- driver


def main():
    ap = peers.arg_parser(__doc__, "do not install dimod")
    args = ap.parse_args()
    if args.child:
        peers.child_main(RUNNERS, *args.child)
        return

    python, problems = peers.ensure_venv(not args.no_install, {"dimod": "dimod", "numpy": "numpy"})
    tools = ["morvane"] + ([] if problems else ["dimod"])
    if problems:
        problems = {"dimod": "; ".join(problems.values())}
    peers.run_table(__file__, HOW, WORKLOADS, tools, python, problems, args.only, TIME_LIMIT)


if __name__ == "__main__":
    main()
