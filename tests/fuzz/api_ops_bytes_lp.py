"""API fuzzer operations: encode/decode of every class and LP text.

Bytes: pool objects are encoded (compressed or not, at various levels), the
bytes are mutated (bit flips, cuts, insertions, splices, field-level edits of
the messages, envelope edits, payloads rewrapped in hand-built zstd frames)
and handed to the decoders. A decoded object must encode again, and its
encoding must decode to the same bytes once more.

LP: models are written as LP text, the text is mutated token by token and read
back from a str or from a file of this process's temporary directory. Text the
writer produced must read back, and the model read must write the same text
again after one round.
"""
from __future__ import annotations

import atexit
import math
import os
import pathlib
import re
import shutil
import struct
import tempfile

import numpy as np

import morvane as mv
from morvane import errors

LpTranslator = mv.translator.LpTranslator
Vt = mv.Vtype

MAX_LP_TEXT = 48 * 1024
MAX_SOLUTION_ROWS = 512  # decoded solutions with more rows stay out of the pool

# ---------------------------------------------------------------------------
# Wire format helpers


def varint(n: int) -> bytes:
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(b: bytes, i: int):
    n = shift = 0
    while True:
        if i >= len(b) or shift > 63:
            raise ValueError("varint")
        byte = b[i]
        n |= (byte & 0x7F) << shift
        i += 1
        shift += 7
        if byte < 0x80:
            return n, i


def parse_fields(b: bytes):
    """[(field, wire type, value)]; value is an int (varint) or bytes. ValueError when not a plain message."""
    out, i = [], 0
    while i < len(b):
        key, i = read_varint(b, i)
        f, wt = key >> 3, key & 7
        if f == 0:
            raise ValueError("field 0")
        if wt == 0:
            v, i = read_varint(b, i)
        elif wt == 1:
            v, i = b[i:i + 8], i + 8
        elif wt == 5:
            v, i = b[i:i + 4], i + 4
        elif wt == 2:
            n, i = read_varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            raise ValueError("group")
        if i > len(b):
            raise ValueError("cut")
        out.append((f, wt, v))
    return out


def emit_field(f: int, wt: int, v) -> bytes:
    key = varint((f << 3) | wt)
    if wt == 0:
        return key + varint(v)
    if wt == 2:
        return key + varint(len(v)) + v
    return key + v


def emit_fields(fields) -> bytes:
    return b"".join(emit_field(*fd) for fd in fields)


def envelope(payload: bytes, version: int = 0, compressed: bool = False) -> bytes:
    inner = (b"\x08\x01" if compressed else b"") + (emit_field(2, 2, payload) if payload else b"")
    return (emit_field(1, 0, version) if version else b"") + (emit_field(2, 2, inner) if inner else b"")


def unwrap(data: bytes):
    """(payload, version) of an uncompressed encoding, or None."""
    try:
        outer = dict((f, v) for f, _, v in parse_fields(data))
        inner = dict((f, v) for f, _, v in parse_fields(outer.get(2, b"")))
    except ValueError:
        return None
    if inner.get(1):
        return None
    return inner.get(2, b""), outer.get(1, 0)


# ---------------------------------------------------------------------------
# zstd frames built by hand: raw and RLE blocks, no compressor needed

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def zstd_frame(data: bytes, rng, lie=False) -> bytes:
    """One zstd frame holding data; with lie, one header or block field is wrong."""
    n = len(data)
    single = rng.random() < 0.5
    if single:
        if n < 256:
            flag, fcs = 0, bytes([n])
        elif n < 65536 + 256:
            flag, fcs = 1, struct.pack("<H", n - 256)
        else:
            flag, fcs = 2, struct.pack("<I", n)
        header = bytes([(flag << 6) | 0x20]) + fcs
    else:
        header = bytes([0x00, 0x50])  # window 1 MiB, no content size
    blocks = []
    pos = 0
    while True:
        k = min(n - pos, rng.choice([n - pos, 1, 7, 64, 1000, 1 << 17]))
        chunk = data[pos:pos + k]
        pos += k
        last = pos >= n
        if chunk and chunk == chunk[:1] * len(chunk) and rng.random() < 0.7:
            blocks.append([last, 1, len(chunk), chunk[:1]])
        else:
            blocks.append([last, 0, len(chunk), chunk])
        if last:
            break
    if lie:
        r = rng.randrange(9)
        if r == 0 and single:
            header = bytes([header[0]]) + bytes([(header[1] + rng.choice([1, 255])) & 0xFF]) + header[2:]
        elif r == 1:
            header = bytes([header[0] | 0x04]) + header[1:]  # a checksum that is not there (or wrong)
            blocks[-1].append(b"\x00\x00\x00\x00")
        elif r == 2:
            header = bytes([header[0] | 0x08]) + header[1:]  # reserved bit
        elif r == 3:
            header = bytes([header[0] | 0x01]) + header[1:] + b"\x07"  # a dictionary id
        elif r == 4:
            b = rng.choice(blocks)
            b[1] = 3  # reserved block type
        elif r == 5:
            b = rng.choice(blocks)
            b[2] += rng.choice([1, -1 if b[2] else 1, 1 << 17, (1 << 21) - 1])
        elif r == 6:
            blocks[-1][0] = False  # no last block
        elif r == 7:
            header = bytes([0x00, 0xF8])  # a window zstd refuses
        else:
            b = rng.choice(blocks)
            b[1] = 2  # "compressed" block holding raw bytes
    out = bytearray(ZSTD_MAGIC + header)
    for blk in blocks:
        last, typ, size, body = blk[:4]
        size = max(0, min(size, (1 << 21) - 1))
        out += struct.pack("<I", int(last) | (typ << 1) | (size << 3))[:3] + body
        if len(blk) > 4:
            out += blk[4]
    return bytes(out)


PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def run_frame(prefix: bytes, byte: int, n: int, suffix: bytes) -> bytes:
    """One zstd frame of prefix, n copies of byte and suffix: raw blocks around runs of equal bytes, no
    content size, so that a few bytes of frame stand for up to 128 KiB of output each."""
    blocks = [(0, prefix[i:i + (1 << 17)]) for i in range(0, len(prefix), 1 << 17)]
    full, rest = divmod(n, 1 << 17)
    run = (1, bytes([byte]))
    blocks += [run] * full + ([(1, bytes([byte]), rest)] if rest else [])
    blocks += [(0, suffix)] if suffix or not blocks else []
    out = [ZSTD_MAGIC + b"\x00\x50"]
    for k, blk in enumerate(blocks):
        size = blk[2] if len(blk) > 2 else (1 << 17 if blk is run else len(blk[1]))
        out.append(struct.pack("<I", int(k == len(blocks) - 1) | (blk[0] << 1) | (size << 3))[:3] + blk[1])
    return b"".join(out)


def bomb_payload(c, cls):
    """(prefix, run byte, run length, suffix) of a message of cls whose counts claim far more than it holds."""
    n = c.pick([3, 2**20, 5_000_000, 2**32 - 1, 2**32 + 1, 2**40, 2**63])
    # the longest run passes the machine's memory: refused before it is written
    run = c.pick([0, 1000, 2**20, 5_000_000, 2**26, PHYSICAL_MEMORY + 2**17])
    byte = c.pick([0, 1, 4, 0xFF])
    if cls is mv.Solution:
        if c.chance(0.5):  # flag rows of a few flags each
            return (emit_field(1, 0, n) + emit_field(3, 2, b"Minimize") + b"\x8a\x01" + varint(run), byte, run,
                    emit_field(18, 0, c.pick([1, 3, 64, 2**40])) + emit_field(20, 0, c.pick([0, 1])))
        # one type byte per column, all columns reading the same streams
        return (emit_field(1, 0, n) + emit_field(3, 2, b"Minimize") + b"\x2a" + varint(run), byte, run,
                emit_field(6, 2, b"\xff" * 8) + emit_field(7, 0, c.pick([1, 2**20])))
    if cls is mv.Expression:
        return emit_field(1, 0, c.pick([0, run])) + b"\x12" + varint(run), byte, run, emit_field(5, 0, 1)
    env = emit_field(19, 0, c.pick([n, run])) + (b"\xa2\x01" if c.chance(0.6) else b"\x1a") + varint(run)
    if cls is mv.Environment:
        return env, byte, run, emit_field(7, 2, b"x")
    return b"\x1a" + varint(len(env) + run) + env, byte, run, emit_field(5, 2, b"Minimize")


def zstd_stream(data: bytes, rng, lie=False) -> bytes:
    """One or more frames (and skippable frames) whose content is data."""
    cut = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, rng.choice([0, 0, 1, 2]))))
    bounds = [0] + cut + [len(data)]
    pieces = [data[a:b] for a, b in zip(bounds, bounds[1:])]
    liar = rng.randrange(len(pieces)) if lie else -1
    parts = [zstd_frame(p, rng, lie=(k == liar)) for k, p in enumerate(pieces)]
    if rng.random() < 0.2:
        skip = bytes([0x50 + rng.randrange(16), 0x2A, 0x4D, 0x18]) + struct.pack("<I", 3) + b"abc"
        parts.insert(rng.randrange(len(parts) + 1), skip)
    return b"".join(parts)


# ---------------------------------------------------------------------------
# Mutations of bytes

INTERESTING_VARINTS = [0, 1, 2, 3, 4, 5, 7, 8, 0x7F, 0x80, 255, 256, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1,
                       2**53, 2**63 - 1, 2**63, 2**64 - 1]
INTERESTING_DOUBLES = [0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1e308, 2.0**63, 2.0**64, -1e-300]


def _double(rng) -> bytes:
    if rng.random() < 0.2:
        return bytes(rng.randrange(256) for _ in range(8))
    return struct.pack("<d", rng.choice(INTERESTING_DOUBLES))


