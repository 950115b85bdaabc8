"""A seeded mix of in-place additions of large, small, packed and
higher-order operands; each step's encoding is recorded."""

from __future__ import annotations

import hashlib
import random

import morvane as mv

VTYPES = [mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real]


def _coef(rng: random.Random) -> float:
    return rng.choice([1.0, -1.0, 0.5, 0.0, -0.0, 3.0, 1e-17, rng.uniform(-4, 4)])


def _operand(rng: random.Random, xs: list[mv.Variable], env: mv.Environment) -> mv.Expression:
    kind = rng.randrange(7)
    n = len(xs)
    terms: list[mv.Expression] = []
    if kind == 0:  # small
        size = rng.randrange(1, 12)
    elif kind == 1:  # many rows below and inside the target's
        size = rng.randrange(40, 160)
    else:
        size = rng.randrange(17, 60)
    lo = rng.randrange(n // 2) if kind in (2, 3) else 0
    hi = n if kind != 4 else min(n, lo + 8)
    for _ in range(size):
        r = rng.random()
        a, b = rng.randrange(lo, hi), rng.randrange(lo, hi)
        if r < 0.3:
            terms.append(_coef(rng) * xs[a])
        elif r < 0.9 or kind == 5:
            terms.append(_coef(rng) * xs[a] * xs[b])
        else:
            terms.append(_coef(rng) * xs[a] * xs[b] * xs[rng.randrange(n)])
    if kind == 6:  # a row's columns in a run
        row = rng.randrange(n)
        terms.extend(_coef(rng) * xs[row] * xs[c] for c in range(rng.randrange(n // 2), n))
    f = mv.utils.quicksum(terms, start=mv.Expression(env=env) + _coef(rng))
    if rng.random() < 0.3:
        f = mv.Expression.decode(f.encode(), env)  # a packed operand
    return f


def records(seed: int = 7, steps: int = 260) -> list[str]:
    rng = random.Random(seed)
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", vtype=VTYPES[i % 4], env=env) for i in range(90)]
    accs = [mv.Expression(env=env) for _ in range(4)]
    out: list[str] = []
    for step in range(steps):
        k = rng.randrange(len(accs))
        f = _operand(rng, xs, env)
        if rng.random() < 0.5:
            accs[k] += f
        else:
            accs[k] -= f
        if step % 37 == 11:  # the target packed: its next change unpacks it
            accs[k] = mv.Expression.decode(accs[k].encode(), env)
        out.append(hashlib.sha256(accs[k].encode(compress=False)).hexdigest()[:16])
    return out


if __name__ == "__main__":
    import json
    import sys

    json.dump({"seed": 7, "records": records()}, sys.stdout, indent=0)
