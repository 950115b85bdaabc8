import sys

import numpy as np
import pytest

dimod = pytest.importorskip("dimod")

import morvane as mv  # noqa: E402
from morvane import errors  # noqa: E402
from morvane._core.translator import BqmTranslator  # noqa: E402

from helpers import objective_coefficients as terms  # noqa: E402

Vt = mv.Vtype
BQM = dimod.BinaryQuadraticModel


def names(model):
    return [v.name for v in model.variables()]


def ordered_bqm(vartype):
    bqm = BQM(vartype)
    for label, bias in [("z", 1.5), ("a", -2.0), ("m", 0.0), ("b", 4.0)]:
        bqm.add_variable(label, bias)
    bqm.add_quadratic("z", "b", 3.0)
    bqm.add_quadratic("m", "a", -0.5)
    bqm.offset = 0.75
    return bqm


def u64(*v):
    return np.array(v, dtype=np.uint64)


def f64(*v):
    return np.array(v, dtype=np.float64)


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("vartype, vtype", [("BINARY", Vt.Binary), ("SPIN", Vt.Spin)])
def test_round_trip_keeps_labels_order_biases_and_offset(vartype, vtype):
    bqm = ordered_bqm(vartype)
    m = BqmTranslator.to_zeltik(bqm, "from_bqm")
    assert m.name == "from_bqm" and m.sense == mv.Sense.Min
    assert names(m) == ["z", "a", "m", "b"]
    assert m.vtypes() == [vtype]
    assert terms(m) == {(): 0.75, ("z",): 1.5, ("a",): -2.0, ("b",): 4.0, ("z", "b"): 3.0, ("a", "m"): -0.5}

    back = BqmTranslator.from_zeltik(m)
    assert isinstance(back, BQM)
    assert back.vartype is dimod.Vartype[vartype]
    assert list(back.variables) == ["z", "a", "m", "b"]
    assert back == bqm
    assert dict(back.linear) == dict(bqm.linear) and back.offset == 0.75
    # the snippets run in a private namespace, not in a module under the empty name
    assert "" not in sys.modules


def test_to_zeltik_default_name_and_empty_bqm():
    m = BqmTranslator.to_zeltik(BQM("SPIN"))
    assert m.name == "unnamed" and m.environment.num_variables == 0 and terms(m) == {(): 0.0}


def test_from_zeltik_of_an_empty_environment():
    bqm = BqmTranslator.from_zeltik(mv.Model())
    assert bqm.vartype is dimod.BINARY and bqm.num_variables == 0 and bqm.offset == 0.0


def test_from_zeltik_of_a_qubo_style_model():
    m = mv.Model()
    x, y = m.add_variable("x", Vt.Spin), m.add_variable("y", Vt.Spin)
    m.set_objective(2 * x * y - x + 3)
    bqm = BqmTranslator.from_zeltik(m)
    assert bqm == BQM({"x": -1.0, "y": 0.0}, {("x", "y"): 2.0}, 3.0, "SPIN")


def test_from_zeltik_after_substitute_and_with_unused_variable():
    m = mv.Model()
    a, b, c, _ = (m.add_variable(n) for n in "abcd")
    m.set_objective(a + 2 * b + 3 * c + 4 * b * c)
    m.substitute(b, a)  # removes b; d is never used
    bqm = BqmTranslator.from_zeltik(m)
    assert list(bqm.variables) == ["a", "c", "d"]
    assert bqm == BQM({"a": 3.0, "c": 3.0, "d": 0.0}, {("a", "c"): 4.0}, 0.0, "BINARY")


def walked_translate(bqm, name=None):
    """The model of a BQM read one view item at a time, as the reference for to_zeltik."""
    labels = bqm.variables.to_serializable()
    pos = {v: i for i, v in enumerate(labels)}
    lin = list(bqm.linear.items())
    quad = list(bqm.quadratic.items())
    return BqmTranslator.translate(labels, float(bqm.offset),
                                   f64(*[b for _, b in lin]), u64(*[pos[v] for v, _ in lin]),
                                   f64(*[b for _, b in quad]), u64(*[pos[u] for (u, _), _ in quad]),
                                   u64(*[pos[v] for (_, v), _ in quad]), bqm.vartype.name, name)


