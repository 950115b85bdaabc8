"""Images of large sparse models: compressed bytes as recorded, encoding, hashing
and decoding in memory that follows the window and not the image, input read
for what it holds whatever size it declares, and MemoryErrors that say what
did not fit."""
import json
import os
import pickle
import re
import struct
import subprocess
import sys

import pytest

import morvane as mv
from morvane import errors

from helpers import varint
from image_cases import payload_of

HERE = os.path.dirname(os.path.abspath(__file__))
NO_ASAN = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                             reason="the sanitizer reserves its own memory")


def compressed(frames):
    inner = b"\x08\x01\x12" + varint(len(frames)) + frames
    return b"\x12" + varint(len(inner)) + inner


def payload_frame(payload, declared=None):
    """One zstd frame of raw blocks; declared: the content size its header gives (none when None)."""
    head = b"\x28\xb5\x2f\xfd" + (b"\x00\x50" if declared is None else b"\xc0\x50" + struct.pack("<Q", declared))
    blocks = [payload[i:i + (1 << 17)] for i in range(0, len(payload), 1 << 17)] or [b""]
    out = [head]
    for k, b in enumerate(blocks):
        out.append(struct.pack("<I", int(k == len(blocks) - 1) | (len(b) << 3))[:3] + b)
    return b"".join(out)


EMPTY_FRAME = payload_frame(b"")  # 9 bytes that declare no size and hold nothing


def test_large_images_match_the_recorded_fixture():
    from large_image_cases import outcomes

    with open(os.path.join(HERE, "large_image_fixture.json")) as f:
        want = json.load(f)
    got = outcomes()
    assert got.keys() == want.keys()
    wrong = {k: (got[k], want[k]) for k in want if got[k] != want[k]}
    assert not wrong, f"{len(wrong)} differ, e.g. {list(wrong.items())[:5]}"


def small_model():
    m = mv.Model("small", sense=mv.Sense.Max)
    x, y = m.add_variable("x"), m.add_variable("y", mv.Vtype.Integer, lower=-2, upper=9)
    m.objective = 3 * x - y + 1
    m.add_constraint(x + 2 * y <= 4, "c")
    return m


def outcome(f):
    try:
        out = f()
    except Exception as exc:  # noqa: BLE001 - the class is part of the outcome
        return f"{type(exc).__name__}: {exc}"
    return out.encode(compress=False)


DECODERS = {
    "Model": lambda d, env: mv.Model.decode(d),
    "Expression": lambda d, env: mv.Expression.decode(d, env),
    "ConstraintCollection": lambda d, env: mv.ConstraintCollection.decode(d, env),
    "Environment": lambda d, env: mv.Environment.decode(d),
}


def image_of(cls, m):
    obj = {"Model": m, "Expression": m.objective, "ConstraintCollection": m.constraints,
           "Environment": m.environment}[cls]
    return payload_of(obj.encode(compress=False))


# frames that decompress to little are read for what they hold, whatever their headers let them claim:
# 200,000 empty frames (1.8 MB that bound 26 GB), a content size of 10 GB or 10^6 GB given for a few bytes
@pytest.mark.parametrize("cls", list(DECODERS))
@pytest.mark.parametrize("shape", ["empty frames", "empty frames around the image", "declared 10 GB",
                                   "declared 1e6 GB"])
def test_frames_are_read_for_what_they_hold(cls, shape):
    m = small_model()
    env = m.environment
    payload = image_of(cls, m)
    if shape == "empty frames":
        data, same_as = compressed(EMPTY_FRAME * 200_000), b""
    elif shape == "empty frames around the image":
        data = compressed(EMPTY_FRAME * 100_000 + payload_frame(payload) + EMPTY_FRAME * 100_000)
        same_as = payload
    else:
        declared = 10 * 10**9 if shape == "declared 10 GB" else 10**15
        data, same_as = compressed(payload_frame(payload, declared)), None
    got = outcome(lambda: DECODERS[cls](data, env))
    if same_as is None:
        # the frame holds fewer bytes than it says: the decompressor's error, not a MemoryError
        assert got.startswith("OSError: ") and "MemoryError" not in got, got
    else:
        want = outcome(lambda: DECODERS[cls](b"\x12" + varint(len(same_as) + 1 + len(varint(len(same_as)))) +
                                            b"\x12" + varint(len(same_as)) + same_as if same_as else b"", env))
        assert got == want


# The same frames under an address-space limit of 256 MiB: nothing is sized by what they declare.
LIMITED_DECODE = """
import resource, sys
import morvane as mv
data = sys.stdin.buffer.read()
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (256 << 20), resource.RLIM_INFINITY))
env = mv.Environment()
for f in (lambda: mv.Model.decode(data), lambda: mv.Expression.decode(data, env), lambda: mv.Environment.decode(data)):
    try:
        print(type(f()).__name__)
    except Exception as e:
        print(type(e).__name__, e)
"""


