"""Beyond one machine: a large table of samples and a batch of models on a Dask cluster.

1. One model, a large table of samples. The model goes to every worker once
   (scattered); the table goes in chunks of NumPy rows. Each worker turns its
   chunk into a Solution with NumpyTranslator, evaluates it against the model and
   sends back a small summary; the client combines the summaries into the best
   feasible samples, the feasibility ratio and the objective's expectation: the
   answer one process gives for the whole table.
2. A batch of models, one per scenario, each solved by enumeration on a worker;
   the results come back as Solutions.
3. A table larger than the client's memory, stored as `.npy` parts where every
   worker reads them (a shared file system): the client sends paths, each worker
   loads its parts and sends back the same summaries as in 1.

    python examples/dask_cluster.py --workers 4 --rows 800000
    python examples/dask_cluster.py --scheduler tcp://host:8786 --store /shared/tmp

Needs numpy, dask[distributed] and this package (on the workers too).
"""

from __future__ import annotations

import argparse
import contextlib
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TypeVar, cast

import numpy as np
import numpy.typing as npt
from distributed import Client, Future, LocalCluster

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
    objective: mv.Expression = quicksum(int(c) * x for c, x in zip(rng.integers(-20, 21, num_variables), xs))
    for _ in range(4 * num_variables):
        i, j = (int(v) for v in rng.choice(num_variables, 2, replace=False))
        objective += int(rng.integers(-9, 10)) * xs[i] * xs[j]
    model.set_objective(objective)
    for k in range(num_constraints):
        picked = rng.choice(num_variables, 16, replace=False)
        weights = rng.integers(1, 10, 16)
        model.add_constraint(quicksum(int(w) * xs[int(i)] for w, i in zip(weights, picked)) <= 50, f"cap{k}")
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


T = TypeVar("T")
R = TypeVar("R")


# Client's methods carry few annotations: the example reaches the cluster
# through these three.
def worker_count(client: Client) -> int:
    info = cast("dict[str, dict[str, object]]", client.scheduler_info())
    return len(info["workers"])


def scatter(client: Client, data: list[T], broadcast: bool = False) -> list[Future[T]]:
    """The data on the workers, under keys of its own (hash=False). Keyed by its
    content (the default), data sent again while the futures of an earlier call
    with the same data are being released takes their keys, and the scheduler
    may drop it before the tasks run ("lost dependencies")."""
    futures = client.scatter(  # pyright: ignore[reportUnknownMemberType, reportUnknownVariableType]
        data, broadcast=broadcast, hash=False
    )
    return cast("list[Future[T]]", futures)


def run_tasks(client: Client, func: Callable[..., R], *args: Sequence[object]) -> list[R]:
    """One task per element of the argument lists; the results, in their order."""
    futures: list[Future[R]] = client.map(func, *args)  # pyright: ignore[reportUnknownMemberType]
    return [f.result() for f in futures]  # pyright: ignore[reportUnknownMemberType]


def evaluate_table(model: mv.Model, table: npt.NDArray[np.int8], keep: int = 5) -> TableAnswer:
    """The answer of one process: the whole table as one chunk."""
    return combine([evaluate_chunk(model, table, keep)], keep, model.sense)


def evaluate_table_on_cluster(
    client: Client, model: mv.Model, table: npt.NDArray[np.int8], keep: int = 5, chunks: int | None = None
) -> TableAnswer:
    """The same answer from the cluster's workers."""
    # one copy of the model per worker, not one per task
    [model_future] = scatter(client, [model], broadcast=True)
    parts = scatter(client, np.array_split(table, chunks or 4 * worker_count(client)))
    summaries = run_tasks(client, evaluate_chunk, [model_future] * len(parts), parts, [keep] * len(parts))
    return combine(summaries, keep, model.sense)


def save_table_parts(table: npt.NDArray[np.int8], directory: str | Path, parts: int) -> list[str]:
    """Writes the table as `.npy` files of consecutive rows, one per part; their
    paths, in the table's order."""
    paths: list[str] = []
    for i, part in enumerate(np.array_split(table, parts)):
        path = Path(directory) / f"part-{i:05d}.npy"
        np.save(path, part)
        paths.append(str(path))
    return paths


