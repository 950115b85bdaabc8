import copy
import math
import os
import random
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import morvane as mv
from morvane import Constant, Expression, HigherOrder, Linear, Quadratic, Variable, Vtype
from morvane._core.errors import (
    DifferentEnvsError,
    NoActiveEnvironmentFoundError,
    StartCannotBeInferredError,
    VariableNotExistingError,
    VariablesFromDifferentEnvsError,
)
from morvane._core.utils import quicksum

from helpers import env_id, terms

UNSUPPORTED = "unsupported type for operation"
DIFFERENT = "operation on two variables from different environments is not supported"

# A refused power says what did not fit and its size.
NAMED_MEMORY = r"^cannot allocate (a term|the terms) of the power \(\d+(\.\d)? (B|kB|MB|GB|TB)\)$"


@pytest.fixture
def env(env):
    """The shared fresh environment, active for the whole test."""
    with env as e:
        yield e


@pytest.fixture
def xyz(env):
    return Variable("x"), Variable("y"), Variable("z")


def typed(env, vtype, name="v"):
    return Variable(name, vtype=vtype, env=env)


def names(vs):
    return [v.name for v in vs]


def named(items):
    """Term lists with every Variable (also inside lists) replaced by its name."""
    def conv(x):
        if isinstance(x, Variable):
            return x.name
        if isinstance(x, list):
            return [conv(v) for v in x]
        if isinstance(x, tuple):
            return tuple(conv(v) for v in x)
        return x
    return [conv(i) for i in items]


# --- construction and queries


def test_constructor_needs_an_environment():
    with pytest.raises(NoActiveEnvironmentFoundError, match=r"^no active environment found\.$"):
        Expression()
    with pytest.raises(NoActiveEnvironmentFoundError):
        Expression.const(1.0)


def test_empty_and_constant_expressions(env):
    e = Expression()
    assert (e.get_offset(), e.degree(), e.is_constant(), e.num_variables, e.variables(), str(e)) == (
        0.0, 0, True, 0, [], "")
    c = Expression.const(2.5)
    assert (c.get_offset(), c.is_constant(), c.degree(), c.num_variables, str(c)) == (2.5, True, 0, 0, "2.5")
    assert str(Expression.const(0.0)) == ""
    other = mv.Environment()
    assert Expression(env=other).environment == other
    assert Expression.const(3, env=other).get_offset() == 3.0
    with pytest.raises(TypeError, match="^argument 'val': "):
        Expression.const("a")
    with pytest.raises(TypeError, match="^argument 'env': "):
        Expression(env=3)


def test_queries_after_cancellation(xyz):
    x, y, _ = xyz
    e = x - x
    assert (e.degree(), e.is_constant(), e.num_variables, names(e.variables())) == (0, False, 1, ["x"])
    sq = x * x
    assert sq.has_quadratic() and sq.degree() == 1 and not sq.has_higher_order()
    assert "    quadratic: ,\n" in repr(sq)
    cube = x * y * Variable("w", vtype=Vtype.Integer) * Variable("u", vtype=Vtype.Integer)
    assert cube.has_higher_order() and cube.degree() == 4
    assert (0 * (x + 2 * x * y)).num_variables == 2


def test_repr_of_an_empty_expression(env):
    lines = repr(Expression()).split("\n")
    assert lines[0] == "Expression {"
    assert re.fullmatch(r"    environment_id: \d+,", lines[1])
    assert lines[2:6] == ["    offset: 0.0,", "    linear: ,", "    quadratic: None,", "    higher_order: None,"]
    assert lines[6].startswith("    active: ") and lines[6].endswith(" {")
    assert re.fullmatch(r"        addr: 0x[0-9a-f]{16},", lines[7])
    assert lines[8:] == ["        head: 000000,", "        bits: 0,", "        capacity: 0,", "    } [],",
                         "    num_variables: 0,", "}"]


def test_repr_fields(xyz):
    x, y, _ = xyz
    text = repr(2 * x + 1e16)
    assert "    offset: 1e16,\n    linear: 2 * x,\n" in text
    assert "        bits: 1,\n" in text and "    } [\n        1,\n    ],\n    num_variables: 1,\n}" in text


def test_repr_of_every_part(env):
    i = Variable("i", vtype=Vtype.Integer)
    x, y, z = Variable("x"), Variable("y"), Variable("z")
    # 0 * z marks z, but a sum only grows the bit vector to the operand's length.
    text = repr(3 * i * x * y + 2 * x * y - 1.5 * x + 0.5 + 0 * z)
    text = re.sub(r"addr: 0x[0-9a-f]{16},", "addr: ADDR,", text)
    assert text == "\n".join([
        "Expression {",
        f"    environment_id: {env_id(env)},",
        "    offset: 0.5,",
        "    linear: -1.5 * x,",
        "    quadratic: 2 * x * y,",
        "    higher_order: 3 * i * x * y,",
        "    active: ActiveSet<u64, LsbFirst> {",
        "        addr: ADDR,",
        "        head: 000000,",
        "        bits: 4,",
        "        capacity: 64,",
        "    } [",
        "        1,",
        "        1,",
        "        1,",
        "        0,",
        "    ],",
        "    num_variables: 3,",
        "}",
    ])


