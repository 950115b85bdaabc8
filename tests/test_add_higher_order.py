"""In-place additions of operands with higher-order terms: keys of many new
variables, into targets with and without higher-order terms, owned and as a
model's objective; each gives the bytes of the out-of-place sum."""

from __future__ import annotations

import functools
import operator

import pytest

import morvane as mv

VTYPES = [mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real]


class Vars(list):
    env: mv.Environment


@pytest.fixture(scope="module")
def xs():
    out = Vars()
    out.env = mv.Environment()
    out.extend(mv.Variable(f"x{i}", vtype=VTYPES[i % 4], env=out.env) for i in range(2400))
    return out


def product(vs):
    return functools.reduce(operator.mul, vs)


# operands built from the variables; "wide" keys mark more new variables than
# a small addition has room for
OPERANDS = {
    "cubic": lambda x: 2.0 * x[1] * x[2] * x[3],
    "wide key": lambda x: 0.5 * product(x[400:2400]),
    "wide key, repeated ids": lambda x: product(x[100:200] + x[150:250]),
    "small mix with a wide key": lambda x: 3 * x[5] + x[6] * x[7] - product(x[40:140]) + 1.5,
    "many keys": lambda x: mv.utils.quicksum(float(i) * x[i] * x[i + 1] * x[i + 2] for i in range(300)),
    "large mix": lambda x: mv.utils.quicksum([x[i] * x[i + 3] for i in range(40)] + [product(x[200:260])]),
    "keys of the target": lambda x: x[10] * x[11] * x[12] - x[13] * x[14] * x[15] * x[16],
    "cancelling": lambda x: -(x[10] * x[11] * x[12]),
}
TARGETS = {
    "empty": lambda x: mv.Expression(env=x.env),
    "linear": lambda x: 1.0 + x[0] + 2 * x[1],
    "higher order": lambda x: x[10] * x[11] * x[12] + x[0] * x[1] + mv.utils.quicksum(
        x[i] * x[i + 1] * x[i + 2] * x[i + 3] for i in range(50)),
}


def encoded(e):
    return e.encode(compress=False)


@pytest.mark.parametrize("op", ["+=", "-="])
@pytest.mark.parametrize("target", list(TARGETS))
@pytest.mark.parametrize("operand", list(OPERANDS))
def test_in_place_sum_gives_the_new_sum(xs, op, target, operand):
    f = OPERANDS[operand](xs)
    want = TARGETS[target](xs) + f if op == "+=" else TARGETS[target](xs) - f
    e = TARGETS[target](xs)
    if op == "+=":
        e += f
    else:
        e -= f
    assert encoded(e) == encoded(want)
    assert str(e) == str(want)
    # the operand is untouched, and a second addition still agrees
    assert encoded(f) == encoded(OPERANDS[operand](xs))
    e += f
    assert encoded(e) == encoded(want + f)


@pytest.mark.parametrize("operand", ["wide key", "many keys", "small mix with a wide key"])
def test_in_place_sum_into_an_objective(xs, operand):
    m = mv.Model("m", env=xs.env)
    m.set_objective(TARGETS["higher order"](xs))
    f = OPERANDS[operand](xs)
    view = m.objective
    view += f
    assert encoded(m.objective) == encoded(TARGETS["higher order"](xs) + f)
    assert mv.Model.decode(m.encode()).objective.encode(compress=False) == encoded(m.objective)


def test_an_expression_added_to_itself(xs):
    e = TARGETS["higher order"](xs) + OPERANDS["wide key"](xs)
    want = e * 2.0
    e += e
    assert encoded(e) == encoded(want)
    e -= e
    assert str(e) == str(want - want)
