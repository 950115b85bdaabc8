"""examples/dask_cluster.py on a local cluster of two worker processes: the
cluster's answers equal those of one process."""

import sys
from pathlib import Path

import numpy as np
import pytest
from distributed import Client, LocalCluster

import morvane as mv
from morvane.translator import NumpyTranslator

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_cluster.py"
sys.path.insert(0, str(EXAMPLE.parent))
import dask_cluster as ex  # noqa: E402

sys.path.pop(0)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            # the workers import the example as a module of its directory
            examples = str(EXAMPLE.parent)
            c.run(lambda: sys.path.insert(0, examples))
            yield c


@pytest.fixture(scope="module")
def model_and_table():
    model = ex.build_model(num_variables=24, num_constraints=4, seed=3)
    table = ex.sample_table(6000, 24, seed=4)
    # the best feasible row, repeated in rows that fall into different chunks
    best = ex.evaluate_table(model, table).best_rows[0]
    table[[17, 2500, 5999]] = best
    return model, table


@pytest.mark.parametrize("chunks", [None, 7])
def test_table_answer_equals_single_process(client, model_and_table, chunks):
    model, table = model_and_table
    local = ex.evaluate_table(model, table, keep=4)
    answer = ex.evaluate_table_on_cluster(client, model, table, keep=4, chunks=chunks)
    assert answer == local
    assert answer.samples == len(table) and len(answer.best_rows) == 4
    assert answer.best_counts[0] >= 4


def test_single_process_answer_is_the_library_evaluation(model_and_table):
    model, table = model_and_table
    answer = ex.evaluate_table(model, table, keep=3)
    solution = model.evaluate(NumpyTranslator.to_zeltik(table, np.zeros(len(table)), env=model.environment))
    assert answer.feasibility_ratio == pytest.approx(solution.feasibility_ratio(), rel=1e-12)
    assert answer.expectation == pytest.approx(solution.expectation_value(), rel=1e-12)
    feasible = solution.filter_feasible()
    values = sorted(feasible.obj_values)[:3]
    assert answer.best_values == values
    for row, value in zip(answer.best_rows, answer.best_values):
        assert model.evaluate_sample(mv.Sample(list(row), model.variables())).obj_value == value


def test_no_feasible_sample(client):
    model = ex.build_model(num_variables=20, num_constraints=1, seed=5)
    model.add_constraint(model.variables()[0] + model.variables()[1] >= 3, "impossible")
    table = ex.sample_table(500, 20)
    answer = ex.evaluate_table_on_cluster(client, model, table, chunks=3)
    assert answer == ex.evaluate_table(model, table)
    assert answer.best_rows == [] and answer.feasibility_ratio == 0.0


def test_batch_of_models_gathered_as_solutions(client):
    models = [ex.scenario_model(s, num_variables=10) for s in range(4)]
    solutions = ex.solve_batch_on_cluster(client, models)
    local = [ex.solve_by_enumeration(m) for m in models]
    assert all(isinstance(s, mv.Solution) for s in solutions)
    assert solutions == local
    for model, solution in zip(models, solutions):
        assert solution.variable_names == [v.name for v in model.variables()]
        assert solution.feasibility_ratio() == 1.0
