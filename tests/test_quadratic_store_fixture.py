"""Models with quadratic objectives and rows, against a table of recorded outputs.

Random models over binary, spin, integer and real variables: products that
cancel (rows left empty), squares, objectives replaced, set and then changed
in place, rows added and replaced, and models decoded from their bytes and
changed again. tests/data/quadratic_store_fixture.json holds, per case, the
uncompressed bytes' SHA-256, the hash, the text and debug forms of objective
and constraints, equalities between the forms a model takes, the LP text's
SHA-256, and the QUBO matrix (shape and SHA-256) of the binary-only ones. The table was recorded
once; `python tests/test_quadratic_store_fixture.py` records it again.
"""

import hashlib
import json
import pathlib
import random
import re
import sys

import numpy as np
import pytest

import morvane as mv

LpTranslator = mv.translator.LpTranslator
QuboTranslator = mv.translator.QuboTranslator
FIXTURE = pathlib.Path(__file__).parent / "data" / "quadratic_store_fixture.json"
CASES = 40

_ADDRESS = re.compile(r"0x[0-9a-f]+|env(?:ironment)?(?:_id)?[=:] ?\d+")


def _stable(text):
    return _ADDRESS.sub("?", text)


def _sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def _quad_sum(rng, xs, n_terms, cancel):
    e = rng.choice(xs) * 0.5
    if n_terms and rng.random() < 0.5:
        e += mv.utils.quicksum(rng.choice([1.0, -0.5]) * rng.choice(xs) * rng.choice(xs) for _ in range(n_terms))
    for _ in range(n_terms):
        i, j = rng.randrange(len(xs)), rng.randrange(len(xs))
        c = rng.choice([1.0, -2.5, 0.125, 3.0, -1.0, 0.0])
        e += c * xs[i] * xs[j]
        if cancel and rng.random() < 0.3:
            e -= c * xs[i] * xs[j]
    if rng.random() < 0.5:
        e += rng.choice(xs) * 2.0 + 1.5
    return e


def build(seed):
    rng = random.Random(seed)
    binary_only = seed % 4 == 0
    sense = mv.Sense.Min if binary_only else rng.choice([mv.Sense.Min, mv.Sense.Max])
    m = mv.Model(f"m{seed}", sense=sense)
    types = [mv.Vtype.Binary] if binary_only else [mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real]
    xs = []
    for k in range(rng.randint(2, 30) if seed % 5 else 300):
        t = rng.choice(types)
        if t in (mv.Vtype.Integer, mv.Vtype.Real):
            xs.append(m.add_variable(f"x{k}", t, lower=-5, upper=7))
        else:
            xs.append(m.add_variable(f"x{k}", t))
    obj = _quad_sum(rng, xs, rng.randint(0, 60), cancel=True)
    m.set_objective(obj)
    kind = rng.randrange(5)
    if kind == 1:  # replaced
        m.set_objective(_quad_sum(rng, xs, rng.randint(1, 40), cancel=True))
    elif kind == 2:  # changed in place after being set
        m.objective += rng.choice([2.0, -1.0]) * xs[0] * xs[-1]
        m.objective += xs[1] * xs[1]
        m.objective -= 3.0 * xs[-1]
    elif kind == 3:  # through the property, then scaled
        m.objective = _quad_sum(rng, xs, rng.randint(1, 40), cancel=False)
        m.objective *= -2.0
    if not binary_only:
        for r in range(rng.randint(0, 6)):
            lhs = _quad_sum(rng, xs, rng.randint(0, 12), cancel=True)
            cmp = rng.randrange(3)
            c = lhs <= 4.0 if cmp == 0 else (lhs >= -3.0 if cmp == 1 else lhs == 1.0)
            m.add_constraint(c, None if r % 2 else f"q{r}")
    if rng.random() < 0.3:
        m = mv.Model.decode(m.encode())
        if rng.random() < 0.5:
            m.objective += 1.5 * m.get_variable(xs[0].name) * m.get_variable(xs[-1].name)
    return m, binary_only


def outputs(m, binary_only):
    out = {
        "bytes": _sha(m.encode(compress=False)),
        "hash": hash(m),
        "objective": str(m.objective),
        "objective_repr": _sha(_stable(repr(m.objective))),
        "constraints": [[str(c), _sha(_stable(repr(c)))] for c in m.constraints],
    }
    try:
        out["lp"] = _sha(LpTranslator.from_zeltik(m))
    except mv.errors.TranslationError as e:
        out["lp"] = str(e)
    back = mv.Model.decode(m.encode())
    out["decoded_equal"] = [back.equal_contents(m), m.deep_clone().equal_contents(m)]
    out["decoded_str"] = str(back.objective) == out["objective"]
    if binary_only:
        q = QuboTranslator.from_zeltik(m)
        matrix = np.ascontiguousarray(q.matrix, dtype=np.float64)
        out["qubo"] = [list(matrix.shape), _sha(matrix.tobytes()), q.offset]
    return out


def record():
    return {str(seed): outputs(*build(seed)) for seed in range(CASES)}


@pytest.fixture(scope="module")
def fixture():
    return json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("seed", range(CASES))
def test_outputs_are_the_recorded_ones(fixture, seed):
    assert outputs(*build(seed)) == fixture[str(seed)]


if __name__ == "__main__":
    FIXTURE.parent.mkdir(exist_ok=True)
    FIXTURE.write_text(json.dumps(record(), indent=1, sort_keys=True) + "\n")
    sys.exit(0)
