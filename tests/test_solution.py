import math
import pickle

import numpy as np
import pytest

import morvane as mv
from morvane import errors

Vt = mv.Vtype


def remove_variable(env, var):
    """Removes var from env (a substitution by a constant in a model of its own)."""
    mv.Model(env=env).substitute(var, mv.Expression.const(0.0, env))
Sense = mv.Sense


@pytest.fixture
def env():
    return mv.Environment()


@pytest.fixture
def model():
    m = mv.Model("m")
    x = m.add_variable("x")
    y = m.add_variable("y")
    i = m.add_variable("i", Vt.Integer, -2, 3)
    m.set_objective(2 * x + 3 * y - x * y + i)
    m.add_constraint(x + y <= 1, "cap")
    m.add_constraint(i >= 0, "pos")
    return m


def solution_of(model, rows, **kw):
    return mv.Solution.from_dicts([dict(zip(["x", "y", "i"], r)) for r in rows], model=model, **kw)


# ---------------------------------------------------------------------------
# Builders


def test_from_dict_columns_values_and_evaluation(model):
    x = model.get_variable("x")
    s = mv.Solution.from_dict({"y": 1, x: 1.0, "i": 2.9}, model=model, counts=4)
    assert s.variable_names == ["x", "y", "i"]
    assert s.samples.tolist() == [[1, 1, 2]]
    assert s.counts.tolist() == [4] and s.counts.dtype == np.uint64
    assert s.obj_values.tolist() == [2 + 3 - 1 + 2]
    assert s.best_sample_idx is None  # x + y <= 1 violated
    assert s.sense == Sense.Min
    assert s[0].constraints.tolist() == [False, True]
    assert s[0].variable_bounds.tolist() == [True, True, True]
    assert s[0].feasible is False


def test_from_dict_name_then_variable_takes_the_later_value(env):
    x = mv.Variable("x", env=env)
    s = mv.Solution.from_dict({"x": 1, x: 0}, env=env, energy=-1.5)
    assert s.samples.tolist() == [[0]]
    assert s.raw_energies.tolist() == [-1.5]
    # a Variable of another environment names the variable of that name here
    other_x = mv.Variable("x", env=mv.Environment())
    assert mv.Solution.from_dict({other_x: 1}, env=env).samples.tolist() == [[1]]


@pytest.mark.parametrize(
    "data, exc, msg",
    [
        ({"x": 1}, errors.SampleIncorrectLengthError,
         "sample length is different from the number of variables in the environment"),
        ({"x": 1, "y": 0, "z": 1}, errors.SampleUnexpectedVariableError, "found unexpected variable in sample: 'z'"),
        ({"x": 2, "y": 0}, errors.SampleIncompatibleVtypeError,
         "sample contains variable assignments incompatible with the model's variable types."),
        ({"x": float("nan"), "y": 0}, errors.SampleIncompatibleVtypeError,
         "sample contains variable assignments incompatible with the model's variable types."),
        ({1: 1}, TypeError, "keys have to be 'str' or 'Variable'"),
        ([1], TypeError, "argument 'data'"),
    ],
)
def test_from_dict_errors(env, data, exc, msg):
    mv.Variable("x", env=env)
    mv.Variable("y", Vt.Spin, env=env)
    with pytest.raises(exc) as e:
        mv.Solution.from_dict(data, env=env)
    assert msg in str(e.value)
    assert issubclass(errors.SampleIncorrectLengthError, errors.SolutionTranslationError)


def test_builder_argument_rules(model, env):
    with pytest.raises(ValueError, match="^either `env` or `model` has to be `None`$"):
        mv.Solution.from_dict({}, env=env, model=model)
    with pytest.raises(ValueError, match="^either `sense` or `model` has to be `None`$"):
        mv.Solution.from_dict({}, model=model, sense=Sense.Max)
    with pytest.raises(errors.NoActiveEnvironmentFoundError, match="^no active environment found.$"):
        mv.Solution.from_dict({})
    with pytest.raises(OverflowError):
        mv.Solution.from_dict({}, env=env, counts=-1)
    with env:
        s = mv.Solution.from_dict({}, sense=Sense.Max)
    assert len(s) == 1 and s.variable_names == [] and s.sense == Sense.Max
    x = mv.Variable("x", env=env)
    remove_variable(env, x)
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        mv.Solution.from_dict({x: 1}, env=mv.Environment())