def random_bqm(vartype, n, density, seed, dtype=np.float64):
    rng = np.random.default_rng(seed)
    labels = [f"v{k}" for k in rng.permutation(n)]  # not in sorted order
    bqm = BQM(vartype, dtype=dtype)
    for label in labels:
        bqm.add_variable(label, rng.choice([0.0, rng.normal()]))
    for i in range(n):
        for j in range(i):
            if rng.random() < density:
                bqm.add_quadratic(labels[i], labels[j], rng.choice([0.0, rng.normal()]))
    bqm.offset = rng.normal()
    return bqm


@pytest.mark.parametrize(
    "vartype, n, density, dtype",
    [
        ("BINARY", 0, 0.0, np.float64),
        ("BINARY", 1, 0.0, np.float64),
        ("SPIN", 1, 0.0, np.float64),
        ("BINARY", 40, 0.3, np.float64),
        ("SPIN", 40, 0.9, np.float64),
        ("SPIN", 25, 0.5, np.float32),
    ],
)
def test_to_zeltik_matches_the_walk_over_the_views(vartype, n, density, dtype):
    bqm = random_bqm(vartype, n, density, seed=n, dtype=dtype)
    m = BqmTranslator.to_zeltik(bqm, "b")
    ref = walked_translate(bqm, "b")
    assert names(m) == names(ref) == list(bqm.variables)
    assert [v.name for v in m.variables(active=True)] == list(bqm.variables)
    assert terms(m) == terms(ref)
    assert m.encode() == ref.encode()


# ---------------------------------------------------------------------------
# Refusals


def test_snippet_type_errors_reach_the_caller_unchanged():
    with pytest.raises(TypeError, match=r"^Expected bqm to be of type BQM, received: <class 'dict'>$"):
        BqmTranslator.to_zeltik({})
    with pytest.raises(TypeError, match=r"^All BQM variables have to be of type str, received: <class 'int'>$"):
        BqmTranslator.to_zeltik(BQM({"a": 1.0, 3: 1.0}, {}, 0.0, "BINARY"))


@pytest.mark.parametrize("label", ["x[0]", "0x", "a b"])
def test_invalid_label(label):
    with pytest.raises(errors.VariableNamesError):
        BqmTranslator.to_zeltik(BQM({label: 1.0}, {}, 0.0, "BINARY"))


def test_repeated_name_in_translate():
    with pytest.raises(errors.VariableExistsError):
        BqmTranslator.translate(["a", "a"], 0.0, f64(), u64(), f64(), u64(), u64(), "BINARY")


@pytest.mark.parametrize(
    "model_edit, exc",
    [
        (lambda m, x, y: m.add_constraint(x + y <= 1), errors.ModelNotUnconstrainedError),
        (lambda m, x, y: m.set_sense(mv.Sense.Max), errors.ModelSenseNotMinimizeError),
        (lambda m, x, y: m.add_objective(x * y * m.add_variable("w")), errors.ModelNotQuadraticError),
        (lambda m, x, y: m.add_variable("r", Vt.Real), errors.ModelVtypeError),
    ],
)
def test_refusals_leave_the_model_usable(model_edit, exc):
    m = mv.Model("keep")
    x, y = m.add_variable("x"), m.add_variable("y")
    m.set_objective(x + y)
    model_edit(m, x, y)
    with pytest.raises(exc):
        BqmTranslator.from_zeltik(m)
    m.set_objective(2 * x)
    m.name = "still"
    assert m.name == "still" and str(m.objective) == "2 * x"


def test_failed_snippet_leaves_the_model_usable(monkeypatch):
    m = mv.Model()
    x = m.add_variable("x")
    m.set_objective(1 * x)
    monkeypatch.setitem(sys.modules, "dimod", None)
    with pytest.raises(ImportError):
        BqmTranslator.from_zeltik(m)
    monkeypatch.undo()
    m.add_objective(1 * x)
    assert BqmTranslator.from_zeltik(m) == BQM({"x": 2.0}, {}, 0.0, "BINARY")


def test_from_zeltik_needs_a_model():
    with pytest.raises(TypeError, match="^argument 'model': 'str' object cannot be converted to 'Model'$"):
        BqmTranslator.from_zeltik("m")


# ---------------------------------------------------------------------------
# translate


