"""API fuzzer operations: the pass manager, Python passes, pipelines and if-else passes.

Pipelines, managers and if-else passes are bound to the thread that made them,
so each context keeps its own (a threaded context drops them at the end of
every top-level step, on its own thread). Python passes and conditions reach
the context only through a weak reference, and nothing here stores a pass
where it could reach itself again: passes never join the cycle collector.

Some panics are the documented answer to a hostile pass (a `name` that is not
a str, a `backwards` that keeps its solution, an action a transformation may
not return, ...). The hostile member that provokes one arms its text for the
running operation, and the operation accepts exactly the armed texts.
"""
from __future__ import annotations

import functools
import threading
import types
import weakref

import numpy as np

import morvane as mv
from morvane import errors, transformations as tr

AT = tr.ActionType
ODD_ACTIONS = [AT.DidAnalysis, AT.DidAnalysisTransform, AT.DidIfElse, AT.DidPipeline]
PASS_NAMES = ["a", "b", "t", "c", "max-bias", "binary-spin", "change-sense", "if-else-info", "", "é",
              "x" * 300, "pipeline-0", "if-else-0"]
KEEP = 5  # stored pipelines, managers and runs of a context
BUDGET = 40  # passes one run may reach through its pipelines
IF_ELSE_COST = 12  # an upper bound of what an if-else pass made here runs

UNWRAP = "called `Result::unwrap()` on an `Err` value: "
PANIC_OF = {"name": "no 'name' method: ", "requires": "no 'requires' method: ",
            "invalidates": "no 'invalidates' method: "}
ACTION_PANIC = "unexpected action type from TransformationPass!"
BACKWARDS_PANIC = UNWRAP + "TransformationPassError { name: "
# a solution mapped back that does not fit the run's input model
EVALUATION_PANICS = tuple(UNWRAP + t for t in ("SolutionAndModelVariablesMismatch(", "no entry found for key: ",
                                               "sample column ", "model holds a term of a removed variable "))

fz = None  # the api_fuzz module, set by install


# ---------------------------------------------------------------------------
# Per-context state and the accepted panics


class State:
    def __init__(self):
        self.clear()
        self.armed = []  # per running operation: the documented panic texts its passes provoked
        self.active = 0  # operations of this module running on this thread
        self.free = False  # passes may reenter the pool: the run works on private copies
        self.building = 0  # a pipeline or manager is being built or added to
        self.touched = False  # a pass changed a pool object

    def clear(self):
        self.pipelines = []
        self.managers = []  # [PassManager, the pass objects it holds]
        self.runs = []  # (PassManager, IR)


def state(c):
    """The state of c on this thread: a context's Reentrant operands may run it on any thread."""
    states = c.__dict__.get("_passes_states")
    if states is None:
        states = c._passes_states = {}
    me = threading.get_ident()
    st = states.get(me)
    if st is None:
        st = states[me] = State()
    return st


def keep(lst, obj):
    if len(lst) >= KEEP:
        del lst[0]
    lst.append(obj)


def arm(ref, text):
    c = ref()
    if c is not None:
        st = state(c)
        if st.armed:
            st.armed[-1].add(text)


def documented(exc, armed):
    """Whether exc is a panic whose text a hostile member of this step armed."""
    if isinstance(exc, errors.InternalPanicError):
        text = str(exc)
        if not text.startswith("internal panic: "):
            return False
        text = text[len("internal panic: "):]
    elif not isinstance(exc, Exception) and type(exc).__name__ == "PanicException":
        text = str(exc)  # the members of Pipeline panic outside a guarded call
    else:
        return False
    return any(text.startswith(a) for a in armed)


def operation(name, weight):
    def deco(fn):
        @functools.wraps(fn)
        def run(c):
            st = state(c)
            st.armed.append(set())
            st.active += 1
            saved = (st.free, st.building)
            try:
                return fn(c, st)
            except BaseException as exc:
                if documented(exc, st.armed[-1]):
                    return None
                raise
            finally:
                st.armed.pop()
                st.active -= 1
                st.free, st.building = saved
                if c.threaded and st.active == 0:
                    st.clear()  # thread-bound objects are released on their own thread

        fz.register(name, weight)(run)
        return fn

    return deco


