"""Seeded random cases over solutions and samples, and their outcomes: item
lookups by name, Variable and position (also through views kept across column
changes), column removal, and evaluation of expressions and models.

solution_fixture.json holds the outcomes recorded once; test_sample.py and
test_solution.py check that the code still gives them.

    python tests/solution_cases.py    # rewrites solution_fixture.json
"""

from __future__ import annotations

import functools
import hashlib
import json
import pathlib
import random

import numpy as np

import morvane as mv

from helpers import remove_variable

Vt = mv.Vtype
POOL = ["a", "b", "c", "d", "e"]
KINDS = [Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real]
FIXTURE = pathlib.Path(__file__).with_name("solution_fixture.json")
N_LOOKUP, N_REMOVE, N_EVALUATE, N_WIDE = 30, 80, 60, 30


def enc(v):
    """A JSON form that tells ints from floats and keeps every bit of a float."""
    if isinstance(v, bool) or v is None or isinstance(v, int):
        return v
    if isinstance(v, str):
        return "s" + v
    if isinstance(v, float):
        return "f" + v.hex()
    if isinstance(v, (list, tuple)):
        return [enc(x) for x in v]
    if hasattr(v, "tolist"):
        return enc(v.tolist())
    raise TypeError(type(v))


def outcome(f):
    try:
        return enc(f())
    except Exception as e:  # the class and the text are the outcome
        return ["!" + type(e).__name__, str(e)]


# --- solutions


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(data, at):
    n = shift = 0
    while True:
        b = data[at]
        at += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, at


def edited(s, extra_names=(), best=None):
    """s decoded from its own message with further names (names without a
    column) and a best row index appended."""
    data = s.encode(compress=False)
    assert data[:3] == b"\x08\x01\x12"
    _, at = read_varint(data, 3)
    assert data[at] == 0x12
    length, at = read_varint(data, at + 1)
    message = data[at:at + length]
    for name in extra_names:
        raw = name.encode()
        message += b"\x12" + varint(len(raw)) + raw
    if best is not None:
        message += b"\x80\x01" + varint(best)
    inner = b"\x12" + varint(len(message)) + message
    return mv.Solution.decode(b"\x08\x01\x12" + varint(len(inner)) + inner)


def cell_value(rng, kind):
    if kind == Vt.Binary:
        return rng.choice([0, 1])
    if kind == Vt.Spin:
        return rng.choice([-1, 1])
    if kind == Vt.Integer:
        return rng.randint(-5, 5)
    return rng.choice([0.5, -1.25, 3.0, float("nan"), -0.0, rng.uniform(-10, 10)])


def built(rng, names, kinds, rows):
    """A solution of the columns; one without columns has no rows."""
    rows = rows if kinds else 0
    cols = [[] for _ in KINDS]
    for k in kinds:
        cols[int(k)].append([cell_value(rng, k) for _ in range(rows)])
    return mv.Solution._build(list(kinds), list(names), binary_cols=cols[0], spin_cols=cols[1], int_cols=cols[2],
                              real_cols=cols[3], counts=[1] * rows)


def random_solution(rng, max_cols=7, max_rows=4):
    """Columns named from POOL (repeats likely), sometimes names without a
    column, a short column or a best row beyond the rows."""
    n = rng.randint(0, max_cols)
    s = built(rng, [rng.choice(POOL) for _ in range(n)], [rng.choice(KINDS) for _ in range(n)], rng.randint(0, max_rows))
    rows = len(s)
    extra = [rng.choice(POOL + ["f"]) for _ in range(rng.choice([0, 0, 0, 1, 2]))]
    best = rows + rng.randint(0, 2) if rng.random() < 0.2 else None
    if extra or best is not None:
        s = edited(s, extra, best)
    if rows and rng.random() < 0.3:
        s.add_var(rng.choice(POOL), [1.0] * rng.randint(0, rows - 1), rng.choice(KINDS))
    return s


def random_env_variables():
    """Variables named from POOL in one environment (e removed) and a and b
    in another."""
    env = mv.Environment()
    kinds = [Vt.Binary, Vt.Spin, Vt.Integer, Vt.Binary, Vt.Binary]
    own = [mv.Variable(n, k, env=env) for n, k in zip(POOL, kinds)]
    remove_variable(env, own[4])
    other = mv.Environment()
    return own + [mv.Variable("a", Vt.Integer, env=other), mv.Variable("b", env=other)]


