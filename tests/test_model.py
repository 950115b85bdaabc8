import gc
import json
import re
import sys

import pytest

import morvane as mv
from morvane import errors
from morvane import transformations as tr

import contents_cases
from helpers import SmallModelSpec, env_id, random_small_model, remove_variable

Sense = mv.Sense
CT = mv.ConstraintType
Vt = mv.Vtype


@pytest.fixture
def m():
    return mv.Model("m")


# ---------------------------------------------------------------------------
# Construction


def test_defaults_outside_a_block():
    a, b = mv.Model(), mv.Model()
    assert a.name == "unnamed"
    assert a.sense == Sense.Min
    assert a.num_constraints == 0 and a.num_variables == 0
    assert env_id(a.environment) != env_id(b.environment)
    assert str(a.objective) == ""


def test_arguments_and_environment_choice():
    env, other = mv.Environment(), mv.Environment()
    with env:
        inside = mv.Model()
        given = mv.Model("g", Sense.Max, other)
    assert inside.environment == env
    assert given.environment == other and given.name == "g" and given.sense == Sense.Max
    assert mv.Model("").name == ""
    assert mv.Model(name="k", sense=None, env=None).sense == Sense.Min
    # the model shares the environment, it does not copy it
    x = inside.add_variable("x")
    assert env.get_variable("x").id == x.id and env.num_variables == 1


