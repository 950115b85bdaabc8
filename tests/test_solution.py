import inspect
import math
import os
import struct
import subprocess
import sys
import re
import pickle

import numpy as np
import pytest

import morvane as mv
from morvane import errors

import solution_cases
from helpers import remove_variable

Vt = mv.Vtype
Sense = mv.Sense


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


def test_class_doc_lists_the_attributes_and_its_example_runs():
    doc = mv.Solution.__doc__
    section = doc.split("Attributes\n----------\n")[1].split("\n\n")[0]
    listed = [line.split(" : ")[0] for line in section.splitlines() if not line.startswith(" ")]
    attributes = [name for name, v in vars(mv.Solution).items() if inspect.isgetsetdescriptor(v)]
    assert sorted(listed) == sorted(attributes)
    lines = [line[4:] for line in doc.splitlines() if line.startswith(">>> ")]
    m = mv.Model("m")
    m.set_objective(3 * m.add_variable("x"))
    namespace = {"model": m}
    for line in lines[:-1]:
        exec(line, namespace)
    assert eval(lines[-1], namespace) == 3.0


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


def evaluated_pair():
    """A solution of every column kind and its evaluation, which shares the
    source's sample columns."""
    m = mv.Model("m")
    b, sp = m.add_variable("b"), m.add_variable("s", mv.Vtype.Spin)
    i, r = m.add_variable("i", mv.Vtype.Integer, 0, 5), m.add_variable("r", mv.Vtype.Real)
    m.set_objective(b + 2 * sp + 3 * i * r)
    m.add_constraint(b + i <= 4, "c")
    s = mv.Solution._build([mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real], ["b", "s", "i", "r"],
                           binary_cols=[[0, 1, 1]], spin_cols=[[1, -1, 1]], int_cols=[[0, 3, 7]],
                           real_cols=[[0.5, -0.0, -2.0]], counts=[1, 2, 1], raw_energies=[1.0, 2.0, 3.0])
    return m, s, m.evaluate(s)


def snapshot(s):
    return s.encode(compress=False), pickle.dumps(s), s.samples.tolist(), s.variable_names


def spin_to_binary_backwards():
    # a pass whose backward step converts the spin column of a copy in place
    m = mv.Model("m")
    m.add_variable("s", mv.Vtype.Spin)
    pm = mv.transformations.PassManager([mv.transformations.BinarySpinPass(mv.Vtype.Binary, None)])
    ir = pm.run(m)
    sol = mv.Solution._build([mv.Vtype.Binary], ["x_s"], binary_cols=[[0, 1, 1]])
    return sol, lambda: pm.backwards(sol, ir)


COLUMN_CHANGES = {
    "add_var": lambda s: s.add_var("z", [1.0, 2.0, 3.0], mv.Vtype.Integer),
    "add_vars": lambda s: s.add_vars(["z", "b"], [[1.0, 0.0, 1.0], [0.0, 0.0, 0.0]], [mv.Vtype.Binary, None]),
    "remove_var": lambda s: s.remove_var("i"),
    "remove_vars": lambda s: s.remove_vars(["r", "b", "s"]),
    "remove then add": lambda s: (s.remove_vars(["b", "s", "i", "r"]), s.add_var("b", [1.0, 1.0, 1.0])),
}


@pytest.mark.parametrize("change", COLUMN_CHANGES.values(), ids=COLUMN_CHANGES.keys())
@pytest.mark.parametrize("changed", ["source", "result"])
def test_evaluation_shares_columns_until_one_side_changes(change, changed):
    m, s, ev = evaluated_pair()
    before = {"source": snapshot(s), "result": snapshot(ev)}
    assert mv.Solution.decode(ev.encode()) == ev and pickle.loads(pickle.dumps(ev)) == ev
    target, other = (s, ev) if changed == "source" else (ev, s)
    change(target)
    assert snapshot(other) == before["result" if changed == "source" else "source"]
    assert snapshot(target) != before[changed]
    # the changed side reads and writes as a record of its own
    assert snapshot(mv.Solution.decode(target.encode())) == snapshot(target)
    assert snapshot(pickle.loads(pickle.dumps(target))) == snapshot(target)
    # an evaluation of an evaluation shares too, and stays apart likewise
    again = m.evaluate(s) if changed == "result" else None
    if again is not None:
        s.remove_var("b")
        assert again.variable_names == ["b", "s", "i", "r"] and again.samples.tolist() == before["source"][2]


def test_a_copy_converted_in_place_leaves_its_source_alone():
    sol, backwards = spin_to_binary_backwards()
    before = snapshot(sol)
    back = backwards()
    assert [x.to_dict() for x in back.samples] == [{"s": 1}, {"s": -1}, {"s": -1}]
    assert snapshot(sol) == before


