#!/usr/bin/env python3
"""Random sequences of the public operations of morvane with hostile operands.

After every step it checks that nothing escaped as the frame's panic exception
(a BaseException), an InternalPanicError or a SystemError, that a failed
in-place change left its target as it was, and now and then that every live
object is still usable. Crashes and hangs of a worker process are reported
with the episode seed that replays them.

    python tests/fuzz/api_fuzz.py --seconds 30 --seed 1
    python tests/fuzz/api_fuzz.py --seconds 3600 --processes 4
    python tests/fuzz/api_fuzz.py --episode-seed N --verbose     # replay one episode

Each worker process runs under an address-space limit (--memory-mb), so a
runaway allocation is a MemoryError there and never the machine's
out-of-memory killer. Further operations (decoders, ...) join through
`register(name, weight)` on a function of the context `Ctx`.
"""
from __future__ import annotations

import argparse
import faulthandler
import gc
import importlib
import json
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

import numpy as np

import morvane as mv
from morvane import errors, utils

EPISODE_STEPS = 250
HEALTH_EVERY = 40
MAX_TERMS = 200  # larger expressions leave the pool so every step stays fast
POOL_CAP = 24

# ---------------------------------------------------------------------------
# Findings


def is_fault(exc: BaseException) -> bool:
    """An exception that no input may cause."""
    if isinstance(exc, (KeyboardInterrupt, SystemExit)):
        return False
    if not isinstance(exc, Exception):
        return True  # the frame's PanicException or another BaseException
    return isinstance(exc, (errors.InternalPanicError, SystemError))


class Finding(Exception):
    pass


def describe(exc: BaseException) -> str:
    text = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    return text.splitlines()[0][:300] if text else type(exc).__name__


def safe_repr(o, limit=80) -> str:
    try:
        if isinstance(o, (mv.Expression, mv.Model, mv.ConstraintCollection, mv.Environment)):
            return f"<{type(o).__name__}#{id(o) % 10000}>"
        r = repr(o)
    except BaseException:  # noqa: BLE001 - hostile objects
        r = f"<{type(o).__name__}>"
    return r if len(r) <= limit else r[:limit] + "..."


# ---------------------------------------------------------------------------
# Hostile operands


class Boom(Exception):
    pass


def _raise(*_a, **_k):
    raise Boom("hostile")


class EvilIndex:
    def __init__(self, mode):
        self.mode = mode

    def __index__(self):
        return {"raise": _raise, "huge": lambda: 2**70, "neg": lambda: -(2**63) - 1,
                "str": lambda: "1"}[self.mode]()

    __int__ = __index__

    def __repr__(self):
        return f"EvilIndex({self.mode})"


class EvilFloat:
    def __init__(self, mode):
        self.mode = mode

    def __float__(self):
        return {"raise": _raise, "nan": lambda: math.nan, "inf": lambda: -math.inf,
                "str": lambda: "1.0", "sub": lambda: FloatSub(2.5)}[self.mode]()

    def __repr__(self):
        return f"EvilFloat({self.mode})"


class FloatSub(float):
    def __float__(self):
        return math.nan


class IntSub(int):
    def __index__(self):
        raise Boom("index")

    def __float__(self):
        raise Boom("float")


class StrSub(str):
    def __hash__(self):
        raise Boom("hash")

    def __eq__(self, other):
        raise Boom("eq")


class LyingList(list):
    """A list whose __len__ lies or raises."""

    def __init__(self, items, claim):
        super().__init__(items)
        self.claim = claim

    def __len__(self):
        if self.claim == "raise":
            raise Boom("len")
        return self.claim

    def __repr__(self):
        return f"LyingList({list.__repr__(self)}, {self.claim!r})"


class LyingIter:
    """An iterator whose __length_hint__ lies and which may fail midway."""

    def __init__(self, items, hint, fail_at=None):
        self.items, self.hint, self.fail_at, self.i = list(items), hint, fail_at, 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.fail_at is not None and self.i == self.fail_at:
            raise Boom("next")
        if self.i >= len(self.items):
            raise StopIteration
        self.i += 1
        return self.items[self.i - 1]

    def __length_hint__(self):
        if self.hint == "raise":
            raise Boom("hint")
        return self.hint

    def __repr__(self):
        return f"LyingIter(hint={self.hint!r}, fail_at={self.fail_at})"


class BadEq:
    __hash__ = _raise
    __eq__ = _raise
    __str__ = _raise
    __repr__ = lambda self: "BadEq()"  # noqa: E731


class Reentrant:
    """Runs random operations on the shared pool from inside a conversion."""

    def __init__(self, ctx, value):
        self.ctx, self.value = ctx, value

    def _enter(self):
        self.ctx.reenter()

    def __float__(self):
        self._enter()
        return float(self.value)

    def __index__(self):
        self._enter()
        return int(self.value)

    def __len__(self):
        self._enter()
        return 1

    def __iter__(self):
        self._enter()
        yield from self.ctx.some_of(self.ctx.pool.vars, 3)
        self._enter()

    def __hash__(self):
        self._enter()
        return 7

    def __eq__(self, other):
        self._enter()
        return False

    def __str__(self):
        self._enter()
        return "reentrant"

    def __repr__(self):
        return "Reentrant()"


class SubModel(mv.Model):
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = mv.Model.__hash__


class SubMetadata(mv.ModelMetadata):
    pass


class SubCollection(mv.ConstraintCollection):
    def __len__(self):
        return 2**62


class SubVariable(mv.Variable):
    def __float__(self):
        return 1.0


NUMBERS = [0, 1, -1, 2, 3, 0.5, -2.5, 2**31, 2**63, 2**64 + 1, -(2**63) - 1, 10**100, True, False,
           math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 1e-300]
NAMES = ["x", "y", "z", "a", "b", "x_1", "", " ", "GHOST_VAR", "é", "\x00", "x" * 300, "1x",
         "c", "d", "unnamed", "\ud800"]


