"""Running one mutating call under a squeezed address space, again and again.

A case is a setup (Python code run without a limit), a call (one statement),
the names of the objects the call touches, and a follow-up use. A child
process runs the setup, records the state of every watched object (its
encode() bytes and its views), then runs the call under an address-space
limit of the memory in use plus a headroom that steps from a few KB to tens of
MB, until the call succeeds. After each MemoryError every watched object must
be exactly as before; after the sweep the follow-up use must work, and the
state the call left must be the one it leaves without a limit.

    python tests/memory_sweep.py [--fine] [case-name-part ...]

runs the sweep from the command line (--fine: steps of a few per cent and of
64 KB below 4 MB, a few minutes on 8 cores).
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

CHILD = r'''
import ctypes
import gc
import json
import resource
import sys

import numpy as np
import morvane as mv
from morvane import errors
from morvane import transformations as tr

SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
job = json.loads(sys.stdin.read())


def in_use():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()


libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
HELD = (ctypes.c_void_p * 400000)()


def fill():
    """Takes every free block the allocator holds (with no room to grow), so
    that the call meets only the headroom; returns how many it took."""
    n = 0
    size = 1 << 26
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
    return n


def release(n):
    for i in range(n):
        libc.free(HELD[i])


def squeeze(h):
    base = in_use()
    resource.setrlimit(resource.RLIMIT_AS, (base, HARD))
    n = fill()
    resource.setrlimit(resource.RLIMIT_AS, (base + h, HARD))
    return n


def state(o):
    """What the objects of the package show: bytes, texts and views."""
    if isinstance(o, mv.Model):
        return ("model", o.encode(compress=False), o.name, str(o.sense), str(o.objective),
                o.objective.encode(compress=False), o.constraints.encode(compress=False),
                [k for k, _ in o.constraints.items()], [v.id for v in o.variables(active=True)],
                [v.name for v in o.variables()], str(o.get_specs()), sorted(o._metadata.items()) if hasattr(o._metadata, "items") else repr(o._metadata))
    if isinstance(o, mv.Expression):
        return ("expression", o.encode(compress=False), str(o), [v.id for v in o.variables()], o.num_variables,
                o.get_offset())
    if isinstance(o, mv.ConstraintCollection):
        return ("collection", o.encode(compress=False), len(o), [k for k, _ in o.items()], [str(c) for c in o])
    if isinstance(o, mv.Constraint):
        return ("constraint", o.lhs.encode(compress=False), o.rhs, o.name, str(o.comparator))
    if isinstance(o, mv.Environment):
        return ("environment", o.encode(compress=False), o.num_variables, [v.name for v in o.variables()])
    if isinstance(o, mv.Solution):
        return ("solution", o.encode(compress=False), o.variable_names, len(o))
    if isinstance(o, tr.Pipeline):
        return ("pipeline", len(o), o.name, sorted(o.requires), sorted(o.satisfies),
                [getattr(p, "name", None) for p in o.passes])
    if isinstance(o, tr.PassManager):
        return ("pass manager",)
    if isinstance(o, tr.TransformationOutcome):
        return ("outcome", state(o.model), str(o.action), repr(o.analysis))
    if isinstance(o, mv.Timing):
        return ("timing", o.qpu)
    return ("other", repr(o))


def states(ns, watch):
    return [state(ns[w]) for w in watch]


def headrooms(fine):
    ratio = 1.03 if fine else 1.18
    out, h = {0}, 4096.0
    while h < 48 << 20:
        out.add(int(h) & ~4095)
        h *= ratio
    if fine:
        out.update(range(0, 4 << 20, 64 << 10))
    return sorted(out)


SETUP_COMMON = """
import numpy as np
import morvane as mv
from morvane import transformations as tr

def big_model(n=3000, products=60000, rows=200, seed=5):
    rng = np.random.default_rng(seed)
    env = mv.Environment()
    m = mv.Model("big", env=env)
    x = [m.add_variable(f"x{i}", mv.Vtype.Binary) for i in range(n)]
    e = mv.Expression(env)
    acc = mv.Expression(env)
    pairs = rng.integers(0, n, size=(products, 2))
    coefs = rng.integers(1, 9, size=products)
    for (u, v), c in zip(pairs.tolist(), coefs.tolist()):
        acc += float(c) * x[u] * x[v]
    acc += 1.5
    for i in range(0, n, 7):
        acc += 0.5 * x[i]
    m.set_objective(acc)
    for i in range(rows):
        m.add_constraint(x[i] * x[i + 1] + x[i + 2] - 0.5 * x[i + 3] <= 1, f"r{i}")
    # stored as read: packed parts
    m = mv.Model.decode(m.encode())
    return m, m.environment, [m.get_variable(f"x{i}") for i in range(n)]