def reenter(ref):
    c = ref()
    if c is None:
        return
    st = state(c)
    if st.free and st.building == 0:
        st.touched = True
        c.reenter()


# ---------------------------------------------------------------------------
# Hostile Python passes


class Escape(BaseException):
    """Not an Exception: a pass may raise it too."""


class BadStr(Exception):
    def __str__(self):
        raise fz.Boom("str")


class BadRepr:
    """An analysis value whose repr fails, so the cache listing panics."""

    def __init__(self, ref, mode):
        self.ref, self.mode = ref, mode

    def __repr__(self):
        if self.mode == "raise":
            arm(self.ref, UNWRAP + "Boom: repr")
            raise fz.Boom("repr")
        arm(self.ref, UNWRAP + "TypeError: __repr__ returned non-string (type int)")
        return 7


def hostile_exception(c):
    return c.pick([fz.Boom("run"), ValueError("boom"), BadStr(), Escape("escape"), KeyError(plain_name(c)),
                   MemoryError(), RecursionError("deep")])


def plain_name(c):
    return c.pick(fz.NAMES)


def tame(c):
    """A hostile operand that cannot reenter the pool: passes may run while a pool object is locked."""
    while True:
        x = c.hostile()
        if not isinstance(x, fz.Reentrant):
            return x


def attribute_plan(c, which):
    """(mode, value) of a name, requires or invalidates attribute."""
    r = c.rng.random()
    if which == "name":
        ok = c.pick(PASS_NAMES) if c.chance(0.8) else f"p{c.rng.randint(0, 9)}"
    else:
        ok = c.pick([[], [], [], [], [], (), [c.pick(PASS_NAMES)], (c.pick(PASS_NAMES), c.pick(PASS_NAMES)),
                     [fz.StrSub("a")]])
    if r < 0.85:
        return "ok", ok
    if r < 0.9:
        return "flip", ok
    if r < 0.95:
        return "reenter", ok
    if which == "name":
        bad = c.pick([3, None, b"a", "\ud800", ["a"], lambda: "a", fz.StrSub("\ud800")])
    else:
        bad = c.pick(["abc", {"a"}, [1], None, 3, ["a", None], ["\ud800"], (s for s in ["a"]),
                      np.array(["a"]), {"a": 1}])
    return c.pick(["raise", "bad"]), bad


class Hostile:
    """What the three kinds of Python pass share: their attributes and side effects."""

    def _setup(self, c, kind):
        self._ref = weakref.ref(c)
        self._flips = 0
        self._plan = {"name": attribute_plan(c, "name"), "requires": attribute_plan(c, "requires"),
                      "invalidates": attribute_plan(c, "invalidates")}
        self._side = c.pick(["none", "none", "none", "read", "poke", "pool", "reenter"])
        self._mode = kind

    def _attr(self, which):
        mode, value = self._plan[which]
        if mode == "ok":
            return value
        if mode == "flip":
            self._flips += 1
            return value if isinstance(value, (list, tuple)) else f"{value}{self._flips % 2}"
        if mode == "reenter":
            reenter(self._ref)
            return value
        arm(self._ref, PANIC_OF[which])
        if mode == "raise":
            raise fz.Boom(which)
        return value

    @property
    def name(self):
        return self._attr("name")

    @property
    def requires(self):
        return self._attr("requires")

    def _ctx(self):
        return self._ref()

    def _side_effect(self, model, cache):
        """Reads the arguments, changes pool objects or reenters the pool."""
        c = self._ctx()
        if c is None or self._side == "none":
            return
        if self._side == "read":
            if model is not None:
                str(model), model.objective, len(model.constraints), model.variables(), model.environment
            cache.get(c.pick(PASS_NAMES)), cache.max_bias(), cache.binary_spin_info(), cache.if_else_info()
            repr(cache)
        elif self._side == "poke" and model is not None:
            q = c.rng.randrange(5)
            if q == 0:
                model.set_objective(model.objective * -2 + 1)
            elif q == 1:
                model.add_variable(f"n{c.rng.randint(0, 99)}", c.vtype())
            elif q == 2:
                model.set_sense(c.sense())
            elif q == 3:
                vs = model.variables()
                if vs:
                    model.substitute(c.pick(vs), c.pick(vs) * 2 + 1 if c.chance(0.7) else c.number())
            else:
                model.name = plain_name(c)
        elif self._side == "pool":
            st = state(c)
            st.touched = True
            q = c.rng.randrange(4)
            if q == 0 and c.pool.exprs:
                e = c.pick(c.pool.exprs)
                e += c.number()
            elif q == 1 and c.pool.models:
                c.model().name = plain_name(c)
            elif q == 2 and c.pool.metas:
                c.pick(c.pool.metas)["pass"] = c.pick([1, "t", None])
            elif c.pool.models:
                c.model().add_variable(f"q{c.rng.randint(0, 99)}")
        else:
            reenter(self._ref)


