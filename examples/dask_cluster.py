"""Beyond one machine: a large table of samples and a batch of models on a Dask cluster.

1. One model, a large table of samples. The model goes to every worker once
   (scattered); the table goes in chunks of NumPy rows. Each worker turns its
   chunk into a Solution with NumpyTranslator, evaluates it against the model and
   sends back a small summary; the client combines the summaries into the best
   feasible samples, the feasibility ratio and the objective's expectation: the
   answer one process gives for the whole table.
2. A batch of models, one per scenario, each solved by enumeration on a worker;
   the results come back as Solutions.

    python examples/dask_cluster.py --workers 4 --rows 400000
    python examples/dask_cluster.py --scheduler tcp://host:8786   # a running cluster

Needs numpy, dask[distributed] and this package (on the workers too).
"""

from __future__ import annotations

import argparse
import contextlib
import time
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from distributed import Client, LocalCluster

import morvane as mv
from morvane.translator import NumpyTranslator
from morvane.utils import quicksum

# One chunk's summary: samples and feasible samples (each counted as often as it
# occurs), the objective summed over the samples, and the chunk's best feasible
# rows as (objective, row, count). Plain data, so that it pickles small.
Best = list[tuple[float, tuple[int, ...], int]]
ChunkSummary = tuple[int, int, float, Best]


@dataclass(frozen=True)
class TableAnswer:
    """The best feasible rows (best first) with their objective values and counts,
    the feasibility ratio and the objective's expectation over all samples."""

    best_rows: list[tuple[int, ...]]
    best_values: list[float]
    best_counts: list[int]
    feasibility_ratio: float
    expectation: float
    samples: int


def build_model(num_variables: int = 64, num_constraints: int = 8, seed: int = 0) -> mv.Model:
    """A binary model with a quadratic objective and knapsack constraints.

    Integer coefficients keep every objective value and their sums exact."""
    rng = np.random.default_rng(seed)
    model = mv.Model(f"table-{seed}")
    xs = [model.add_variable(f"x{i}") for i in range(num_variables)]
    objective = quicksum(int(c) * x for c, x in zip(rng.integers(-20, 21, num_variables), xs))
    for _ in range(4 * num_variables):
        i, j = rng.choice(num_variables, 2, replace=False)
        objective += int(rng.integers(-9, 10)) * xs[i] * xs[j]
    model.set_objective(objective)
    for k in range(num_constraints):
        picked = rng.choice(num_variables, 16, replace=False)
        weights = rng.integers(1, 10, 16)
        model.add_constraint(quicksum(int(w) * xs[i] for w, i in zip(weights, picked)) <= 50, f"cap{k}")
    return model


def sample_table(num_rows: int, num_variables: int, seed: int = 1) -> npt.NDArray[np.int8]:
    """Random binary samples, one row per sample, one column per variable."""
    return np.random.default_rng(seed).integers(0, 2, (num_rows, num_variables), dtype=np.int8)


def evaluate_chunk(model: mv.Model, chunk: npt.NDArray[np.int8], keep: int) -> ChunkSummary:
    """Runs on a worker: the chunk as a Solution, evaluated; its summary."""
    solution = model.evaluate(NumpyTranslator.to_zeltik(chunk, np.zeros(len(chunk)), env=model.environment))
    values, counts = solution.obj_values, solution.counts
    assert values is not None
    feasible = solution.filter_feasible()
    best: Best = []
    if len(feasible):
        sign = 1.0 if model.sense == mv.Sense.Min else -1.0
        f_values, f_counts = feasible.obj_values, feasible.counts
        assert f_values is not None
        # every row that ties with the keep-th best value, so that ties are cut by row
        cut = np.sort(sign * f_values)[min(keep, len(f_values)) - 1]
        for i in np.flatnonzero(sign * f_values <= cut):
            row = tuple(int(v) for v in feasible.samples[int(i)])
            best.append((float(f_values[i]), row, int(f_counts[i])))
        best = sorted(best, key=lambda b: (sign * b[0], b[1]))[:keep]
        feasible_count = int(f_counts.sum())
    else:
        feasible_count = 0
    return int(counts.sum()), feasible_count, float(np.dot(values, counts)), best


