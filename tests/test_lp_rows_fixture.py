"""The LP reader on rows of plain sums, against a table of recorded outputs.

Rows of "[sign] [number] name" terms, as written files hold, with their
neighbours that read otherwise: repeated names, names out of order, zero and
long numbers, signs in every place, tails glued to names, products and
constants. tests/lp_rows_fixture.json holds, per text (by digest), the model
it reads to (the SHA-256 of its uncompressed bytes, variables in order, and
the debug form of its objective and constraints, with addresses and
environment ids left out) or the error it raises. The table was recorded
once; `python tests/test_lp_rows_fixture.py` records it again.
"""

import hashlib
import json
import pathlib
import random
import re
import sys

import pytest

import morvane as mv
from morvane import errors

LpTranslator = mv.translator.LpTranslator
FIXTURE = pathlib.Path(__file__).with_name("lp_rows_fixture.json")

# Numbers with a short exact path and those beside it: integers up to and
# past 15 digits, fractions up to and past 22 places, exponents, zeros.
NUMBERS = [
    "1", "2", "7", "10", "42", "007", "0", "0.0", "00", ".5", "1.", "2.50", "0.1", "0.3", "3.14159", "99.99",
    "123456789012345", "999999999999999", "1234567890123456", "9007199254740993", "12345678901234567890",
    "0.1234567890123456789012", "0.12345678901234567890123", "1.000000000000000000000001", "4.35", "0.07",
    "1e3", "2E-2", "1e400", "1e-400", "5e+0", "123.456e1", "1.5e308", "2.2250738585072014e-308",
    "0.0000000000000000000001", "100000000000000000000000", "17.000", "0.000001", "65536.125",
]
NAMES = ["x", "y", "z", "w", "x1", "x2", "x10", "y_3", "ab", "e5", "E", "Long" * 3, "v007", "a_b_c", "q"]


def random_number(rng):
    if rng.random() < 0.5:
        return rng.choice(NUMBERS)
    digits = rng.randint(1, 18)
    text = str(rng.randint(1, 10**digits))
    if rng.random() < 0.6:
        p = rng.randint(0, len(text))
        text = (text[:p] or "0") + "." + text[p:]
    return text


def term(rng, names, odd=False):
    r = rng.random()
    name = rng.choice(names)
    if r < 0.6 and not odd:
        return f"{random_number(rng)} {name}"
    if not odd:
        return name
    # neighbours that read otherwise
    return rng.choice([
        f"{random_number(rng)}{name}", f"{random_number(rng)} * {name}", f"{name} {rng.choice(names)}",
        random_number(rng), f"{name}.", f"{name}(1)", f"{name}\t", f"{random_number(rng)} {name} ^ 2",
        f"({name})", "\u00e9", f"{name}\u00e9", f"{random_number(rng)}  {name}", f"- {name}", "[ x * y ] / 2",
    ])


def plain_sum(rng, names, n, odd=False):
    out = []
    at = rng.randrange(n) if odd else -1
    for i in range(n):
        if i == 0:
            sign = rng.choice(["", "", "", "-", "+", "- ", "+ ", "-  "])
        else:
            sign = rng.choice(["+ ", "- ", "+ ", "- ", "+", "-", "+  ", "- - "])
        out.append(sign + term(rng, names, i == at))
    return rng.choice([" ", " ", " ", "  "]).join(out)


