import pickle

import numpy as np
import pytest

import morvane as mv
from morvane import errors
from morvane import transformations as tr

import solution_cases
from helpers import remove_variable

Vt = mv.Vtype


def two_row_solution():
    return mv.Solution._build([Vt.Binary, Vt.Integer, Vt.Real], variable_names=["x", "i", "r"],
                              binary_cols=[[0, 1]], int_cols=[[-5, -4]], real_cols=[[0.28, -0.42]], counts=[3, 1])


# ---------------------------------------------------------------------------
# Sample


def test_owned_sample_values_by_type(env):
    x, y = mv.Variable("x", env=env), mv.Variable("y", env=env)
    s = mv.Sample([1, 0], [x, y])
    assert str(s) == "[1, 0]" and s.to_dict() == {"x": 1, "y": 0}
    assert str(mv.Sample([5, -3], [x, y])) == "[1, 0]"
    sp, i = mv.Variable("s", Vt.Spin, env=env), mv.Variable("i", Vt.Integer, env=env)
    assert list(mv.Sample([300, 2], [sp, i])) == [44, 2]
    assert type(mv.Sample([1], [x])[0]) is int


def test_owned_sample_lengths(env):
    x, y = mv.Variable("x", env=env), mv.Variable("y", env=env)
    assert len(mv.Sample([1, 2, 3], [x])) == 1
    s = mv.Sample([1], [x, y])
    assert len(s) == 2 and list(s) == [1] and str(s) == "[1]"
    with pytest.raises(IndexError, match="^Index 1 out of bounds$"):
        s["y"]


def test_owned_sample_refusals(env):
    r = mv.Variable("r", Vt.Real, env=env)
    with pytest.raises(TypeError):
        mv.Sample([0], [r])
    x = mv.Variable("x", env=env)
    remove_variable(env, x)
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        mv.Sample([0], [x])
    with pytest.raises(TypeError):
        mv.Sample("ab", [])
    with pytest.raises(OverflowError):
        mv.Sample([2**40], [mv.Variable("y", env=env)])


def test_repeated_names(env):
    a1 = mv.Variable("a", env=env)
    a2 = mv.Variable("a", env=mv.Environment())
    s = mv.Sample([1, 0], [a1, a2])
    assert s["a"] == 1 and s.to_dict() == {"a": 0}


@pytest.mark.parametrize(
    "key, exc, msg",
    [
        (-1, ValueError, "Expected a non-negative number, received: -1"),
        (1.0, TypeError, "unsupported type for indexing"),
        (2**70, TypeError, "unsupported type for indexing"),
        (None, TypeError, "unsupported type for indexing"),
        ("zz", ValueError, "unknown variable name: 'zz'"),
        (5, IndexError, "Index 5 out of bounds"),
    ],
)
def test_getitem_errors(env, key, exc, msg):
    x, y = mv.Variable("x", env=env), mv.Variable("y", env=env)
    for s in (mv.Sample([1, 0], [x, y]), mv.Solution.from_dict({"x": 1, "y": 0}, env=env).samples[0]):
        with pytest.raises(exc, match=f"^{msg}$"):
            s[key]


@pytest.mark.parametrize("seed", range(solution_cases.N_LOOKUP))
def test_lookups_give_the_recorded_outcomes(seed):
    # by name, Variable and position on owned samples and row views, through
    # views kept while columns are added and removed (solution_cases.py)
    assert solution_cases.lookup_case(seed) == solution_cases.recorded()["lookup"][seed]


def one_hot_rows(variables):
    """One row per variable, set (1, or -1 for a spin) at that variable only: no
    two variables share a column of values."""
    def value(v, on):
        return (-1 if on else 1) if v.vtype == Vt.Spin else int(on)

    return [{v.name: value(v, i == k) for i, v in enumerate(variables)} for k in range(len(variables))]


def bcd_model(freed):
    """A Min model over binary b, c, d; with freed=True an earlier variable a was
    removed, so b, c and d have the ids 1, 2, 3."""
    m = mv.Model("m")
    a = m.add_variable("a") if freed else None
    b, c, d = (m.add_variable(n) for n in "bcd")
    if freed:
        remove_variable(m.environment, a)
    m.set_objective(3 * b + 5 * c - 2 * d)
    return m


def from_dicts(m):
    return mv.Solution.from_dicts(one_hot_rows(m.variables()), env=m.environment)


