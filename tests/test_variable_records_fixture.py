"""Recorded outcomes of long runs of variable creation and removal in one
environment: freed slots taken back with shorter and longer names, names at
and around every short-name length, bounds of every kind and sign, the
fallback name, and what a deep clone and a decoded copy of the environment
show (records, name lookup in entry order, freed ids, bytes, equality).

    python tests/test_variable_records_fixture.py   # records the table anew
"""

import json
import math
import pathlib
import random
import re

import pytest

import morvane as mv

from helpers import env_id, remove_variable

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "variable_records.json"

Vt = mv.Vtype
VTYPES = [None, Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real, Vt.__Ghost]
SIDES = [None, 0.0, -0.0, 1.0, -1.0, 2.5, 1e300, math.inf, -math.inf, math.nan, mv.Unbounded]


def outcome(call):
    try:
        return ["ok", call()]
    except Exception as e:  # every class and message is part of the record
        return ["err", type(e).__name__, str(e)]


def random_name(rng):
    r = rng.random()
    if r < 0.35:
        return f"x{rng.randrange(40)}"
    if r < 0.6:  # every length around the ones a short name may take
        return "n" * rng.randrange(1, 8) + "q" * rng.randrange(0, 14) + str(rng.randrange(3))
    if r < 0.8:
        return f"long_name_{rng.randrange(12)}_" + "z" * rng.randrange(0, 60)
    return rng.choice(["GHOST_VAR", "a,b", "", "1a", "a b", "é", "Z" * 200])


def random_bounds(rng):
    if rng.random() < 0.5:
        return None, None
    lo, hi = rng.choice(SIDES), rng.choice(SIDES)
    return (... if lo is None else lo), (... if hi is None else hi)


def describe(v):
    def read(f):
        r = outcome(f)
        return r[1] if r[0] == "ok" else r

    return [v.id, read(lambda: v.name), read(lambda: str(v)), read(lambda: str(v.vtype)),
            read(lambda: str(v.bounds)), read(lambda: hash(v))]


def env_text(env):
    eid = env_id(env)
    rep = re.sub(rf"\b(id|env_id): {eid},", r"\1: ENV,", repr(env))
    return {"repr": rep, "str": str(env).split("\n", 1)[-1], "num": env.num_variables,
            "bytes": env.encode(compress=False).hex(),
            "variables": [describe(v) for v in env.variables()]}


def run_sequence(seed):
    rng = random.Random(seed)
    mv.Environment()  # so that no environment of a run has the id 0
    m = mv.Model("m")
    env = m.environment
    live = {}
    steps = []
    for _ in range(rng.randrange(20, 90)):
        if live and rng.random() < 0.35:
            name = rng.choice(sorted(live))
            remove_variable(env, live.pop(name))
            steps.append(["remove", name])
            continue
        name = random_name(rng)
        vt = rng.choice(VTYPES) if rng.random() < 0.6 else None
        lo, hi = random_bounds(rng)
        how = rng.choice(["var", "model", "fallback"])
        kw = {} if lo is None else {k: s for k, s in (("lower", lo), ("upper", hi)) if s is not ...}
        if how == "var":
            bd = None if lo is None else mv.Bounds(**kw)
            r = outcome(lambda: mv.Variable(name, vt, bd, env))
        else:
            add = m.add_variable if how == "model" else m.add_variable_with_fallback
            r = outcome(lambda: add(name, vt, **kw))
        if r[0] == "ok":
            v = r[1]
            if vt != Vt.__Ghost:
                live[v.name] = v
            r = ["ok", describe(v)]
        steps.append(["add", how, name, str(vt), repr(lo), repr(hi), r])
    record = {"steps": steps, "env": env_text(env)}
    clone = m.deep_clone().environment
    record["clone"] = env_text(clone)
    record["clone_equal"] = [clone == env, clone.equal_contents(env)]
    decoded = mv.Environment.decode(env.encode())
    record["decoded"] = env_text(decoded)
    record["decoded_equal"] = [decoded == env, decoded.equal_contents(env), decoded.equal_contents(clone)]
    # the slots freed last are taken back first, by names of every length
    after = []
    for k in range(6):
        name = ["y", "y" * 13, "y" * 14, "y" * 15, "y" * 16, "y" * 40][k]
        r = outcome(lambda: mv.Variable(name, Vt.Integer, mv.Bounds(-3, k), clone))
        after.append(["ok", describe(r[1])] if r[0] == "ok" else r)
    record["clone_after"] = after
    record["clone_after_env"] = env_text(clone)
    return record


SEEDS = range(30)


def observe():
    return {str(seed): run_sequence(seed) for seed in SEEDS}


@pytest.fixture(scope="module")
def recorded():
    return json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("seed", SEEDS)
def test_sequence_matches_record(recorded, seed):
    assert json.loads(json.dumps(run_sequence(seed))) == recorded[str(seed)]


if __name__ == "__main__":
    FIXTURE.write_text(json.dumps(observe(), indent=0, sort_keys=True) + "\n")