def evaluate_chunk_file(model: mv.Model, path: str, keep: int) -> ChunkSummary:
    """Runs on a worker: one part of the table, loaded from its file; its summary."""
    chunk: npt.NDArray[np.int8] = np.load(path)
    return evaluate_chunk(model, chunk, keep)


def evaluate_files_on_cluster(client: Client, model: mv.Model, paths: list[str], keep: int = 5) -> TableAnswer:
    """The answer for a table stored as `.npy` parts that every worker can read:
    the client sends only their paths, so the table never passes through it."""
    [model_future] = scatter(client, [model], broadcast=True)
    summaries = run_tasks(client, evaluate_chunk_file, [model_future] * len(paths), paths, [keep] * len(paths))
    return combine(summaries, keep, model.sense)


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
    rows = ((np.arange(1 << n)[:, None] >> np.arange(n)) & 1).astype(np.int8)
    solution = model.evaluate(NumpyTranslator.to_zeltik(rows, np.zeros(len(rows)), env=model.environment))
    return solution.filter_feasible()


def solve_batch_on_cluster(client: Client, models: list[mv.Model]) -> list[mv.Solution]:
    """One task per model; the Solutions come back pickled, in the models' order."""
    return run_tasks(client, solve_by_enumeration, models)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--scheduler", help="address of a running scheduler, instead of a local cluster")
    parser.add_argument("--rows", type=int, default=200_000, help="samples in the table")
    parser.add_argument("--chunks", type=int, help="chunks of the table (4 per worker by default)")
    parser.add_argument("--scenarios", type=int, default=8, help="models of the batch")
    parser.add_argument(
        "--store",
        help="directory every worker reads, for the table's .npy parts (a temporary one with a local cluster)",
    )
    args = parser.parse_args()

    model = build_model()
    table = sample_table(args.rows, model.num_variables)
    start = time.perf_counter()
    local = evaluate_table(model, table)
    single = time.perf_counter() - start
    print(f"single process: {single:.2f} s for {args.rows} samples")

    with contextlib.ExitStack() as stack:
        if args.scheduler is None:
            cluster = LocalCluster(
                n_workers=args.workers,
                threads_per_worker=1,
                dashboard_address=None,  # pyright: ignore[reportArgumentType]
            )
            client = stack.enter_context(Client(stack.enter_context(cluster)))
        else:
            client = stack.enter_context(Client(args.scheduler))
        start = time.perf_counter()
        answer = evaluate_table_on_cluster(client, model, table, chunks=args.chunks)
        elapsed = time.perf_counter() - start
        workers = worker_count(client)
        print(f"cluster, {workers} workers: {elapsed:.2f} s")
        assert answer == local, "the cluster's answer differs from the single process's"
        print(f"feasibility ratio {answer.feasibility_ratio:.4f}, objective expectation {answer.expectation:.4f}")
        for row, value, count in zip(answer.best_rows, answer.best_values, answer.best_counts):
            print(f"  objective {value:g}, {count}x: {''.join(map(str, row))}")

        if args.store is None and args.scheduler is not None:
            print("table stored in parts: skipped (give --store, a directory every worker reads)")
        else:
            store = args.store or stack.enter_context(tempfile.TemporaryDirectory())
            paths = save_table_parts(table, store, args.chunks or 4 * workers)
            start = time.perf_counter()
            answer = evaluate_files_on_cluster(client, model, paths)
            elapsed = time.perf_counter() - start
            print(f"table stored in {len(paths)} parts, loaded by the workers: {elapsed:.2f} s")
            assert answer == local, "the answer from the stored parts differs from the single process's"

        models = [scenario_model(s) for s in range(args.scenarios)]
        for model_, solution in zip(models, solve_batch_on_cluster(client, models)):
            best = solution.best()
            assert best is not None
            chosen = [name for name, v in zip(solution.variable_names, best.sample) if v]
            print(f"{model_.name}: cost {best.obj_value:g}, hire {', '.join(chosen)}")


if __name__ == "__main__":
    main()