@pytest.mark.parametrize("vartype, vtype", [("spin", Vt.Spin), ("Binary", Vt.Binary), ("sPiN", Vt.Spin)])
def test_vartype_in_any_case(vartype, vtype):
    m = BqmTranslator.translate(["a"], 0.0, f64(1.0), u64(0), f64(), u64(), u64(), vartype)
    assert m.vtypes() == [vtype]


@pytest.mark.parametrize("vartype", ["INTEGER", "", "spins"])
def test_unknown_vartype(vartype):
    with pytest.raises(TypeError) as info:
        BqmTranslator.translate(["a"], 0.0, f64(), u64(), f64(), u64(), u64(), vartype)
    assert str(info.value) == f"unknown vartype '{vartype}'"


def test_vars_as_numpy_str_array_and_name():
    m = BqmTranslator.translate(np.array(["p", "q"]), 1.0, f64(1.0, 2.0), u64(1, 0), f64(5.0), u64(0), u64(1),
                                "BINARY", name="arr")
    assert m.name == "arr" and names(m) == ["p", "q"]
    assert terms(m) == {(): 1.0, ("p",): 2.0, ("q",): 1.0, ("p", "q"): 5.0}


def test_vars_str_is_refused_without_argument_name():
    with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`$"):
        BqmTranslator.translate("ab", 0.0, f64(), u64(), f64(), u64(), u64(), "BINARY")


def test_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="^argument 'linears': "):
        BqmTranslator.translate(["a"], 0.0, [1.0], u64(0), f64(), u64(), u64(), "BINARY")
    with pytest.raises(TypeError, match="^argument 'quads_rows': "):
        BqmTranslator.translate(["a"], 0.0, f64(), u64(), f64(), np.array([0], dtype=np.int64), u64(), "BINARY")
    with pytest.raises(TypeError, match="^argument 'vartype': "):
        BqmTranslator.translate(["a"], 0.0, f64(), u64(), f64(), u64(), u64(), 1)


def test_non_contiguous_array():
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        BqmTranslator.translate(["a", "b"], 0.0, f64(1.0, 0.0, 2.0, 0.0)[::2], u64(0, 1), f64(), u64(), u64(),
                                "BINARY")


def test_unequal_array_lengths_use_the_shorter():
    m = BqmTranslator.translate(["a", "b", "c"], 0.0, f64(1.0, 2.0, 3.0), u64(0, 1), f64(4.0, 5.0), u64(0, 1, 0),
                                u64(1), "BINARY")
    assert terms(m) == {(): 0.0, ("a",): 1.0, ("b",): 2.0, ("a", "b"): 4.0}


def test_zero_biases():
    m = BqmTranslator.translate(["a", "b", "c"], 0.0, f64(0.0, 1.0), u64(0, 1), f64(0.0), u64(1), u64(2), "BINARY")
    assert terms(m) == {(): 0.0, ("b",): 1.0}
    # a zero linear bias still makes the variable used; a zero interaction does too, but adds no term
    assert [v.name for v in m.variables(active=True)] == ["a", "b", "c"]
    assert not m.objective.has_quadratic() or m.objective.quadratic_items() == []


def test_self_interaction_folds_by_type():
    b = BqmTranslator.translate(["a"], 0.0, f64(), u64(), f64(2.0), u64(0), u64(0), "BINARY")
    s = BqmTranslator.translate(["a"], 0.0, f64(), u64(), f64(2.0), u64(0), u64(0), "SPIN")
    assert terms(b) == {(): 0.0, ("a",): 2.0} and terms(s) == {(): 2.0}


@pytest.mark.parametrize(
    "arrays",
    [
        (u64(2), u64(), u64()),
        (u64(0), u64(0), u64(5)),
        (u64(0), u64(2**32), u64(0)),
        (u64(2**40), u64(), u64()),
    ],
    ids=["linear-at-len", "quad-col", "quad-row-2^32", "linear-2^40"],
)
def test_out_of_range_positions_panic(arrays):
    li, qr, qc = arrays
    with pytest.raises(errors.InternalPanicError, match="^internal panic: "):
        BqmTranslator.translate(["a", "b"], 0.0, f64(*[1.0] * len(li)), li, f64(*[1.0] * len(qr)), qr, qc, "BINARY")
