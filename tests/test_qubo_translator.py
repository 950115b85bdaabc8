import json
import os
import subprocess
import sys

import numpy as np
import pytest

import morvane as mv
from morvane import errors
from morvane._core.translator import Qubo, QuboTranslator

import contents_cases
from helpers import objective_coefficients as terms

Vt = mv.Vtype


def names(model):
    return [v.name for v in model.variables()]


# ---------------------------------------------------------------------------
# Matrix to model and back


def test_worked_example_both_ways():
    m = QuboTranslator.to_zeltik(np.array([[1.0, -1.0], [-1.0, 2.0]]), 4.2, name="qubo_model", vtype=Vt.Binary)
    assert m.name == "qubo_model" and m.sense == mv.Sense.Min
    assert names(m) == ["x_0", "x_1"]
    assert terms(m) == {(): 4.2, ("x_0",): 1.0, ("x_1",): 2.0, ("x_0", "x_1"): -2.0}

    q = QuboTranslator.from_zeltik(m)
    assert isinstance(q, Qubo)
    assert q.name == "qubo_model" and q.offset == 4.2 and q.vtype == Vt.Binary
    assert q.variable_names == ["x_0", "x_1"]
    mat = q.matrix
    assert mat.dtype == np.float64 and mat.shape == (2, 2) and mat.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(mat, [[1.0, -1.0], [-1.0, 2.0]])


def test_non_symmetric_matrix():
    m = QuboTranslator.to_zeltik(np.array([[0.0, 3.0], [1.0, 0.0]]))
    assert m.name == "unnamed"
    assert terms(m)[("x_0", "x_1")] == 4.0
    np.testing.assert_array_equal(QuboTranslator.from_zeltik(m).matrix, [[0.0, 2.0], [2.0, 0.0]])


def test_matrix_getter_returns_a_new_array_each_call():
    q = QuboTranslator.from_zeltik(QuboTranslator.to_zeltik(np.eye(2)))
    a = q.matrix
    a[0, 0] = 99.0
    assert q.matrix[0, 0] == 1.0 and q.matrix is not q.matrix
    names_list = q.variable_names
    names_list.append("y")
    assert q.variable_names == ["x_0", "x_1"]


MATRIX_WITHOUT_MEMORY = """
import resource
import numpy as np
from morvane._core.translator import QuboTranslator

q = QuboTranslator.from_zeltik(QuboTranslator.to_zeltik(np.eye(4096)))  # 128 MiB held
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), resource.RLIM_INFINITY))
try:
    q.matrix
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
def test_matrix_copy_without_memory_is_memory_error():
    out = subprocess.run([sys.executable, "-c", MATRIX_WITHOUT_MEMORY], capture_output=True, text=True)
    assert out.stdout.strip() == "MemoryError", out.stderr[-2000:]
    assert out.returncode == 0


def test_qubo_has_no_constructor():
    with pytest.raises(TypeError):
        Qubo()
    with pytest.raises(TypeError):
        QuboTranslator()


def test_int64_equals_float64():
    vals = [[1, -3, 0], [5, 2, 7], [0, 1, -4]]
    a = QuboTranslator.to_zeltik(np.array(vals, dtype=np.int64), 1.5)
    b = QuboTranslator.to_zeltik(np.array(vals, dtype=np.float64), 1.5)
    assert terms(a) == terms(b)
    assert terms(a)[("x_0", "x_1")] == 2.0 and ("x_0", "x_2") not in terms(a)


@pytest.mark.parametrize(
    "arg",
    [
        np.eye(2, dtype=np.float32),
        np.eye(2, dtype=np.int32),
        [[1.0, 0.0], [0.0, 1.0]],
        np.zeros(4),
        np.zeros((2, 2, 1)),
    ],
    ids=["float32", "int32", "list", "1-d", "3-d"],
)
def test_refused_matrix_kinds(arg):
    with pytest.raises(TypeError) as info:
        QuboTranslator.to_zeltik(arg)
    # the union and its alternatives in order, then each alternative's failure on a line of its own
    lines = str(info.value).split("\n")
    assert lines[0] == "argument 'qubo': failed to extract enum QuboType ('F64 | I64')"
    assert lines[1].startswith("- variant F64 (F64): TypeError: failed to extract field QuboType::F64.0, caused by ")
    assert lines[2].startswith("- variant I64 (I64): TypeError: failed to extract field QuboType::I64.0, caused by ")
    assert len(lines) == 3


def test_fortran_order_gives_the_same_model():
    vals = np.array([[1.0, 2.0, 0.0], [-4.0, 3.0, 6.0], [1.0, 0.5, -1.0]])
    c = QuboTranslator.to_zeltik(vals)
    f = QuboTranslator.to_zeltik(np.asfortranarray(vals))
    assert terms(c) == terms(f)
    assert terms(c)[("x_0", "x_1")] == -2.0 and terms(c)[("x_1", "x_2")] == 6.5


def test_strided_view_is_refused():
    big = np.arange(16, dtype=np.float64).reshape(4, 4)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        QuboTranslator.to_zeltik(big[::2, ::2])
    # its contiguous copy [[0, 2], [8, 10]] is read
    assert terms(QuboTranslator.to_zeltik(np.ascontiguousarray(big[::2, ::2]))) == {
        (): 0.0, ("x_1",): 10.0, ("x_0", "x_1"): 10.0}


def misaligned(a, fortran=False):
    """A copy of the array in a buffer that is not aligned for its dtype."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape[::-1]).T if fortran else raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and (out.flags.f_contiguous if fortran else out.flags.c_contiguous)
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
@pytest.mark.parametrize("fortran", [False, True])
def test_misaligned_matrix_is_read_like_an_aligned_one(dtype, fortran):
    vals = np.array([[1, -3, 0], [5, 2, 7], [0, 1, -4]], dtype=dtype)
    got = QuboTranslator.to_zeltik(misaligned(vals, fortran), 1.5)
    assert terms(got) == terms(QuboTranslator.to_zeltik(vals, 1.5))


