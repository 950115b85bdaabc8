"""The binary-spin pass on a table of random models, against outputs recorded
in binary_spin_fixture.json: the output model's bytes, text and expression
records, the renaming, the logged actions, or the error text.

    python tests/test_binary_spin_fixture.py --write   # records the table anew
"""

import hashlib
import json
import random
import re
import sys
from pathlib import Path

import pytest

import morvane as mv
from morvane import transformations as tr

from helpers import remove_variable

Vt = mv.Vtype
DATA = Path(__file__).with_name("binary_spin_fixture.json")

# small values, so that contributions often cancel to zero entries
COEFS = [1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 0.0, 3.0, -0.25, 4.0, 1.5]
PREFIXES = [None, None, None, None, "p", "s", "x", "q_1"]
SEEDS = range(200)


def random_model(seed):
    """A model over binaries, spins, some integers and reals, removed slots and
    names that clash with prefixed ones; objective and constraints linear,
    quadratic (squares of integers, cancelling pairs) or higher-order."""
    r = random.Random(seed)
    env = mv.Environment()
    m = mv.Model(f"m{seed}", env=env)
    vs, removed = [], []
    n = r.randint(1, 10 if seed % 4 else 30)
    for i in range(n):
        if r.random() < 0.15:
            removed.append(m.add_variable(f"r{i}", Vt.Binary))
        vt = r.choices([Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real], [5, 5, 1, 1])[0]
        name = f"v{i}"
        if vs and r.random() < 0.2:
            name = r.choice(["s", "x", "p"]) + "_" + r.choice(vs).name
            if name in [v.name for v in vs]:
                name = f"v{i}"
        vs.append(m.add_variable(name, vt))
    for v in removed[: len(removed) - 1 if r.random() < 0.5 else len(removed)]:
        remove_variable(env, v)

    shape = r.choice(["linear", "quadratic", "quadratic", "quadratic", "higher"])

    def expr(kind, size):
        e = mv.Expression.const(r.choice(COEFS), env)
        for _ in range(r.randint(0, size)):
            e = e + r.choice(COEFS) * r.choice(vs)
        if kind == "linear":
            return e
        for _ in range(r.randint(0, size)):
            u, v, c = r.choice(vs), r.choice(vs), r.choice(COEFS)
            e = e + c * u * v
            if r.random() < 0.4:  # the pair's substitution cancels v's coefficient
                e = e - r.choice([0.5, 1.0, -0.5]) * c * v
        if r.random() < 0.2:
            e = e + 2.0 * vs[0] - 2.0 * vs[0]  # a zero linear entry
        if kind == "higher":
            for _ in range(r.randint(1, 3)):
                u, v, w = r.choice(vs), r.choice(vs), r.choice(vs)
                e = e + r.choice(COEFS) * u * v * w
        return e

    m.set_objective(expr(shape, r.randint(0, 2 * n)))
    for k in range(r.randint(0, 6 if n <= 10 else 24)):
        kind = r.choice(["linear", "linear", "quadratic", "quadratic", "higher" if r.random() < 0.3 else "linear"])
        lhs = expr(kind, r.randint(0, n))
        rhs = r.choice(COEFS)
        cmp = r.choice(["le", "ge", "eq"])
        con = lhs <= rhs if cmp == "le" else lhs >= rhs if cmp == "ge" else lhs == rhs
        m.add_constraint(con, f"c{k}")
    if r.random() < 0.05 and len(vs) > 1:
        # leaves terms on a removed slot: the pass refuses the model
        remove_variable(env, vs[-1])
    return m


def clash_model(with_constraint):
    """Binaries a and a_a, with s_a taken: both are renamed s_a_a, so the
    second new name is refused half way through the pass."""
    env = mv.Environment()
    m = mv.Model("clash", env=env)
    a = m.add_variable("a", Vt.Binary)
    m.add_variable("s_a", Vt.Spin)
    aa = m.add_variable("a_a", Vt.Binary)
    b = m.add_variable("b", Vt.Binary)
    m.set_objective(2.0 * a * aa + a - 3.0 * b + 1.5)
    if with_constraint:
        m.add_constraint(a + aa <= 1, "c0")
    return m


