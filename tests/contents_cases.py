"""Random model pairs for the content equalities, and sparse models for the QUBO
matrix, rebuilt the same way by the tests and by the generator of their fixture.

    python tests/contents_cases.py    # rewrites tests/fixtures/contents_cases.json
"""
import json
import math
import random
import struct
from pathlib import Path

import morvane as mv
from morvane import translator as tr

from helpers import remove_variable

Vt = mv.Vtype
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "contents_cases.json"

# How the second model of a pair differs from the first.
CHANGES = [
    "same", "encoded", "deep_clone", "rebuilt", "objective_term", "objective_offset", "constraint_term",
    "rhs", "comparator", "constraint_order", "constraint_key", "constraint_name", "bound", "variable_name",
    "vtype", "extra_variable", "removed_variable", "removed_both", "variable_order", "sense", "model_name",
    "fewer_constraints", "nan_rhs", "quadratic", "higher_order", "unused_in_b",
]


def build(seed, change=None):
    """A model over a few integer, binary and real variables with a random
    objective and constraints; change alters one thing as it is built."""
    rng = random.Random(seed)
    n = rng.randint(3, 7)
    kinds = [rng.choice([Vt.Binary, Vt.Integer, Vt.Real]) for _ in range(n)]
    order = list(range(n))
    if change == "variable_order":
        order = order[::-1]
    env = mv.Environment()
    sense = mv.Sense.Max if (rng.random() < 0.5) != (change == "sense") else mv.Sense.Min
    m = mv.Model("m" if change != "model_name" else "m2", sense, env)
    xs = [None] * n
    for i in order:
        name = f"v{i}" if not (change == "variable_name" and i == 1) else "w1"
        vt = kinds[i]
        if change == "vtype" and i == 0:
            vt = Vt.Integer if vt != Vt.Integer else Vt.Real
        if vt == Vt.Binary:
            xs[i] = m.add_variable(name, vt)
        else:
            up = 5 + (1 if change == "bound" and i == n - 1 else 0)
            xs[i] = m.add_variable(name, vt, lower=-2, upper=up)
    if change == "bound" and kinds[n - 1] == Vt.Binary:
        m.add_variable("bounded", Vt.Integer, lower=0, upper=1)
    if change == "extra_variable":
        m.add_variable("extra", Vt.Binary)
    if change in ("removed_variable", "removed_both"):
        remove_variable(env, m.add_variable("gone", Vt.Binary))
    if change == "removed_both":
        m.add_variable("later", Vt.Binary)

    def expr(k):
        e = mv.Expression.const(rng.randint(-3, 3), env)
        for i in rng.sample(range(n), rng.randint(1, n)):
            e = e + rng.randint(1, 9) * xs[i]
        if rng.random() < 0.5:
            i, j = rng.sample(range(n), 2)
            e = e + rng.randint(1, 9) * xs[i] * xs[j]
        return e

    objective = expr(0)
    if change == "objective_term":
        objective = objective + xs[0]
    if change == "objective_offset":
        objective = objective + 0.5
    if change == "quadratic":
        objective = objective + xs[0] * xs[1]
    if change == "higher_order":
        objective = objective + xs[0] * xs[1] * xs[2]
    m.set_objective(objective)
    cons = []
    for k in range(rng.randint(2, 5)):
        lhs = expr(k)
        op = rng.choice(["<=", ">=", "=="])
        rhs = rng.randint(-5, 5)
        cons.append((f"c{k}", lhs, op, rhs))
    if change == "constraint_term":
        key, lhs, op, rhs = cons[-1]
        cons[-1] = (key, lhs + 2 * xs[0], op, rhs)
    if change == "rhs":
        key, lhs, op, rhs = cons[0]
        cons[0] = (key, lhs, op, rhs + 1)
    if change == "nan_rhs":
        key, lhs, op, rhs = cons[0]
        cons[0] = (key, lhs, op, math.nan)
    if change == "comparator":
        key, lhs, op, rhs = cons[0]
        cons[0] = (key, lhs, "<=" if op != "<=" else ">=", rhs)
    if change == "constraint_order":
        cons = cons[::-1]
    if change == "constraint_key":
        key, lhs, op, rhs = cons[1]
        cons[1] = ("k1", lhs, op, rhs)
    if change == "fewer_constraints":
        cons = cons[:-1]
    for key, lhs, op, rhs in cons:
        c = lhs <= rhs if op == "<=" else lhs >= rhs if op == ">=" else lhs == rhs
        if change == "constraint_name" and key == "c0":
            # the stored copy keeps the replacing constraint's own name
            m.add_constraint(c, key)
            m.constraints[key] = c
        else:
            m.add_constraint(c, key)
    return m