@pytest.mark.parametrize("value, text", [
    (0.0, "0.0"), (2.5, "2.5"), (-3.0, "-3.0"), (123456.0, "123456.0"), (1e16, "1e16"), (1.5e16, "1.5e16"),
    (1e-4, "0.0001"), (1e-5, "1e-5"), (-2.5e-7, "-2.5e-7"), (float("nan"), "NaN"), (float("inf"), "inf"),
    (float("-inf"), "-inf"),
])
def test_repr_offset_float_form(env, value, text):
    assert repr(Expression.const(value)).split("\n")[2] == f"    offset: {text},"


# --- arithmetic by variable type


@pytest.mark.parametrize("vtype, square, cube", [
    (Vtype.Binary, "3 * v + 1", "7 * v + 1"),
    (Vtype.Spin, "2 * v + 2", "4 * v + 4"),
    (Vtype.Integer, "v * v + 2 * v + 1", "v * v * v + 3 * v * v + 3 * v + 1"),
    (Vtype.Real, "v * v + 2 * v + 1", "v * v * v + 3 * v * v + 3 * v + 1"),
])
def test_products_reduce_by_type(env, vtype, square, cube):
    v = typed(env, vtype)
    e = v + 1
    assert str(e * e) == square
    assert str(e ** 2) == square
    assert str(e ** 3) == cube
    assert str((v + 1) * (v + 1) * (v + 1)) == cube


@pytest.mark.parametrize("vtype, even, odd", [
    (Vtype.Binary, "v", "v"),
    (Vtype.Spin, "1", "v"),
    (Vtype.Integer, None, None),
])
def test_variable_powers(env, vtype, even, odd):
    v = typed(env, vtype)
    assert str(v ** 0) == "1" and (v ** 0).num_variables == 0
    assert str(v ** 1) == "v"
    if even is not None:
        assert str(v ** 10**12) == even
        assert str(v ** (10**12 + 1)) == odd
        assert str(Expression() + v ** 7) == odd
    else:
        assert str(v ** 5) == "v * v * v * v * v"
        assert named((v ** 5).higher_order_items()) == [(["v"] * 5, 1.0)]
        with pytest.raises(MemoryError):
            v ** 10**12
    assert (v ** 2).has_quadratic()


def test_expression_powers(env):
    b = typed(env, Vtype.Binary, "b")
    s = typed(env, Vtype.Spin, "s")
    i = typed(env, Vtype.Integer, "i")
    e = b - s + 1
    zero = b + i - i  # a stored 0.0 term: every product of the loop marks i
    for base, n in [(e, 20), (zero, 32), (zero, 18)]:
        loop = Expression.const(1.0)
        for _ in range(n):
            loop = loop * base
        assert (base ** n).is_equal(loop) and (base ** n).equal_contents(loop)
    assert str((2 * s) ** 40) == str(2 ** 40)
    assert str((1 * b) ** 10**15) == "b"
    with pytest.raises(MemoryError, match=NAMED_MEMORY):
        (i + 1) ** 10**6
    assert str(Expression() ** 0) == "1"
    # 0.0 entries stay in every product when the constant is NaN (0 * NaN is
    # NaN): the size guard counts them and refuses at once
    r = typed(env, Vtype.Real, "r")
    nan_const = r - r + float("nan")
    with pytest.raises(MemoryError, match=NAMED_MEMORY):
        nan_const ** 2**40
    with pytest.raises(MemoryError, match=NAMED_MEMORY):
        (b + r - r) ** 2**40
    assert "r" in str(nan_const ** 17)
    f = b + 0 * s
    assert str(f ** 1) == str(f) and f ** 1 is not f


def chained_power(e, n):
    """e ** n beyond 16 factors as the product chain forms it: square and multiply."""
    result, base = None, e
    while n:
        if n & 1:
            result = base if result is None else result * base
        n >>= 1
        if n:
            base = base * base
    return result


@pytest.mark.parametrize("vtype", [Vtype.Real, Vtype.Integer])
def test_powers_of_one_variable_equal_the_product_chain(env, vtype):
    r = typed(env, vtype, "r")
    rng = random.Random(5)
    for _ in range(40):
        c = [rng.uniform(-3, 3) * 10.0 ** rng.randint(-8, 8) for _ in range(5)]
        base = c[0] + c[1] * r + rng.choice([0, c[2]]) * r * r + rng.choice([0, c[3]]) * r ** 4
        n = rng.randint(17, 90)
        got, want = base ** n, chained_power(base, n)
        # the same terms in the same order, coefficients to the last bit
        assert [(k, float.hex(v)) for k, v in terms(got)] == [(k, float.hex(v)) for k, v in terms(want)]
        assert got.num_variables == want.num_variables == 1


def test_refused_powers_leave_everything_usable(env):
    x, y, z, r = (typed(env, Vtype.Real, n) for n in "xyzr")
    e = x + y + z
    # (r + 1) ** 10**6 would hold 5 * 10**11 ids; (x + y + z) ** 2000 fits in
    # memory, but its chain of products would run for weeks: both are refused
    # before they start
    for base, n in [(r + 1, 10**6), (e, 2000)]:
        with pytest.raises(MemoryError):
            base ** n
    assert str(e) == "x + y + z"
    # what ends in reasonable time is built
    assert len(terms((e + 1) ** 20)) == math.comb(23, 3)
    p = (r - 1) ** 1000
    assert p.degree() == 1000 and len(terms(p)) == 1001
    assert p.get_linear(r) == -1000.0 and p.get_quadratic(r, r) == math.comb(1000, 2)