"""


problems = []
messages = set()
steps = headrooms(job["fine"])


def sweep(case):
    # a function: its names are slots, so binding one under the limit needs no memory
    name = case["name"]
    repeat = case["repeat"]
    try:
        # the same objects without a limit: the reference states
        ref = {}
        exec(SETUP_COMMON, ref)
        exec(case["setup"], ref)
        ns = {}
        exec(SETUP_COMMON, ns)
        exec(case["setup"], ns)
        call = compile(case["call"], name, "exec")
        before = states(ns, case["watch"])
    except Exception as exc:  # noqa: BLE001
        problems.append([name, f"setup: {type(exc).__name__}: {exc}"])
        return
    made = 0      # calls made on ns (a repeated call: each with i = its number)
    ref_made = 0  # the same on ref

    def reference(n):
        """ref's states after n calls."""
        nonlocal ref_made
        while ref_made < n:
            ref["i"] = ref_made
            exec(call, ref)
            ref_made += 1
        return states(ref, case["watch"])

    failures = 0
    done = False
    for h in steps:
        gc.collect()
        out_of_memory = other = None
        held = squeeze(h)
        try:
            while made < max(repeat, 1):
                ns["i"] = made
                exec(call, ns)
                made += 1
            done = True
        except MemoryError as exc:
            out_of_memory = exc
        except BaseException as exc:  # noqa: BLE001
            other = exc
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
            release(held)
        if other is not None:
            problems.append([name, f"at {h} B: {type(other).__name__}: {str(other)[:300]}"])
            break
        if done:
            break
        failures += 1
        messages.add(str(out_of_memory))
        if "size unknown" in str(out_of_memory):
            problems.append([name, f"at {h} B: a MemoryError without its size: {out_of_memory}"])
        try:
            now = states(ns, case["watch"])
            expected = reference(made) if made else before
        except Exception as exc:  # noqa: BLE001
            problems.append([name, f"after a MemoryError at {h} B: {type(exc).__name__}: {str(exc)[:300]}"])
            break
        changed = [w for w, a, b in zip(case["watch"], expected, now) if a != b]
        if changed:
            problems.append([name, f"a MemoryError at {h} B (call {made}) changed {', '.join(changed)}"])
            break
    else:
        problems.append([name, "no headroom was enough"])
    if done:
        try:
            got = states(ns, case["watch"])
            expected = reference(made) if case["reference"] else got
            changed = [w for w, a, b in zip(case["watch"], expected, got) if a != b]
            if changed:
                problems.append([name, f"the call under pressure left {', '.join(changed)} other than without"])
            exec(case["after"], ns)
        except Exception as exc:  # noqa: BLE001
            problems.append([name, f"follow-up: {type(exc).__name__}: {str(exc)[:300]}"])
    del ns, ref
    print(json.dumps({"case": name, "failures": failures, "calls": made}), file=sys.stderr)


for case in job["cases"]:
    sweep(case)
print(json.dumps({"problems": problems, "messages": sorted(messages)}))
'''


@dataclass(frozen=True)
class Case:
    name: str
    covers: tuple[str, ...]  # the stub members ("Class.member") this case calls
    setup: str
    call: str
    watch: tuple[str, ...]
    after: str = "pass"
    repeat: int = 0  # the call made this many times, i its number: state is checked against as many calls
    reference: bool = True  # compare the state a successful call leaves with the call's without a limit


def run_cases(cases, fine=False, jobs=None, per_child=1):
    """Runs the cases in child processes in parallel; returns
    ({case name: [problem, ...]}, set of MemoryError texts)."""
    jobs = jobs or min(8, os.cpu_count() or 1)
    groups = [cases[i:i + per_child] for i in range(0, len(cases), per_child)]

    def run(group):
        job = {"fine": fine, "cases": [{"name": c.name, "setup": c.setup, "call": c.call, "watch": list(c.watch),
                                        "after": c.after, "repeat": c.repeat, "reference": c.reference} for c in group]}
        out = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(job), capture_output=True, text=True,
                             timeout=1800)
        if out.returncode != 0:
            return {c.name: [f"child failed ({out.returncode}): {out.stderr[-1500:]}"] for c in group}, set()
        res = json.loads(out.stdout.strip().splitlines()[-1])
        found = {c.name: [] for c in group}
        for name, text in res["problems"]:
            found[name].append(text)
        return found, set(res["messages"])

    problems, messages = {}, set()
    with ThreadPoolExecutor(jobs) as pool:
        for found, texts in pool.map(run, groups):
            problems.update(found)
            messages |= texts
    return problems, messages


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    from memory_sweep_cases import CASES

    args = sys.argv[1:]
    fine = "--fine" in args
    parts = [a for a in args if a != "--fine"]
    chosen = [c for c in CASES if not parts or any(p in c.name for p in parts)]
    problems, messages = run_cases(chosen, fine=fine)
    bad = {k: v for k, v in problems.items() if v}
    for name, texts in sorted(bad.items()):
        for t in texts:
            print(f"{name}: {t}")
    print("MemoryError texts:", *sorted(messages), sep="\n  ")
    print(f"{len(chosen) - len(bad)} of {len(chosen)} cases hold")
    sys.exit(1 if bad else 0)
