"""Scaling rows of the built-in passes (see bench_scaling.py).

BinarySpinPass from binaries to spins on
- an objective of N binaries with N linear and N quadratic terms (a ring),
  against dimod's BQM.change_vartype of the same BQM into a new BQM
  (inplace=False: the pass too gives a new model and leaves its input as it
  is; dimod's in-place change takes about a tenth of that);
- N binaries under N constraints of three variables each (x_i + 2 x_{i+1} -
  x_{i+2} <= 1, ring indices) and a linear objective, against dimod's
  CQM.change_vartype called once per variable on the same CQM.
Building the models is not timed; the pass run includes the pass manager's
copy of the model.
"""

from __future__ import annotations

import morvane as mv
from morvane import transformations as tr

from bench_scaling import Row


def ring_objective(n):
    m = mv.Model("ring")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    obj = mv.Expression.const(0.0, m.environment)
    for i in range(n):
        obj += (1.0 + i % 7) * xs[i]
        obj += (0.5 - i % 5) * xs[i] * xs[(i + 1) % n]
    m.set_objective(obj)
    return m


def ring_constraints(n):
    m = mv.Model("rows")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    obj = mv.Expression.const(0.0, m.environment)
    for i in range(n):
        obj += (1.0 + i % 3) * xs[i]
    m.set_objective(obj)
    for i in range(n):
        m.add_constraint(xs[i] + 2 * xs[(i + 1) % n] - xs[(i + 2) % n] <= 1, f"c{i}")
    return m


def run_pass(m):
    return tr.PassManager([tr.BinarySpinPass(mv.Vtype.Spin, None)]).run(m)


def dimod_bqm(n):
    import dimod

    bqm = dimod.BinaryQuadraticModel("BINARY")
    for i in range(n):
        bqm.add_linear(f"x{i}", 1.0 + i % 7)
    for i in range(n):
        bqm.add_quadratic(f"x{i}", f"x{(i + 1) % n}", 0.5 - i % 5)
    return bqm


def dimod_cqm(n):
    import dimod

    cqm = dimod.ConstrainedQuadraticModel()
    xs = [dimod.Binary(f"x{i}") for i in range(n)]
    cqm.set_objective(sum((1.0 + i % 3) * xs[i] for i in range(n)))
    for i in range(n):
        cqm.add_constraint(xs[i] + 2 * xs[(i + 1) % n] - xs[(i + 2) % n] <= 1, label=f"c{i}")
    return cqm


def cqm_change_each(cqm):
    for v in list(cqm.variables):
        cqm.change_vartype("SPIN", v)


ROWS = [
    Row("BinarySpinPass, objective only: N binaries, N quadratic terms", 1000,
        ring_objective, run_pass,
        peer="dimod BQM.change_vartype(inplace=False)", peer_setup=dimod_bqm,
        peer_task=lambda bqm: bqm.change_vartype("SPIN", inplace=False)),
    Row("BinarySpinPass, N binaries, N constraints", 250,
        ring_constraints, run_pass,
        peer="dimod CQM.change_vartype per variable", peer_setup=dimod_cqm, peer_task=cqm_change_each),
]