INTERRUPTED = """
import os, sys
import morvane as mv
from morvane import Variable, Vtype

m = mv.Model("m")
x, y, z, r = (m.add_variable(n, Vtype.Real) for n in "xyzr")
what = sys.argv[1]
if what == "power":
    e = x + y + z + 1
    run = lambda: e ** 200
elif what == "power of a view":
    m.objective = x + y + z + 1
    e = m.objective
    run = lambda: e ** 200
elif what == "substitute":
    e = r ** 400
    run = lambda: e.substitute(r, x + y + 1)
else:
    m.objective = r ** 400
    e = m.objective
    run = lambda: m.substitute(r, x + y + 1)
before = str(e)
print("ready", flush=True)
try:
    run()
    print("finished")
except KeyboardInterrupt:
    # nothing changed, nothing locked or poisoned
    assert str(e) == before
    m.objective += x
    w = m.add_variable("w", Vtype.Real)
    assert str((x + w) ** 2) == "x * x + 2 * x * w + w * w"
    assert str((r ** 3).substitute(r, w + 1)) == "w * w * w + 3 * w * w + 3 * w + 1"
    print("interrupted")
"""


@pytest.mark.parametrize("what", ["power", "power of a view", "substitute", "model substitute"])
def test_ctrl_c_interrupts_long_operations(what):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, what], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        # the child is in the native loop by the time the signal arrives; a
        # loop that never polls would run for hours past the timeout below
        threading.Timer(0.2, os.kill, (child.pid, signal.SIGINT)).start()
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (out, child.returncode) == ("interrupted\n", 0), err


@pytest.mark.parametrize("call, exc, msg", [
    (lambda e: e ** -1, ValueError, "Expected a non-negative number, received: -1"),
    (lambda e: pow(e, 2, 5), RuntimeError, "the parameter 'mod' is not supported."),
    (lambda e: pow(e, -1, 5), RuntimeError, "the parameter 'mod' is not supported."),
    (lambda e: e ** 2.0, TypeError, None),
    (lambda e: 2 ** e, TypeError, None),
])
def test_expression_power_errors(xyz, call, exc, msg):
    x, _, _ = xyz
    with pytest.raises(exc) as info:
        call(x + 1)
    if msg:
        assert str(info.value) == msg
    else:
        assert "unsupported operand" in str(info.value)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda x: x ** -1, ValueError, "Expected a non-negative number, received: -1"),
    (lambda x: pow(x, 2, 5), RuntimeError, "the parameter 'mod' is not supported."),
    (lambda x: pow(x, -1, 5), RuntimeError, "the parameter 'mod' is not supported."),
    (lambda x: x ** 2.0, TypeError, "argument 'other': "),
    (lambda x: 2 ** x, TypeError, "unsupported operand"),
])
def test_variable_power_errors(xyz, call, exc, msg):
    x, _, _ = xyz
    with pytest.raises(exc) as info:
        call(x)
    assert str(info.value).startswith(msg) or msg in str(info.value)
    assert str(pow(x, 2, None)) == str(x ** 2)


def test_sums_differences_and_scaling(xyz):
    x, y, _ = xyz
    e = 2 * x + 3
    cases = [
        (e + 2, "2 * x + 5"), (2 + e, "2 * x + 5"), (e + True, "2 * x + 4"), (e - 2, "2 * x + 1"),
        (2 - e, "-2 * x - 1"), (-(x + 3), "-x - 3"), (e * 2, "4 * x + 6"), (0.5 * e, "x + 1.5"),
        (x + 5, "x + 5"), (5 + x, "x + 5"), (x - 5, "x - 5"), (5 - x, "-x + 5"), (x - (y + 2), "x - y - 2"),
        (x + x, "2 * x"), (x * 3, "3 * x"), (-x, "-x"), (x + y, "x + y"), (x - y, "x - y"), (x * y, "x * y"),
        (e + x, "3 * x + 3"), (x + e, "3 * x + 3"), (e - y, "2 * x - y + 3"), (e * y, "2 * x * y + 3 * y"),
    ]
    for got, want in cases:
        assert str(got) == want
    z = x * 0
    assert z.linear_items() == [] and z.num_variables == 1
    assert (x - x).get_linear(x) == 0.0 and (x - x).num_variables == 1


@pytest.mark.parametrize("op", [
    lambda e: e + "a", lambda e: e * None, lambda e: e - [1], lambda e: "a" + e, lambda e: e + 10**400,
    lambda e: e.__iadd__("a"),
])
def test_unsupported_operands(xyz, op):
    x, _, _ = xyz
    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        op(x + 1)


@pytest.mark.parametrize("op", [lambda x: x + "a", lambda x: "a" + x, lambda x: x * None, lambda x: "a" - x])
def test_unsupported_variable_operands(xyz, op):
    x, _, _ = xyz
    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        op(x)


def test_reflected_subtraction_refuses_non_numbers(xyz):
    x, _, _ = xyz
    with pytest.raises(TypeError) as info:
        "a" - (x + 1)
    assert "unsupported operand" in str(info.value)


def test_numpy_and_index_numbers(xyz):
    np = pytest.importorskip("numpy")
    x, _, _ = xyz

    class Idx:
        def __index__(self):
            return 3

    assert str(x * np.float64(2.5)) == "2.5 * x"
    assert str((x + 1) * Idx()) == "3 * x + 3"
    assert str(x ** Idx()) == str(x ** 3)


