"""Recorded outcomes of variable creation, removal and quicksum.

tests/fixtures/creation.json was written once by running this file as a script
(`python tests/test_creation_fixture.py`); the test replays every case and
compares each outcome with the record: ids, names, texts, hashes, environment
texts and bytes, error classes and messages.
"""

import json
import math
import pathlib
import random
import re

import pytest

import morvane as mv
from morvane._core.utils import quicksum

from helpers import env_id, remove_variable, terms

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "creation.json"

NAMES = ["x0", "x1", "x2", "x3", "x4", "x5", "a,b", "GHOST_VAR", "Z9", "v" * 70, "b_", "",
         "1x", "_a", "a-b", "é", "aé", "x y", 3, None, b"x", "x\x00"]
VTYPES = {
    "none": None, "bin": mv.Vtype.Binary, "spin": mv.Vtype.Spin, "int": mv.Vtype.Integer,
    "real": mv.Vtype.Real, "ghost": mv.Vtype.__Ghost, "str": "Binary",
}
BOUNDS = {
    "none": lambda: None, "empty": lambda: mv.Bounds(), "0_10": lambda: mv.Bounds(0, 10),
    "m1_unb": lambda: mv.Bounds(-1, mv.Unbounded), "5_1": lambda: mv.Bounds(5, 1),
    "nan": lambda: mv.Bounds(math.nan), "up": lambda: mv.Bounds(upper=2.5), "tuple": lambda: (0, 1),
}
SHAPES = ["pos", "kw", "name_kw", "env_first", "active", "pos_env"]


def outcome(call):
    try:
        return ["ok", call()]
    except Exception as e:  # every class and message is part of the record
        return ["err", type(e).__name__, str(e)]


def describe_variable(v):
    def read(f):
        r = outcome(f)
        return r[1] if r[0] == "ok" else r

    return {"id": v.id, "name": read(lambda: v.name), "str": read(lambda: str(v)),
            "hash": read(lambda: hash(v)), "vtype": read(lambda: str(v.vtype)),
            "bounds": read(lambda: str(v.bounds))}


def create(env, name, vt, bd, shape):
    if shape == "pos":
        return mv.Variable(name, vt, bd, env)
    if shape == "kw":
        return mv.Variable(name, vtype=vt, bounds=bd, env=env)
    if shape == "name_kw":
        return mv.Variable(name=name, env=env) if vt is None and bd is None else \
            mv.Variable(name=name, bounds=bd, vtype=vt, env=env)
    if shape == "env_first":
        return mv.Variable(env=env, name=name) if vt is None and bd is None else \
            mv.Variable(env=env, bounds=bd, name=name, vtype=vt)
    if shape == "pos_env":
        return mv.Variable(name, env=env) if vt is None and bd is None else mv.Variable(name, vt, bd, env=env)
    with env:
        return mv.Variable(name) if vt is None and bd is None else mv.Variable(name, vt, bd)


def env_record(env):
    eid = env_id(env)
    assert eid != 0
    rep = re.sub(rf"\b(id|env_id): {eid},", r"\1: ENV,", repr(env))
    return {"repr": rep, "str": str(env).replace(f"Environment {eid}\n", "Environment ENV\n", 1),
            "bytes": outcome(lambda: env.encode(compress=False).hex()), "num": env.num_variables,
            "variables": [describe_variable(v) for v in env.variables()]}


def run_sequence(seed):
    rng = random.Random(seed)
    mv.Environment()  # so that no environment of a sequence has the id 0
    env = mv.Environment()
    live = {}
    steps = []
    for _ in range(rng.randrange(10, 40)):
        if live and rng.random() < 0.25:
            name = rng.choice(sorted(live))
            remove_variable(env, live.pop(name))
            steps.append(["remove", name])
            continue
        name = rng.choice(NAMES)
        vt = rng.choice(list(VTYPES)) if rng.random() < 0.5 else "none"
        bd = rng.choice(list(BOUNDS)) if rng.random() < 0.4 else "none"
        shape = rng.choice(SHAPES)
        r = outcome(lambda: create(env, name, VTYPES[vt], BOUNDS[bd](), shape))
        if r[0] == "ok":
            v = r[1]
            if isinstance(name, str) and VTYPES[vt] != mv.Vtype.__Ghost:
                live[name] = v
            r = ["ok", describe_variable(v)]
        steps.append(["create", repr(name), vt, bd, shape, r])
    return {"steps": steps, "env": env_record(env)}