@pytest.mark.parametrize("late", [2**40 + 1, 2**24 + 1, 1e300, float("nan"), 0.1, -0.0, 2**24])
@pytest.mark.parametrize("wide", [0, 5000], ids=["narrow model", "wide model"])
def test_evaluation_values_are_exact_whatever_the_cells_hold(late, wide):
    # small cells first, then from row 150 on one that a narrower number
    # could not hold: every value as the plain sum of coef * cell in order
    # (a wide model reads more columns than the cache holds as doubles)
    m = mv.Model("m")
    b, i, r = m.add_variable("b"), m.add_variable("i", mv.Vtype.Integer), m.add_variable("r", mv.Vtype.Real)
    for k in range(wide):
        m.add_variable(f"p{k}")
    m.set_objective(0.1 * i + 0.3 * r + 0.7 * b * i + 1.1 * b * i * r + 0.2)
    m.add_constraint(0.1 * i + 0.2 * r == 0.30000000000000004, "c")
    n = 300
    ints = [(k % 7) - 3 for k in range(n)]
    reals = [float((k % 5) - 2) for k in range(n)]
    (ints if isinstance(late, int) else reals)[150:] = [late] * (n - 150)
    pad = [0] * n
    s = mv.Solution._build([mv.Vtype.Binary, mv.Vtype.Integer, mv.Vtype.Real] + [mv.Vtype.Binary] * wide,
                           ["b", "i", "r"] + [f"p{k}" for k in range(wide)],
                           binary_cols=[[k % 2 for k in range(n)]] + [pad] * wide, int_cols=[ints], real_cols=[reals])
    ev = m.evaluate(s)
    expected = [0.2 + 0.1 * x + 0.3 * y + (0.7 * x) * w + 1.1 * (w * x * y)
                for w, x, y in zip([k % 2 for k in range(n)], ints, reals)]
    got = ev.obj_values.tolist()
    assert [struct.pack("<d", v) for v in got] == [struct.pack("<d", v) for v in expected]
    assert [r.constraints[0] for r in ev] == [0.1 * x + 0.2 * y == 0.30000000000000004 for x, y in zip(ints, reals)]
    rows = [0, 149, 150, n - 1]
    assert [struct.pack("<d", m.evaluate_sample(s.samples[k]).obj_value) for k in rows] == \
        [struct.pack("<d", got[k]) for k in rows]
    assert [struct.pack("<d", v) for v in m.objective.evaluate(s).tolist()] == [struct.pack("<d", v) for v in got]


def test_evaluate_without_rows(model):
    empty = mv.Solution.from_dicts([{"x": 0, "y": 1, "i": 1}], env=model.environment).filter(lambda r: False)
    e = model.evaluate(empty)
    assert e.obj_values.tolist() == [] and e.best_sample_idx is None and len(e) == 0


@pytest.mark.parametrize("sense, best", [(Sense.Min, 0), (Sense.Max, 1)])
def test_best_row_ties_by_sense(env, sense, best):
    x = mv.Variable("x", Vt.Real, env=env)
    m = mv.Model(env=env, sense=sense)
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


@pytest.mark.parametrize("seed", range(solution_cases.N_EVALUATE))
def test_evaluation_gives_the_recorded_outcomes(seed):
    # Expression.evaluate, Model.evaluate, evaluate_sample and
    # violated_constraints over row counts around the block size, names in
    # another order, repeated, missing or foreign, short columns and terms of
    # removed variables (solution_cases.py)
    assert solution_cases.evaluate_case(3000 + seed) == solution_cases.recorded()["evaluate"][seed]


@pytest.mark.parametrize("seed", range(solution_cases.N_WIDE))
def test_wide_evaluation_gives_the_recorded_outcomes(seed):
    # rows of many terms over blocks of samples: values bit for bit (equality
    # flags against sums taken in another order), flags, best row, the bytes
    # of the evaluated solution and of its source
    assert solution_cases.wide_evaluate_case(4000 + seed) == solution_cases.recorded()["evaluate_wide"][seed]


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


def test_filter_predicate_views_keep_the_rows_as_they_were(model):
    s = model.evaluate(solution_of(model, [(0, 0, 0), (0, 1, 1), (1, 0, 2), (1, 1, 3)]))
    before = [(repr(s[i]), str(s[i]), s[i].sample.to_dict(), s[i].obj_value, s[i].feasible) for i in range(len(s))]
    views = []
    kept = s.filter(lambda r: views.append(r) or r.feasible)
    assert [r.obj_value for r in kept] == [v.obj_value for v in views if v.feasible]
    s.obj_values = np.array([9.0, 9.0, 9.0, 9.0])
    # kept views read the solution as it was during the call, each at its own row
    assert [(repr(v), str(v), v.sample.to_dict(), v.obj_value, v.feasible) for v in views] == before
    assert views[1] == views[1] and views[1] != views[2]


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


# ---------------------------------------------------------------------------
# Column modification


def two_rows():
    return mv.Solution._build([Vt.Binary, Vt.Integer], ["x", "y"], binary_cols=[[1, 0]], int_cols=[[7, 12]])


def test_add_var_by_name_and_by_variable(env):
    s = two_rows()
    s.add_var("z", [0.0, 1.0])
    s.add_var("w", [-1.0, 1.9], Vt.Spin)
    x = mv.Variable("x", env=env)
    # a Variable's own type wins over the vtype argument
    s.add_var(x, [0.5, 1.7], Vt.Real)
    assert s.variable_names == ["x", "y", "z", "w", "x"]
    assert s.samples.tolist() == [[1, 7, 0, -1, 0], [0, 12, 1, 1, 1]]
    assert "Binary(\n" in repr(s[0]) and "varid: VarId(\n" in repr(s[0])


@pytest.mark.parametrize(
    "values, vtype, msg",
    [
        ([0.0, 128.0], Vt.Spin, "error when creating sample column"),
        ([0.0, float("nan")], Vt.Binary, "error when creating sample column"),
        ([0.0, 2.0], Vt.Binary, "error when creating sample column"),
        ([0.0, float("inf")], Vt.Integer, "error when creating sample column"),
        ([0.0, 1.0], Vt.__Ghost, "error when creating sample column: cannot create a sample column for ghost variables."),
    ],
)
def test_add_var_refused_values_change_nothing(values, vtype, msg):
    s = two_rows()
    with pytest.raises(errors.SampleColCreationError) as e:
        s.add_var("z", values, vtype)
    assert str(e.value) == msg
    assert s.variable_names == ["x", "y"] and s.samples.tolist() == [[1, 7], [0, 12]]


