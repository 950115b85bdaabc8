"""Files of many rows, bounds and type lines, read from a path and from a str,
against recorded reads.

Sparse rows over many integer, binary and free variables (named in the type
sections, the bounds or only in the rows), in sizes that cross the reader's
growth points and its page hand-back, and the same texts with one fault near
their start, middle or end. tests/lp_large_read_fixture.json holds per text
(by digest) the SHA-256 of the model's uncompressed bytes and its hash (for
models whose image is small), of the LP text it writes and of its variables'
names, or the error; `python tests/test_lp_large_read_fixture.py`
records it again.
"""

import hashlib
import json
import pathlib
import random
import sys

import pytest

import morvane as mv
from morvane import errors

LpTranslator = mv.translator.LpTranslator
FIXTURE = pathlib.Path(__file__).with_name("lp_large_read_fixture.json")


def sparse_text(rng, rows, nv, terms, typed, split):
    """A file as the writer lays it out: objective, rows, bounds, types."""
    out = [f"\\ Model large{rows}\n\\ Problem name: large{rows}\n\n", "Minimize\n obj: "]
    out.append(" + ".join(f"{rng.randint(1, 99)} x{i}" for i in range(0, nv, 3)) + "\nSubject To\n")
    for r in range(rows):
        ids = rng.sample(range(nv), min(terms, nv))
        lhs = " ".join(f"{'+' if k else ''}{rng.randint(-50, 50) or 1} x{i}".replace("+-", "-")
                       .replace("-", "- ").replace("+", "+ ") for k, i in enumerate(ids))
        op = rng.choice(["<=", ">=", "="])
        if split and r % 7 == 3:
            out.append(f" c{r}:\n   {lhs}\n   {op} {rng.randint(-20, 20)}\n")
        else:
            out.append(f" c{r}: {lhs} {op} {rng.randint(-20, 20)}{rng.choice(['', ' ', chr(9)])}\n")
    out.append("Bounds\n")
    for i in range(0, nv, 2):
        out.append(rng.choice([f" 0 <= x{i} <= 10\n", f" x{i} free\n", f" x{i} >= -3\n", f" x{i} <= 1\n"]))
    if typed:
        gen = [f"x{i}" for i in range(nv) if i % 5 == 1]
        binary = [f"x{i}" for i in range(nv) if i % 5 == 2]
        out.append("Generals\n" + "\n".join(" ".join(gen[k:k + 10]) for k in range(0, len(gen), 10)) + "\n")
        out.append("Binary\n" + "\n".join(" ".join(binary[k:k + 10]) for k in range(0, len(binary), 10)) + "\n")
    out.append("End\n")
    return "".join(out)


FAULTS = [
    lambda t, at: t[:at] + " cX: x1 + <= 2\n" + t[at:],
    lambda t, at: t[:at] + " cY: 2 x1 <= 2 3\n" + t[at:],
    lambda t, at: t[:at] + " c0: 2 x1 <= 2\n" + t[at:],
    lambda t, at: t.replace("Bounds\n", "Bounds\n x1 <= \n", 1),
    lambda t, at: t.replace("Bounds\n", "Bounds\n -inf <= x2 <= -inf\n", 1),
    lambda t, at: t.replace("Binary\n", "Binary\n nosuch\n", 1).replace("Bounds\n", "Bounds\n 2 <= nosuch <= 3\n", 1),
    lambda t, at: t[:at] + " c7 x1 + x2 <= 2\n" + t[at:],
    lambda t, at: t.replace("End\n", "Semi\n x3\nEnd\n"),
]


def texts():
    rng = random.Random(2026)
    out = []
    for rows, nv, terms in [(1, 1, 1), (5, 3, 2), (100, 60, 6), (3000, 2500, 6), (12000, 9000, 6), (20000, 20000, 3),
                            (4000, 500, 40)]:
        for typed in (True, False):
            out.append(sparse_text(rng, rows, nv, terms, typed, split=rows % 2 == 0))
    base = out[6]
    start = base.index("Subject To\n") + len("Subject To\n")
    end = base.index("Bounds\n")
    for k, fault in enumerate(FAULTS):
        at = [start, (start + end) // 2, end][k % 3]
        at = base.index("\n", at - 1) + 1 if at != start else at
        out.append(fault(base, at))
    return out


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def outcome(source):
    try:
        m = LpTranslator.to_zeltik(source)
    except errors.TranslationError as e:
        return {"error": str(e)}
    names = "\n".join(v.name for v in m.variables())
    out = {"lp": hashlib.sha256(LpTranslator.from_zeltik(m).encode()).hexdigest(),
           "variables": hashlib.sha256(names.encode()).hexdigest()[:16]}
    # an image grows with rows x variables
    if m.num_constraints * len(names) <= 2 * 10**7:
        out.update(model=hashlib.sha256(m.encode(compress=False)).hexdigest(), hash=hash(m))
    return out


def record():
    data = [{"text": digest(t), **outcome(t)} for t in texts()]
    FIXTURE.write_text(json.dumps(data, indent=0, ensure_ascii=True) + "\n")


@pytest.fixture(scope="module")
def cases():
    return list(zip(texts(), json.loads(FIXTURE.read_text())))


def test_generated_texts_are_the_recorded_ones(cases):
    assert [c["text"] for _, c in cases] == [digest(t) for t, _ in cases]


def test_reads_match_the_record_from_a_str_and_a_path(cases, tmp_path):
    for i, (text, want) in enumerate(cases):
        want = {k: v for k, v in want.items() if k != "text"}
        assert outcome(text) == want, i
        p = tmp_path / f"m{i}.lp"
        p.write_text(text)
        assert outcome(str(p)) == want, i


if __name__ == "__main__":
    sys.exit(record())