@pytest.mark.parametrize(
    "args, kwargs, exc, msg",
    [
        (("a", mv.Environment()), {}, TypeError,
         "argument 'sense': 'Environment' object cannot be converted to 'Sense'"),
        ((3,), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        ((), {"env": 1}, TypeError, "argument 'env': 'int' object cannot be converted to 'Environment'"),
        ((), {"bogus": 1}, TypeError, "bogus"),
    ],
)
def test_constructor_argument_errors(args, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        mv.Model(*args, **kwargs)


def test_subclass_is_honoured():
    class Sub(mv.Model):
        pass

    s = Sub("s")
    assert type(s) is Sub
    assert type(s.deep_clone()) is mv.Model


# ---------------------------------------------------------------------------
# Variables


def test_add_variable_and_bounds(m):
    x = m.add_variable("x")
    assert x.vtype == Vt.Binary and x.name == "x"
    i = m.add_variable("i", Vt.Integer, lower=-2, upper=mv.Unbounded)
    assert i.bounds.lower == -2 and type(i.bounds.upper) is mv.Unbounded
    r = m.add_variable("r", vtype=Vt.Real, upper=i.bounds.upper)  # an instance
    assert r.bounds.lower == 0 and type(r.bounds.upper) is mv.Unbounded
    b = m.add_variable("b", Vt.Binary, lower=None, upper=None)
    assert b.bounds.lower == 0 and b.bounds.upper == 1
    assert m.get_variable("i").id == i.id
    assert [v.name for v in m.variables()] == ["x", "i", "r", "b"]
    fb = m.add_variable_with_fallback("x")
    assert fb.name != "x" and fb.name.startswith("x_")


@pytest.mark.parametrize(
    "args, kwargs, exc, msg",
    [
        (("x",), {}, errors.VariableExistsError, "variable creation failed: variable 'x' already exists"),
        (("b", Vt.Binary), {"lower": 0.0}, errors.VariableCreationError,
         "variable creation failed: bounds cannot be set for variable of type Binary."),
        (("1b",), {}, errors.VariableNamesError,
         "variable creation failed: Variable names must start with an alphabetic character."),
        (("y",), {"lower": "a"}, TypeError, "argument 'lower': Expected float, None, or 'Unbounded'"),
        (("y",), {"vtype": 1}, TypeError, "argument 'vtype': 'int' object cannot be converted to 'Vtype'"),
    ],
)
def test_add_variable_refusals(m, args, kwargs, exc, msg):
    m.add_variable("x")
    with pytest.raises(exc) as info:
        m.add_variable(*args, **kwargs)
    assert str(info.value) == msg


def test_get_variable_missing(m):
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        m.get_variable("nope")


def test_variables_active_follows_the_objective_ids(m):
    a, b, c, d = (m.add_variable(n) for n in "abcd")
    m.objective = c + 2 * d
    m.substitute(a, b)  # frees the smallest id
    assert [v.name for v in m.variables()] == ["b", "c", "d"]
    assert [v.name for v in m.variables(active=True)] == ["c", "d"]
    assert [v.name for v in m.variables(active=False)] == ["b", "c", "d"]
    with pytest.raises(TypeError, match="argument 'active'"):
        m.variables(active=1)


def test_vtypes_and_num_variables(m):
    b = m.add_variable("b")
    m.add_variable("i", Vt.Integer)  # never used
    r = m.add_variable("r", Vt.Real)
    s = m.add_variable("s", Vt.Spin)
    m.objective = r + b
    m.add_constraint(s <= 1)
    assert m.vtypes() == [Vt.Binary, Vt.Real, Vt.Spin]
    assert m.num_variables == 3
    # a cancelled term still counts
    m.objective = r - r
    assert m.num_variables == 2 and m.vtypes() == [Vt.Real, Vt.Spin]


# ---------------------------------------------------------------------------
# Objective, sense and constraints


def test_set_sense_and_objective(m):
    x = m.add_variable("x")
    m.set_sense(Sense.Max)
    m.set_objective(2 * x)
    assert m.sense == Sense.Max and str(m.objective) == "2 * x"
    m.set_objective(x + 1, Sense.Min)
    assert m.sense == Sense.Min and str(m.objective) == "x + 1"
    m.set_objective(x + 0, sense=None)
    assert m.sense == Sense.Min
    with pytest.raises(TypeError, match="^argument 'sense': 'NoneType' object cannot be converted to 'Sense'$"):
        m.set_sense(None)
    with pytest.raises(TypeError, match="^argument 'expression': "):
        m.set_objective(3)
    assert m.sense is not m.sense  # a new object each time


def test_add_objective(m):
    x, y = m.add_variable("x"), m.add_variable("y")
    m.add_objective(x + 1)
    m.add_objective(2 * y)
    assert str(m.objective) == "x + 2 * y + 1"
    m.add_objective(m.objective)  # its own view: doubled
    assert str(m.objective) == "2 * x + 4 * y + 2"
    other = mv.Model()
    other.objective = 5 * other.add_variable("x")
    with pytest.raises(errors.VariablesFromDifferentEnvsError,
                       match="^operation on two variables from different environments is not supported$"):
        m.add_objective(other.objective)
    assert str(m.objective) == "2 * x + 4 * y + 2"
    n = mv.Model(env=m.environment)
    n.objective = 3 * y
    m.add_objective(n.objective)  # a view of another model
    assert str(m.objective) == "2 * x + 7 * y + 2"


def test_add_constraint_names(m):
    x, y = m.add_variable("x"), m.add_variable("y")
    m.add_constraint(x + y <= 1)
    m.add_constraint(x >= 0)
    c = x - y == 0
    m.add_constraint(c, "diff")
    assert c.name == "diff"
    assert keys(m) == ["c0", "c1", "diff"]
    assert m.num_constraints == 3
    assert str(m.constraints) == "c0: x + y <= 1\nc1: x >= 0\ndiff: x - y == 0"


def test_add_constraint_refusals(m):
    x = m.add_variable("x")
    m.add_constraint(x <= 1, "a")
    c = x >= 0
    with pytest.raises(errors.IllegalConstraintNameError,
                       match="^Illegal constraint name: constraint names cannot be empty strings$"):
        m.add_constraint(c, "")
    assert c.name is None and m.num_constraints == 1
    with pytest.raises(errors.DuplicateConstraintNameError, match="^duplicate constraint name used: a$"):
        m.add_constraint(c, "a")
    assert c.name == "a"  # the accepted name stays on the constraint
    assert m.num_constraints == 1
    with pytest.raises(TypeError, match="^argument 'constraint': "):
        m.add_constraint(x)


def test_deleting_settable_properties(m):
    for attr in ("name", "objective", "constraints", "_metadata"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(m, attr)
    with pytest.raises(AttributeError):
        m.sense = Sense.Max
    m.name = "renamed"
    assert m.name == "renamed"
    with pytest.raises(TypeError, match="^argument 'name': "):
        m.name = 1


# ---------------------------------------------------------------------------
# Live views


def test_objective_view_is_live(m):
    x, y = m.add_variable("x"), m.add_variable("y")
    view = m.objective
    view += x
    assert str(m.objective) == "x"
    m.objective += 2 * y
    assert str(view) == "x + 2 * y"
    m.set_objective(y - 1)
    assert str(view) == "y - 1"  # taken before the replacement
    m.objective = m.objective  # its own view
    assert str(m.objective) == "y - 1"
    copy = m.objective + 0
    copy += x
    assert str(m.objective) == "y - 1"
    del m
    gc.collect()
    view += x  # the view keeps the model alive
    assert str(view) == "x + y - 1"


def test_constraints_view_is_live_and_items_are_copies(m):
    x = m.add_variable("x")
    view = m.constraints
    m.add_constraint(x <= 1, "a")
    assert len(view) == 1
    view += (x >= 0, "b")
    assert m.num_constraints == 2
    item = m.constraints["a"]
    mv.Model(env=m.environment).add_constraint(item, "renamed")  # renames the item itself
    assert item.name == "renamed" and m.constraints["a"].name == "a"
    m.constraints = m.constraints  # its own view
    assert m.num_constraints == 2
    other = mv.ConstraintCollection()
    m.constraints = other
    assert m.num_constraints == 0 and len(view) == 0
    other += x <= 3
    assert m.num_constraints == 0  # the setter copied


# ---------------------------------------------------------------------------
# Substitution


def test_substitute_frees_the_target(m):
    x, y = m.add_variable("x", Vt.Integer), m.add_variable("y", Vt.Integer)
    m.objective = 2 * x * y
    m.add_constraint(x + y <= 3, "c")
    m.substitute(x, y + 1)
    assert str(m.objective) == "2 * y * y + 2 * y"
    assert str(m.constraints["c"]) == "2 * y + 1 <= 3"
    assert "x" not in m.environment
    z = m.add_variable("x")  # the name is free again
    assert z.name == "x"


def test_substitute_keeps_a_target_the_replacement_holds(m):
    x, y = m.add_variable("x"), m.add_variable("y")
    m.objective = 3 * x
    m.substitute(x, x + y)
    assert "x" in m.environment and str(m.objective) == "3 * x + 3 * y"
    m.substitute(y, x)  # a Variable replacement
    assert str(m.objective) == "6 * x" and "y" not in m.environment


def test_substitute_by_a_view(m):
    x, y = m.add_variable("x"), m.add_variable("y")
    m.objective = x + y
    m.substitute(x, m.objective)  # its own objective, copied before the change
    assert str(m.objective) == "x + 2 * y"


def test_failed_substitute_changes_nothing(m):
    x, y = m.add_variable("x"), m.add_variable("y")
    m.objective = x + 3 * y
    m.add_constraint(x >= 1, "a")
    other = mv.Model()
    z = other.add_variable("z")
    before = (str(m.objective), str(m.constraints), m.environment.num_variables)
    msg = "^operation on two variables from different environments is not supported$"
    with pytest.raises(errors.DifferentEnvsError, match=msg):
        m.substitute(x, 2 * z)  # a replacement of another environment
    assert (str(m.objective), str(m.constraints), m.environment.num_variables) == before
    assert "x" in m.environment
    with pytest.raises(errors.DifferentEnvsError, match=msg):
        m.substitute(z, y)  # a target of another environment
    assert (str(m.objective), str(m.constraints)) == before[:2]
    assert "z" in other.environment


def test_substitute_size_guard(m):
    r = m.add_variable("r", Vt.Real)
    a, b, c = (m.add_variable(n, Vt.Real) for n in "abc")
    m.objective = r ** 1000
    m.add_constraint(r + a <= 1, "k")
    before = (str(m), m.num_variables)
    with pytest.raises(MemoryError):
        m.substitute(r, a + b + c + 1)
    assert (str(m), m.num_variables) == before and "r" in m.environment
    m.substitute(a, b)  # the model stays usable
    assert str(m.constraints["k"]) == "r + b <= 1" and "a" not in m.environment


def test_specs_lists_with_a_lying_length():
    class Lying(list):
        def __len__(self):
            return sys.maxsize

    specs = mv.ModelSpecs(vtypes=Lying([Vt.Real]), constraints=Lying([CT.Equality]))
    assert specs.vtypes == [Vt.Real] and specs.constraints == [CT.Equality]


def _other_env_operands():
    with mv.Environment():
        x, y = mv.Variable("x"), mv.Variable("y")
    cc = mv.ConstraintCollection()
    cc.add_constraint(x <= 1, "o")
    return x, y, cc


def _iadd(view, value):
    view += value


@pytest.mark.parametrize(
    "store",
    [
        lambda m, x, y, cc: setattr(m, "objective", 3 * x + y),
        lambda m, x, y, cc: m.set_objective(3 * x + y, Sense.Max),
        lambda m, x, y, cc: m.add_objective(3 * x + y),
        lambda m, x, y, cc: m.add_constraint(x + y <= 1, "n"),
        lambda m, x, y, cc: m.add_constraint(x + y <= 1),
        lambda m, x, y, cc: setattr(m, "constraints", cc),
        lambda m, x, y, cc: m.constraints.add_constraint(x <= 1, "n"),
        lambda m, x, y, cc: _iadd(m.constraints, (x <= 1, "n")),
        lambda m, x, y, cc: m.constraints.__setitem__("k", x <= 1),
        lambda m, x, y, cc: _iadd(m.objective, 3 * x + y),
        lambda m, x, y, cc: m.objective.substitute(m.get_variable("a"), x),
    ],
    ids=["objective=", "set_objective", "add_objective", "add_constraint named", "add_constraint",
         "constraints=", "view add_constraint", "view +=", "view setitem", "objective view +=",
         "objective view substitute"],
)
def test_expressions_of_another_environment_never_enter_a_model(m, store):
    a, b = m.add_variable("a"), m.add_variable("b")
    m.objective = a + 2 * b
    m.add_constraint(a + b <= 1, "k")
    x, y, cc = _other_env_operands()
    before = (str(m), m.sense, m.num_variables)
    with pytest.raises((errors.VariablesFromDifferentEnvsError, errors.DifferentEnvsError),
                       match="^operation on two variables from different environments is not supported$"):
        store(m, x, y, cc)
    assert (str(m), m.sense, m.num_variables) == before
    # the model and its environment stay usable
    assert [v.name for v, _ in m.objective.linear_items()] == ["a", "b"]
    assert m.deep_clone().vtypes() == [Vt.Binary]
    assert str(mv.utils.quicksum([a, b])) == "a + b"


def test_refused_constraint_keeps_its_name(m):
    m.add_variable("a")
    x, _, _ = _other_env_operands()
    c = x <= 1
    name = c.name
    with pytest.raises(errors.VariablesFromDifferentEnvsError):
        m.add_constraint(c, "renamed")
    assert c.name == name and m.num_constraints == 0


def test_substitute_replacement_type_error(m):
    x = m.add_variable("x")
    with pytest.raises(TypeError) as info:
        m.substitute(x, "y")
    text = str(info.value)
    assert text.startswith("argument 'replacement': ")
    assert "Replacement" in text and "Expr" in text and "Var" in text
    with pytest.raises(TypeError) as expr_info:
        (1 * x).substitute(x, "y")
    assert str(expr_info.value) == text  # the same refusal as Expression.substitute


# ---------------------------------------------------------------------------
# Evaluation ranks the rows by the model's sense


@pytest.mark.parametrize("model_sense, solution_sense, best", [(Sense.Max, Sense.Min, 4), (Sense.Min, Sense.Max, 3)])
def test_evaluate_takes_the_model_sense(model_sense, solution_sense, best):
    m = mv.Model("m", model_sense)
    r = m.add_variable("r", Vt.Real, lower=-2, upper=5)
    m.add_variable("k", Vt.Integer, lower=0, upper=9)  # keeps equal rows apart
    m.set_objective(1 * r)
    # 7 and -3 break the bounds; 5 and 1 are tied twice among the feasible rows
    values = [2, 5, 7, 1, 5, -3, 1]
    rows = [{"r": v, "k": k} for k, v in enumerate(values)]
    s = mv.Solution.from_dicts(rows, env=m.environment, sense=solution_sense)
    e = m.evaluate(s)
    assert e.sense == model_sense and e.best_sample_idx == best
    assert s.sense == solution_sense and s.best_sample_idx is None


KNAPSACK = SmallModelSpec(
    Vt.Binary, Sense.Max, {0: 4, 1: 3, 2: 5, 3: 2}, constraints=[({0: 3, 1: 2, 2: 4, 3: 1}, 0, "<=", 6)]
)
# the LP text under the CQM translator has no spin variables
CQM_ROAD = [
    pytest.param(random_small_model(seed, Vt.Binary, sense, constrained, constant),
                 id=f"{sense}-{'constrained' if constrained else 'free'}-{'const' if constant else 'noconst'}-{seed}")
    for sense in (Sense.Max, Sense.Min)
    for constrained in (False, True)
    for constant in (False, True)
    for seed in (1, 2)
] + [pytest.param(KNAPSACK, id="knapsack")]


@pytest.mark.parametrize("spec", CQM_ROAD)
def test_cqm_road_best_row_is_the_optimum(spec):
    dimod = pytest.importorskip("dimod")
    from morvane._core.translator import CqmTranslator, DwaveTranslator

    m = spec.model()
    ss = dimod.ExactCQMSolver().sample_cqm(CqmTranslator.from_zeltik(m))
    e = m.evaluate(DwaveTranslator.to_zeltik(ss, env=m.environment))
    assert len(e) == 2 ** len(spec.linear)
    assert e.sense == spec.sense
    best = e.best()
    assert best.feasible and best.obj_value == spec.optimum()
    assert spec.at(best.sample.to_dict()) == (spec.optimum(), True)


# ---------------------------------------------------------------------------
# Terms left on a removed variable's slot


def model_with_stale_terms(objective, lhs=None):
    """Model m over binary x and integer y whose objective (and constraint c, when
    lhs is given) are built from x and y, then set after y was removed (id 1).
    An integer y keeps x * y * y a higher-order term."""
    m = mv.Model("m")
    x, y = m.add_variable("x"), m.add_variable("y", Vt.Integer)
    obj = objective(x, y)
    side = lhs(x, y) if lhs else None
    remove_variable(m.environment, y)
    m.set_objective(obj)
    if side is not None:
        m.add_constraint(side <= 1, "c")
    return m


def x_is_one(m):
    return mv.Solution.from_dict({"x": 1}, env=m.environment)


def translators():
    from morvane._core.translator import BqmTranslator, QuboTranslator

    return QuboTranslator, BqmTranslator


REMOVED_TERM_ROADS = {
    "QuboTranslator": (lambda m: translators()[0].from_zeltik(m), errors.ModelVtypeError, "model"),
    "BqmTranslator": (lambda m: translators()[1].from_zeltik(m), errors.ModelVtypeError, "model"),
    "Model.evaluate": (lambda m: m.evaluate(x_is_one(m)), errors.EvaluationError, "model"),
    "from_dict with a model": (lambda m: mv.Solution.from_dict({"x": 1}, model=m), errors.EvaluationError, "model"),
    "evaluate_sample": (lambda m: m.evaluate_sample(x_is_one(m).samples[0]), errors.EvaluationError, "model"),
    "Expression.evaluate": (lambda m: m.objective.evaluate(x_is_one(m)), errors.EvaluationError, "expression"),
}


@pytest.mark.parametrize("objective", [lambda x, y: 2 * x + 3 * y, lambda x, y: 2 * x + 3 * x * y],
                         ids=["linear", "quadratic"])
@pytest.mark.parametrize("road", REMOVED_TERM_ROADS)
def test_a_term_of_a_removed_variable_is_named(road, objective):
    if road == "BqmTranslator":
        pytest.importorskip("dimod")
    call, exc, holder = REMOVED_TERM_ROADS[road]
    m = model_with_stale_terms(objective)
    with pytest.raises(exc) as e:
        call(m)
    assert type(e.value) is exc
    assert str(e.value) == f"{holder} holds a term of a removed variable (id 1)"


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.evaluate(x_is_one(m)),
        lambda m: m.evaluate_sample(x_is_one(m).samples[0]),
        lambda m: m.violated_constraints(x_is_one(m).samples[0]),
    ],
    ids=["evaluate", "evaluate_sample", "violated_constraints"],
)
@pytest.mark.parametrize("lhs", [lambda x, y: x + y, lambda x, y: x * y, lambda x, y: x * y * y],
                         ids=["linear", "quadratic", "higher-order"])
def test_a_constraint_term_of_a_removed_variable_is_named(call, lhs):
    m = model_with_stale_terms(lambda x, y: 2 * x, lhs)
    with pytest.raises(errors.EvaluationError, match=r"^model holds a term of a removed variable \(id 1\)$"):
        call(m)
    m.constraints.remove("c")  # the model stays usable
    assert m.evaluate(x_is_one(m)).obj_values.tolist() == [2.0]


# zero terms on the removed slot: a cancelled linear term, product or cubic product
ZERO_MARKERS = {
    "linear": lambda x, y: 2 * x + y - y,
    "quadratic": lambda x, y: 2 * x + x * y - x * y,
    "higher-order": lambda x, y: 2 * x + x * y * y - x * y * y,
}


def change_sense_backwards(m):
    pm = tr.PassManager([tr.ChangeSensePass(Sense.Max)])
    ir = pm.run(m)
    back = pm.backwards(mv.Solution.from_dict({"x": 1}, model=ir.model), ir)
    return back.obj_values.tolist(), back.samples.tolist()


ZERO_MARKER_ROADS = {
    "Model.evaluate": (lambda m: m.evaluate(x_is_one(m)).obj_values.tolist(), [2.0]),
    "evaluate_sample": (lambda m: m.evaluate_sample(x_is_one(m).samples[0]).obj_value, 2.0),
    "Expression.evaluate": (lambda m: m.objective.evaluate(x_is_one(m)).tolist(), [2.0]),
    "ChangeSensePass backwards": (change_sense_backwards, ([2.0], [[1]])),
    "QuboTranslator": (lambda m: (lambda q: (q.variable_names, q.matrix.tolist(), q.offset))(
        translators()[0].from_zeltik(m)), (["x"], [[2.0]], 0.0)),
    "BqmTranslator": (lambda m: (lambda b: (dict(b.linear), dict(b.quadratic), b.offset))(
        translators()[1].from_zeltik(m)), ({"x": 2.0}, {}, 0.0)),
}


# the translators refuse a stored higher-order term, zero or not, before reading terms
ZERO_MARKER_CASES = [
    pytest.param(road, marker, id=f"{road}-{marker}")
    for road in ZERO_MARKER_ROADS
    for marker in ZERO_MARKERS
    if not (marker == "higher-order" and road.endswith("Translator"))
]


@pytest.mark.parametrize("road, marker", ZERO_MARKER_CASES)
def test_a_zero_term_on_a_removed_slot_is_no_term(road, marker):
    if road == "BqmTranslator":
        pytest.importorskip("dimod")
    call, expected = ZERO_MARKER_ROADS[road]
    m = model_with_stale_terms(ZERO_MARKERS[marker])
    assert call(m) == expected


def test_a_zero_constraint_term_on_a_removed_slot_is_no_term():
    m = model_with_stale_terms(lambda x, y: 2 * x, lambda x, y: x + y - y + x * y - x * y + x * y * y - x * y * y)
    best = m.evaluate(x_is_one(m)).best()
    assert best.constraints.tolist() == [True] and best.feasible
    assert len(m.violated_constraints(x_is_one(m).samples[0])) == 0


# ---------------------------------------------------------------------------
# Specs


def build_specs_model():
    m = mv.Model("s", Sense.Max)
    b, i = m.add_variable("b"), m.add_variable("i", Vt.Integer)
    m.objective = b * i + b
    return m, b, i


def test_get_specs_sets_every_field():
    m, b, i = build_specs_model()
    s = m.get_specs()
    assert s.sense == Sense.Max
    assert s.vtypes == [Vt.Binary, Vt.Integer]
    assert s.constraints == []
    assert (s.max_degree, s.max_constraint_degree, s.max_num_variables) == (2, 0, 2)
    m.add_constraint(b * i * i <= 1)
    m.add_constraint(b == 1)
    s = m.get_specs()
    assert s.constraints == [CT.Equality, CT.LessEqual]
    assert s.max_constraint_degree == 3
    assert str(s) == ("ModelSpecs(sense=Maximize, vtype=Binary | Integer, constraints=Equality | LessEqual, "
                      "max_degree=2, max_constraint_degree=3, max_num_variables=2)")


def make_model(kind):
    m = mv.Model()
    x = m.add_variable("x")
    m.objective = 1 * x
    if kind in ("le_ge", "le"):
        m.add_constraint(x <= 1)
    if kind == "le_ge":
        m.add_constraint(x >= 0)
    if kind == "eq":
        m.add_constraint(x == 1)
    return m


@pytest.mark.parametrize(
    "kind, required, expected",
    [
        ("none", mv.ModelSpecs(), True),
        ("none", mv.ModelSpecs(constraints=[]), True),
        ("none", mv.ModelSpecs(constraints=[CT.Unconstrained]), True),
        ("none", mv.ModelSpecs(constraints=[CT.Equality]), True),
        ("le_ge", mv.ModelSpecs(constraints=[CT.Inequality]), True),
        ("le_ge", mv.ModelSpecs(constraints=[CT.LessEqual]), False),
        ("le_ge", mv.ModelSpecs(constraints=[]), False),
        ("le_ge", mv.ModelSpecs(constraints=[CT.Unconstrained]), False),
        ("eq", mv.ModelSpecs(constraints=[CT.Inequality]), False),
        ("le", mv.ModelSpecs(sense=Sense.Min, vtypes=[Vt.Binary], max_degree=1), True),
        ("le", mv.ModelSpecs(sense=Sense.Max), False),
        ("le", mv.ModelSpecs(vtypes=[Vt.Spin]), False),
        ("le", mv.ModelSpecs(max_degree=0), False),
        ("le", mv.ModelSpecs(max_num_variables=1, max_constraint_degree=1), True),
    ],
)
def test_model_satisfies(kind, required, expected):
    assert make_model(kind).satisfies(required) is expected


def specs(**kw):
    return mv.ModelSpecs(**kw)


@pytest.mark.parametrize(
    "have, need, expected",
    [
        ({}, {}, True),
        ({"max_degree": 2}, {}, True),
        ({}, {"max_degree": 2}, False),
        ({"max_degree": 2}, {"max_degree": 3}, True),
        ({"max_degree": 3}, {"max_degree": 2}, False),
        ({"vtypes": [Vt.Binary]}, {"vtypes": [Vt.Binary, Vt.Spin]}, True),
        ({"vtypes": [Vt.Binary, Vt.Spin]}, {"vtypes": [Vt.Binary]}, False),
        ({"vtypes": []}, {"vtypes": []}, True),
        ({}, {"vtypes": []}, False),
        ({"constraints": [CT.Inequality]}, {"constraints": [CT.LessEqual, CT.GreaterEqual]}, False),
        ({"constraints": [CT.LessEqual, CT.GreaterEqual]}, {"constraints": [CT.Inequality]}, True),
        ({"sense": Sense.Min}, {"sense": Sense.Max}, False),
        ({}, {"sense": Sense.Min}, False),
        ({"sense": Sense.Min}, {"sense": Sense.Min}, True),
        ({"max_num_variables": 2**64 - 1}, {"max_num_variables": 2**64 - 1}, True),
    ],
)
def test_specs_satisfies_table(have, need, expected):
    assert specs(**have).satisfies(specs(**need)) is expected


def test_model_specs_construction_and_text():
    empty = mv.ModelSpecs()
    assert str(empty) == ("ModelSpecs(sense=None, vtype=None, constraints=None, max_degree=None, "
                          "max_constraint_degree=None, max_num_variables=None)")
    assert (empty.sense, empty.vtypes, empty.constraints, empty.max_degree) == (None, None, None, None)
    s = mv.ModelSpecs(sense=Sense.Max, vtypes=[Vt.Real, Vt.Binary], constraints=[CT.Inequality], max_degree=2)
    assert str(s) == ("ModelSpecs(sense=Maximize, vtype=Binary | Real, constraints=Inequality | LessEqual | "
                      "GreaterEqual, max_degree=2, max_constraint_degree=None, max_num_variables=None)")
    assert s.vtypes == [Vt.Binary, Vt.Real]
    assert s.constraints == [CT.Inequality, CT.LessEqual, CT.GreaterEqual]
    assert mv.ModelSpecs(vtypes=[]).vtypes == []
    assert ", vtype=, constraints=" in str(mv.ModelSpecs(vtypes=[]))
    assert mv.ModelSpecs(vtypes=(Vt.Binary,)).vtypes == [Vt.Binary]
    assert mv.ModelSpecs(max_degree=True).max_degree == 1
    assert mv.ModelSpecs() != mv.ModelSpecs()
    assert s == s

    class Sub(mv.ModelSpecs):
        pass

    assert type(Sub(max_degree=1)) is Sub


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        ({"vtypes": "Binary"}, TypeError, "^argument 'vtypes': Can't extract `str` to `Vec`$"),
        ({"vtypes": ["Binary"]}, TypeError, "^argument 'vtypes': 'str' object cannot be converted to 'Vtype'$"),
        ({"vtypes": 3}, TypeError, "^argument 'vtypes': 'int' object cannot be converted to 'Sequence'$"),
        ({"vtypes": {1}}, TypeError, "^argument 'vtypes': 'set' object cannot be converted to 'Sequence'$"),
        ({"constraints": [Vt.Binary]}, TypeError,
         "^argument 'constraints': 'Vtype' object cannot be converted to 'ConstraintType'$"),
        ({"sense": 1}, TypeError, "^argument 'sense': 'int' object cannot be converted to 'Sense'$"),
        ({"max_degree": 2.0}, TypeError, "^argument 'max_degree': "),
        ({"max_degree": -1}, OverflowError, None),
        ({"max_num_variables": 2**64}, OverflowError, None),
    ],
)
def test_model_specs_argument_errors(kwargs, exc, msg):
    with pytest.raises(exc) as info:
        mv.ModelSpecs(**kwargs)
    if msg:
        assert re.search(msg, str(info.value))
    else:
        assert "argument" not in str(info.value)


