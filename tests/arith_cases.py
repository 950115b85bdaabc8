"""Random sequences of arithmetic on variables, expressions, numbers and bad
operands, and what each step gives: the result's texts and bytes, or the
exception's class and text. tests/data/arithmetic_fixture.json holds what
they gave once; test_expression.py checks that they still give it.

    python tests/arith_cases.py > tests/data/arithmetic_fixture.json   # regenerate
"""

import json
import math
import operator
import random
import re
import sys

import morvane as mv
from morvane import Expression, Variable, Vtype

SEED = 20261217
NUM_CASES = 160
STEPS = 8

NUMBERS = [0, 1, -1, 2, 3, 0.5, -2.5, 0.0, -0.0, 1e300, -1e-300, float("inf"), float("nan"), True, False, 10**20]
BAD = ["s", None, [1], (1, 2), object]
POWERS = [0, 1, 2, 3, 4, -1, 2.5, "2", None]


class FloatLike:
    """Converts through __float__ only."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v

    def __repr__(self):
        return f"FloatLike({self.v!r})"


class IndexLike:
    """Converts through __index__ only."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"IndexLike({self.v!r})"


class FailingFloat:
    """Raises from __float__."""

    def __float__(self):
        raise ValueError("no float here")

    def __repr__(self):
        return "FailingFloat()"


class SubVar(Variable):
    pass


EXTRA = [FloatLike(1.5), IndexLike(4), FailingFloat()]

ADDR = re.compile(r"addr: 0x[0-9a-f]+")
ENV_ID = re.compile(r"environment_id: (\d+)")


def env_id(env):
    return int(str(env).split("\n")[0].split(" ")[1])


def describe(value, base_env_id):
    """A JSON-able record of a result."""
    if isinstance(value, Expression):
        r = ADDR.sub("addr: _", repr(value))
        r = ENV_ID.sub(lambda m: f"environment_id: +{int(m.group(1)) - base_env_id}", r)
        return {
            "type": "Expression",
            "str": str(value),
            "repr": r,
            # a NaN's sign follows the compiler's operand order: one NaN
            "bytes": value.encode(compress=False).hex().replace("000000000000f8ff", "000000000000f87f"),
            "items": [[type(t).__name__, repr(c)] for t, c in value.items()],
        }
    if isinstance(value, Variable):
        return {"type": type(value).__name__, "name": value.name}
    if isinstance(value, float) and math.isnan(value):
        return {"type": "float", "value": "nan"}
    if isinstance(value, (int, float, bool, str)) or value is None:
        return {"type": type(value).__name__, "value": repr(value)}
    return {"type": type(value).__name__}


def operand_label(o, names):
    for k, v in names.items():
        if v is o:
            return k
    return repr(o)


BINARY = {
    "+": operator.add,
    "-": operator.sub,
    "*": operator.mul,
}
INPLACE = {
    "+=": operator.iadd,
    "-=": operator.isub,
    "*=": operator.imul,
}


def small(e):
    """Whether e is small enough to take part in another product or power."""
    if isinstance(e, Expression):
        return e.num_variables <= 4 and e.degree() <= 3
    return True


def make_world():
    env = mv.Environment()
    other = mv.Environment()
    with env:
        vars_ = {
            "b0": Variable("b0"),
            "b1": Variable("b1"),
            "b2": Variable("b2"),
            "s0": Variable("s0", vtype=Vtype.Spin),
            "i0": Variable("i0", vtype=Vtype.Integer, bounds=mv.Bounds(-3, 5)),
            "r0": Variable("r0", vtype=Vtype.Real),
            "sub": SubVar("sub"),
        }
        dead = Variable("dead")
        # removed: a substitution by a constant in a model of its own
        mv.Model(env=env).substitute(dead, Expression.const(0.0, env))
        vars_["dead"] = dead
        m = mv.Model(env=env)
        m.objective = vars_["b0"] + 1
    vars_["o0"] = Variable("o0", env=other)
    return env, other, vars_, m