class Pool:
    def __init__(self):
        self.envs: list = []
        self.vars: list = []
        self.removed: list = []
        self.exprs: list = []
        self.constraints: list = []
        self.collections: list = []
        self.models: list = []
        self.metas: list = []
        self.specs: list = []
        self.other: list = []

    def lists(self):
        return [self.envs, self.vars, self.removed, self.exprs, self.constraints, self.collections,
                self.models, self.metas, self.specs, self.other]

    def everything(self):
        out = []
        for lst in self.lists():
            out.extend(lst)
        return out


# ---------------------------------------------------------------------------
# Context: random choices and the guarded step


class Ctx:
    def __init__(self, rng: random.Random, pool: Pool, worker: "Worker"):
        self.rng, self.pool, self.worker = rng, pool, worker
        self.depth = 0
        self.op = "?"
        self.threaded = False
        self.nested_steps = 0

    # -- choices
    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq, default=None):
        return self.rng.choice(seq) if seq else default

    def some_of(self, seq, k):
        if not seq:
            return []
        return [self.rng.choice(seq) for _ in range(self.rng.randint(0, k))]

    def name(self):
        if self.chance(0.1):
            return self.hostile()
        if self.chance(0.2):
            return f"v{self.rng.randint(0, 40)}"
        return self.pick(NAMES)

    def number(self):
        r = self.rng.random()
        if r < 0.6:
            return self.pick([0, 1, -1, 2, 3, 0.5, -2.5, 4.0])
        if r < 0.85:
            return self.pick(NUMBERS)
        return self.pick([np.float64(math.nan), np.int64(-7), np.float32(1.5), np.bool_(True),
                          EvilFloat("nan"), FloatSub(1.0), IntSub(3)])

    def env(self):
        return self.pick(self.pool.envs) if not self.chance(0.05) else self.hostile()

    def var(self):
        if self.pool.removed and self.chance(0.1):
            return self.pick(self.pool.removed)
        return self.pick(self.pool.vars) if self.pool.vars and not self.chance(0.05) else self.hostile()

    def expr(self):
        return self.pick(self.pool.exprs) if self.pool.exprs and not self.chance(0.05) else self.hostile()

    def model(self):
        return self.pick(self.pool.models) if self.pool.models else None

    def vtype(self):
        if self.chance(0.1):
            return self.pick([None, 0, 4, -1, "Binary", EvilIndex("raise"), mv.Sense.Min])
        return self.pick([mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real])

    def sense(self):
        if self.chance(0.1):
            return self.pick([None, 0, 2, "Min", mv.Vtype.Real])
        return self.pick([mv.Sense.Min, mv.Sense.Max])

    def comparator(self):
        if self.chance(0.1):
            return self.pick([None, 3, "Le", mv.Sense.Min])
        return self.pick([mv.Comparator.Eq, mv.Comparator.Le, mv.Comparator.Ge])

    def bound(self):
        return self.pick([None, mv.Unbounded, 0, 1, -5.5, 10, math.nan, math.inf, -math.inf,
                          2**70, EvilFloat("raise"), "1"])

    def key(self):
        return self.pick([0, 1, 2, -1, 2**63, 2**70, "c", "c0", "", "x", None, 1.5,
                          EvilIndex("raise"), StrSub("c")])

    def hostile(self):
        r = self.rng.randrange(16)
        if r == 0:
            return self.number()
        if r == 1:
            return self.pick(NAMES)
        if r == 2:
            return EvilIndex(self.pick(["raise", "huge", "neg", "str"]))
        if r == 3:
            return EvilFloat(self.pick(["raise", "nan", "inf", "str", "sub"]))
        if r == 4:
            items = self.some_of(self.pool.vars + self.pool.exprs, 3)
            return LyingList(items, self.pick([sys.maxsize, 2**40, 2**31, -1, 0, 10**6, "raise"]))
        if r == 5:
            items = self.some_of(self.pool.vars + self.pool.exprs, 4)
            fail = self.pick([None, 0, 1, 2])
            return LyingIter(items, self.pick([sys.maxsize, 2**40, -1, 0, 10**6, "raise"]), fail)
        if r == 6:
            return BadEq()
        if r == 7:
            return Reentrant(self, self.pick([1, 2.5, 0]))
        if r == 8:
            return self.pick([None, Ellipsis, object(), b"x", bytearray(b"ab"), 1j, [], (), {}, set()])
        if r == 9:
            return tuple(self.some_of(self.pool.vars, 4))
        if r == 10:
            return list(self.some_of(self.pool.vars + self.pool.exprs, 4))
        if r == 11:
            return {self.pick(NAMES): self.pick(self.pool.vars) if self.pool.vars else 1}
        if r == 12:
            return np.array(self.pick([[1.0, 2.0], [], [[1, 2]], [math.nan]]))
        if r == 13:
            return self.pick([mv.Vtype.Real, mv.Sense.Max, mv.Comparator.Le, mv.ConstraintType.Equality,
                              mv.Unbounded, mv.Bounds(0, 1)])
        if r == 14:
            return StrSub(self.pick(NAMES)) if self.chance(0.5) else IntSub(self.rng.randint(-2, 5))
        return self.pick(self.pool.everything(), None)

    def operand(self):
        """Any operand of arithmetic: mostly pool objects and numbers."""
        r = self.rng.random()
        if r < 0.3 and self.pool.vars:
            return self.var()
        if r < 0.6 and self.pool.exprs:
            return self.expr()
        if r < 0.85:
            return self.number()
        return self.hostile()

    # -- running steps
    def reenter(self):
        if self.depth < 2 and self.chance(0.5):
            self.worker.step(self, nested=True)

    def note(self, *parts):
        """Operands of the step, printed when replaying."""
        if self.worker.verbose:
            print("    " * (self.depth + 1) + " ".join(safe_repr(p, 300) for p in parts), file=sys.stderr, flush=True)

    def unchanged_check(self):
        """A function telling whether a failed step may be checked for changes."""
        start = self.nested_steps
        return lambda: not self.threaded and self.nested_steps == start

    def add(self, obj):
        """Keep a result in the pool it belongs to."""
        p = self.pool
        if isinstance(obj, mv.Expression):
            if term_count(obj) <= MAX_TERMS:
                if not any(obj is e for e in p.exprs):
                    push(self.rng, p.exprs, obj)
            else:
                p.exprs[:] = [e for e in p.exprs if e is not obj]
        elif isinstance(obj, mv.Variable):
            push(self.rng, p.vars, obj)
        elif isinstance(obj, mv.Constraint):
            push(self.rng, p.constraints, obj)
        elif isinstance(obj, mv.ConstraintCollection):
            if len(obj) <= MAX_TERMS and not any(obj is x for x in p.collections):
                push(self.rng, p.collections, obj)
        elif isinstance(obj, mv.Model):
            if not any(obj is x for x in p.models):
                push(self.rng, p.models, obj)
        elif isinstance(obj, mv.Environment):
            push(self.rng, p.envs, obj)
        elif isinstance(obj, mv.ModelMetadata):
            push(self.rng, p.metas, obj)
        elif isinstance(obj, mv.ModelSpecs):
            push(self.rng, p.specs, obj)
        elif isinstance(obj, (mv.Solution, mv.Result)):
            push(self.rng, p.other, obj)
        elif isinstance(obj, (list, tuple)) and len(obj) < 50:
            for o in obj:
                if isinstance(o, (mv.Expression, mv.Variable, mv.Constraint)):
                    self.add(o)
        return obj