def test_satisfies_argument_errors(m):
    with pytest.raises(TypeError, match="^argument 'specs': 'int' object cannot be converted to 'ModelSpecs'$"):
        m.satisfies(1)
    with pytest.raises(TypeError, match="^argument 'other': 'int' object cannot be converted to 'ModelSpecs'$"):
        mv.ModelSpecs().satisfies(1)


# ---------------------------------------------------------------------------
# Sense and ConstraintType


@pytest.mark.parametrize(
    "value, name, text, number, rep",
    [
        (Sense.Min, "Min", "Minimize", 0, "Sense.Min"),
        (Sense.Max, "Max", "Maximize", 1, "Sense.Max"),
        (CT.Unconstrained, "Unconstrained", "Unconstrained", 0, "ConstraintType.Unconstrained"),
        (CT.Equality, "Equality", "Equality", 1, "ConstraintType.Equality"),
        (CT.Inequality, "Inequality", "Inequality", 2, "ConstraintType.Inequality"),
        (CT.LessEqual, "LessEqual", "LessEqual", 3, "ConstraintType.LessEqual"),
        (CT.GreaterEqual, "GreaterEqual", "GreaterEqual", 4, "ConstraintType.GreaterEqual"),
    ],
)
def test_enumeration_members(value, name, text, number, rep):
    assert value.name == name and value.value == text
    assert int(value) == number
    assert repr(value) == rep and str(value) == rep
    assert value == number and not (value != number)
    assert value is getattr(type(value), name)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (Sense.Max, 1, True),
        (Sense.Max, True, True),
        (Sense.Min, 0.0, False),
        (Sense.Min, "Min", False),
        (Sense.Min, 2**70, False),
        (Sense.Min, Sense.Max, False),
        (CT.Equality, Sense.Max, False),
        (CT.Equality, 1.0, False),
        (CT.Equality, True, True),
        (CT.Equality, CT.Equality, True),
    ],
)
def test_enumeration_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_enumeration_class_rules():
    for cls in (Sense, CT):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for v in (Sense.Min, CT.Equality):
        with pytest.raises(TypeError):
            hash(v)
        with pytest.raises(TypeError):
            v < v
        with pytest.raises(TypeError):
            [1, 2][v]
    assert mv.Model().sense == Sense.Min and mv.Model().sense is not Sense.Min
    assert Sense.__doc__.startswith("Enumeration of optimization senses supported by the optimization system.")