def from_counts(m):
    # "RTL": the last character is the first variable
    bits = ["".join(str(r[v.name]) for v in reversed(m.variables())) for r in one_hot_rows(m.variables())]
    return mv.Solution.from_counts(dict.fromkeys(bits, 1), env=m.environment)


def built(m):
    names = [v.name for v in m.variables()][::-1]
    rows = one_hot_rows(m.variables())
    return mv.Solution._build([Vt.Binary] * len(names), variable_names=names,
                              binary_cols=[[r[n] for r in rows] for n in names])


def dwave(m):
    dimod = pytest.importorskip("dimod")
    from morvane._core.translator import DwaveTranslator

    names = [v.name for v in m.variables()][::-1]
    rows = [[r[n] for n in names] for r in one_hot_rows(m.variables())]
    ss = dimod.SampleSet.from_samples((np.array(rows), names), "BINARY", energy=[0.0] * len(rows))
    return DwaveTranslator.to_zeltik(ss, env=m.environment)


def numpy_result(m):
    from morvane._core.translator import NumpyTranslator

    rows = [[r[v.name] for v in m.variables()] for r in one_hot_rows(m.variables())]
    return NumpyTranslator.to_zeltik(np.array(rows, dtype=np.float64), np.zeros(len(rows)), env=m.environment)


def backwards(*passes):
    """Runs the passes made by the callables, then maps a solution of the run's
    model back."""
    def road(m):
        pm = tr.PassManager([make() for make in passes])
        ir = pm.run(m)
        return pm.backwards(mv.Solution.from_dicts(one_hot_rows(ir.model.variables()), model=ir.model), ir)

    return road


def spin_pass():
    return tr.BinarySpinPass(Vt.Spin, None)


def max_pass():
    return tr.ChangeSensePass(mv.Sense.Max)


SOLUTION_ROADS = {
    "from_dict": lambda m: mv.Solution.from_dict(one_hot_rows(m.variables())[1], env=m.environment),
    "from_dicts": from_dicts,
    "from_counts": from_counts,
    "_build": built,
    "decode": lambda m: mv.Solution.decode(from_dicts(m).encode()),
    "pickle": lambda m: pickle.loads(pickle.dumps(from_dicts(m))),
    "DwaveTranslator": dwave,
    "NumpyTranslator": numpy_result,
    "Model.evaluate": lambda m: m.evaluate(from_dicts(m)),
    "BinarySpinPass": backwards(spin_pass),
    "ChangeSensePass": backwards(max_pass),
    "Pipeline": backwards(lambda: tr.Pipeline([spin_pass(), max_pass()])),
    "IfElsePass": backwards(lambda: tr.IfElsePass([], lambda c: True, tr.Pipeline([spin_pass()]), tr.Pipeline([]))),
}


@pytest.mark.parametrize("freed", [True, False], ids=["freed-slot", "fresh"])
@pytest.mark.parametrize("road", SOLUTION_ROADS)
def test_getitem_by_variable_reads_the_value_under_its_name(road, freed):
    m = bcd_model(freed)
    sol = SOLUTION_ROADS[road](m)
    variables = m.variables()
    assert len(sol) == (1 if road == "from_dict" else 3)
    for row in sol.samples:
        # the row view and its owned copy
        for sample in (row, m.evaluate_sample(row).sample):
            d = sample.to_dict()
            assert set(d) == {"b", "c", "d"}
            assert [sample[v] for v in variables] == [d[v.name] for v in variables]


def test_getitem_by_variable_the_row_does_not_name_or_give_a_value(env):
    a, b, c = (mv.Variable(n, env=env) for n in "abc")
    remove_variable(env, b)
    sol = mv.Solution.from_dict({"a": 1, "c": 0}, env=env)
    row = sol.samples[0]
    assert row[c] == 0 and row[a] == 1 and row[True] == 0
    other = mv.Variable("d", env=mv.Environment())
    sol.add_var("z", [1.0])
    z = mv.Variable("z", env=mv.Environment())
    assert row[z] == 1  # a variable of another environment: by its name
    short = mv.Solution.from_dicts([{"a": 1, "c": 0}, {"a": 0, "c": 1}], env=env)
    short.add_var("z", [1.0])  # no value at row 1
    cases = [
        (row, b, 1),  # removed
        (row, other, 0),  # a name the row lacks
        (mv.Sample([1], [a, c]), c, 2),  # no value at its position
        (short.samples[1], z, 0),
    ]
    for sample, var, vid in cases:
        with pytest.raises(IndexError, match=rf"^Index VarId\({vid}\) out of bounds$"):
            sample[var]
    assert short.samples[0][z] == 1 and mv.Sample([1, 0], [a, c])[c] == 0


