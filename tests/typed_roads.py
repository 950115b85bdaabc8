"""The common roads through the package, written for `mypy --strict`.

tests/test_typing.py type-checks this file (each `assert_type` pins what the stubs
say) and runs `roads()`, so the types are those the runtime gives. `misuses` is
only type-checked: each of its lines is an error the stubs must catch, with the
expected code, and `warn_unused_ignores` fails the check once one is not caught.
"""

from __future__ import annotations

import pickle
from collections.abc import Hashable
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

import morvane as mv
from morvane import transformations as tr
from morvane.errors import DecodeError, TranslationError
from morvane.translator import LpTranslator, NumpyTranslator, Qubo, QuboTranslator
from morvane.utils import quicksum


class FixVariable(tr.TransformationPass):
    """Replaces a binary variable by a constant; maps samples back."""

    def __init__(self, variable: str, value: int) -> None:
        self.variable, self.value = variable, value

    @property
    def name(self) -> str:
        return "fix-" + self.variable

    def run(self, model: mv.Model, cache: tr.AnalysisCache) -> tr.TransformationOutcome:
        names = [v.name for v in model.variables()]
        model.substitute(model.get_variable(self.variable), mv.Expression(model.environment) + self.value)
        return tr.TransformationOutcome(model, tr.ActionType.DidTransform, analysis=names)

    def backwards(self, solution: mv.Solution, cache: tr.AnalysisCache) -> mv.Solution:
        names: list[str] = cache.get(self.name)
        original = mv.Model()
        for name in names:
            original.add_variable(name)
        rows = [{**sample.to_dict(), self.variable: self.value} for sample in solution.samples]
        return mv.Solution.from_dicts(rows, env=original.environment)


class CountTerms(tr.AnalysisPass):
    name = "terms"
    requires = ("fix-b",)

    def run(self, model: mv.Model, cache: tr.AnalysisCache) -> int:
        return len(model.objective.quadratic_items())


class Degree(tr.AnalysisPass):
    """An analysis named by a property rather than a class attribute."""

    @property
    def name(self) -> str:
        return "degree"

    def run(self, model: mv.Model, cache: tr.AnalysisCache) -> int:
        return model.objective.degree()


def building() -> tuple[mv.Model, list[mv.Variable]]:
    with mv.Environment() as env:
        assert_type(env, mv.Environment)
        slack = mv.Variable("slack", vtype=mv.Vtype.Real, bounds=mv.Bounds(lower=mv.Unbounded, upper=2.5))
        assert "slack" in env
    bounds = slack.bounds
    assert_type(bounds.lower, float | mv.Unbounded | None)
    assert isinstance(bounds.lower, mv.Unbounded) and bounds.upper == 2.5

    model = mv.Model("roads", env=env)
    assert_type(model, mv.Model)
    xs = [model.add_variable(f"x{i}") for i in range(3)]
    n = model.add_variable("n", mv.Vtype.Integer, lower=0, upper=4)
    assert_type(n.vtype, mv.Vtype)
    assert_type(n.id, int)

    product = xs[0] * xs[1]
    assert_type(product, mv.Expression)
    assert_type(product**2, mv.Expression)
    assert_type(xs[0] ** 2, mv.Expression)
    assert_type(-xs[2], mv.Expression)
    assert_type(2.5 * xs[2] - 1, mv.Expression)
    assert_type(xs[0] == xs[0], bool)
    assert_type(xs[0] == 1, mv.Constraint)
    assert_type(product == xs[2], mv.Constraint)
    assert_type(product != product, bool)

    objective = quicksum(c * x for c, x in zip([3.0, -1.0, 2.0], xs)) + product + n
    assert_type(objective, mv.Expression)
    objective += xs[2] * n
    model.set_objective(objective, mv.Sense.Min)
    assert model.sense == mv.Sense.Min and objective.degree() == 2

    for term, coefficient in objective.items():
        assert_type(coefficient, float)
        match term:
            case mv.Constant():
                pass
            case mv.Linear(var):
                assert_type(var, mv.Variable)
            case mv.Quadratic(a, b):
                assert_type((a, b), tuple[mv.Variable, mv.Variable])
            case mv.HigherOrder(vs):
                assert_type(vs, list[mv.Variable])
    assert_type(objective.linear_items(), list[tuple[mv.Variable, float]])
    _, without_x0 = objective.separate([xs[0]])
    assert_type(without_x0, mv.Expression)
    return model, [*xs, n]