def row_text(rng):
    k = rng.random()
    if k < 0.3:
        names = rng.sample(NAMES, rng.randint(1, len(NAMES)))
    elif k < 0.6:
        names = [f"x{i}" for i in rng.sample(range(300), rng.randint(1, 40))]
    else:
        names = [f"v{i}" for i in range(rng.randint(1, 30))]
    lines = []
    if rng.random() < 0.3:
        lines.append("Generals\n " + " ".join(rng.sample(names, min(len(names), 3))))
    lines.append(rng.choice(["Minimize", "Maximize"]))
    odd = rng.randrange(10) if rng.random() < 0.35 else -1  # the row (0: the objective) with a neighbour
    obj = plain_sum(rng, names, rng.randint(1, 60), odd == 0)
    lines.append(" " + (rng.choice(["obj: ", ""]) + obj))
    lines.append("Subject To")
    for r in range(rng.randint(0, 8)):
        lhs = plain_sum(rng, names, rng.randint(1, 14), odd == r + 1)
        rhs = rng.choice(["0", "-0", "4", "-2.5", "1e3", random_number(rng)])
        op = rng.choice(["<=", ">=", "="])
        if rng.random() < 0.1:
            lines.append(f" r{r}: {lhs}")
            lines.append(f" {op} {rhs}")
        else:
            lines.append(f" r{r}: {lhs} {op} {rhs}")
    if rng.random() < 0.3:
        lines.append("Bounds\n " + f"0 <= {rng.choice(names)} <= 10")
    lines.append("End")
    return "\n".join(lines) + "\n"


def number_text(num):
    return f"Minimize\n {num} x + {num} y - {num} z\nSubject To\n c: {num} x - {num} y <= {num}\nEnd\n"


def reader_texts():
    rng = random.Random(4404)
    texts = [number_text(n) for n in NUMBERS]
    texts += [number_text(random_number(rng)) for _ in range(80)]
    texts += [row_text(rng) for _ in range(400)]
    # every term distinct and in order, many of them: small and wide ids
    for n in (7, 8, 9, 16, 64, 200):
        for names in ([f"x{i}" for i in range(n)], [f"x{i * 997}" for i in range(n)]):
            rows = "".join(f" c{r}: " + " + ".join(f"{r + i + 1} {v}" for i, v in enumerate(names[r:])) + " <= 1\n"
                           for r in range(0, n, max(1, n // 4)))
            texts.append("Minimize\n " + " - ".join(f"{i + 2} {v}" for i, v in enumerate(names)) +
                         "\nSubject To\n" + rows + "End\n")
    return texts


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def debug_form(x):
    return re.sub(r"(addr: 0x[0-9a-f]+|environment_id: \d+)", "", repr(x))


def read_outcome(text):
    try:
        m = LpTranslator.to_zeltik(text)
    except errors.TranslationError as e:
        return {"error": str(e)}
    except Exception as e:  # noqa: BLE001 - the class is what is recorded
        return {"raises": type(e).__name__}
    forms = [debug_form(m.objective)] + [debug_form(c) for c in m.constraints]
    return {"model": hashlib.sha256(m.encode(compress=False)).hexdigest(),
            "variables": [v.name for v in m.variables()],
            "forms": hashlib.sha256("\n".join(forms).encode()).hexdigest()}


def record():
    data = [{"text": digest(t), **read_outcome(t)} for t in reader_texts()]
    FIXTURE.write_text(json.dumps(data, indent=0, ensure_ascii=True) + "\n")


@pytest.fixture(scope="module")
def cases():
    return list(zip(reader_texts(), json.loads(FIXTURE.read_text())))


def test_generated_texts_are_the_recorded_ones(cases):
    assert [c["text"] for _, c in cases] == [digest(t) for t, _ in cases]


def test_table_reads_both_ways(cases):
    # a table that only errs would prove nothing
    assert sum("model" in c for _, c in cases) > len(cases) // 3
    assert sum("error" in c for _, c in cases) > 10


def test_rows_read_to_the_recorded_models_and_errors(cases):
    for text, case in cases:
        want = {k: v for k, v in case.items() if k != "text"}
        assert read_outcome(text) == want, text


def test_rows_read_from_files_give_the_same(cases, tmp_path):
    p = tmp_path / "m.lp"
    for text, case in cases[::5]:
        p.write_text(text)
        want = {k: v for k, v in case.items() if k != "text"}
        assert read_outcome(str(p)) == want, text


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"] or not FIXTURE.exists():
        record()
        print(f"recorded {FIXTURE}")
