"""Seeded models whose rows are built every way a user builds them, and what
they show: texts, reprs, term orders, active variables, LP text, images and
hash values, before and after collection edits (automatic keys, swap removal,
replacement under a key that differs from the stored name) and cancelled terms.

`make_image_fixture.py rows` records these outcomes once in rows_fixture.json
and test_constraints.py checks that the code still gives them."""

import random
import re

import morvane as mv
from morvane import translator as tr
from morvane._core.utils import quicksum

from image_cases import digest, outcome, random_model

Vt = mv.Vtype


def short(text):
    """The text itself while it is short, its digest once it is long; storage
    addresses and environment ids (which follow the tests run before) masked."""
    text = re.sub(r"addr: 0x[0-9a-f]+", "addr: ?", text)
    text = re.sub(r"(environment_id|env_id): [0-9]+", r"\1: ?", text)
    return text if len(text) <= 160 else digest(text.encode())


def keys(cs):
    return [k for k, _ in cs.items()]


def expr_view(e):
    """Everything an expression shows of its terms, in the orders it shows them."""
    return {
        "str": short(str(e)),
        "repr": short(repr(e)),
        "linear": short(repr([(v.name, c) for v, c in e.linear_items()])),
        "quadratic": short(repr([(u.name, v.name, c) for u, v, c in e.quadratic_items()])),
        "higher": short(repr(sorted(([v.name for v in vs], c) for vs, c in e.higher_order_items()))),
        "variables": short(repr([v.name for v in e.variables()])),
        "num_variables": e.num_variables,
        "offset": e.get_offset(),
        "degree": e.degree(),
        "constant": e.is_constant(),
        "parts": [e.has_quadratic(), e.has_higher_order()],
        "items": short(repr([(type(t).__name__, c) for t, c in e.items()])),
    }


def constraint_view(c):
    return {
        "str": short(str(c)),
        "repr": short(repr(c)),
        "name": c.name,
        "rhs": c.rhs,
        "comparator": str(c.comparator),
        "lhs": expr_view(c.lhs),
    }


def model_view(m):
    cs = m.constraints
    return {
        "str": short(str(m)),
        "repr": short(repr(m)),
        "keys": keys(cs),
        "rows": [(k, constraint_view(c)) for k, c in cs.items()],
        "collection": short(str(cs)),
        "objective": expr_view(m.objective),
        "lp": outcome(lambda: tr.LpTranslator.from_zeltik(m).encode()),
        "image": outcome(lambda: m.encode(compress=False)),
        "collection_image": outcome(lambda: cs.encode(compress=False)),
        "hash": hash(m),
        "num_variables": m.num_variables,
    }


def cancelled_rows(m, rng):
    """Left sides whose terms cancel, are zero, or lose their variable."""
    xs = m.variables()
    a, b, c = rng.sample(xs, 3)
    return [
        a - a,
        a + b - a,
        0.0 * a + b,
        (a + b) - (a + b),
        a * b - b * a + c,
        (a + 1) * (b - 1) - a * b,
        (a + b + c).substitute(a, b),
        (2 * a * b + 3 * a + 1).substitute(a, c + 4),
        (a * b * c - a * b * c) + 0.0 * c,
        quicksum([a, b, -a, c, -c]),
        -(a - a),
        (a - a) * 2.0,
    ]


def edits(m, rng):
    """Collection edits through the model's view and an owned copy."""
    out = {}
    cs = m.constraints
    n = len(cs)
    xs = m.variables()
    if n >= 3:
        cs.remove(0)  # the last row moves into position 0
        out["removed"] = keys(cs)
        m.add_constraint(xs[0] + xs[1] <= 4.0)  # automatic key after a removal
        out["auto_after_remove"] = keys(cs)
        k = keys(cs)[1]
        cs[k] = mv.Constraint(2.0 * xs[1] - xs[0], 1.0, mv.Comparator.Ge, "renamed")
        out["replaced"] = constraint_view(cs[k])
        cs[2] = xs[2] - xs[2] == 0.0  # unnamed under a named key
        out["replaced_unnamed"] = constraint_view(cs[2])
    own = mv.ConstraintCollection()
    for k, c in list(cs.items())[:5]:
        own.add_constraint(c)
    own.add_constraint(xs[0] <= 1.0)
    out["owned_keys"] = keys(own)
    out["owned"] = short(str(own))
    out["owned_image"] = outcome(lambda: own.encode(compress=False))
    out["owned_equal"] = [own.equal_contents(cs), own == cs]
    back = mv.ConstraintCollection.decode(cs.encode(), m.environment)
    out["decoded_equal"] = [back.equal_contents(cs), keys(back) == keys(cs)]
    return out


# (seed, variables, constraints)
SIZES = [(41, 5, 3), (42, 8, 12), (43, 20, 40), (44, 60, 150), (45, 7, 0)]


def wide_rows(seed, n_vars, n_rows, k):
    """Sparse rows of k terms, the shape of large models."""
    rng = random.Random(seed)
    m = mv.Model(f"wide{seed}")
    xs = [m.add_variable(f"x{i}", rng.choice([Vt.Binary, Vt.Integer])) for i in range(n_vars)]
    for r in range(n_rows):
        ids = rng.sample(range(n_vars), k)
        lhs = quicksum([rng.choice([1.0, -2.0, 0.5, 3.0]) * xs[i] for i in ids])
        con = lhs <= rng.randint(0, 9) if r % 3 else lhs >= -1.0
        m.add_constraint(con, f"r{r}" if r % 2 else None)
    m.objective = quicksum([xs[i] * xs[(i * 7 + 3) % n_vars] for i in range(n_vars)]) + xs[0]
    return m


def outcomes():
    res = {}
    for seed, n_vars, n_cons in SIZES:
        rng = random.Random(f"rows{seed}")
        m = random_model(seed, n_vars, n_cons)
        for k, side in enumerate(cancelled_rows(m, rng)):
            m.add_constraint(side <= float(k), f"zero{k}" if k % 2 else None)
        res[f"s{seed}/start"] = model_view(m)
        res[f"s{seed}/edits"] = edits(m, rng)
        res[f"s{seed}/after"] = model_view(m)
    for seed, k in [(51, 3), (52, 10), (53, 40)]:
        m = wide_rows(seed, 200, 60, k)
        res[f"wide{seed}"] = model_view(m)
        text = tr.LpTranslator.from_zeltik(m)
        back = tr.LpTranslator.to_zeltik(text)
        res[f"wide{seed}/lp_read"] = model_view(back)
    # cancelled terms on their own
    env = mv.Environment()
    x, y, z = (mv.Variable(n, Vt.Integer, env=env) for n in "xyz")
    for name, e in [("x-x", x - x), ("x+y-x", x + y - x), ("0x", 0.0 * x), ("sq", x * x - x * x),
                    ("subst", (x + y).substitute(x, z)), ("subst_self", (x * y).substitute(x, x + 0.0 * y)),
                    ("sep", (3 * x * y + 2 * y + 5).separate([x])[0] - 3 * x * y)]:
        res[f"cancel/{name}"] = expr_view(e)
        res[f"cancel/{name}/row"] = constraint_view(e <= 1.0)
    return res