def test_add_var_removed_variable_and_short_column(env):
    s = two_rows()
    x = mv.Variable("x", env=env)
    remove_variable(env, x)
    with pytest.raises(errors.SampleColCreationError) as e:
        s.add_var(x, [0.0, 1.0])
    assert str(e.value) == "error when creating sample column: variable does not exists in environment"
    assert s.variable_names == ["x", "y"]
    s.add_var("r", [0.5], Vt.Real)  # fewer values than rows: accepted
    assert s[0].sample["r"] == 0.5
    with pytest.raises(IndexError):
        repr(s)
    assert len(s) == 2  # still usable


def test_add_var_duplicate_name_and_remove_first_only(env):
    s = two_rows()
    s.add_var("x", [0.0, 0.0])
    assert s.variable_names == ["x", "y", "x"]
    s.remove_var("x")
    assert s.variable_names == ["y", "x"] and s.samples.tolist() == [[7, 0], [12, 0]]
    s.remove_var("nope")
    s.remove_vars([])
    x = mv.Variable("x", env=env)
    s.remove_var(x)  # a Variable removes the column of its name, added by name
    assert s.variable_names == ["y"]
    gone = mv.Variable("y", env=env)
    remove_variable(env, gone)
    s.remove_vars([gone, "absent"])
    assert s.variable_names == ["y"]
    s.remove_vars(["y"])
    assert s.variable_names == [] and s.samples.tolist() == [[], []]


@pytest.mark.parametrize("seed", range(solution_cases.N_REMOVE))
def test_remove_vars_gives_the_recorded_outcomes(seed):
    # repeated names and keys, Variables live, removed and of another
    # environment, names without a column (solution_cases.py)
    assert solution_cases.remove_case(1000 + seed) == solution_cases.recorded()["remove_vars"][seed]


@pytest.mark.parametrize("seed", range(solution_cases.N_REMOVE // 2))
def test_remove_var_gives_the_recorded_outcomes(seed):
    assert solution_cases.remove_one_case(2000 + seed) == solution_cases.recorded()["remove_var"][seed]


@pytest.mark.parametrize(
    "names, data, vtypes, added, msg",
    [
        (["a", "b", "c"], [[0.0, 1.0], [1.0, 1.0]], None, ["a", "b"], None),
        (["a"], [[0.0, 1.0], [1.0, 1.0]], None, ["a"], "the len is 1 but the index is 1"),
        (["a", "b"], [[5.0, 1.0], [1.0, 1.0]], [Vt.Integer], ["a"], "the len is 1 but the index is 1"),
        (["a", "b"], [[0.0], [300.0]], None, ["a"], ""),
        (["a", "b"], [], [Vt.Real], [], None),
        (["a", "b"], [[1.5, 2.0], [0.0, 1.0]], (Vt.Real, None), ["a", "b"], None),
    ],
)
def test_add_vars(names, data, vtypes, added, msg):
    s = two_rows()
    if msg is None:
        s.add_vars(names, data, vtypes)
    else:
        with pytest.raises(errors.SampleColCreationError) as e:
            s.add_vars(names, data, vtypes)
        assert str(e.value).startswith("error when creating sample column")
        assert msg in str(e.value)
    assert s.variable_names == ["x", "y"] + added


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda s: s.add_var(5, [1.0]), "argument 'var': keys have to be 'str' or 'Variable'"),
        (lambda s: s.add_var("z", [1.0, "a"]), "argument 'data'"),
        (lambda s: s.add_var("z", [1.0, 0.0], 1), "argument 'vtype'"),
        (lambda s: s.add_vars("ab", [[1.0, 0.0]]), "argument 'variables'"),
        (lambda s: s.add_vars(["a", 1], [[1.0, 0.0]]), "argument 'variables': keys have to be 'str' or 'Variable'"),
        (lambda s: s.add_vars(["a"], [[1.0, 0.0]], 5), "argument 'vtypes'"),
        (lambda s: s.add_vars(["a"], [[1.0, 0.0]], [Vt.Binary, 3]), "argument 'vtypes'"),
        (lambda s: s.add_vars(["a", "b"], [[1.0, 0.0], [1.0, None]]), "argument 'data'"),
        (lambda s: s.remove_var(1.5), "argument 'var': keys have to be 'str' or 'Variable'"),
        (lambda s: s.remove_vars(["x", None]), "argument 'variables'"),
    ],
)
def test_column_argument_errors_change_nothing(call, msg):
    s = two_rows()
    with pytest.raises(TypeError) as e:
        call(s)
    assert msg in str(e.value)
    assert s.variable_names == ["x", "y"]


def test_column_changes_reach_views():
    s = two_rows()
    samples = s.samples
    view = s[1]
    s.add_var("z", [1.0, 0.0])
    assert samples.tolist() == [[1, 7, 1], [0, 12, 0]]
    assert view.sample["z"] == 0


# ---------------------------------------------------------------------------
# Statistics

VS = mv.ValueSource


def stats_solution(obj=None, raw=None, counts=None, rows=None, sense=None, **kw):
    n = len(counts) if counts is not None else len(obj if obj is not None else raw)
    return mv.Solution._build([Vt.Binary], binary_cols=[[0] * n], obj_values=obj, raw_energies=raw,
                              counts=counts, sense=sense, **kw)


def test_value_source_class():
    assert repr(VS.Raw) == "ValueSource.Raw" and repr(VS.Obj) == "ValueSource.Obj"
    assert int(VS.Raw) == 0 and int(VS.Obj) == 1
    assert VS.Raw is VS.Raw and VS.Raw != VS.Obj
    assert type(VS.Raw).__module__ == "morvane._core"
    with pytest.raises(TypeError):
        VS()