def test_in_place_operators(xyz):
    x, y, _ = xyz
    e = x + 1
    alias = e
    e += 2
    e -= y
    e *= 2
    assert e is alias and str(e) == "2 * x - 2 * y + 6"
    e += e
    assert str(e) == "4 * x - 4 * y + 12"
    e -= e
    assert e.get_offset() == 0.0 and e.num_variables == 2 and e.linear_items() == []
    assert len(repr(e).split("linear: ")[1].split(",")[0]) == 0
    f = x + 1
    f *= f
    assert str(f) == "3 * x + 1"
    g = Expression.const(2.0)
    g *= x
    g += x
    g -= x
    assert str(g) == "2 * x"


@pytest.mark.parametrize("how", ["+= x", "-= x", "+= c*x", "objective += c*x"])
def test_in_place_additions_in_random_order(env, how):
    """Many additions in random id order give what one sorted insertion at a
    time gives: the reference reads a coefficient after every step."""
    import random

    rng = random.Random(19)
    xs = [Variable(f"v{i}") for i in range(400)]
    pool = [1.0, -1.0, 0.0, -0.0, 0.1, 0.2, 0.3, 1e16, -1e16, float("nan"), 2.5]
    steps = [(rng.randrange(len(xs)), rng.choice(pool)) for _ in range(3000)]
    steps += [(i, 1.0) for i in range(len(xs) - 1, -1, -3)]

    def add(target, i, c):
        x = xs[i]
        if how == "+= x":
            target += x
        elif how == "-= x":
            target -= x
        else:
            target += c * x
        return target

    def build(settle_each_step):
        if how.startswith("objective"):
            m = mv.Model(env=env)
            for i, c in steps:
                m.objective += c * xs[i]
                if settle_each_step:
                    m.objective.get_linear(xs[i])
            return m.objective
        e = Expression(env=env)
        for i, c in steps:
            e = add(e, i, c)
            if settle_each_step:
                e.get_linear(xs[i])
        return e

    fast, ref = build(False), build(True)
    assert fast.serialize() == ref.serialize()
    strip = lambda t: re.sub(r"addr: 0x[0-9a-f]+", "", t)  # noqa: E731
    assert strip(repr(fast)) == strip(repr(ref))
    items = lambda e: [(n, repr(c)) for n, c in named(e.linear_items())]  # noqa: E731
    assert items(fast) == items(ref)
    assert fast.num_variables == ref.num_variables
    # each coefficient is the in-order sum from 0.0 (0.1 + 0.2 + 0.3 differs from 0.1 + (0.2 + 0.3))
    sums = {}
    for i, c in steps:
        d = {"+= x": 1.0, "-= x": -1.0}.get(how, c)
        if how.startswith("objective") or how == "+= c*x":
            if c == 0.0:
                continue  # 0*x adds no entry
        sums[i] = sums.get(i, 0.0) + d
    got = {int(name[1:]): coef for name, coef in named(fast.linear_items())}
    want = {i: c for i, c in sums.items() if c != 0.0}
    assert sorted(got) == sorted(want)
    assert all(math.isnan(got[i]) if math.isnan(want[i]) else got[i] == want[i] for i in want)
    assert [int(name[1:]) for name, _ in named(fast.linear_items())] == sorted(got)


def test_different_environments(xyz):
    x, _, _ = xyz
    z = Variable("z", env=mv.Environment())
    e = x + 1
    for op in [lambda: e + z, lambda: e * z, lambda: e - (z + 1), lambda: x + z, lambda: x * (z + 1),
               lambda: z - x, lambda: e * (z + 1)]:
        with pytest.raises(VariablesFromDifferentEnvsError, match=f"^{DIFFERENT}$"):
            op()
    for op in ["__iadd__", "__isub__", "__imul__"]:
        with pytest.raises(VariablesFromDifferentEnvsError):
            getattr(e, op)(z)
    assert str(e) == "x + 1"
    with pytest.raises(DifferentEnvsError, match=f"^{DIFFERENT}$"):
        e.substitute(x, z)
    with pytest.raises(DifferentEnvsError, match=f"^{DIFFERENT}$"):
        e.substitute(z, x)
    with pytest.raises(DifferentEnvsError, match=f"^{DIFFERENT}$"):
        e.separate([z])


# --- term access, iteration and match classes


def test_items_and_match_classes(env):
    x = Variable("x", vtype=Vtype.Integer)
    y = Variable("y")
    z = Variable("z")
    e = 3 * x * x * y + 2 * y * z + x * x - y + 4
    assert terms(e) == [((), 4.0), (("y",), -1.0), (("x", "x"), 1.0), (("y", "z"), 2.0), (("x", "x", "y"), 3.0)]
    it = e.items()
    assert iter(it) is it
    assert [str(t) for t, _ in it] == ["Constant()", "Linear(y)", "Quadratic(x, x)", "Quadratic(y, z)",
                                        "HigherOrder(x, x, y)"]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert Linear.__match_args__ == ("var",)
    assert Quadratic.__match_args__ == ("var_a", "var_b")
    assert HigherOrder.__match_args__ == ("vars",)
    term = next(iter((2 * y).items()))[0]
    assert term.var.name == "y" and term.var is not term.var and term.var.id == y.id
    with pytest.raises(TypeError):
        Linear()


def test_items_skip_zero_and_keep_nan(xyz):
    x, y, _ = xyz
    assert list(Expression.const(0.0).items()) == []
    assert list(Expression.const(-0.0).items()) == []
    nan = Expression.const(float("nan")) + x
    first = next(iter(nan.items()))
    assert isinstance(first[0], Constant) and math.isnan(first[1])
    e = x - x
    assert list(e.items()) == [] and e.linear_items() == [] and e.get_linear(x) == 0.0