@pytest.mark.parametrize(
    "arr",
    [np.zeros((2, 3)), np.zeros((3, 2)), np.zeros((3, 2), dtype=np.int64), np.zeros((0, 2)),
     np.arange(24.0).reshape(4, 6)[:, ::2]],
    ids=["wide", "tall", "tall-int", "0x2", "strided-non-square"],
)
def test_non_square_matrix_is_refused(arr):
    with pytest.raises(ValueError, match="^the QUBO matrix must be square$"):
        QuboTranslator.to_zeltik(arr)


def test_spin_diagonal_goes_to_the_constant():
    m = QuboTranslator.to_zeltik(np.array([[1.0, 2.0], [0.0, 3.0]]), 0.5, vtype=Vt.Spin)
    assert terms(m) == {(): 4.5, ("x_0", "x_1"): 2.0}
    q = QuboTranslator.from_zeltik(m)
    assert q.vtype == Vt.Spin and q.offset == 4.5
    np.testing.assert_array_equal(q.matrix, [[0.0, 1.0], [1.0, 0.0]])


def test_integer_diagonal_is_a_square_term_and_refused_back():
    m = QuboTranslator.to_zeltik(np.array([[2.0, 0.0], [0.0, 3.0]]), vtype=Vt.Integer)
    assert terms(m) == {(): 0.0, ("x_0", "x_0"): 2.0, ("x_1", "x_1"): 3.0}
    with pytest.raises(errors.ModelVtypeError, match="^vtype is not binary or spin$"):
        QuboTranslator.from_zeltik(m)


def test_variable_names():
    m = QuboTranslator.to_zeltik(np.eye(2), variable_names=("a", "b"))
    assert names(m) == ["a", "b"]
    assert QuboTranslator.from_zeltik(m).variable_names == ["a", "b"]
    with pytest.raises(errors.VariableExistsError, match="^variable creation failed: variable 'a' already exists$"):
        QuboTranslator.to_zeltik(np.eye(2), variable_names=["a", "a"])
    with pytest.raises(
        errors.VariableNamesError,
        match="^variable creation failed: Number of variable names must match the number of variables$",
    ):
        QuboTranslator.to_zeltik(np.eye(2), variable_names=["a", "b", "c"])
    with pytest.raises(errors.VariableNamesError):
        QuboTranslator.to_zeltik(np.eye(1), variable_names=["1a"])
    with pytest.raises(TypeError, match="^argument 'variable_names': Can't extract `str` to `Vec`$"):
        QuboTranslator.to_zeltik(np.eye(2), variable_names="ab")