@pytest.mark.parametrize("sense", [Sense.Min, Sense.Max])
def test_expectation_value(sense):
    s = stats_solution(obj=[2.0, 4.0], raw=[10.0, 20.0], counts=[1, 3], sense=sense)
    assert s.expectation_value() == 3.5
    assert s.expectation_value(VS.Raw) == 17.5
    assert s.expectation_value(value_toggle=VS.Obj) == 3.5
    assert stats_solution(obj=[2.0, 4.0], counts=[1, 3, 5]).expectation_value() == 3.5
    assert math.isnan(stats_solution(obj=[], counts=[]).expectation_value())
    assert math.isnan(stats_solution(obj=[2.0, 4.0], counts=[0, 0]).expectation_value())


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda s: s.expectation_value(VS.Raw), "Field 'raw_energies' not evaluated."),
        (lambda s: s.temperature_weighted(1.0), "Field 'obj_values' not evaluated."),
        (lambda s: s.cvar(0.5, VS.Obj), "Field 'obj_values' not evaluated."),
        (lambda s: s.temperature_weighted(-1), "beta needs to be >= 0, is -1"),
        (lambda s: s.temperature_weighted(-2.0), "beta needs to be >= 0, is -2"),
        (lambda s: s.temperature_weighted(float("inf")), "beta needs to be >= 0, is inf"),
        (lambda s: s.temperature_weighted(float("nan")), "beta needs to be >= 0, is NaN"),
        (lambda s: s.cvar(0), "alpha not in (0, 1], is 0"),
        (lambda s: s.cvar(-0.0), "alpha not in (0, 1], is -0"),
        (lambda s: s.cvar(1.5), "alpha not in (0, 1], is 1.5"),
        (lambda s: s.cvar(float("nan")), "alpha not in (0, 1], is NaN"),
        (lambda s: s.feasibility_ratio(), "feasible is not set."),
        (lambda s: s.highest_constraint_violations(), "constraints is not set."),
    ],
)
def test_statistics_errors(call, msg):
    s = stats_solution(counts=[1])  # no values, flags or feasibility
    with pytest.raises(errors.ComputationError) as e:
        call(s)
    assert str(e.value) == "Encountered error in computation: " + msg


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda s: s.expectation_value(None), "argument 'value_toggle'"),
        (lambda s: s.expectation_value(1), "argument 'value_toggle'"),
        (lambda s: s.temperature_weighted("a"), "argument 'beta'"),
        (lambda s: s.cvar(None), "argument 'alpha'"),
        (lambda s: s.cvar(), "missing 1 required positional argument: 'alpha'"),
    ],
)
def test_statistics_argument_errors(call, msg):
    with pytest.raises(TypeError, match=msg):
        call(stats_solution(obj=[1.0], counts=[1]))


def plain_weighted(values, counts, beta):
    w = [c * math.exp(v * -beta) for v, c in zip(values, counts)]
    total = weighted = 0.0
    for wi, v in zip(w, values):
        total += wi
        weighted += wi * v
    return weighted / total


@pytest.mark.parametrize("sense", [Sense.Min, Sense.Max])
def test_temperature_weighted(sense):
    s = stats_solution(obj=[2.0, 4.0], counts=[1, 3], sense=sense)
    assert s.temperature_weighted(0.0) == 3.5
    assert s.temperature_weighted(-0.0) == 3.5
    assert s.temperature_weighted(5e-324) == 3.5
    # finite plain results stay exactly the plain computation
    values, counts = [0.5, -3.25, 7.0, 1.0], [2, 1, 4, 9]
    for beta in (0.1, 1.0, 3.0):
        assert stats_solution(obj=values, counts=counts).temperature_weighted(beta) == plain_weighted(values, counts, beta)


@pytest.mark.parametrize(
    "values, counts, beta, expected",
    [
        ([-1000.0], [1], 1.0, -1000.0),  # exp(1000) overflows
        ([-1000.0, -999.0], [1, 1], 1.0, -1000.0 + 1.0 / (1.0 + math.e)),
        ([1000.0, 1001.0], [1, 1], 1.0, 1000.0 + 1.0 / (1.0 + math.e)),  # every weight underflows
        ([-2000.0, 0.0], [0, 1], 1.0, 0.0),  # an uncounted row sets no scale
        ([float("inf"), 5.0], [1, 1], 2.0, 5.0),  # weight 0 for the infinite value
        ([-1e308, -1e308], [2**64 - 1, 2**64 - 1], 1.0, -1e308),
    ],
)
def test_temperature_weighted_never_overflows_a_finite_mean(values, counts, beta, expected):
    got = stats_solution(obj=values, counts=counts).temperature_weighted(beta)
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_temperature_weighted_undefined_means_stay_nan():
    assert math.isnan(stats_solution(obj=[1.0, 2.0], counts=[0, 0]).temperature_weighted(1.0))
    assert math.isnan(stats_solution(obj=[float("inf")], counts=[1]).temperature_weighted(0.0))
    assert math.isnan(stats_solution(obj=[float("nan")], counts=[1]).temperature_weighted(1.0))
    assert math.isnan(stats_solution(obj=[], counts=[]).temperature_weighted(1.0))


@pytest.mark.parametrize(
    "alpha, values, expected",
    [
        (0.5, [4.0, 1.0, 3.0, 2.0], 1.5),
        (0.3, [4.0, 1.0, 3.0, 2.0], 1.5),
        (1, [4.0, 1.0, 3.0, 2.0], 2.5),
        (5e-324, [4.0, 1.0, 3.0, 2.0], 1.0),
        (0.5, [float("inf"), -float("inf"), 0.0], -float("inf")),
        (1.0, [-0.0, -0.0], -0.0),
    ],
)
def test_cvar(alpha, values, expected):
    got = stats_solution(obj=values, counts=[7] * len(values), sense=Sense.Max).cvar(alpha)
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)
    assert stats_solution(raw=values, counts=[1] * len(values)).cvar(alpha, VS.Raw) == expected


