import math
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import morvane as mv
from morvane import errors
from morvane._core.translator import (
    AwsTranslator,
    DwaveTranslator,
    IbmTranslator,
    NumpyTranslator,
    QctrlTranslator,
    ZibTranslator,
)

from helpers import remove_variable

Vt = mv.Vtype
LENGTH_MSG = "sample length is different from the number of variables in the environment"
VTYPE_MSG = "sample contains variable assignments incompatible with the model's variable types."


def make_env(*specs):
    """An environment with one variable per (name, vtype) or name (Binary)."""
    env = mv.Environment()
    for spec in specs:
        name, vtype = (spec, Vt.Binary) if isinstance(spec, str) else spec
        mv.Variable(name, vtype, env=env)
    return env


def timing():
    return mv.Timer.start().stop()


def u64(*v):
    return np.array(v, dtype=np.uint64)


def f64(*v):
    return np.array(v, dtype=np.float64)


def numpy_translate(rows, env, counts=None, indices=None, energies=None, timing=None, cls=NumpyTranslator):
    rows = np.array(rows, dtype=np.float64, ndmin=2)
    n = rows.shape[0]
    counts = u64(*([1] * n)) if counts is None else counts
    indices = u64(*range(n)) if indices is None else indices
    energies = f64(*range(n)) if energies is None else energies
    return cls.translate(rows, indices, counts, energies, timing, env)


def qctrl_result(distribution, index_map=None, n=2):
    return {
        "solution_bitstring": "0" * n,
        "solution_bitstring_cost": 0.0,
        "final_bitstring_distribution": distribution,
        "variables_to_bitstring_index_map": index_map or {f"x[{i}]": i for i in range(n)},
    }


def sample_set(rows, labels, vartype="BINARY", **kw):
    import dimod

    return dimod.SampleSet.from_samples((np.array(rows), labels), vartype, energy=kw.pop("energy", [0.0] * len(rows)), **kw)


# ---------------------------------------------------------------------------
# The common frame


def test_class_docs_and_signatures():
    table = {
        DwaveTranslator: ("DWAVE solution", "(sample_set, timing=None, env=None)",
                          "(samples, variables_order, counts, energy, timing=None, env=None)",
                          "Convert a DWave SampleSet to our solution format."),
        NumpyTranslator: ("result consisting of numpy arrays", "(result, energies, timing=None, env=None)",
                          "(sol_agg, indices, counts, energies, timing, env)",
                          "Convert a solution in the format of numpy arrays to our solution format.\n"
                          "Note that the optimization sense is always assumed to be minimization."),
        AwsTranslator: ("AWS result", "(aws_result, timing=None, env=None)",
                        "(sol_agg, indices, counts, energies, timing, env)",
                        "Convert an AWS Braket result to our solution format."),
        IbmTranslator: ("IBM solution", "(result, quadratic_program, timing=None, env=None)",
                        "(samples, orderings, energies, counts, timing=None, env=None)",
                        "Convert an IBM solution to our solution format."),
        QctrlTranslator: ("QCTRL solution", "(result, timing=None, env=None)",
                          "(solution_bitstring, solution_bitstring_cost, final_bitstring_distribution, "
                          "variables_to_bitstring_index_map, timing=None, env=None)",
                          "Convert a QCTRL result to our solution format."),
        ZibTranslator: ("Zib solution", "(model, timing=None, env=None)", "(sample, sense, timing, env)",
                        "Extract a solution from a ZIB model."),
    }
    for cls, (what, to_sig, tr_sig, summary) in table.items():
        assert cls.__doc__.startswith(f"Utility class for converting between a{'n' if what[0] in 'AI' else ''} {what}")
        assert cls.to_zeltik.__text_signature__ == to_sig
        assert cls.translate.__text_signature__ == tr_sig
        assert cls.to_zeltik.__doc__.startswith(summary + "\n")
        assert "Parameters\n----------" in cls.to_zeltik.__doc__ and "Raises\n------" in cls.to_zeltik.__doc__


# Each translate, given data it could not use, in a thread without an active
# environment: the environment is chosen before the data are looked at.
NO_ENV_CALLS = [
    lambda: NumpyTranslator.translate(np.zeros((1, 7)), u64(), u64(), f64(), None, None),
    lambda: AwsTranslator.translate(np.zeros((1, 7)), u64(), u64(), f64(), None, None),
    lambda: DwaveTranslator.translate(np.zeros((1, 7), dtype=np.int64), ["zz"], np.zeros(0, dtype=np.int64), f64()),
    lambda: IbmTranslator.translate([[5, 5, 5]], [], [0.0], [1]),
    lambda: QctrlTranslator.translate(None, None, None, None),
    lambda: ZibTranslator.translate({"nope": 1.0}, mv.Sense.Min, None, None),
]


@pytest.mark.parametrize("call", NO_ENV_CALLS)
def test_environment_chosen_before_data(call):
    with pytest.raises(errors.NoActiveEnvironmentFoundError, match="no active environment found."):
        call()


