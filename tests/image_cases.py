"""Seeded random models, expressions and constraint collections, and what their
images give: encodings, pickles, hash values and decoding of damaged bytes.

make_image_fixture.py records these outcomes once in image_fixture.json and
test_encoding.py checks that the code still gives them."""

import hashlib
import pickle
import random

import morvane as mv

from helpers import remove_variable

Vt = mv.Vtype

# (seed, variables, constraints): the larger ones give images past 128 KiB, a
# compressed frame of several blocks and one past the compressor's window.
SIZES = [
    (1, 1, 0), (2, 3, 1), (3, 6, 4), (4, 12, 6), (5, 20, 10), (6, 40, 25), (7, 80, 30),
    (8, 200, 60), (9, 400, 350), (10, 900, 300), (11, 64, 2),
]
LEVELS = [None, 1, 3, 9, 19, -5]


def random_model(seed, n_vars, n_cons):
    rng = random.Random(seed)
    m = mv.Model(f"m{seed}", sense=rng.choice([mv.Sense.Min, mv.Sense.Max]), env=mv.Environment())
    xs = []
    for i in range(n_vars):
        t = rng.choice([Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real])
        if t in (Vt.Integer, Vt.Real):
            lo = rng.choice([mv.Unbounded, -rng.randint(0, 9), 0.5 * rng.randint(-4, 4)])
            hi = rng.choice([mv.Unbounded, rng.randint(10, 30), 2.25])
            xs.append(m.add_variable(f"v{i}", t, lower=lo, upper=hi))
        else:
            xs.append(m.add_variable(f"v{i}", t))

    def coef():
        return rng.choice([1.0, -2.0, 0.5, 3.25, -0.0, rng.uniform(-100, 100), 1e-300, 7e200])

    def expr(k):
        e = mv.Expression.const(rng.choice([0.0, 1.5, -4.0]), m.environment)
        for _ in range(k):
            shape = rng.random()
            if shape < 0.6 or len(xs) < 2:
                e += coef() * rng.choice(xs)
            elif shape < 0.85:
                e += coef() * rng.choice(xs) * rng.choice(xs)
            elif len(xs) >= 3:
                e += coef() * rng.choice(xs) * rng.choice(xs) * rng.choice(xs)
        return e

    m.objective = expr(min(3 * n_vars, 60))
    for c in range(n_cons):
        lhs = expr(rng.randint(1, 5))
        cmp = rng.choice(["<=", "==", ">="])
        rhs = rng.choice([0.0, 1.0, -2.5, rng.uniform(-10, 10)])
        con = lhs <= rhs if cmp == "<=" else lhs == rhs if cmp == "==" else lhs >= rhs
        m.add_constraint(con, f"c_{c}" if rng.random() < 0.5 else None)
    # a removed variable leaves a ghost slot, and a later one takes it
    if n_vars > 4 and seed % 2:
        gone = xs[-1]
        m.substitute(gone, xs[0])
        if seed % 4 == 1:
            m.add_variable("late", Vt.Integer, lower=1, upper=5)
    elif n_vars > 4:
        remove_variable(m.environment, m.add_variable("spare"))
    return m


def models():
    return [(f"s{s}", random_model(s, n, c)) for s, n, c in SIZES]


def digest(data):
    return hashlib.sha256(data).hexdigest()[:32]


def outcome(f):
    """What calling f gives: the digest of its bytes result, or its exception."""
    try:
        out = f()
    except Exception as exc:  # noqa: BLE001 - every class is part of the outcome
        return f"{type(exc).__name__}: {exc}"
    return digest(out) if isinstance(out, bytes) else out


def damaged(data, rng):
    """Copies of data cut short, with bytes changed, inserted and removed."""
    out = []
    n = len(data)
    for _ in range(6):
        out.append(data[:rng.randrange(n)] if n else b"")
    for _ in range(10):
        if not n:
            break
        k = rng.randrange(n)
        out.append(data[:k] + bytes([rng.choice([0, 0xFF, data[k] ^ 1, data[k] ^ 0x80, rng.randrange(256)])]) +
                   data[k + 1:])
    for _ in range(4):
        k = rng.randrange(n + 1)
        out.append(data[:k] + bytes([rng.randrange(256)]) + data[k:])
        if n:
            out.append(data[:k] + data[k + 1:])
    return out


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(data, k):
    n, shift = 0, 0
    while True:
        n |= (data[k] & 0x7F) << shift
        shift += 7
        k += 1
        if data[k - 1] < 0x80:
            return n, k


def fields(payload):
    """[(key byte, body)] of a message whose fields are all length-delimited."""
    out, k = [], 0
    while k < len(payload):
        key = payload[k]
        n, k = read_varint(payload, k + 1)
        out.append((key, payload[k:k + n]))
        k += n
    return out


def join(fs):
    return b"".join(bytes([key]) + varint(len(body)) + body for key, body in fs)


def enveloped(payload):
    inner = b"\x12" + varint(len(payload)) + payload if payload else b""
    return b"\x12" + varint(len(inner)) + inner if inner else b""