def trim(pool):
    """Drops objects that grew too large for fast steps."""
    pool.exprs[:] = [e for e in pool.exprs if term_count(e) <= MAX_TERMS]
    pool.collections[:] = [cc for cc in pool.collections if _size(len, cc) <= MAX_TERMS]
    pool.models[:] = [m for m in pool.models
                      if _size(lambda m: term_count(m.objective), m) <= MAX_TERMS
                      and _size(lambda m: m.num_constraints, m) <= MAX_TERMS]


def _size(fn, x):
    try:
        return fn(x)
    except Exception:  # noqa: BLE001
        return 0


def term_count(e) -> int:
    try:
        return len(e.linear_items()) + len(e.quadratic_items()) + len(e.higher_order_items())
    except Exception:  # noqa: BLE001 - removed variables and the like
        return 0


def push(rng, lst, obj):
    if len(lst) >= POOL_CAP:
        lst[rng.randrange(len(lst))] = obj
    else:
        lst.append(obj)


def snapshot(obj):
    """A text that changes when the object's contents change; None when unavailable."""
    try:
        if isinstance(obj, mv.Expression):
            return (repr(obj.get_offset()),
                    [(v.id, repr(c)) for v, c in obj.linear_items()],
                    [(u.id, v.id, repr(c)) for u, v, c in obj.quadratic_items()],
                    [(tuple(v.id for v in vs), repr(c)) for vs, c in obj.higher_order_items()])
        if isinstance(obj, mv.Model):
            return str(obj)
        if isinstance(obj, mv.ConstraintCollection):
            return [(k, str(c)) for k, c in obj.items()]
        if isinstance(obj, mv.ModelMetadata):
            return sorted(obj.to_dict().keys())
    except Exception:  # noqa: BLE001
        return None
    return None


def same(a, b):
    return a == b


# ---------------------------------------------------------------------------
# Operations

OPS: list = []


def register(name, weight=1.0):
    """Adds an operation: fn(ctx) runs one step and returns its result, which
    joins the pool when it is one of the module's objects."""

    def deco(fn):
        OPS.append((name, weight, fn))
        return fn

    return deco


@register("new_env", 0.6)
def op_new_env(c):
    return mv.Environment()


@register("new_var", 2)
def op_new_var(c):
    kw = {}
    if c.chance(0.7):
        kw["vtype"] = c.vtype()
    if c.chance(0.3):
        kw["bounds"] = mv.Bounds(c.bound(), c.bound()) if c.chance(0.8) else c.hostile()
    env = c.env()
    if c.chance(0.9):
        kw["env"] = env
    return mv.Variable(c.name(), **kw)


@register("with_env", 1)
def op_with_env(c):
    env = c.env()
    with env:
        if c.chance(0.2):
            with c.env():
                pass
        if c.chance(0.5):
            return mv.Variable(c.name(), vtype=c.vtype())
        for _ in range(c.rng.randint(1, 3)):
            c.worker.step(c, nested=True)
    return None


@register("model_add_var", 2)
def op_model_add_var(c):
    m = c.model()
    fn = m.add_variable if c.chance(0.6) else m.add_variable_with_fallback
    args = [c.name()]
    if c.chance(0.7):
        args.append(c.vtype())
    kw = {}
    if c.chance(0.3):
        kw["lower"] = c.bound()
    if c.chance(0.3):
        kw["upper"] = c.bound()
    return fn(*args, **kw)


@register("new_model", 0.7)
def op_new_model(c):
    args = []
    if c.chance(0.7):
        args.append(c.name() if c.chance(0.9) else None)
        if c.chance(0.5):
            args.append(c.sense())
            if c.chance(0.7):
                args.append(c.env() if c.chance(0.9) else None)
    cls = SubModel if c.chance(0.1) else mv.Model
    return cls(*args)


@register("new_expr", 1)
def op_new_expr(c):
    r = c.rng.random()
    if r < 0.4:
        return mv.Expression(c.env()) if c.chance(0.8) else mv.Expression()
    if r < 0.8:
        return mv.Expression.const(c.number(), c.env())
    return mv.Expression.deep_clone_many(c.pick([c.some_of(c.pool.exprs, 4), c.hostile()]))