def test_translate_uses_the_active_environment():
    env = make_env("a", "b")
    with env:
        s = numpy_translate([[1, 0]], None)
    assert s.variable_names == ["a", "b"]


def test_to_zeltik_env_argument_must_be_an_environment():
    for call in (lambda: DwaveTranslator.to_zeltik(None, env=3), lambda: ZibTranslator.to_zeltik(None, env="e"),
                 lambda: NumpyTranslator.to_zeltik(None, None, timing=1)):
        with pytest.raises(TypeError, match="argument '(env|timing)'"):
            call()


@pytest.mark.parametrize(
    "call",
    [
        lambda env: numpy_translate(np.zeros((0, 5)), env),
        lambda env: DwaveTranslator.translate(np.zeros((0, 9), dtype=np.int64), ["q"], np.zeros(0, dtype=np.int64),
                                              f64(), None, env),
        lambda env: IbmTranslator.translate([[1, 1, 1, 1]], [], [], [1], None, env),
        lambda env: QctrlTranslator.translate("", 0.0, {}, {"x[0]": 0}, None, env),
    ],
)
def test_zero_rows(call):
    env = make_env("a", ("s", Vt.Spin), ("r", Vt.Real))
    s = call(env)
    assert len(s) == 0
    assert s.variable_names == ["a", "s", "r"]
    assert s.counts.tolist() == []
    assert s.raw_energies is None and s.obj_values is None and s.runtime is None


def test_timing_is_copied():
    env = make_env("a", "b")
    t = timing()
    results = [
        NumpyTranslator.to_zeltik(np.array([[1, 0]]), f64(1.0), t, env),
        AwsTranslator.to_zeltik({"samples": np.array([[1, 0]]), "energies": f64(1.0)}, timing=t, env=env),
        DwaveTranslator.to_zeltik(sample_set([[1, 0]], ["a", "b"]), timing=t, env=env),
        QctrlTranslator.to_zeltik(qctrl_result({"10": 1}), timing=t, env=env),
        ZibTranslator.translate({"a": 1.0, "b": 0.0}, mv.Sense.Min, t, env),
    ]
    before = t.qpu
    t.qpu = 12.5
    for s in results:
        assert s.runtime is not t
        assert s.runtime.qpu == before and s.runtime.start == t.start and s.runtime.end == t.end
    with pytest.raises(TypeError, match="argument 'timing'"):
        DwaveTranslator.to_zeltik(sample_set([[1, 0]], ["a", "b"]), timing="late", env=env)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda env: AwsTranslator.to_zeltik({"samples": np.zeros((1, 2))}, env=env), KeyError),
        (lambda env: NumpyTranslator.to_zeltik(np.zeros((1, 2)), [0.0], env=env), AttributeError),
        (lambda env: DwaveTranslator.to_zeltik(object(), env=env), AttributeError),
        (lambda env: QctrlTranslator.to_zeltik([], env=env), AttributeError),
        (lambda env: IbmTranslator.to_zeltik([], None, env=env), IndexError),
        (lambda env: ZibTranslator.to_zeltik(object(), env=env), AttributeError),
        (lambda env: NumpyTranslator.to_zeltik(np.zeros((1, 3)), f64(0.0), env=env), errors.SampleIncorrectLengthError),
    ],
)
def test_snippet_exceptions_pass_through(call, exc):
    env = make_env("a", "b")
    with pytest.raises(exc):
        call(env)
    # the environment stays usable
    mv.Variable("c", env=env)
    assert mv.Solution.from_dict({"a": 1, "b": 0, "c": 1}, env=env).samples.tolist() == [[1, 0, 1]]


def test_snippets_leave_no_module_behind():
    import sys

    env = make_env("a")
    NumpyTranslator.to_zeltik(np.array([[1]]), f64(0.0), env=env)
    assert "" not in sys.modules


# Values of each column type as doubles (NumPy, D-Wave real samples,
# Solution.from_dict), signed integers (D-Wave, IBM) and digits (Q-CTRL):
# stored value, or None when refused.
DOMAIN = [
    (Vt.Binary, 0.0, 0), (Vt.Binary, 1.0, 1), (Vt.Binary, 1.9, 1), (Vt.Binary, 0.7, 0), (Vt.Binary, -0.5, 0),
    (Vt.Binary, 2.0, None), (Vt.Binary, -1.0, None), (Vt.Binary, 256.0, None), (Vt.Binary, math.nan, None),
    (Vt.Spin, -1.0, -1), (Vt.Spin, 1.0, 1), (Vt.Spin, 0.0, None), (Vt.Spin, 5.0, None), (Vt.Spin, 128.0, None),
    (Vt.Integer, -7.9, -7), (Vt.Integer, 2.0**62, 2**62), (Vt.Integer, 2.0**63, None), (Vt.Integer, math.nan, None),
    (Vt.Real, 0.25, 0.25), (Vt.Real, -math.inf, -math.inf),
]