def raw_zstd_frames(payload, cut):
    """Two zstd frames without content size, of raw blocks, split at cut."""
    def frame(p):
        blocks = [p[i:i + (1 << 17)] for i in range(0, len(p), 1 << 17)] or [b""]
        out = [b"\x28\xb5\x2f\xfd\x00\x50"]
        for k, b in enumerate(blocks):
            h = int(k == len(blocks) - 1) | (len(b) << 3)
            out.append(bytes([h & 0xFF, h >> 8 & 0xFF, h >> 16 & 0xFF]) + b)
        return b"".join(out)
    return frame(payload[:cut]) + frame(payload[cut:])


def raw_frames(payload, cut):
    """An encoded message whose payload is raw_zstd_frames(payload, cut)."""
    data = raw_zstd_frames(payload, cut)
    inner = b"\x08\x01\x12" + varint(len(data)) + data
    return b"\x12" + varint(len(inner)) + inner


def model_variants(payload, other, rng):
    """Model messages with fields reordered, repeated, unknown or taken from another model."""
    fs, of = fields(payload), fields(other)
    out = [join(fs[::-1]), join(of + fs), join(fs + of), join(fs + fs[:1]), join(fs[1:2] + fs),
           join([(0x32, bytes(rng.randrange(256) for _ in range(40)))] + fs), join(fs + [(0x0A, b"\x08\x05")]),
           join([f for f in fs if f[0] != 0x0A]), join([f for f in fs if f[0] != 0x12]),
           join([f for f in fs if f[0] != 0x1A]), join(fs[:1] + of[1:2] + fs[2:])]
    return [enveloped(p) for p in out] + [raw_frames(payload, rng.randrange(len(payload) + 1))]


def collection_variants(payload, rng):
    """Collection messages with lists cut, repeated or reordered, and left sides damaged."""
    fs = fields_any(payload)
    out = [fs[::-1], fs + fs, [f for f in fs if f[0] != 0x0A], [f for f in fs if f[0] != 0x22],
           [f for f in fs if f[0] != 0x12], [f for f in fs if f[0] != 0x1A]]
    lhs = [k for k, f in enumerate(fs) if f[0] == 0x0A]
    for _ in range(4):
        if lhs:
            k = rng.choice(lhs)
            body = bytearray(fs[k][1])
            if body:
                j = rng.randrange(len(body))
                body[j] = rng.choice([0, 1, 0x80, 0xFF, body[j] ^ 0x40])
            out.append(fs[:k] + [(0x0A, bytes(body))] + fs[k + 1:])
    return [enveloped(join(p)) for p in out] + [raw_frames(payload, rng.randrange(len(payload) + 1))]


def fields_any(payload):
    """[(key, body)] where packed fields keep their bodies; comparators are field 3 (packed)."""
    return fields(payload)


def re_encoded(x):
    """The uncompressed image of a decoded object, or its text for the others."""
    return x.encode(compress=False)


def payload_of(data):
    """The class message inside an uncompressed version-0 encoding."""
    for _ in range(2):
        if not data:
            return b""
        n, k = read_varint(data, 1)
        data = data[k:k + n]
    return data


def outcomes():
    """{name: outcome} over every case."""
    res = {}
    for name, m in models():
        env = m.environment
        res[f"{name}/hash"] = hash(m)
        cs = m.constraints
        objects = [("model", m), ("objective", m.objective), ("constraints", cs)]
        for what, obj in objects:
            res[f"{name}/{what}/raw"] = outcome(lambda: obj.encode(compress=False))
            for level in LEVELS:
                res[f"{name}/{what}/z{level}"] = outcome(lambda: obj.encode(level=level))
            for proto in (2, 5):
                res[f"{name}/{what}/pickle{proto}"] = outcome(lambda: pickle.dumps(obj, proto))
        res[f"{name}/objective/hash"] = outcome(lambda: hash(m.objective))
        rng = random.Random(name)
        decoders = {
            "model": mv.Model.decode,
            "objective": lambda d: mv.Expression.decode(d, env),
            "constraints": lambda d: mv.ConstraintCollection.decode(d, env),
        }
        for what, obj in objects:
            for form, data in (("raw", obj.encode(compress=False)), ("z", obj.encode())):
                res[f"{name}/{what}/{form}/back"] = outcome(lambda: re_encoded(decoders[what](data)))
                for k, bad in enumerate(damaged(data, rng)):
                    res[f"{name}/{what}/{form}/bad{k}"] = outcome(lambda: re_encoded(decoders[what](bad)))
        payload = payload_of(m.encode(compress=False))
        other = payload_of(random_model(99, 5, 3).encode(compress=False))
        for k, data in enumerate(model_variants(payload, other, rng)):
            res[f"{name}/model/variant{k}"] = outcome(lambda: re_encoded(mv.Model.decode(data)))
        cpayload = payload_of(cs.encode(compress=False))
        for k, data in enumerate(collection_variants(cpayload, rng)):
            res[f"{name}/constraints/variant{k}"] = outcome(lambda: re_encoded(decoders["constraints"](data)))
        for proto in (2, 5):
            res[f"{name}/pickle{proto}/back"] = outcome(lambda: pickle.loads(pickle.dumps(m, proto)).encode())
    return res