class FzAnalysis(Hostile, tr.AnalysisPass):
    def __init__(self, c):
        self._setup(c, c.pick(["none", "value", "value", "raise", "pool", "model", "bad_repr", "self"]))

    def run(self, model, cache):
        self._side_effect(model, cache)
        return analysis_result(self, model, cache)


class FzMeta(Hostile, tr.MetaAnalysisPass):
    def __init__(self, c):
        self._setup(c, c.pick(["len", "none", "value", "raise", "inspect", "pipelines", "self"]))

    def run(self, passes, cache):
        self._side_effect(None, cache)
        c = self._ctx()
        if self._mode == "len":
            return len(passes)
        if self._mode == "inspect":
            return [repr(p) for p in passes]
        if self._mode == "pipelines" and c is not None:
            for p in passes:
                if isinstance(p, tr.Pipeline):
                    # changed while the run works on a snapshot of it
                    if c.chance(0.5):
                        p.clear()
                    elif cost(p) < BUDGET // 4:
                        p.add(c.pick([tr.MaxBiasAnalysis(), tr.ChangeSensePass(c.sense())]))
            return None
        if self._mode == "self":
            return passes[0] if passes else self
        return analysis_result(self, None, cache)


def analysis_result(p, model, cache):
    c = p._ctx()
    mode = p._mode
    if c is None or mode == "none":
        return None
    if mode == "raise":
        raise hostile_exception(c)
    if mode == "pool":
        return c.pick(c.pool.everything(), None)
    if mode == "model":
        return model if model is not None else cache
    if mode == "bad_repr":
        return BadRepr(p._ref, c.pick(["raise", "type"]))
    if mode == "self":
        return p
    return c.pick([0, False, "", 1.5, float("nan"), [1, 2], {"k": 1}, cache, np.arange(3), mv.Sense.Max])