class Sub(mv.Variable):
    pass


def call_shapes():
    """Argument shapes of Variable(...), each a maker over a fresh environment."""
    other = mv.Environment
    return {
        "no_args": lambda e: mv.Variable(),
        "only_env": lambda e: mv.Variable(env=e),
        "five_pos": lambda e: mv.Variable("x", None, None, e, 1),
        "name_twice": lambda e: mv.Variable("x", name="y", env=e),
        "env_twice": lambda e: mv.Variable("x", None, None, e, env=e),
        "unknown_kw": lambda e: mv.Variable("x", env=e, colour=1),
        "unknown_first": lambda e: mv.Variable("x", colour=1, env=e),
        "unicode_kw": lambda e: mv.Variable("x", **{"é": 1}),
        "env_none_no_active": lambda e: mv.Variable("x", env=None),
        "no_env_no_active": lambda e: mv.Variable("x"),
        "env_int": lambda e: mv.Variable("x", env=3),
        "env_env_class": lambda e: mv.Variable("x", env=mv.Environment),
        "name_int_env_int": lambda e: mv.Variable(3, env=3),
        "name_bytes": lambda e: mv.Variable(b"x", env=e),
        "name_str_sub": lambda e: mv.Variable(type("S", (str,), {})("x"), env=e),
        "name_surrogate": lambda e: mv.Variable("a\ud800", env=e),
        "vtype_kw_bad_env_bad": lambda e: mv.Variable("x", vtype=1, env=1),
        "bounds_bad_env_ok": lambda e: mv.Variable("x", bounds=1, env=e),
        "vtype_none_kw": lambda e: mv.Variable("x", vtype=None, env=e),
        "bounds_none_kw": lambda e: mv.Variable("x", bounds=None, env=e),
        "all_kw_none": lambda e: mv.Variable(name="x", vtype=None, bounds=None, env=e),
        "env_pos": lambda e: mv.Variable("x", None, None, e),
        "active_and_env": lambda e: _with(other(), lambda: mv.Variable("x", env=e)),
        "active_none": lambda e: _with(e, lambda: mv.Variable("x", env=None)),
        "sub": lambda e: type(Sub("x", env=e)).__name__,
        "sub_bad": lambda e: Sub("", env=e),
        "new_direct": lambda e: mv.Variable.__new__(mv.Variable, "x", env=e),
        "new_direct_bad": lambda e: mv.Variable.__new__(mv.Variable, "x", env=e, k=1),
        "new_direct_sub": lambda e: type(mv.Variable.__new__(Sub, "x", env=e)).__name__,
        "dup_after": lambda e: (mv.Variable("x", env=e), mv.Variable("x", env=e)),
        "dup_bad_bounds": lambda e: (mv.Variable("x", env=e), mv.Variable("x", bounds=mv.Bounds(), env=e)),
        "bad_name_bad_bounds": lambda e: mv.Variable("1", bounds=mv.Bounds(), env=e),
        "ghost_then_same": lambda e: (mv.Variable("g", vtype=mv.Vtype.__Ghost, env=e), mv.Variable("g", env=e)),
    }


def _with(env, f):
    with env:
        return f()


def run_calls():
    out = {}
    for key, make in call_shapes().items():
        mv.Environment()
        env = mv.Environment()
        r = outcome(lambda: make(env))
        if r[0] == "ok":
            vals = r[1] if isinstance(r[1], tuple) else (r[1],)
            r = ["ok", [describe_variable(v) if isinstance(v, mv.Variable) else v for v in vals]]
        out[key] = {"result": r, "env": env_record(env)}
    return out


