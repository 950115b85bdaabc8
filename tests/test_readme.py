"""The README's first snippet, run exactly as the README shows it, and the claims
of its Pitfalls section."""

import re
from pathlib import Path

import pytest

import morvane as mv
from morvane import errors
from morvane import transformations as tr
from morvane.translator import BqmTranslator, QuboTranslator

README = Path(__file__).resolve().parent.parent / "README.md"


def first_python_block(text):
    match = re.search(r"^```python\n(.*?)^```$", text, re.S | re.M)
    assert match, "README.md has no ```python block"
    return match.group(1)


def test_first_snippet_runs_and_prints_what_the_readme_says(tmp_path, monkeypatch, capsys):
    pytest.importorskip("highspy")
    text = README.read_text(encoding="utf-8")
    snippet = first_python_block(text)
    monkeypatch.chdir(tmp_path)  # the snippet writes its LP file into the working directory
    exec(compile(snippet, "README.md", "exec"), {"__name__": "__readme__"})
    printed = capsys.readouterr().out.strip()
    assert printed == "{'tent': 0, 'stove': 1, 'lamp': 1, 'rope': 1} 21.0"
    assert f"It prints `{printed}`" in " ".join(text.split())
    assert (tmp_path / "packing.lp").is_file()


# The Pitfalls section's claims, each with the line it gives to avoid it.


@pytest.fixture
def xy():
    model = mv.Model("pitfalls")
    return model, model.add_variable("x"), model.add_variable("y")


def test_chained_comparison_keeps_the_last_and_constraints_are_true(xy):
    model, x, y = xy
    chained = 0 <= x + y <= 1
    assert (chained.comparator, chained.rhs) == (mv.Comparator.Le, 1.0)
    assert bool(x + y == 1) and bool(x + y == 5)
    model.add_constraint(x + y >= 0, "low")
    model.add_constraint(x + y <= 1, "high")
    assert [c.comparator for c in model.constraints] == [mv.Comparator.Ge, mv.Comparator.Le]


def test_solver_values_truncate_unless_rounded():
    model = mv.Model("truncated")
    n = model.add_variable("n", mv.Vtype.Integer, lower=0, upper=5)
    b = model.add_variable("b")
    model.set_objective(3 * n + 10 * b)
    model.add_constraint(n + b >= 1, "cover")
    values = {"n": 1.9999999, "b": 0.9999999}
    raw = mv.Solution.from_dict(values, model=model)
    assert raw.samples[0].to_dict() == {"n": 1, "b": 0} and raw[0].feasible and raw[0].obj_value == 3.0
    integral = {v.name for v in model.environment.variables() if v.vtype != mv.Vtype.Real}
    rounded = mv.Solution.from_dict({k: round(v) if k in integral else v for k, v in values.items()}, model=model)
    assert rounded[0].obj_value == 16.0


def test_feasibility_is_exact():
    model = mv.Model("exact")
    x, y = (model.add_variable(n, mv.Vtype.Real) for n in "xy")
    model.add_constraint(x + y == 0.3, "sum")
    solution = mv.Solution.from_dict({"x": 0.1, "y": 0.2}, model=model)
    assert solution[0].feasible is False
    assert [c.name for c in model.violated_constraints(solution[0].sample)] == ["sum"]


def test_low_tail_statistics_whatever_the_sense():
    model = mv.Model("most", mv.Sense.Max)
    a = model.add_variable("a", mv.Vtype.Integer, lower=0, upper=9)
    model.set_objective(1 * a)
    solution = model.evaluate(mv.Solution.from_dicts([{"a": v} for v in (4, 1, 3, 2)], env=model.environment))
    assert solution.cvar(0.5) == 1.5 and solution.temperature_weighted(1.0) < 2.5
    negated = mv.Model("least", env=model.environment)
    negated.set_objective(-model.objective)
    assert -negated.evaluate(solution).cvar(0.5) == 3.5
    assert -negated.evaluate(solution).temperature_weighted(1.0) > 2.5


def test_missing_keys_are_not_key_errors(xy):
    model, x, y = xy
    model.add_constraint(x + y <= 1, "cap")
    with pytest.raises(IndexError) as constraint_key:
        model.constraints["nope"]
    assert isinstance(constraint_key.value, errors.NoConstraintForKeyError)
    sample = mv.Solution.from_dict({x: 1, y: 0}, model=model).samples[0]
    with pytest.raises(ValueError, match="unknown variable name: 'z'"):
        sample["z"]


@pytest.mark.parametrize("translator", [BqmTranslator, QuboTranslator])
def test_max_models_reach_the_matrix_translators_through_change_sense(translator):
    if translator is BqmTranslator:
        pytest.importorskip("dimod")
    model = mv.Model("cut", mv.Sense.Max)
    x, y = model.add_variable("x"), model.add_variable("y")
    model.set_objective(x + y - 2 * x * y)
    with pytest.raises(errors.ModelSenseNotMinimizeError):
        translator.from_zeltik(model)
    brought = translator.from_zeltik(tr.PassManager([tr.ChangeSensePass(mv.Sense.Min)]).run(model).model)
    # the negated objective: -x - y + 2xy
    if translator is QuboTranslator:
        assert brought.matrix.tolist() == [[-1.0, 1.0], [1.0, -1.0]]
    else:
        assert dict(brought.linear) == {"x": -1.0, "y": -1.0} and brought.get_quadratic("x", "y") == 2.0


def test_sums_in_a_loop_give_one_expression_however_written(xy):
    model, x, y = xy
    xs, coefs = [x, y, x, y], [1.5, -2.0, 0.25, 3.0]
    copied = mv.Expression(env=model.environment)
    for c, v in zip(coefs, xs):
        before = copied
        copied = copied + c * v
        assert copied is not before  # a new expression each pass
    in_place = mv.Expression(env=model.environment)
    for c, v in zip(coefs, xs):
        in_place += c * v
    summed = mv.utils.quicksum(c * v for c, v in zip(coefs, xs))
    assert copied.encode() == in_place.encode() == summed.encode()