def run_case(seed):
    rng = random.Random(seed)
    env, other, vars_, model = make_world()
    base = env_id(env)
    names = dict(vars_)
    names["view"] = model.objective
    names["empty"] = Expression(env=env)
    names["const"] = Expression.const(2.5, env)
    names["other_e"] = 2 * vars_["o0"]
    exprs = ["view", "empty", "const", "other_e"]
    out = []
    with env:
        for step in range(STEPS):
            kind = rng.choice(["bin", "bin", "bin", "rbin", "inplace", "inplace", "pow", "neg"])
            pool = list(names)
            a_name = rng.choice(pool)
            a = names[a_name]
            r = rng.random()
            if r < 0.55:
                b_name = rng.choice(pool)
                b = names[b_name]
            elif r < 0.85:
                b = rng.choice(NUMBERS)
                b_name = repr(b)
            elif r < 0.93:
                b = rng.choice(EXTRA)
                b_name = repr(b)
            else:
                b = rng.choice(BAD)
                b_name = repr(b)
            rec = {}
            try:
                if kind == "bin":
                    op = rng.choice(list(BINARY))
                    if op == "*" and not (small(a) and small(b)):
                        op = "+"
                    rec["op"] = f"{a_name} {op} {b_name}"
                    res = BINARY[op](a, b)
                elif kind == "rbin":
                    op = rng.choice(list(BINARY))
                    k = rng.choice(NUMBERS + EXTRA + BAD)
                    rec["op"] = f"{k!r} {op} {a_name}"
                    res = BINARY[op](k, a)
                elif kind == "inplace":
                    op = rng.choice(list(INPLACE))
                    if op == "*=" and not (small(a) and small(b)):
                        op = "+="
                    rec["op"] = f"{a_name} {op} {b_name}"
                    res = INPLACE[op](a, b)
                    rec["same"] = res is a
                    names[a_name] = res
                elif kind == "pow":
                    n = rng.choice(POWERS)
                    if not small(a):
                        n = 1
                    if rng.random() < 0.1:
                        rec["op"] = f"pow({a_name}, {n!r}, 3)"
                        res = pow(a, n, 3)
                    else:
                        rec["op"] = f"{a_name} ** {n!r}"
                        res = a ** n
                else:
                    rec["op"] = f"-{a_name}"
                    res = -a
                rec["result"] = describe(res, base)
                if isinstance(res, Expression) and kind != "inplace":
                    name = f"e{step}"
                    names[name] = res
                    exprs.append(name)
            except Exception as ex:  # noqa: BLE001 - the class and text are the record
                rec["error"] = [type(ex).__name__, str(ex)]
            out.append(rec)
        out.append({"view_after": describe(model.objective, base)})
    return out


# Loops as models are written: (name, body(e, xs, cs, rng)) run over one
# environment of mixed types; the result after each loop is recorded.
def _dense(e, xs, cs, rng):
    for i in range(len(xs)):
        for j in range(i + 1, len(xs)):
            e += cs[(i * 7 + j) % len(cs)] * xs[i] * xs[j]
    return e


def _random_pairs(e, xs, cs, rng):
    for _ in range(60):
        a, b = rng.choice(xs), rng.choice(xs)
        e += rng.choice(cs) * a * b
    return e


def _mixed(e, xs, cs, rng):
    for _ in range(60):
        a, b, c = rng.choice(xs), rng.choice(xs), rng.choice(cs)
        k = rng.randrange(8)
        if k == 0:
            e += c * a
        elif k == 1:
            e -= c * a * b
        elif k == 2:
            e += a * b
        elif k == 3:
            e += a * c * b
        elif k == 4:
            e += (c * a) * (c * b)
        elif k == 5:
            e = e + c * a * b
        elif k == 6:
            e += a + b
        else:
            e -= a
    return e


LOOPS = [("dense", _dense), ("random_pairs", _random_pairs), ("mixed", _mixed)]
COEFS = [0.5, -1.0, 0.0, -0.0, 2.0, 3.25, float("nan"), 1e-300, -7.0]


def loop_cases():
    out = []
    for name, body in LOOPS:
        for start in ("empty", "zero", "view"):
            rng = random.Random(f"{SEED}-{name}-{start}")
            env, _, vars_, model = make_world()
            base = env_id(env)
            xs = [vars_[k] for k in ("b0", "b1", "b2", "s0", "i0", "r0", "sub")]
            rng.shuffle(xs)
            with env:
                e = {"empty": Expression(env=env), "zero": 0, "view": model.objective}[start]
                try:
                    r = body(e, xs, COEFS, rng)
                    out.append({"loop": f"{name}/{start}", "result": describe(r, base),
                                "view_after": describe(model.objective, base)})
                except Exception as ex:  # noqa: BLE001
                    out.append({"loop": f"{name}/{start}", "error": [type(ex).__name__, str(ex)]})
    return out


# --- operand dispatch: foreign operands, subclasses with reflected methods,
# the operator methods called directly, operands borrowed while Python runs

class Answering:
    """Answers every operator from either side."""

    def __add__(self, o):
        return "Answering.__add__"

    def __radd__(self, o):
        return "Answering.__radd__"

    def __sub__(self, o):
        return "Answering.__sub__"

    def __rsub__(self, o):
        return "Answering.__rsub__"

    def __mul__(self, o):
        return "Answering.__mul__"

    def __rmul__(self, o):
        return "Answering.__rmul__"

    def __repr__(self):
        return "Answering()"


class Declining:
    """Declines every operator."""

    def __add__(self, o):
        return NotImplemented

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __add__

    def __repr__(self):
        return "Declining()"


class ReflectedVar(Variable):
    """A Variable subclass with reflected methods of its own: tried first
    when it is the right operand of a Variable."""

    def __radd__(self, o):
        return "ReflectedVar.__radd__"

    def __rsub__(self, o):
        return "ReflectedVar.__rsub__"

    def __rmul__(self, o):
        return "ReflectedVar.__rmul__"


