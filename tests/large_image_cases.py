"""Seeded sparse models whose images run to megabytes (mostly zeros), and what
their images give: compressed encodings at several levels, pickles and hash
values of models, objectives, collections and environments.

make_image_fixture.py large_image records these outcomes once in
large_image_fixture.json and test_large_images.py checks that the code still
gives them. The sizes reach past one compressed block, past the compressor's
window at each level, and past the size from which images are compressed in
pieces."""

import pickle
import random

import morvane as mv
from image_cases import digest, outcome

Vt = mv.Vtype

# (seed, rows, variables, terms a row)
SIZES = [(1, 40, 500, 3), (2, 300, 3000, 3), (3, 16, 150_000, 2), (4, 700, 6000, 4), (5, 3, 1 << 17, 1)]
LEVELS = [None, 1, 9, 19, -5]


def sparse_model(seed, rows, n_vars, k):
    rng = random.Random(seed)
    env = mv.Environment()
    m = mv.Model(f"sparse{seed}", sense=rng.choice([mv.Sense.Min, mv.Sense.Max]), env=env)
    xs = []
    for i in range(n_vars):
        t = Vt.Integer if i % 7 == 3 else Vt.Real if i % 11 == 5 else Vt.Binary
        if t == Vt.Binary:
            xs.append(m.add_variable(f"x{i}", t))
        else:
            xs.append(m.add_variable(f"x{i}", t, lower=-(i % 5), upper=rng.choice([mv.Unbounded, 10 + i % 9])))
    obj = mv.Expression.const(1.5, env)
    for _ in range(k + 2):
        obj += rng.choice([1.0, -2.5, 0.125, rng.uniform(-9, 9)]) * rng.choice(xs)
    obj += 0.5 * xs[0] * xs[-1]
    m.objective = obj
    for c in range(rows):
        lhs = mv.Expression.const(0.0, env)
        for _ in range(k):
            lhs += rng.choice([1.0, 2.0, -3.0, rng.uniform(-5, 5)]) * rng.choice(xs)
        rhs = rng.choice([0.0, 1.0, rng.uniform(-4, 4)])
        cmp = rng.randrange(3)
        con = lhs <= rhs if cmp == 0 else lhs == rhs if cmp == 1 else lhs >= rhs
        m.add_constraint(con, f"r{c}" if c % 3 else None)
    return m


def outcomes():
    """{name: outcome} over every case."""
    res = {}
    for seed, rows, n_vars, k in SIZES:
        m = sparse_model(seed, rows, n_vars, k)
        name = f"s{seed}"
        res[f"{name}/size"] = len(m.encode(compress=False))
        res[f"{name}/hash"] = hash(m)
        objects = [("model", m), ("objective", m.objective), ("constraints", m.constraints),
                   ("environment", m.environment)]
        for what, obj in objects:
            for level in LEVELS:
                res[f"{name}/{what}/z{level}"] = outcome(lambda: obj.encode(level=level))
            res[f"{name}/{what}/pickle"] = outcome(lambda: pickle.dumps(obj, 5))
    return res