def test_from_dicts_merges_equal_rows(env):
    mv.Variable("x", Vt.Integer, env=env)
    s = mv.Solution.from_dicts([{"x": 1}, {"x": 1.0}, {"x": 0.2}, {"x": 0.7}], env=env, counts=[2, 3, 1, 1],
                               energies=[0.5, 9.0, 1.0, 2.0])
    assert s.counts.tolist() == [5, 1, 1]
    assert s.raw_energies.tolist() == [0.5, 1.0, 2.0]
    assert s.samples.tolist() == [[1], [0], [0]]
    with pytest.raises(ValueError, match="^the number of samples and the number of counts do not match: "
                                         "num samples is '2', num counts is '1'$"):
        mv.Solution.from_dicts([{"x": 1}, {"x": 2}], env=env, counts=[1])
    with pytest.raises(RuntimeError, match="^empty data passed.$"):
        mv.Solution.from_dicts([], env=env)
    with pytest.raises(ValueError) as e:
        mv.Solution.from_dicts([{"x": 1}, {"x": 2}, {"x": 3}], env=env, energies=[1.0, 2.0])
    assert "2" in str(e.value)
    assert len(mv.Solution.from_dicts([{"x": 1}, {"x": 2}, {"x": 1}], env=env, energies=[1.0, 2.0])) == 2


def test_from_counts(env):
    mv.Variable("x0", env=env)
    mv.Variable("x1", env=env)
    s = mv.Solution.from_counts({"10": 3, "01": 1}, env=env)
    assert s.samples.tolist() == [[0, 1], [1, 0]]
    assert s.counts.tolist() == [3, 1]
    assert mv.Solution.from_counts({"10": 3}, env=env, bit_order="LTR").samples.tolist() == [[1, 0]]
    spins = mv.Environment()
    mv.Variable("s0", Vt.Spin, env=spins)
    mv.Variable("s1", Vt.Spin, env=spins)
    mv.Variable("i", Vt.Integer, env=spins)
    assert mv.Solution.from_counts({"10": 1}, env=spins, var_order=["s0", "s1"]).samples.tolist() == [[1, -1]]
    with pytest.raises(ValueError, match="^environment contains non-binary or non-spin variables.$"):
        mv.Solution.from_counts({}, env=spins)
    with pytest.raises(ValueError, match="^`bit_order` must be 'RTL' or 'LTR'.$"):
        mv.Solution.from_counts({}, env=env, bit_order="rtl")
    with pytest.raises(TypeError, match="bit_order"):
        mv.Solution.from_counts({}, env=env, bit_order=None)
    with pytest.raises(ValueError, match="^unexpected char in bitstring.$"):
        mv.Solution.from_counts({"12": 1}, env=env)
    with pytest.raises(errors.SampleIncorrectLengthError):
        mv.Solution.from_counts({"1": 1}, env=env)
    with pytest.raises(OverflowError):
        mv.Solution.from_counts({"10": -1}, env=env)
    with pytest.raises(TypeError, match="argument 'data'"):
        mv.Solution.from_counts({1: 1}, env=env)
    m = mv.Model(env=env)
    m.set_objective(env.get_variable("x0") + 2 * env.get_variable("x1"))
    evaluated = mv.Solution.from_counts({"10": 3, "01": 1}, model=m)
    assert evaluated.obj_values.tolist() == [2.0, 1.0] and evaluated.best_sample_idx == 1
    with pytest.raises(errors.EvaluationError, match="missing variables in solution present in model: 'x1'"):
        mv.Solution.from_counts({"1": 1}, model=m, var_order=["x0"])
    empty = mv.Solution.from_counts({}, env=env, energies=[1.0, 2.0])
    assert len(empty) == 0 and empty.raw_energies.tolist() == [1.0, 2.0]