def test_cvar_of_an_empty_column_fails():
    with pytest.raises(errors.ComputationError, match="^Encountered error in computation: .*index"):
        stats_solution(obj=[], counts=[]).cvar(0.5)


def test_feasibility_ratio():
    assert stats_solution(obj=[0.0, 0.0], counts=[1, 3], feasible=[True, False]).feasibility_ratio() == 0.25
    assert math.isnan(stats_solution(obj=[], counts=[], feasible=[]).feasibility_ratio())
    assert math.isnan(stats_solution(obj=[0.0], counts=[0], feasible=[True]).feasibility_ratio())
    # the sums of counts do not wrap at 64 bits
    big = stats_solution(obj=[0.0] * 3, counts=[2**64 - 1, 2**64 - 1, 2], feasible=[True, False, False])
    assert big.feasibility_ratio() == pytest.approx(0.5)


@pytest.mark.parametrize(
    "counts, rows, expected",
    [
        ([1, 2, 3], [[True, False], [False, False], [True, False]], 1),
        ([1, 2, 3], [[True, True], [True, True], [True, True]], 1),
        ([5, 1, 1], [[False, True], [True, False], [True, False]], 0),
        ([1, 1], [[], []], None),
        ([], [], None),
        # counters do not wrap at 64 bits: 2**64 violations of constraint 0
        ([2**64 - 1, 1, 2**63], [[False, True], [False, True], [True, False]], 0),
    ],
)
def test_highest_constraint_violations(counts, rows, expected):
    s = stats_solution(obj=[0.0] * len(counts), counts=counts, constraints=rows)
    assert s.highest_constraint_violations() == expected


def test_statistics_on_an_evaluated_solution(model):
    s = solution_of(model, [(1, 0, 0), (0, 1, 3), (1, 1, 1)], counts=[2, 1, 1])
    # objective 2x + 3y - xy + i: 2, 6, 5; feasible: rows 0 and 1
    assert s.expectation_value() == (2 * 2 + 6 + 5) / 4
    assert s.feasibility_ratio() == 0.75
    assert s.highest_constraint_violations() == 0
    assert s.cvar(0.5) == 3.5


# ---------------------------------------------------------------------------
# Table printing

FOOTER = "\n\nTotal samples: 2\nTotal variables: 2"


def example():
    return mv.Solution._build([Vt.Binary, Vt.Integer], ["x", "y"], binary_cols=[[1, 0]], int_cols=[[7, 12]],
                              raw_energies=[1.5, -2.0], obj_values=[1.5, -2.0], counts=[3, 1])


def test_print_example_in_both_layouts():
    s = example()
    column = ("x  y │ feas  raw  obj count\n"
              "0 12 │    ? -2.0 -2.0     1\n"
              "1  7 │    ?  1.5  1.5     3") + FOOTER
    assert s.print() == column and str(s) == column
    assert s.print(layout="row") == (
        "         x     0     1\n"
        "         y    12     7\n"
        "──────────────────────\n"
        "  feasible     ?     ?\n"
        "raw energy  -2.0   1.5\n"
        "objective   -2.0   1.5\n"
        "     count     1     3") + FOOTER


def named():
    # feasible rows first, then the larger objective (Max): rows 1, 0, 2
    return mv.Solution._build([Vt.Real, Vt.Binary, Vt.Integer], ["temperature", "ünïcödé", "日本"],
                              real_cols=[[0.125, -3.75, 1234.5]], binary_cols=[[1, 0, 1]],
                              int_cols=[[1234567, -5, 12]], obj_values=[1.0, 3.0, 2.0], counts=[1, 2, 3],
                              feasible=[True, True, False], sense=Sense.Max)


NAMED_FOOTER = "\n\nTotal samples: 3\nTotal variables: 3"


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "tempe ünïcö         日本 │ feas raw obj count\n"
             "-3.75     0         -5 │    t   ? 3.0     2\n"
             "0.125     1 1.234567e6 │    t   ? 1.0     1\n"
             "1.2e3     1         12 │    f   ? 2.0     3"),
        (dict(show_metadata="before"), "feas raw obj count │ tempe ünïcö         日本\n"
                                       "   t   ? 3.0     2 │ -3.75     0         -5\n"
                                       "   t   ? 1.0     1 │ 0.125     1 1.234567e6\n"
                                       "   f   ? 2.0     3 │ 1.2e3     1         12"),
        (dict(show_metadata="hide", max_lines=2), "tempe ünïcö         日本\n"
                                                  "-3.75     0         -5\n"
                                                  "0.125     1 1.234567e6\n"
                                                  "..."),
        # the Unicode column does not fit: a "..." column takes its place
        (dict(max_line_length=30), "tempe     │ feas raw obj count\n"
                                   "-3.75 ... │    t   ? 3.0     2\n"
                                   "0.125 ... │    t   ? 1.0     1\n"
                                   "1.2e3 ... │    f   ? 2.0     3"),
        # nor does "..." after the column before it: that one goes too
        (dict(max_line_length=29), "    │ feas raw obj count\n"
                                   "... │    t   ? 3.0     2\n"
                                   "... │    t   ? 1.0     1\n"
                                   "... │    f   ? 2.0     3"),
        (dict(layout="row", max_var_name_length=3, max_lines=2), "tem -3.75 0.125 1.2e3\n"
                                                                 "ünï     0     1     1\n"
                                                                 "...\n"
                                                                 "─────────────────────\n"
                                                                 "fea     t     t     f\n"
                                                                 "raw     ?     ?     ?\n"
                                                                 "obj   3.0   1.0   2.0\n"
                                                                 "cou     2     1     3"),
        (dict(layout="row", max_var_name_length=3, max_line_length=15, show_metadata="before"),
         "fea     t ...\n"
         "raw     ? ...\n"
         "obj   3.0 ...\n"
         "cou     2 ...\n"
         "─────────────\n"
         "tem -3.75 ...\n"
         "ünï     0 ...\n"
         " 日本    -5 ..."),
        # ties round to even; each column as wide as its widest cell
        (dict(layout="row", show_metadata="hide", max_column_length=2), "temperatur -3.8       0.12  1e3\n"
                                                                        "   ünïcödé    0          1    1\n"
                                                                        "        日本   -5 1.234567e6   12"),
    ],
)
def test_print_names_cuts_and_placements(kwargs, text):
    assert named().print(**kwargs) == text + NAMED_FOOTER