def mutate_message(b: bytes, rng, depth=0) -> bytes:
    """A field-level edit of a message (recursing into fields that hold messages)."""
    try:
        fields = parse_fields(b)
    except ValueError:
        return mutate_raw(b, rng)
    r = rng.randrange(12)
    if not fields or r == 0:
        f = rng.choice([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 99, 2**29 - 1])
        wt = rng.choice([0, 1, 2, 5])
        v = {0: lambda: rng.choice(INTERESTING_VARINTS), 1: lambda: _double(rng), 5: lambda: b"\x01\x00\x00\x00",
             2: lambda: rng.choice([b"", b"\x01", b"\x00\x01\x02", b"Max", b"\xc3\x28", varint(2**32) * 3,
                                    _double(rng) * 3])}[wt]()
        fields.insert(rng.randrange(len(fields) + 1), (f, wt, v))
        return emit_fields(fields)
    k = rng.randrange(len(fields))
    f, wt, v = fields[k]
    if r == 1:
        del fields[k]
    elif r == 2:
        fields.insert(rng.randrange(len(fields) + 1), fields[k])
    elif r == 3:
        j = rng.randrange(len(fields))
        fields[k], fields[j] = fields[j], fields[k]
    elif r == 4 and wt == 0:
        fields[k] = (f, wt, rng.choice(INTERESTING_VARINTS))
    elif r == 4 and wt == 1:
        fields[k] = (f, wt, _double(rng))
    elif r == 5:
        nwt = rng.choice([0, 1, 2, 5])
        nv = {0: 1, 1: b"\x00" * 8, 2: v if isinstance(v, bytes) else varint(v), 5: b"\x00" * 4}[nwt]
        fields[k] = (f, nwt, nv)
    elif r in (6, 7) and wt == 2:
        if depth < 3 and rng.random() < 0.6:
            fields[k] = (f, wt, mutate_message(v, rng, depth + 1))
        else:
            fields[k] = (f, wt, mutate_packed(v, rng))
    elif r == 8:
        # a group around some fields, or start groups nested deeper than readers allow
        n = rng.choice([1, 2, 99, 100, 101, 150])
        g = rng.choice([f, 15, 30])
        start, end = varint((g << 3) | 3), varint((g << 3) | 4)
        body = start * n + (emit_field(1, 0, 1) if rng.random() < 0.5 else b"") + end * rng.choice([n, n - 1, 0])
        return emit_fields(fields[:k]) + body + emit_fields(fields[k:])
    elif r == 9:
        # a length that runs past the end or stops short, or an overlong varint
        raw = emit_fields(fields[:k])
        if wt == 2:
            n = len(v) + rng.choice([1, -1 if v else 1, 2**31, 2**32 + len(v), 2**63, 2**64 - 1])
            lenb = varint(n)
        else:
            lenb = b""
        key = varint((f << 3) | wt)
        if rng.random() < 0.3:
            key = key[:-1] + bytes([key[-1] | 0x80]) + b"\x00"  # overlong key
        if wt == 0:
            val = varint(v)
            if rng.random() < 0.5:
                val = bytes([(x | 0x80) for x in val]) + b"\x80" * rng.choice([0, 5, 9]) + b"\x00"
            return raw + key + val + emit_fields(fields[k + 1:])
        return raw + key + lenb + (v if isinstance(v, bytes) else b"") + emit_fields(fields[k + 1:])
    elif r == 10:
        # a packed list of the same numbers repeated, or a field given again and again
        fields[k:k] = [fields[k]] * rng.choice([2, 3, 17])
    else:
        return mutate_raw(emit_fields(fields), rng)
    return emit_fields(fields)


def mutate_packed(v: bytes, rng) -> bytes:
    """Edits of a packed list or a text."""
    r = rng.randrange(7)
    if r == 0:
        return v[:rng.randrange(len(v) + 1)]
    if r == 1:
        return v + rng.choice([b"\x80", b"\xff" * 9 + b"\x01", varint(rng.choice(INTERESTING_VARINTS)), b"\x00"])
    if r == 2:
        return b"".join(varint(rng.choice(INTERESTING_VARINTS)) for _ in range(rng.randint(1, 6)))
    if r == 3:
        return b"".join(_double(rng) for _ in range(rng.randint(1, 4)))
    if r == 4:
        return rng.choice([b"\xc3\x28", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x00", b"<NN>", b"", "é".encode(),
                           b"Minimize", b"Maximize", b"Min", b"Max", b"GHOST_VAR", b"c0", b"a" * 300])
    if r == 5:
        return bytes([rng.choice([0, 1, 2, 3, 4, 5, 255])]) * rng.randint(1, 8)
    return mutate_raw(v, rng)


def mutate_raw(b: bytes, rng) -> bytes:
    """Byte-level edits."""
    b = bytearray(b)
    r = rng.randrange(7)
    if r == 0 and b:
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(b) * 8)
            b[i // 8] ^= 1 << (i % 8)
    elif r == 1 and b:
        b[rng.randrange(len(b))] = rng.choice([0, 1, 2, 0x7F, 0x80, 0xFF, 0x08, 0x12, 0x0A])
    elif r == 2:
        del b[rng.randrange(len(b) + 1):]
    elif r == 3:
        i = rng.randrange(len(b) + 1)
        b[i:i] = rng.choice([b"\x00", b"\xff", b"\x80" * 10, b"\x12\x00", b"\x08\x01", b"\x0b", b"\x0c",
                             bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))])
    elif r == 4 and b:
        i = rng.randrange(len(b))
        del b[i:i + rng.randint(1, 8)]
    elif r == 5 and b:
        i = rng.randrange(len(b))
        j = rng.randrange(len(b))
        b[i:i] = b[j:j + rng.randint(1, 16)]
    elif b:
        i = rng.randrange(len(b))
        b[i] = (b[i] + rng.choice([1, -1])) & 0xFF
    return bytes(b)


# ---------------------------------------------------------------------------
# The classes with encode/decode


def kind_of(obj):
    for cls in (mv.Model, mv.Environment, mv.Expression, mv.ConstraintCollection, mv.Solution):
        if isinstance(obj, cls):
            return cls
    return None


def encodables(c):
    p = c.pool
    out = list(p.models) + list(p.envs) + list(p.exprs) + list(p.collections)
    out += [o for o in p.other if isinstance(o, mv.Solution)]
    if c.chance(0.15):
        try:
            out.append(c.add(new_solution(c)))
        except RuntimeError:  # lists of another length than the rows
            pass
    return [o for o in out if kind_of(o) is not None]