def test_build_from_columns():
    s = mv.Solution._build([Vt.Binary, Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real, Vt.Binary],
                           binary_cols=[[1, 0, 1], [0, 0, 1], [1, 1, 1]], spin_cols=[[1, -1, 1]],
                           int_cols=[[7, 8, 9]], real_cols=[np.array([0.5, 1.5, 2.5])],
                           obj_values=[1.0], feasible=[True, True, True])
    assert s.variable_names == ["b0", "b1", "s0", "i0", "r0", "b2"]
    assert s.samples.tolist()[1] == [0, 0, -1, 8, 1.5, 1]
    assert s.counts.tolist() == [1, 1, 1]
    assert s.best_sample_idx is None and s.obj_values.tolist() == [1.0]
    named = mv.Solution._build([Vt.Real], variable_names=["r"], real_cols=[[1.0]], sense=Sense.Max, counts=[4])
    assert named.variable_names == ["r"] and named.sense == Sense.Max and named.counts.tolist() == [4]


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        (dict(component_types=[Vt.Binary, Vt.Binary], binary_cols=[[1]]), RuntimeError, "the len is 1 but the index is 1"),
        (dict(component_types=[Vt.Real], variable_names=["a", "b"], real_cols=[[1.0]]), RuntimeError,
         "length of variable names and length of component types do not match, is: '2', actual: '1'"),
        (dict(component_types=[Vt.Real, Vt.Real], real_cols=[[1.0], []]), RuntimeError,
         "The number of samples does not match for column 1"),
        (dict(component_types=[Vt.Real], real_cols=[[1.0]], counts=[1, 2]), RuntimeError,
         "counts does not match the number of samples given."),
        (dict(component_types=[Vt.Binary], binary_cols=[[7]]), errors.SampleColCreationError,
         "error when creating sample column"),
        (dict(component_types=[Vt.Spin], spin_cols=[[0]]), errors.SampleColCreationError,
         "error when creating sample column"),
        (dict(component_types=[Vt.Binary], binary_cols=[[256]]), OverflowError, ""),
        (dict(component_types=[Vt.Real], real_cols=[[1.0]], counts=[-1]), ValueError,
         "Expected a non-negative number, received: -1"),
        (dict(component_types="b"), TypeError, "component_types"),
    ],
)
def test_build_errors(kwargs, exc, msg):
    with pytest.raises(exc) as e:
        mv.Solution._build(**kwargs)
    assert msg in str(e.value)


# ---------------------------------------------------------------------------
# The class: properties, setters, slots


def test_no_constructor_and_no_hash(model):
    with pytest.raises(TypeError):
        mv.Solution()
    s = solution_of(model, [(0, 1, 1)])
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        s < s


def test_array_getters_are_copies(model):
    s = solution_of(model, [(0, 1, 1), (1, 0, 2)])
    c = s.counts
    c[0] = 99
    o = s.obj_values
    assert o.dtype == np.float64 and o.ndim == 1
    o[0] = 99.0
    assert s.counts.tolist() == [1, 1]
    assert s.obj_values.tolist() == [4.0, 4.0]
    names = s.variable_names
    names.append("z")
    assert s.variable_names == ["x", "y", "i"]


def test_float_setters(model):
    s = solution_of(model, [(0, 1, 1), (1, 0, 2)])
    s.obj_values = np.array([7.0, 8.0, 9.0])
    assert s.obj_values.tolist() == [7.0, 8.0, 9.0]
    s.raw_energies = np.array([], dtype=np.float64)
    assert s.raw_energies.tolist() == []
    s.obj_values = None
    assert s.obj_values is None
    arr = np.asfortranarray(np.array([1.0, 2.0]))
    s.raw_energies = arr
    arr[0] = 5.0
    assert s.raw_energies.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("value", [np.array([1, 2]), np.zeros((2, 2)), [1.0, 2.0], 1.0])
def test_float_setter_refuses_other_arrays(model, value):
    s = solution_of(model, [(0, 1, 1)])
    with pytest.raises(TypeError, match="argument 'input'"):
        s.obj_values = value
    assert s.obj_values.tolist() == [4.0]


def test_float_setter_non_contiguous_and_delete(model):
    s = solution_of(model, [(0, 1, 1)])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        s.obj_values = np.arange(6.0)[::2]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.raw_energies
    with pytest.raises(AttributeError):
        s.counts = np.array([1], dtype=np.uint64)


def test_runtime_property(model):
    s = solution_of(model, [(0, 1, 1)])
    assert s.runtime is None
    t = mv.Timer.start().stop()
    s.runtime = t
    r = s.runtime
    assert r == t and r is not t
    r.add_qpu(1.0)
    assert s.runtime.qpu is None
    s.runtime = r
    assert s.runtime.qpu == 1.0
    with pytest.raises(TypeError, match="argument 'timing'"):
        s.runtime = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.runtime


