"""API fuzzer operations: the QUBO, BQM and CQM translators and the solver-result translators."""
from __future__ import annotations

import math

import numpy as np

import morvane as mv
from morvane import errors
from morvane import translator as tr

# Internal panics that the translators raise by design for inputs they read
# without a check: short count, index or energy arrays, out-of-range
# positions, malformed Q-CTRL keys and bitstrings.
BQM_PANICS = ("BQM position ",)
DWAVE_PANICS = ("negative count in a sample set", "index out of bounds: the counts",
                "index out of bounds: the energies")
NUMPY_PANICS = ("index out of bounds: the counts", "index out of bounds: the indices",
                "index out of bounds: the energies")
IBM_PANICS = ("ordering variable ",)
QCTRL_PANICS = ("variable key without a bracketed index", "variable key index is not an unsigned number",
                "bitstring character is not a decimal digit", "no variable key names bitstring variable",
                "index out of bounds: the bitstring digits")

_libs: dict = {}


def lib(name):
    """A third-party module imported once; None when it is not importable."""
    if name not in _libs:
        try:
            if name == "dimod":
                import dimod as m
            elif name == "qiskit":
                from qiskit.primitives import BitArray, DataBin, PrimitiveResult, SamplerPubResult
                from qiskit_optimization import QuadraticProgram

                m = type("Qiskit", (), dict(BitArray=BitArray, DataBin=DataBin, PrimitiveResult=PrimitiveResult,
                                            SamplerPubResult=SamplerPubResult, QuadraticProgram=QuadraticProgram))
            elif name == "pyscipopt":
                import pyscipopt as m
            else:
                m = None
        except Exception:  # noqa: BLE001 - a missing or broken package
            m = None
        _libs[name] = m
    return _libs[name]


def allowed_panic(exc, prefixes):
    text = str(exc)
    return isinstance(exc, errors.InternalPanicError) and any(
        text.startswith("internal panic: " + p) for p in prefixes)


def guarded(prefixes, fn, *args, **kw):
    """fn(*args, **kw), with the documented internal panics taken as refusals."""
    try:
        return fn(*args, **kw)
    except errors.InternalPanicError as exc:
        if allowed_panic(exc, prefixes):
            return None
        raise