# ---------------------------------------------------------------------------
# Metadata


def test_metadata_mapping():
    md = mv.ModelMetadata()
    assert len(md) == 0 and not md and str(md) == "{}" and repr(md) == "{}"
    value = [1, 2]
    md["a"] = value
    md.set_item("b", "x")
    assert len(md) == 2 and "a" in md and "z" not in md
    assert md["a"] is value and md.get_item("a") is value
    assert md["missing"] is None and md.get_item("missing") is None
    d = md.to_dict()
    assert d == {"a": [1, 2], "b": "x"} and d["a"] is value
    d["c"] = 1
    assert "c" not in md
    md["a"] = 5  # replaced in place
    assert md["a"] == 5 and len(md) == 2
    del md["a"]
    md.del_item("b")
    del md["missing"]
    md.del_item("missing")
    assert len(md) == 0
    md["n"] = None
    assert "n" in md and md["n"] is None


def test_metadata_text():
    md = mv.ModelMetadata()
    md["a"] = 1
    md["b"] = "x"
    assert str(md) in ("{'a': '1', 'b': 'x'}", "{'b': 'x', 'a': '1'}")
    long = mv.ModelMetadata()
    long["k"] = "v" * 80
    assert str(long) == "{\n  'k': '" + "v" * 80 + "'}"
    two = mv.ModelMetadata()
    two["a"] = "x" * 60
    two["b"] = "y" * 20
    assert str(two) == "{'a': '" + "x" * 60 + "',\n  'b': '" + "y" * 20 + "'}"
    # an entry that ends exactly at column 80 stays on its line
    fits = mv.ModelMetadata()
    fits["k"] = "v" * 72  # 1 + 79 bytes
    assert str(fits) == "{'k': '" + "v" * 72 + "'}"


