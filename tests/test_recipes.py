"""The recipes of examples/, run against the real solvers: each brings the
solver's answer back as a Solution that is feasible and optimal for the model."""

import itertools
import sys
from pathlib import Path

import numpy as np
import pytest

import morvane as mv
from morvane import errors
from morvane.translator import BqmTranslator, NumpyTranslator

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def recipe(name, *needs):
    for package in needs:
        pytest.importorskip(package)
    sys.path.insert(0, str(EXAMPLES))
    try:
        module = __import__(name)
    finally:
        sys.path.remove(str(EXAMPLES))
    return module


def exhaustive_best(model):
    """The best objective value over every assignment of a small binary model."""
    n = model.num_variables
    rows = np.array(list(itertools.product([0, 1], repeat=n)), dtype=np.float64)
    solution = model.evaluate(NumpyTranslator.to_zeltik(rows, np.zeros(len(rows)), env=model.environment))
    best = solution.best()
    assert best is not None
    return best.obj_value


def test_milp_by_highs_and_scip_agree_on_the_optimum(capsys):
    ex = recipe("milp_highs_scip", "highspy", "pyscipopt")
    assert ex.main() == {"HiGHS": 99.0, "SCIP": 99.0}
    printed = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in printed] == ["HiGHS", "SCIP"]
    # both answers are the same assignment
    assert len({line.split(": ", 1)[1] for line in printed}) == 1


def test_maxcut_samples_come_back_onto_the_max_model():
    ex = recipe("maxcut_dwave_samplers", "dimod", "dwave.samplers")
    model = ex.build_model()
    with pytest.raises(errors.ModelSenseNotMinimizeError):
        BqmTranslator.from_zeltik(model)

    solution = ex.main(num_reads=100, seed=11)
    assert solution.sense == mv.Sense.Max
    assert int(solution.counts.sum()) == 100
    # the raw energies are the Min model's: the negated cut sizes
    assert np.array_equal(solution.raw_energies, -solution.obj_values)
    best = solution.best()
    assert best is not None and best.obj_value == max(solution.obj_values) == exhaustive_best(model)


@pytest.mark.filterwarnings("ignore:PULP_CBC_CMD is deprecated:DeprecationWarning")
def test_pulp_answer_is_feasible_and_scores_the_same_here():
    ex = recipe("pulp_lp_file", "pulp")
    solution = ex.main()
    (result,) = solution
    assert result.feasible is True
    assert result.obj_value == 940.0
    assert result.sample.to_dict() == {"make_chairs": 10, "make_desks": 5, "make_tables": 0, "overtime": 5.0}
