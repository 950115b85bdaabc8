"""examples/dask_cluster.py on two clusters: a local one of two worker processes
from this environment, and one of separate `dask scheduler` and `dask worker`
processes over TCP whose venv holds only the package's wheel (from
MORVANE_WHEEL_DIR), numpy, dask and distributed, as a cluster's nodes would. The
clusters' answers equal those of one process."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from distributed import Client, LocalCluster

import morvane as mv
from morvane.translator import NumpyTranslator

import dask_nodes

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "dask_cluster.py"
sys.path.insert(0, str(EXAMPLE.parent))
import dask_cluster as ex  # noqa: E402

sys.path.pop(0)

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def skip_or_fail(reason):
    """Outside CI a missing wheel skips; in CI it fails."""
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


@pytest.fixture(scope="module")
def node_address(tmp_path_factory):
    """The scheduler's address of a cluster whose workers run from the wheel."""
    if UNDER_ASAN:
        pytest.skip("the sanitizer's runtime is preloaded here; the nodes' venv has no instrumented build")
    directory = os.environ.get("MORVANE_WHEEL_DIR")
    if not directory:
        skip_or_fail("MORVANE_WHEEL_DIR is not set (scripts/test.sh sets it to the built wheels' directory)")
    wheel = dask_nodes.find_wheel(directory)
    if wheel is None:
        skip_or_fail(f"no manylinux wheel of this morvane version for this interpreter in {directory}")
    root = tmp_path_factory.mktemp("dask-nodes")
    try:
        bin_dir = dask_nodes.make_node_venv(root, wheel)
        with dask_nodes.node_cluster(bin_dir, root, workers=2) as (address, logs):
            with Client(address, timeout=30) as c:
                try:
                    c.wait_for_workers(2, timeout=60)
                except TimeoutError:
                    pytest.fail(f"the workers did not join:\n{logs()}")
            yield address, bin_dir
    finally:
        # pytest keeps its last temporary directories; the venv is 180 MB
        shutil.rmtree(root / "node-venv", ignore_errors=True)


@pytest.fixture(scope="module", params=["local", "nodes"])
def client(request):
    if request.param == "local":
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
            with Client(cluster) as c:
                # the workers import the example as a module of its directory
                examples = str(EXAMPLE.parent)
                c.run(lambda: sys.path.insert(0, examples))
                yield c
    else:
        address, _ = request.getfixturevalue("node_address")
        with Client(address, timeout=30) as c:
            # the nodes have only the package installed; the example goes to them as a file
            c.upload_file(str(EXAMPLE))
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


def test_repeated_calls_in_one_client(client, model_and_table):
    # the same model and table each time: data scattered under keys of its
    # content would take the keys that the previous call's futures release
    model, table = model_and_table
    local = ex.evaluate_table(model, table, keep=3)
    for _ in range(20):
        assert ex.evaluate_table_on_cluster(client, model, table, keep=3) == local


@pytest.mark.parametrize("parts", [1, 5])
def test_stored_parts_answer_equals_single_process(client, model_and_table, tmp_path, parts):
    model, table = model_and_table
    paths = ex.save_table_parts(table, tmp_path, parts)
    assert [p.name for p in sorted(tmp_path.iterdir())] == [Path(p).name for p in paths]
    assert np.array_equal(np.concatenate([np.load(p) for p in paths]), table)
    local = ex.evaluate_table(model, table, keep=4)
    for _ in range(3):
        assert ex.evaluate_files_on_cluster(client, model, paths, keep=4) == local
    # the stored parts and the table held by the client, in one client
    assert ex.evaluate_table_on_cluster(client, model, table, keep=4, chunks=parts) == local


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


def test_nodes_run_the_installed_wheel(node_address):
    address, bin_dir = node_address
    venv = bin_dir.parent.resolve()

    def where():
        import morvane
        import morvane._core

        return sys.prefix, morvane.__file__, morvane._core.__file__, sys.path

    with Client(address, timeout=30) as c:
        found = c.run(where)
    assert len(found) == 2
    for prefix, package, core, path in found.values():
        assert Path(prefix).resolve() == venv
        assert Path(package).resolve().is_relative_to(venv) and Path(core).resolve().is_relative_to(venv)
        assert not [p for p in path if p and Path(p).resolve().is_relative_to(ROOT)]


def test_example_script_against_the_nodes(node_address, tmp_path):
    # as a user runs it: the script's functions travel by value, the parts go to a
    # directory the workers read
    address, _ = node_address
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--scheduler", address, "--rows", "3000", "--scenarios", "2",
         "--store", str(tmp_path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "cluster, 2 workers:" in out and "table stored in 8 parts, loaded by the workers:" in out
    assert "scenario-1: cost" in out
    assert len(list(tmp_path.glob("part-*.npy"))) == 8