def expression_record(s):
    return {"str": str(s), "terms": [[list(n), c] for n, c in terms(s)], "offset": s.get_offset(),
            "bytes": s.encode(compress=False).hex() if hasattr(s, "encode") else None}


def quicksum_cases():
    def items(x, y, z, w):
        def gen(*xs):
            yield from xs

        def raising(*xs):
            yield from xs
            raise KeyError("late")

        kept = 2 * x
        return {
            "list_cx": lambda: quicksum([c * v for c, v in zip([1.5, -2, 3], [x, y, z])]),
            "gen_cx": lambda: quicksum(c * v for c, v in zip([1.5, -2, 3, 0.0], [x, y, z, x])),
            "mixed": lambda: quicksum([x, 2, y * z, 0.5 * x + 1, True, -z, 3.25]),
            "numbers_first": lambda: quicksum(gen(1, 2.5, x, y)),
            "held_items": lambda: quicksum([kept, kept, x * y * z]),
            "start": lambda: quicksum([x, y], start=z + 1),
            "start_none": lambda: quicksum([x, y], start=None),
            "start_bad": lambda: quicksum([x], start="a"),
            "start_int": lambda: quicksum([x], start=3),
            "empty": lambda: quicksum([]),
            "empty_start": lambda: quicksum([], start=x * 2),
            "numbers_only": lambda: quicksum([1, 2]),
            "str_item": lambda: quicksum([x, "s", y]),
            "str_first": lambda: quicksum(["s", x]),
            "other_env": lambda: quicksum([x, w]),
            "other_env_late": lambda: quicksum(gen(x, y, w, "s")),
            "raising": lambda: quicksum(raising(x, y)),
            "raising_bad": lambda: quicksum(raising(x, "s")),
            "not_iterable": lambda: quicksum(5),
            "cancel": lambda: quicksum([x, -1 * x, y * z, -1 * (z * y)]),
            "big": lambda: quicksum((i % 7 - 3) * v for i, v in enumerate([x, y, z] * 50)),
            "nan": lambda: quicksum([math.nan * x, y]),
            "overflow_int": lambda: quicksum([x, 10 ** 400]),
            "kw": lambda: quicksum(iterable=[x, y]),
            "no_args": lambda: quicksum(),
            "too_many": lambda: quicksum([x], None, 1),
        }

    return items


def run_quicksum():
    out = {}
    env = mv.Environment()
    other = mv.Environment()
    x, y, z = (mv.Variable(n, env=env) for n in "xyz")
    w = mv.Variable("w", env=other)
    for key, f in quicksum_cases()(x, y, z, w).items():
        for active in (False, True):
            if active:
                with env:
                    r = outcome(f)
            else:
                r = outcome(f)
            if r[0] == "ok":
                r = ["ok", expression_record(r[1])]
            out[f"{key}/{'active' if active else 'plain'}"] = r
    return out


def observe():
    return {
        "sequences": {str(seed): run_sequence(seed) for seed in range(24)},
        "calls": run_calls(),
        "quicksum": run_quicksum(),
    }


def normalised(data):
    return json.loads(json.dumps(data))


@pytest.fixture(scope="module")
def recorded():
    return json.loads(FIXTURE.read_text())


@pytest.fixture(scope="module")
def observed():
    return normalised(observe())


@pytest.mark.parametrize("part", ["sequences", "calls", "quicksum"])
def test_outcomes_match_the_record(recorded, observed, part):
    for key, want in recorded[part].items():
        assert observed[part][key] == want, key
    assert sorted(observed[part]) == sorted(recorded[part])


if __name__ == "__main__":
    FIXTURE.parent.mkdir(exist_ok=True)
    FIXTURE.write_text(json.dumps(normalised(observe()), indent=1, sort_keys=True) + "\n")