class FzTransformation(Hostile, tr.TransformationPass):
    def __init__(self, c):
        self._setup(c, c.pick(["ok", "ok", "ok", "ok", "odd_action", "wrong", "other_model", "leak", "raise"]))
        self._back = c.pick(["ok", "ok", "ok", "filtered", "reenter", "raise", "wrong", "keep", "pool",
                             "foreign", "edit"])

    @property
    def invalidates(self):
        return self._attr("invalidates")

    def run(self, model, cache):
        self._side_effect(model, cache)
        c = self._ctx()
        if c is None:
            return model, AT.DidNothing
        mode = self._mode
        if mode == "raise":
            raise hostile_exception(c)
        if mode == "odd_action":
            arm(self._ref, ACTION_PANIC)
            return model, c.pick(ODD_ACTIONS)
        if mode == "wrong":
            return c.pick([None, 3, "m", [model, AT.DidTransform], (model,), (model, AT.DidTransform, None, None),
                           (model, 0), (1, AT.DidTransform), types.SimpleNamespace(model=model, action=AT.DidTransform),
                           types.SimpleNamespace(model=model, action=None, analysis=None)])
        if mode == "other_model":
            state(c).touched = True  # a new model takes the active environment, maybe a pool one
            other = c.pick([mv.Model(plain_name(c) if c.chance(0.3) else "fresh"), model.deep_clone(), c.model(), model])
            return other, AT.DidTransform
        if mode == "leak":
            # a reference kept past the call: the run fails, the model lives on in the pool
            c.add(c.pick([model, model.objective, model.constraints, model]))
            return model, AT.DidTransform
        action = AT.DidTransform if c.chance(0.8) else AT.DidNothing
        analysis = c.pick([None, None, 1, "info", BadRepr(self._ref, "raise")])
        shape = c.rng.randrange(4)
        if shape == 0:
            return model, action
        if shape == 1:
            return model, action, analysis
        if shape == 2:
            return tr.TransformationOutcome(model, action, analysis)
        return types.SimpleNamespace(model=model, action=action, analysis=analysis)

    def backwards(self, solution, cache):
        c = self._ctx()
        mode = self._back
        if c is None or mode == "ok":
            return solution
        if mode == "filtered":
            return solution.filter(lambda r: True)
        if mode == "reenter":
            reenter(self._ref)
            return solution
        if mode == "foreign":
            env = mv.Environment()
            mv.Variable("f", env=env)
            return mv.Solution.from_dict({"f": 1}, env=env)
        # a backwards that raises, returns no solution or one still held elsewhere
        arm(self._ref, BACKWARDS_PANIC)
        if mode == "raise":
            raise hostile_exception(c)
        if mode == "wrong":
            return c.pick([None, 3, solution.samples, [solution], "s"])
        if mode == "keep":
            c.add(solution)
            return solution
        if mode == "pool":
            sols = [s for s in c.pool.other if isinstance(s, mv.Solution)]
            return c.pick(sols, solution) if c.chance(0.8) else c.model()
        # edit: a column set in place, sometimes of the wrong length
        n = len(solution)
        solution.obj_values = c.pick([[1.0] * n, [c.number()] * n, [0.0] * (n + 1), None, tame(c)])
        return solution


class Reentering(tr.TransformationPass):
    """Runs, or maps back through, the manager that holds it again, down to a given depth.
    The operation that makes it drops its manager afterwards, so no cycle is left."""

    name = "reentering"

    def __init__(self):
        self.run_levels = self.back_levels = self.depth = 0
        self.pm = self.ir = None

    def deeper(self, levels, call):
        if self.pm is None or self.depth >= levels:
            return None
        self.depth += 1
        try:
            return call()
        finally:
            self.depth -= 1

    def run(self, model, cache):
        self.deeper(self.run_levels, lambda: self.pm.run(model))
        return model, AT.DidTransform

    def backwards(self, solution, cache):
        back = self.deeper(self.back_levels, lambda: self.pm.backwards(solution, self.ir))
        return solution if back is None else back


REENTRY_REFUSED = "RecursionError: maximum recursion depth exceeded"


class Incomplete(tr.TransformationPass):
    """Lacks backwards: refused when stored."""

    name = "incomplete"

    def run(self, model, cache):
        return model, AT.DidNothing


class Cond:
    """The condition of an if-else pass."""

    def __init__(self, c):
        self.ref = weakref.ref(c)
        self.mode = c.pick([True, False, np.True_, np.False_, "cache", "cache", 1, None, "raise", "reenter",
                            "repr"])

    def __call__(self, cache):
        c = self.ref()
        mode = self.mode
        if c is None or isinstance(mode, (bool, np.bool_)) or mode is None or mode == 1:
            return mode
        if mode == "raise":
            raise hostile_exception(c)
        if mode == "reenter":
            reenter(self.ref)
            return c.chance(0.5)
        if mode == "repr":
            return repr(cache) != ""
        return cache.get(c.pick(PASS_NAMES)) is None and cache.max_bias() is None