class SuperVar(Variable):
    """Forward and reflected methods that go through the base class."""

    def __add__(self, o):
        return super().__add__(o)

    def __radd__(self, o):
        return super().__radd__(o)

    def __sub__(self, o):
        return super().__sub__(o)

    def __rsub__(self, o):
        return super().__rsub__(o)

    def __mul__(self, o):
        return super().__mul__(o)

    def __rmul__(self, o):
        return super().__rmul__(o)


class DecliningVar(Variable):
    """A Variable subclass whose forward methods decline."""

    def __add__(self, o):
        return NotImplemented

    __sub__ = __mul__ = __add__


class Meddling:
    """A number whose conversion uses an operand of the running operator."""

    def __init__(self, target, log):
        self.target = target
        self.log = log

    def __float__(self):
        for f in (lambda t: t * 2, lambda t: 2 - t, lambda t: t + t):
            try:
                self.log.append(str(f(self.target)))
            except Exception as ex:  # noqa: BLE001 - the class and text are the record
                self.log.append([type(ex).__name__, str(ex)])
        return 1.5

    def __repr__(self):
        return "Meddling()"


def dispatch_cases():
    import decimal
    import fractions

    import numpy as np

    env, other, vars_, model = make_world()
    base = env_id(env)
    with env:
        ours = {
            "x": vars_["b0"],
            "s": vars_["s0"],
            "sub": vars_["sub"],
            "rvar": ReflectedVar("rvar"),
            "svar": SuperVar("svar"),
            "dvar": DecliningVar("dvar"),
            "dead": vars_["dead"],
            "o0": vars_["o0"],
            "e": 2 * vars_["b1"] + 1,
            "q": vars_["b1"] * vars_["i0"],
            "view": model.objective,
            "empty": Expression(env=env),
        }
    foreign = {
        "1": 1,
        "0.5": 0.5,
        "True": True,
        "10**400": 10**400,
        "Fraction(1, 3)": fractions.Fraction(1, 3),
        "Decimal('1.5')": decimal.Decimal("1.5"),
        "1j": 1j,
        "float64(2.5)": np.float64(2.5),
        "int64(3)": np.int64(3),
        "FloatLike(1.5)": FloatLike(1.5),
        "IndexLike(4)": IndexLike(4),
        "FailingFloat()": FailingFloat(),
        "Answering()": Answering(),
        "Declining()": Declining(),
        "'s'": "s",
        "None": None,
    }
    everything = {**ours, **foreign}

    def record(label, f):
        rec = {"op": label}
        try:
            with env:
                res = f()
            if res is NotImplemented:
                rec["result"] = {"type": "NotImplemented"}
            else:  # the texts and bytes tell the terms and their order
                rec["result"] = {k: v for k, v in describe(res, base).items() if k not in ("repr", "items")}
        except Exception as ex:  # noqa: BLE001 - the class and text are the record
            rec["error"] = [type(ex).__name__, str(ex)]
        return rec

    out = []
    for an, a in everything.items():
        for bn, b in everything.items():
            if an not in ours and bn not in ours:
                continue
            for op, f in BINARY.items():
                out.append(record(f"{an} {op} {bn}", lambda: f(a, b)))
    # the operator methods called directly, with either object as self
    for cls in (Variable, Expression):
        for meth in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__"):
            for an, a in ours.items():
                if not isinstance(a, cls):
                    continue
                for bn in ("x", "e", "rvar", "0.5", "'s'", "Answering()"):
                    b = everything[bn]
                    out.append(record(f"{cls.__name__}.{meth}({an}, {bn})", lambda: getattr(cls, meth)(a, b)))
    # in place, with fresh left sides, and with a number whose conversion
    # uses the left side while the operator holds it
    for op, f in INPLACE.items():
        for bn, b in everything.items():
            for start in ("e", "q", "empty"):
                with env:
                    fresh = {"e": 2 * vars_["b1"] + 1, "q": vars_["b1"] * vars_["i0"], "empty": Expression(env=env)}
                left = fresh[start]
                out.append(record(f"{start} {op} {bn}", lambda: f(left, b)))
        for start in ("e", "x"):
            with env:
                left = 2 * vars_["b1"] + 1 if start == "e" else vars_["b0"]
            log = []
            rec = record(f"{start} {op} Meddling({start})", lambda: f(left, Meddling(left, log)))
            rec["log"] = log
            out.append(rec)
    for op, f in BINARY.items():
        for start in ("e", "x"):
            with env:
                left = 2 * vars_["b1"] + 1 if start == "e" else vars_["b0"]
            for order in ("left", "right"):
                log = []
                m = Meddling(left, log)
                label = f"{start} {op} Meddling({start})" if order == "left" else f"Meddling({start}) {op} {start}"
                rec = record(label, (lambda: f(left, m)) if order == "left" else (lambda: f(m, left)))
                rec["log"] = log
                out.append(rec)
    out.append({"view_after": describe(model.objective, base)})
    return out


def all_cases():
    return {"sequences": [run_case(SEED + i) for i in range(NUM_CASES)], "loops": loop_cases(),
            "dispatch": dispatch_cases()}


if __name__ == "__main__":
    json.dump(all_cases(), sys.stdout, indent=0, sort_keys=True)
    sys.stdout.write("\n")