def test_term_lists_and_getters(env):
    x = Variable("x")
    y = Variable("y")
    z = Variable("z")
    i = Variable("i", vtype=Vtype.Integer)
    e = 2 * x * y * z + 5 * y * x + 3 * x + 7 * i * i
    assert named(e.linear_items()) == [("x", 3.0)]
    assert named(e.quadratic_items()) == [("x", "y", 5.0), ("i", "i", 7.0)]
    assert named(e.higher_order_items()) == [(["x", "y", "z"], 2.0)]
    assert e.get_linear(x) == 3.0 and e.get_linear(y) == 0.0
    assert e.get_quadratic(y, x) == 5.0 and e.get_quadratic(i, i) == 7.0 and e.get_quadratic(x, x) == 0.0
    assert e.get_higher_order((z, x, y)) == 2.0
    assert e.get_higher_order((x, x, y)) == 0.0 and e.get_higher_order((x, y)) == 0.0
    assert named((x * y * x).quadratic_items()) == [("x", "y", 1.0)] and (x * y * x).higher_order_items() == []
    with pytest.raises(TypeError, match="^argument 'variable': "):
        e.get_linear(1)
    with pytest.raises(TypeError, match="^argument 'v': "):
        e.get_quadratic(x, "y")
    with pytest.raises(TypeError, match="^argument 'variables': "):
        e.get_higher_order("xyz")


# --- substitution, separation, equality, copies


def test_substitution_size_guard(env):
    r, a, b, c = (typed(env, Vtype.Real, n) for n in "rabc")
    deep = r ** 1000
    text = str(deep)
    # (a + b + c + 1) ** 1000 has C(1003, 3) terms: refused before it is built
    with pytest.raises(MemoryError, match=r"^cannot allocate the substituted expression \(\d"):
        deep.substitute(r, a + b + c + 1)
    assert str(deep) == text and deep.degree() == 1000
    assert str((r ** 3 + r).substitute(r, a + 1)) == "a * a * a + 3 * a * a + 4 * a + 2"


def test_substitution(env):
    x = Variable("x", vtype=Vtype.Real)
    y = Variable("y", vtype=Vtype.Real)
    e = 2 * x * y + 3 * x + 1
    r = e.substitute(x, y + 4)
    assert str(r) == "2 * y * y + 11 * y + 13"
    assert names(r.variables()) == ["y"]
    assert str(e) == "2 * x * y + 3 * x + 1"
    assert e.substitute(x, x).is_equal(e)
    assert str((2 * x * x * y).substitute(x, y + 1)) == "2 * y * y * y + 4 * y * y + 2 * y"
    b = Variable("b")
    c = Variable("c")
    assert str((b * c).substitute(b, c)) == "c"
    with pytest.raises(TypeError, match="^argument 'replacement': "):
        e.substitute(x, 5)
    with pytest.raises(TypeError, match="^argument 'target': "):
        e.substitute(5, "not looked at")


def test_separation(xyz):
    x, y, _ = xyz
    e = 3 * x * y + 2 * y + 5
    with_x, without = e.separate([x])
    assert (str(with_x), str(without)) == ("3 * x * y", "2 * y + 5")
    none, everything = e.separate([])
    assert (str(none), none.get_offset(), str(everything)) == ("", 0.0, str(e))
    with pytest.raises(TypeError, match="^argument 'variables': "):
        e.separate("x")


@pytest.mark.parametrize("a, b, equal, contents", [
    (lambda x, y: x + 1, lambda x, y: x + 2, False, False),
    (lambda x, y: x * y, lambda x, y: y * x, True, True),
    (lambda x, y: x + 0 * y, lambda x, y: x + 0 * x, False, False),
    (lambda x, y: x - x + y, lambda x, y: y + 0 * x, False, False),
    (lambda x, y: x - x + y, lambda x, y: y + x - x, True, True),
])
def test_equalities(xyz, a, b, equal, contents):
    x, y, _ = xyz
    assert a(x, y).is_equal(b(x, y)) is equal
    assert a(x, y).equal_contents(b(x, y)) is contents


def test_equality_details(env):
    v = [Variable(f"x{i}") for i in range(7)]
    assert not (v[0] * v[5]).is_equal(v[0] * v[6])
    with_empty_quadratic = v[1] * v[1] + v[2]
    assert not with_empty_quadratic.is_equal(v[2] + v[1])
    assert not with_empty_quadratic.equal_contents(v[2] + v[1])
    nan = v[0] * float("nan")
    assert not nan.is_equal(nan)
    with pytest.raises(TypeError, match="^argument 'other': "):
        v[0].__add__(1).is_equal(3)


def test_deep_clone_many(xyz):
    x, y, _ = xyz
    e, f = x + 1, 2 * y
    copies = Expression.deep_clone_many([e, f])
    assert len(copies) == 2
    assert not copies[0].is_equal(e) and copies[0].equal_contents(e)
    assert copies[0].environment == copies[1].environment != e.environment
    assert Expression.deep_clone_many([]) == []
    z = Variable("z", env=mv.Environment())
    with pytest.raises(RuntimeError, match=r"^Environments of the provided models do not match\.$"):
        Expression.deep_clone_many([e, z + 1])


# --- texts


