"""The environment the binary-spin pass leaves behind: its full debug text
(records, the name lookup in entry order, the freed ids) and the ids of the
renamed variables, on the random models of test_binary_spin_fixture and a few
larger rings, against binary_spin_environment.json.

    python tests/test_binary_spin_environment.py --write   # records the table anew
"""

import json
import re
import sys
from pathlib import Path

import pytest

import morvane as mv
from morvane import transformations as tr

from helpers import env_id, remove_variable
from test_binary_spin_fixture import cases as random_cases, clash_model, digest, long_names_model, random_model

Vt = mv.Vtype
DATA = Path(__file__).with_name("binary_spin_environment.json")


def ring_model(n, vtypes, removed=(), name="x{}"):
    """A ring objective over n variables of the given vtypes (cycled), some
    slots removed before the objective is built."""
    env = mv.Environment()
    m = mv.Model("ring", env=env)
    vs = [m.add_variable(name.format(i), vtypes[i % len(vtypes)]) for i in range(n)]
    for i in removed:
        remove_variable(env, vs[i])
    live = [v for i, v in enumerate(vs) if i not in removed]
    obj = mv.Expression.const(0.25, env)
    for i, v in enumerate(live):
        obj = obj + (1.0 + i % 7) * v + (0.5 - i % 5) * v * live[(i + 1) % len(live)]
    m.set_objective(obj)
    return m


RINGS = {
    "ring_bin": lambda: ring_model(40, [Vt.Binary]),
    "ring_spin": lambda: ring_model(40, [Vt.Spin]),
    "ring_mixed": lambda: ring_model(40, [Vt.Binary, Vt.Binary, Vt.Integer, Vt.Spin, Vt.Real]),
    "ring_removed": lambda: ring_model(40, [Vt.Binary], removed=(3, 17, 39)),
    "ring_long": lambda: ring_model(30, [Vt.Binary, Vt.Spin], name="a_variable_name_past_sixteen_{}"),
    "ring_one": lambda: ring_model(1, [Vt.Binary]),
    "ring_wide": lambda: ring_model(700, [Vt.Binary, Vt.Binary, Vt.Real]),
}


def cases():
    out = [(k, vt, p) for k in RINGS for vt in (Vt.Spin, Vt.Binary) for p in (None, "q")]
    out += [c for c in random_cases() if not isinstance(c[0], int) or c[0] % 2 == 0]
    return out


def build(seed):
    if seed in RINGS:
        return RINGS[seed]()
    if seed == "long":
        return long_names_model()
    if isinstance(seed, str):
        return clash_model(seed == "clash_rows")
    return random_model(seed)


def environment_text(env):
    """repr of the environment with its id (and its records' env_id) made _."""
    me = env_id(env)
    text = repr(env)
    text = re.sub(r"\n    id: \d+,", "\n    id: _,", text)
    return text.replace(f"env_id: {me},", "env_id: _,")


def outcome(seed, vtype, prefix):
    m = build(seed)
    try:
        ir = tr.PassManager([tr.BinarySpinPass(vtype, prefix)]).run(m)
    except Exception as e:
        return {"error": f"{type(e).__name__}: {e}"}
    env = ir.model.environment
    info = ir.cache.binary_spin_info()
    renamed = [] if info is None else [env.get_variable(new).id for _, new in info.map.items()]
    return {"env": digest(environment_text(env)), "ids": digest(json.dumps(renamed)),
            "input_env": digest(environment_text(m.environment))}


def case_id(case):
    seed, vtype, prefix = case
    return f"{seed}-{vtype}-{prefix}"


@pytest.mark.parametrize("case", cases(), ids=case_id)
def test_environment_after_the_pass_matches_the_record(case):
    expected = json.loads(DATA.read_text())[case_id(case)]
    assert outcome(*case) == expected


def write():
    table = {case_id(c): outcome(*c) for c in cases()}
    lines = [json.dumps(k) + ": " + json.dumps(v, sort_keys=True) for k, v in sorted(table.items())]
    DATA.write_text("{\n" + ",\n".join(lines) + "\n}\n")
    print(len(table), "cases,", sum("error" in v for v in table.values()), "errors")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    if "--write" in sys.argv:
        write()