def new_solution(c):
    """A solution with columns of every kind, optional lists and flags, maybe a timing."""
    rows = c.pick([0, 1, 2, 3, 9])
    kinds = [c.rng.randrange(4) for _ in range(c.rng.randint(0, 5))]  # Binary, Spin, Integer, Real
    gens = [lambda: c.pick([0, 1]), lambda: c.pick([-1, 1]), lambda: c.pick([0, -1, 2**63 - 1, -(2**63), 300]),
            lambda: c.pick([0.5, -0.0, math.inf, math.nan, 1e308, 5e-324])]
    cols = [[], [], [], []]
    for k in kinds:
        cols[k].append([gens[k]() for _ in range(rows)])
    kw = {}
    maybe = lambda gen: gen() if c.chance(0.5) else None  # noqa: E731
    kw["obj_values"] = maybe(lambda: [c.pick([0.0, 1.5, -2.0, math.nan]) for _ in range(rows)])
    kw["raw_energies"] = maybe(lambda: [c.pick([0.0, 1.0, math.inf]) for _ in range(rows)])
    kw["counts"] = maybe(lambda: [c.pick([1, 2, 2**64 - 1]) for _ in range(rows)])
    n_con = c.pick([0, 1, 3])
    kw["constraints"] = maybe(lambda: [[c.chance(0.5) for _ in range(n_con)] for _ in range(rows)])
    kw["variable_bounds"] = maybe(lambda: [[c.chance(0.5) for _ in range(len(kinds))] for _ in range(rows)])
    if kw["constraints"] is not None or kw["variable_bounds"] is not None:
        kw["feasible"] = [c.chance(0.5) for _ in range(rows)]
    kw["sense"] = c.pick([None, mv.Sense.Min, mv.Sense.Max])
    names = [c.pick(["x", "y", "ü", "", "a" * 40, "s"]) + str(i) for i in range(len(kinds))]
    vtypes = [Vt.Binary, Vt.Spin, Vt.Integer, Vt.Real]
    s = mv.Solution._build([vtypes[k] for k in kinds], names, binary_cols=cols[0], spin_cols=cols[1],
                           int_cols=cols[2], real_cols=cols[3],
                           **{k: v for k, v in kw.items() if v is not None})
    if c.chance(0.3):
        s.runtime = mv.Timer.start().stop()
    return s


def encode(c, obj, compress=None, level=None):
    """Bytes of obj by one of its entry points; compress/level picked when not given."""
    if compress is None:
        compress = c.pick([True, False, None, np.bool_(True), np.bool_(False)])
    if level is None:
        level = c.pick([None, 3, 0, 1, -1, 19, 22, 100, -(2**17), 2**31 - 1, -(2**31)])
    r = c.rng.randrange(4)
    if r == 0:
        return obj.encode(compress, level)
    if r == 1:
        return obj.serialize(compress=compress, level=level)
    if r == 2:
        return obj.encode(compress=compress)
    return obj.__reduce__()[1][0]


def decode(c, cls, data, env=None):
    """Decodes data as cls by one of its entry points: (object, the environment it was bound to or None)."""
    if cls in (mv.Expression, mv.ConstraintCollection):
        r = c.rng.randrange(4)
        if env is None or r == 3:
            env_bytes = env.encode(c.chance(0.5)) if isinstance(env, mv.Environment) else b""
            return cls._decode(data, env_bytes), None
        return (cls.decode(data, env) if r < 2 else cls.deserialize(data, env)), env
    if cls is mv.Model and c.chance(0.1):
        return c.fz.SubModel.decode(data), None
    return (cls.decode(data) if c.chance(0.7) else cls.deserialize(data)), None


def env_of(obj):
    try:
        return obj.environment if isinstance(obj, (mv.Expression, mv.Model)) else None
    except Exception:  # noqa: BLE001
        return None


def cc_env(cc):
    try:
        for _, con in cc.items():
            return con.lhs.environment
    except Exception:  # noqa: BLE001
        return None
    return None


def expressions_in(obj):
    if isinstance(obj, mv.Expression):
        return [obj]
    if isinstance(obj, mv.Model):
        return [obj.objective] + expressions_in(obj.constraints)
    if isinstance(obj, mv.ConstraintCollection):
        return [con.lhs for _, con in obj.items()]
    return []


def zero_terms(obj) -> bool:
    """Whether an expression of obj holds a zero coefficient: decoding and LP reading drop zero
    linear terms, though the variable stays active for the binary encoding and the LP type sections."""
    try:
        for e in expressions_in(obj):
            if any(k == 0 for _, k in e.linear_items()) or any(k == 0 for _, _, k in e.quadratic_items()):
                return True
            if any(k == 0 for _, k in e.higher_order_items()):
                return True
            if len(e.variables()) != len({v.id for v, _ in e.linear_items()} |
                                         {v.id for a, b, _ in e.quadratic_items() for v in (a, b)} |
                                         {v.id for vs, _ in e.higher_order_items() for v in vs}):
                return True
    except Exception:  # noqa: BLE001
        return True
    return False


def rebuilt(obj) -> bool:
    """Whether a decode builds obj's constraints otherwise: a constraint stored under a key other
    than its name, left sides in several environments (a decode binds them to one), or a left side
    with a constant (substitution leaves one there; a decode moves it to the right side)."""
    try:
        cc = obj.constraints if isinstance(obj, mv.Model) else obj
        if isinstance(cc, mv.ConstraintCollection):
            envs = [con.lhs.environment for _, con in cc.items()]
            return any(con.name != k or con.lhs.get_offset() != 0 for k, con in cc.items()) or \
                any(e != envs[0] for e in envs)
    except Exception:  # noqa: BLE001
        return True
    return False


def no_neg_zero(b: bytes) -> bytes:
    """The bytes with every -0.0 written as 0.0: a dense linear list keeps -0.0 where a term
    of coefficient -0.0 stands, and a decode drops such a term."""
    return b.replace(b"\x00" * 7 + b"\x80", b"\x00" * 8)


def adopt(c, obj):
    """Adds a decoded object to the pool unless it would make later steps slow."""
    if isinstance(obj, mv.Solution):
        try:
            if len(obj) > MAX_SOLUTION_ROWS or len(obj.variable_names) > 64:
                return None
        except Exception:  # noqa: BLE001
            return None
    return c.add(obj)


