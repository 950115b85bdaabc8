"""Products of two variables and scalings of one, seeded: their texts and
encodings, alone and as operands, against the records in
tests/fixtures/products.json and tests/fixtures/scalings.json (written by
running this file as a script)."""

from __future__ import annotations

import hashlib
import json
import math
import pathlib
import random
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np

import morvane as mv
from helpers import remove_variable

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "products.json"
SCALINGS = pathlib.Path(__file__).parent / "fixtures" / "scalings.json"
VTYPES = [mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real]
COEFS = [1.0, -1.0, 0.5, 0.0, -0.0, 3.0, 1e-17, -2.5e300, math.inf, -math.inf, math.nan, 7]


def _outcome(f):
    try:
        e = f()
    except Exception as ex:  # every class and message is part of the record
        return ["err", type(ex).__name__, str(ex)]
    return [str(e), hashlib.sha256(e.encode()).hexdigest()]


def records(seed: int = 11, steps: int = 400) -> list:
    rng = random.Random(seed)
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", vtype=VTYPES[i % 4], env=env) for i in range(12)]
    out = []
    for _ in range(steps):
        a, b = rng.choice(xs), rng.choice(xs + xs[:3])
        c = rng.choice(COEFS + [rng.uniform(-4, 4)])
        kind = rng.randrange(10)
        if kind == 0:
            f = lambda: a * b
        elif kind == 1:
            f = lambda: c * a
        elif kind == 2:
            f = lambda: a * c
        elif kind == 3:
            f = lambda: c * a * b
        elif kind == 4:
            f = lambda: a * b * c
        elif kind == 5:
            f = lambda: a * b + c * a
        elif kind == 6:
            f = lambda: a * b * rng.choice(xs)
        elif kind == 7:
            f = lambda: mv.Expression.decode((a * b).encode(), env) + a * a
        elif kind == 8:
            def f():
                e = a * b
                e += c * b * a
                e *= c
                return e
        else:
            f = lambda: (c * a) * b - a * b
        out.append(_outcome(f))
    return out


class _Float(float):
    pass


class _Int(int):
    pass


class _FloatFails:
    def __float__(self):
        raise ValueError("no value")


class _Index:
    def __index__(self):
        return 5


# Operands of every kind float() takes (and a few it refuses), with the edge
# values of the coefficient: signed zeros, inf, NaN, large and tiny numbers.
NUMBERS = [
    True, False, 0, 1, -3, 7, 2**53 + 1, -(2**63), 10**400,
    0.0, -0.0, 0.5, -1.0, 1e-308, 5e-324, -2.5e300, 1e308, math.inf, -math.inf, math.nan, -math.nan,
    np.float64(-0.0), np.float64(2.5), np.float32(0.1), np.int64(-4), np.bool_(True),
    Fraction(1, 3), Decimal("1.5"), _Float(-0.0), _Float(2.0), _Int(9), _Index(), _FloatFails(),
    "2", None,
]


def scaling_records(seed: int = 5, steps: int = 600) -> list:
    """Scalings and sums of one variable by a number, from either side, and
    of expressions, built alone, as operands and in place."""
    rng = random.Random(seed)
    env = mv.Environment()
    xs = [mv.Variable(f"s{i}", vtype=VTYPES[i % 4], env=env) for i in range(8)]
    gone = mv.Variable("gone", env=env)
    remove_variable(env, gone)
    out = []
    for _ in range(steps):
        a, b = rng.choice(xs), rng.choice(xs + xs[:2])
        c = rng.choice(NUMBERS + [rng.uniform(-4, 4), rng.randrange(-9, 9)])
        d = rng.choice(COEFS)
        kind = rng.randrange(17)
        if kind == 0:
            f = lambda: c * a
        elif kind == 1:
            f = lambda: a * c
        elif kind == 2:
            f = lambda: c * (a * b)
        elif kind == 3:
            f = lambda: (a * b) * c
        elif kind == 4:
            f = lambda: c * (d * a)
        elif kind == 5:
            f = lambda: (d * a) * c
        elif kind == 6:
            f = lambda: c + a
        elif kind == 7:
            f = lambda: a - c
        elif kind == 8:
            f = lambda: c - a
        elif kind == 9:
            f = lambda: -(c * a)
        elif kind == 10:
            def f():
                e = d * a
                e += c * b
                e -= c * a
                return e
        elif kind == 11:
            def f():
                e = mv.Expression(env=env)
                for _ in range(3):
                    e += c * rng.choice(xs) * rng.choice(xs)
                return e
        elif kind == 12:
            def f():
                e = d * a + b
                e *= c
                e += c
                return e
        elif kind == 13:
            def f():
                e = c * a
                e -= c
                e += d * a * b
                return e
        elif kind == 14:
            f = lambda: c * gone
        elif kind == 15:
            f = lambda: gone * c
        else:
            f = lambda: (c * a) * (d * b)
        out.append(_outcome(f))
    return out


def test_products_match_the_record() -> None:
    want = json.loads(FIXTURE.read_text())
    got = records()
    assert len(got) == len(want)
    for step, (g, w) in enumerate(zip(got, want)):
        assert g == w, f"step {step}"


def test_scalings_match_the_record() -> None:
    want = json.loads(SCALINGS.read_text())
    got = scaling_records()
    assert len(got) == len(want)
    for step, (g, w) in enumerate(zip(got, want)):
        assert g == w, f"step {step}"


if __name__ == "__main__":
    FIXTURE.write_text(json.dumps(records(), indent=0) + "\n")
    SCALINGS.write_text(json.dumps(scaling_records(), indent=0) + "\n")
    sys.exit(0)