@register("arith", 8)
def op_arith(c):
    a, b = c.operand(), c.operand()
    op = c.rng.randrange(6)
    if op == 0:
        return a + b
    if op == 1:
        return a - b
    if op == 2:
        return a * b
    if op == 3:
        return -a
    if not isinstance(a, (mv.Variable, mv.Expression)) and op >= 4:
        c.note(a, "**", b)  # a reflected power, or a plain one of the interpreter's numbers
        return a ** b if isinstance(b, (mv.Variable, mv.Expression)) else None
    if op == 4:
        n = exponent(c, a)
        c.note(a, "**", n)
        return a ** n
    n, mod = exponent(c, a), c.pick([None, 2, 0])
    c.note("pow", a, n, mod)
    return pow(a, n, mod)


def exponent(c, base):
    if c.chance(0.15):
        return c.pick([-1, 2**40, 2**63, 10**30, 0.5, 2.0, math.nan, math.inf, True,
                       EvilIndex("raise"), EvilIndex("huge"), IntSub(2), c.hostile()])
    small = isinstance(base, mv.Expression) and term_count(base) > 6
    return c.pick([0, 1, 2] if small else [0, 1, 2, 3, 4])


@register("inplace", 4)
def op_inplace(c):
    e = c.expr()
    if isinstance(e, mv.Expression) and term_count(e) > 40:
        b = c.number()
    else:
        b = c.operand()
    before = snapshot(e)
    checkable = c.unchanged_check()
    op = c.rng.randrange(4)
    if op == 3 and not isinstance(e, (mv.Variable, mv.Expression)):
        op = 2  # the interpreter's own numbers would take ages over huge powers
    if op == 3:
        b = exponent(c, e)
    c.note(e, ["+=", "-=", "*=", "**="][op], b)
    try:
        if op == 0:
            e += b
        elif op == 1:
            e -= b
        elif op == 2:
            e *= b
        else:
            e **= b
    except Exception:
        after = snapshot(e)
        if checkable() and before is not None and not same(before, after):
            raise Finding(f"a failed in-place operation changed its target: {safe_repr(before, 200)} "
                          f"-> {safe_repr(after, 200)} (operand {safe_repr(b)})")
        raise
    return e


@register("compare", 2)
def op_compare(c):
    a, b = c.operand(), c.operand()
    return c.pick([lambda: a == b, lambda: a <= b, lambda: a >= b, lambda: a != b,
                   lambda: a < b])()


@register("new_constraint", 2)
def op_new_constraint(c):
    args = [c.operand(), c.number() if c.chance(0.8) else c.hostile(), c.comparator()]
    if c.chance(0.3):
        args.append(c.name() if c.chance(0.8) else None)
    return mv.Constraint(*args)


@register("expr_query", 4)
def op_expr_query(c):
    e = c.expr()
    q = c.rng.randrange(16)
    if q == 0:
        return e.get_linear(c.var())
    if q == 1:
        return e.get_quadratic(c.var(), c.var())
    if q == 2:
        return e.get_higher_order(c.pick([tuple(c.some_of(c.pool.vars, 4)), c.hostile()]))
    if q == 3:
        return (e.get_offset(), e.degree(), e.is_constant(), e.has_quadratic(), e.has_higher_order(),
                e.num_variables)
    if q == 4:
        return list(e.items())
    if q == 5:
        return (e.linear_items(), e.quadratic_items(), e.higher_order_items())
    if q == 6:
        return e.variables()
    if q == 7:
        return e.is_equal(c.operand())
    if q == 8:
        return e.equal_contents(c.operand())
    if q == 9:
        return e.separate(c.pick([c.some_of(c.pool.vars, 3), c.hostile()]))
    if q == 10:
        return e.substitute(c.var(), c.operand())
    if q == 11:
        return str(e), repr(e)
    if q == 12:
        return hash(e)
    if q == 13:
        return e.environment
    if q == 14:
        return bool(e)
    return e.const


@register("quicksum", 2)
def op_quicksum(c):
    r = c.rng.randrange(5)
    if r == 0:
        it = [c.operand() for _ in range(c.rng.randint(0, 6))]
    elif r == 1:
        it = (v for v in c.some_of(c.pool.vars, 6))
    elif r == 2:
        it = c.hostile()
    elif r == 3:
        it = LyingList(c.some_of(c.pool.vars, 3), c.pick([sys.maxsize, 2**40, -1, 0, "raise"]))
    else:
        it = LyingIter(c.some_of(c.pool.vars + c.pool.exprs, 4),
                       c.pick([sys.maxsize, 2**40, -1, 0, "raise"]), c.pick([None, 0, 2]))
    if c.chance(0.3):
        return utils.quicksum(it, c.operand() if c.chance(0.7) else None)
    return utils.quicksum(it)


@register("collection", 4)
def op_collection(c):
    if c.pool.collections and c.chance(0.7):
        cc = c.pick(c.pool.collections)
    else:
        cc = (SubCollection if c.chance(0.1) else mv.ConstraintCollection)()
        c.add(cc)
    con = c.pick(c.pool.constraints) if c.pool.constraints and c.chance(0.85) else c.hostile()
    before = snapshot(cc)
    checkable = c.unchanged_check()
    q = c.rng.randrange(12)
    try:
        if q == 0:
            return cc.add_constraint(con, c.key() if c.chance(0.4) else None)
        if q == 1:
            cc[c.key()] = con
            return None
        if q == 2:
            return cc[c.key()]
        if q == 3:
            del cc[c.key()]
            return None
        if q == 4:
            return cc.get(c.key())
        if q == 5:
            return cc.remove(c.key())
        if q == 6:
            return len(cc), cc.ctypes(), list(cc.items())
        if q == 7:
            cc += con
            return None
        if q == 8:
            return cc.equal_contents(c.pick(c.pool.collections) if c.chance(0.8) else c.hostile())
        if q == 9:
            return str(cc), repr(cc)
        if q == 10:
            return cc == c.pick(c.pool.collections)
        return [x for x in cc] if c.chance(0.5) else list(cc.items())
    except Exception as exc:
        after = snapshot(cc)
        if checkable() and before is not None and after is not None and not same(before, after):
            raise Finding(f"a failed collection operation changed it ({describe(exc)})") from exc
        raise