def test_print_row_order():
    ties = mv.Solution._build([Vt.Integer], ["i"], int_cols=[[1, 2, 3]], obj_values=[1.0, 1.0, 1.0])
    assert [l.split()[0] for l in ties.print().splitlines()[1:4]] == ["1", "2", "3"]
    by_count = mv.Solution._build([Vt.Integer], ["i"], int_cols=[[1, 2, 3]], counts=[1, 5, 2])
    assert [l.split()[0] for l in by_count.print().splitlines()[1:4]] == ["2", "3", "1"]
    for sense, first in ((Sense.Min, "3"), (Sense.Max, "2")):
        s = mv.Solution._build([Vt.Integer], ["i"], int_cols=[[1, 2, 3]], obj_values=[0.0, 5.0, -5.0],
                               raw_energies=[9.0, 9.0, 9.0], sense=sense)
        assert s.print().splitlines()[1].split()[0] == first
    infeasible_best = mv.Solution._build([Vt.Integer], ["i"], int_cols=[[1, 2]], obj_values=[-9.0, 0.0],
                                         feasible=[False, True])
    assert infeasible_best.print().splitlines()[1].split()[0] == "2"


def test_print_empty_solution_and_cells():
    empty = mv.Solution._build([], counts=[])
    assert empty.print() == "│ feas raw obj count\n\nTotal samples: 0\nTotal variables: 0"
    assert empty.print(layout="row", show_metadata="hide") == "\n\nTotal samples: 0\nTotal variables: 0"
    odd = mv.Solution._build([Vt.Spin, Vt.Real], ["s", "r"], spin_cols=[[-1, 1]],
                             real_cols=[[float("nan"), -float("inf")]])
    assert odd.print(show_metadata="hide") == " s     r\n-1   NaN\n 1  -inf\n\nTotal samples: 2\nTotal variables: 2"


def test_print_footer_with_runtime(model):
    s = example()
    s.runtime = mv.Timer.start().stop()
    assert re.fullmatch(r"(?s).*\n\nTotal samples: 2\nTotal variables: 2\n\nTiming:\nTotal: [0-9.e-]+s",
                        s.print())
    t = s.runtime
    t.qpu = 1.5
    s.runtime = t
    assert s.print().endswith("s\nQPU: 1.5s")


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        (dict(max_line_length=4), ValueError, "`max_line_length needs` to be at least 5; actual value: 4"),
        (dict(max_column_length=0), ValueError, "`max_column_length` needs to be at least 1; actual value: 0"),
        (dict(max_lines=0), ValueError, "`max_lines` needs to be at least 1; actual value: 0"),
        (dict(max_var_name_length=0), ValueError, "`max_var_name_length` needs to be at least 1; actual value: 0"),
        (dict(max_lines=-3), ValueError, "Expected a non-negative number, received: -3"),
        (dict(layout="Row"), ValueError, "Invalid spec 'Row'. Expected one of 'row', 'column'."),
        (dict(show_metadata="none"), ValueError, "Invalid spec 'none'. Expected one of 'before', 'after', 'hide'."),
        (dict(layout=5), TypeError, "argument 'layout'"),
        (dict(max_lines=2.0), TypeError, "argument 'max_lines'"),
        # a real cell too narrow for its value
        (dict(max_column_length=3), ValueError, "formatting"),
        # the label column alone does not fit
        (dict(layout="row", max_line_length=5), ValueError, "out of range"),
    ],
)
def test_print_errors(kwargs, exc, msg):
    with pytest.raises(exc) as e:
        example().print(**kwargs)
    assert msg in str(e.value)


def test_print_true_is_one_and_short_lists_fail_cleanly():
    assert example().print(max_lines=True).endswith("\n...\n\nTotal samples: 2\nTotal variables: 2")
    s = mv.Solution._build([Vt.Binary], ["x"], binary_cols=[[0, 1]], obj_values=[1.0])
    for layout in ("row", "column"):
        with pytest.raises(ValueError, match="the len is 1"):
            s.print(layout=layout)
    s.obj_values = np.array([1.0, 2.0])
    s.add_var("short", [1.0])
    for layout in ("row", "column"):
        with pytest.raises(ValueError, match="the len is 1 but the index is 1"):
            s.print(layout=layout)
    assert len(s) == 2


# ---------------------------------------------------------------------------
# Encoding and pickling


def every_kind():
    s = mv.Solution._build([Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real, Vt.Binary], ["b", "s", "i", "r", "ü"],
                           binary_cols=[[1, 0, 1], [0, 0, 1]], spin_cols=[[-1, 1, -1]], int_cols=[[-(2**63), 0, 300]],
                           real_cols=[[0.5, float("inf"), -2.0]], raw_energies=[1.0, -1.0, 0.0], counts=[1, 2, 2**64 - 1],
                           obj_values=[0.5, 1.0, 2.0], constraints=[[True, False], [True, True], [False, False]],
                           variable_bounds=[[True], [True], [False]], feasible=[False, True, False], sense=Sense.Max)
    s.runtime = mv.Timer.start().stop()
    return s