@pytest.mark.parametrize("make, text", [
    (lambda x, y: -1 * x - y, "-x - y"),
    (lambda x, y: 2.5 * x - 2.5 * y, "2.5 * x - 2.5 * y"),
    (lambda x, y: -2.5 * x + 2.5 * y - 2.5, "-2.5 * x + 2.5 * y - 2.5"),
    (lambda x, y: Expression.const(-5.0), "-5"),
    (lambda x, y: x * float("nan") + float("nan"), "NaN * x + NaN"),
    (lambda x, y: 1e-7 * x + 1e21, "0.0000001 * x + 1000000000000000000000"),
    (lambda x, y: x * y * 3 - 2 * y + x, "3 * x * y + x - 2 * y"),
])
def test_texts(xyz, make, text):
    x, y, _ = xyz
    assert str(make(x, y)) == text


def test_long_text_wraps_before_column_80(env):
    vs = [Variable(f"v00000000{i}") for i in range(8)]
    assert str(quicksum(vs)) == ("v000000000 + v000000001 + v000000002 + v000000003 + v000000004 + v000000005 \n"
                                 "+ v000000006 + v000000007")


# --- quicksum


class _LyingList(list):
    """A list whose __len__ claims n items."""

    def __init__(self, items, n):
        super().__init__(items)
        self.n = n

    def __len__(self):
        return self.n


class _LyingIter:
    def __init__(self, items, n):
        self.it, self.n = iter(items), n

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.it)

    def __length_hint__(self):
        return self.n


@pytest.mark.parametrize("claim", [sys.maxsize, 2**40, 2**31, -1, 0])
def test_lying_lengths_reserve_nothing_they_claim(xyz, claim):
    x, y, _ = xyz
    assert str(quicksum(_LyingList([x, y], claim))) == "x + y"
    assert str(quicksum(_LyingIter([x, 2 * y], claim))) == "x + 2 * y"
    m = mv.Model(env=x._environment)
    assert str(quicksum(_LyingIter([x, y], claim), start=m.objective)) == "x + y"
    assert str(m.objective) == "x + y"
    [copy_of] = Expression.deep_clone_many(_LyingList([x + 1], claim))
    assert str(copy_of) == "x + 1"
    with_x, without = (x + y).separate(_LyingList([x], claim))
    assert (str(with_x), str(without)) == ("x", "y")


def test_quicksum_environment_inference():
    with pytest.raises(StartCannotBeInferredError, match=r"^start cannot be inferred and no active environment found\.$"):
        quicksum([])
    with pytest.raises(StartCannotBeInferredError):
        quicksum([1, 2.5])
    with mv.Environment():
        assert str(quicksum([])) == "" and quicksum([1, 2.5]).get_offset() == 3.5
    env = mv.Environment()
    x = Variable("x", env=env)
    y = Variable("y", env=env)
    s = quicksum([x, y, 2])
    assert str(s) == "x + y + 2" and s.environment == env
    other = mv.Environment()
    z = Variable("z", env=other)
    with pytest.raises(VariablesFromDifferentEnvsError, match=f"^{DIFFERENT}$"):
        quicksum([x, z])


def test_quicksum_start_and_failures(xyz):
    x, y, _ = xyz
    e = x + 1
    s = quicksum([y, 2 * x, 3], start=e)
    assert str(s) == "3 * x + y + 4" and str(e) == "x + 1"
    with pytest.raises(TypeError, match="^argument 'start': "):
        quicksum(iter([]), start=3)

    def gen():
        yield x
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        quicksum(gen())
    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        quicksum([x, "a"])
    with pytest.raises(TypeError):
        quicksum(5)


def test_quicksum_failure_order():
    a, b = mv.Environment(), mv.Environment()
    x = Variable("x", env=a)
    y = Variable("y", env=b)

    def raising(*items):
        yield from items
        raise KeyError("late")

    # Without an environment the last one found decides, and an exception of
    # the iterator comes before any addition.
    cases = [
        ([x, "s", y], VariablesFromDifferentEnvsError),
        (["s", x], TypeError),
        (["s"], StartCannotBeInferredError),
        (raising(x, "s"), KeyError),
    ]
    for items, exc in cases:
        with pytest.raises(exc):
            quicksum(items)
    with a:
        with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
            quicksum(raising(x, "s"))
        with pytest.raises(KeyError):
            quicksum(raising(x, 2))


# Each case: items as makers over (x, y, w), x and y of one environment and w
# of another; "start" makes the start from x.
FRESH_CASES = [
    ["2x", "3y", "2x"],
    ["1", "2x", "0.5", "3y"],
    ["s", "2x"],
    ["2x", "s", "3w"],
    ["2x", "3w"],
    ["2x", "x", "3w"],
    ["start", "3w"],
    ["start", "2x", "1", "3y"],
    ["1", "2"],
    ["x*y", "2x", "x*y"],
    ["2x+1", "-0x", "3y", "-0x", "2x+1"],
    ["start", "-0x", "y-y", "2x+1"],
    ["2x+1", "3w"],
]