@register("model_write", 5)
def op_model_write(c):
    m = c.model()
    before = snapshot(m)
    checkable = c.unchanged_check()
    q = c.rng.randrange(9)
    c.note("model_write", q)
    try:
        if q == 0:
            operand = c.operand()
            c.note("set_objective", operand)
            return m.set_objective(operand, *([c.sense()] if c.chance(0.3) else []))
        if q == 1:
            m.objective = c.operand()
            return None
        if q == 2:
            return m.add_objective(c.operand())
        if q == 3:
            cc = c.pick(c.pool.collections) if c.pool.collections and c.chance(0.8) else c.hostile()
            m.constraints = cc
            return None
        if q == 4:
            con = c.pick(c.pool.constraints) if c.pool.constraints and c.chance(0.85) else c.hostile()
            return m.add_constraint(con, *([c.key()] if c.chance(0.4) else []))
        if q == 5:
            return m.set_sense(c.sense())
        if q == 6:
            m.sense = c.sense()
            return None
        if q == 7:
            m.name = c.name()
            return None
        view = m.objective
        operand = c.operand()
        c.note(view, "+=", operand)
        view += operand
        return view
    except Exception as exc:
        after = snapshot(m)
        if checkable() and before is not None and after is not None and before != after:
            raise Finding(f"a failed model change left the model changed ({describe(exc)})") from exc
        raise


@register("model_read", 4)
def op_model_read(c):
    m = c.model()
    q = c.rng.randrange(13)
    if q == 0:
        return m.objective
    if q == 1:
        return m.constraints
    if q == 2:
        return m.get_variable(c.name())
    if q == 3:
        return m.variables(*([c.pick([True, False, None, 2, c.hostile()])] if c.chance(0.5) else []))
    if q == 4:
        return m.vtypes()
    if q == 5:
        return m.deep_clone()
    if q == 6:
        return m.get_specs()
    if q == 7:
        s = c.pick(c.pool.specs) if c.pool.specs and c.chance(0.8) else c.hostile()
        return m.satisfies(s)
    if q == 8:
        return m.equal_contents(c.pick(c.pool.models) if c.chance(0.8) else c.hostile())
    if q == 9:
        return str(m), repr(m)
    if q == 10:
        return (m.num_variables, m.num_constraints, m.name, m.sense, m.environment)
    if q == 11:
        return m == c.pick(c.pool.models)
    return m._metadata


@register("model_substitute", 1.5)
def op_model_substitute(c):
    m = c.model()
    target = c.var()
    repl = c.operand()
    env_vars = None
    if isinstance(target, mv.Variable):
        env_vars = set(v.id for v in _live_vars(target))
    m.substitute(target, repl)
    if env_vars is not None and isinstance(target, mv.Variable):
        try:
            gone = target.id not in set(v.id for v in _live_vars(target))
        except Exception:  # noqa: BLE001
            gone = True
        if gone and target in c.pool.vars:
            c.pool.vars.remove(target)
            push(c.rng, c.pool.removed, target)
    return None


def _live_vars(var):
    return var._environment.variables()


@register("env_ops", 2)
def op_env_ops(c):
    env = c.env()
    q = c.rng.randrange(7)
    if q == 0:
        return env.get_variable(c.name())
    if q == 1:
        return env.variables()
    if q == 2:
        return env.num_variables
    if q == 3:
        return c.operand() in env
    if q == 4:
        return env.equal_contents(c.env())
    if q == 5:
        return str(env), repr(env), hash(env)
    return env == c.env()


@register("var_ops", 2)
def op_var_ops(c):
    v = c.var()
    q = c.rng.randrange(6)
    if q == 0:
        return v.name, v.vtype, v.bounds, v.id
    if q == 1:
        return v._environment
    if q == 2:
        return str(v), repr(v)
    if q == 3:
        return hash(v)
    if q == 4:
        return v == c.var()
    return SubVariable(c.name(), env=c.env()) + v


@register("metadata", 2.5)
def op_metadata(c):
    if c.pool.metas and c.chance(0.6):
        md = c.pick(c.pool.metas)
    elif c.pool.models and c.chance(0.7):
        md = c.model()._metadata
    else:
        md = SubMetadata() if c.chance(0.2) else mv.ModelMetadata()
    c.add(md)
    key = c.pick(["a", "b", "owner", "", "é"]) if c.chance(0.9) else c.hostile()
    q = c.rng.randrange(9)
    if q == 0:
        md[key] = c.pick([md, c.pick(c.pool.metas, md), 1, "t", [md], {"k": md}, c.operand(), c.hostile()])
        return None
    if q == 1:
        return md[key]
    if q == 2:
        del md[key]
        return None
    if q == 3:
        return key in md, len(md)
    if q == 4:
        return md.to_dict()
    if q == 5:
        return str(md), repr(md)
    if q == 6:
        return md.set_item(key, c.operand())
    if q == 7:
        return md.get_item(key)
    return md.del_item(key)


@register("specs", 1)
def op_specs(c):
    if c.chance(0.6):
        kw = {}
        for k, gen in (("sense", c.sense),
                       ("vtypes", lambda: c.pick([[mv.Vtype.Binary], [mv.Vtype.Real, mv.Vtype.Spin], [],
                                                  c.hostile()])),
                       ("constraints", lambda: c.pick([[mv.ConstraintType.Equality], [], c.hostile(),
                                                       [mv.ConstraintType.Unconstrained]])),
                       ("max_degree", lambda: c.pick([0, 1, 2, -1, 2**64, None, c.hostile()])),
                       ("max_constraint_degree", lambda: c.pick([0, 1, 2, -1, 2**64, None])),
                       ("max_num_variables", lambda: c.pick([0, 1, 5, -1, 2**64, None, EvilIndex("raise")]))):
            if c.chance(0.4):
                kw[k] = gen()
        return mv.ModelSpecs(**kw)
    s = c.pick(c.pool.specs)
    if s is None:
        return None
    if c.chance(0.5):
        return s.satisfies(c.pick(c.pool.specs) if c.chance(0.8) else c.hostile())
    return (s.sense, s.vtypes, s.constraints, s.max_degree, s.max_constraint_degree, s.max_num_variables,
            str(s), repr(s))