def describe(key, variables):
    if isinstance(key, str):
        return key
    return f"variable {next(i for i, v in enumerate(variables) if v is key)}"


# --- lookups


def sample_outcomes(sample, variables):
    keys = POOL + ["f", "zz"] + variables + [-1, 0, 1, 2, 4, 7, True, 1.5, 2**70]
    out = [outcome(lambda k=k: sample[k]) for k in keys]
    out.append(outcome(lambda: len(sample)))
    out.append(outcome(lambda: str(sample)))
    out.append(outcome(lambda: list(sample)))
    out.append(outcome(lambda: sorted(sample.to_dict().items())))
    return out


def mutate(rng, s, variables):
    """One random change of the columns (or of another field), as text."""
    op = rng.randrange(6)
    rows = len(s)
    if op == 0:
        name, count, kind = rng.choice(POOL + ["f"]), rng.randint(max(0, rows - 1), rows), rng.choice(KINDS)
        s.add_var(name, [1.0] * count, kind)
        return f"add_var {name} {count} {kind}"
    if op == 1:
        key = rng.choice(POOL + variables)
        return f"remove_var {describe(key, variables)}: {outcome(lambda: s.remove_var(key))}"
    if op == 2:
        keys = [rng.choice(POOL + variables) for _ in range(rng.randint(0, 4))]
        return f"remove_vars {[describe(k, variables) for k in keys]}: {outcome(lambda: s.remove_vars(keys))}"
    if op == 3:
        names = [rng.choice(POOL) for _ in range(rng.randint(1, 3))]
        return f"add_vars {names}: {outcome(lambda: s.add_vars(names, [[0.0] * rows for _ in names]))}"
    if op == 4:
        v = rng.choice(variables[:4])
        return f"add_var {describe(v, variables)}: {outcome(lambda: s.add_var(v, [1.0] * rows))}"
    s.obj_values = np.ones(rows)
    return "obj_values"


def lookup_case(seed):
    rng = random.Random(seed)
    variables = random_env_variables()
    out = {}
    # owned samples: repeated names, fewer assignments than variables
    owned_vars = [rng.choice(variables[:4] + variables[5:]) for _ in range(rng.randint(0, 6))]
    assignments = [rng.randint(-2, 300) for _ in range(rng.randint(0, len(owned_vars) + 1))]
    out["owned"] = sample_outcomes(mv.Sample(assignments, owned_vars), variables)
    s = random_solution(rng)
    out["names"] = s.variable_names
    views = [s.samples[r] for r in range(len(s))]
    best = s.best()
    if best is not None:
        views.append(best.sample)
    if len(s):
        views.append(s[0].sample)
    steps = []
    for _ in range(3):
        steps.append([sample_outcomes(v, variables) for v in views] + [outcome(lambda: s.samples.tolist())])
        steps.append(mutate(rng, s, variables))
        if len(s):
            views.append(s.samples[rng.randrange(len(s))])
    out["steps"] = steps
    return out


# --- removal


def cells(s, width):
    return [[outcome(lambda r=r, c=c: s.samples[r, c]) for c in range(width + 1)] for r in range(len(s))]


def remove_case(seed):
    rng = random.Random(seed)
    variables = random_env_variables()
    s = random_solution(rng, max_cols=9, max_rows=3)
    width = len(s.variable_names)
    pool = POOL + ["f", "zz"] + variables
    keys = [rng.choice(pool) for _ in range(rng.randint(0, 9))]
    out = {"names": s.variable_names, "keys": [describe(k, variables) for k in keys]}
    out["remove_vars"] = outcome(lambda: s.remove_vars(keys))
    out["after"] = [s.variable_names, cells(s, width), outcome(lambda: s.samples.tolist())]
    return out


def remove_one_case(seed):
    """remove_var key by key, the state after each."""
    rng = random.Random(seed)
    variables = random_env_variables()
    s = random_solution(rng, max_cols=9, max_rows=3)
    width = len(s.variable_names)
    out = []
    for _ in range(4):
        key = rng.choice(POOL + ["zz"] + variables)
        out.append([describe(key, variables), outcome(lambda: s.remove_var(key)), s.variable_names, cells(s, width)])
    return out


# --- evaluation


def random_model(rng):
    m = mv.Model("m", mv.Sense.Max if rng.random() < 0.3 else mv.Sense.Min)
    variables = []
    for i in range(rng.randint(1, 6)):
        kind = rng.choice(KINDS)
        lower = upper = None
        if kind in (Vt.Integer, Vt.Real):
            lower = rng.choice([None, -3.0, 0.0])
            upper = rng.choice([None, 2.0, 4.0])
        variables.append(m.add_variable(f"x{i}", kind, lower, upper))
    return m, variables