@pytest.mark.parametrize("vtype, value, stored", DOMAIN)
def test_domain_of_doubles(vtype, value, stored):
    env = make_env(("v", vtype))
    calls = [lambda: numpy_translate([[value]], env), lambda: mv.Solution.from_dict({"v": value}, env=env)]
    for call in calls:
        if stored is None:
            with pytest.raises(errors.SampleIncompatibleVtypeError, match=VTYPE_MSG):
                call()
        else:
            assert call().samples.tolist() == [[stored]]


# D-Wave sample sets of doubles: values of integer kinds are rounded to the
# nearest integer (halves away from zero) before the column's rules.
@pytest.mark.parametrize("vtype, value, stored", [
    (Vt.Binary, 0.9999999, 1), (Vt.Binary, 0.7, 1), (Vt.Binary, 0.4, 0), (Vt.Binary, -0.4, 0),
    (Vt.Binary, 1.5, None), (Vt.Binary, -0.5, None), (Vt.Binary, math.nan, None),
    (Vt.Spin, -0.9999, -1), (Vt.Spin, 0.5, 1), (Vt.Spin, -0.5, -1), (Vt.Spin, 0.4, None),
    (Vt.Integer, 2.9999996, 3), (Vt.Integer, 2.5, 3), (Vt.Integer, -2.5, -3), (Vt.Integer, -7.9, -8),
    (Vt.Integer, 2.0**63, None), (Vt.Integer, math.inf, None),
    (Vt.Real, 2.9999996, 2.9999996), (Vt.Real, -0.5, -0.5),
])
def test_dwave_doubles_of_integer_kinds_are_rounded(vtype, value, stored):
    env = make_env(("v", vtype))
    call = lambda: DwaveTranslator.translate(f64(value).reshape(1, 1), ["v"], np.ones(1, dtype=np.int64),  # noqa: E731
                                             f64(0.0), None, env)
    if stored is None:
        with pytest.raises(errors.SampleIncompatibleVtypeError, match=VTYPE_MSG):
            call()
    else:
        assert call().samples.tolist() == [[stored]]


def test_dwave_float_sample_set_rounds_integer_kinds():
    import dimod

    env = make_env(("n", Vt.Integer), ("b", Vt.Binary), ("x", Vt.Real))
    ss = dimod.SampleSet.from_samples(([[2.9999996, 0.9999999, 0.5], [-1.0000002, 0.0000001, 2.9999996]],
                                       ["n", "b", "x"]), "INTEGER", [0.0, 1.0])
    assert ss.record.sample.dtype == np.float64
    s = DwaveTranslator.to_zeltik(ss, env=env)
    rows = sorted(tuple(r) for r in s.samples.tolist())
    assert rows == [(-1, 0, 2.9999996), (3, 1, 0.5)]


@pytest.mark.parametrize("vtype, value, ok", [
    (Vt.Binary, 0, True), (Vt.Binary, 1, True), (Vt.Binary, 2, False), (Vt.Binary, -1, False),
    (Vt.Spin, -1, True), (Vt.Spin, 1, True), (Vt.Spin, 0, False), (Vt.Spin, 2, False),
    (Vt.Integer, -(2**63), True), (Vt.Real, 2**53, True),
])
def test_domain_of_integers(vtype, value, ok):
    env = make_env(("v", vtype))
    calls = [lambda: DwaveTranslator.translate(np.array([[value]], dtype=np.int64), ["v"],
                                               np.ones(1, dtype=np.int64), f64(0.0), None, env),
             lambda: IbmTranslator.translate([[value]], [env.get_variable("v")], [0.0], [1], None, env)]
    if 0 <= value <= 9:
        calls.append(lambda: QctrlTranslator.translate("", 0.0, {str(value): 1}, {"v[0]": 0}, None, env))
    for call in calls:
        if ok:
            assert call().samples.tolist() == [[value]]
        else:
            with pytest.raises(errors.SampleIncompatibleVtypeError):
                call()


# ---------------------------------------------------------------------------
# D-Wave


def test_dwave_columns_out_of_order_and_aggregation():
    env = make_env("a", "b", "c")
    ss = sample_set([[1, 0, 0], [0, 1, 1], [1, 0, 0]], ["c", "a", "b"], energy=[-1.0, 2.0, -1.0])
    s = DwaveTranslator.to_zeltik(ss, env=env)
    rows = sorted(zip(map(tuple, s.samples.tolist()), s.counts.tolist(), s.raw_energies.tolist()))
    assert rows == [((0, 0, 1), 2, -1.0), ((1, 1, 0), 1, 2.0)]
    assert s.sense == mv.Sense.Min


def test_dwave_spin_values_and_active_environment():
    env = make_env(("a", Vt.Spin), ("b", Vt.Spin))
    with env:
        s = DwaveTranslator.to_zeltik(sample_set([[-1, 1]], ["b", "a"], vartype="SPIN"))
    assert s.samples.tolist() == [[1, -1]]