@register("bounds", 0.5)
def op_bounds(c):
    b = mv.Bounds(*[c.bound() for _ in range(c.rng.randint(0, 2))])
    return b.lower, b.upper, str(b), repr(b), b == mv.Bounds()


def sample_dict(c, env_vars):
    """A dict of variable names or variables to values, sometimes hostile."""
    d = {}
    for v in env_vars:
        key = v if c.chance(0.3) else safe_name(v)
        d[key] = c.pick([0, 1, -1, 0.5, 2, math.nan, math.inf, 2**70, True, c.number()])
    if c.chance(0.15):
        d[c.pick(NAMES)] = c.number()
    if c.chance(0.1) and d:
        d.pop(next(iter(d)))
    return d


def safe_name(v):
    try:
        return v.name
    except Exception:  # noqa: BLE001 - a removed variable
        return "GHOST_VAR"


@register("solution", 2.5)
def op_solution(c):
    """Solutions built from samples, evaluated against models and expressions."""
    m = c.model()
    pool = c.pool
    try:
        env_vars = m.environment.variables() if m is not None else []
    except Exception:  # noqa: BLE001
        env_vars = []
    q = c.rng.randrange(10)
    kw = {}
    if m is not None and c.chance(0.6):
        kw["model"] = m
    elif c.chance(0.5):
        kw["env"] = m.environment if m is not None and c.chance(0.8) else c.env()
    if c.chance(0.2):
        kw[c.pick(["sense", "timing"])] = c.pick([c.sense(), mv.Timer.start().stop(), c.hostile()])
    if q == 0:
        return mv.Solution.from_dict(sample_dict(c, env_vars) if c.chance(0.9) else c.hostile(), **kw)
    if q == 1:
        rows = [sample_dict(c, env_vars) for _ in range(c.rng.randint(0, 4))]
        if c.chance(0.2):
            kw["counts"] = c.pick([[1] * len(rows), [0] * len(rows), [-1], [2**70], c.hostile()])
        return mv.Solution.from_dicts(rows if c.chance(0.9) else c.hostile(), **kw)
    if q == 2:
        n = len(env_vars)
        data = {c.pick(["0" * n, "1" * n, "01" * n, "", "2" * n, "x"]): c.pick([1, 0, 5, -1, 2**64])
                for _ in range(c.rng.randint(0, 3))}
        if c.chance(0.3):
            kw["bit_order"] = c.pick(["RTL", "LTR", "", None, c.hostile()])
        return mv.Solution.from_counts(data if c.chance(0.9) else c.hostile(), **kw)
    sol = c.pick(pool.other) if pool.other and c.chance(0.7) else None
    if q == 3 and m is not None:
        return m.evaluate_sample(sample_dict(c, env_vars) if c.chance(0.9) else c.hostile())
    if q == 4 and m is not None:
        return m.violated_constraints(sample_dict(c, env_vars) if c.chance(0.9) else c.hostile())
    if q == 5 and m is not None:
        return m.evaluate(sol if sol is not None and c.chance(0.8) else c.hostile())
    if q == 6:
        e = c.expr()
        return e.evaluate(sol if sol is not None and c.chance(0.8) else c.hostile())
    if sol is None:
        return None
    r = c.rng.randrange(8)
    if r == 0:
        return sol[c.pick([0, -1, 1, 2**63, slice(None), slice(0, 1), "x", c.hostile()])]
    if r == 1:
        return (len(sol), list(sol), sol.best(), sol.best_sample_idx)
    if r == 2:
        return sol.filter(c.pick([lambda res: True, lambda res: res.feasible, _raise, lambda res: None,
                                  c.hostile()]))
    if r == 3:
        return sol.filter_feasible()
    if r == 4:
        return (sol.obj_values, sol.raw_energies, sol.counts, sol.variable_names, sol.sense, sol.runtime)
    if r == 5:
        samples = sol.samples
        return (len(samples), samples.tolist(), [list(s) for s in samples],
                [s.to_dict() for s in samples])
    if r == 6:
        return [(x.obj_value, x.feasible, x.sample, x.constraints, x.variable_bounds) for x in sol.results]
    return str(sol), repr(sol)


@register("generic", 3)
def op_generic(c):
    """Any public member of any pool object, called with random operands."""
    obj = c.pick(c.pool.everything() + [mv.Vtype.Real, mv.Sense.Max, mv.Comparator.Le, mv.Unbounded])
    if obj is None:
        return None
    names = [n for n in dir(obj) if not n.startswith("__") or n in ("__reduce__", "__contains__",
                                                                   "__getitem__", "__rsub__", "__rpow__")]
    name = c.pick(names)
    attr = getattr(obj, name)
    if not callable(attr):
        if c.chance(0.2):
            setattr(obj, name, c.hostile() if c.chance(0.5) else c.operand())
        return attr
    args = [c.operand() if c.chance(0.5) else c.hostile() for _ in range(c.rng.randint(0, 3))]
    return attr(*args)


@register("drop", 1)
def op_drop(c):
    lst = c.pick([lst for lst in c.pool.lists() if lst])
    if lst:
        del lst[c.rng.randrange(len(lst))]
    if c.chance(0.1):
        gc.collect()
    return None


# The operations of the decoders, translators and passes live beside this
# file; each module's install(fuzz) registers them through this module.
OP_MODULES = ("api_ops_bytes_lp", "api_ops_translators", "api_ops_passes", "api_ops_memory")


def install_op_modules():
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    me = sys.modules[__name__]
    for name in OP_MODULES:
        importlib.import_module(name).install(me)


install_op_modules()


# ---------------------------------------------------------------------------
# Health: every live object stays usable


