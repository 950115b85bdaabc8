"""API fuzzer operations: reads and translations that run out of memory.

One child process per step takes a few models of the pool (as their encoding)
and some inputs that claim far more rows than memory holds, runs reading
members under a tight address-space limit, lifts it and checks that every
object involved is still usable and unchanged.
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