@pytest.mark.refcycle  # each store holds itself
def test_metadata_text_of_a_store_holding_itself(m):
    md = mv.ModelMetadata()
    md["a"] = md
    md["b"] = md
    assert str(md) == repr(md) == "{'a': '...', 'b': '...'}"
    first, second = m._metadata, m._metadata  # two handles of one store
    first["self"] = second
    first["l"] = [second, 1]
    assert str(first) == "{'self': '...', 'l': '[..., 1]'}"
    outer = mv.ModelMetadata()
    outer["m"] = first  # another store renders it in full
    assert str(outer) == "{'m': '" + str(first) + "'}"


@pytest.mark.parametrize("op", ["set", "get", "in", "del", "get_item"])
def test_metadata_key_must_be_str(op):
    md = mv.ModelMetadata()
    with pytest.raises(TypeError, match="argument 'key'"):
        if op == "set":
            md[1] = 2
        elif op == "get":
            md[1]
        elif op == "in":
            1 in md
        elif op == "del":
            del md[1]
        else:
            md.get_item(1)


def test_metadata_class_rules():
    md = mv.ModelMetadata()
    with pytest.raises(TypeError):
        mv.ModelMetadata(1)
    with pytest.raises(TypeError):
        list(md)
    assert md != mv.ModelMetadata() and md == md

    class Sub(mv.ModelMetadata):
        pass

    assert type(Sub()) is Sub


