"""Model.substitute, one variable after another, on seeded models whose left
sides include forms that a substitution rewrites even where the target does
not occur: zero coefficients, variables marked without a term, a marked
length past the last term, quadratic squares, repeated higher-order ids and
empty parts (decoded from messages written here). Each step records the
model's uncompressed image, or the error.

`make_image_fixture.py substitute` records these outcomes once in
substitute_fixture.json and test_model.py checks that the code still gives them."""

import random
import struct

import morvane as mv

from image_cases import enveloped, outcome, random_model, varint


def packed(key, body):
    return bytes([key]) + varint(len(body)) + body


def message(active, offset=0.0, linear=None, quad=None, ho=None, active_len=None):
    """A SerExpression: active ids (list length active_len), offset, {id: coef},
    [(row, [(col, coef)])] and [(ids, coef)]."""
    n = active_len if active_len is not None else (max(active) + 1 if active else 0)
    out = b"\x08" + varint(len(active))
    if n:
        out += packed(0x12, bytes(1 if i in active else 0 for i in range(n)))
    out += b"\x19" + struct.pack("<d", offset)
    if linear is not None and n:
        dense = [0.0] * max(n, max(linear, default=-1) + 1)
        for i, c in linear.items():
            dense[i] = c
        out += packed(0x22, struct.pack(f"<{len(dense)}d", *dense))
    if quad is not None:
        out += b"\x28" + varint(len(active))
        rows = [r for r, cols in quad if cols]
        out += packed(0x32, b"".join(varint(r) for r in rows))
        out += packed(0x3A, b"".join(varint(c) for _, cols in quad for c, _ in cols))
        out += packed(0x42, b"".join(struct.pack("<d", v) for _, cols in quad for _, v in cols))
        out += packed(0x4A, b"".join(varint(len(cols)) for _, cols in quad if cols))
    if ho is not None:
        out += b"\x50" + varint(len(ho) or 1)
        out += packed(0x5A, b"".join(struct.pack("<d", c) for _, c in ho))
        out += packed(0x62, b"".join(varint(i) for ids, _ in ho for i in ids))
        out += packed(0x6A, b"".join(varint(len(ids)) for ids, _ in ho))
    return enveloped(out)


def odd_sides(m, rng):
    """Left sides in forms a rebuild changes, on m's first variables."""
    env = m.environment
    xs = {x.id: x for x in m.variables()}
    a, b, c = rng.sample(sorted(xs), 3)
    k = max(xs) + 1
    dec = lambda *args, **kw: mv.Expression.decode(message(*args, **kw), env)
    sides = [
        xs[a] - xs[a],                                     # a zero coefficient
        0.0 * xs[b] + xs[c],
        -0.0 * xs[c] + 2.0 * xs[a],
        dec([a, b], 1.5, {a: 2.0}),                        # b marked without a term
        dec([a], 0.0, {a: 1.0}, active_len=k),             # marked past the last term
        dec(sorted({a, b}), 0.0, {}, quad=[(min(a, b), [(max(a, b), 0.0)])]),  # a zero square term
        dec([a], -1.0, {}, quad=[(a, [(a, 3.0)])]),        # a square by the variable's type
        dec(sorted({a, b}), 0.0, {a: 1.0}, quad=[]),       # an empty quadratic part
        dec(sorted({a, b, c}), 0.0, {}, ho=[(sorted([a, a, b]), 2.0), (sorted([a, b, c]), 1.0)]),
        dec(sorted({a, b, c}), 0.0, {}, ho=[(sorted([b, c, a]), 0.0)]),
        dec(sorted({a, b, c}), 0.0, {b: -1.0}, ho=[]),     # an empty higher-order part
        dec(sorted({a, b}), -0.0, {a: 1e-300, b: -7e200}),
    ]
    return sides


def replacement(m, target, rng):
    env = m.environment
    xs = m.variables()
    other = rng.choice([x for x in xs if x.name != target.name] or xs)
    shape = rng.randrange(7)
    if shape == 0:
        return mv.Expression.const(rng.choice([0.0, 2.5, -1.0]), env)
    if shape == 1:
        return other
    if shape == 2:
        return 2.0 * other + 1.0
    if shape == 3:
        return other * rng.choice(xs) - 0.5
    if shape == 4:
        return target + 1.0  # the replacement holds the target: it stays
    if shape == 5:
        return 0.0 * other
    return 3.0 * target * other


def steps(m, rng, count):
    """Substitutes count variables one at a time; the image after each step or its error."""
    out = []
    for _ in range(count):
        live = m.variables()
        if not live:
            break
        target = rng.choice(live)
        rep = replacement(m, target, rng)
        out.append(outcome(lambda: (m.substitute(target, rep), m.encode(compress=False))[1]))
    return out


# (seed, variables, constraints, substitutions)
SIZES = [(31, 6, 4, 5), (32, 12, 10, 8), (33, 40, 30, 12), (34, 120, 90, 10), (35, 9, 0, 4)]


def outcomes():
    res = {}
    for seed, n_vars, n_cons, count in SIZES:
        rng = random.Random(f"subst{seed}")
        m = random_model(seed, n_vars, n_cons)
        for k, side in enumerate(odd_sides(m, rng)):
            m.add_constraint(side <= float(k), f"odd{k}" if k % 2 else None)
        res[f"s{seed}/start"] = outcome(lambda: m.encode(compress=False))
        # a variable no side holds: the sides are rebuilt all the same
        fresh = m.add_variable(f"fresh{seed}", mv.Vtype.Integer, lower=0, upper=3)
        res[f"s{seed}/fresh"] = outcome(lambda: (m.substitute(fresh, 2.0 * m.variables()[0]), m.encode(compress=False))[1])
        for k, got in enumerate(steps(m, rng, count)):
            res[f"s{seed}/step{k}"] = got
        res[f"s{seed}/text"] = outcome(lambda: str(m).encode())
    # errors: a target or a replacement of another environment changes nothing
    m = random_model(36, 8, 6)
    other = random_model(37, 4, 1)
    x, y = m.variables()[:2]
    res["errors/target"] = outcome(lambda: m.substitute(other.variables()[0], x))
    res["errors/replacement"] = outcome(lambda: m.substitute(x, other.variables()[0] + 1))
    res["errors/unchanged"] = outcome(lambda: m.encode(compress=False))
    res["errors/side"] = outcome(lambda: m.substitute(y, m.constraints[0].lhs))
    res["errors/after"] = outcome(lambda: m.encode(compress=False))
    return res
