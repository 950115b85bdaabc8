"""Scaling rows of solutions and samples: item lookups on a wide row, column
removal and evaluation on a wide solution, each beside dimod's same task."""

from __future__ import annotations

import numpy as np

import morvane as mv
from bench_scaling import Row

Vt = mv.Vtype


def names_of(n):
    return [f"x{i}" for i in range(n)]


def wide_solution(n, rows, env=None):
    """n binary columns named x0 .. x{n-1} (the variables of env, when given) and
    rows rows of 0/1 values."""
    rng = np.random.default_rng(5)
    cols = rng.integers(0, 2, size=(n, rows)).tolist()
    return mv.Solution._build([Vt.Binary] * n, names_of(n), binary_cols=cols)


def dimod_sampleset(n, rows):
    import dimod

    rng = np.random.default_rng(5)
    samples = rng.integers(0, 2, size=(rows, n)).astype(np.int8)
    return dimod.SampleSet.from_samples((samples, names_of(n)), "BINARY", energy=np.zeros(rows))


# --- lookups on one wide row


def row_by_variable_setup(n):
    env = mv.Environment()
    variables = [mv.Variable(name, env=env) for name in names_of(n)]
    return wide_solution(n, 1).samples[0], variables


def row_by_name_setup(n):
    return wide_solution(n, 1).samples[0], names_of(n)


def row_lookups(state):
    row, keys = state
    for k in keys:
        row[k]


def peer_row_setup(n):
    return dimod_sampleset(n, 1).samples()[0], names_of(n)


# --- column removal


def remove_setup(n):
    return wide_solution(n, 4), names_of(n)[::2]


def remove_task(state):
    sol, names = state
    sol.remove_vars(names)


def peer_remove_setup(n):
    return dimod_sampleset(n, 4), names_of(n)[::2]


def peer_remove_task(state):
    import dimod

    sampleset, names = state
    dimod.drop_variables(sampleset, names)


# --- adding columns


def add_setup(n):
    added = [f"y{i}" for i in range(n // 8)]
    return wide_solution(n, 4), added, [[1.0] * 4 for _ in added]


def add_task(state):
    sol, names, data = state
    sol.add_vars(names, data)


def peer_add_setup(n):
    added = [f"y{i}" for i in range(n // 8)]
    return dimod_sampleset(n, 4), (np.ones((4, len(added)), dtype=np.int8), added)


def peer_add_task(state):
    import dimod

    sampleset, new = state
    dimod.append_variables(sampleset, new)


# --- evaluation of a small expression on a wide solution


def evaluate_setup(n):
    env = mv.Environment()
    variables = [mv.Variable(name, env=env) for name in names_of(n)]
    return variables[0] + variables[1], wide_solution(n, 10)


def evaluate_task(state):
    expr, sol = state
    expr.evaluate(sol)


def peer_evaluate_setup(n):
    import dimod

    bqm = dimod.BinaryQuadraticModel({"x0": 1.0, "x1": 1.0}, {}, 0.0, "BINARY")
    return bqm, dimod_sampleset(n, 10)


def peer_evaluate_task(state):
    bqm, sampleset = state
    bqm.energies(sampleset)


ROWS = [
    Row("row[v] over every variable of a wide row", 2048, row_by_variable_setup, row_lookups,
        peer="dimod SampleView[label]", peer_setup=peer_row_setup, peer_task=row_lookups),
    Row("row[name] over every name of a wide row", 2048, row_by_name_setup, row_lookups,
        peer="dimod SampleView[label]", peer_setup=peer_row_setup, peer_task=row_lookups),
    Row("Solution.remove_vars of half the columns (4 rows)", 8192, remove_setup, remove_task,
        peer="dimod drop_variables(sampleset, names)", peer_setup=peer_remove_setup, peer_task=peer_remove_task),
    Row("Solution.add_vars of an eighth more columns (4 rows)", 8192, add_setup, add_task,
        peer="dimod append_variables(sampleset, samples)", peer_setup=peer_add_setup, peer_task=peer_add_task),
    Row("(x0 + x1).evaluate on a wide solution of 10 rows", 8192, evaluate_setup, evaluate_task,
        peer="dimod BQM.energies, 2 variables, same sample set", peer_setup=peer_evaluate_setup,
        peer_task=peer_evaluate_task),
]
