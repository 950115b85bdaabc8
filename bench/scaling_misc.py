"""Scaling rows: content equality of models, the QUBO matrix, and single
operations whose cost should not follow the size of the object they touch."""

from __future__ import annotations

import random

import numpy as np

import morvane as mv
from morvane import translator as tr
from morvane._core.utils import quicksum

try:
    import dimod
except ImportError:  # pragma: no cover - dimod is a development requirement
    dimod = None

from bench_scaling import Row


# --- equal_contents: n binary variables, a linear objective over all of them,
# n constraints of three terms each


def _sparse_rows(n):
    rng = random.Random(n)
    return [[(rng.randrange(n), rng.randint(1, 9)) for _ in range(3)] for _ in range(n)]


def equal_setup(n):
    m = mv.Model("m")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    m.set_objective(quicksum(xs))
    for k, terms in enumerate(_sparse_rows(n)):
        m.add_constraint(quicksum(c * xs[i] for i, c in terms) <= 5, f"c{k}")
    return m, m.deep_clone()


def equal_task(state):
    a, b = state
    assert a.equal_contents(b)


def cqm_setup(n):
    cqm = dimod.ConstrainedQuadraticModel()
    names = [f"x{i}" for i in range(n)]
    cqm.add_variables("BINARY", names)
    cqm.set_objective([(v, 1.0) for v in names])
    for k, terms in enumerate(_sparse_rows(n)):
        cqm.add_constraint_from_iterable([(names[i], c) for i, c in terms], "<=", 5, label=f"c{k}")
    return cqm, dimod.ConstrainedQuadraticModel.from_file(cqm.to_file())


def cqm_task(state):
    a, b = state
    assert a.is_equal(b)


# --- QUBO matrix of a sparse model: n binary variables, n linear and n quadratic terms


def _sparse_qubo_terms(n):
    rng = random.Random(n)
    lin = [rng.uniform(-1, 1) for _ in range(n)]
    quad = {}
    while len(quad) < n:
        i, j = rng.randrange(n), rng.randrange(n)
        if i != j:
            quad[(min(i, j), max(i, j))] = rng.uniform(-1, 1)
    return lin, quad


def qubo_setup(n):
    lin, quad = _sparse_qubo_terms(n)
    m = mv.Model("q")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    e = quicksum(c * xs[i] for i, c in enumerate(lin))
    e = e + quicksum(c * xs[i] * xs[j] for (i, j), c in quad.items())
    m.set_objective(e)
    return m


def qubo_task(m):
    tr.QuboTranslator.from_zeltik(m)


def qubo_matrix_task(m):
    tr.QuboTranslator.from_zeltik(m).matrix


def bqm_setup(n):
    lin, quad = _sparse_qubo_terms(n)
    return dimod.BinaryQuadraticModel({f"x{i}": c for i, c in enumerate(lin)},
                                      {(f"x{i}", f"x{j}"): c for (i, j), c in quad.items()}, 0.0, "BINARY")


def bqm_dense_task(bqm):
    ldata, (irow, icol, qdata), _offset = bqm.to_numpy_vectors()
    n = len(ldata)
    q = np.zeros((n, n))
    q[np.arange(n), np.arange(n)] = ldata
    q[irow, icol] = qdata / 2
    q[icol, irow] = qdata / 2


# --- single operations on a model of N variables and N sparse constraints


def substitute_setup(n):
    m, _ = equal_setup(n)
    return m, m.get_variable("x1"), m.get_variable("x2") * 1.0


def substitute_task(state):
    m, x, r = state
    m.substitute(x, r)


def bqm_from_task(m):
    tr.BqmTranslator.from_zeltik(m)


def bqm_from_peer_setup(n):
    bqm = bqm_setup(n)
    ldata, (irow, icol, qdata), offset = bqm.to_numpy_vectors()
    return ldata, (irow, icol, qdata), offset, list(bqm.variables)


def bqm_from_peer_task(state):
    ldata, quad, offset, names = state
    dimod.BinaryQuadraticModel.from_numpy_vectors(ldata, quad, offset, "BINARY", variable_order=names)


# --- in-place sums of cubic terms: N additions, each of one new key


def cubic_setup(n):
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", vtype=mv.Vtype.Integer, env=env) for i in range(n + 2)]
    return mv.Expression(env=env), [xs[i] * xs[i + 1] * xs[i + 2] for i in range(n)]


def cubic_task(state):
    e, terms = state
    for t in terms:
        e += t


# --- constraint churn: remove the oldest constraint, add an unnamed one, N times


def churn_setup(n):
    m = mv.Model("churn")
    x = m.add_variable("x")
    for _ in range(n):
        m.add_constraint(x <= 1)
    return m, x


def churn_task(state):
    m, x = state
    cs = m.constraints
    for k in range(len(cs)):
        cs.remove(f"c{k}")
        m.add_constraint(x <= 1)


# --- quicksum(items, start=m.objective): 1,000 items (c*x and c*x*y over
# existing variables and rows) into an objective of N linear and N quadratic
# terms, already changed once; the cost follows the items, not N


def _quicksum_terms(n, seed=11):
    rng = random.Random(seed)
    out = []
    for k in range(1000):
        u, v = rng.randrange(n), rng.randrange(n)
        out.append((rng.uniform(-1, 1), u, v if k % 2 else None))
    return out