def test_getitem_by_variable_with_a_repeated_name_reads_as_to_dict(env):
    a1 = mv.Variable("a", env=env)
    a2 = mv.Variable("a", env=mv.Environment())
    s = mv.Sample([1, 0], [a1, a2])
    assert s[a1] == s[a2] == s.to_dict()["a"] == 0
    assert s["a"] == 1  # a str finds the first position
    assert mv.Sample([1], [a1, a2])[a2] == 1  # the later position holds no value


def test_lookups_by_name_follow_every_change_of_the_columns(env):
    a = mv.Variable("a", env=env)
    sol = mv.Solution._build([Vt.Binary, Vt.Integer, Vt.Integer], ["a", "b", "a"], binary_cols=[[1]],
                             int_cols=[[7], [9]])
    row, other = sol.samples[0], sol.samples[0]
    assert (row["a"], row[a], other["b"]) == (1, 9, 7)  # first match by str, last by Variable
    sol.remove_var("a")  # the first a goes; the names keep their number of letters
    assert (row["a"], other[a], row["b"]) == (9, 9, 7)
    sol.add_var("a", [0.0, 1.0], Vt.Integer)  # a later a, and one value too many
    assert (row["a"], row[a]) == (9, 0)
    sol.remove_vars(["a", "b"])
    assert (row[a], other[a], row["a"]) == (0, 0, 0) and sol.variable_names == ["a"]
    with pytest.raises(ValueError, match="^unknown variable name: 'b'$"):
        row["b"]
    sol.remove_vars([a])
    with pytest.raises(IndexError, match=r"^Index VarId\(0\) out of bounds$"):
        other[a]
    sol.add_vars(["b", "c"], [[3.0], [4.0]], [Vt.Integer, Vt.Integer])
    assert (row["b"], other["c"], row[1]) == (3, 4, 4)


def test_owned_sample_lookups_by_name_on_a_wide_sample(env):
    names = [f"v{i % 500}" for i in range(1500)]  # each name three times
    variables = [mv.Variable(n, Vt.Integer, env=mv.Environment()) for n in names]
    s = mv.Sample(list(range(1499)), variables)  # the very last has no value
    assert [s[f"v{i}"] for i in range(500)] == list(range(500))
    assert [s[v] for v in variables[:500]] == list(range(1000, 1499)) + [999]
    assert s.to_dict()["v499"] == 999


def test_row_view_is_live_and_sample_of_result_is_a_copy(env):
    x = mv.Variable("x", Vt.Integer, env=env)
    m = mv.Model(env=env)
    m.set_objective(2 * x)
    sol = mv.Solution.from_dicts([{"x": 1}, {"x": 3}], env=env)
    row = sol.samples[1]
    assert row.to_dict() == {"x": 3} and len(row) == 1
    res = m.evaluate_sample(row)
    assert res.obj_value == 6.0 and res.sample.to_dict() == {"x": 3}
    assert res.sample is not res.sample


# ---------------------------------------------------------------------------
# Samples