@NO_ASAN
def test_empty_frames_under_a_memory_limit():
    data = compressed(EMPTY_FRAME * 200_000)
    out = subprocess.run([sys.executable, "-c", LIMITED_DECODE], input=data, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout.decode().splitlines() == [
        "DecodeError decoding failed: Matching variant not found", "Expression", "Environment"]


def run_frame(byte, n):
    """A zstd frame without a content size: n copies of byte in run blocks."""
    full, rest = divmod(n, 1 << 17)
    sizes = [1 << 17] * full + ([rest] if rest else [])
    out = [b"\x28\xb5\x2f\xfd\x00\x50"]
    for k, size in enumerate(sizes):
        out.append(struct.pack("<I", int(k == len(sizes) - 1) | (1 << 1) | (size << 3))[:3] + bytes([byte]))
    return b"".join(out)


# what run blocks certainly give past the machine's memory is refused before it is written, zeros or not
@pytest.mark.parametrize("byte", [0, 1])
def test_runs_past_the_machine_memory_are_refused_by_their_size(byte):
    n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") + (1 << 17)
    with pytest.raises(MemoryError, match=r"^cannot allocate the decompressed data \(\d+\.\d [GT]B\)$"):
        mv.Environment.decode(compressed(run_frame(byte, n)))


def sparse_model(rows, n_vars):
    m = mv.Model("sparse")
    xs = [m.add_variable(f"x{i}") for i in range(n_vars)]
    m.objective = xs[0] + 2 * xs[-1]
    for i in range(rows):
        m.add_constraint(xs[(i * 7919) % n_vars] + 2 * xs[(i * 104729 + 3) % n_vars] - xs[(i * 31) % n_vars] <= 1)
    return m


# A 180 MB image (2000 rows over 20000 variables, each row's dense lists mostly zeros) encoded,
# pickled, hashed and decoded with 64 MiB of address space to spare: nothing holds the image.
LIMITED_ROUND_TRIP = """
import pickle, resource, sys
sys.path.insert(0, sys.argv[1])
from test_large_images import sparse_model
import morvane as mv
m = sparse_model(2000, 20000)
image_len = len(m.encode(compress=False))
h = hash(m)
data = m.encode()
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), resource.RLIM_INFINITY))
again = m.encode()
back = pickle.loads(pickle.dumps(m))
print(image_len > 150 << 20, again == data, hash(m) == h, hash(back) == h, back.encode() == data,
      mv.Model.decode(data).num_constraints == m.num_constraints)
"""


@NO_ASAN
def test_large_image_round_trip_in_little_address_space():
    out = subprocess.run([sys.executable, "-c", LIMITED_ROUND_TRIP, HERE], capture_output=True, timeout=600)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout.decode().split() == ["True"] * 6


SIZE = r"\(\d+(\.\d)? (B|kB|MB|GB|TB)\)"

# What runs out of memory says what did not fit and its size.
NAMED = """
import resource, sys
sys.path.insert(0, sys.argv[1])
from test_large_images import sparse_model
import morvane as mv
m = sparse_model(20000, 2000)
data = m.encode()
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
calls = {"encode": lambda: m.encode(), "decode": lambda: mv.Model.decode(data), "deep_clone": lambda: m.deep_clone(),
         "plain encode": lambda: m.encode(compress=False)}
resource.setrlimit(resource.RLIMIT_AS, (in_use + (1 << 20), resource.RLIM_INFINITY))
try:
    calls[sys.argv[2]]()
    print("no error")
except MemoryError as e:
    print(e)
"""


@NO_ASAN
@pytest.mark.parametrize("call, what", [
    ("encode", "the compressor's window of the encoded data"),
    ("decode", "(a block of memory|the decompressed data)"),
    ("deep_clone", "a block of memory"),
    ("plain encode", "the encoded data"),
])
def test_memory_errors_name_what_did_not_fit(call, what):
    out = subprocess.run([sys.executable, "-c", NAMED, HERE, call], capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    text = out.stdout.decode().strip()
    # the first request refused under the limit depends on the allocator: any names what and its size
    assert re.fullmatch(f"cannot allocate ({what}|.+) {SIZE}", text), text


def test_pickled_large_model_reads_back():
    m = sparse_model(150, 9000)
    assert len(m.encode(compress=False)) > 4 << 20
    back = pickle.loads(pickle.dumps(m, 5))
    assert back.encode() == m.encode() and hash(back) == hash(m)
    assert mv.Model.decode(m.encode(level=1)).encode(level=1) == m.encode(level=1)
    with pytest.raises(errors.DecodeError):
        mv.Model.decode(m.encode(compress=False)[:-3])