def test_metadata_shared_with_the_model(m):
    a, b = m._metadata, m._metadata
    assert a is not b and a != b
    a["x"] = 1
    assert b["x"] == 1
    other = mv.ModelMetadata()
    m._metadata = other
    other["y"] = 2
    assert m._metadata["y"] == 2 and "x" not in m._metadata
    with pytest.raises(TypeError, match="argument '_metadata'"):
        m._metadata = {}
    assert len(m.deep_clone()._metadata) == 0


@pytest.mark.refcycle  # the value classes close over the store
def test_metadata_value_code_may_use_the_store(monkeypatch):
    md = mv.ModelMetadata()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    class Reader:
        def __str__(self):
            return "n=%d" % len(md)

    class Unprintable:
        def __str__(self):
            raise ValueError("no")

    class Finalizer:
        def __del__(self):
            md["released"] = True

    md["r"] = Reader()
    md["f"] = Finalizer()
    assert "'r': 'n=2'" in str(md)
    md["f"] = 0  # the old value's finalizer writes into the same store
    assert md["released"] is True
    md["u"] = Unprintable()
    assert "'u': '<unprintable Unprintable object>'" in str(md)
    assert len(unraisable) == 1 and isinstance(unraisable[0].exc_value, ValueError)
    md["g"] = Finalizer()
    del md["released"]
    del md["g"]  # the removed value's finalizer writes into the same store
    assert md["released"] is True and "g" not in md
    md.set_item("h", Finalizer())
    md.del_item("released")
    md.del_item("h")
    assert md["released"] is True
    assert len(unraisable) == 1  # no finalizer found the store locked
    md["x"] = 1  # still usable
    assert md["x"] == 1