def health(ctx):
    """Problems found on the pool's objects; every model and environment must work."""
    problems = []

    def check(what, fn, must_work):
        try:
            fn()
        except BaseException as exc:  # noqa: BLE001
            if is_fault(exc) or must_work:
                problems.append(f"{what}: {describe(exc)}")

    p = ctx.pool
    for env in list(p.envs):
        check("environment", lambda: (str(env), env.num_variables, env.variables()), True)
    for m in list(p.models):
        check("model", lambda: (str(m), m.objective, len(m.constraints), m.vtypes(), m.variables(),
                                m.deep_clone(), m.get_specs(), m.num_variables), True)
        check("model metadata", lambda: (str(m._metadata), len(m._metadata)), False)
        check("model variables", lambda: utils.quicksum(m.variables()[:3]), False)
    for e in list(p.exprs):
        check("expression", lambda: (str(e), e.degree(), list(e.items())), False)
    for v in list(p.vars):
        check("variable", lambda: (str(v), v + 1), False)
    for x in list(p.constraints) + list(p.collections) + list(p.metas) + list(p.specs):
        check(type(x).__name__, lambda: str(x), False)
    return problems


# ---------------------------------------------------------------------------
# Worker


class Worker:
    def __init__(self, verbose=False, out=None, as_json=True):
        self.verbose = verbose
        self.as_json = as_json
        self.out = out or sys.stdout
        self.ops = 0
        self.findings = []
        self.seen = set()
        self.lock = threading.Lock()
        total = sum(w for _, w, _ in OPS)
        self.weights = [w / total for _, w, _ in OPS]

    def report(self, ctx, kind, text, tb=""):
        key = text[:120]
        with self.lock:
            if key in self.seen:
                return
            self.seen.add(key)
            f = {"episode": ctx.episode_seed, "op": ctx.op, "kind": kind, "text": text, "traceback": tb}
            self.findings.append(f)
            if self.as_json:
                self.emit({"finding": f})
            else:
                print(f"FINDING [{kind}] in {ctx.op}: {text}\n{tb}", flush=True)

    def emit(self, msg):
        if self.as_json:
            self.out.write(json.dumps(msg) + "\n")
            self.out.flush()

    def step(self, ctx, nested=False):
        name, _, fn = ctx.rng.choices(OPS, weights=self.weights)[0]
        if name in ("new_model", "model_add_var", "model_write", "model_read", "model_substitute") \
                and not ctx.pool.models:
            name, fn = "new_model", op_new_model
        outer = ctx.op
        ctx.op = name
        ctx.depth += nested
        ctx.nested_steps += nested
        if self.verbose:
            rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
            print(f"{'  ' * ctx.depth}{name} (peak {rss} MB)", file=sys.stderr, flush=True)
        try:
            ctx.add(fn(ctx))
        except Finding as f:
            self.report(ctx, "changed", str(f), traceback.format_exc())
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:  # noqa: BLE001
            if is_fault(exc):
                self.report(ctx, "panic", describe(exc), traceback.format_exc())
        finally:
            ctx.depth -= nested
            ctx.op = outer
            self.ops += 1

    def seed_pool(self, ctx):
        p = ctx.pool
        for _ in range(3):
            p.envs.append(mv.Environment())
        for i, env in enumerate(p.envs):
            for j, vt in enumerate([mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real]):
                p.vars.append(mv.Variable(f"s{j}", vtype=vt, env=env))
        for env in p.envs[:2]:
            m = mv.Model("m", env=env)
            p.models.append(m)
            vs = [v for v in p.vars if v._environment == env]
            p.exprs.append(utils.quicksum(vs) + 1)
            p.constraints.append(vs[0] + vs[1] <= 1)
        p.collections.append(mv.ConstraintCollection())
        p.metas.append(mv.ModelMetadata())
        p.specs.append(mv.ModelSpecs())

    def episode(self, episode_seed, threads=0):
        rng = random.Random(episode_seed)
        pool = Pool()
        ctx = Ctx(rng, pool, self)
        ctx.episode_seed = episode_seed
        ctx.op = "seed_pool"
        self.seed_pool(ctx)

        def run(ctx, steps):
            for i in range(steps):
                self.step(ctx)
                if i % 8 == 7:
                    trim(ctx.pool)
                if (i + 1) % HEALTH_EVERY == 0:
                    ctx.op = "health"
                    for problem in health(ctx):
                        self.report(ctx, "unusable", problem)
                    ctx.op = "?"

        if threads:
            old = sys.getswitchinterval()
            sys.setswitchinterval(1e-5)
            ctxs = []
            for t in range(threads):
                tc = Ctx(random.Random(episode_seed * 31 + t), pool, self)
                tc.episode_seed = episode_seed
                tc.threaded = True
                ctxs.append(tc)
            ts = [threading.Thread(target=run, args=(tc, EPISODE_STEPS // 2)) for tc in ctxs]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            sys.setswitchinterval(old)
        else:
            run(ctx, EPISODE_STEPS)
        ctx.op = "final health"
        if self.verbose:
            print(f"final health (peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MB)",
                  file=sys.stderr, flush=True)
        for problem in health(ctx):
            self.report(ctx, "unusable", problem)


def limit_memory(mb):
    """An address-space limit, so a runaway allocation is a MemoryError here
    rather than the machine's out-of-memory killer (not under ASan, which
    reserves far more address space than it uses)."""
    if mb <= 0 or "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    resource.setrlimit(resource.RLIMIT_AS, (mb << 20, mb << 20))


def worker_main(args):
    limit_memory(args.memory_mb)
    warnings.simplefilter("ignore")
    sys.unraisablehook = lambda _info: None  # failed str() of metadata values and the like
    faulthandler.enable()
    w = Worker(verbose=args.verbose, as_json=args.worker)
    hang = args.hang_seconds
    if args.episode_seed is not None:
        faulthandler.dump_traceback_later(hang, exit=True)
        w.episode(args.episode_seed, threads=args.threads)
        faulthandler.cancel_dump_traceback_later()
        w.emit({"done": {"ops": w.ops}})
        return 1 if w.findings else 0
    master = random.Random(args.seed)
    deadline = time.monotonic() + args.seconds
    n = 0
    while time.monotonic() < deadline and (args.episodes is None or n < args.episodes):
        eseed = master.getrandbits(48)
        threads = master.choice([2, 4, 8]) if n % 4 == 3 else 0
        w.emit({"episode": eseed, "threads": threads})
        faulthandler.dump_traceback_later(hang, exit=True)
        w.episode(eseed, threads=threads)
        faulthandler.cancel_dump_traceback_later()
        n += 1
        if n % 8 == 0:
            gc.collect()
    w.emit({"done": {"ops": w.ops, "episodes": n}})
    return 0


# ---------------------------------------------------------------------------
# Driver: worker processes, so that a crash or a hang is reported too


PANIC_HEAD = "native core panicked at "
# lines that are no part of a panic's message: a left-out report ends there
OTHER_OUTPUT = ("Timeout", "Fatal Python error", "Traceback", "Thread 0x", "Current thread", "  File ",
                "Extension modules", "native core panicked")


def filter_panic_reports(stream, out):
    """Copies a worker's stderr to out. Of the core's panic reports (one per
    panic, tolerated ones included) only the first of each place is kept; the
    others are counted at the end."""
    seen = {}
    skipping = False
    for line in stream:
        if line.startswith(PANIC_HEAD):
            place = line[len(PANIC_HEAD):].rstrip().rstrip(":")
            seen[place] = seen.get(place, 0) + 1
            skipping = seen[place] > 1
        elif skipping and not line.startswith(OTHER_OUTPUT):
            pass
        else:
            skipping = False
        if not skipping:
            out.write(line)
            out.flush()
    left = {place: n - 1 for place, n in seen.items() if n > 1}
    if left:
        out.write(f"panic reports left out: {sum(left.values())}\n")
        for place, n in sorted(left.items(), key=lambda kv: -kv[1]):
            out.write(f"  {n} at {place}\n")
    out.flush()


def driver(args):
    me = os.path.abspath(__file__)
    procs = []
    tmp = tempfile.mkdtemp(prefix="api_fuzz_")
    for i in range(args.processes):
        seed = args.seed + i * 1_000_003
        cmd = [sys.executable, me, "--worker", "--seed", str(seed), "--seconds", str(args.seconds),
               "--hang-seconds", str(args.hang_seconds), "--memory-mb", str(args.memory_mb)]
        if args.episodes is not None:
            cmd += ["--episodes", str(args.episodes)]
        err = open(os.path.join(tmp, f"worker{i}.err"), "w+", errors="replace")
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        copier = threading.Thread(target=filter_panic_reports, args=(p.stderr, err), daemon=True)
        copier.start()
        procs.append((i, seed, p, err, copier))

    results = {}

    def collect(i, seed, p, err, copier):
        last = None
        findings, ops, episodes = [], 0, 0
        for line in p.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "episode" in msg:
                last = msg
            elif "finding" in msg:
                findings.append(msg["finding"])
            elif "done" in msg:
                ops = msg["done"].get("ops", 0)
                episodes = msg["done"].get("episodes", 0)
        rc = p.wait()
        copier.join()
        err.seek(0)
        results[i] = (seed, rc, last, findings, ops, episodes, err.read())

    def kill_late():
        for _, _, p, _, _ in procs:
            if p.poll() is None:
                p.kill()

    killer = threading.Timer(args.seconds + args.hang_seconds + 60, kill_late)
    killer.daemon = True
    killer.start()
    readers = [threading.Thread(target=collect, args=pr) for pr in procs]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    killer.cancel()

    failed = False
    total_ops = total_eps = 0
    for i in sorted(results):
        seed, rc, last, findings, ops, episodes, errtext = results[i]
        total_ops += ops
        total_eps += episodes
        for f in findings:
            failed = True
            print(f"FINDING [{f['kind']}] in {f['op']}: {f['text']}")
            print(f"  replay: {sys.executable} {me} --episode-seed {f['episode']} --verbose")
            if f["traceback"] and not args.quiet:
                print("  " + f["traceback"].strip().replace("\n", "\n  "))
        if rc != 0:
            failed = True
            what = "hang" if "Timeout" in errtext else f"crash (exit {rc})"
            print(f"FINDING [{what}] in worker {i} (seed {seed})")
            if last:
                extra = f" --threads {last['threads']}" if last.get("threads") else ""
                print(f"  replay: {sys.executable} {me} --episode-seed {last['episode']}{extra} --verbose")
            lines = [ln for ln in errtext.strip().splitlines()
                     if not ln.startswith(("native core panicked", "failed to lock shared cell"))]
            start = next((k for k, ln in enumerate(lines) if ln.startswith("Timeout")), max(0, len(lines) - 40))
            print("  " + "\n  ".join(lines[start:start + 60]))
    print(f"api_fuzz: {total_ops} operations, {total_eps} episodes, {args.processes} process(es), "
          f"{'FAILED' if failed else 'nothing found'}")
    return 1 if failed else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=30.0, help="run time of each process")
    ap.add_argument("--seed", type=int, default=None, help="seed (random when not given)")
    ap.add_argument("--processes", type=int, default=1)
    ap.add_argument("--episodes", type=int, default=None, help="stop after this many episodes")
    ap.add_argument("--episode-seed", type=int, default=None, help="replay one episode in this process")
    ap.add_argument("--threads", type=int, default=0, help="threads of a replayed episode")
    ap.add_argument("--hang-seconds", type=float, default=60.0, help="an episode taking longer is a hang")
    ap.add_argument("--memory-mb", type=int, default=4096, help="address-space limit of a worker (0: none)")
    ap.add_argument("--verbose", action="store_true", help="print each operation (replay)")
    ap.add_argument("--quiet", action="store_true", help="no tracebacks in the report")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.seed is None and not args.worker and args.episode_seed is None:
        args.seed = random.SystemRandom().getrandbits(32)
        print(f"api_fuzz: seed {args.seed}")
    if args.worker or args.episode_seed is not None:
        return worker_main(args)
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