def random_expression(rng, env, variables):
    e = mv.Expression.const(rng.choice([0.0, 1.5, -2.0]), env)
    for _ in range(rng.randint(0, 5)):
        a = rng.choice(variables)
        c = rng.choice([0.0, 1.0, -2.5, 3.25, rng.uniform(-4, 4)])
        shape = rng.randrange(3)
        if shape == 0:
            e = e + c * a
        elif shape == 1:
            e = e + c * a * rng.choice(variables)
        else:
            e = e + c * a * rng.choice(variables) * rng.choice(variables)
    return e


def evaluate_case(seed):
    rng = random.Random(seed)
    m, variables = random_model(rng)
    env = m.environment
    m.set_objective(random_expression(rng, env, variables))
    for k in range(rng.randint(0, 3)):
        lhs = random_expression(rng, env, variables)
        rhs = rng.choice([0.0, 1.0, -1.0, 2.5])
        m.add_constraint(rng.choice([lhs <= rhs, lhs >= rhs, lhs == rhs]), f"c{k}")
    exprs = [random_expression(rng, env, variables) for _ in range(3)]
    if len(variables) > 1 and rng.random() < 0.3:
        remove_variable(env, variables[rng.randrange(len(variables))])
    live = [v for v in m.variables()]
    names = [v.name for v in live]
    rng.shuffle(names)
    shape = rng.randrange(8)
    if shape == 0 and names:
        names.append(rng.choice(names))  # a repeated name
    elif shape == 1 and names:
        names.pop()  # one missing
    elif shape == 2:
        names.append("q")  # one foreign
    by_name = {v.name: v.vtype for v in live}
    kinds = [by_name.get(n, Vt.Real) if rng.random() < 0.8 else rng.choice(KINDS) for n in names]
    rows = rng.choice([0, 1, 2, 10, 64, 65, 130])
    s = built(rng, names, kinds, rows)
    rows = len(s)
    if rows and names and rng.random() < 0.15:
        s.add_var(rng.choice(names), [0.0] * (rows - 1), Vt.Real)  # a short last column
    out = {"names": names, "rows": rows}
    out["expressions"] = [outcome(lambda e=e: e.evaluate(s)) for e in exprs + [m.objective]]

    def model_evaluate():
        ev = m.evaluate(s)
        return [ev.obj_values, ev.best_sample_idx,
                [[r.constraints, r.variable_bounds, r.feasible] for r in ev]]

    out["model"] = outcome(model_evaluate)
    samples = [s.samples[r] for r in sorted({0, rows - 1}) if rows]
    if live:
        owned = [v for v in live if v.vtype != Vt.Real]
        samples.append(mv.Sample([rng.randint(-1, 2) for _ in owned], owned))

    def evaluate_sample(sample):
        r = m.evaluate_sample(sample)
        return [r.obj_value, r.constraints, r.variable_bounds, r.feasible, str(r)]

    def violated(sample):
        cc = m.violated_constraints(sample)
        return [str(cc[k]) for k in range(len(cc))]

    out["samples"] = [[outcome(lambda x=x: evaluate_sample(x)), outcome(lambda x=x: violated(x))] for x in samples]
    return out


# --- evaluation of wider models: many terms a row, many rows, blocks of rows


def wide_value(rng, kind, lower, upper):
    if kind == Vt.Binary:
        return rng.choice([0, 1])
    if kind == Vt.Spin:
        return rng.choice([-1, 1])
    if kind == Vt.Integer:
        return rng.choice([rng.randint(-3, 5), rng.randint(-10**6, 10**6), 3 * 10**15 + rng.randint(0, 9)])
    return rng.choice([0.1, 0.2, 0.3, -0.7, 1e16, float("nan"), rng.uniform(-5, 5), rng.uniform(-1e-3, 1e-3)])


def wide_expression(rng, env, variables, n_terms):
    """A sum of n_terms terms (mostly linear; quadratic and higher-order ones
    mixed in) with coefficients whose sums round."""
    e = mv.Expression.const(rng.choice([0.0, 0.1, -1e16]), env)
    for _ in range(n_terms):
        c = rng.choice([0.1, 0.2, 0.3, 1.0, -0.7, 1e-17, 3.0e15, rng.uniform(-2, 2)])
        shape = rng.random()
        if shape < 0.7:
            e = e + c * rng.choice(variables)
        elif shape < 0.9:
            e = e + c * rng.choice(variables) * rng.choice(variables)
        else:
            e = e + c * rng.choice(variables) * rng.choice(variables) * rng.choice(variables)
    return e