def numbers(model: mv.Model, xs: list[mv.Variable]) -> None:
    # any operand with __float__ or __index__ is a number, on either side
    x, n = xs[0], xs[3]
    assert_type(np.int64(2) * x, mv.Expression)
    assert_type(x * np.int64(2), mv.Expression)
    assert_type(np.float32(0.5) * x + np.uint8(3), mv.Expression)
    assert_type(Fraction(1, 4) * x - Decimal("0.5") * n, mv.Expression)
    assert_type(x <= np.int64(1), mv.Constraint)
    assert_type(x == Decimal(1), mv.Constraint)
    assert_type(quicksum([np.int64(2) * x, Fraction(1, 2), n]), mv.Expression)
    assert str(np.int64(2) * x) == str(x * np.int64(2)) == "2 * x0"
    assert str(Fraction(1, 4) * x) == "0.25 * x0"
    # samples keyed by variables and by names, mixed in one dict
    env = model.environment
    mixed = mv.Solution.from_dict({x: 1, "x1": 0, "x2": np.int64(1), "n": Decimal(2), "slack": 0.5}, env=env)
    assert_type(mixed, mv.Solution)
    rows = mv.Solution.from_dicts([{x: 1, "x1": 0, "x2": 0, "n": 1, "slack": 0.0}], env=env, energies=[np.float64(1)])
    assert mixed.samples[0].to_dict()["n"] == 2 and rows.samples[0][x] == 1


def constraints(model: mv.Model, xs: list[mv.Variable]) -> None:
    at_most_two = quicksum(xs[:3]) <= 2
    assert_type(at_most_two, mv.Constraint)
    model.add_constraint(at_most_two, "at_most_two")
    model.add_constraint(xs[3] >= xs[0] + 1, "n_covers")
    model.add_constraint(mv.Constraint(xs[1], 1, mv.Comparator.Le))
    assert_type(model.constraints["at_most_two"], mv.Constraint)
    first = model.constraints[0]
    assert_type(first.rhs, float)
    assert_type(first.comparator, mv.Comparator)
    assert_type(first.name, str | None)
    names = [name for name, _ in model.constraints.items()]
    assert names[:2] == ["at_most_two", "n_covers"]
    assert [c.name for c in model.constraints] == names
    specs = model.get_specs()
    assert_type(specs.max_degree, int | None)
    assert model.satisfies(mv.ModelSpecs(max_degree=2, vtypes=[mv.Vtype.Binary, mv.Vtype.Integer]))


def models(model: mv.Model) -> mv.Model:
    copy = pickle.loads(pickle.dumps(model))
    assert isinstance(copy, mv.Model) and copy.equal_contents(model)
    data = model.encode(level=5)
    assert_type(data, bytes)
    decoded = mv.Model.decode(data)
    assert decoded.num_constraints == model.num_constraints
    try:
        mv.Model.decode(b"\x00")
    except DecodeError:
        pass
    metadata = model._metadata
    metadata["owner"] = {"team": 7}
    value: Any = metadata["owner"]
    assert value == {"team": 7}
    return decoded


def lp_and_qubo(model: mv.Model, tmp: Path) -> None:
    text = LpTranslator.from_zeltik(model)
    assert_type(text, str)
    assert_type(LpTranslator.from_zeltik(model, tmp / "m.lp"), None)
    back = LpTranslator.to_zeltik(tmp / "m.lp")
    assert back.num_variables == model.num_variables
    try:
        LpTranslator.to_zeltik("Minimize\n obj: x +\n")
    except TranslationError:
        pass

    matrix: npt.NDArray[np.float64] = np.array([[1.0, -2.0], [0.0, 3.0]])
    qmodel = QuboTranslator.to_zeltik(matrix, offset=0.5, variable_names=["a", "b"])
    qubo = QuboTranslator.from_zeltik(qmodel)
    assert_type(qubo, Qubo)
    assert_type(qubo.matrix, npt.NDArray[np.float64])
    assert qubo.variable_names == ["a", "b"] and qubo.offset == 0.5