def test_samples_view():
    sol = two_row_solution()
    samples = sol.samples
    assert len(samples) == len(sol) == 2
    assert samples.tolist() == [[0, -5, 0.28], [1, -4, -0.42]]
    assert list(samples[0]) == samples.tolist()[0]
    assert samples[1, 2] == -0.42 and samples[0, 0] == 0
    assert str(samples) == "{\n  [0, -5, 0.28]: 3,\n  [1, -4, -0.42]: 1,\n}"
    assert [str(s) for s in samples] == ["[0, -5, 0.28]", "[1, -4, -0.42]"]
    it = iter(samples)
    list(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize(
    "key, exc, msg",
    [
        ((0, 5), IndexError, r"Index \(0, 5\) out of bounds"),
        ([0, 1], TypeError, "unsupported type for indexing"),
        ((0, 1, 2), TypeError, "unsupported type for indexing"),
        ((-2, 0), ValueError, "Expected a non-negative number, received: -2"),
        ((0, -1), ValueError, "Expected a non-negative number, received: -1"),
        (2, IndexError, "Index 2 out of bounds"),
        (-1, ValueError, "Expected a non-negative number, received: -1"),
    ],
)
def test_samples_getitem_errors(key, exc, msg):
    with pytest.raises(exc, match=f"^{msg}$"):
        two_row_solution().samples[key]


def test_empty_samples():
    empty = mv.Solution._build([])
    assert str(empty.samples) == "{\n  \n}" and empty.samples.tolist() == []


def test_value_texts_and_wrapping():
    sol = mv.Solution._build([Vt.Real] * 5, real_cols=[[1.0], [0.5], [1e-5], [1e16], [float("nan")]])
    assert str(sol.samples[0]) == "[1.0, 0.5, 1e-5, 1e16, NaN]"
    wide = mv.Solution._build([Vt.Binary] * 30, binary_cols=[[1]] * 30)
    text = str(wide[0])
    assert text.index("\n") == 80 and text[81:83] == ", "


def test_sample_iterator_stays_exhausted(env):
    s = mv.Sample([1], [mv.Variable("x", env=env)])
    it = iter(s)
    assert next(it) == 1
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


# ---------------------------------------------------------------------------
# Result, ResultView, ResultIterator


def test_result_texts(env):
    x = mv.Variable("x", env=env)
    s = mv.Variable("s", Vt.Spin, env=env)
    m = mv.Model(env=env)
    m.set_objective(x + 1.5 - s)
    m.add_constraint(x >= 1, "c")
    res = m.evaluate_sample(mv.Sample([1, -1], [x, s]))
    assert repr(res).startswith(
        "OwnedResult {\n    sample: SampleOwned {\n        variable_names: [\n            \"x\",\n"
        "            \"s\",\n        ],\n        actual: [\n            Binary(\n                1,\n            ),\n"
        "            Spin(\n                -1,\n            ),\n        ],\n")
    assert repr(res).endswith("    obj_value: Some(\n        3.5,\n    ),\n    constraint_satisfaction: Some(\n"
                              "        [\n            true,\n        ],\n    ),\n"
                              "    variable_bounds_satisfaction: Some(\n        [\n            true,\n            true,\n"
                              "        ],\n    ),\n    feasible: Some(\n        true,\n    ),\n}")
    assert str(res) == str(res.sample) == "[1, -1]"
    c = res.constraints
    c[0] = False
    assert res.constraints.tolist() == [True]
    with pytest.raises(TypeError):
        mv.Result()


def test_result_view_on_unevaluated_solution():
    sol = two_row_solution()
    v = sol[0]
    assert v.obj_value is None and v.raw_energy is None and v.feasible is None
    assert v.constraints is None and v.variable_bounds is None
    assert v.counts == 3
    assert str(v) == str(v.sample) == "[0, -5, 0.28]"
    assert repr(v).startswith("ResultView {\n    sol: Solution {\n        samples: [\n            Binary(\n")
    assert repr(v).endswith("    idx: 0,\n}")


def test_result_view_is_live(env):
    x = mv.Variable("x", Vt.Integer, env=env)
    m = mv.Model(env=env)
    m.set_objective(x + 0)
    sol = m.evaluate(mv.Solution.from_dicts([{"x": 1}, {"x": 2}, {"x": 3}, {"x": 4}], env=env))
    v = sol[3]
    assert v.obj_value == 4.0 and v.constraints.tolist() == [] and v.feasible is True
    sol.obj_values = np.array([9.0])
    with pytest.raises(IndexError) as e:
        v.obj_value
    assert "1" in str(e.value) and "3" in str(e.value)
    assert sol[0].obj_value == 9.0  # the solution stays usable


def test_result_view_equality(env):
    x = mv.Variable("x", Vt.Real, env=env)
    m = mv.Model(env=env)
    m.set_objective(x + 0)
    sol = m.evaluate(mv.Solution.from_dicts([{"x": 1.0}, {"x": 1.0 + 1e-9}], env=env))
    assert sol[0] != sol[1]
    assert sol.best() == sol[sol.best_sample_idx]
    lo = mv.Solution.from_dicts([{"x": 1.0}], env=env)
    hi = mv.Solution.from_dicts([{"x": 1.0}], env=env, sense=mv.Sense.Max)
    assert lo[0] == hi[0]  # the sense is not compared
    assert (sol[0] == 5) is False and sol[0] != 5
    with pytest.raises(TypeError):
        sol[0] < sol[0]
    with pytest.raises(TypeError):
        hash(sol[0])
    nan = m.evaluate(mv.Solution.from_dicts([{"x": float("nan")}, {"x": 1.0}], env=env))
    assert nan.best() != nan[nan.best_sample_idx]


def test_result_iterator_stays_exhausted():
    it = two_row_solution().results
    assert iter(it) is it
    assert len(list(it)) == 2
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