def test_encoding_bytes_of_a_small_solution():
    s = mv.Solution._build([Vt.Binary], ["x"], binary_cols=[[1, 0]])
    message = (b"\x08\x02" b"\x12\x01x" b"\x1a\x08Minimize" b"\x2a\x01\x00" b"\x32\x01\x01" b"\x38\x01"
               b"\x62\x02\x01\x01")
    compressed = b"\x12" + bytes([len(message)]) + message
    assert s.encode(compress=False) == b"\x08\x01\x12" + bytes([len(compressed)]) + compressed
    assert s.serialize(compress=None) == s.encode(compress=False)
    assert s.encode(level=None) == s.encode() == s.serialize(True, 3)
    assert s.encode(compress=np.bool_(True)) == s.encode()
    assert s.encode() != s.encode(compress=False)
    assert mv.Solution.decode(s.encode()) == s == mv.Solution.deserialize(s.encode(compress=False))


def test_round_trip_of_every_column_kind_flags_and_timing():
    s = every_kind()
    for data in (s.encode(), s.encode(compress=False), s.encode(level=19)):
        back = mv.Solution.decode(data)
        assert back.samples.tolist() == s.samples.tolist()
        assert back.variable_names == s.variable_names and back.sense == Sense.Max
        assert back.counts.tolist() == s.counts.tolist()
        assert [r.feasible for r in back] == [False, True, False]
        assert [r.constraints.tolist() for r in back] == [[True, False], [True, True], [False, False]]
        assert abs(back.runtime.start - s.runtime.start).total_seconds() <= 2e-6  # double seconds, then datetime truncates to microseconds
        assert back.runtime.qpu is None
        back.runtime = s.runtime  # the double seconds may move the nanoseconds
        assert back == s


def test_decoding_normalises_what_the_message_cannot_hold():
    s = mv.Solution._build([Vt.Real], ["r"], real_cols=[[float("nan")]], obj_values=[], constraints=[[]])
    back = mv.Solution.decode(s.encode())
    assert back.obj_values is None and back[0].constraints is None
    assert back != mv.Solution.decode(s.encode())  # NaN is unequal to itself
    t = mv.Solution._build([], counts=[])
    t.runtime = mv.Timer.start().stop()
    t_back = mv.Solution.decode(t.encode())
    assert t_back.runtime is not None and len(t_back) == 0


HUGE_ROW_COUNT = """
import resource
import morvane as mv

resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
message = b"\\x08" + bytes([0x80] * 5 + [0x20]) + b"\\x1a\\x08Minimize"  # 2**40 rows, no columns
inner = b"\\x12" + bytes([len(message)]) + message
s = mv.Solution.decode(b"\\x08\\x01\\x12" + bytes([len(inner)]) + inner)
try:
    repr(s)
except MemoryError:
    print("MemoryError", len(s), mv.Solution.decode(s.encode()) == s)
"""


SCRATCH_OUT_OF_MEMORY = """
import resource
import numpy as np
import morvane as mv
from morvane._core.utils import quicksum

n = 250_000
env = mv.Environment()
variables = [mv.Variable(f"x{i}", env=env) for i in range(n)]
every = quicksum(variables)
sol = mv.Solution._build([mv.Vtype.Binary] * n, [v.name for v in variables],
                         binary_cols=list(np.ones((n, 64), dtype=np.uint8)))
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (24 << 20), resource.RLIM_INFINITY))
try:
    every.evaluate(sol)
except MemoryError as e:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(e)
    print((variables[0] + variables[1]).evaluate(sol).tolist() == [2.0] * 64, every.evaluate(sol)[63] == n)
"""