@pytest.mark.parametrize("case", FRESH_CASES, ids=["-".join(c) for c in FRESH_CASES])
def test_quicksum_fresh_items_as_list_items(case):
    # A generator's fresh products are only held by quicksum; a list holds its
    # items itself. Both must give the same sum or the same failure.
    a, b = mv.Environment(), mv.Environment()
    x, y = Variable("x", env=a), Variable("y", env=a)
    w = Variable("w", env=b)
    makers = {
        "2x": lambda: 2.0 * x,
        "3y": lambda: 3 * y,
        "3w": lambda: 3 * w,
        "x": lambda: x,
        "x*y": lambda: x * y,
        "1": lambda: 1,
        "0.5": lambda: 0.5,
        "2": lambda: 2,
        "s": lambda: "s",
        "2x+1": lambda: 2.0 * x + 1,
        "-0x": lambda: -0.0 * x,
        "y-y": lambda: y - y,
    }
    start = case[0] == "start"
    names = case[1:] if start else case

    def outcome(items):
        kwargs = {"start": x + 1} if start else {}
        try:
            total = quicksum(items, **kwargs)
        except Exception as e:  # noqa: BLE001 - compared below
            return type(e), str(e)
        return str(total), terms(total), total.encode()

    fresh = outcome(makers[n]() for n in names)
    listed = outcome([makers[n]() for n in names])
    assert fresh == listed


def test_quicksum_drains_the_iterator_before_failing(xyz):
    x, _, _ = xyz
    seen = []

    def gen():
        for item in [x, "a", x, 3]:
            seen.append(item)
            yield item

    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        quicksum(gen())
    assert len(seen) == 4


def test_quicksum_adds_the_items_as_they_are_once_the_iterator_ends(env):
    x, y, z = Variable("x"), Variable("y"), Variable("z")

    def growing():
        # The same object three times: by the end it is x + y + z.
        acc = Expression()
        for v in (x, y, z):
            acc += v
            yield acc

    def fresh():
        for v in (x, y, z):
            t = 2 * v  # still bound here while the next item is made
            yield t

    assert str(quicksum(growing())) == "3 * x + 3 * y + 3 * z"
    assert str(quicksum(growing(), start=Expression.const(1.0))) == "3 * x + 3 * y + 3 * z + 1"
    assert str(quicksum(fresh())) == "2 * x + 2 * y + 2 * z"
    m = make_model(env)

    def viewed():
        yield m.objective
        m.objective += x

    assert str(quicksum(viewed())) == "x"


def test_quicksum_equals_repeated_addition(env):
    vs = [Variable(f"q{i}", vtype=[Vtype.Binary, Vtype.Spin, Vtype.Integer][i % 3]) for i in range(60)]
    items = []
    for i, v in enumerate(reversed(vs)):
        items.append((i % 5 - 2) * v)
        items.append(v * vs[i % 7] * 0.5)
        items.append(i % 3)
        items.append(v)
    items.append(vs[1] * vs[2] * vs[4])
    acc = Expression()
    for it in items:
        acc += it
    total = quicksum(items)
    assert total.is_equal(acc) and total.equal_contents(acc)
    assert str(total) == str(acc)


# Items for quicksum into a model's objective, over variables of the four
# kinds (v[i] has kind i % 4: binary, spin, integer, real) and a second
# environment's variable w.
_INTO_OBJECTIVE_ITEMS = {
    "numbers": lambda v, w: [1.5, 2, True, -0.0, 1e300, -1e300],
    "variables, repeated": lambda v, w: [v[0], v[5], v[0], v[39], v[5]],
    "linear terms": lambda v, w: [(i % 5 - 2.25) * v[(7 * i) % 40] for i in range(30)],
    "products, squares reduced": lambda v, w: [0.5 * v[i % 8] * v[(3 * i) % 8] for i in range(24)],
    "zero products": lambda v, w: [0.0 * v[30] * v[31], -0.0 * v[2]],
    "higher order": lambda v, w: [0.25 * v[0] * v[2] * v[3], v[3] * v[2] * v[0], v[4] * v[8] * v[12] * v[16]],
    "large items": lambda v, w: [quicksum((i + 1.5) * v[(i * 3 + k) % 40] for i in range(25)) for k in range(3)]
    + [quicksum(v[i] * v[(i + k) % 40] for i in range(20)) for k in range(1, 3)],
    "mixed": lambda v, w: [v[1], 3 * v[2] * v[6] + 1, 2.5, v[9] * v[10] * v[11] - v[9], quicksum(v[:20]), -v[1]],
    "other environment part way": lambda v, w: [v[0], 2 * v[1] * v[3], w, v[2]],
    "not an operand part way": lambda v, w: [v[0], 2 * v[1], "s", v[2]],
    "numpy number": lambda v, w: [v[0], np.float32(0.1), np.int64(3), v[1] * v[2]],
    # NaNs of both signs (where two meet, the operand order keeps one) and
    # infinities that cancel to a NaN
    "NaNs": lambda v, w: [math.nan * v[3], -math.nan * v[3], -math.nan * v[3] * v[7], math.nan, -math.nan,
                          (math.nan * v[3] + 1) * (math.inf * v[7]), -math.nan * v[0] * v[2] * v[3]],
    "infinities": lambda v, w: [math.inf * v[3], -math.inf * v[3], math.inf * v[3] * v[7], -math.inf * v[3] * v[7],
                                math.inf, -math.inf, 2 * v[3]],
    "objective itself": None,
}
_INTO_OBJECTIVE_STARTS = {
    "empty": lambda v: None,
    "disjoint": lambda v: 0.5 * v[36] * v[37] + 0.75 * v[38] + 2.0,
    "overlapping": lambda v: quicksum((i - 7.5) * v[i] for i in range(0, 40, 3)) + v[1] * v[2] + v[4] * v[4]
    + 0.125 * v[0] * v[2] * v[3] - 1.0,
    "NaNs": lambda v: math.nan * v[3] - math.nan * v[7] + math.nan * v[3] * v[7] + math.nan
    - math.nan * v[0] * v[2] * v[3],
    # many entries and rows beside the items: their terms are added in place
    "large": lambda v: quicksum((i % 9 - 4.5) * v[i] for i in range(400))
    + quicksum((i % 5 + 0.5) * v[i] * v[(i * 13 + 1) % 400] for i in range(400)),
}