def install(fz):
    """Registers the operations through fz.register (fz is api_fuzz)."""
    Boom, _raise = fz.Boom, fz._raise

    def hostile(c):
        try:
            return c.hostile()
        except Exception:  # noqa: BLE001 - an operand that fails to build
            return None

    # -----------------------------------------------------------------------
    # Hostile arrays

    def values(c, n):
        r = c.rng.random()
        if r < 0.6:
            return [c.pick([0, 1, -1, 2, 0.5, -2.5, 3]) for _ in range(n)]
        pool = [0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 1e308, -1e308, -0.0, 5e-324, 2.0**63, 1e300]
        return [c.pick(pool) for _ in range(n)]

    def with_dtype(c, vals, shape, dtype):
        """An array of the values in the dtype; odd values cast as NumPy can."""
        try:
            with np.errstate(all="ignore"):
                return np.array(vals, dtype=np.float64).reshape(shape).astype(dtype)
        except Exception:  # noqa: BLE001
            return np.zeros(shape, dtype=dtype)

    def layout(c, a):
        """The array in a hostile memory layout or wrapper."""
        r = c.rng.randrange(14)
        if r == 0:
            return np.asfortranarray(a)
        if r == 1 and a.ndim >= 1:
            big = np.repeat(a, 2, axis=-1) if a.size else a
            return big[..., ::2]  # non-contiguous unless empty
        if r == 2:
            b = a.copy()
            b.flags.writeable = False
            return b
        if r == 3 and a.dtype.itemsize > 1:
            raw = np.zeros(a.nbytes + a.dtype.itemsize, dtype=np.uint8)
            b = raw[1:a.nbytes + 1].view(a.dtype).reshape(a.shape)  # unaligned
            b[...] = a
            return b
        if r == 4:
            return a.view(Sub)
        if r == 5 and a.ndim == 2:
            return np.asmatrix(a)
        if r == 6:
            return a.astype(a.dtype.newbyteorder(">")) if a.dtype.kind in "fiuc" else a
        if r == 7:
            return np.ma.masked_array(a, mask=np.zeros(a.shape, dtype=bool))
        if r == 8 and a.ndim == 2:
            return a.T
        if r == 9 and a.size:
            return np.broadcast_to(a.reshape(-1)[:1].reshape((1,) * a.ndim), a.shape)
        if r == 10:
            return a.tolist()
        if r == 11 and a.ndim == 2 and a.shape[0] == a.shape[1]:
            b = np.zeros((a.shape[0] + 1, a.shape[1] + 1), dtype=a.dtype)
            b[1:, 1:] = a
            return b[1:, 1:]  # a window into a larger buffer
        return a

    class Sub(np.ndarray):
        def __array_finalize__(self, obj):
            self.tag = "sub"

        def __len__(self):
            return 2**40

        def __getitem__(self, item):
            raise Boom("getitem")

    DTYPES = [np.float64, np.float64, np.float64, np.int64, np.int64, np.int8, np.uint64, np.float32, np.float16,
              np.complex128, object, bool, np.int32, "U3", "M8[s]"]

    def hostile_matrix(c):
        r = c.rng.random()
        n = c.rng.randint(0, 5)
        if r < 0.7:
            shape = (n, n)
        else:
            shape = c.pick([(), (n,), (n, n + 1), (n + 1, n), (n, n, 2), (0, n), (1, 1, 1)])
        size = int(np.prod(shape)) if shape else 1
        dtype = c.pick(DTYPES) if c.chance(0.25) else c.pick([np.float64, np.int64])
        a = with_dtype(c, values(c, size), shape, dtype)
        if c.chance(0.3):
            a = layout(c, a)
        if c.chance(0.05):
            return hostile(c)
        return a

    # -----------------------------------------------------------------------
    # QUBO

    def names_arg(c, n):
        r = c.rng.randrange(10)
        if r < 4:
            return [f"q{i}" for i in range(n)]
        if r == 4:
            return [c.name() for _ in range(n)]
        if r == 5:
            return [f"q{i}" for i in range(n + c.pick([-1, 1]))]
        if r == 6:
            return np.array([f"q{i}" for i in range(n)])
        if r == 7:
            return fz.LyingList([f"q{i}" for i in range(n)], c.pick([0, -1, 2**40, "raise"]))
        if r == 8:
            return (f"q{i}" for i in range(n))
        return hostile(c)

    def qubo_oracle(a, offset, vtype, model):
        """The model of a float64 or int64 matrix read back as a matrix."""
        m = np.asarray(a, dtype=np.float64)
        q = tr.QuboTranslator.from_zeltik(model)
        got = q.matrix
        n = m.shape[0]
        if got.shape != (n, n) or len(q.variable_names) != n:
            raise fz.Finding(f"QUBO round trip: shape {got.shape} for a {n} x {n} matrix")
        want = (m + m.T) * 0.5
        diag = np.diag(m).copy()
        np.fill_diagonal(want, 0.0 if vtype == mv.Vtype.Spin else diag)
        want_offset = 0.0
        if vtype == mv.Vtype.Spin:
            for d in diag:
                want_offset += d
        want_offset += 0.0 if offset is None else float(offset)
        if not np.array_equal(got, want) or q.offset != want_offset:
            raise fz.Finding(f"QUBO round trip of {m.tolist()} gave {got.tolist()}, offset {q.offset} "
                             f"(expected {want.tolist()}, {want_offset})")
        return q

    @fz.register("qubo_to_zeltik", 1.5)
    def op_qubo_to_zeltik(c):
        a = hostile_matrix(c)
        n = a.shape[0] if isinstance(a, np.ndarray) and a.ndim >= 1 else 2
        kw = {}
        if c.chance(0.4):
            kw["offset"] = c.number() if c.chance(0.8) else hostile(c)
        if c.chance(0.4):
            kw["variable_names"] = names_arg(c, n)
        if c.chance(0.3):
            kw["name"] = c.name() if c.chance(0.8) else hostile(c)
        if c.chance(0.4):
            kw["vtype"] = c.vtype()
        c.note("QuboTranslator.to_zeltik", a, kw)
        model = tr.QuboTranslator.to_zeltik(a, **kw)
        plain = (type(a) is np.ndarray and a.dtype in (np.float64, np.int64) and a.dtype.isnative
                 and a.ndim == 2 and np.isfinite(a).all() and np.abs(a).max(initial=0) < 1e300)
        offset = kw.get("offset")
        if (plain and kw.get("vtype") in (None, mv.Vtype.Binary, mv.Vtype.Spin)
                and (offset is None or type(offset) in (int, float) and math.isfinite(offset) and abs(offset) < 1e300)):
            qubo_oracle(a, offset, kw.get("vtype"), model)
        return model

    def small_model(c):
        """A fresh small model, mostly one the QUBO and BQM translators take."""
        env = mv.Environment()
        vt = c.pick([mv.Vtype.Binary, mv.Vtype.Spin]) if c.chance(0.85) else c.vtype()
        m = mv.Model(c.pick(["m", "", "unnamed"]), env=env)
        try:
            vs = [mv.Variable(f"v{i}", vtype=vt, env=env) for i in range(c.rng.randint(0, 4))]
        except Exception:  # noqa: BLE001 - a hostile vtype
            return m
        num = (lambda: c.number()) if c.chance(0.1) else (lambda: bias(c))
        obj = mv.Expression.const(num(), env) if c.chance(0.5) else mv.Expression(env)
        for v in vs:
            obj += num() * v
        for u, v in zip(vs, vs[1:]):
            obj += num() * u * v
        if c.chance(0.1) and len(vs) >= 3:
            obj += vs[0] * vs[1] * vs[2]
        m.objective = obj
        if c.chance(0.1) and vs:
            m.add_constraint(vs[0] <= 1)
        if c.chance(0.1):
            m.set_sense(mv.Sense.Max)
        if c.chance(0.15) and len(vs) >= 2:
            m.substitute(vs[c.rng.randrange(len(vs))], mv.Expression.const(1.0, env))
        if c.chance(0.1):
            mv.Variable("unused", vtype=vt, env=env)
        return m

    def some_model(c):
        if c.pool.models and c.chance(0.3):
            return c.model()
        if c.chance(0.05):
            return hostile(c)
        return small_model(c)

    @fz.register("qubo_from_zeltik", 1)
    def op_qubo_from_zeltik(c):
        m = some_model(c)
        c.note("QuboTranslator.from_zeltik", m)
        q = tr.QuboTranslator.from_zeltik(m)
        fz.push(c.rng, c.pool.other, q)  # for the generic steps
        mat = q.matrix
        if mat.shape != (len(mat), len(mat)) or mat.dtype != np.float64 or not mat.flags.c_contiguous:
            raise fz.Finding(f"Qubo.matrix of shape {mat.shape} and dtype {mat.dtype}")
        out = (q.name, q.vtype, q.offset, q.variable_names, repr(q))
        if c.chance(0.3) and isinstance(m, mv.Model) and len(mat) == len(q.variable_names):
            back = tr.QuboTranslator.to_zeltik(mat, q.offset, q.variable_names, q.name, q.vtype)
            again = tr.QuboTranslator.from_zeltik(back)
            want = mat.copy()
            if q.vtype == mv.Vtype.Spin:
                np.fill_diagonal(want, 0.0)  # a spin diagonal goes into the offset
            if not (np.array_equal(again.matrix, want) or np.isnan(mat).any()):
                raise fz.Finding(f"QUBO back and forth changed {mat.tolist()} into {again.matrix.tolist()}")
        if c.chance(0.2):
            for attr in ("name", "vtype", "offset", "matrix", "variable_names", "n"):
                try:
                    setattr(q, attr, hostile(c))
                except (AttributeError, TypeError):
                    pass
        return out

    # -----------------------------------------------------------------------
    # BQM

    LABELS = ["a", "b", "c", "x_1", "A1", "z,z", "é", "", "1x", "a b", "a[0]", "x" * 200]

    def label(c):
        r = c.rng.random()
        if r < 0.8:
            return c.pick(LABELS[:5])
        # no None: dimod 0.12 crashes on the next label after refusing it
        return c.pick(LABELS + [0, 1, -1, 2.5, ("a", 1), frozenset(), True, np.str_("a"), "a\x00",
                                "\ud800"])

    def bias(c):
        if c.chance(0.75):
            return c.pick([0, 1, -1, 2.5, -0.5, 3])
        return c.pick([math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 2**63, 10**30, -0.0])

    def real_bqm(c, dimod):
        vartype = c.pick(["BINARY", "SPIN"])
        bqm = dimod.BinaryQuadraticModel(vartype)
        labels = list(dict.fromkeys(label(c) for _ in range(c.rng.randint(0, 4))))
        for v in labels:
            try:
                bqm.add_linear(v, bias(c))
            except Exception:  # noqa: BLE001 - dimod refused the label or bias
                pass
        vs = list(bqm.variables)
        for u, v in zip(vs, vs[1:]):
            try:
                bqm.add_quadratic(u, v, bias(c))
            except Exception:  # noqa: BLE001
                pass
        try:
            bqm.offset = bias(c)
        except Exception:  # noqa: BLE001
            pass
        if c.chance(0.1):
            bqm = dimod.BinaryQuadraticModel(vartype, dtype=c.pick([np.float32, object]))
            for v in labels:
                bqm.add_linear(v, c.pick([1, 2.5, math.nan]))
        return bqm

    def fake_bqm_class(c, dimod):
        """A BQM subclass whose attributes are missing, raise or have wrong types."""
        attr = c.pick(["variables", "linear", "quadratic", "vartype", "offset"])
        val = c.pick([_raise, "str", 7, None, [("a", 1.0)], {"a": math.nan}, {("a", "zz"): 1.0},
                      fz.Reentrant(c, 1), "missing"])

        def get(self):
            if val is _raise:
                raise Boom(attr)
            if val == "missing":
                raise AttributeError(attr)
            if isinstance(val, fz.Reentrant):
                val._enter()
                return getattr(dimod.BinaryQuadraticModel, attr).__get__(self)
            return val

        return type("FakeBQM", (dimod.BinaryQuadraticModel,), {attr: property(get)}), attr

    @fz.register("bqm_translator", 1.5)
    def op_bqm_translator(c):
        dimod = lib("dimod")
        q = c.rng.randrange(10)
        if dimod is None and q < 7:
            q = 7
        if q < 4:
            bqm = real_bqm(c, dimod)
            if q == 3:
                cls, attr = fake_bqm_class(c, dimod)
                fake = cls(bqm.vartype)
                for v, b in bqm.linear.items():
                    fake.add_linear(v, b)
                bqm = fake
            name = c.pick([None, "n", "", hostile(c)]) if c.chance(0.3) else None
            c.note("BqmTranslator.to_zeltik", bqm, name)
            m = guarded(BQM_PANICS, tr.BqmTranslator.to_zeltik, bqm, name)
            if m is not None and q < 3 and isinstance(m, mv.Model):
                check_bqm_model(bqm, m)
            return m
        if q < 7:
            m = some_model(c)
            c.note("BqmTranslator.from_zeltik", m)
            bqm = tr.BqmTranslator.from_zeltik(m)
            if c.chance(0.5):
                back = guarded(BQM_PANICS, tr.BqmTranslator.to_zeltik, bqm)
                return back
            return bqm
        if q == 7:
            return tr.BqmTranslator.to_zeltik(hostile(c), hostile(c) if c.chance(0.3) else None)
        # translate with hostile arrays
        n = c.rng.randint(0, 4)
        names = names_arg(c, n)
        nl, nq = c.rng.randint(0, 5), c.rng.randint(0, 5)

        def pos(k):
            arr = np.array([c.pick([0, 1, 2, 3, n, 2**32, 2**63]) if c.chance(0.1) else c.rng.randrange(max(n, 1))
                            for _ in range(k)], dtype=np.uint64)
            return layout(c, arr) if c.chance(0.2) else arr

        def flt(k):
            arr = np.array([bias(c) for _ in range(k)], dtype=np.float64)
            return layout(c, arr) if c.chance(0.2) else arr

        args = [names, bias(c) if c.chance(0.9) else hostile(c), flt(nl), pos(nl + c.pick([0, 0, -1, 1])),
                flt(nq), pos(nq), pos(nq + c.pick([0, 0, 1])),
                c.pick(["BINARY", "SPIN", "binary", "Spin", "INTEGER", "", "ſpin", hostile(c)])]
        if c.chance(0.5):
            args.append(c.pick([None, "t", hostile(c)]))
        if c.chance(0.1):
            i = c.rng.randrange(len(args))
            args[i] = hostile(c)
        c.note("BqmTranslator.translate", *args)
        return guarded(BQM_PANICS, tr.BqmTranslator.translate, *args)

    def check_bqm_model(bqm, m):
        """The model of a real BQM has its labels, biases and offset."""
        labels = list(bqm.variables)
        if [v.name for v in m.variables()] != labels:
            raise fz.Finding(f"BQM labels {labels} gave variables {[v.name for v in m.variables()]}")
        want = float(bqm.offset)
        if bqm.vartype.name == "SPIN":
            return
        obj = m.objective
        for v in m.variables():
            b = float(bqm.get_linear(v.name))
            got = obj.get_linear(v)
            if not (got == b or (math.isnan(got) and math.isnan(b))):
                raise fz.Finding(f"BQM linear bias of {v.name}: {b} became {got}")
        got = obj.get_offset()
        if not (got == want or (math.isnan(got) and math.isnan(want))):
            raise fz.Finding(f"BQM offset {want} became {got}")

    # -----------------------------------------------------------------------
    # CQM

    def real_cqm(c, dimod):
        cqm = dimod.ConstrainedQuadraticModel()
        made = []
        for i in range(c.rng.randint(0, 3)):
            kind = c.pick(["BINARY", "SPIN", "INTEGER", "REAL"]) if c.chance(0.3) else "BINARY"
            v = label(c) if c.chance(0.2) else f"v{i}"
            try:
                kw = {}
                if kind in ("INTEGER", "REAL") and c.chance(0.5):
                    kw = dict(lower_bound=c.pick([0, -5, -1e30, 1.5]), upper_bound=c.pick([1, 10, 1e30, 2.5]))
                cqm.add_variable(kind, v, **kw)
                made.append(v)
            except Exception:  # noqa: BLE001 - dimod refused it
                pass
        obj = dimod.QuadraticModel()
        for v in made:
            try:
                obj.add_variable(cqm.vartype(v), v, lower_bound=cqm.lower_bound(v), upper_bound=cqm.upper_bound(v))
                obj.add_linear(v, bias(c))
            except Exception:  # noqa: BLE001
                pass
        for u, v in zip(made, made[1:]):
            try:
                obj.add_quadratic(u, v, bias(c))
            except Exception:  # noqa: BLE001
                pass
        try:
            obj.offset = bias(c)
            cqm.set_objective(obj)
        except Exception:  # noqa: BLE001
            pass
        for k in range(c.rng.randint(0, 3)):
            terms = [(v, bias(c)) for v in c.some_of(made, 2)]
            sense = c.pick(["<=", ">=", "=="])
            lab = c.pick([None, f"c{k}", label(c), "inf1", "nan"])
            try:
                r = c.rng.randrange(4)
                if r == 0 and len(made) >= 2:
                    cqm.add_discrete(made[:2], label=lab)
                elif r == 1:
                    cqm.add_constraint_from_iterable(terms, sense, rhs=bias(c), label=lab,
                                                     weight=c.pick([None, 1.0, 5.0]),
                                                     penalty=c.pick(["linear", "quadratic"]))
                else:
                    cqm.add_constraint_from_iterable(terms, sense, rhs=bias(c), label=lab)
            except Exception:  # noqa: BLE001
                pass
        return cqm

    @fz.register("cqm_translator", 1)
    def op_cqm_translator(c):
        dimod = lib("dimod")
        q = c.rng.randrange(8)
        if dimod is None:
            q = 7
        if q < 3:
            cqm = real_cqm(c, dimod)
            if q == 2:
                attr = c.pick(["variables", "objective", "constraints", "vartype", "lower_bound", "discrete"])
                cqm = _retyped(cqm, type("FakeCQM", (dimod.ConstrainedQuadraticModel,),
                                         {attr: property(lambda self: _raise())}))
            c.note("CqmTranslator.to_zeltik", cqm)
            return tr.CqmTranslator.to_zeltik(cqm)
        if q < 6:
            m = some_model(c) if c.chance(0.7) else small_model(c)
            c.note("CqmTranslator.from_zeltik", m)
            cqm = tr.CqmTranslator.from_zeltik(m)
            if c.chance(0.5):
                return tr.CqmTranslator.to_zeltik(cqm)
            return cqm
        if q == 6:
            return tr.CqmTranslator.to_zeltik(dimod.BinaryQuadraticModel("BINARY") if c.chance(0.5) else hostile(c))
        return tr.CqmTranslator.from_zeltik(hostile(c))

    def _retyped(obj, cls):
        try:
            obj.__class__ = cls
        except TypeError:
            pass
        return obj

    # -----------------------------------------------------------------------
    # Solver results

    def result_env(c):
        """An environment for a result: a pool one, a fresh one, or none."""
        r = c.rng.random()
        if r < 0.35 and c.pool.envs:
            return c.pick(c.pool.envs)
        if r < 0.9:
            env = mv.Environment()
            for i in range(c.rng.randint(0, 3)):
                mv.Variable(f"v{i}", vtype=c.pick([mv.Vtype.Binary, mv.Vtype.Binary, mv.Vtype.Spin,
                                                   mv.Vtype.Integer, mv.Vtype.Real]), env=env)
            if c.chance(0.1) and env.num_variables > 1:
                mv.Model(env=env).substitute(env.variables()[0], mv.Expression.const(0.0, env))
            return env
        return None if c.chance(0.7) else hostile(c)

    def env_names(env):
        try:
            return [v.name for v in env.variables()]
        except Exception:  # noqa: BLE001
            return []

    def timing_arg(c):
        if c.chance(0.8):
            return None
        return mv.Timer.start().stop() if c.chance(0.7) else c.pick(["late", 1.5, hostile(c)])

    def sample_value(c):
        if c.chance(0.8):
            return c.pick([0, 1, 1, -1])
        return c.pick([2, 255, 256, -128, -129, 2**62, -(2**63), 7])

    def sample_rows(c, width):
        return [[sample_value(c) for _ in range(width)] for _ in range(c.rng.randint(0, 4))]

    def call_with_env(c, env, fn, *args, **kw):
        """fn with env passed, or with env active and not passed."""
        if isinstance(env, mv.Environment) and c.chance(0.2):
            with env:
                return fn(*args, **kw)
        return fn(*args, env=env, **kw)

    class Fake:
        """An object whose attributes are given by a dict; a value _raise raises."""

        def __init__(self, **attrs):
            self.__dict__["_attrs"] = attrs

        def __getattr__(self, name):
            attrs = self.__dict__["_attrs"]
            if name not in attrs:
                raise AttributeError(name)
            v = attrs[name]
            if v is _raise:
                raise Boom(name)
            return v

        def __repr__(self):
            return f"Fake({sorted(self.__dict__['_attrs'])})"

    def maybe(c, value, p=0.1):
        """The value, or now and then something hostile in its place."""
        if c.chance(p):
            return c.pick([_raise, None, "str", 3, [], hostile(c)])
        return value

    def wrap(c, value):
        """A method returning value (or raising, or not callable, or running
        other operations first)."""
        if c.chance(0.05):
            return value
        v = maybe(c, value, 0.08)
        if v is _raise:
            return _raise
        if c.chance(0.1):
            def reentering(*a, **k):
                c.reenter()
                return v
            return reentering
        return lambda *a, **k: v

    def odd_array(c, a, p=0.25):
        """The array in another dtype, shape or layout now and then."""
        if not c.chance(p):
            return a
        r = c.rng.randrange(4)
        if r == 0:
            try:
                return a.astype(c.pick(DTYPES))
            except Exception:  # noqa: BLE001
                return a
        if r == 1:
            return a.reshape(-1) if a.ndim > 1 else a.reshape(1, -1)
        if r == 2:
            return layout(c, a)
        with np.errstate(all="ignore"):
            return (a * c.pick([-1, 2**40, math.nan, 0])) if a.dtype.kind in "fiu" else a

    def dwave_input(c, env):
        dimod = lib("dimod")
        names = env_names(env)
        labels = list(names)
        c.rng.shuffle(labels)
        if c.chance(0.2):
            labels = labels[:-1] + ([c.pick(["zz", "GHOST_VAR", labels[0] if labels else "a"])] if c.chance(0.5)
                                    else [])
        if dimod is not None and c.chance(0.6):
            rows = sample_rows(c, len(labels))
            vartype = c.pick(["BINARY", "SPIN", "INTEGER"])
            try:
                if c.chance(0.2) and labels:
                    labels = [c.pick([0, 1, 2.5, ("t",), "a"]) for _ in labels]
                return dimod.SampleSet.from_samples((np.array(rows, dtype=np.int64).reshape(len(rows), len(labels)),
                                                     labels), vartype,
                                                    energy=[bias(c) for _ in rows],
                                                    num_occurrences=[c.pick([1, 2, 0, 2**40]) for _ in rows])
            except Exception:  # noqa: BLE001 - dimod refused the content
                return dimod.SampleSet.from_samples(([], []), "BINARY", energy=[])
        rows = sample_rows(c, len(labels))
        n = len(rows)
        sample = np.array(rows, dtype=np.int64).reshape(n, len(labels))
        occ = np.array([c.pick([1, 2, 0, -1, 2**62]) for _ in range(n + c.pick([0, 0, 0, -1, 1]))], dtype=np.int64)
        energy = np.array([bias(c) for _ in range(n + c.pick([0, 0, 0, -1]))], dtype=np.float64)
        record = Fake(sample=maybe(c, odd_array(c, sample)), num_occurrences=maybe(c, odd_array(c, occ)),
                      energy=maybe(c, odd_array(c, energy)))
        variables = maybe(c, c.pick([labels, tuple(labels), fz.LyingList(labels, c.pick([0, 2**40, "raise"])),
                                     np.array(labels, dtype=object)]) if c.chance(0.2) else labels)
        fake = Fake(variables=variables, record=maybe(c, record))
        fake._attrs["aggregate"] = wrap(c, fake)
        return fake

    def numpy_input(c, env):
        width = len(env_names(env)) + (c.pick([-1, 1]) if c.chance(0.1) else 0)
        rows = sample_rows(c, max(width, 0))
        with np.errstate(all="ignore"):
            result = np.array(rows, dtype=np.int64).reshape(len(rows), max(width, 0)).astype(
                c.pick([np.int64, np.float64, np.int8, np.uint8]))
        energies = np.array([bias(c) for _ in range(len(rows) + c.pick([0, 0, -1, 2]))], dtype=np.float64)
        return odd_array(c, result, 0.2), odd_array(c, energies, 0.2)

    def ibm_input(c, env):
        names = env_names(env)
        qk = lib("qiskit")
        width = len(names)
        if qk is not None and c.chance(0.5) and 0 < width <= 3:
            qp = qk.QuadraticProgram()
            qp_names = list(names)
            if c.chance(0.1):
                qp_names[-1] = "zz"
            for nm in qp_names:
                try:
                    qp.binary_var(nm)
                except Exception:  # noqa: BLE001 - a name qiskit refuses
                    qp.binary_var()
            qp.minimize(linear={qp_names[0]: bias(c) if c.chance(0.9) else 1.0})
            shots = c.rng.randint(0, 4)
            nbits = width + (c.pick([-1, 1]) if c.chance(0.1) else 0)
            raw = np.array([[c.rng.randrange(256) & ((1 << max(nbits, 0)) - 1)] for _ in range(shots)],
                           dtype=np.uint8).reshape(shots, 1)
            try:
                ba = qk.BitArray(raw, max(nbits, 1))
            except Exception:  # noqa: BLE001
                ba = qk.BitArray(np.zeros((0, 1), dtype=np.uint8), 1)
            result = qk.PrimitiveResult([qk.SamplerPubResult(qk.DataBin(meas=ba))])
            return result, qp
        counts = {}
        for _ in range(c.rng.randint(0, 3)):
            bits = "".join(c.pick("01") for _ in range(width))
            if c.chance(0.15):
                bits = c.pick(["", "2" * width, "a" * width, bits + "1", "٣" * width, " " + bits])
            counts[bits] = c.pick([1, 5, 0, -1, 2**64, 1.5, "1"]) if c.chance(0.1) else c.rng.randint(1, 9)
        meas = Fake(get_counts=wrap(c, counts))
        result = [Fake(data=maybe(c, Fake(meas=maybe(c, meas))))]
        if c.chance(0.1):
            result = c.pick([[], (), {}, "r", result * 2])
        qvars = [Fake(name=maybe(c, n)) for n in names]
        if c.chance(0.1):
            qvars = qvars[:-1]
        evaluate = c.pick([lambda s: 0.5, lambda s: math.nan, lambda s: "x", _raise, lambda s: sum(s),
                           lambda s: 10**400])
        qp = Fake(variables=maybe(c, qvars), objective=Fake(evaluate=evaluate))
        return result, qp

    def qctrl_input(c, env):
        width = len(env_names(env))
        dist = {}
        for _ in range(c.rng.randint(0, 3)):
            bits = "".join(c.pick("01") for _ in range(width))
            if c.chance(0.1):
                bits = c.pick(["", "9" * width, "a" * width, bits + "1", "٣" * width])
            dist[bits] = c.pick([1, 0, 2**64 - 1, 2**64, -1, 1.5, True]) if c.chance(0.1) else c.rng.randint(1, 9)
        keys = {f"x[{i}]": i for i in range(width)}
        if c.chance(0.15):
            keys[c.pick(["x", "x[-1]", "x[ 1]", "x[18446744073709551616]", "x[]", "x[1][0]", "[0]"])] = 0
        if c.chance(0.1):
            keys = {k: c.pick([v, 2**70, -1, width, None]) for k, v in keys.items()}
        entries = {"solution_bitstring": "0" * width, "solution_bitstring_cost": 0.0,
                   "final_bitstring_distribution": dist, "variables_to_bitstring_index_map": keys}
        if c.chance(0.15):
            k = c.pick(list(entries))
            if c.chance(0.5):
                del entries[k]
            else:
                entries[k] = hostile(c)
        return entries

    _scip: list = []

    def scip_model():
        """One solved SCIP model per process (they are slow to build)."""
        if not _scip:
            ps = lib("pyscipopt")
            m = ps.Model()
            m.hideOutput()
            x = m.addVar("v0", vtype="B")
            i = m.addVar("v1", vtype="I", lb=-3, ub=5)
            r = m.addVar("v2", vtype="C", lb=0, ub=2.5)
            m.addVar("extra", vtype="C", lb=1, ub=1)
            m.addCons(x + i + r <= 6)
            m.setObjective(3 * x + 2 * i + 3 * r, "maximize")
            m.optimize()
            _scip.append(m)
        return _scip[0]

    def zib_input(c, env):
        if lib("pyscipopt") is not None and c.chance(0.3):
            return scip_model()
        names = env_names(env)
        if c.chance(0.2):
            names = names[:-1] + ["zz"]
        vals = {n: c.pick([0.0, 1.0, 0.9999999, -1.0000001, 2.5, math.nan, math.inf, 1e300, -0.5])
                for n in names}
        xs = [Fake(name=maybe(c, n, 0.05)) for n in names]
        return Fake(getVars=wrap(c, xs), getVal=(lambda x: vals.get(x.name, 0.0)) if c.chance(0.95) else _raise,
                    getObjectiveSense=wrap(c, c.pick(["maximize", "minimize", "Maximize", 3])))

    def solution_check(c, env):
        """A check that a produced solution has one column per live variable
        of env as it was before the call (skipped when other operations ran
        meanwhile)."""
        names = env_names(env) if isinstance(env, mv.Environment) else None
        checkable = c.unchanged_check()
        return lambda sol: check_solution(sol, names) if checkable() else None

    def check_solution(sol, names):
        if not isinstance(sol, mv.Solution) or names is None:
            return
        if sol.variable_names != names or sol.samples.tolist() and len(sol.samples.tolist()[0]) != len(names):
            raise fz.Finding(f"solution over {sol.variable_names} for an environment of {names}")
        if len(sol.counts) != len(sol):
            raise fz.Finding(f"solution with {len(sol)} samples and {len(sol.counts)} counts")

    @fz.register("solution_to_zeltik", 1.5)
    def op_solution_to_zeltik(c):
        env = result_env(c)
        check = solution_check(c, env)
        which = c.rng.randrange(6)
        t = timing_arg(c)
        c.note("to_zeltik", which, env, t)
        if which == 0:
            ss = dwave_input(c, env)
            sol = guarded(DWAVE_PANICS, call_with_env, c, env, tr.DwaveTranslator.to_zeltik, ss, timing=t)
        elif which == 1:
            result, energies = numpy_input(c, env)
            sol = guarded(NUMPY_PANICS, call_with_env, c, env, tr.NumpyTranslator.to_zeltik, result, energies,
                          timing=t)
        elif which == 2:
            result, energies = numpy_input(c, env)
            aws = {"samples": result, "energies": energies}
            if c.chance(0.1):
                aws.pop(c.pick(["samples", "energies"]))
            sol = guarded(NUMPY_PANICS, call_with_env, c, env, tr.AwsTranslator.to_zeltik, aws, timing=t)
        elif which == 3:
            result, qp = ibm_input(c, env)
            sol = guarded(IBM_PANICS, call_with_env, c, env, tr.IbmTranslator.to_zeltik, result, qp, timing=t)
        elif which == 4:
            sol = guarded(QCTRL_PANICS, call_with_env, c, env, tr.QctrlTranslator.to_zeltik, qctrl_input(c, env),
                          timing=t)
        else:
            sol = call_with_env(c, env, tr.ZibTranslator.to_zeltik, zib_input(c, env), timing=t)
        check(sol)
        return sol

    @fz.register("solution_translate", 1.5)
    def op_solution_translate(c):
        env = result_env(c)
        check = solution_check(c, env)
        names = env_names(env)
        width = len(names)
        t = timing_arg(c)
        which = c.rng.randrange(5)
        if which == 0:
            rows = sample_rows(c, width)
            n = len(rows)
            order = list(names)
            c.rng.shuffle(order)
            args = [odd_array(c, np.array(rows, dtype=np.int64).reshape(n, width)),
                    maybe(c, order, 0.15),
                    odd_array(c, np.array([c.pick([1, 2, 0, -1]) for _ in range(n)], dtype=np.int64)),
                    odd_array(c, np.array([bias(c) for _ in range(n)], dtype=np.float64))]
            fn, panics = tr.DwaveTranslator.translate, DWAVE_PANICS
        elif which in (1, 2):
            n = c.rng.randint(0, 3)
            sol_agg = np.array([[float(sample_value(c)) for _ in range(width)] for _ in range(n)],
                               dtype=np.float64).reshape(n, width)
            args = [odd_array(c, sol_agg),
                    odd_array(c, np.array([c.rng.randint(0, n) for _ in range(n)], dtype=np.uint64)),
                    odd_array(c, np.array([c.pick([1, 2, 2**63]) for _ in range(n)], dtype=np.uint64)),
                    odd_array(c, np.array([bias(c) for _ in range(n)], dtype=np.float64))]
            fn = (tr.NumpyTranslator if which == 1 else tr.AwsTranslator).translate
            panics = NUMPY_PANICS
        elif which == 3:
            vs = list(env.variables()) if isinstance(env, mv.Environment) else []
            c.rng.shuffle(vs)
            if c.chance(0.2):
                vs = vs + c.some_of(c.pool.vars + c.pool.removed, 2)
            n = c.rng.randint(0, 3)
            args = [maybe(c, sample_rows(c, width)[:n]), maybe(c, vs), maybe(c, [bias(c) for _ in range(n)]),
                    maybe(c, [c.pick([1, 2, 0, 2**64 - 1]) for _ in range(n + c.pick([0, 1]))])]
            fn, panics = tr.IbmTranslator.translate, IBM_PANICS
        else:
            e = qctrl_input(c, env)
            args = [e.get(k) for k in ("solution_bitstring", "solution_bitstring_cost",
                                       "final_bitstring_distribution", "variables_to_bitstring_index_map")]
            fn, panics = tr.QctrlTranslator.translate, QCTRL_PANICS
        if c.chance(0.1):
            i = c.rng.randrange(len(args))
            args[i] = hostile(c)
        c.note("translate", fn, *args, t, env)
        if c.chance(0.2) and isinstance(env, mv.Environment):
            with env:
                sol = guarded(panics, fn, *args, t, None)
        else:
            sol = guarded(panics, fn, *args, t, env)
        check(sol)
        return sol

    @fz.register("zib_translate", 0.5)
    def op_zib_translate(c):
        env = result_env(c)
        check = solution_check(c, env)
        sample = {}
        for v in (env.variables() if isinstance(env, mv.Environment) else []):
            key = v if c.chance(0.3) else v.name
            sample[key] = (c.pick([0.0, 1.0, 0.9999999, 1.0000001, -1.0]) if c.chance(0.8) else
                           c.pick([2.5, math.nan, math.inf, 1e300, 2**70, c.number()]))
        if c.chance(0.1):
            sample[c.pick(["zz", 1, None, fz.StrSub("v0"), c.var()])] = 1.0
        if c.chance(0.1):
            sample = hostile(c)
        sense = c.sense()
        sol = tr.ZibTranslator.translate(sample, sense, timing_arg(c), env)
        check(sol)
        return sol