def check_fixed_point(c, cls, obj, what):
    """obj, just decoded, encodes; that encoding decodes and encodes to the same bytes."""
    env = obj.environment if cls is mv.Expression else cc_env(obj) if cls is mv.ConstraintCollection else None
    try:
        b2 = obj.encode(False)
    except ValueError as exc:
        if cls is mv.Solution and "cannot encode column" in str(exc):
            return  # a column shorter than the row count: refused with a clear message
        raise c.fz.Finding(f"{what}: a decoded {cls.__name__} does not encode: {c.fz.describe(exc)}") from exc
    except MemoryError:
        return
    except Exception as exc:
        raise c.fz.Finding(f"{what}: a decoded {cls.__name__} does not encode: {c.fz.describe(exc)}") from exc
    try:
        again, _ = decode(c, cls, b2, env)
        b3 = again.encode(False)
    except MemoryError:
        return
    except Exception as exc:
        raise c.fz.Finding(f"{what}: the encoding of a decoded {cls.__name__} does not decode: "
                           f"{c.fz.describe(exc)} ({b2[:64].hex()})") from exc
    # (a left side whose constant is NaN or infinite keeps a NaN constant, and each decode
    # takes it from the right side again)
    if b3 != b2 and not rebuilt(obj):
        raise c.fz.Finding(f"{what}: decoding then encoding a decoded {cls.__name__} changed its bytes: "
                           f"{b2[:80].hex()} -> {b3[:80].hex()}")


def check_decoded(c, cls, obj, env, what):
    fz = c.fz
    if type(obj) is not cls:
        raise fz.Finding(f"{what}: {cls.__name__} decode returned {type(obj).__name__}")
    if env is not None and cls is mv.Expression and obj.environment != env:
        raise fz.Finding(f"{what}: a decoded expression is not bound to the given environment")
    if env is not None and cls is mv.ConstraintCollection:
        for _, con in obj.items():
            if con.lhs.environment != env:
                raise fz.Finding(f"{what}: a decoded constraint is not bound to the given environment")
    check_fixed_point(c, cls, obj, what)


# ---------------------------------------------------------------------------
# LP text

# "st" and "inf" are refused by the writer; the others only begin like keywords.
LP_NAMES = ["x", "y", "z", "w", "v1", "x_1", "e5", "inf", "nan_x", "freeze", "st", "end_c", "Mini", "bins", "gen2",
            "Subjects", "Bounds_", "infinity1", "E", "a" * 90, "b" * 30, "c0", "c1", "Model", "s"]
CON_NAMES = [None, None, "c0", "c1", "cap", "Minimize", "st", "end", "a<=b", "a=b", "é", "x\\y", "a,b", "r_2",
             "c" * 100, "Problem", "a\x00", "ª"]
LP_COEFS = [1, -1, 2, 0.5, -2.5, 3, 0.1, 1 / 3, 1e-5, 1e20, 1e308, -1e308, 5e-324, 2.0**53 + 2, 1e22, 0, -0.0,
            7, 123456.789]
LP_BOUNDS = [None, 0, -3, 2.5, 10, 1e300, -1e-300, 5e-324, mv.Unbounded, math.inf, -math.inf, 1e22, -0.0]


def lp_model(c):
    """A small model that LP text can usually carry."""
    m = mv.Model(c.pick(["lp", "", "x", "Model Problem name: y", " pad ", "é", "end", "a" * 200]),
                 c.pick([mv.Sense.Min, mv.Sense.Max]))
    vs = []
    for name in dict.fromkeys(c.pick(LP_NAMES) for _ in range(c.rng.randint(1, 6))):
        vt = c.pick([Vt.Binary, Vt.Integer, Vt.Real])
        kw = {}
        if vt != Vt.Binary:
            for side in ("lower", "upper"):
                b = c.pick(LP_BOUNDS)
                if b is not None:
                    kw[side] = b
        try:
            vs.append(m.add_variable(name, vt, **kw))
        except Exception:  # noqa: BLE001 - bounds the environment refuses
            vs.append(m.add_variable(name, vt))
    obj = 0
    for _ in range(c.rng.randint(0, 6)):
        t = c.pick(vs)
        if c.chance(0.35):
            t = t * c.pick(vs)
        obj = obj + c.pick(LP_COEFS) * t
    if c.chance(0.5):
        obj = obj + c.pick(LP_COEFS)
    if not isinstance(obj, (int, float)):
        m.set_objective(obj)
    for _ in range(c.rng.randint(0, 3)):
        lhs = c.pick(LP_COEFS) * c.pick(vs)
        for _ in range(c.rng.randint(0, 3)):
            t = c.pick(vs)
            lhs = lhs + c.pick(LP_COEFS) * (t * c.pick(vs) if c.chance(0.2) else t)
        con = mv.Constraint(lhs, c.pick(LP_COEFS), c.pick([mv.Comparator.Le, mv.Comparator.Ge, mv.Comparator.Eq]))
        name = c.pick(CON_NAMES)
        try:
            if name is None:
                m.add_constraint(con)
            else:
                m.add_constraint(con, name)
        except Exception:  # noqa: BLE001 - names the collection refuses
            pass
    if c.chance(0.3):
        # a variable replaced by a number leaves constants on left-hand sides
        m.substitute(c.pick(vs), mv.Expression.const(c.pick(LP_COEFS), m.environment))
    return m


def lp_irregular(m) -> bool:
    """A model whose LP text settles only after two rounds: a variable active without a term
    (listed among the types, its term not written). (Terms of removed variables are refused.)"""
    return zero_terms(m)


def lp_terms(e):
    """An expression's terms by variable names."""
    out = [((), e.get_offset())] if e.get_offset() != 0 else []
    out += [((v.name,), k) for v, k in e.linear_items() if k != 0]
    out += [(tuple(sorted((a.name, b.name))), k) for a, b, k in e.quadratic_items() if k != 0]
    return sorted(out)