def _into_objective_setup(items, start):
    env, other = mv.Environment(), mv.Environment()
    kinds = [Vtype.Binary, Vtype.Spin, Vtype.Integer, Vtype.Real]
    v = [Variable(f"v{i}", vtype=kinds[i % 4], env=env) for i in range(400)]
    w = Variable("w", env=other)
    m = mv.Model("m", env=env)
    s = _INTO_OBJECTIVE_STARTS[start](v)
    if s is not None:
        m.objective = s
    made = _INTO_OBJECTIVE_ITEMS[items]
    return m, (made(v, w) if made else [m.objective, v[3] * v[5], m.objective])


@pytest.mark.parametrize("start", list(_INTO_OBJECTIVE_STARTS))
@pytest.mark.parametrize("items", list(_INTO_OBJECTIVE_ITEMS))
def test_quicksum_into_objective_is_adding_one_by_one(items, start):
    by_one, by_one_items = _into_objective_setup(items, start)
    expected = None
    for it in by_one_items:
        try:
            by_one.objective += it
        except Exception as e:  # noqa: BLE001 - the failure is compared below
            expected = e
            break
    summed, summed_items = _into_objective_setup(items, start)
    if expected is None:
        r = quicksum(summed_items, start=summed.objective)
        assert r.encode() == summed.objective.encode()
    else:
        with pytest.raises(type(expected), match=f"^{re.escape(str(expected))}$"):
            quicksum(summed_items, start=summed.objective)
    assert summed.encode() == by_one.encode()
    assert str(summed.objective) == str(by_one.objective)
    assert names(summed.objective.variables()) == names(by_one.objective.variables())


# --- live views of a model's objective


def make_model(env):
    if not hasattr(mv, "Model"):
        pytest.skip("Model not available")
    try:
        return mv.Model(env=env)
    except TypeError:
        pytest.skip("Model cannot be constructed")


def test_objective_views(xyz, env):
    x, y, _ = xyz
    m = make_model(env)
    view = m.objective
    view += x
    assert str(m.objective) == "x"
    y_sum = m.objective + y
    assert str(y_sum) == "x + y" and str(m.objective) == "x"
    assert m.objective.is_equal(m.objective)
    a, b = m.objective, m.objective
    a += b
    assert str(m.objective) == "2 * x"
    s = quicksum([y], start=m.objective)
    assert str(m.objective) == "2 * x + y" and str(s) == "2 * x + y"
    v = m.objective
    v **= 2
    assert str(m.objective) == "2 * x + y"
    i = Variable("i", vtype=Vtype.Integer)
    m.objective += i
    with pytest.raises(MemoryError, match=NAMED_MEMORY):
        m.objective ** 10**12
    assert str(m.objective) == "2 * x + y + i"


def test_released_expression_objects_come_back_clean(env, xyz):
    x, y, _ = xyz
    m = mv.Model(env=env)
    m.objective = x + 1
    # views and owned values, made and dropped in bulk, then made again
    for _ in range(3):
        made = [m.objective if i % 2 else x * i + y for i in range(1000)]
        del made
        e = 0.5 * x
        e += y
        v = m.objective
        v *= 2.0
        assert str(e) == "0.5 * x + y" and e.num_variables == 2
    assert str(m.objective) == "8 * x + 8" and str(v) == "8 * x + 8"


# --- recorded arithmetic: every result and error text of random operator sequences

def _arithmetic_fixture():
    import json
    from pathlib import Path
    return json.loads((Path(__file__).parent / "data" / "arithmetic_fixture.json").read_text())


_ARITHMETIC_FIXTURE = _arithmetic_fixture()


@pytest.mark.parametrize("block", range(8))
def test_arithmetic_sequences_match_recorded_results(block):
    import arith_cases
    recorded = _ARITHMETIC_FIXTURE["sequences"]
    for i in range(block, len(recorded), 8):
        got = arith_cases.run_case(arith_cases.SEED + i)
        want = recorded[i]
        for step, (g, w) in enumerate(zip(got, want)):
            assert g == w, f"case {i} step {step}: {w.get('op')}"
        assert len(got) == len(want)


def test_arithmetic_sequences_match_recorded_results_on_another_thread():
    import arith_cases
    recorded = _ARITHMETIC_FIXTURE["sequences"]
    got = {}

    def work():
        for i in range(0, len(recorded), 16):
            got[i] = arith_cases.run_case(arith_cases.SEED + i)
        got["loops"] = arith_cases.loop_cases()

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert got["loops"] == _ARITHMETIC_FIXTURE["loops"]
    assert all(got[i] == recorded[i] for i in got if i != "loops")


def test_model_loops_match_recorded_results():
    import arith_cases
    for got, want in zip(arith_cases.loop_cases(), _ARITHMETIC_FIXTURE["loops"], strict=True):
        assert got == want, want["loop"]


def test_operand_dispatch_matches_recorded_results():
    import arith_cases
    got = arith_cases.dispatch_cases()
    want = _ARITHMETIC_FIXTURE["dispatch"]
    for g, w in zip(got, want, strict=True):
        assert g == w, w.get("op")
