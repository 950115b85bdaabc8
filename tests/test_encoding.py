import copy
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

Vt = mv.Vtype


def dbl(v):
    return struct.pack("<d", v)


def enveloped(payload):
    """The uncompressed version-0 encoding of a payload: 0x12 m 0x12 n P."""
    if not payload:
        return b""
    inner = b"\x12" + varint(len(payload)) + payload
    return b"\x12" + varint(len(inner)) + inner


def rich_model():
    """Every kind of variable and term, a removed variable, named and unnamed constraints."""
    m = mv.Model("rich", sense=mv.Sense.Max)
    b = m.add_variable("b")
    s = m.add_variable("s", Vt.Spin)
    i = m.add_variable("i", Vt.Integer, lower=-3, upper=7)
    r = m.add_variable("r", Vt.Real, lower=mv.Unbounded, upper=2.5)
    gone = m.add_variable("gone", Vt.Integer)
    j = m.add_variable("j", Vt.Integer)
    m.objective = 1.5 * b - 2 * s * i + 0.25 * i * i * r + b * j * r - 4 + gone
    m.substitute(gone, j)
    m.add_constraint(b + s <= 1)
    m.add_constraint(i * r >= -1, "prod")
    m.add_constraint(3 * j == 2)
    return m


# ---------------------------------------------------------------------------
# Byte layouts


def test_environment_bytes():
    env = mv.Environment()
    mv.Variable("x", env=env)
    mv.Variable("y", vtype=Vt.Integer, bounds=mv.Bounds(2.0, mv.Unbounded), env=env)
    mv.Variable("z", vtype=Vt.Real, bounds=mv.Bounds(mv.Unbounded, mv.Unbounded), env=env)
    payload = (bytes([0x10, 3, 0x1A, 1, 0, 0x2A, 1, 1, 0x32, 1, 2, 0x3A, 1]) + b"x" + bytes([0x4A, 1]) + b"y" +
               bytes([0x52, 1]) + b"z" + bytes([0x5A, 1, 1, 0x62, 1, 0, 0x6A, 8]) + dbl(2.0) +
               bytes([0x7A, 1, 0, 0x82, 1, 1, 0, 0x98, 1, 3]))
    assert env.encode(compress=False) == enveloped(payload)
    assert env.encode(compress=None) == enveloped(payload)
    assert env.serialize(False, 3) == enveloped(payload)
    assert mv.Environment().encode(compress=False) == b""


def test_expression_and_collection_bytes():
    env = mv.Environment()
    x = mv.Variable("x", env=env)
    e = 2 * x + 3
    expr = bytes([0x08, 1, 0x12, 1, 1, 0x19]) + dbl(3.0) + bytes([0x22, 8]) + dbl(2.0)
    assert e.encode(compress=False) == enveloped(expr)
    cs = mv.ConstraintCollection()
    cs.add_constraint(x <= 3)
    cs.add_constraint(x == 1, "cap")
    lhs = bytes([0x08, 1, 0x12, 1, 1, 0x22, 8]) + dbl(1.0)
    one = bytes([0x0A, len(lhs)]) + lhs
    payload = (one + one + bytes([0x12, 16]) + dbl(3.0) + dbl(1.0) + bytes([0x1A, 2, 0, 1]) +
               bytes([0x22, 2]) + b"c0" + bytes([0x22, 3]) + b"cap")
    assert cs.encode(compress=False) == enveloped(payload)


def test_model_bytes_compressed_and_not():
    m = mv.Model("m", sense=mv.Sense.Max)
    x = m.add_variable("x")
    m.objective = 1.0 * x
    obj = bytes([0x08, 1, 0x12, 1, 1, 0x22, 8]) + dbl(1.0)
    env = bytes([0x10, 1, 0x1A, 1, 0, 0x3A, 1]) + b"x" + bytes([0x98, 1, 1])
    payload = (bytes([0x0A, len(obj)]) + obj + bytes([0x1A, len(env)]) + env + bytes([0x22, 1]) + b"m" +
               bytes([0x2A, 8]) + b"Maximize")
    assert m.encode(compress=False) == enveloped(payload)
    packed = m.encode()
    assert packed == m.encode(True, None) == m.encode(level=3)
    # 0x12 m, then SerCompressed: 0x08 0x01 0x12 k and one zstd frame
    assert packed[0] == 0x12 and packed[2:5] == b"\x08\x01\x12"
    assert packed[6:10] == b"\x28\xb5\x2f\xfd" and packed[5] == len(packed) - 6
    assert mv.Model.decode(packed).equal_contents(m)


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("compress, level", [(False, 3), (True, None), (True, 1), (True, 22), (True, 0)])
def test_model_round_trip(compress, level):
    m = rich_model()
    m._metadata["k"] = 1
    data = m.encode(compress, level)
    back = mv.Model.decode(data)
    assert back.equal_contents(m)
    assert back != m  # a new environment
    assert str(back) == str(m)
    assert "k" not in back._metadata
    assert back.encode(compress, level) == data
    assert mv.Model.deserialize(m.serialize(compress, level)).equal_contents(m)
    # the decoded objective and constraints use the decoded environment
    assert back.objective.environment == back.environment
    for _, c in back.constraints.items():
        assert c.lhs.environment == back.environment