# ---------------------------------------------------------------------------
# Building passes, pipelines and managers


def cost(obj, depth=0):
    """The number of passes a run of obj may reach."""
    if depth > 6:
        return BUDGET
    if isinstance(obj, tr.Pipeline):
        return 1 + sum(cost(p, depth + 1) for p in obj.passes)
    if isinstance(obj, tr.IfElsePass):
        return IF_ELSE_COST
    return 1


def builtin_pass(c):
    r = c.rng.randrange(3)
    if r == 0:
        return tr.ChangeSensePass(c.sense() if c.chance(0.9) else c.hostile())
    if r == 1:
        return tr.MaxBiasAnalysis()
    vtype = c.pick([mv.Vtype.Spin, mv.Vtype.Binary]) if c.chance(0.9) else c.vtype()
    prefix = c.pick([None, None, "s_", "", "x"]) if c.chance(0.9) else c.name()
    return tr.BinarySpinPass(vtype, prefix)


def python_pass(c):
    r = c.rng.random()
    if r < 0.35:
        return FzAnalysis(c)
    if r < 0.8:
        return FzTransformation(c)
    if r < 0.97:
        return FzMeta(c)
    return Incomplete()


def new_pass(c, st, depth=0, stored=True):
    """A pass of any kind; stored pipelines may join unless they could grow inside an if-else branch."""
    r = c.rng.random()
    if r < 0.3:
        return builtin_pass(c)
    if r < 0.75:
        return python_pass(c)
    if r < 0.88 and depth < 2:
        if stored and st.pipelines and c.chance(0.5):
            p = c.pick(st.pipelines)
            if cost(p) < BUDGET // 3:
                return p
        return new_pipeline(c, st, depth + 1, stored)
    if depth < 1:
        return new_if_else(c, st, depth + 1)
    return builtin_pass(c)


def new_pipeline(c, st, depth=0, stored=True):
    passes = [new_pass(c, st, depth, stored) for _ in range(c.rng.randint(0, 3))]
    name = None if c.chance(0.5) else (c.pick(PASS_NAMES) if c.chance(0.9) else c.hostile())
    st.building += 1
    try:
        return tr.Pipeline(passes, name) if c.chance(0.5) else tr.Pipeline(passes=passes, name=name)
    finally:
        st.building -= 1


def new_if_else(c, st, depth=1):
    # the branches are this pass's own, so they never grow later
    then = new_pipeline(c, st, depth, stored=False)
    otherwise = new_pipeline(c, st, depth, stored=False)
    requires = c.pick([[], [], [], [], ["a"], ("max-bias",)]) if c.chance(0.9) else c.hostile()
    cond = Cond(c) if c.chance(0.9) else c.pick([c.hostile(), lambda: True, len])
    name = None if c.chance(0.6) else (c.pick(PASS_NAMES) if c.chance(0.9) else c.hostile())
    if c.chance(0.05):
        then = c.hostile()
    return tr.IfElsePass(requires, cond, then, otherwise, *([name] if c.chance(0.5) else []))


def manager(c, st):
    """A stored manager, or a new one from random passes."""
    if st.managers and c.chance(0.5):
        return c.pick(st.managers)
    passes = [new_pass(c, st) for _ in range(c.rng.randint(0, 4))]
    st.building += 1
    try:
        pm = tr.PassManager(passes) if passes or c.chance(0.5) else tr.PassManager()
    finally:
        st.building -= 1
    entry = [pm, passes]
    keep(st.managers, entry)
    for p in passes:
        if isinstance(p, tr.Pipeline) and not any(p is q for q in st.pipelines):
            keep(st.pipelines, p)
    return entry