@pytest.mark.parametrize(
    "key, exc, msg",
    [
        (-1, ValueError, "Expected a non-negative number, received: -1"),
        (2, IndexError, "Index 2 out of bounds"),
        ("0", TypeError, "unsupported type for indexing"),
        (1.0, TypeError, "unsupported type for indexing"),
        (slice(0, 2), TypeError, "unsupported type for indexing"),
        (2**64, TypeError, "unsupported type for indexing"),
    ],
)
def test_getitem_errors(model, key, exc, msg):
    s = solution_of(model, [(0, 1, 1), (1, 0, 2)])
    with pytest.raises(exc, match=f"^{msg}$"):
        s[key]


def test_len_iter_and_getitem(model):
    s = solution_of(model, [(0, 1, 1), (1, 0, 2)])
    assert len(s) == 2
    rows = list(s)
    assert [str(r) for r in rows] == ["[0, 1, 1]", "[1, 0, 2]"]
    assert [str(r) for r in s.results] == ["[0, 1, 1]", "[1, 0, 2]"]
    assert str(s[True]) == "[1, 0, 2]"


def test_equality(model):
    s = solution_of(model, [(0, 1, 1)])
    assert s == s and not (s != s)
    assert (s == 5) is False and s != 5
    t = solution_of(model, [(0, 1, 1)])
    assert s == t
    t.obj_values = np.array([float("nan")])
    assert t != t.filter(lambda r: True) and t == t
    t.obj_values = s.obj_values
    u = mv.Solution.from_dicts([{"x": 0, "y": 1, "i": 1}], env=model.environment, sense=Sense.Max)
    assert model.evaluate(u) == s  # the sense is not compared


def test_repr():
    s = mv.Solution._build([Vt.Binary, Vt.Real], variable_names=["x", "y"], binary_cols=[[1, 0]],
                           real_cols=[[0.5, 2.0]], counts=[3, 1], obj_values=[1.5, 2.0], feasible=[True, False])
    assert repr(s) == ("Solution(samples=[[1, 0.5], [0, 2.0]], obj_values=[1.5, 2], raw_energies=None, counts=[3, 1], "
                       "constraints=None, variable_bounds=None, feasible=[True, False], best_sample_idx=None, "
                       "runtime=None, n_samples=2, variable_names=[x, y], sense=Minimize)")
    empty = mv.Solution._build([])
    assert repr(empty) == ("Solution(samples=[], obj_values=None, raw_energies=None, counts=[], constraints=None, "
                           "variable_bounds=None, feasible=None, best_sample_idx=None, runtime=None, n_samples=0, "
                           "variable_names=[], sense=Minimize)")


# ---------------------------------------------------------------------------
# Evaluation


def test_model_evaluate_leaves_the_solution_alone(model):
    s = mv.Solution.from_dicts([{"x": 0, "y": 1, "i": 1}, {"x": 1, "y": 1, "i": 0}, {"x": 0, "y": 0, "i": 5}],
                               env=model.environment)
    e = model.evaluate(s)
    assert s.obj_values is None and s.best_sample_idx is None
    assert e.obj_values.tolist() == [4.0, 4.0, 5.0]
    assert [r.feasible for r in e] == [True, False, False]
    assert e[1].constraints.tolist() == [False, True]
    assert e[2].variable_bounds.tolist() == [True, True, False]
    assert e.best_sample_idx == 0


def test_evaluate_without_rows(model):
    empty = mv.Solution.from_dicts([{"x": 0, "y": 1, "i": 1}], env=model.environment).filter(lambda r: False)
    e = model.evaluate(empty)
    assert e.obj_values.tolist() == [] and e.best_sample_idx is None and len(e) == 0


@pytest.mark.parametrize("sense, best", [(Sense.Min, 0), (Sense.Max, 1)])
def test_best_row_ties_by_sense(env, sense, best):
    x = mv.Variable("x", Vt.Real, env=env)
    m = mv.Model(env=env)
    m.set_objective(0 * x + 1)
    s = mv.Solution.from_dicts([{"x": 1.0}, {"x": 2.0}], env=env, sense=sense)
    assert m.evaluate(s).best_sample_idx == best