def test_class_round_trips():
    m = rich_model()
    env = mv.Environment.decode(m.environment.encode())
    assert env.equal_contents(m.environment) and env != m.environment
    obj = mv.Expression.decode(m.objective.encode(), env)
    assert obj.environment == env
    assert obj.equal_contents(m.objective)
    assert mv.Expression.deserialize(m.objective.serialize(False), env).equal_contents(m.objective)
    cs = mv.ConstraintCollection.decode(m.constraints.encode(), env)
    assert cs.equal_contents(m.constraints) and list(dict(cs.items())) == ["c0", "prod", "c2"]
    cs2 = mv.ConstraintCollection._decode(m.constraints.encode(), m.environment.encode())
    assert cs2.equal_contents(m.constraints)
    e2 = mv.Expression._decode(m.objective.encode(), m.environment.encode())
    assert e2.equal_contents(m.objective)


def test_ghost_typed_variable_and_freed_slots_round_trip():
    env = mv.Environment()
    a = mv.Variable("a", env=env)
    mv.Variable("g", vtype=getattr(Vt, "__Ghost"), env=env)
    mv.Variable("c", vtype=Vt.Real, env=env)
    back = mv.Environment.decode(env.encode(compress=False))
    assert [v.name for v in back.variables()] == ["a", "c"] and back.num_variables == 2
    assert mv.Environment.decode(back.encode()).equal_contents(back)
    del a


def test_decode_returns_the_base_class():
    class Sub(mv.Model):
        pass

    s = Sub("s")
    assert type(Sub.decode(s.encode())) is mv.Model


# ---------------------------------------------------------------------------
# Failures


DEC = "decoding failed: "
PB = DEC + "failed to decode Protobuf message: "


@pytest.mark.parametrize(
    "call, data, msg",
    [
        (lambda d: mv.Model.decode(d), b"\xff", PB + "invalid varint"),
        (lambda d: mv.Model.decode(d), b"", DEC + "Matching variant not found"),
        (lambda d: mv.Model.decode(d), bytes([0x2A, 3]) + b"Max", None),
        (lambda d: mv.Model.decode(d), bytes([0x2A, 8]) + b"maximize", DEC + "Matching variant not found"),
        (lambda d: mv.Model.decode(d), bytes([0x22, 2, 0xC3, 0x28]),
         PB + "SerModel.name: invalid string value: data is not UTF-8 encoded"),
        (lambda d: mv.Model.decode(d), bytes([0x08, 2, 0x12, 0]), DEC + "unkown version"),
        (lambda d: mv.Environment.decode(d), bytes([0x08, 5]), DEC + "unkown version"),
        (lambda d: mv.Environment.decode(d), bytes([0x1A, 1, 5, 0x3A, 1]) + b"x",
         DEC + "index out of bounds: the len is 0 but the index is 5"),
        (lambda d: mv.Expression.decode(d, mv.Environment()), bytes([0x19, 0, 0]),
         PB + "SerExpression.offset: buffer underflow"),
        (lambda d: mv.Expression.decode(d, mv.Environment()), bytes([0x12, 1, 1, 0x08, 1]),
         DEC + "variable id 0 out of range for an environment of 0 variables"),
        (lambda d: mv.Expression.decode(d, mv.Environment()), bytes([0x0A, 0]),
         PB + "SerExpression.num_variables: invalid wire type: LengthDelimited (expected Varint)"),
        (lambda d: mv.ConstraintCollection.decode(d, mv.Environment()),
         bytes([0x0A, 0, 0x12, 8]) + dbl(1.0) + bytes([0x1A, 1, 7, 0x22, 4]) + b"<NN>",
         DEC + "undefined comparator '7'"),
        (lambda d: mv.ConstraintCollection.decode(d, mv.Environment()),
         bytes([0x0A, 0, 0x12, 8]) + dbl(1.0) + bytes([0x1A, 1, 0, 0x22, 0]),
         DEC + "constraint names cannot be empty strings"),
    ],
)
def test_decode_errors(call, data, msg):
    # message payloads go inside envelopes (a raw payload may happen to read as one)
    if data and data[0] not in (0xFF, 0x08):
        data = enveloped(data)
    if msg is None:
        assert call(data).sense == mv.Sense.Max
        return
    with pytest.raises(errors.DecodeError) as info:
        call(data)
    assert str(info.value) == msg