def wide_evaluate_case(seed):
    """A model of up to 60 variables and 40 rows of up to 30 terms, on up to
    200 samples; right-hand sides are sums of the row's own values taken in
    another order, so that equality flags follow the order of summation."""
    rng = random.Random(seed)
    m = mv.Model("w", mv.Sense.Max if rng.random() < 0.4 else mv.Sense.Min)
    variables, bounds = [], []
    for i in range(rng.randint(2, 60)):
        kind = rng.choice(KINDS)
        lower = upper = None
        if kind in (Vt.Integer, Vt.Real):
            lower = rng.choice([None, -10.0, 0.0])
            upper = rng.choice([None, 4.0, 1e7])
        bounds.append((lower, upper))
        variables.append(m.add_variable(f"v{i}", kind, lower, upper))
    m.set_objective(wide_expression(rng, m.environment, variables, rng.randint(0, 40)))
    rows = rng.choice([1, 3, 63, 64, 65, 129, 200])
    cols = [[wide_value(rng, v.vtype, *b) for _ in range(rows)] for v, b in zip(variables, bounds)]
    lhss = []
    for k in range(rng.randint(0, 40)):
        lhs = wide_expression(rng, m.environment, variables, rng.randint(1, 30))
        r = rng.randrange(rows)
        exact = lhs.evaluate(built_columns(variables, [[c[r]] for c in cols]))[0]
        rhs = rng.choice([exact, exact, float(np.nextafter(exact, np.inf)), float(round(exact, 3)), 0.0])
        if rhs != rhs:
            rhs = 0.0
        lhss.append(lhs)
        m.add_constraint(rng.choice([lhs == rhs, lhs <= rhs, lhs >= rhs]), f"r{k}")
    s = built_columns(variables, cols)
    if rng.random() < 0.3:
        s = edited(s)  # raw energies and a decoded record
    out = {"rows": rows}
    out["expressions"] = [outcome(lambda e=e: e.evaluate(s)) for e in lhss[:5] + [m.objective]]

    def model_evaluate():
        ev = m.evaluate(s)
        return [ev.obj_values, ev.raw_energies, ev.best_sample_idx,
                [[r.constraints, r.variable_bounds, r.feasible] for r in ev], digest(ev.encode(compress=False)),
                digest(s.encode(compress=False))]

    out["model"] = outcome(model_evaluate)
    picked = sorted({0, rows // 2, rows - 1})
    out["samples"] = [[outcome(lambda r=r: [m.evaluate_sample(s.samples[r]).obj_value,
                                            m.evaluate_sample(s.samples[r]).constraints]),
                       outcome(lambda r=r: sorted(str(c) for c in m.violated_constraints(s.samples[r])))]
                      for r in picked]
    return out


def digest(data):
    return hashlib.sha256(data).hexdigest()


def built_columns(variables, cols):
    """A solution with one column per variable, in their order."""
    by_kind = [[] for _ in KINDS]
    for v, c in zip(variables, cols):
        by_kind[int(v.vtype)].append(c)
    rows = len(cols[0]) if cols else 0
    return mv.Solution._build([v.vtype for v in variables], [v.name for v in variables], binary_cols=by_kind[0],
                              spin_cols=by_kind[1], int_cols=by_kind[2], real_cols=by_kind[3],
                              counts=[1] * rows, raw_energies=[float(i) / 3 for i in range(rows)])


@functools.cache
def recorded():
    return json.loads(FIXTURE.read_text())


def all_cases():
    return {
        "lookup": [lookup_case(seed) for seed in range(N_LOOKUP)],
        "remove_vars": [remove_case(1000 + seed) for seed in range(N_REMOVE)],
        "remove_var": [remove_one_case(2000 + seed) for seed in range(N_REMOVE // 2)],
        "evaluate": [evaluate_case(3000 + seed) for seed in range(N_EVALUATE)],
        "evaluate_wide": [wide_evaluate_case(4000 + seed) for seed in range(N_WIDE)],
    }


if __name__ == "__main__":
    FIXTURE.write_text(json.dumps(all_cases(), separators=(",", ":")) + "\n")
    print(f"wrote {FIXTURE}")
