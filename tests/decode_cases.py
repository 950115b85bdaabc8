"""Model.decode on seeded models and on images built to test the order in
which failures are reported: damaged bytes, fields taken from a model with a
smaller environment (the environment comes after the constraints), repeated
fields, a broken sense, name or environment, garbage after the last field,
and zstd frames cut or damaged. Images past a megabyte cross the reader's
buffers. ConstraintCollection.decode and Expression.decode get the same kind
of images of their own messages, decoded on the model's environment and on
a smaller one.

`make_image_fixture.py decode` records these outcomes once in decode_fixture.json and
test_encoding.py checks that the code still gives them."""

import pickle
import random

import morvane as mv

from image_cases import (damaged, enveloped, fields, join, outcome, payload_of, random_model, raw_zstd_frames, re_encoded,
                         read_varint, varint)

# (seed, variables, constraints)
SIZES = [(21, 40, 12), (22, 300, 45), (23, 2500, 70)]


def decoded(data):
    return outcome(lambda: re_encoded(mv.Model.decode(data)))


def replaced(fs, key, body):
    return [(k, body if k == key else b) for k, b in fs]


def cons_fields(body):
    """[(key, element)] of a constraints message: left sides and names one per key, lists packed."""
    return fields(body)


def damaged_lhs(cbody, k, rng):
    cf = cons_fields(cbody)
    lhs = [j for j, f in enumerate(cf) if f[0] == 0x0A]
    if not lhs:
        return cbody
    j = lhs[k % len(lhs)]
    b = bytearray(cf[j][1])
    if b:
        b[rng.randrange(len(b))] ^= 0xFF
    return join(cf[:j] + [(0x0A, bytes(b))] + cf[j + 1:])


def variants(payload, small, rng):
    """Model messages whose outcome depends on which failure is looked at first."""
    fs, sf = fields(payload), dict(fields(small))
    fd = dict(fs)
    cbody = fd.get(0x12, b"")
    cf = cons_fields(cbody)
    out = []
    # objective and constraints on a larger environment than the one sent
    on_small = replaced(replaced(fs, 0x1A, sf[0x1A]), 0x0A, sf.get(0x0A, b""))
    out.append(on_small)
    out.append(replaced(on_small, 0x2A, b"Sideways"))
    out.append(replaced(on_small, 0x1A, sf[0x1A][:-3] + b"\xff\xff\xff"))
    out.append(replaced(fs, 0x1A, sf[0x1A]))
    out.append(on_small + [(0x22, b"\xff")])  # a name that is not UTF-8, last
    out.append(join(on_small) + b"\x2a\x7f")  # a field running past the end
    out.append(replaced(on_small, 0x22, b"m"))
    # constraints: a damaged left side, also when the lists are cut short before it
    for k in range(3):
        out.append(replaced(fs, 0x12, damaged_lhs(cbody, k, rng)))
    lhs = [j for j, f in enumerate(cf) if f[0] == 0x0A]
    if lhs:
        cut = [f for j, f in enumerate(cf) if f[0] != 0x0A or j < lhs[0] + 1]
        cut_cmp = [f for f in cf if f[0] != 0x1A] + [(0x1A, b"\x00")]
        out.append(replaced(fs, 0x12, join(cut)))
        out.append(replaced(fs, 0x12, join(cut_cmp)))
        out.append(replaced(replaced(fs, 0x12, damaged_lhs(join(cut_cmp), len(lhs) - 1, rng)), 0x1A, sf[0x1A]))
        bad_name = [(k, b"1st" if k == 0x22 else b) for k, b in cf]
        out.append(replaced(on_small, 0x12, join(bad_name)))
        bad_cmp = [(k, b"\x07" * len(b) if k == 0x1A else b) for k, b in cf]
        out.append(replaced(on_small, 0x12, join(bad_cmp)))
    # repeated fields: the last one stands
    out.append(fs + [(0x12, damaged_lhs(cbody, 0, rng))])
    out.append([(0x12, damaged_lhs(cbody, 0, rng))] + fs)
    out.append([(0x1A, sf[0x1A])] + fs)
    out.append(fs + [(0x1A, sf[0x1A])])
    out.append(fs + [(0x0A, b"\x08\x05")])
    out.append(fs[::-1])
    return framed([m if isinstance(m, bytes) else join(m) for m in out], rng)


def framed(msgs, rng):
    """Each message enveloped, as two raw frames, cut short and with a bare frame header after."""
    res = []
    for m in msgs:
        res.append(enveloped(m))
        frames = raw_zstd_frames(m, rng.randrange(len(m) + 1))
        res.append(compressed(frames))
        res.append(compressed(frames[:-rng.randrange(1, 40)]))  # the last frame cut short
        res.append(compressed(frames + b"\x28\xb5\x2f\xfd\x00"))  # a frame header and nothing more
    return res