def test_decode_of_unversioned_and_version_one_payloads():
    m = rich_model()
    raw = m.encode(compress=False)

    def unwrap(b):
        assert b[0] == 0x12
        k, n = 1, 0
        shift = 0
        while True:
            n |= (b[k] & 0x7F) << shift
            shift += 7
            k += 1
            if b[k - 1] < 0x80:
                break
        return b[k:k + n]
    payload = unwrap(unwrap(raw))
    assert mv.Model.decode(payload).equal_contents(m)
    v1 = bytes([0x08, 1]) + raw
    assert mv.Model.decode(v1).equal_contents(m)


def test_truncated_zstd_is_an_oserror():
    data = rich_model().encode()
    cut = data[:-5]
    # fix both envelope lengths so that only the frame is cut off
    frame = cut[6:]
    inner = bytes([0x08, 1, 0x12]) + varint(len(frame)) + frame
    broken = b"\x12" + varint(len(inner)) + inner
    with pytest.raises(OSError) as info:
        mv.Model.decode(broken)
    assert type(info.value) is OSError and str(info.value)


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        (lambda: mv.Model.decode(bytearray(b"")), TypeError, "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
        (lambda: mv.Environment.decode("x"), TypeError, "argument 'data'"),
        (lambda: mv.Expression.decode(b"", None), TypeError, "argument 'env'"),
        (lambda: mv.Expression._decode(1, None), TypeError, "argument 'data'"),
        (lambda: mv.Model().encode(compress=1), TypeError, "argument 'compress'"),
        (lambda: mv.Model().encode(level="3"), TypeError, "argument 'level'"),
        (lambda: mv.Model().encode(level=2**31), OverflowError, None),
        (lambda: mv.Model().encode(1, 2, 3), TypeError, None),
        (lambda: mv.Model().serialize(bogus=1), TypeError, "serialize"),
    ],
)
def test_argument_errors(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    if msg:
        assert msg in str(info.value)


def test_encoding_refuses_expressions_of_another_environment():
    m = mv.Model("m")
    other = mv.Environment()
    x = mv.Variable("x", env=other)
    # a model refuses such an objective when it is stored, so it never encodes one
    with pytest.raises(errors.VariablesFromDifferentEnvsError):
        m.objective = 2 * x
    assert str(mv.Model.decode(m.encode())) == str(m)
    cs = mv.ConstraintCollection()
    y = mv.Variable("y", env=mv.Environment())
    cs.add_constraint(x <= 1)
    cs.add_constraint(y <= 1)
    with pytest.raises(errors.VariablesFromDifferentEnvsError):
        pickle.dumps(cs)


def test_signatures():
    assert mv.Model.encode.__text_signature__ == "($self, compress=True, level=3)"
    assert mv.Environment.serialize.__text_signature__ == "($self, compress=True, level=3)"
    assert mv.Model.decode.__text_signature__ == "($cls, data)"
    assert mv.Expression.decode.__text_signature__ == "($cls, data, env)"
    assert mv.ConstraintCollection._decode.__text_signature__ == "($cls, data, env_data)"
    assert mv.Model.deserialize.__doc__.startswith("Alias for `decode()`.")


CODEC_CLASSES = {
    "Environment": (("data",), lambda: mv.Environment()),
    "Expression": (("data", "env"), lambda: mv.Expression(env=mv.Environment())),
    "ConstraintCollection": (("data", "env"), lambda: mv.ConstraintCollection()),
    "Model": (("data",), lambda: mv.Model()),
    "Solution": (("data",), lambda: mv.Solution.from_dict({}, env=mv.Environment())),
}


@pytest.mark.parametrize("cls", sorted(CODEC_CLASSES))
def test_codec_members_of_each_class(cls):
    """Each class's codec members carry its own name, signature and arity."""
    t = getattr(mv, cls)
    params, make = CODEC_CLASSES[cls]
    obj = make()
    for name in ("encode", "serialize"):
        assert getattr(t, name).__text_signature__ == "($self, compress=True, level=3)"
        with pytest.raises(TypeError, match=rf"^{cls}\.{name}\(\) got an unexpected keyword argument 'bogus'$"):
            getattr(obj, name)(bogus=1)
    for name in ("decode", "deserialize"):
        assert getattr(t, name).__text_signature__ == f"($cls, {', '.join(params)})"
        with pytest.raises(TypeError, match=rf"^{cls}\.{name}\(\) takes {len(params)} positional arguments but 3 were given$"):
            getattr(t, name)(b"", None, None)
    assert t.__reduce__.__text_signature__ == "($self)"
    assert hasattr(t, "_decode") == (len(params) == 2)
    if len(params) == 2:
        assert t._decode.__text_signature__ == "($cls, data, env_data)"
        with pytest.raises(TypeError, match=rf"^{cls}\._decode\(\) missing 1 required positional argument: 'env_data'$"):
            t._decode(b"")


# ---------------------------------------------------------------------------
# Pickling


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_pickle_each_class(protocol):
    import __main__

    m = rich_model()
    for obj in (m, m.environment, m.objective, m.constraints, 2 * m.get_variable("b") + 1, mv.ConstraintCollection()):
        back = pickle.loads(pickle.dumps(obj, protocol=protocol))
        assert type(back) is type(obj) and back.equal_contents(obj)
    # nothing was bound in __main__ and no module registered under the empty name
    for name in ("Model", "Environment", "Expression", "ConstraintCollection"):
        assert name not in vars(__main__)
    assert "" not in sys.modules


def test_pickled_views_become_owned_and_copies_get_their_own_environment():
    m = rich_model()
    obj = pickle.loads(pickle.dumps(m.objective))
    cs = pickle.loads(pickle.dumps(m.constraints))
    assert obj.environment != m.environment and cs.equal_contents(m.constraints)
    m.objective = m.objective + 1  # the copies do not follow the model
    assert not obj.equal_contents(m.objective)
    e = copy.deepcopy(2 * m.get_variable("b"))
    with pytest.raises(errors.VariablesFromDifferentEnvsError):
        e + m.get_variable("b")


CHILD = """
import pickle, sys
import morvane as mv
m = mv.Model("child", sense=mv.Sense.Max)
x = m.add_variable("x", mv.Vtype.Integer, lower=0, upper=9)
y = m.add_variable("y")
m.objective = 3 * x * y + x * x * y - 1
m.add_constraint(x + y <= 4, "cap")
sys.stdout.buffer.write(pickle.dumps([m, m.environment, m.objective, m.constraints, hash(m)], protocol=int(sys.argv[1])))
"""

PARENT = """
import pickle, sys
import morvane as mv
m, env, obj, cs, h = pickle.loads(sys.stdin.buffer.read())
print(str(m))
print(hash(m) == h, env.equal_contents(m.environment), str(obj) == str(m.objective), list(dict(cs.items())))
"""


@pytest.mark.parametrize("protocol", [2, 5])
def test_pickle_across_processes(protocol):
    out = subprocess.run([sys.executable, "-c", CHILD, str(protocol)], capture_output=True, check=True).stdout
    back = pickle.loads(out)
    m, env, obj, cs, h = back
    assert hash(m) == h
    assert str(obj) == "x * x * y + 3 * x * y - 1"
    assert list(dict(cs.items())) == ["cap"]
    # and back into a fresh process
    res = subprocess.run([sys.executable, "-c", PARENT], input=pickle.dumps(back, protocol=protocol),
                         capture_output=True, check=True)
    lines = res.stdout.decode().splitlines()
    assert lines[-1] == "True True True ['cap']"


# ---------------------------------------------------------------------------
# hash(Model)


def small_model(order):
    m = mv.Model("h", env=mv.Environment())
    a, b, c = (m.add_variable(n, Vt.Integer) for n in "abc")
    terms = [2 * a * b * c, 3 * a * a * b, 5 * c * c * c]
    for t in (terms if order else reversed(terms)):
        m.add_objective(t)
    m.add_constraint(a + b <= 2, "lim")
    return m


def test_hash_is_stable_and_follows_the_equal_model_rule():
    a, b = small_model(True), small_model(False)
    assert a.encode(compress=False) != b.encode(compress=False)  # terms in another order
    assert hash(a) == hash(b) == hash(a)
    assert hash(a.deep_clone()) == hash(a)
    code = "import morvane as mv, sys; sys.path.insert(0, sys.argv[1]); from test_encoding import small_model; " \
           "print(hash(small_model(True)))"
    out = subprocess.run([sys.executable, "-c", code, __file__.rsplit("/", 1)[0]], capture_output=True, check=True)
    assert int(out.stdout) == hash(a)


def test_hash_covers_sense_and_variables_not_metadata():
    m = small_model(True)
    h = hash(m)
    m._metadata["note"] = "x"
    assert hash(m) == h
    m.set_sense(mv.Sense.Max)
    assert hash(m) != h
    m.set_sense(mv.Sense.Min)
    assert hash(m) == h
    m.substitute(m.get_variable("c"), m.get_variable("a"))
    assert hash(m) != h


def test_hash_value_of_a_fixed_model():
    m = mv.Model("h", sense=mv.Sense.Max, env=mv.Environment())
    x = m.add_variable("x")
    y = m.add_variable("y", Vt.Real)
    gone = m.add_variable("gone")
    m.objective = 2 * x + x * y
    m.add_constraint(y >= 1, "lo")
    m.substitute(gone, x)
    # SipHash-1-3 with zero keys over the model's image: the same in every process and run
    assert hash(m) == 0xCDB807BA405B62E8 - 2**64


# ---------------------------------------------------------------------------
# Terms on removed variables


def payload_of(data):
    """The class message inside an uncompressed version-0 encoding."""
    for _ in range(2):
        assert data[0] == 0x12
        k, n, shift = 1, 0, 0
        while True:
            n |= (data[k] & 0x7F) << shift
            shift += 7
            k += 1
            if data[k - 1] < 0x80:
                break
        data = data[k:k + n]
    return data


def with_removed_variable(term):
    """(env, expression): x, y live and g removed from env after the expression named it."""
    env = mv.Environment()
    m = mv.Model(env=env)
    x, y, g = m.add_variable("x"), m.add_variable("y"), m.add_variable("g")
    e = term(x, y, g)
    m.substitute(g, mv.Expression.const(0.0, env))
    return env, e


def model_bytes(env, e):
    obj, env_b = payload_of(e.encode(compress=False)), payload_of(env.encode(compress=False))
    return enveloped(b"\x0a" + varint(len(obj)) + obj + b"\x1a" + varint(len(env_b)) + env_b + b"\x2a\x08Minimize")


def collection_of(con):
    cs = mv.ConstraintCollection()
    cs.add_constraint(con, "c")
    return cs


def model_of(env, e):
    return mv.Model.decode(model_bytes(env, e))


@pytest.mark.parametrize(
    "term, decode, side",
    [
        (lambda x, y, g: 2 * g + x, model_of, lambda m: m.objective),
        (lambda x, y, g: 3 * x * g + 2 * g, model_of, lambda m: m.objective),
        (lambda x, y, g: x * y * g, model_of, lambda m: m.objective),
        (lambda x, y, g: 3 * x * g, lambda env, e: mv.Expression.decode(e.encode(), env), lambda e: e),
        (lambda x, y, g: x * y * g + 1, lambda env, e: mv.Expression._decode(e.encode(), env.encode()), lambda e: e),
        (lambda x, y, g: x + g, lambda env, e: mv.ConstraintCollection.decode(collection_of(e <= 1).encode(), env),
         lambda cs: cs["c"].lhs),
    ],
)
def test_terms_on_a_removed_variable_round_trip(term, decode, side):
    env, e = with_removed_variable(term)
    assert "GHOST_VAR" in str(e)
    back = side(decode(env, e))
    assert str(back) == str(e)
    assert back.encode(compress=False) == e.encode(compress=False)


def ghost_model():
    m = mv.Model("m")
    x0, x1 = m.add_variable("x0"), m.add_variable("x1")
    e = 2 * x0 * x1 + x1 + 1
    m.add_constraint(x1 + x0 <= 1, "c")
    m.substitute(x1, x0)
    m.set_objective(e)
    return m


@pytest.mark.parametrize("road", [lambda m: mv.Model.decode(m.encode()), lambda m: pickle.loads(pickle.dumps(m))])
def test_model_with_terms_on_a_removed_variable_round_trips(road):
    m = ghost_model()
    assert "GHOST_VAR" in str(m.objective)
    back = road(m)
    assert str(back) == str(m)
    assert back.encode() == m.encode()
    # a later variable takes the freed slot, after decoding as in memory
    m.add_variable("n")
    back.add_variable("n")
    assert "n" in str(m.objective) and str(back.objective) == str(m.objective)
    assert str(back) == str(m)


def test_terms_beyond_the_environment_table_are_refused():
    env, e = with_removed_variable(lambda x, y, g: x + 2 * g)
    small = mv.Environment()
    with small:
        mv.Variable("x"), mv.Variable("y")
    with pytest.raises(errors.DecodeError) as info:
        mv.Expression.decode(e.encode(), small)
    assert str(info.value) == DEC + "variable id 2 out of range for an environment of 2 variables"


# ---------------------------------------------------------------------------
# Memory taken by decoding


def zstd_frame(*parts):
    """A zstd frame without a content size: bytes as raw blocks, (byte, n) as runs of n equal bytes."""
    blocks = []
    for p in parts:
        if isinstance(p, bytes):
            blocks += [(0, len(p[i:i + (1 << 17)]), p[i:i + (1 << 17)]) for i in range(0, len(p), 1 << 17)]
        else:
            b, n = p
            full, rest = divmod(n, 1 << 17)
            blocks += [(1, 1 << 17, bytes([b]))] * full + ([(1, rest, bytes([b]))] if rest else [])
    out = [b"\x28\xb5\x2f\xfd\x00\x50"]  # magic, no content size, window 1 MiB
    for k, (kind, size, body) in enumerate(blocks):
        last = k == len(blocks) - 1
        out.append(struct.pack("<I", int(last) | (kind << 1) | (size << 3))[:3] + body)
    return b"".join(out)


def compressed(frame, version=0):
    inner = b"\x08\x01\x12" + varint(len(frame)) + frame
    return (b"\x08" + varint(version) if version else b"") + b"\x12" + varint(len(inner)) + inner


MEMORY_CHILD = """
import resource, sys
import morvane as mv
from morvane import errors

data = sys.stdin.buffer.read()
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (int(sys.argv[2]) << 20), resource.RLIM_INFINITY))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    out = getattr(mv, sys.argv[1]).decode(data)
    print("decoded", len(out), out[0].feasible, out[1].feasible, out[len(out) - 1].constraints.tolist())
except MemoryError as exc:
    print("MemoryError" + (f": {exc}" if str(exc) else ""))
except errors.DecodeError as exc:
    print(exc)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) >> 10)
env = mv.Environment.decode(mv.Environment().encode())
print(mv.Model.decode(mv.Model("after").encode()).name, len(env.variables()))
"""


def decode_in_child(cls, data, limit_mb):
    """(what decoding gave, growth of the peak resident set in MiB) under an address-space limit."""
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, cls, str(limit_mb)], input=data,
                         capture_output=True, timeout=120)
    lines = out.stdout.decode().splitlines()
    assert out.returncode == 0 and len(lines) == 3, out.stderr.decode()[-2000:]
    assert lines[2] == "after 0"  # the interpreter goes on working
    return lines[0], int(lines[1])


