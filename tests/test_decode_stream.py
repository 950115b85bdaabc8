"""Expression.decode of zstd frames reads each field through a window and a
long dense list a piece at a time. Whatever it reads must be what the
whole-payload reader gives on the same message uncompressed: messages with
long lists of zeros (as run blocks), lists split, damaged, of odd lengths or
of multi-byte varints, and fields in other orders."""

import base64
import pickle
import struct
import subprocess
import sys

import pytest

import morvane as mv

from helpers import varint
from image_cases import outcome
from test_encoding import compressed, enveloped, zstd_frame

PIECE = 1 << 20  # the reader's piece of a dense list


def dbl(v):
    return struct.pack("<d", v)


def join(parts):
    return b"".join(p if isinstance(p, bytes) else bytes([p[0]]) * p[1] for p in parts)


def active(ones, n):
    """Field 2 as parts: ones at the given positions of n single-byte entries."""
    parts, at = [b"\x12" + varint(n)], 0
    for i in sorted(ones):
        parts += [(0, i - at), b"\x01"]
        at = i + 1
    return parts + [(0, n - at)]


def linear(values, n, extra=b""):
    """Field 4 as parts: {id: value} among n doubles (and extra bytes inside the field)."""
    parts, at = [b"\x22" + varint(8 * n + len(extra))], 0
    for i in sorted(values):
        parts += [(0, 8 * (i - at)), dbl(values[i])]
        at = i + 1
    return parts + [(0, 8 * (n - at)), extra]


HEAD = [b"\x08\x03"]
OFFSET = [b"\x19" + dbl(1.5)]
BIG = 3 * PIECE // 2
NAN = float("nan")