def test_evaluate_name_mismatch(model, env):
    mv.Variable("x", env=env)
    mv.Variable("z", env=env)
    s = mv.Solution.from_dict({"x": 1, "z": 0}, env=env)
    with pytest.raises(errors.EvaluationError) as e:
        model.evaluate(s)
    msg = str(e.value)
    assert msg.startswith("error occurred during solution evaluation: solution contains variables not present in "
                          "model: 'z', and missing variables in solution present in model: '")
    assert sorted(msg.split("'")[-2].split(", ")) == ["i", "y"]


def test_evaluate_term_on_removed_variable_is_an_evaluation_error(env):
    x = mv.Variable("x", env=env)
    y = mv.Variable("y", env=env)
    m = mv.Model(env=env)
    m.set_objective(x + y)
    remove_variable(env, y)
    s = mv.Solution.from_dict({"x": 1}, env=env)
    with pytest.raises(errors.EvaluationError):
        m.evaluate(s)
    with pytest.raises(errors.EvaluationError):
        (x + y).evaluate(s)
    # nothing was left locked: the model still evaluates once the term is gone
    m.set_objective(x + 1)
    assert m.evaluate(s).obj_values.tolist() == [2.0]


def test_expression_evaluate(model):
    x, y, i = (model.get_variable(n) for n in "xyi")
    s = solution_of(model, [(0, 1, 1), (1, 1, 3)])
    out = (x * y * i + 0.5).evaluate(s)
    assert out.dtype == np.float64 and out.tolist() == [0.5, 3.5]
    assert model.objective.evaluate(s).tolist() == [4.0, 7.0]
    with pytest.raises(TypeError, match="argument 'sol'"):
        (x + 0).evaluate(1)
    empty = mv.Solution.from_dicts([{"x": 0, "y": 1, "i": 1}], env=model.environment).filter(lambda r: False)
    assert (x + 0).evaluate(empty).tolist() == []


@pytest.mark.parametrize(
    "cmp, value, ok",
    [("==", 0.0, True), ("==", -0.0, True), ("<=", -0.0, True), (">=", -0.0, True), ("==", float("nan"), False),
     ("<=", float("nan"), False), (">=", float("nan"), False), ("<=", 0.1, False), (">=", -0.1, False)],
)
def test_comparators_with_nan_and_negative_zero(env, cmp, value, ok):
    m = mv.Model(env=env)
    r = m.add_variable("r", Vt.Real, mv.Unbounded, mv.Unbounded)
    c = {"==": r == 0, "<=": r <= 0, ">=": r >= 0}[cmp]
    m.add_constraint(c, "c")
    s = m.evaluate(mv.Solution.from_dict({"r": value}, env=env))
    assert s[0].constraints.tolist() == [ok]
    assert s[0].feasible is ok
    res = m.evaluate_sample(s.samples[0])
    assert res.constraints.tolist() == [ok]
    assert len(m.violated_constraints(s.samples[0])) == (0 if ok else 1)


def test_evaluate_sample_and_violated_constraints(model):
    x, y, i = (model.get_variable(n) for n in "xyi")
    res = model.evaluate_sample(mv.Sample([1, 1, 5], [x, y, i]))
    assert res.obj_value == 2 + 3 - 1 + 5
    assert res.constraints.tolist() == [False, True]
    assert res.variable_bounds.tolist() == [True, True, False]
    assert res.feasible is False
    assert str(res) == "[1, 1, 5]"
    violated = model.violated_constraints(mv.Sample([1, 1, 5], [x, y, i]))
    assert len(violated) == 1 and str(violated[0]) == str(x + y <= 1)
    with pytest.raises(errors.EvaluationError, match="^error occurred during sample evaluation: missing variables in "
                                                     "solution present in model: 'i'$"):
        model.evaluate_sample(mv.Sample([1, 1], [x, y]))
    with pytest.raises(errors.EvaluationError):
        model.violated_constraints(mv.Sample([1, 1], [x, y]))
    other = mv.Environment()
    z = mv.Variable("z", env=other)
    with pytest.raises(errors.EvaluationError, match="sample contains variables not present in model: 'z'"):
        model.evaluate_sample(mv.Sample([1, 1, 1, 0], [x, y, i, z]))
    assert len(model.violated_constraints(mv.Sample([1, 1, 1, 0], [x, y, i, z]))) == 1