@pytest.mark.parametrize(
    "labels, rows, exc, msg",
    [
        (["a", "zz", "c"], [[0, 1, 0]], errors.SampleUnexpectedVariableError, "found unexpected variable in sample: 'zz'"),
        (["a", "b"], [[0, 1]], errors.SampleIncorrectLengthError, LENGTH_MSG),
        (["a", "b", "c", "d"], [[0, 1, 0, 1]], errors.SampleUnexpectedVariableError, "'d'"),
    ],
)
def test_dwave_to_zeltik_errors(labels, rows, exc, msg):
    env = make_env("a", "b", "c")
    with pytest.raises(exc, match=msg):
        DwaveTranslator.to_zeltik(sample_set(rows, labels), env=env)


def test_dwave_labels_must_be_str():
    env = make_env("a", "b")
    with pytest.raises(TypeError, match="argument 'variables_order'"):
        DwaveTranslator.to_zeltik(sample_set([[0, 1]], [0, 1]), env=env)


def test_dwave_real_samples_keep_their_values():
    import dimod

    m = mv.Model("m")
    m.add_variable("x", vtype=Vt.Real, lower=-5, upper=5)
    n = m.add_variable("n", vtype=Vt.Integer, lower=-2, upper=2)
    m.add_variable("b")
    x, b = m.get_variable("x"), m.get_variable("b")
    m.set_objective(x + 2 * n + b)
    m.add_constraint(x + n == 1.75, "c")
    cqm = mv.translator.CqmTranslator.from_zeltik(m)
    ss = dimod.SampleSet.from_samples_cqm(([[-1, 1, 2.75], [0, 0, 1.75], [1, 0, 0.5]], ["n", "b", "x"]), cqm)
    assert ss.record.sample.dtype == np.float64
    expected = [((v["x"], v["n"], v["b"]), bool(f), e) for v, e, f in ss.data(["sample", "energy", "is_feasible"])]
    assert [f for _, f, _ in expected] == [True, True, False]
    s = DwaveTranslator.to_zeltik(ss, env=m.environment)
    ev = m.evaluate(s)
    assert sorted((tuple(r.sample), r.feasible, r.obj_value) for r in ev.results) == sorted(expected)
    assert sorted(s.raw_energies.tolist()) == sorted(e for _, _, e in expected)


# Unsigned sample sets: a value above the signed 64-bit range fits only a real column.
@pytest.mark.parametrize("vtype, value, stored", [
    (Vt.Spin, 2**64 - 1, None), (Vt.Binary, 2**64 - 1, None), (Vt.Integer, 2**63 + 5, None),
    (Vt.Integer, 2**63, None), (Vt.Integer, 2**63 - 1, 2**63 - 1), (Vt.Integer, 12, 12),
    (Vt.Binary, 0, 0), (Vt.Binary, 1, 1), (Vt.Spin, 1, 1), (Vt.Real, 2**64 - 1, float(2**64 - 1)),
])
def test_dwave_unsigned_sample_set(vtype, value, stored):
    import dimod

    env = make_env(("v", vtype))
    ss = dimod.SampleSet.from_samples((np.array([[value]], dtype=np.uint64), ["v"]), "INTEGER", [0.0])
    assert ss.record.sample.dtype == np.uint64
    if stored is None:
        with pytest.raises(errors.SampleIncompatibleVtypeError, match=VTYPE_MSG):
            DwaveTranslator.to_zeltik(ss, env=env)
    else:
        assert DwaveTranslator.to_zeltik(ss, env=env).samples.tolist() == [[stored]]


def test_dwave_translate_unsigned_array():
    env = make_env("b", ("n", Vt.Integer), ("r", Vt.Real))

    def translate(rows, order):
        rows = rows if isinstance(rows, np.ndarray) else np.array(rows, dtype=np.uint64)
        n = rows.shape[0]
        return DwaveTranslator.translate(rows, order, np.ones(n, dtype=np.int64), f64(*range(n)), None, env)

    rows = np.array([[2**64 - 1, 2**63 - 1, 1], [7, 0, 0]], dtype=np.uint64)
    for samples in (rows, np.asfortranarray(rows)):
        s = translate(samples, ["r", "n", "b"])
        assert s.samples.tolist() == [[1, 2**63 - 1, float(2**64 - 1)], [0, 0, 7.0]]
        assert s.raw_energies.tolist() == [0.0, 1.0]
    # the refusals of a row keep their order: name, then length, then value
    with pytest.raises(errors.SampleUnexpectedVariableError, match="'zz'"):
        translate([[0, 0, 2**64 - 1]], ["zz", "n", "b"])
    with pytest.raises(errors.SampleIncorrectLengthError, match=LENGTH_MSG):
        translate([[0, 2**64 - 1]], ["n", "b"])
    with pytest.raises(errors.SampleIncompatibleVtypeError, match=VTYPE_MSG):
        translate([[0, 0, 0], [2**63 + 5, 1, 0]], ["n", "b", "r"])
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        translate(np.zeros((1, 6), dtype=np.uint64)[:, ::2], ["n", "b", "r"])