def long_names_model():
    """Names past the 15 bytes a string holds in place, one slot removed."""
    env = mv.Environment()
    m = mv.Model("long", env=env)
    vs = [m.add_variable(f"variable_with_a_long_name_{i}", Vt.Binary) for i in range(6)]
    remove_variable(env, m.add_variable("gone", Vt.Binary))
    vs.append(m.add_variable("short", Vt.Binary))
    obj = mv.Expression.const(0.5, env)
    for i, v in enumerate(vs):
        obj = obj + (i - 2.5) * v + (1.0 + i) * v * vs[(i + 1) % len(vs)]
    m.set_objective(obj)
    return m


def cases():
    out = [("clash", Vt.Spin, None), ("clash_rows", Vt.Spin, None), ("long", Vt.Spin, None),
           ("long", Vt.Spin, "a_prefix_past_sixteen_bytes")]
    for seed in SEEDS:
        r = random.Random(1000 + seed)
        for vtype in (Vt.Spin, Vt.Binary):
            out.append((seed, vtype, r.choice(PREFIXES)))
        if seed % 10 == 0:  # failures: no target type, names that break the rules
            out.append((seed, r.choice([Vt.Integer, Vt.Real]), r.choice(PREFIXES)))
            out.append((seed, r.choice([Vt.Spin, Vt.Binary]), r.choice(["", "1"])))
    return out


def digest(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()[:32]


def expression_record(e):
    """repr (of an expression or a constraint) without the run's addresses and
    environment ids."""
    text = re.sub(r"addr: 0x[0-9a-f]+", "addr: _", repr(e))
    return re.sub(r"environment_id: \d+", "environment_id: _", text)


def outcome(seed, vtype, prefix):
    if seed == "long":
        m = long_names_model()
    else:
        m = clash_model(seed == "clash_rows") if isinstance(seed, str) else random_model(seed)
    try:
        ir = tr.PassManager([tr.BinarySpinPass(vtype, prefix)]).run(m)
    except Exception as e:  # the error is part of the record
        return {"error": f"{type(e).__name__}: {e}"}
    out = ir.model
    info = ir.cache.binary_spin_info()
    records = [expression_record(out.objective)]
    records += [expression_record(c) for c in out.constraints]
    return {
        "actions": [int(x.kind) for x in ir.execution_log],
        "map": None if info is None else [list(kv) for kv in info.map.items()],
        "vtypes": None if info is None else [str(info.old_vtype), str(info.new_vtype)],
        "bytes": digest(out.encode(compress=False)),
        "text": digest(str(out)),
        "exprs": digest("\n".join(records)),
        "variables": digest(repr([(v.name, v.id, str(v.vtype)) for v in out.variables()])),
    }


def case_id(case):
    seed, vtype, prefix = case
    return f"{seed}-{vtype}-{prefix}"


def load():
    return json.loads(DATA.read_text())


@pytest.mark.parametrize("case", cases(), ids=case_id)
def test_binary_spin_matches_the_recorded_outputs(case):
    expected = load()[case_id(case)]
    got = json.loads(json.dumps(outcome(*case)))
    assert got == expected


def write():
    table = {case_id(c): outcome(*c) for c in cases()}
    lines = [json.dumps(k) + ": " + json.dumps(v, sort_keys=True) for k, v in sorted(table.items())]
    DATA.write_text("{\n" + ",\n".join(lines) + "\n}\n")
    kinds = {}
    for v in table.values():
        k = v["error"].split(":")[0] if "error" in v else ("nothing" if v["map"] is None else "transformed")
        kinds[k] = kinds.get(k, 0) + 1
    print(len(table), "cases:", kinds)


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    if "--write" in sys.argv:
        write()