def pair(seed, change):
    a = build(seed)
    if change == "same":
        return a, a
    if change == "encoded":
        return a, mv.Model.decode(a.encode())
    if change == "deep_clone":
        return a, a.deep_clone()
    if change == "unused_in_b":
        b = build(seed)
        b.add_variable("unused", Vt.Binary)
        return a, b
    if change == "nan_rhs":
        a = build(seed, change)
        return a, mv.Model.decode(a.encode())
    return a, build(seed, None if change == "rebuilt" else change)


def answers(a, b):
    """Every content equality of the pair, both ways, and of its parts."""
    out = {
        "model": [a.equal_contents(b), b.equal_contents(a)],
        "objective": [a.objective.equal_contents(b.objective), b.objective.equal_contents(a.objective)],
        "constraints": [a.constraints.equal_contents(b.constraints), b.constraints.equal_contents(a.constraints)],
        "environment": [a.environment.equal_contents(b.environment), b.environment.equal_contents(a.environment)],
        "equal": [a == b, b == a],
    }
    return out


def equality_table():
    return [{"seed": seed, "change": change, "answers": answers(*pair(seed, change))}
            for seed in range(6) for change in CHANGES]


def bits(x):
    return struct.pack("<d", x).hex()


def sparse_model(seed, n, vtype):
    """An unconstrained model of n variables with about 2n random terms,
    some of them -0.0, and one removed variable in the middle."""
    rng = random.Random(seed)
    m = mv.Model(f"q{seed}")
    xs = [m.add_variable(f"x{i}", vtype) for i in range(n)]
    if n > 3:
        remove_variable(m.environment, xs[n // 2])
        xs[n // 2] = m.add_variable("back", vtype)
    e = mv.Expression.const(rng.choice([0.0, -1.5, 2.0]), m.environment)
    for _ in range(2 * n):
        i, j = rng.randrange(n), rng.randrange(n)
        c = rng.choice([1.0, -2.5, 0.25, 3.0, -0.0])
        e = e + c * xs[i] * xs[j] if rng.random() < 0.6 else e + c * xs[i]
    m.set_objective(e)
    return m


def qubo_record(model):
    try:
        q = tr.QuboTranslator.from_zeltik(model)
    except Exception as exc:  # noqa: BLE001 - the class and text are the record
        return {"error": [type(exc).__name__, str(exc)]}
    mat = q.matrix
    n = mat.shape[0]
    # every entry whose bits are not those of +0.0
    entries = [[i, j, bits(float(mat[i, j]))] for i in range(n) for j in range(n) if bits(float(mat[i, j])) != bits(0.0)]
    return {"n": n, "names": q.variable_names, "offset": bits(q.offset), "vtype": str(q.vtype), "name": q.name,
            "entries": entries}


def qubo_error_models():
    """Models from_zeltik refuses, in its order of checks."""
    out = {}
    m = mv.Model("ho")
    x, y, z = (m.add_variable(v) for v in "xyz")
    m.set_objective(x * y * z + x)
    m.add_constraint(x <= 1)
    out["higher_order_and_constraint"] = m
    m = mv.Model("c")
    x = m.add_variable("x")
    m.add_constraint(x <= 1)
    out["constraint"] = m
    m = mv.Model("s", mv.Sense.Max)
    m.add_variable("x", Vt.Integer)
    out["max_and_integer"] = m
    m = mv.Model("i")
    m.add_variable("x", Vt.Integer)
    out["integer"] = m
    m = mv.Model("mixed")
    x = m.add_variable("x")
    s = m.add_variable("s", Vt.Spin)
    m.set_objective(x + s)
    out["mixed"] = m
    m = mv.Model("removed")
    x = m.add_variable("x")
    y = m.add_variable("y")
    obj = 2 * x * y + x
    remove_variable(m.environment, y)
    m.set_objective(obj)
    out["removed_term"] = m
    return out


def qubo_models():
    """The sparse models by name, then the empty model and the refused ones."""
    out = {}
    for seed in range(8):
        for vtype in (Vt.Binary, Vt.Spin):
            n = [1, 2, 5, 9, 17, 40, 70, 130][seed]
            out[f"{seed} {vtype}"] = sparse_model(seed, n, vtype)
    out["empty"] = mv.Model("e")
    out.update(qubo_error_models())
    return out


def qubo_table():
    return {name: qubo_record(model) for name, model in qubo_models().items()}


def mixed_vtype_model(seed):
    """Variables of all four types in a random order; the objective and the
    constraints each hold a random few of them."""
    rng = random.Random(seed)
    m = mv.Model(f"t{seed}", mv.Sense.Max if seed % 2 else mv.Sense.Min)
    kinds = [Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real]
    xs = []
    for i in range(rng.randint(4, 12)):
        vt = rng.choice(kinds)
        xs.append(m.add_variable(f"v{i}", vt) if vt in (Vt.Binary, Vt.Spin)
                  else m.add_variable(f"v{i}", vt, lower=-1, upper=4))
    if rng.random() < 0.5:
        remove_variable(m.environment, xs.pop(rng.randrange(len(xs))))

    def expr():
        e = mv.Expression.const(1.0, m.environment)
        for x in rng.sample(xs, rng.randint(1, min(3, len(xs)))):
            e = e + rng.randint(1, 5) * x
        if rng.random() < 0.4:
            a, b, c = rng.sample(xs, 3)
            e = e + a * b * (c if rng.random() < 0.5 else 1)
        return e

    if rng.random() < 0.8:
        m.set_objective(expr())
    for k in range(rng.randint(0, 4)):
        m.add_constraint(expr() <= rng.randint(0, 9), f"c{k}")
    return m


def specs_table():
    """The first-seen vtype order and the specs of each model."""
    models = [mixed_vtype_model(seed) for seed in range(40)] + [build(seed, c) for seed in range(2) for c in CHANGES]
    return [[[str(v) for v in m.vtypes()], str(m.get_specs()), m.num_variables] for m in models]


def key_sequence(seed):
    """Random adds (named and not), removals, replacements and round trips on
    one model's constraints; the keys, in order, after each step, or the
    error class of a refused step."""
    rng = random.Random(seed)
    m = mv.Model("k")
    x = m.add_variable("x")
    for k in range(rng.randint(0, 12)):
        m.add_constraint(x <= k)
    steps = []
    for _ in range(40):
        op = rng.choice(["add", "add", "add", "named", "remove_key", "remove_key", "remove_pos", "replace",
                         "roundtrip", "clone"])
        keys = list(dict(m.constraints.items()))
        try:
            if op == "add":
                m.add_constraint(x <= 1)
            elif op == "named":
                k = rng.randint(0, len(keys) + 4)
                m.add_constraint(x <= 2, rng.choice([f"c{k}", f"c0{k}", f"d{k}", f"c{k + 100}"]))
            elif op == "remove_key":
                k = rng.randint(0, len(keys) + 4)
                m.constraints.remove(rng.choice(keys) if keys and rng.random() < 0.8 else f"c{k}")
            elif op == "remove_pos":
                m.constraints.remove(rng.randint(0, len(keys) + 1))
            elif op == "replace" and keys:
                m.constraints[rng.choice(keys)] = x >= 0
            elif op == "roundtrip":
                m = mv.Model.decode(m.encode())
                x = m.get_variable("x")
            elif op == "clone":
                m = m.deep_clone()
                x = m.get_variable("x")
            steps.append([op, list(dict(m.constraints.items()))])
        except Exception as exc:  # noqa: BLE001 - the class is the record
            steps.append([op, type(exc).__name__])
    return steps


def churn_keys():
    """Removals from the front, each followed by unnamed adds, with a few
    named keys of the automatic form placed ahead: the keys after each round."""
    m = mv.Model("churn")
    x = m.add_variable("x")
    for _ in range(20):
        m.add_constraint(x <= 1)
    out = []
    for k in range(30):
        m.constraints.remove(0 if k % 3 else f"c{k}")
        ahead = f"c{len(m.constraints) + 2}"
        if k % 4 == 0 and ahead not in dict(m.constraints.items()):
            m.add_constraint(x <= 1, ahead)
        for _ in range(1 + k % 2):
            m.add_constraint(x <= 1)
        out.append(list(dict(m.constraints.items())))
    return out


def generate():
    return {"equality": equality_table(), "qubo": qubo_table(), "specs": specs_table(),
            "keys": [key_sequence(seed) for seed in range(25)], "churn": churn_keys()}


if __name__ == "__main__":
    FIXTURE.parent.mkdir(exist_ok=True)
    FIXTURE.write_text(json.dumps(generate(), indent=None, separators=(",", ":")) + "\n")