def dwave(rows, order, env, counts=None, energy=None):
    rows = np.asarray(rows, dtype=np.int64)
    counts = np.ones(len(rows), dtype=np.int64) if counts is None else np.asarray(counts, dtype=np.int64)
    energy = f64(*([0.0] * len(rows))) if energy is None else energy
    return DwaveTranslator.translate(rows, order, counts, energy, None, env)


@pytest.mark.parametrize(
    "order, width",
    [
        (["a", "b"], 3),  # fewer names than values
        (["a", "b", "c", "a"], 3),  # more names than values
        (["a", "b", "a"], 3),  # a repeated name leaves c without a value
    ],
)
def test_dwave_order_must_name_each_value_once(order, width):
    env = make_env("a", "b", "c")
    with pytest.raises(errors.SampleIncorrectLengthError, match=LENGTH_MSG):
        dwave([[1] * width], order, env)


def test_dwave_fortran_order_reads_logical_rows():
    env = make_env("a", "b", "c")
    rows = np.array([[1, 0, 0], [0, 1, 1]], dtype=np.int64)
    c = dwave(rows, ["b", "c", "a"], env)
    f = dwave(np.asfortranarray(rows), ["b", "c", "a"], env)
    assert f.samples.tolist() == c.samples.tolist() == [[0, 1, 0], [1, 0, 1]]
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        dwave(np.zeros((2, 6), dtype=np.int64)[:, ::2], ["a", "b", "c"], env)


@pytest.mark.parametrize("counts, energy", [([1], f64(0.0, 0.0)), ([1, 1], f64(0.0)), ([1, -2], f64(0.0, 0.0))])
def test_dwave_short_or_negative_counts_panic(counts, energy):
    env = make_env("a")
    with pytest.raises(errors.InternalPanicError):
        dwave([[1], [0]], ["a"], env, counts=counts, energy=energy)
    assert dwave([[1]], ["a"], env).samples.tolist() == [[1]]


def test_dwave_removed_variable_and_wrong_dtypes():
    env = make_env("a", "b", "c")
    remove_variable(env, env.get_variable("b"))
    s = dwave([[1, 0], [0, 1]], ["c", "a"], env, energy=f64(-1.0, 3.0))
    assert s.variable_names == ["a", "c"]
    assert s.samples.tolist() == [[0, 1], [1, 0]]
    assert s.raw_energies.tolist() == [-1.0, 3.0]
    with pytest.raises(TypeError, match="argument 'samples'"):
        DwaveTranslator.translate(np.zeros((1, 2), dtype=np.float32), ["a", "c"], np.ones(1, dtype=np.int64),
                                  f64(0.0), None, env)
    with pytest.raises(TypeError, match="argument 'variables_order'"):
        DwaveTranslator.translate(np.zeros((1, 2), dtype=np.int64), "ac", np.ones(1, dtype=np.int64), f64(0.0))


# ---------------------------------------------------------------------------
# NumPy and AWS


def test_numpy_repeats_order_and_energies():
    env = make_env("a", "b", ("i", Vt.Integer))
    result = np.array([[1, 1, 5], [0, 1, 2], [1, 1, 5], [0, 0, 7]])
    energies = f64(10.0, 20.0, 30.0, 40.0)
    s = NumpyTranslator.to_zeltik(result, energies, env=env)
    assert s.samples.tolist() == [[0, 0, 7], [0, 1, 2], [1, 1, 5]]  # numpy.unique's sorted order
    assert s.counts.tolist() == [1, 1, 2]
    assert s.raw_energies.tolist() == [40.0, 20.0, 10.0]  # the first occurrence's energy
    aws = AwsTranslator.to_zeltik({"samples": result, "energies": energies}, env=env)
    assert aws == s
    assert aws.samples.tolist() == s.samples.tolist() and aws.raw_energies.tolist() == s.raw_energies.tolist()


def test_numpy_translate_is_the_aws_translate():
    env = make_env("a", "b")
    rows = np.array([[1.0, 0.0], [0.0, 1.0]])
    args = (rows, u64(2, 0), u64(3, 4), f64(7.0, 8.0, 9.0), None, env)
    n, a = NumpyTranslator.translate(*args), AwsTranslator.translate(*args)
    assert n == a
    assert n.counts.tolist() == [3, 4] and n.raw_energies.tolist() == [9.0, 7.0]


def test_numpy_fortran_order_and_contiguity():
    env = make_env("a", "b", "c")
    rows = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]])
    f = numpy_translate(np.asfortranarray(rows), env)
    t = NumpyTranslator.translate(np.ascontiguousarray(rows.T).T, u64(0, 1), u64(1, 1), f64(0, 0), None, env)
    c = numpy_translate(rows, env)
    assert f.samples.tolist() == t.samples.tolist() == c.samples.tolist() == rows.astype(int).tolist()
    strided = np.zeros((2, 6))[:, ::2]
    for args in [(strided, u64(0, 1), u64(1, 1), f64(0, 0)), (rows, u64(0, 1), u64(1, 1, 1, 1)[::2], f64(0, 0)),
                 (rows, u64(0, 1), u64(1, 1), f64(0, 0, 0, 0)[::-2])]:
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            NumpyTranslator.translate(*args, None, env)


