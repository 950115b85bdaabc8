"""Products of two variables and scalings of one, seeded: their texts and
encodings, alone and as operands, against the record in
tests/fixtures/products.json (written by running this file as a script)."""

from __future__ import annotations

import hashlib
import json
import math
import pathlib
import random
import sys

import morvane as mv

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "products.json"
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


def test_products_match_the_record() -> None:
    want = json.loads(FIXTURE.read_text())
    got = records()
    assert len(got) == len(want)
    for step, (g, w) in enumerate(zip(got, want)):
        assert g == w, f"step {step}"


if __name__ == "__main__":
    FIXTURE.write_text(json.dumps(records(), indent=0) + "\n")
    sys.exit(0)