def fitting_solution(c, model):
    """Samples of every variable of model, each of its type."""
    names = []
    for v in model.variables():
        names.append((v.name, v.vtype))
    rows = []
    for _ in range(c.rng.randint(1, 3) if c.chance(0.95) else 0):
        row = {}
        for n, vt in names:
            if vt == mv.Vtype.Spin:
                row[n] = c.pick([-1, 1])
            elif vt == mv.Vtype.Binary:
                row[n] = c.pick([0, 1])
            elif vt == mv.Vtype.Integer:
                row[n] = c.rng.randint(-2, 5)
            else:
                row[n] = c.pick([0.5, -1.25, 3.0])
        rows.append(row)
    sol = mv.Solution.from_dicts(rows, model=model) if c.chance(0.7) else \
        mv.Solution.from_dicts(rows, env=model.environment)
    if c.chance(0.5):
        sol = model.evaluate(sol)
    return sol


def solution_text(sol):
    try:
        return repr((sol.variable_names, None if sol.obj_values is None else list(sol.obj_values),
                     sol.samples.tolist(), None if sol.raw_energies is None else list(sol.raw_energies)))
    except Exception:  # noqa: BLE001
        return None


def backwards(c, st, pm, ir):
    """pm.backwards on a solution of ir's model, a pool solution or a hostile one."""
    r = c.rng.random()
    private = True
    if r < 0.6:
        sol = fitting_solution(c, ir.model)
    elif r < 0.85:
        sols = [s for s in c.pool.other if isinstance(s, mv.Solution)]
        if not sols:
            return None
        sol = c.pick(sols)
        # the solution stays locked for the call: nothing else may use a pool solution then
        if c.threaded or c.chance(0.5):
            sol = sol.filter(lambda r: True)
        else:
            private = False
    else:
        sol = c.hostile()
    if c.chance(0.05):
        ir = c.pick([c.hostile(), None, "ir"])
    before = solution_text(sol) if isinstance(sol, mv.Solution) else None
    checkable = c.unchanged_check()
    st.free, st.touched = private, False
    c.note("backwards", sol, ir)
    try:
        return pm.backwards(sol, ir)
    except errors.InternalPanicError as exc:
        # a mapped solution that does not fit the input model, at any depth of hostile passes
        if any(str(exc).startswith("internal panic: " + t) for t in EVALUATION_PANICS):
            return None
        raise
    finally:
        st.free = False
        if before is not None and checkable() and not st.touched and solution_text(sol) != before:
            raise fz.Finding(f"PassManager.backwards changed its solution: {before:.200} -> "
                             f"{solution_text(sol):.200}")


def read_log(c, log, depth=0):
    out = []
    for e in log:
        out.append((e.pass_name, int(e.kind), repr(e), e.timing))
        comps = e.components
        if comps is not None and depth < 4:
            out.append(read_log(c, comps, depth + 1))
    return out


def read_cache(c, cache):
    q = c.rng.randrange(6)
    if q == 0:
        return cache.get(c.pick(PASS_NAMES) if c.chance(0.9) else c.hostile())
    if q == 1:
        return cache[c.pick(PASS_NAMES) if c.chance(0.9) else c.hostile()]
    if q == 2:
        info = cache.binary_spin_info()
        return info if info is None else (info.map, info.old_vtype, info.new_vtype, repr(info))
    if q == 3:
        mb, ie = cache.max_bias(), cache.if_else_info()
        return (mb if mb is None else (mb.val, repr(mb)), ie if ie is None else (ie.fulfilled_condition, repr(ie)))
    return cache_repr(c, cache)


def cache_repr(c, cache):
    """The cache listing; a stored value whose own repr fails makes it panic."""
    st = state(c)
    names = PASS_NAMES + [f"p{i}" for i in range(10)]
    for key in names + [f"{n}{i}" for n in names for i in (0, 1)]:
        try:
            repr(cache.get(key))
        except Exception as exc:  # noqa: BLE001
            st.armed[-1].add(f"{UNWRAP}{type(exc).__qualname__}: ")
    return repr(cache)


# ---------------------------------------------------------------------------
# Operations