@pytest.mark.parametrize(
    "pos, bad, name",
    [
        (0, np.zeros((1, 2), dtype=np.int64), "sol_agg"),
        (0, np.zeros(2), "sol_agg"),
        (1, f64(0.0), "indices"),
        (2, np.ones(1, dtype=np.int64), "counts"),
        (3, [0.0], "energies"),
        (4, 1.0, "timing"),
        (5, "env", "env"),
    ],
)
def test_numpy_translate_wrong_types(pos, bad, name):
    env = make_env("a", "b")
    args = [np.zeros((1, 2)), u64(0), u64(1), f64(0.0), None, env]
    args[pos] = bad
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        AwsTranslator.translate(*args)


@pytest.mark.parametrize(
    "indices, counts, energies",
    [(u64(0), u64(1, 1), f64(0, 0)), (u64(0, 1), u64(1), f64(0, 0)), (u64(0, 2), u64(1, 1), f64(0, 0))],
)
def test_numpy_short_arrays_panic(indices, counts, energies):
    env = make_env("a")
    with pytest.raises(errors.InternalPanicError):
        NumpyTranslator.translate(np.array([[0.0], [1.0]]), indices, counts, energies, None, env)


def test_numpy_row_width_and_removed_variable():
    env = make_env("a", "b", "c")
    with pytest.raises(errors.SampleIncorrectLengthError, match=LENGTH_MSG):
        numpy_translate([[1, 0]], env)
    remove_variable(env, env.get_variable("a"))
    assert numpy_translate([[1, 0]], env).variable_names == ["b", "c"]


# ---------------------------------------------------------------------------
# IBM


def qiskit_run(flip_qubits, n=2):
    from qiskit import QuantumCircuit
    from qiskit.primitives import StatevectorSampler

    qc = QuantumCircuit(n)
    for q in flip_qubits:
        qc.x(q)
    qc.measure_all()
    return StatevectorSampler().run([qc], shots=16).result()


def quadratic_program(names, linear):
    from qiskit_optimization import QuadraticProgram

    qp = QuadraticProgram()
    for n in names:
        qp.binary_var(n)
    qp.minimize(linear=linear, quadratic={(names[0], names[1]): 4.0})
    return qp


def test_ibm_bit_order_and_energy():
    env = make_env("x1", "x0")
    qp = quadratic_program(["x0", "x1"], {"x0": 1.5, "x1": -2.0})
    result = qiskit_run([0])  # qubit 0 is the rightmost bit: "01"
    assert result[0].data.meas.get_counts() == {"01": 16}
    s = IbmTranslator.to_zeltik(result, qp, env=env)
    assert s.variable_names == ["x1", "x0"]
    assert s.samples.tolist() == [[0, 1]]  # x0 = 1, x1 = 0
    assert s.counts.tolist() == [16]
    assert s.raw_energies.tolist() == [1.5]
    with env:
        assert IbmTranslator.to_zeltik(result, qp) == s


def test_ibm_empty_result_and_unknown_name():
    from qiskit.primitives import BitArray, DataBin, PrimitiveResult, SamplerPubResult

    env = make_env("x0", "x1")
    empty = PrimitiveResult([SamplerPubResult(DataBin(meas=BitArray(np.zeros((0, 1), dtype=np.uint8), 2)))])
    assert empty[0].data.meas.get_counts() == {}
    s = IbmTranslator.to_zeltik(empty, quadratic_program(["x0", "x1"], {}), env=env)
    assert len(s) == 0 and s.variable_names == ["x0", "x1"]
    with pytest.raises(errors.VariableNotExistingError):
        IbmTranslator.to_zeltik(qiskit_run([1]), quadratic_program(["x0", "y"], {}), env=env)


def test_ibm_translate_rows_follow_the_shortest_list():
    env = make_env("a", "b")
    a, b = env.get_variable("a"), env.get_variable("b")
    s = IbmTranslator.translate([[1, 0], [0, 1], [1, 1]], [b, a], [0.5, -0.5], [1, 2, 3, 4, 5], None, env)
    assert s.samples.tolist() == [[0, 1], [1, 0]]
    assert s.counts.tolist() == [1, 2] and s.raw_energies.tolist() == [0.5, -0.5]


@pytest.mark.parametrize("order", [["a"], ["a", "b", "b"], ["a", "a"]])
def test_ibm_ordering_must_name_each_value_once(order):
    env = make_env("a", "b")
    with pytest.raises(errors.SampleIncorrectLengthError, match=LENGTH_MSG):
        IbmTranslator.translate([[1, 0]], [env.get_variable(n) for n in order], [0.0], [1], None, env)