CASES = {
    "valid": HEAD + active({0, 1, 3}, BIG) + OFFSET + linear({0: 2.0, 1: -0.0, 3: NAN}, BIG // 8),
    "values at the pieces' edges": HEAD + active({0, 4, 5}, 2 * PIECE + 3)
    + linear({0: 1.0, 4: -3.5, 5: 1e-300}, PIECE // 8 + 1),
    "linear first": linear({0: 2.0}, BIG // 8) + OFFSET + [b"\x08\x01"] + active({0}, BIG),
    "an id past the environment": HEAD + active({0, 1, PIECE + 7}, BIG),
    "a term not marked": HEAD + active({0, 1, 3}, BIG) + linear({2: 4.0}, BIG // 8),
    "a count that differs": [b"\x08\x05"] + active({0, 1, 3}, BIG),
    "a list of odd length": HEAD + active({0, 1, 3}, 8) + linear({0: 1.0}, BIG // 8, extra=b"\x00\x00\x00"),
    "a varint of two bytes": HEAD + [b"\x12" + varint(BIG + 1), b"\x01\x01", (0, PIECE), b"\x81\x00", (0, BIG - PIECE - 3)],
    "a list in two runs": HEAD + active({0, 1}, BIG) + active({1}, 4) + linear({0: 1.0}, 2),
    "a list running past the message": HEAD + [b"\x12" + varint(BIG + 10), (0, BIG)],
    "a field after the lists": HEAD + active({0, 1, 3}, BIG) + linear({3: 2.0}, BIG // 8) + [b"\x2a\x01\x02"],
    "an unknown field": [b"\x72\x03abc"] + HEAD + active({0, 1, 3}, BIG),
    "garbage at the end": HEAD + active({0, 1, 3}, BIG) + [b"\x00"],
}


@pytest.fixture(scope="module")
def six_env():
    """The environment of a model of six variables, real and integer by turns."""
    m = mv.Model("six")
    for i in range(6):
        m.add_variable(f"x{i}", mv.Vtype.Integer if i % 2 else mv.Vtype.Real)
    return m.environment


def decoded(data, six_env):
    return outcome(lambda: mv.Expression.decode(data, six_env).encode(compress=False))


@pytest.mark.parametrize("name", list(CASES))
def test_framed_messages_decode_as_the_whole_payload_does(name, six_env):
    parts = CASES[name]
    body = join(parts)
    want = decoded(enveloped(body), six_env)
    assert decoded(compressed(zstd_frame(*parts)), six_env) == want
    # two frames, the second starting inside the long list
    cut = len(body) // 2 + 5
    assert decoded(compressed(zstd_frame(body[:cut]) + zstd_frame(body[cut:])), six_env) == want
    if name == "valid":
        assert not want.startswith(("DecodeError", "OSError", "MemoryError"))


@pytest.mark.parametrize("cut", [1, 7, PIECE // 2, len(join(CASES["valid"])) - 9])
def test_cut_and_damaged_streams_are_refused_as_before(cut, six_env):
    body = join(CASES["valid"])
    frame = zstd_frame(body)
    assert decoded(compressed(frame[:-cut]), six_env) == "OSError: incomplete frame"
    bad = bytearray(frame)
    bad[len(bad) // 3] ^= 0x40
    got = decoded(compressed(bytes(bad)), six_env)
    assert got == decoded(enveloped(body[:len(bad) // 3 - 12]), six_env) or got.startswith(("OSError", "DecodeError"))


def test_a_wide_expression_encoded_and_decoded():
    m = mv.Model("wide")
    xs = [m.add_variable(f"x{i}") for i in range(PIECE // 6)]
    e = 2.0 * xs[0] - xs[-1] + 3.0 * xs[len(xs) // 2] * xs[7] + 0.5
    data = e.encode()
    assert len(data) < 10_000
    back = mv.Expression.decode(data, m.environment)
    assert back.encode(compress=False) == e.encode(compress=False)


PEAK_CHILD = """
import resource, sys
import morvane as mv
m = mv.Model("m")
xs = [m.add_variable(f"x{i}") for i in range(4)]
data = sys.stdin.buffer.read()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
e = mv.Expression.decode(data, m.environment)
print(e.encode(compress=False).hex(), (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) >> 10)
"""


def test_a_long_list_of_zeros_takes_no_memory_in_proportion():
    # 512 MiB of zero doubles after one term: the window holds a piece of them at a time
    n = 64 << 20
    parts = [b"\x08\x01"] + active({2}, 4) + linear({2: 1.25}, n)
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD], input=compressed(zstd_frame(*parts)),
                         capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    text, grown_mb = out.stdout.decode().split()
    small = mv.Model("m")
    for i in range(4):
        small.add_variable(f"x{i}")
    short = join([b"\x08\x01"] + active({2}, 4) + linear({2: 1.25}, 4))
    assert text == mv.Expression.decode(enveloped(short), small.environment).encode(compress=False).hex()
    assert int(grown_mb) < 48, grown_mb


# Frames whose header declares more than they hold (one small or empty block),
# found by the decode fuzz targets: read block by block, they hold an empty
# message, which a model refuses for its sense and the others take.
SHORT_FRAMES = {
    "model": "EhUIARIRKLUv/cAXAAD5AAAAAAABAAA=",
    "constraints": "EhUIARIRKLUv/cBwcnRkAAAAAAAFAAA=",
    "expression": "EhUIARIRKLUv/cAgAACAAAAAAAABAAA=",
}


class Call:
    """Unpickles as f(*args)."""

    def __init__(self, f, *args):
        self.f, self.args = f, args

    def __reduce__(self):
        return self.f, self.args


def roads(cls, data, env):
    """Every Python road from bytes to an object of cls: decode, deserialize, unpickling."""
    if cls is mv.Model:
        return [lambda: cls.decode(data), lambda: cls.deserialize(data),
                lambda: pickle.loads(pickle.dumps(Call(cls.decode, data)))]
    return [lambda: cls.decode(data, env), lambda: cls.deserialize(data, env),
            lambda: pickle.loads(pickle.dumps(Call(cls._decode, data, env.encode())))]


@pytest.mark.parametrize("found_by", list(SHORT_FRAMES))
def test_frames_declaring_more_than_they_hold_decode_on_every_road(found_by):
    data = base64.b64decode(SHORT_FRAMES[found_by])
    env = mv.Environment()
    for road in roads(mv.Model, data, env):
        with pytest.raises(mv.errors.DecodeError) as info:
            road()
        assert str(info.value) == "decoding failed: Matching variant not found"
    for cls in (mv.ConstraintCollection, mv.Expression):
        for road in roads(cls, data, env):
            got = road()
            assert type(got) is cls
            assert got.encode(compress=False) == b""


def short_frame(payload, declared):
    """One frame declaring a content size, holding the payload in a raw block and ending on an empty one."""
    head = b"\x28\xb5\x2f\xfd\xc0\x00" + struct.pack("<Q", declared)
    return head + struct.pack("<I", len(payload) << 3)[:3] + payload + b"\x01\x00\x00"


def message(data):
    """The message inside an uncompressed version-0 encoding: 0x12 m 0x12 n P."""
    for _ in range(2):
        assert data[0] == 0x12
        i, n, shift = 1, 0, 0
        while True:
            n |= (data[i] & 0x7F) << shift
            shift += 7
            i += 1
            if not data[i - 1] & 0x80:
                break
        data = data[i:i + n]
    return data


@pytest.mark.parametrize("declared", [1000, 256 << 10, (256 << 10) + 1, 1 << 20, 16 << 20, (16 << 20) + 1, 1 << 40])
def test_a_short_frame_gives_what_it_holds_past_the_one_pass_size(declared):
    # the objective names an id past the model's environment: decoded from the whole payload
    m = mv.Model("m")
    xs = [m.add_variable(f"x{i}") for i in range(4)]
    small = mv.Model("s")
    small.add_variable("only")
    obj = message((2.0 * xs[3] + xs[0]).encode(compress=False))
    env = message(small.environment.encode(compress=False))
    payload = b"\x0a" + varint(len(obj)) + obj + b"\x1a" + varint(len(env)) + env + b"\x2a\x08Minimize"
    frame = short_frame(payload, declared)
    got = outcome(lambda: mv.Model.decode(compressed(frame)))
    if declared <= 256 << 10:
        assert got == "OSError: Data corruption detected"  # read in one pass
    else:
        assert got == outcome(lambda: mv.Model.decode(enveloped(payload)))
        assert got == "DecodeError: decoding failed: variable id 3 out of range for an environment of 1 variables"
