"""API fuzzer operations: reads, translations and changes that run out of memory.

One child process per step takes a few models of the pool (as their encoding)
and some inputs that claim far more rows than memory holds, runs reading
members under a tight address-space limit, lifts it and checks that every
object involved is still usable and unchanged. Another runs random changes of
the models at random headrooms and checks that a change that fails leaves its
model as it was.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys

import morvane as mv

MODELS_PER_STEP = 4

CHILD = r'''
import json
import resource
import sys

import numpy as np
import morvane as mv
from morvane import errors
from morvane import translator as tr

job = json.loads(sys.stdin.read())
margins = iter(job["margins"])
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
problems = []


def in_use():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()


def squeezed(what, fn):
    """fn() under a limit a little above what is in use; a MemoryError is fine."""
    resource.setrlimit(resource.RLIMIT_AS, (in_use() + next(margins), HARD))
    try:
        fn()
    except MemoryError:
        pass
    except errors.InternalPanicError as exc:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        problems.append(f"{what}: {str(exc).splitlines()[0]}")
    except Exception:  # noqa: BLE001 - an ordinary refusal of the input
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))


def usable(what, fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001
        problems.append(f"{what} afterwards: {type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}")


def env_works(env):
    v = mv.Variable("fuzz_memory_probe_" + str(env.num_variables), env=env)
    assert v.name.startswith("fuzz_memory_probe_")
    assert str(v + 1)


READERS = {
    "repr": repr,
    "str": str,
    "encode": lambda m: m.encode(compress=False),
    "deep_clone": lambda m: m.deep_clone(),
    "lp": tr.LpTranslator.from_zeltik,
    "hash": hash,
    "specs": lambda m: m.get_specs(),
    "variables": lambda m: m.variables(),
}

for i, data in enumerate(job["models"]):
    m = mv.Model.decode(bytes.fromhex(data))
    before = m.encode()
    for name, fn in READERS.items():
        squeezed(f"model {i} {name}", lambda: fn(m))

    def same():
        assert m.encode() == before, "the model changed"
        repr(m), str(m)
        env_works(m.environment)
    usable(f"model {i}", same)

# far more rows than memory holds
message = b"\x08" + bytes([0x80] * 5 + [0x20]) + b"\x1a\x08Minimize"
inner = b"\x12" + bytes([len(message)]) + message
s = mv.Solution.decode(b"\x08\x01\x12" + bytes([len(inner)]) + inner)
s_bytes = s.encode()
for name, fn in {"samples.tolist": lambda: s.samples.tolist(), "repr": lambda: repr(s), "str": lambda: str(s),
                 "best": lambda: s.best_sample, "samples str": lambda: str(s.samples)}.items():
    squeezed(f"huge solution {name}", fn)


def solution_same():
    assert len(s) == 2**40 and s.encode() == s_bytes, "the solution changed"


usable("huge solution", solution_same)

env = mv.Environment()
x = mv.Variable("x", env=env)
rows = np.zeros((2**40, 0), dtype=np.int64)
none_u = np.zeros(0, dtype=np.uint64)
none_i = np.zeros(0, dtype=np.int64)
none_f = np.zeros(0)


class SampleSet:
    variables = []

    class record:
        sample, num_occurrences, energy = rows, none_i, none_f

    def aggregate(self):
        return self


for name, fn in {
    "numpy translate": lambda: tr.NumpyTranslator.translate(np.zeros((2**40, 0)), none_u, none_u, none_f, None, env),
    "dwave translate": lambda: tr.DwaveTranslator.translate(rows, [], none_i, none_f, env=env),
    "dwave to_zeltik": lambda: tr.DwaveTranslator.to_zeltik(SampleSet(), env=env),
}.items():
    squeezed(f"environment {name}", fn)
usable("environment", lambda: env_works(env))

print(json.dumps(problems))
'''


# Changes under a tight limit: a random mutating call at a random headroom,
# with every free block of the allocator taken first so that the headroom is
# all the call gets. A MemoryError must leave the model (bytes, views, active
# variables) as it was; afterwards the model must take the next change.
WRITER = r'''
import ctypes
import gc
import json
import random
import resource
import sys

import morvane as mv
from morvane import errors

job = json.loads(sys.stdin.read())
rng = random.Random(job["seed"])
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
problems = []
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
HELD = (ctypes.c_void_p * 200000)()


def in_use():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()


def squeeze(headroom):
    base = in_use()
    resource.setrlimit(resource.RLIMIT_AS, (base, HARD))
    n, size = 0, 1 << 26
    try:
        while size >= 16 and n < len(HELD):
            p = libc.malloc(size)
            if p:
                HELD[n] = p
                n += 1
            else:
                size >>= 1
    except MemoryError:
        pass
    resource.setrlimit(resource.RLIMIT_AS, (base + headroom, HARD))
    return n


def unsqueeze(n):
    resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
    for i in range(n):
        libc.free(HELD[i])


def state(m):
    return (m.encode(compress=False), str(m.objective), m.objective.encode(compress=False),
            m.constraints.encode(compress=False), [k for k, _ in m.constraints.items()],
            [v.id for v in m.variables(active=True)], [v.name for v in m.variables()], str(m.sense))


def operations(m, vs, k):
    """(name, call) pairs; k makes names unique."""
    u, v, w = (rng.choice(vs) for _ in range(3))
    big = vs[:40]
    o, cc = m.objective, m.constraints
    ops = {
        "objective += product": lambda: o.__iadd__(rng.uniform(-3, 3) * u * v),
        "objective -= variable": lambda: o.__isub__(w),
        "objective += expression": lambda: o.__iadd__(2 * u + 3 * v * w - 1),
        "objective += large expression": lambda: o.__iadd__(mv.utils.quicksum([1.5 * x * y for x, y in zip(big, big[1:])])),
        "objective *= number": lambda: o.__imul__(rng.choice([-2.0, 0.0, 0.5, 3.0, 1e-320])),
        "objective *= variable": lambda: o.__imul__(u),
        "set_objective": lambda: m.set_objective(u * v + w),
        "add_objective": lambda: m.add_objective(u * w + 2.0),
        "objective =": lambda: setattr(m, "objective", m.objective * 2.0 + u),
        "add_constraint": lambda: m.add_constraint(u * v + w <= 1, f"fz_w{k}"),
        "collection add_constraint": lambda: cc.add_constraint(u + v >= 0, f"fz_v{k}"),
        "collection +=": lambda: cc.__iadd__(u + w <= 2),
        "collection [0] =": lambda: cc.__setitem__(0, u - v == 0) if len(cc) else None,
        "collection remove": lambda: cc.remove(0) if len(cc) else None,
        "add_variable": lambda: m.add_variable(f"fz_x{k}"),
        "Variable": lambda: mv.Variable(f"fz_y{k}", env=m.environment),
        "name =": lambda: setattr(m, "name", "n" * rng.choice([1, 1000, 100000])),
        "set_sense": lambda: m.set_sense(rng.choice([mv.Sense.Min, mv.Sense.Max])),
        "substitute": lambda: m.substitute(u, v + 2 * w),
    }
    return list(ops.items())


def run_calls():
    # a function: its names are slots, so binding one under the limit needs no memory
    for i, data in enumerate(job["models"]):
        try:
            m = mv.Model.decode(bytes.fromhex(data))
        except Exception:  # noqa: BLE001 - a model that does not decode
            continue
        vs = m.variables()
        if len(vs) < 3:
            continue
        for k in range(job["calls"]):
            name, call = rng.choice(operations(m, vs, f"{i}_{k}"))
            headroom = rng.choice([0, 1 << 12, 1 << 14, 1 << 16, 1 << 18, 1 << 20, 1 << 22]) + rng.randrange(1 << 12)
            before = state(m)
            gc.collect()
            failed = other = None
            held = squeeze(headroom)
            try:
                call()
            except MemoryError as exc:
                failed = exc
            except errors.InternalPanicError as exc:
                other = exc
            except Exception:  # noqa: BLE001 - an ordinary refusal (a duplicate key, ...)
                pass
            finally:
                unsqueeze(held)
            if other is not None:
                problems.append(f"model {i} {name} at {headroom} B: {str(other).splitlines()[0]}")
                break
            try:
                if failed is not None and state(m) != before:
                    problems.append(f"model {i} {name}: a MemoryError at {headroom} B changed the model")
                    break
                m.add_variable(f"fz_probe{i}_{k}")
                o = m.objective
                o += 1.0
            except Exception as exc:  # noqa: BLE001
                problems.append(f"model {i} after {name} at {headroom} B: {type(exc).__name__}: {str(exc)[:200]}")
                break


run_calls()
print(json.dumps(problems))
'''


def install(fz):
    """Registers the operations through fz.register (fz is api_fuzz); none under
    ASan, which reserves far more address space than any limit here allows."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return

    @fz.register("memory_squeeze", 0.02)
    def op_memory_squeeze(c):
        """Reads under a tight memory limit leave their objects usable."""
        models = []
        for m in c.some_of(c.pool.models, MODELS_PER_STEP):
            try:
                models.append(m.encode().hex())
            except Exception:  # noqa: BLE001 - a model that does not encode
                pass
        n_margins = 8 * len(models) + 16
        margins = [c.rng.choice((0, 1 << 12, 1 << 16, 1 << 20, 1 << 23)) for _ in range(n_margins)]
        job = json.dumps({"models": models, "margins": margins})
        c.note("models", len(models))
        out = subprocess.run([sys.executable, "-c", CHILD], input=job, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise fz.Finding(f"memory squeeze child failed ({out.returncode}): {out.stderr[-1500:]}")
        problems = json.loads(out.stdout.strip().splitlines()[-1])
        if problems:
            raise fz.Finding("out of memory left an object unusable: " + "; ".join(problems[:5]))
        return None

    @fz.register("memory_squeeze_write", 0.02)
    def op_memory_squeeze_write(c):
        """Changes under a tight memory limit change nothing when they fail."""
        models = []
        for m in c.some_of(c.pool.models, MODELS_PER_STEP):
            try:
                models.append(m.encode().hex())
            except Exception:  # noqa: BLE001 - a model that does not encode
                pass
        job = json.dumps({"models": models, "calls": 6, "seed": c.rng.randrange(1 << 30)})
        c.note("models", len(models))
        out = subprocess.run([sys.executable, "-c", WRITER], input=job, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise fz.Finding(f"memory squeeze writer failed ({out.returncode}): {out.stderr[-1500:]}")
        problems = json.loads(out.stdout.strip().splitlines()[-1])
        if problems:
            raise fz.Finding("a change that ran out of memory changed or broke its model: " + "; ".join(problems[:5]))
        return None