def lp_describe(m):
    """What LP text carries; a left-hand side's constant is carried on the right-hand side."""
    def rhs(con):
        k = con.lhs.get_offset()
        return con.rhs if k == 0 else con.rhs - k

    cons = {k: ([t for t in lp_terms(con.lhs) if t[0]], str(con.comparator), rhs(con))
            for k, con in m.constraints.items()}
    return {"objective": lp_terms(m.objective), "constraints": cons, "sense": str(m.sense)}


LP_TOKEN_RE = re.compile(r"[ \t]+|\r?\n|[A-Za-z_][A-Za-z0-9_]*|[0-9.]+|<=|>=|.", re.S)
LP_VOCAB = (["Minimize", "Maximize", "Subject To", "st", "s.t.", "Such That", "Bounds", "Binaries", "Binary",
             "Generals", "General", "End", "free", "Free", "inf", "-inf", "infinity", "-infinity", "+inf", "Inf",
             "\\ Model", "\\ Problem name:", "\\", "obj:"] +
            ["+", "-", "*", "^", "[", "]", "] / 2", "/ 2", "/", "/25", "(", ")", ":", "<=", ">=", "=", "==", "<",
             ">", "=<", "=>", ",", ";", "_x"] +
            ["0", "1", "2", "-0", "1e308", "1e309", "1e-400", "1e999", "-1e999", "NaN", "nan", "1.2.3", ".", "1.",
             ".5", "1e5", "2E+3", "0x10", "1_000", "4" * 400, "0." + "0" * 400 + "1", "18446744073709551616",
             "1e", "1e+", "+", "--1"] +
            ["x", "y", "z", "e5", "é", "\u00b2", "ª", "x\u0301", "\U0001F4A5", "GHOST_VAR", "a" * 300, "Ω"] +
            ["\t", "\r", "\r\n", "\n", "\u00a0", "\u2028", "\x0b", "\x0c", "\x00", "\ufeff", "  ", "\x85"])


def lp_deep(c):
    """Texts deep or long enough to test recursion and work limits."""
    n = c.pick([50, 500, 3000, 10000])
    r = c.rng.randrange(8)
    if r == 0:
        return "(" * n + "x" + ")" * n
    if r == 1:
        return "- " * n + "x"
    if r == 2:
        return " + ".join(f"{c.pick(['x', 'y', '2', '0.5 z'])}" for _ in range(n))
    if r == 3:
        return "x ^ " + c.pick(["2", "3", "99", "1000", "1000000000", "1e300", "0", "-1", "2.5", "nan", "inf"])
    if r == 4:
        return "".join(f"(a{i} + b{i}) " for i in range(min(n, 300)))
    if r == 5:
        return "[ " * min(n, 200) + "x" + " ] / 2" * min(n, 200)
    if r == 6:
        return "x" * n
    return " * ".join(["(x + y)"] * c.pick([2, 8, 16, 40]))


def mutate_lp(c, text: str) -> str:
    toks = LP_TOKEN_RE.findall(text) or [""]
    for _ in range(c.rng.randint(1, 4)):
        r = c.rng.randrange(10)
        k = c.rng.randrange(len(toks))
        if r == 0 and len(toks) > 1:
            del toks[k]
        elif r == 1:
            toks.insert(k, toks[k])
        elif r == 2:
            j = c.rng.randrange(len(toks))
            toks[k], toks[j] = toks[j], toks[k]
        elif r in (3, 4):
            toks[k] = c.pick(LP_VOCAB)
        elif r == 5:
            toks.insert(k, c.pick(LP_VOCAB))
        elif r == 6:
            # a whole line: a header, a constraint, a bound, an expression
            line = c.pick(["Minimize", "Maximize", "Subject To", "Bounds", "Binaries", "Generals", "End",
                           " c9: x + y <= 3", " x <= 5", " 0 <= x <= 1e400", " x free", " -inf <= y <= inf",
                           " c: <= 4", " c:", " <= 4", "c: x >= y", " x = 3", " 5 >= x >= 0", "x y z",
                           " " + lp_deep(c), "obj: " + lp_deep(c), "\\ Model " + c.pick(LP_VOCAB)])
            toks.insert(k, "\n" + line + "\n")
        elif r == 7:
            lines = "".join(toks).split("\n")
            i, j = c.rng.randrange(len(lines)), c.rng.randrange(len(lines))
            lines.insert(j, lines[i])
            toks = LP_TOKEN_RE.findall("\n".join(lines)) or [""]
        elif r == 8:
            toks[k] = toks[k] * c.pick([2, 50, 1000])
        else:
            toks.insert(k, " " + lp_deep(c) + " ")
    out = "".join(toks)
    return out[:MAX_LP_TEXT]


def lp_writable(c, m):
    """The LP text of m, or None when the writer refuses it."""
    try:
        return LpTranslator.from_zeltik(m)
    except errors.TranslationError:
        return None


# ---------------------------------------------------------------------------
# Temporary files: one directory per process

_tmp = {}


def tmp_path(name: str) -> str:
    pid = os.getpid()
    d = _tmp.get(pid)
    if d is None:
        d = tempfile.mkdtemp(prefix=f"api_fuzz_lp_{pid}_")
        _tmp[pid] = d
        atexit.register(shutil.rmtree, d, True)
    return os.path.join(d, name)


# ---------------------------------------------------------------------------