def collection_variants(cbody, rng):
    """Collection messages whose outcome depends on which failure is looked at first."""
    cf = cons_fields(cbody)
    out = [cbody, join(cf[::-1]), join(cf + cf)]
    for k in range(3):
        out.append(damaged_lhs(cbody, k, rng))
    lhs = [j for j, f in enumerate(cf) if f[0] == 0x0A]
    if lhs:
        # lists cut short: the left sides past them are not read
        cut_cmp = [f for f in cf if f[0] != 0x1A] + [(0x1A, b"\x00")]
        out.append(join(cut_cmp))
        out.append(damaged_lhs(join(cut_cmp), len(lhs) - 1, rng))
        out.append(join([f for j, f in enumerate(cf) if f[0] != 0x0A or j < lhs[0] + 1]))
        out.append(join([(k, b"1st" if k == 0x22 else b) for k, b in cf]))
        out.append(join([(k, b"\x07" * len(b) if k == 0x1A else b) for k, b in cf]))
        # a bad comparator or name after a damaged left side, and before one
        bad_last = [(k, b[:-1] + b"\x05" if k == 0x1A else b) for k, b in cf]
        out.append(damaged_lhs(join(bad_last), 0, rng))
        out.append(damaged_lhs(join([(k, b"1st" if k == 0x22 else b) for k, b in cf]), len(lhs) - 1, rng))
        # a left side that is not a message, a field of another wire type, an unknown field
        out.append(join(cf[:lhs[-1]] + [(0x0A, b"\xff\xff")] + cf[lhs[-1] + 1:]))
        out.append(join(cf) + b"\x08\x01")
        out.append(join([(0x2A, b"xyz")] + cf))
        out.append(join(cf) + b"\x0a\x7f")
    return out


def expression_variants(ebody, rng):
    """Expression messages: fields reordered, repeated, cut, damaged and dense lists split in two."""
    out = [ebody]
    r = bytearray(ebody)
    for _ in range(4):
        b = bytearray(r)
        if b:
            j = rng.randrange(len(b))
            b[j] = rng.choice([0, 1, 0x80, 0xFF, b[j] ^ 0x40])
        out.append(bytes(b))
    ef = expr_fields(ebody)
    out.append(b"".join(f for _, f in ef[::-1]))
    out.append(b"".join(f for _, f in ef) * 2)
    for key in (0x12, 0x22):
        # a dense list given as two packed runs, the second of its tail
        parts = []
        for k, f in ef:
            if k == key:
                n, at = read_varint(f, 1)
                body = f[at:at + n]
                cut = rng.randrange(len(body) + 1)
                if key == 0x22:
                    cut -= cut % 8
                parts.append(bytes([key]) + varint(cut) + body[:cut] + bytes([key]) + varint(len(body) - cut) + body[cut:])
            else:
                parts.append(f)
        out.append(b"".join(parts))
        out.append(b"".join(f for k, f in ef if k != key))
    out.append(ebody + b"\x08\x05")
    out.append(ebody[:-1])
    return out


def expr_fields(body):
    """[(key, whole field)] of an expression message: varint, fixed64 and length-delimited fields."""
    out, k = [], 0
    while k < len(body):
        start, key = k, body[k]
        wt = key & 7
        k += 1
        if wt == 0:
            _, k = read_varint(body, k)
        elif wt == 1:
            k += 8
        else:
            n, k = read_varint(body, k)
            k += n
        out.append((key, body[start:k]))
    return out


def compressed(frames):
    """A version-0 encoding whose compressed data is frames."""
    inner = b"\x08\x01\x12" + varint(len(frames)) + frames
    return b"\x12" + varint(len(inner)) + inner


def outcomes():
    """{name: outcome} over every case."""
    res = {}
    small_model = random_model(98, 3, 2)
    small, small_env = payload_of(small_model.encode(compress=False)), small_model.environment
    for seed, n_vars, n_cons in SIZES:
        m = random_model(seed, n_vars, n_cons)
        name = f"s{seed}"
        rng = random.Random(name)
        for form, data in (("raw", m.encode(compress=False)), ("z", m.encode()), ("z1", m.encode(level=1))):
            res[f"{name}/{form}/back"] = decoded(data)
            for k, bad in enumerate(damaged(data, rng)):
                res[f"{name}/{form}/bad{k}"] = decoded(bad)
        for proto in (2, 5):
            res[f"{name}/pickle{proto}/back"] = outcome(lambda: pickle.loads(pickle.dumps(m, proto)).encode())
        payload = payload_of(m.encode(compress=False))
        for k, data in enumerate(variants(payload, small, rng)):
            res[f"{name}/variant{k}"] = decoded(data)
        # the collection and the objective alone, on their environment and on a smaller one
        for what, obj, cls, make in (("constraints", m.constraints, mv.ConstraintCollection, collection_variants),
                                     ("objective", m.objective, mv.Expression, expression_variants)):
            for env_name, env in (("env", m.environment), ("small", small_env)):
                dec = lambda d: outcome(lambda: re_encoded(cls.decode(d, env)))
                for form, data in (("raw", obj.encode(compress=False)), ("z", obj.encode()), ("z1", obj.encode(level=1))):
                    res[f"{name}/{what}/{env_name}/{form}/back"] = dec(data)
                    for k, bad in enumerate(damaged(data, rng)):
                        res[f"{name}/{what}/{env_name}/{form}/bad{k}"] = dec(bad)
                for k, data in enumerate(framed(make(payload_of(obj.encode(compress=False)), rng), rng)):
                    res[f"{name}/{what}/{env_name}/variant{k}"] = dec(data)
    return res