@pytest.mark.parametrize(
    "kwargs, arg",
    [({"offset": "1"}, "offset"), ({"name": 3}, "name"), ({"vtype": 1}, "vtype")],
)
def test_argument_type_errors(kwargs, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        QuboTranslator.to_zeltik(np.eye(1), **kwargs)


def test_from_zeltik_needs_a_model():
    with pytest.raises(TypeError, match="^argument 'model': 'int' object cannot be converted to 'Model'$"):
        QuboTranslator.from_zeltik(1)


def test_empty_both_ways():
    m = QuboTranslator.to_zeltik(np.zeros((0, 0)), 2.0)
    assert m.environment.num_variables == 0 and terms(m) == {(): 2.0}
    q = QuboTranslator.from_zeltik(mv.Model())
    assert q.matrix.shape == (0, 0) and q.vtype == Vt.Binary and q.variable_names == [] and q.offset == 0.0
    c = mv.Model()
    c.set_objective(mv.Expression.const(3.0, c.environment))
    assert QuboTranslator.from_zeltik(c).offset == 3.0


# ---------------------------------------------------------------------------
# Preconditions, in order


def precondition_model(cubic, zero_cubic, constrained, maximise, vtypes):
    m = mv.Model("p")
    xs = [m.add_variable(f"v{i}", t) for i, t in enumerate(vtypes)]
    x, y = xs[0], xs[-1]
    obj = x + y
    if cubic:
        obj = obj + x * y * xs[1]
    if zero_cubic:
        obj = obj + x * y * xs[1] - x * y * xs[1]
    m.set_objective(obj)
    if constrained:
        m.add_constraint(x + y <= 1)
    if maximise:
        m.set_sense(mv.Sense.Max)
    return m


B, S, I, R = Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real


@pytest.mark.parametrize(
    "cubic, zero_cubic, constrained, maximise, vtypes, exc, msg",
    [
        (True, False, True, True, [I, B, B], errors.ModelNotQuadraticError, "the model is not linear or quadratic"),
        (False, True, False, False, [B, B, B], errors.ModelNotQuadraticError, "the model is not linear or quadratic"),
        (False, False, True, True, [I, B], errors.ModelNotUnconstrainedError, "the model is not unconstrained"),
        (False, False, False, True, [I, B], errors.ModelSenseNotMinimizeError,
         "the model does not have the sense 'minimize'"),
        (False, False, False, False, [I, B], errors.ModelVtypeError, "vtype is not binary or spin"),
        (False, False, False, False, [R, R], errors.ModelVtypeError, "vtype is not binary or spin"),
        (False, False, False, False, [B, I], errors.ModelVtypeError, "variables have different vtypes"),
        (False, False, False, False, [S, B], errors.ModelVtypeError, "variables have different vtypes"),
    ],
)
def test_precondition_order(cubic, zero_cubic, constrained, maximise, vtypes, exc, msg):
    m = precondition_model(cubic, zero_cubic, constrained, maximise, vtypes)
    with pytest.raises(exc, match=f"^{msg}$"):
        QuboTranslator.from_zeltik(m)
    assert issubclass(exc, errors.TranslationError)
    # the model stays usable
    m.set_sense(mv.Sense.Min)
    assert m.name == "p" and str(m.objective)


# ---------------------------------------------------------------------------
# Matrices over the live variables


def test_model_after_substitute():
    m = mv.Model()
    a, b, c = m.add_variable("a"), m.add_variable("b"), m.add_variable("c")
    m.set_objective(a + 2 * b + 3 * c + 4 * b * c + 1)
    m.substitute(b, a)
    q = QuboTranslator.from_zeltik(m)
    assert q.variable_names == ["a", "c"]
    np.testing.assert_array_equal(q.matrix, [[3.0, 2.0], [2.0, 3.0]])
    assert q.offset == 1.0
    # and back: the same objective over the same names
    back = QuboTranslator.to_zeltik(q.matrix, q.offset, q.variable_names)
    assert terms(back) == {(): 1.0, ("a",): 3.0, ("c",): 3.0, ("a", "c"): 4.0}


def test_model_with_an_unused_variable():
    m = mv.Model()
    a, _, c = m.add_variable("a"), m.add_variable("b"), m.add_variable("c")
    m.set_objective(a + 3 * c + 4 * a * c)
    q = QuboTranslator.from_zeltik(m)
    assert q.variable_names == ["a", "b", "c"]
    np.testing.assert_array_equal(q.matrix, [[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [2.0, 0.0, 3.0]])


def test_term_on_a_removed_variable_is_refused():
    m = mv.Model()
    a, b = m.add_variable("a"), m.add_variable("b")
    stale = a + 2 * b
    m.set_objective(a + b)
    m.substitute(a, b)  # removes a
    m.set_objective(stale)
    with pytest.raises(errors.ModelVtypeError, match=r"^model holds a term of a removed variable \(id 0\)$"):
        QuboTranslator.from_zeltik(m)
    # the model stays usable
    m.set_objective(3 * b)
    q = QuboTranslator.from_zeltik(m)
    assert q.variable_names == ["b"] and q.matrix.tolist() == [[3.0]]


# ---------------------------------------------------------------------------
# Matrices, offsets and refusals recorded for a table of sparse models

QUBO_CASES = json.loads(contents_cases.FIXTURE.read_text())["qubo"]


def test_matrices_match_the_recorded_table():
    models = contents_cases.qubo_models()
    assert list(models) == list(QUBO_CASES)
    for name, model in models.items():
        assert contents_cases.qubo_record(model) == QUBO_CASES[name], name