def phys_bytes():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


ROWS = 8 << 20  # flag rows of one constraint each


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
@pytest.mark.parametrize(
    "cls, data, limit_mb, expect",
    [
        # runs of zeros past the machine's memory: read until the room for them runs out, which is named
        ("Environment", compressed(zstd_frame((0, phys_bytes() + (1 << 17)))), 1024,
         re.compile(r"MemoryError: cannot allocate the decompressed data \(\d+\.\d GB\)")),
        # five million repeats of ghost slot 0
        ("Environment", compressed(zstd_frame(b"\x98\x01" + varint(5_000_000) + b"\xa2\x01" + varint(5_000_000),
                                              (0, 5_000_000))), 256,
         DEC + "slot 0 is listed more than once"),
        # 200 million slot ids of 0 in a list: its room is refused by name
        ("Environment", compressed(zstd_frame(b"\x1a" + varint(200_000_000), (0, 200_000_000))), 512,
         "MemoryError: cannot allocate a decoded list of 200000000 entries (800.0 MB)"),
        # a model's objective runs over 300 MiB of zeros: too long for the streamed reader's window
        # (the missing sense is reported before the objective is read)
        ("Model", compressed(zstd_frame(b"\x0a" + varint(300 << 20), (0, 300 << 20))), 1024,
         DEC + "Matching variant not found"),
        # one constraint flag per row: the first row infeasible, the rest feasible
        ("Solution", compressed(zstd_frame(b"\x08" + varint(ROWS) + b"\x1a\x08Minimize\x8a\x01" +
                                           varint(ROWS // 8) + b"\xfe", (0xFF, ROWS // 8 - 1), b"\x90\x01\x01"),
                                version=1), 256,
         f"decoded {ROWS} False True [True]"),
    ],
)
def test_decoding_takes_memory_in_proportion_to_the_content(cls, data, limit_mb, expect):
    got, grown_mb = decode_in_child(cls, data, limit_mb)
    assert expect.fullmatch(got) if isinstance(expect, re.Pattern) else got == expect, got
    assert grown_mb < 64


# ---------------------------------------------------------------------------
# Recorded images: encodings, pickles, hash values and decoding of damaged bytes


# image: encodings, pickles and hash values; decode: models and errors decoded from damaged,
# cut and re-framed bytes
@pytest.mark.parametrize("kind", ["image", "decode"])
def test_outcomes_match_the_recorded_fixture(kind):
    import importlib
    import json

    outcomes = importlib.import_module(f"{kind}_cases").outcomes
    with open(os.path.join(os.path.dirname(__file__), f"{kind}_fixture.json")) as f:
        want = json.load(f)
    got = outcomes()
    assert got.keys() == want.keys()
    wrong = {k: (got[k], want[k]) for k in want if got[k] != want[k]}
    assert not wrong, f"{len(wrong)} differ, e.g. {list(wrong.items())[:5]}"


IMAGE_CHILD = """
import resource, sys
import morvane as mv

n_vars, n_cons = int(sys.argv[1]), int(sys.argv[2])
m = mv.Model("wide")
xs = [m.add_variable(f"x{i}") for i in range(n_vars)]
for i in range(n_cons):
    m.add_constraint(xs[(16 * i) % n_vars] + 2 * xs[(16 * i + 7) % n_vars] <= 2, f"c{i}")
data = m.encode()
out = []
def grown(f):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    r = f()
    out.append((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10)
    return r
h = grown(lambda: hash(m))
d = grown(lambda: m.encode())
back = grown(lambda: mv.Model.decode(data))
print(h == hash(back), d == data, len(m.encode(compress=False)) >> 20, *out)
"""


def test_model_images_take_memory_in_proportion_to_the_model():
    # 1000 constraints over 16000 variables: a 60 MB image, each left side's dense lists mostly zeros
    out = subprocess.run([sys.executable, "-c", IMAGE_CHILD, "16000", "1000"], capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    same_hash, same_bytes, image_mb, *grown_mb = out.stdout.decode().split()
    assert same_hash == same_bytes == "True" and int(image_mb) >= 48
    assert all(int(g) < 32 for g in grown_mb), grown_mb


def frames_of(payload, size):
    """zstd frames of raw blocks that give their content size, each holding size bytes of payload (the last fewer)."""
    out = []
    for i in range(0, len(payload), size):
        piece = payload[i:i + size]
        blocks = [piece[j:j + (1 << 17)] for j in range(0, len(piece), 1 << 17)]
        out.append(b"\x28\xb5\x2f\xfd\x80\x50" + struct.pack("<I", len(piece)))
        for k, b in enumerate(blocks):
            h = int(k == len(blocks) - 1) | (len(b) << 3)
            out.append(struct.pack("<I", h)[:3] + b)
    return b"".join(out)


@pytest.mark.parametrize("size", [1, 7, 300, 4096, 200_000])
def test_model_decodes_alike_from_frames_of_any_size(size):
    # left sides, lists and names cut at every kind of place between the decompressor's outputs
    from image_cases import payload_of, random_model

    m = random_model(31, 1500, 40)
    raw = m.encode(compress=False)
    got = mv.Model.decode(compressed(frames_of(payload_of(raw), size)))
    assert got.encode(compress=False) == raw
    assert hash(got) == hash(m)
    # cut anywhere, the stream is an incomplete frame
    with pytest.raises(OSError, match="incomplete frame"):
        mv.Model.decode(compressed(frames_of(payload_of(raw), size)[:-1]))