def install(fuzz):
    """Registers the operations through fz.register (fz is api_fuzz)."""
    global fz
    fz = fuzz

    @operation("passes_run", 3)
    def op_passes_run(c, st):
        """A manager of random passes run on a pool model, then maybe mapped back."""
        m = c.model()
        if m is None:
            return None
        pm, passes = manager(c, st)
        if sum(cost(p) for p in passes) > BUDGET:
            st.managers[:] = [e for e in st.managers if e[0] is not pm]
            return None
        # the model stays locked for the run: only a private copy lets passes reenter the pool
        private = c.threaded or c.chance(0.5)
        target = m.deep_clone() if private else m
        before = None if private else fz.snapshot(m)
        checkable = c.unchanged_check()
        st.free, st.touched = private, False
        c.note("run", pm, target)
        try:
            ir = pm.run(target)
        finally:
            st.free = False
            if before is not None and checkable() and not st.touched and fz.snapshot(m) != before:
                raise fz.Finding(f"PassManager.run changed its model: {before!r:.200} -> {fz.snapshot(m)!r:.200}")
        keep(st.runs, (pm, ir))
        q = c.rng.randrange(4)
        if q == 0:
            return read_log(c, ir.execution_log)
        if q == 1:
            return read_cache(c, ir.cache)
        if q == 2:
            return backwards(c, st, pm, ir)
        return ir.model

    @operation("passes_backwards", 1.5)
    def op_passes_backwards(c, st):
        """A stored run mapped back, sometimes through another manager."""
        if not st.runs:
            return None
        pm, ir = c.pick(st.runs)
        if c.chance(0.15) and st.managers:
            pm = c.pick(st.managers)[0]
        return backwards(c, st, pm, ir)

    @operation("passes_build", 1.5)
    def op_passes_build(c, st):
        """Pipelines, if-else passes and managers built, grown and read, with hostile arguments."""
        q = c.rng.randrange(10)
        st.building += 1
        if q == 0:
            p = new_pipeline(c, st)
            keep(st.pipelines, p)
            return len(p), p.name
        if q == 1:
            args = c.pick([[c.hostile()], [[builtin_pass(c), c.hostile()]], [[], c.hostile()], ["abc"], []])
            return tr.Pipeline(*args)
        if q == 2 and st.pipelines:
            p = c.pick(st.pipelines)
            if cost(p) > BUDGET // 2:
                p.clear()
                return None
            other = c.pick([new_pass(c, st), c.pick(st.pipelines), p, c.hostile()])
            if cost(p) + cost(other) > BUDGET // 2:
                return None
            c.note("pipeline add", p, other)
            p.add(other)
            return len(p)
        if q == 3 and st.pipelines:
            p = c.pick(st.pipelines)
            return len(p), p.name, p.passes, p.requires, p.satisfies, repr(p), str(p)
        if q == 4 and st.pipelines and c.chance(0.3):
            c.pick(st.pipelines).clear()
            return None
        if q == 5:
            ie = new_if_else(c, st)
            return str(tr.PassManager([ie])), repr(tr.PassManager([ie]))
        if q == 6:
            entry = manager(c, st)
            p = c.pick([new_pass(c, st), c.hostile(), c.pick(st.pipelines, tr.MaxBiasAnalysis())])
            entry[0].add(p)
            entry[1].append(p)
            return None
        if q == 7:
            pm = c.pick(st.managers)[0] if st.managers else tr.PassManager()
            return str(pm), repr(pm)
        if q == 8:
            return tr.PassManager(c.pick([c.hostile(), "abc", [c.hostile()], None, (builtin_pass(c),)]))
        return [type(p).__name__ for p in (c.pick(st.pipelines).passes if st.pipelines else [])]

    @operation("passes_ir_read", 1)
    def op_passes_ir_read(c, st):
        """The model, cache and log of a stored run."""
        if not st.runs:
            return None
        _, ir = c.pick(st.runs)
        q = c.rng.randrange(4)
        if q == 0:
            return ir.model
        if q == 1:
            return read_log(c, ir.execution_log)
        return read_cache(c, ir.cache)

    @operation("passes_reentry", 0.5)
    def op_passes_reentry(c, st):
        """A pass that runs and maps back through its own manager again, at random depths;
        too deep ends in RecursionError, wrapped by the levels above it."""
        m = c.model()
        if m is None:
            return None
        p = Reentering()
        pm = tr.PassManager([p] + ([builtin_pass(c)] if c.chance(0.3) else []))
        p.pm = pm
        p.run_levels = c.rng.randint(0, 120) if c.chance(0.2) else c.rng.randint(0, 4)
        p.back_levels = c.rng.randint(0, 12) if c.chance(0.2) else c.rng.randint(0, 4)
        target = m.deep_clone()
        try:
            outcomes = []
            try:
                p.ir = pm.run(target)
                outcomes.append("ok")
            except (errors.CompilationError, RecursionError) as exc:
                if REENTRY_REFUSED not in str(exc):
                    raise
                outcomes.append("refused")
            if p.ir is None:
                p.run_levels = 0
                p.ir = pm.run(target)
            try:
                pm.backwards(fitting_solution(c, p.ir.model), p.ir)
                outcomes.append("ok")
            except errors.InternalPanicError as exc:
                text = str(exc)
                if any(text.startswith("internal panic: " + t) for t in EVALUATION_PANICS):
                    outcomes.append("unfit")
                elif text.startswith("internal panic: " + BACKWARDS_PANIC) and REENTRY_REFUSED in text:
                    outcomes.append("refused")
                elif text.startswith("internal panic: " + BACKWARDS_PANIC) and any(t in text for t in EVALUATION_PANICS):
                    # an unfit solution met at an inner level, wrapped by the levels above it
                    outcomes.append("unfit")
                else:
                    raise
            except RecursionError as exc:
                if REENTRY_REFUSED not in str(exc):
                    raise
                outcomes.append("refused")
            # every level was left again: one more of each still works
            p.run_levels = p.back_levels = 1
            p.ir = pm.run(target)
            if p.depth != 0 or [e.pass_name for e in p.ir.execution_log][:1] != ["reentering"]:
                raise fz.Finding(f"a manager run again from its pass left depth {p.depth} or a wrong log")
            return outcomes
        finally:
            p.pm = p.ir = None

    @operation("passes_outcome", 0.5)
    def op_passes_outcome(c, st):
        """TransformationOutcome and the placeholder members of the base classes, with hostile arguments."""
        m = c.model()
        model = m if m is not None and c.chance(0.8) else c.hostile()
        cache = c.pick(st.runs)[1].cache if st.runs and c.chance(0.8) else c.hostile()
        q = c.rng.randrange(8)
        if q == 0:
            action = c.pick(ODD_ACTIONS + [AT.DidTransform, AT.DidNothing]) if c.chance(0.8) else c.hostile()
            o = tr.TransformationOutcome(model, action, *([c.operand()] if c.chance(0.5) else []))
            for attr in ("model", "action", "analysis"):
                if c.chance(0.3):
                    setattr(o, attr, c.pick([c.hostile(), c.model(), AT.DidNothing, None]))
                if c.chance(0.1):
                    delattr(o, attr)
            return o.model, int(o.action), o.analysis
        if q == 1:
            return tr.TransformationOutcome.nothing(model).model
        if q == 2:
            return tr.TransformationPass(c.hostile()).run(model, cache)
        if q == 3:
            sols = [s for s in c.pool.other if isinstance(s, mv.Solution)]
            return tr.TransformationPass().backwards(c.pick(sols) if sols and c.chance(0.8) else c.hostile(), cache)
        if q == 4:
            return tr.AnalysisPass().run(model, cache)
        if q == 5:
            return tr.MetaAnalysisPass().run(c.pick([[builtin_pass(c)], c.hostile(), []]), cache)
        if q == 6:
            p = c.pick([tr.TransformationPass(), tr.AnalysisPass(), tr.MetaAnalysisPass(), tr.BasePass()])
            return [getattr(p, a, None) for a in ("requires", "invalidates")], p.name
        p = builtin_pass(c)
        return p.name, p.requires, repr(p), getattr(p, "invalidates", None)