def quicksum_start_setup(n):
    env = mv.Environment()
    x = [mv.Variable(f"x{i}", env=env) for i in range(n)]
    m = mv.Model("q", env=env)
    m.objective = quicksum(0.5 * v for v in x) + quicksum(x[i] * x[(i + 1) % n] for i in range(n))
    # a set objective's quadratic part is packed; its first change unpacks it
    # (once, in O(N), as for +=): done here, so the row times the items alone
    m.objective += x[0] * x[1]
    items = [c * x[u] if v is None else c * x[u] * x[v] for c, u, v in _quicksum_terms(n)]
    return m, items


def quicksum_start_task(state):
    m, items = state
    quicksum(items, start=m.objective)


def quicksum_start_peer_setup(n):
    bqm = dimod.BinaryQuadraticModel("BINARY")
    bqm.add_linear_from((i, 0.5) for i in range(n))
    bqm.add_quadratic_from((i, (i + 1) % n, 1.0) for i in range(n))
    terms = _quicksum_terms(n)
    lin = [(u, c) for c, u, v in terms if v is None]
    quad = [(u, v, c) for c, u, v in terms if v is not None]
    return bqm, lin, quad


def quicksum_start_peer_task(state):
    bqm, lin, quad = state
    bqm.add_linear_from(lin)
    bqm.add_quadratic_from(quad)


# --- quicksum(items, start=m.objective) of N items, each x_i * x_j + x_i: the
# items' new variables and rows grow the log and the merge with N, linearly


def quicksum_many_setup(n):
    env = mv.Environment()
    x = [mv.Variable(f"x{i}", env=env) for i in range(n)]
    m = mv.Model("q", env=env)
    m.objective = x[0] + 1
    return m, [v * x[(i * 7) % n] + v for i, v in enumerate(x)]


# --- the same with 1,000 higher-order items (new and held keys) into an
# objective of N higher-order terms


def quicksum_ho_setup(n):
    env = mv.Environment()
    x = [mv.Variable(f"x{i}", env=env) for i in range(n)]
    m = mv.Model("q", env=env)
    m.objective = quicksum(x[i] * x[(i + 1) % n] * x[(i + 2) % n] for i in range(n))
    m.objective += x[0] * x[1] * x[2]
    rng = random.Random(13)
    items = []
    for k in range(1000):
        i = rng.randrange(n)
        j = (i + 1) % n if k % 2 else rng.randrange(n)
        items.append(rng.uniform(-1, 1) * x[i] * x[j] * x[(i + 2) % n])
    return m, items


ROWS = [
    Row("model.equal_contents(copy), N vars, N sparse constraints", 1000, equal_setup, equal_task,
        peer="dimod CQM.is_equal", peer_setup=cqm_setup if dimod else None, peer_task=cqm_task if dimod else None),
    Row("QuboTranslator.from_zeltik, sparse, N vars", 512, qubo_setup, qubo_task,
        peer="dimod to_numpy_vectors + scatter into np.zeros", peer_setup=bqm_setup if dimod else None,
        peer_task=bqm_dense_task if dimod else None),
    Row("QuboTranslator.from_zeltik(...).matrix, sparse, N vars", 512, qubo_setup, qubo_matrix_task,
        peer="dimod to_numpy_vectors + scatter into np.zeros", peer_setup=bqm_setup if dimod else None,
        peer_task=bqm_dense_task if dimod else None),
    Row("Model.substitute(one variable), N vars, N sparse constraints", 1000, substitute_setup, substitute_task,
        note="sides that lack the variable and that a rebuild would give back are read, not rebuilt"),
    Row("BqmTranslator.from_zeltik, sparse, N vars", 1000, qubo_setup, bqm_from_task,
        peer="dimod BQM.from_numpy_vectors alone, which from_zeltik calls", peer_setup=bqm_from_peer_setup if dimod else None,
        peer_task=bqm_from_peer_task if dimod else None),
    Row("e += x*y*z, N times (one new key each)", 4000, cubic_setup, cubic_task,
        note="a linear growth: each addition costs its key, not the keys before it"),
    # dimod's CQM.remove_constraint + add_constraint, the same task: 616 s at 16k
    # (its removal walks its constraints), so no peer is run here.
    Row("constraints.remove + unnamed add_constraint, N times", 2000, churn_setup, churn_task),
    Row("quicksum(1,000 items, start=m.objective), objective of N + N terms", 100000, quicksum_start_setup,
        quicksum_start_task, peer="dimod add_linear_from + add_quadratic_from of the same terms",
        peer_setup=quicksum_start_peer_setup if dimod else None, peer_task=quicksum_start_peer_task if dimod else None,
        note="the items' cost, flat in N; adding them one by one with += costs as much"),
    Row("quicksum(1,000 higher-order items, start=m.objective), N higher-order terms", 20000, quicksum_ho_setup,
        quicksum_start_task, note="the items' cost, flat in N"),
    Row("quicksum(N items x_i*x_j + x_i, start=m.objective), new variables", 20000, quicksum_many_setup,
        quicksum_start_task, note="linear in N"),
]