def solutions(model: mv.Model) -> None:
    # columns in the environment's order: slack, x0, x1, x2, n
    assert [v.name for v in model.environment.variables()] == ["slack", "x0", "x1", "x2", "n"]
    table = np.array([[0.5, 1, 0, 1, 3], [1.5, 0, 0, 1, 2], [-1.0, 1, 1, 0, 4]])
    energies = np.zeros(len(table))
    solution = model.evaluate(NumpyTranslator.to_zeltik(table, energies, env=model.environment))
    assert_type(solution, mv.Solution)
    assert_type(solution.obj_values, npt.NDArray[np.float64] | None)
    assert_type(solution.counts, npt.NDArray[np.uint64])
    assert_type(solution.feasibility_ratio(), float)
    assert_type(solution.expectation_value(mv.ValueSource.Obj), float)
    assert_type(solution.best_sample_idx, int | None)
    for result in solution:
        assert_type(result, mv.ResultView)
        assert_type(result.obj_value, float | None)
        assert_type(result.feasible, bool | None)
        assert_type(result.constraints, npt.NDArray[np.bool_] | None)
    for sample in solution.samples:
        assert_type(sample, mv.Sample)
        assert_type(sample.to_dict(), dict[str, int | float])
        for value in sample:
            assert_type(value, int | float)
    best = solution.best()
    if best is not None:
        assert_type(best.sample["x0"], int | float)
        evaluated = model.evaluate_sample(best.sample)
        assert_type(evaluated, mv.Result)
        assert_type(evaluated.feasible, bool)
    feasible = solution.filter(lambda r: bool(r.feasible))
    assert len(feasible) == len(solution.filter_feasible())
    assert_type(solution.print(layout="row", show_metadata="hide"), str)
    timer = mv.Timer.start()
    timing = timer.stop()
    timing.qpu = 0.25
    solution.runtime = timing
    assert_type(solution.runtime, mv.Timing | None)


def passes(model: mv.Model) -> None:
    qmodel = QuboTranslator.to_zeltik(np.array([[1.0, 2.0, 0.0], [0.0, -1.0, 1.0], [0.0, 0.0, 2.0]]), variable_names=["a", "b", "c"])
    pipeline = tr.Pipeline([FixVariable("b", 1), CountTerms(), Degree(), tr.BinarySpinPass(mv.Vtype.Spin, None)], name="prep")
    manager = tr.PassManager([tr.MaxBiasAnalysis(), pipeline])
    ir = manager.run(qmodel)
    assert_type(ir, tr.IR)
    assert_type(ir.cache.max_bias(), tr.MaxBias | None)
    # b fixed first: no quadratic term is left
    assert ir.cache.get("terms") == 0 and ir.cache.get("degree") == 1
    assert_type(ir.execution_log[0].components, list[tr.LogElement] | None)
    spins = [v.name for v in ir.model.variables()]
    solution = ir.model.evaluate(mv.Solution.from_dicts([dict.fromkeys(spins, -1)], model=ir.model))
    back = manager.backwards(solution, ir)
    assert_type(back, mv.Solution)
    assert back.variable_names == ["a", "b", "c"]
    branch = tr.IfElsePass([], lambda cache: cache.max_bias() is not None, tr.Pipeline([]), tr.Pipeline([]))
    tr.PassManager([tr.MaxBiasAnalysis(), branch]).run(model)


def roads(tmp: Path) -> None:
    model, xs = building()
    numbers(model, xs)
    constraints(model, xs)
    lp_and_qubo(models(model), tmp)
    solutions(model)
    passes(model)


def misuses(model: mv.Model, x: mv.Variable, e: mv.Expression, s: mv.Solution) -> None:
    x * "3"  # type: ignore[operator]
    2**x  # type: ignore[operator]
    e < 3  # type: ignore[operator]
    key: Hashable = e  # type: ignore[assignment]
    model.add_variable(3)  # type: ignore[arg-type]
    model.set_objective(x)  # type: ignore[arg-type]
    model.num_variables = 3  # type: ignore[misc]
    s.best().obj_value  # type: ignore[union-attr]
    text: str = LpTranslator.from_zeltik(model, "m.lp")  # type: ignore[assignment]
    mv.Bounds(lower="0")  # type: ignore[arg-type]
    mv.Solution.from_dict({x: "1"})  # type: ignore[dict-item]
    mv.Solution.from_dict({3: 1})  # type: ignore[dict-item]
    e.evaluate(model)  # type: ignore[arg-type]
    tr.PassManager([model])  # type: ignore[list-item]

    class Sub(mv.Solution):  # type: ignore[misc]
        pass