# ---------------------------------------------------------------------------
# Copies and equality


@pytest.mark.refcycle  # the value classes close over the store
def test_metadata_str_may_write_through_another_handle(m):
    first, second = m._metadata, m._metadata

    class Writer:
        def __str__(self):
            second["seen"] = "yes"  # the same store, while the first handle renders it
            return "w"

    first["w"] = Writer()
    assert str(first) == "{'w': 'w'}"
    assert first["seen"] == "yes" and len(m._metadata) == 2


def test_deep_clone_shares_nothing(m):
    x = m.add_variable("x", Vt.Integer, lower=-1, upper=4)
    y = m.add_variable("y")
    m.objective = x * y + 2 * x
    m.add_constraint(x <= 3, "a")
    m.add_constraint(y == 1)
    m._metadata["k"] = 1
    c = m.deep_clone()
    assert c.equal_contents(m) and not (c == m)
    assert str(c) == str(m)
    assert len(c._metadata) == 0
    assert keys(c) == ["a", "c1"]
    c.add_variable("z")
    c.objective += c.get_variable("x")
    assert "z" not in m.environment and str(m.objective) == "x * y + 2 * x"
    assert not c.equal_contents(m)


def test_equality_and_contents():
    env = mv.Environment()
    a = mv.Model("m", Sense.Min, env)
    b = mv.Model("m", Sense.Max, env)
    x = a.add_variable("x")
    a.objective = 1 * x
    b.objective = 1 * x
    assert a == b and not (a != b)
    assert not a.equal_contents(b)
    b.set_sense(Sense.Min)
    assert a.equal_contents(b)
    b.name = "other"
    assert a != b and not a.equal_contents(b)
    assert a == a and a.equal_contents(a)
    assert not (a == 3) and a != 3
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError, match="^argument 'other': 'int' object cannot be converted to 'Model'$"):
        a.equal_contents(3)
    c = mv.Model("m", env=env)
    c.objective = 1 * x
    c.add_constraint(x <= 1)
    assert a != c
    a.add_constraint(x <= 1)
    assert a == c


# ---------------------------------------------------------------------------
# Model text


def test_model_text_with_every_kind_of_term_and_constraint():
    m = mv.Model("demo", Sense.Max)
    b = m.add_variable("b")
    s = m.add_variable("s", Vt.Spin)
    i = m.add_variable("i", Vt.Integer, upper=10)
    r = m.add_variable("r", Vt.Real, lower=-1.5, upper=mv.Unbounded)
    u = m.add_variable("u", Vt.Integer, lower=mv.Unbounded, upper=mv.Unbounded)
    t = m.add_variable("t", Vt.Real, lower=mv.Unbounded, upper=4)
    m.objective = 2 * b * s * i - 3 * i * r + b - s + 2.5 * r - 4
    m.add_constraint(b + s == 1, "ones")
    m.add_constraint(i + r + u + t <= 8.5, "cap")
    m.add_constraint(i * r >= -2)
    assert str(m) == (
        "Model: demo\n"
        "Maximize\n"
        "  2 * b * s * i - 3 * i * r + b - s + 2.5 * r - 4\n"
        "Subject To\n"
        "  ones: b + s == 1\n"
        "  cap: i + r + u + t <= 8.5\n"
        "  c2: i * r >= -2\n"
        "Bounds\n"
        "  0 <= i <= 10\n"
        "  -1.5 <= r\n"
        "  u unbounded\n"
        "  t <= 4\n"
        "Binary\n"
        "  b\n"
        "Spin\n"
        "  s\n"
        "Integer\n"
        "  i u\n"
        "Real\n"
        "  r t"
    )


def test_empty_model_text():
    assert str(mv.Model()) == "Model: unnamed\nMinimize\n  "


def keys(model):
    return [k for k, _ in model.constraints.items()]


def test_model_text_wrapping():
    m = mv.Model("n" * 75)
    xs = [m.add_variable("variable_%02d" % k) for k in range(12)]
    m.objective = mv.utils.quicksum((k + 2) * x for k, x in enumerate(xs))
    m.add_constraint(mv.utils.quicksum(xs[:5]) + 12345.5 * xs[5] <= 1000000, "long_constraint_name")
    text = str(m)
    assert text == (
        "\n"
        "Model: " + "n" * 75 + "\n"
        "Minimize\n"
        "  2 * variable_00 + 3 * variable_01 + 4 * variable_02 + 5 * variable_03 \n"
        "  + 6 * variable_04 + 7 * variable_05 + 8 * variable_06 + 9 * variable_07 \n"
        "  + 10 * variable_08 + 11 * variable_09 + 12 * variable_10 + 13 * variable_11\n"
        "Subject To\n"
        "  long_constraint_name: variable_00 + variable_01 + variable_02 + variable_03 \n"
        "    + variable_04 + 12345.5 * variable_05 <= 1000000\n"
        "Binary\n"
        "  variable_00 variable_01 variable_02 variable_03 variable_04 variable_05 \n"
        "  variable_06 variable_07 variable_08 variable_09 variable_10 variable_11"
    )
    for line in text.split("\n"):
        assert len(line) <= 80 or line.startswith("Model: ")


def test_comparator_moves_to_the_next_line():
    m = mv.Model()
    xs = [m.add_variable("x%02d" % k) for k in range(11)]
    m.add_constraint(mv.utils.quicksum(xs) <= 1, "abcdefghijk")  # the left side ends at column 78
    section = str(m).split("Subject To\n")[1].split("\nBinary")[0]
    assert section == ("  abcdefghijk: x00 + x01 + x02 + x03 + x04 + x05 + x06 + x07 + x08 + x09 + x10 \n"
                       "    <= 1")