def combine(summaries: list[ChunkSummary], keep: int, sense: mv.Sense) -> TableAnswer:
    """The chunks' summaries as one answer. A row's count is summed over the chunks
    that hold it; a row among the best of the table is among the best of its chunks."""
    samples = sum(s[0] for s in summaries)
    feasible = sum(s[1] for s in summaries)
    objective_sum = sum(s[2] for s in summaries)
    merged: dict[tuple[int, ...], tuple[float, int]] = {}
    for _, _, _, best in summaries:
        for value, row, count in best:
            merged[row] = (value, merged.get(row, (value, 0))[1] + count)
    sign = 1.0 if sense == mv.Sense.Min else -1.0
    ranked = sorted(merged.items(), key=lambda item: (sign * item[1][0], item[0]))[:keep]
    return TableAnswer(
        best_rows=[row for row, _ in ranked],
        best_values=[value for _, (value, _) in ranked],
        best_counts=[count for _, (_, count) in ranked],
        feasibility_ratio=feasible / samples,
        expectation=objective_sum / samples,
        samples=samples,
    )


def evaluate_table(model: mv.Model, table: npt.NDArray[np.int8], keep: int = 5) -> TableAnswer:
    """The answer of one process: the whole table as one chunk."""
    return combine([evaluate_chunk(model, table, keep)], keep, model.sense)


def evaluate_table_on_cluster(
    client: Client, model: mv.Model, table: npt.NDArray[np.int8], keep: int = 5, chunks: int | None = None
) -> TableAnswer:
    """The same answer from the cluster's workers."""
    workers = len(client.scheduler_info()["workers"])
    # one copy of the model per worker, not one per task
    [model_future] = client.scatter([model], broadcast=True)
    parts = client.scatter(np.array_split(table, chunks or 4 * workers))
    futures = client.map(evaluate_chunk, [model_future] * len(parts), parts, keep=keep)
    return combine([f.result() for f in futures], keep, model.sense)


def scenario_model(scenario: int, num_variables: int = 14) -> mv.Model:
    """A small staffing model whose costs and skills depend on the scenario."""
    rng = np.random.default_rng(100 + scenario)
    model = mv.Model(f"scenario-{scenario}")
    hire = [model.add_variable(f"hire_{i}") for i in range(num_variables)]
    costs, skills = rng.integers(1, 20, num_variables), rng.integers(1, 6, num_variables)
    model.set_objective(quicksum(int(c) * x for c, x in zip(costs, hire)))
    model.add_constraint(quicksum(int(s) * x for s, x in zip(skills, hire)) >= 12, "skills")
    model.add_constraint(quicksum(hire) <= 4, "team_size")
    return model


def solve_by_enumeration(model: mv.Model) -> mv.Solution:
    """Runs on a worker: every assignment of the binary model, evaluated; the
    feasible ones as a Solution."""
    n = model.num_variables
    rows = ((np.arange(2**n)[:, None] >> np.arange(n)) & 1).astype(np.int8)
    solution = model.evaluate(NumpyTranslator.to_zeltik(rows, np.zeros(len(rows)), env=model.environment))
    return solution.filter_feasible()


def solve_batch_on_cluster(client: Client, models: list[mv.Model]) -> list[mv.Solution]:
    """One task per model; the Solutions come back pickled, in the models' order."""
    return [f.result() for f in client.map(solve_by_enumeration, models)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--scheduler", help="address of a running scheduler, instead of a local cluster")
    parser.add_argument("--rows", type=int, default=200_000, help="samples in the table")
    parser.add_argument("--chunks", type=int, help="chunks of the table (4 per worker by default)")
    parser.add_argument("--scenarios", type=int, default=8, help="models of the batch")
    args = parser.parse_args()

    model = build_model()
    table = sample_table(args.rows, model.num_variables)
    start = time.perf_counter()
    local = evaluate_table(model, table)
    single = time.perf_counter() - start
    print(f"single process: {single:.2f} s for {args.rows} samples")

    with contextlib.ExitStack() as stack:
        if args.scheduler is None:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
            client = stack.enter_context(Client(stack.enter_context(cluster)))
        else:
            client = stack.enter_context(Client(args.scheduler))
        start = time.perf_counter()
        answer = evaluate_table_on_cluster(client, model, table, chunks=args.chunks)
        elapsed = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])
        print(f"cluster, {workers} workers: {elapsed:.2f} s")
        assert answer == local, "the cluster's answer differs from the single process's"
        print(f"feasibility ratio {answer.feasibility_ratio:.4f}, objective expectation {answer.expectation:.4f}")
        for row, value, count in zip(answer.best_rows, answer.best_values, answer.best_counts):
            print(f"  objective {value:g}, {count}x: {''.join(map(str, row))}")

        models = [scenario_model(s) for s in range(args.scenarios)]
        for model_, solution in zip(models, solve_batch_on_cluster(client, models)):
            best = solution.best()
            assert best is not None
            chosen = [name for name, v in zip(solution.variable_names, best.sample) if v]
            print(f"{model_.name}: cost {best.obj_value:g}, hire {', '.join(chosen)}")


if __name__ == "__main__":
    main()