def test_ibm_orderings_of_another_environment():
    env, other = make_env("a", "b"), make_env("a", "b")
    with pytest.raises(errors.VariablesFromDifferentEnvsError) as from_model:
        mv.Model(env=env).set_objective(other.get_variable("a") + 1)
    for ordering in ([other.get_variable("b"), other.get_variable("a")],
                     [env.get_variable("b"), other.get_variable("a")]):
        with pytest.raises(errors.VariablesFromDifferentEnvsError, match=f"^{from_model.value}$"):
            IbmTranslator.translate([[1, 0]], ordering, [0.0], [1], None, env)
        with env, pytest.raises(errors.VariablesFromDifferentEnvsError):
            IbmTranslator.translate([[1, 0]], ordering, [0.0], [1])
    mine = [env.get_variable("b"), env.get_variable("a")]
    assert IbmTranslator.translate([[1, 0]], mine, [0.0], [1], None, env).samples.tolist() == [[0, 1]]


def test_ibm_negative_count_and_str_rows():
    env = make_env("a")
    with pytest.raises(ValueError, match="^Expected a non-negative number, received: -1$"):
        IbmTranslator.translate([[1]], [env.get_variable("a")], [0.0], [-1], None, env)
    with pytest.raises(TypeError, match="argument 'samples'"):
        IbmTranslator.translate(["1"], [env.get_variable("a")], [0.0], [1], None, env)


def test_ibm_removed_variable():
    env = make_env("a", "b", "c")
    a, b, c = (env.get_variable(n) for n in "abc")
    remove_variable(env, b)
    s = IbmTranslator.translate([[1, 0]], [c, a], [0.0], [1], None, env)
    assert s.variable_names == ["a", "c"] and s.samples.tolist() == [[0, 1]]
    with pytest.raises(errors.InternalPanicError):
        IbmTranslator.translate([[1, 0]], [b, a], [0.0], [1], None, env)
    assert IbmTranslator.translate([[1, 1]], [a, c], [0.0], [1], None, env).samples.tolist() == [[1, 1]]


# ---------------------------------------------------------------------------
# Q-CTRL


@pytest.mark.parametrize(
    "missing",
    ["solution_bitstring", "solution_bitstring_cost", "final_bitstring_distribution",
     "variables_to_bitstring_index_map"],
)
def test_qctrl_missing_entry(missing):
    env = make_env("a", "b")
    result = qctrl_result({"10": 1})
    del result[missing]
    with pytest.raises(errors.SolutionTranslationError) as e:
        QctrlTranslator.to_zeltik(result, env=env)
    assert type(e.value) is errors.SolutionTranslationError
    assert str(e.value) == f"QCTRL result does not contain a '{missing}'."
    # the first missing entry in the fixed order is named
    with pytest.raises(errors.SolutionTranslationError, match="'solution_bitstring'"):
        QctrlTranslator.translate(None, None, None, None, None, env)


def test_qctrl_the_10_example():
    env = make_env("a", "b")
    for index_map in ({"x[0]": 1, "x[1]": 0}, {"y[1]": 0, "y[0]": 1}):
        s = QctrlTranslator.to_zeltik(qctrl_result({"10": 5}, index_map), env=env)
        assert s.samples.tolist() == [[0, 1]]
        assert s.counts.tolist() == [5] and s.raw_energies is None and s.sense == mv.Sense.Min


@pytest.mark.parametrize(
    "key, column",
    [("x[1][0]", 1), ("x[+1]", 1), ("[1]", 1), ("a[]b[1]", 1), ("q_[0001]", 1), ("x[0]", 0),
     ("x[[3]", None), ("x[ 1]", None), ("x[-1]", None), ("x", None), ("x[1", None), ("x[]", None),
     ("x[1.0]", None), ("x[++1]", None), ("x[18446744073709551616]", None), ("x[١]", None)],
)
def test_qctrl_keys(key, column):
    env = make_env("a", "b")
    index_map = {key: 0, "other[0]": 1} if column == 1 else {key: 1, "other[1]": 0}
    if column is None:
        with pytest.raises(errors.InternalPanicError):
            QctrlTranslator.translate("", 0.0, {}, index_map, None, env)  # keys are read even without rows
    else:
        s = QctrlTranslator.translate("", 0.0, {"10": 1}, index_map, None, env)
        assert s.samples.tolist() == [[0, 1]]