def test_model_text_wraps_bounds_and_a_comparator_at_the_margin():
    m = mv.Model("w")
    u, r, t, v = "u" * 75, "r" * 70, "t" * 74, "v" * 75
    m.add_variable(u, Vt.Integer, lower=mv.Unbounded, upper=mv.Unbounded)
    m.add_variable(r, Vt.Real, lower=-1.5, upper=2)
    m.add_variable(t, Vt.Integer, lower=mv.Unbounded, upper=7)
    m.add_constraint(1 * m.add_variable(v) <= 1, "c")  # the left side ends at column 80
    assert str(m) == (
        "Model: w\n"
        "Minimize\n"
        "  \n"
        "Subject To\n"
        "  c: " + v + "\n"
        "    <= 1\n"
        "Bounds\n"
        "  " + u + " \n"
        "  unbounded\n"
        "  -1.5 <= " + r + "\n"
        "  <= 2\n"
        "  " + t + " <= \n"
        "  7\n"
        "Binary\n"
        "  " + v + "\n"
        "Integer\n"
        "  " + u + " \n"
        "  " + t + "\n"
        "Real\n"
        "  " + r
    )


# ---------------------------------------------------------------------------
# Member lists: text signatures and docs


@pytest.mark.parametrize(
    "cls, member, signature",
    [
        (mv.Model, "add_variable", "($self, name, vtype=None, lower=..., upper=...)"),
        (mv.Model, "add_variable_with_fallback", "($self, name, vtype=None, lower=..., upper=...)"),
        (mv.Model, "get_variable", "($self, name)"),
        (mv.Model, "variables", "($self, active=None)"),
        (mv.Model, "vtypes", "($self)"),
        (mv.Model, "set_sense", "($self, sense)"),
        (mv.Model, "set_objective", "($self, expression, sense=None)"),
        (mv.Model, "add_objective", "($self, expression)"),
        (mv.Model, "add_constraint", "($self, constraint, name=None)"),
        (mv.Model, "substitute", "($self, target, replacement)"),
        (mv.Model, "get_specs", "($self)"),
        (mv.Model, "satisfies", "($self, specs)"),
        (mv.Model, "equal_contents", "($self, other)"),
        (mv.Model, "deep_clone", "($self)"),
        (mv.ModelSpecs, "satisfies", "($self, other)"),
        (mv.ModelMetadata, "get_item", "($self, key)"),
        (mv.ModelMetadata, "set_item", "($self, key, value)"),
        (mv.ModelMetadata, "del_item", "($self, key)"),
        (mv.ModelMetadata, "to_dict", "($self)"),
    ],
)
def test_method_text_signatures(cls, member, signature):
    assert getattr(cls, member).__text_signature__ == signature


def test_member_docs():
    without_doc = [mv.Model.get_specs, mv.Model.satisfies, mv.Model.equal_contents, mv.Model.deep_clone,
                   mv.ModelSpecs.satisfies]
    assert [f.__doc__ for f in without_doc] == [None] * len(without_doc)
    props = {
        "name": "Return the name of the model.",
        "sense": "Get the sense of the model",
        "objective": "Get the objective expression of the model.",
        "constraints": "Access the set of constraints associated with the model.",
        "num_variables": "Return the number of variables defined in the model.",
        "num_constraints": "Return the number of constraints defined in the model.",
        "environment": "Get the environment in which this model is defined.",
        "_metadata": None,
    }
    assert {k: mv.Model.__dict__[k].__doc__ for k in props} == props
    spec_props = ["sense", "vtypes", "constraints", "max_degree", "max_constraint_degree", "max_num_variables"]
    assert [mv.ModelSpecs.__dict__[k].__doc__ for k in spec_props] == [None] * 6
    assert mv.Model.__text_signature__ == "(name=None, sense=None, env=None)"
    assert mv.Model.__doc__.startswith("A symbolic optimization model consisting of an objective and constraints.\n")
    assert mv.Sense.__doc__ == (
        "Enumeration of optimization senses supported by the optimization system.\n\n"
        "This enum defines the type of optimization used for a model. The type influences\n"
        "the domain and behavior of the model during optimization."
    )
    assert mv.ConstraintType.__doc__ is None


# ---------------------------------------------------------------------------
# Content equality over a recorded table of model pairs

CONTENTS = json.loads(contents_cases.FIXTURE.read_text())


@pytest.mark.parametrize("row", CONTENTS["equality"], ids=lambda r: f"{r['seed']}-{r['change']}")
def test_content_equalities_match_the_recorded_table(row):
    assert contents_cases.answers(*contents_cases.pair(row["seed"], row["change"])) == row["answers"]


def test_content_equality_argument_errors():
    m = mv.Model()
    with pytest.raises(TypeError, match="^argument 'other': 'int' object cannot be converted to 'Model'$"):
        m.equal_contents(5)
    with pytest.raises(TypeError, match="^argument 'other': 'int' object cannot be converted to 'ConstraintCollection'$"):
        m.constraints.equal_contents(5)


def test_vtypes_and_specs_match_the_recorded_table():
    models = [contents_cases.mixed_vtype_model(seed) for seed in range(40)]
    models += [contents_cases.build(seed, c) for seed in range(2) for c in contents_cases.CHANGES]
    got = [[[str(v) for v in m.vtypes()], str(m.get_specs()), m.num_variables] for m in models]
    assert got == CONTENTS["specs"]


@pytest.mark.parametrize("seed", range(len(CONTENTS["keys"])))
def test_constraint_keys_match_the_recorded_sequences(seed):
    assert contents_cases.key_sequence(seed) == CONTENTS["keys"][seed]


def test_keys_after_removals_and_unnamed_adds_match_the_record():
    assert contents_cases.churn_keys() == CONTENTS["churn"]


def test_substitution_steps_match_the_recorded_fixture():
    # one variable after another, on sides in forms a rebuild changes: images and errors as recorded
    import os

    import substitute_cases

    with open(os.path.join(os.path.dirname(__file__), "substitute_fixture.json")) as f:
        want = json.load(f)
    got = substitute_cases.outcomes()
    assert got.keys() == want.keys()
    wrong = {k: (got[k], want[k]) for k in want if got[k] != want[k]}
    assert not wrong, f"{len(wrong)} differ, e.g. {list(wrong.items())[:5]}"
