"""Running out of memory while a hash table grows or is copied: the call
raises, and the interpreter and the objects involved stay usable."""

import os
import subprocess
import sys

import pytest

from helpers import varint

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer reserves its own memory")

# The work runs in a child process under an address-space limit of the memory
# in use plus SPARE bytes; `limited` reports how the call ended and lifts the
# limit again.
PRELUDE = """
import resource, sys
import morvane as mv
from morvane import errors, transformations as tr

SPARE = int(sys.argv[1])
STEP = int(sys.argv[2])


def in_use():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def limited(call, spare=SPARE):
    resource.setrlimit(resource.RLIMIT_AS, (in_use() + spare, resource.RLIM_INFINITY))
    try:
        call()
        return "done"
    except MemoryError:
        return "MemoryError"
    except errors.DecodeError:
        return "DecodeError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Needs(tr.AnalysisPass):
    def __init__(self, names):
        self._names = names

    @property
    def name(self):
        return "needs"

    @property
    def requires(self):
        return self._names

    def run(self, model, cache):
        return 0
"""

# A pipeline that holds 10^6 names through a nested pipeline; making another
# pipeline of it copies it.
PIPELINE_COPY = PRELUDE + """
names = [f"name-{i}" for i in range(10**6)]
outer = tr.Pipeline([tr.Pipeline([Needs(names)], name="inner")], name="outer")
print(limited(lambda: tr.Pipeline([outer])))
copy = tr.Pipeline([outer])
print(sorted(copy.requires) == sorted(names), copy.satisfies == {"needs", "inner", "outer"})
"""

# Passes added until memory runs out: the pipeline's name set grows on the way.
NAME_SET_GROWTH = PRELUDE + """
p = tr.Pipeline([], name="p")
chunks = []


def grow():
    while True:
        chunk = [f"n{len(chunks)}-{i}" for i in range(10**4)]
        p.add(Needs(chunk))
        chunks.append(chunk)


print(limited(grow))
required = p.requires
known = {n for chunk in chunks for n in chunk}
p.add(Needs(["last"]))
print(len(p) == len(chunks) + 1, len(set(required)) == len(required), known <= set(required),
      "last" in p.requires)
"""


# An environment message of 5 * 10^6 binary variables, each in slot 0 and
# named "", in the uncompressed version-0 envelope.
def repeated_slot_message(count=5 * 10**6):
    payload = (b"\x10" + varint(count) + b"\x1a" + varint(count) + bytes(count) + b"\x3a\x00" * count)
    inner = b"\x12" + varint(len(payload)) + payload
    return b"\x12" + varint(len(inner)) + inner


# Decoded under ever larger limits until memory suffices, so that some
# attempt runs out within each allocation the decoder makes.
REPEATED_SLOT_DECODE = PRELUDE + """
data = sys.stdin.buffer.read()
spare = SPARE
while (outcome := limited(lambda: mv.Environment.decode(data), spare)) == "MemoryError":
    spare += STEP
print(outcome)
env = mv.Environment()
mv.Variable("x", env=env)
print(mv.Environment.decode(env.encode()).equal_contents(env))
"""

MB = 1 << 20


def run_child(script, spare, data=None, step=0):
    out = subprocess.run([sys.executable, "-c", script, str(spare), str(step)], input=data, capture_output=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr.decode(errors="replace")[-2000:]
    return out.stdout.decode().split("\n")


@pytest.mark.parametrize("spare", [16 * MB, 64 * MB])
def test_copying_a_pipeline_without_memory_for_its_name_sets(spare):
    outcome, state = run_child(PIPELINE_COPY, spare)[:2]
    assert outcome == "MemoryError"
    assert state == "True True"


@pytest.mark.parametrize("spare", [16 * MB, 48 * MB, 112 * MB])
def test_growing_a_name_set_until_memory_runs_out(spare):
    outcome, state = run_child(NAME_SET_GROWTH, spare)[:2]
    assert outcome == "MemoryError"
    assert state == "True True True True"


def test_decoding_a_slot_listed_millions_of_times():
    outcome, state = run_child(REPEATED_SLOT_DECODE, 16 * MB, repeated_slot_message(), step=32 * MB)[:2]
    assert outcome == "DecodeError"
    assert state == "True"