def test_qctrl_rows_follow_the_distribution_and_later_keys_win():
    env = make_env(("a", Vt.Integer), ("b", Vt.Integer), ("c", Vt.Integer))
    dist = {"910": 1, "123": 2, "000": 3, "555": 4}
    s = QctrlTranslator.translate("", 0.0, dist, {"x[0]": 2, "x[1]": 1, "x[2]": 0, "z[0]": 0}, None, env)
    assert s.samples.tolist() == [[9, 1, 9], [1, 2, 1], [0, 0, 0], [5, 5, 5]]
    assert s.counts.tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize(
    "dist, index_map, exc",
    [
        ({"1a": 1}, {"x[0]": 0, "x[1]": 1}, errors.InternalPanicError),
        ({"1 ": 1}, {"x[0]": 0, "x[1]": 1}, errors.InternalPanicError),
        ({"\u0663": 1}, {"x[0]": 0, "x[1]": 1}, errors.InternalPanicError),  # a non-ASCII digit
        ({"10": 1}, {"x[0]": 0, "x[1]": 2}, errors.InternalPanicError),
        ({"10": 1}, {"x[0]": 0, "x[2]": 1}, errors.InternalPanicError),
        ({"100": 1}, {"x[0]": 0, "x[1]": 1, "x[2]": 2}, errors.SampleIncorrectLengthError),
        ({"20": 1}, {"x[0]": 0, "x[1]": 1}, errors.SampleIncompatibleVtypeError),
    ],
)
def test_qctrl_bad_digits_and_positions(dist, index_map, exc):
    env = make_env("a", "b")
    with pytest.raises(exc):
        QctrlTranslator.translate("", 0.0, dist, index_map, None, env)
    assert QctrlTranslator.translate("", 0.0, {"01": 1}, {"x[0]": 0, "x[1]": 1}, None, env).samples.tolist() == [[0, 1]]


def test_qctrl_argument_types():
    env = make_env("a")
    with pytest.raises(ValueError, match="^Expected a non-negative number, received: -3$"):
        QctrlTranslator.translate("", 0.0, {"1": -3}, {"x[0]": 0}, None, env)
    with pytest.raises(TypeError, match="argument 'final_bitstring_distribution'"):
        QctrlTranslator.translate("", 0.0, [("1", 1)], {"x[0]": 0}, None, env)
    with pytest.raises(TypeError, match="argument 'solution_bitstring'"):
        QctrlTranslator.translate(1, 0.0, {}, {}, None, env)


# ---------------------------------------------------------------------------
# Zib


def scip_model(sense="maximize", extra=True):
    from pyscipopt import Model

    m = Model()
    m.hideOutput()
    x = m.addVar("x", vtype="B")
    i = m.addVar("i", vtype="I", lb=0, ub=5)
    r = m.addVar("r", vtype="C", lb=0, ub=2.5)
    if extra:
        m.addVar("extra", vtype="C", lb=1, ub=1)
    m.addCons(x + i + r <= 6)
    m.setObjective(3 * x + 2 * i + 3 * r, sense)
    m.optimize()
    return m


def test_zib_extra_variables_and_maximize():
    env = make_env("x", ("i", Vt.Integer), ("r", Vt.Real))
    s = ZibTranslator.to_zeltik(scip_model(), env=env)
    assert s.sense == mv.Sense.Max
    assert s.variable_names == ["x", "i", "r"]
    assert s.samples.tolist() == [[1, 3, pytest.approx(2.0)]]
    assert s.counts.tolist() == [1] and s.raw_energies is None and s.obj_values is None
    low = ZibTranslator.to_zeltik(scip_model("minimize"), env=env)
    assert low.sense == mv.Sense.Min and low.samples.tolist() == [[0, 0, 0.0]]


def test_zib_missing_variable_and_active_environment():
    env = make_env("x", ("i", Vt.Integer), ("r", Vt.Real), "missing")
    with pytest.raises(errors.SampleIncorrectLengthError, match=LENGTH_MSG):
        ZibTranslator.to_zeltik(scip_model(), env=env)
    env2 = make_env("x", ("i", Vt.Integer), ("r", Vt.Real))
    with env2:
        s = ZibTranslator.to_zeltik(scip_model())
    assert s.variable_names == ["x", "i", "r"]


def test_zib_variable_keys_and_rounding():
    env = make_env("b", ("s", Vt.Spin), ("i", Vt.Integer), ("r", Vt.Real))
    b, s_, i, r = (env.get_variable(n) for n in "bsir")
    by_name = ZibTranslator.translate({"b": 0.9999999, "s": -1.0000001, "i": -2.5, "r": 0.5}, mv.Sense.Min, None, env)
    by_var = ZibTranslator.translate({b: 0.9999999, s_: -1.0000001, i: -2.5, r: 0.5}, mv.Sense.Min, None, env)
    assert by_name.samples.tolist() == by_var.samples.tolist() == [[1, -1, -3, 0.5]]
    rounded_up = ZibTranslator.translate({"b": 1.0000001, "s": 0.9999, "i": 2.5, "r": 1e-9}, mv.Sense.Max, None, env)
    assert rounded_up.samples.tolist() == [[1, 1, 3, 1e-9]] and rounded_up.sense == mv.Sense.Max


@pytest.mark.parametrize(
    "sample, exc",
    [
        ({"b": 0.4, "z": 1.0}, errors.SampleUnexpectedVariableError),
        ({"b": 1.6}, errors.SampleIncompatibleVtypeError),
        ({"b": math.nan}, errors.SampleIncompatibleVtypeError),
        ({1: 1.0}, TypeError),
    ],
)
def test_zib_errors(sample, exc):
    env = make_env("b")
    with pytest.raises(exc):
        ZibTranslator.translate(sample, mv.Sense.Min, None, env)