RESULTS_OUT_OF_MEMORY = """
import resource
import morvane as mv

resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
message = b"\\x08" + bytes([0x80] * 5 + [0x20]) + b"\\x1a\\x08Minimize"  # 2**40 rows, no columns
inner = b"\\x12" + bytes([len(message)]) + message
s = mv.Solution.decode(b"\\x08\\x01\\x12" + bytes([len(inner)]) + inner)
m = mv.Model()
for call in (lambda: mv.Expression.const(1.0, m.environment).evaluate(s), lambda: m.evaluate(s)):
    try:
        call()
    except MemoryError as e:
        print(e)
print(len(s), mv.Solution.decode(s.encode()) == s)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
def test_evaluation_results_that_do_not_fit_are_named_and_harmless():
    out = subprocess.run([sys.executable, "-c", RESULTS_OUT_OF_MEMORY], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["cannot allocate an evaluation result of 1099511627776 values (8.8 TB)",
                                       "cannot allocate the evaluation results of 1099511627776 rows (8.8 TB)",
                                       f"{2**40} True"], out.stderr[-2000:]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
def test_an_evaluation_scratch_that_does_not_fit_is_named_and_harmless():
    out = subprocess.run([sys.executable, "-c", SCRATCH_OUT_OF_MEMORY], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == ["cannot allocate an evaluation scratch of 32 x 250000 values (64.0 MB)",
                                       "True True"], out.stderr[-2000:]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
def test_repr_of_a_row_count_no_memory_holds_is_memory_error_and_harmless():
    out = subprocess.run([sys.executable, "-c", HUGE_ROW_COUNT], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["MemoryError", str(2**40), "True"], out.stderr[-2000:]


def v0_envelope(payload):
    """SerVersioned (version 0, not written) around SerCompressed {data}."""
    inner = b"\x12" + bytes([len(payload)]) + payload
    return b"\x12" + bytes([len(inner)]) + inner


def test_version_0_bytes_decode():
    # types Binary, Spin; two rows; bins [1, 0], spins [-1, 1]; counts [3, 1];
    # objective values [5, 3] flagged present; sense missing: inferred
    minus_one = b"\xff" * 9 + b"\x01"
    row = lambda field, flags: field + bytes([4 + len(flags)]) + b"\x0a" + bytes([2 + len(flags)]) + b"\x0a" + \
        bytes([len(flags)]) + bytes(flags)
    payload = (b"\x08\x02" b"\x10\x02" b"\x1a\x02\x00\x01" b"\x22\x02\x01\x00" b"\x2a\x0b" + minus_one + b"\x01"
               b"\x42\x02\x03\x01" b"\x4a\x10" + struct.pack("<dd", 5.0, 3.0) + b"\x52\x02\x01\x01" b"\x68\x00"
               b"\x7a\x01x" b"\x7a\x01s" + row(b"\x82\x01", [1]) + row(b"\x82\x01", [1]) +
               row(b"\x8a\x01", [1, 1]) + row(b"\x8a\x01", [1, 0]))
    s = mv.Solution.decode(v0_envelope(payload))
    assert s.samples.tolist() == [[1, -1], [0, 1]]
    assert s.variable_names == ["x", "s"] and s.counts.tolist() == [3, 1]
    assert s.obj_values.tolist() == [5.0, 3.0] and s.raw_energies.tolist() == []
    assert [r.feasible for r in s] == [True, False]
    assert s.best_sample_idx == 0 and s.sense == Sense.Min
    # with both rows feasible, the better row 1 shows the best row 0 was a maximum
    payload_max = payload.replace(row(b"\x8a\x01", [1, 0]), row(b"\x8a\x01", [1, 1]))
    assert mv.Solution.decode(v0_envelope(payload_max)).sense == Sense.Max
    # an explicit sense
    assert mv.Solution.decode(v0_envelope(payload + b"\x92\x01\x03Max")).sense == Sense.Max
    with pytest.raises(errors.DecodeError, match="^decoding failed: Matching variant not found$"):
        mv.Solution.decode(v0_envelope(payload + b"\x92\x01\x03max"))
    # a binary byte outside 0 and 1 would change on the next round trip: refused
    with pytest.raises(errors.DecodeError, match="does not fit a Binary column"):
        mv.Solution.decode(v0_envelope(payload.replace(b"\x22\x02\x01\x00", b"\x22\x02\x07\x00")))


@pytest.mark.parametrize(
    "data, exc, msg",
    [
        (b"\x08\x02", errors.DecodeError, "decoding failed: unkown version"),
        (b"\xff", errors.DecodeError, "decoding failed: failed to decode Protobuf message: invalid varint"),
        (b"\x08\x01\x12\x04\x08\x01\x12\x00", errors.DecodeError, "decoding failed: Matching variant not found"),
        (b"\x08\x01\x12\x06\x08\x01\x12\x02\x28\xb5", OSError, ""),
        (bytearray(b""), TypeError, "argument 'data'"),
        ("x", TypeError, "argument 'data'"),
    ],
)
def test_decode_errors(data, exc, msg):
    with pytest.raises(exc) as e:
        mv.Solution.decode(data)
    assert str(e.value).startswith(msg)
    assert exc is not OSError or not isinstance(e.value, errors.DecodeError)


@pytest.mark.parametrize("vtype, values", [(Vt.Binary, [1.0]), (Vt.Integer, [1.0, 2.0, 3.0]), (Vt.Real, [])])
def test_columns_of_another_length_are_not_encoded(vtype, values):
    # the message keeps no column lengths: the values would shift between columns
    s = mv.Solution._build([vtype, vtype], ["x", "y"], binary_cols=[[1, 0], [0, 0]], int_cols=[[1, 2], [3, 4]],
                           real_cols=[[1.0, 2.0], [3.0, 4.0]])
    s.add_var("z", values, vtype)
    with pytest.raises(ValueError, match=f"^cannot encode column 2 holding {len(values)} values for 2 samples$"):
        s.encode()
    with pytest.raises(ValueError):
        pickle.dumps(s)


def test_encode_argument_errors():
    s = example()
    with pytest.raises(TypeError, match="argument 'compress'"):
        s.encode(compress=1)
    with pytest.raises(OverflowError):
        s.encode(level=2**40)
    with pytest.raises(TypeError, match="argument 'level'"):
        s.encode(level="3")


def test_reduce_and_signatures():
    s = example()
    f, args = s.__reduce__()
    assert f == mv.Solution.decode and len(args) == 1 and isinstance(args[0], bytes)
    assert f(*args) == s
    assert mv.Solution.encode.__text_signature__ == "($self, compress=True, level=3)"
    assert mv.Solution.encode.__doc__.startswith("Serialize the solution into a compact binary format.")
    assert mv.Solution.decode.__text_signature__ == "($cls, data)"


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_pickle_in_another_process(protocol):
    s = every_kind()
    blob = pickle.dumps(s, protocol=protocol)
    code = ("import pickle, sys; s = pickle.loads(sys.stdin.buffer.read()); "
            "sys.stdout.write(repr(s) + '\\n' + s.encode(compress=False).hex())")
    out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, check=True).stdout.decode()
    text, hexed = out.rsplit("\n", 1)
    back = mv.Solution.decode(bytes.fromhex(hexed))
    assert back.encode(compress=False) == mv.Solution.decode(s.encode()).encode(compress=False)
    assert text == repr(pickle.loads(blob))
