import sys
from functools import partial

import pytest

dimod = pytest.importorskip("dimod")

import morvane as mv  # noqa: E402
from morvane import errors  # noqa: E402
from morvane._core.translator import CqmTranslator  # noqa: E402

from helpers import coefficients  # noqa: E402

Vt = mv.Vtype
terms = partial(coefficients, sort_pairs=True)


def describe(model):
    """Everything LP text carries, keyed by names so that variable order does not matter."""
    variables = {v.name: (str(v.vtype), str(v.bounds)) for v in model.variables()}
    constraints = {
        name: (terms(c.lhs), str(c.comparator), c.rhs) for name, c in model.constraints.items()
    }
    return model.sense, terms(model.objective), variables, constraints


def test_bqm_is_refused():
    bqm = dimod.BinaryQuadraticModel({"x": 1.0}, {}, 0.0, "BINARY")
    with pytest.raises(TypeError) as info:
        CqmTranslator.to_zeltik(bqm)
    assert str(info.value) == f"Expected cqm to be of type CQM, received: {type(bqm)}"
    with pytest.raises(TypeError, match=r"^Expected cqm to be of type CQM, received: <class 'dict'>$"):
        CqmTranslator.to_zeltik({})


def test_one_constraint_cqm_is_read():
    cqm = dimod.ConstrainedQuadraticModel()
    x = dimod.Binary("x")
    cqm.set_objective(3 * x)
    cqm.add_constraint(x <= 1, label="c1")
    m = CqmTranslator.to_zeltik(cqm)
    assert isinstance(m, mv.Model)
    assert [v.name for v in m.variables()] == ["x"] and m.vtypes() == [Vt.Binary]
    assert terms(m.objective) == {(): 0.0, ("x",): 3.0}
    assert [name for name, _ in m.constraints.items()] == ["c1"]
    c = m.constraints["c1"]
    assert terms(c.lhs) == {(): 0.0, ("x",): 1.0} and c.comparator == mv.Comparator.Le and c.rhs == 1.0


def test_spin_model_is_refused_by_the_lp_writer():
    m = mv.Model()
    s = m.add_variable("s", Vt.Spin)
    m.set_objective(2 * s)
    with pytest.raises(errors.TranslationError, match="^error encountered during translation: "):
        CqmTranslator.from_zeltik(m)
    # the model stays usable
    m.set_objective(3 * s)
    assert str(m.objective) == "3 * s"


def test_from_zeltik_needs_a_model():
    with pytest.raises(TypeError, match="^argument 'model': 'int' object cannot be converted to 'Model'$"):
        CqmTranslator.from_zeltik(3)


def test_round_trip_model_to_cqm_and_back():
    m = mv.Model("rt")
    x, y = m.add_variable("x"), m.add_variable("y")
    k = m.add_variable("k", Vt.Integer, 0, 10)
    m.set_objective(2 * x * y - x + 3 * k + 1.5)
    m.add_constraint(x + y <= 1, "cap")
    m.add_constraint(k - 2 * x >= 1, "low")
    m.add_constraint(x + k == 3, "fix")

    cqm = CqmTranslator.from_zeltik(m)
    assert isinstance(cqm, dimod.ConstrainedQuadraticModel)
    assert set(cqm.variables) == {"x", "y", "k"}
    assert set(cqm.constraints) == {"cap", "low", "fix"}
    assert cqm.vartype("k") is dimod.INTEGER and cqm.upper_bound("k") == 10.0

    back = CqmTranslator.to_zeltik(cqm)
    assert describe(back) == describe(m)
    assert "" not in sys.modules


def test_failed_import_reaches_the_caller(monkeypatch):
    monkeypatch.setitem(sys.modules, "dimod", None)
    with pytest.raises(ImportError):
        CqmTranslator.from_zeltik(mv.Model())


def feasibility_cqm():
    cqm = dimod.ConstrainedQuadraticModel()
    x, n = dimod.Binary("x"), dimod.Integer("n", upper_bound=5)
    cqm.add_constraint(x + n >= 2, label="c1")
    cqm.add_constraint(n - 3 * x <= 1, label="c2")
    return cqm


def zero_objective_model():
    m = mv.Model("z")
    x = m.add_variable("x")
    n = m.add_variable("n", Vt.Integer, 0, 5)
    m.add_constraint(x + n >= 2, "c1")
    m.add_constraint(n - 3 * x <= 1, "c2")
    return m


@pytest.mark.parametrize("road", ["cqm", "model"])
def test_constraints_without_an_objective_read_as_minimising_zero(road):
    # dimod writes no objective section for a CQM without an objective
    cqm = feasibility_cqm() if road == "cqm" else CqmTranslator.from_zeltik(zero_objective_model())
    assert "Minimize" not in dimod.lp.dumps(cqm)
    m = CqmTranslator.to_zeltik(cqm)
    assert m.sense == mv.Sense.Min and terms(m.objective) == {(): 0.0}
    assert describe(m)[2:] == describe(zero_objective_model())[2:]
    # the same rows as dimod's own reading
    back = CqmTranslator.from_zeltik(m)
    assert set(back.constraints) == {"c1", "c2"}
    assert not any(back.objective.linear.values()) and not back.objective.quadratic and back.objective.offset == 0
    for label, c in cqm.constraints.items():
        assert back.constraints[label].lhs.is_equal(c.lhs) and back.constraints[label].rhs == c.rhs


@pytest.mark.parametrize("name", ["info", "Nano", "inf1", "NaNa", "INFEASIBLE", "nan_x"])
@pytest.mark.parametrize("vtype, used", [(Vt.Binary, True), (Vt.Integer, True), (Vt.Real, False)])
def test_names_dimod_cannot_read_are_refused(name, vtype, used):
    m = mv.Model("m")
    x = m.add_variable("x")
    v = m.add_variable(name, vtype)
    m.set_objective(x + v if used else 1 * x)
    m.add_constraint(x + v <= 1 if used else 1 * x <= 1, "c")
    with pytest.raises(errors.TranslationError) as info:
        CqmTranslator.from_zeltik(m)
    assert str(info.value) == (f"dimod's LP reader cannot read the variable name '{name}' "
                               "(a name beginning with 'inf' or 'nan')")
    # dimod itself misreads or refuses the written text
    text = mv.translator.LpTranslator.from_zeltik(m)
    try:
        got = set(dimod.lp.loads(text).variables)
    except Exception:  # noqa: BLE001 - "File not existent or illegal file format."
        got = None
    assert got != {"x", name}


@pytest.mark.parametrize("name", ["in", "na", "xinf", "i_nf", "n4n"])
def test_names_that_only_resemble_inf_or_nan_reach_dimod(name):
    m = mv.Model("m")
    x, v = m.add_variable("x"), m.add_variable(name, Vt.Integer, 0, 3)
    m.set_objective(x + 2 * v)
    m.add_constraint(x + v <= 2, "c")
    cqm = CqmTranslator.from_zeltik(m)
    assert set(cqm.variables) == {"x", name}
    assert describe(CqmTranslator.to_zeltik(cqm)) == describe(m)