def install(fz):
    """Registers the operations through fz.register (fz is api_fuzz)."""

    def ctx(c):
        c.fz = fz
        return c

    @fz.register("bytes_round_trip", 1.5)
    def op_bytes_round_trip(c):
        """An unmutated encoding decodes to the object it came from."""
        c = ctx(c)
        obj = c.pick(encodables(c))
        if obj is None:
            return None
        cls = kind_of(obj)
        env = env_of(obj) if cls is mv.Expression else None
        if cls is mv.ConstraintCollection:
            env = cc_env(obj) or c.pick(c.pool.envs)
        checkable = c.unchanged_check()
        try:
            before = obj.encode(False)
        except Exception:  # noqa: BLE001 - objects that cannot encode (another environment, short columns)
            return None
        data = encode(c, obj)
        c.note(cls.__name__, len(data), data[:40].hex())
        try:
            back, bound = decode(c, cls, data, env)
        except errors.DecodeError as exc:
            if cls is mv.ConstraintCollection and "out of range for an environment" in str(exc):
                return None  # its left sides name variables the picked environment lacks
            if checkable():
                raise fz.Finding(f"the encoding of a {cls.__name__} does not decode: {fz.describe(exc)}") from exc
            raise
        check_decoded(c, cls, back, bound, "round trip")
        if not checkable():
            return adopt(c, back)
        after = back.encode(False)
        # zero terms are dropped, "<NN>" names become keys; a decode into another environment
        # (_decode) has other variables
        exact = cls in (mv.Model, mv.Environment, mv.Expression, mv.ConstraintCollection) and not zero_terms(obj) \
            and not rebuilt(obj) and (cls not in (mv.Expression, mv.ConstraintCollection) or bound is not None)
        if exact and no_neg_zero(after) != no_neg_zero(before):
            raise fz.Finding(f"decode(encode(x)) of a {cls.__name__} encodes differently: "
                             f"{before[:1000].hex()} -> {after[:1000].hex()}")
        # (equal_contents also sees zero linear entries that the encoding leaves out)
        if exact and cls is mv.Environment and "NaN" not in repr(obj.variables()) and not back.equal_contents(obj):
            raise fz.Finding(f"decode(encode(x)) of a {cls.__name__} has other contents: "
                             f"{fz.safe_repr(str(obj), 200)} -> {fz.safe_repr(str(back), 200)}")
        if exact and cls is not mv.Environment and str(back) != str(obj):
            raise fz.Finding(f"decode(encode(x)) of a {cls.__name__} prints otherwise: {fz.safe_repr(str(obj), 200)} -> "
                             f"{fz.safe_repr(str(back), 200)}")
        return adopt(c, back)

    @fz.register("bytes_mutate", 3)
    def op_bytes_mutate(c):
        """Mutated encodings of pool objects into the decoders."""
        c = ctx(c)
        objs = encodables(c)
        obj = c.pick(objs)
        if obj is None:
            return None
        cls = kind_of(obj)
        if c.chance(0.1):
            cls = c.pick([mv.Model, mv.Environment, mv.Expression, mv.ConstraintCollection, mv.Solution])
        env = c.pick(c.pool.envs) if cls in (mv.Expression, mv.ConstraintCollection) else None
        if env is not None and c.chance(0.5) and env_of(obj) is not None:
            env = env_of(obj)
        try:
            raw = obj.encode(False)
            data = encode(c, obj)
        except Exception:  # noqa: BLE001
            return None
        r = c.rng.randrange(8)
        unwrapped = unwrap(raw)
        if r == 0:
            data = mutate_raw(data, c.rng)
        elif r == 1:
            other = c.pick(objs)
            try:
                b2 = encode(c, other) if c.chance(0.5) else other.encode(False)
            except Exception:  # noqa: BLE001
                b2 = b""
            data = data[:c.rng.randrange(len(data) + 1)] + b2[c.rng.randrange(len(b2) + 1):]
        elif r in (2, 3, 4) and unwrapped is not None:
            payload, version = unwrapped
            payload = mutate_message(payload, c.rng)
            version = c.pick([version, version, 0, 1, 2, 2**32, 2**32 + 1, 2**64 - 1])
            w = c.rng.randrange(5)
            if w == 0:
                data = payload  # no envelope
            elif w == 1:
                data = envelope(zstd_stream(payload, c.rng, lie=c.chance(0.2)), version, compressed=True)
            else:
                data = envelope(payload, version)
        elif r == 5:
            data = mutate_message(data, c.rng)  # the envelopes themselves
        elif r == 6 and unwrapped is not None:
            # compressed flag on an uncompressed payload, a frame left uncompressed, a frame split apart
            payload, version = unwrapped
            data = c.pick([
                envelope(payload, version, compressed=True),
                envelope(zstd_stream(payload, c.rng), version, compressed=False),
                envelope(zstd_stream(payload, c.rng)[:-c.rng.randint(1, 4)], version, compressed=True),
                envelope(zstd_stream(payload, c.rng) + b"\x00\x01", version, compressed=True),
                emit_field(1, 0, version) + emit_field(2, 2, b"\x08" + bytes([c.pick([2, 0x80, 0xFF])]) +
                                                       (b"\x01" if c.chance(0.5) else b"") +
                                                       emit_field(2, 2, zstd_stream(payload, c.rng))),
            ])
        else:
            data = mutate_message(mutate_raw(data, c.rng), c.rng)
        c.note(cls.__name__, "mutation", r, len(data), data[:48].hex())
        try:
            back, bound = decode(c, cls, data, env)
        except (errors.DecodeError, OSError):
            return None
        check_decoded(c, cls, back, bound, f"mutated bytes (kind {r})")
        return adopt(c, back)

    @fz.register("bytes_bombs", 0.4)
    def op_bytes_bombs(c):
        """Small encodings whose counts or compressed runs claim far more than they hold."""
        c = ctx(c)
        cls = c.pick([mv.Model, mv.Environment, mv.Expression, mv.Solution])
        prefix, byte, run, suffix = bomb_payload(c, cls)
        version = 1 if cls is mv.Solution and c.chance(0.7) else 0
        if run <= (1 << 20) and c.chance(0.3):
            data = envelope(prefix + bytes([byte]) * run + suffix, version)
        else:
            data = envelope(run_frame(prefix, byte, run, suffix), version, compressed=True)
        c.note("bomb", cls.__name__, run, byte, len(data), prefix[:32].hex())
        env = (c.pick(c.pool.envs) if c.pool.envs and c.chance(0.7) else mv.Environment()) \
            if cls is mv.Expression else None
        try:
            back, _ = decode(c, cls, data, env)
        except (errors.DecodeError, OSError, MemoryError):
            return None
        return adopt(c, back)

    @fz.register("bytes_reduce", 0.5)
    def op_bytes_reduce(c):
        """The callable of __reduce__ on its own arguments, some of them edited."""
        c = ctx(c)
        obj = c.pick(encodables(c))
        if obj is None:
            return None
        fn, args = obj.__reduce__()
        args = list(args)
        if c.chance(0.6):
            k = c.rng.randrange(len(args))
            args[k] = mutate_message(args[k], c.rng) if c.chance(0.7) else c.pick([b"", b"\x00", args[0]])
        if c.chance(0.05):
            args = args[:-1] if len(args) > 1 else args + [b""]
        c.note("reduce", fn, [a[:32].hex() for a in args if isinstance(a, bytes)])
        try:
            back = fn(*args)
        except (errors.DecodeError, OSError):
            return None
        return adopt(c, back)

    @fz.register("lp_round_trip", 1)
    def op_lp_round_trip(c):
        """Text the writer produced reads back, and one round later it writes the same text again."""
        c = ctx(c)
        generated = not c.pool.models or c.chance(0.7)
        m = lp_model(c) if generated else c.model()
        checkable = c.unchanged_check()
        via_file = c.chance(0.4)
        if via_file:
            path = tmp_path("round.lp")
            target = pathlib.Path(path) if c.chance(0.5) else path
            try:
                LpTranslator.from_zeltik(m, target)
            except errors.TranslationError:
                return None
            with open(path, encoding="utf-8") as fh:
                t0 = fh.read()
            src = target if c.chance(0.5) else t0
        else:
            t0 = lp_writable(c, m)
            if t0 is None:
                return None
            src = t0
        c.note("lp text", t0[:400])
        try:
            m1 = LpTranslator.to_zeltik(src)
        except Exception as exc:
            if checkable():
                raise fz.Finding(f"the writer's own LP text does not read: {fz.describe(exc)}: {t0[:2000]!r}") from exc
            raise
        try:
            t1 = LpTranslator.from_zeltik(m1)
        except errors.TranslationError as exc:
            raise fz.Finding(f"a model read from the writer's LP text does not write: {fz.describe(exc)}: "
                             f"{t0[:2000]!r}") from exc
        m2 = LpTranslator.to_zeltik(t1)
        t2 = LpTranslator.from_zeltik(m2)
        m3 = LpTranslator.to_zeltik(t2)
        if lp_irregular(m) or not checkable():
            t3 = LpTranslator.from_zeltik(m3)
            if t3 != t2:
                raise fz.Finding(f"LP text is no fixed point after two rounds: {t0[:2000]!r} gives {t2[:2000]!r} "
                                 f"then {t3[:2000]!r}")
            if "NaN" not in t3 and not LpTranslator.to_zeltik(t3).equal_contents(m3):
                raise fz.Finding(f"reading the same LP text twice gives models of other contents: {t2[:2000]!r}")
        else:
            if t2 != t1:
                raise fz.Finding(f"LP text is no fixed point after one round: {t0[:2000]!r} gives {t1[:2000]!r} "
                                 f"then {t2[:2000]!r}")
            if "NaN" not in t1 and not m2.equal_contents(m1):
                raise fz.Finding(f"LP round trip changed the model: {t0[:2000]!r}")
        if generated and checkable():
            want, got = lp_describe(m), lp_describe(m1)
            if want != got:
                raise fz.Finding(f"LP round trip lost terms: {fz.safe_repr(want, 300)} -> {fz.safe_repr(got, 300)}")
        if generated:
            c.add(m)
        return m1

    @fz.register("lp_mutate", 2)
    def op_lp_mutate(c):
        """Mutated LP text from a str or a file; whatever reads must write and read again."""
        c = ctx(c)
        m = lp_model(c) if not c.pool.models or c.chance(0.6) else c.model()
        text = lp_writable(c, m) or "Minimize\n x + y\nSubject To\n c: x - y <= 1\nEnd\n"
        text = mutate_lp(c, text)
        if "\n" not in text:
            text += "\n"  # a str without a line break could name a file
        c.note("lp text", text[:600])
        try:
            if c.chance(0.3):
                path = tmp_path("mutated.lp")
                with open(path, "w", encoding="utf-8", errors="surrogatepass") as fh:
                    fh.write(text)
                m1 = LpTranslator.to_zeltik(pathlib.Path(path) if c.chance(0.5) else path)
            else:
                m1 = LpTranslator.to_zeltik(text)
        except errors.TranslationError:
            return None
        except UnicodeError:
            return None  # lone surrogates: not UTF-8 text
        t1 = lp_writable(c, m1)
        if t1 is None:
            return m1
        try:
            m2 = LpTranslator.to_zeltik(t1)
        except Exception as exc:
            raise fz.Finding(f"the writer's text of a model read from mutated LP does not read: "
                             f"{fz.describe(exc)}: {t1[:300]!r}") from exc
        t2 = LpTranslator.from_zeltik(m2)
        t3 = LpTranslator.from_zeltik(LpTranslator.to_zeltik(t2))
        if t3 != t2:
            raise fz.Finding(f"LP text of a mutated read is no fixed point: {t2[:300]!r} -> {t3[:300]!r}")
        return m1