# ---------------------------------------------------------------------------
# Filters and the best row


def test_filter_and_best(model):
    s = model.evaluate(mv.Solution.from_dicts(
        [{"x": 1, "y": 1, "i": 0}, {"x": 0, "y": 1, "i": 1}, {"x": 0, "y": 0, "i": 2}], env=model.environment))
    seen = []
    kept = s.filter(lambda r: seen.append(r.obj_value) or r.obj_value > 2.5)
    assert seen == [4.0, 4.0, 2.0]
    assert len(kept) == 2 and kept.counts.tolist() == [1, 1]
    assert kept.best_sample_idx == 1  # row 0 is infeasible
    none = s.filter(lambda r: False)
    assert len(none) == 0 and none.obj_values.tolist() == [] and none.best_sample_idx is None
    assert len(s.filter(lambda r: np.bool_(True))) == 3
    feasible = s.filter_feasible()
    assert len(feasible) == 2 and all(r.feasible for r in feasible)
    best = s.best()
    assert best == s[s.best_sample_idx]
    assert best.obj_value == 2.0
    s.obj_values = np.array([9.0, 9.0, 9.0])
    assert best.obj_value == 2.0  # a copy taken when best() was called
    assert s.filter(lambda r: False).best() is None


def test_filter_errors(model):
    s = model.evaluate(solution_of(model, [(0, 0, 0), (0, 1, 1), (1, 0, 0), (1, 1, 1), (0, 0, 3)]))
    calls = []

    def boom(r):
        calls.append(1)
        if len(calls) == 4:
            raise ValueError("boom")
        return True

    with pytest.raises(errors.ComputationError, match="^Encountered error in computation: ValueError: boom$"):
        s.filter(boom)
    assert len(calls) == 4
    with pytest.raises(errors.ComputationError):
        s.filter(lambda r: 1)
    with pytest.raises(TypeError, match="^argument 'f': Filter must be callable$"):
        s.filter(3)
    # the predicate may read the solution it filters, but not change it
    assert len(s.filter(lambda r: len(s) > 0)) == 5

    def write(r):
        s.obj_values = np.zeros(5)
        return True

    before = s.obj_values.tolist()
    with pytest.raises(errors.ComputationError, match="^Encountered error in computation: RuntimeError: Already borrowed$"):
        s.filter(write)
    assert len(s) == 5 and s.obj_values.tolist() == before
    plain = mv.Solution._build([Vt.Real], real_cols=[[1.0]])
    with pytest.raises(errors.ComputationError, match="^Encountered error in computation: no feasible information on "
                                                      "solution, evalaute first.$"):
        plain.filter_feasible()
    assert plain.best() is None
    bad = mv.Solution._build([Vt.Real], real_cols=[[1.0, 2.0]], feasible=[True])
    with pytest.raises(errors.ComputationError, match="provide mask with correct len"):
        bad.filter_feasible()


def test_build_takes_numpy_columns():
    cols = np.array([[0, 1, 1], [1, 1, 0]], dtype=np.uint8)
    s = mv.Solution._build([Vt.Binary, Vt.Binary], binary_cols=list(cols), real_cols=None,
                           spin_cols=[np.array([-1], dtype=np.int8)])
    assert s.samples.tolist() == [[0, 1], [1, 1], [1, 0]]


def test_filter_on_an_empty_solution_never_calls_the_predicate():
    t = mv.Timer.start().stop()
    s = mv.Solution._build([Vt.Real], variable_names=["r"], real_cols=[[]], timing=t, sense=Sense.Max)
    out = s.filter(lambda r: 1 / 0)
    assert len(out) == 0 and out.variable_names == ["r"] and out.sense == Sense.Max and out.runtime == t
    assert out.best_sample_idx is None


def test_views_outlive_the_solution_object():
    import gc

    s = mv.Solution._build([Vt.Integer], int_cols=[[4, 5]], obj_values=[1.0, 2.0])
    view, row, it = s[1], s.samples[1], iter(s.samples)
    del s
    gc.collect()
    assert view.obj_value == 2.0 and row[0] == 5 and [list(r) for r in it] == [[4], [5]]
