"""The LP reader and writer against a table of recorded outputs.

tests/lp_fixture.json holds LP texts (by digest; the generators below make
them) with the model each reads to (the SHA-256
of its uncompressed bytes: variables in order, terms in order, active sets) or
the error it raises, and random models with the text each writes. The table
was recorded once; `python tests/test_lp_fixture.py` records it again.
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
Vt = mv.Vtype
FIXTURE = pathlib.Path(__file__).with_name("lp_fixture.json")

# ---------------------------------------------------------------------------
# LP texts

NAMES = ["x", "y", "z", "w", "x1", "x2", "y_3", "ab", "e5", "Minx", "stock", "end_c", "b", "n"]
ODD_NAMES = ["\u00e9", "x\u00b2", "\u03b1b", "_x", "1x"]


def number(rng):
    return rng.choice([
        str(rng.randint(0, 9)),
        str(rng.randint(0, 200)),
        f"{rng.uniform(0, 100):.{rng.randint(0, 6)}f}",
        f"{rng.randint(1, 9)}e{rng.randint(-3, 3)}",
        f"{rng.randint(1, 9)}E+{rng.randint(0, 3)}",
        ".5", "1.", "0", "0.0", "2", "1e400", "1e-400",
    ])


def monomial(rng, names):
    kind = rng.random()
    a, b = rng.choice(names), rng.choice(names)
    if kind < 0.35:
        return f"{number(rng)} {a}"
    if kind < 0.55:
        return f"{number(rng)} {a} * {b}"
    if kind < 0.65:
        return a
    if kind < 0.72:
        return number(rng)
    if kind < 0.78:
        return f"{number(rng)} {a} ^ {rng.choice(['2', '3', '1', '0', '2.5'])}"
    if kind < 0.84:
        return f"{a} {b}"
    if kind < 0.9:
        return f"{number(rng)} ({a} + {number(rng)} {b})"
    return f"{a}*{b}"


def sum_text(rng, names, n):
    out = []
    for i in range(n):
        sign = rng.choice(["+", "-", "+", "- -", "+ -"]) if i else rng.choice(["", "", "-", "+"])
        out.append((sign + " " if sign else "") + monomial(rng, names))
    return " ".join(out)


def expression_text(rng, names, n):
    body = sum_text(rng, names, n)
    r = rng.random()
    if r < 0.3:
        quad = " + ".join(f"{number(rng)} {rng.choice(names)} * {rng.choice(names)}" for _ in range(rng.randint(1, 6)))
        half = rng.choice([" / 2", "/2", "", " /  2", "]/ 2"[1:]])
        return f"[ {quad} ]{half} + {body}"
    if r < 0.4:
        return f"[ {sum_text(rng, names, 3)} ] / 2 - {body}"
    return body


def wrap(rng, text, width):
    """Breaks a long expression over lines at blanks, as writers do."""
    words, lines, cur = text.split(" "), [], ""
    for w in words:
        if cur and len(cur) + len(w) > width:
            lines.append(cur)
            cur = w
        else:
            cur = (cur + " " + w) if cur else w
    if cur:
        lines.append(cur)
    return lines


def structured_text(rng):
    names = rng.sample(NAMES, rng.randint(2, len(NAMES)))
    if rng.random() < 0.05:
        names.append(rng.choice(ODD_NAMES))
    lines = []
    if rng.random() < 0.5:
        lines.append(f"\\ Model m{rng.randint(0, 9)}")
    if rng.random() < 0.3:
        lines.append("\\ Problem name: p q")
    lines.append(rng.choice(["Minimize", "Maximize", "min", "MAXIMUM", "Max"]))
    obj = expression_text(rng, names, rng.randint(1, 12))
    for i, line in enumerate(wrap(rng, obj, rng.choice([20, 40, 88, 400]))):
        if i == 0 and rng.random() < 0.3:
            line = "obj: " + line
        lines.append(" " + line)
        if rng.random() < 0.05:
            lines.append("\\ a comment")
        if rng.random() < 0.05:
            lines.append("")
    if rng.random() < 0.8:
        lines.append(rng.choice(["Subject To", "st", "s.t.", "Such That", "subject to"]))
        used = set()
        for k in range(rng.randint(0, 6)):
            label = rng.choice([f"c{k}", f"r_{k}", f"row{k}"] if rng.random() < 0.95 else ["c0"])
            used.add(label)
            lhs = expression_text(rng, names, rng.randint(1, 7))
            rhs = rng.choice([number(rng), "-" + number(rng), "+3", "-Infinity"])
            op = rng.choice(["<=", ">=", "=", "<="])
            if rng.random() < 0.05:
                rhs = rng.choice(["x", "1,5", "", "inf"])
            if rng.random() < 0.05:
                op = rng.choice(["=<", "<", "=="])
            if rng.random() < 0.2:
                lines.append(f" {label}: {lhs}")
                lines.append(f" {op} {rhs}")
            elif rng.random() < 0.1:
                lines.append(f" {label}:")
                lines.append(f" {lhs} {op} {rhs}")
            else:
                lines.append(f" {label}: {lhs} {op} {rhs}")
    if rng.random() < 0.7:
        lines.append(rng.choice(["Bounds", "bounds", "BOUND"]))
        for _ in range(rng.randint(0, 5)):
            v = rng.choice(names)
            num = lambda rng: rng.choice(["0", "1", "2.5", "10", "1e3", ".5", "3"])  # noqa: E731
            lines.append(" " + rng.choice([
                f"{v} <= {num(rng)}", f"{v} >= -{num(rng)}", f"-{num(rng)} <= {v} <= {num(rng)}",
                f"{v} free", f"{v} Free", f"-inf <= {v} <= inf", f"{v} = {num(rng)}", f"{num(rng)} <= {v}",
                f"-infinity <= {v} <= +inf", f"{v} <= 1e999",
            ] if rng.random() < 0.9 else [f"{v} >= inf", f"{v} <= -inf", f"{v} >= y", f"5 >= {v} >= 0", f"{v}"]))
    typed = rng.sample(names, len(names))
    for header in ("Binaries", "Generals"):
        if rng.random() < 0.4:
            lines.append(rng.choice([header, header.lower(), header[:3], header.upper()]))
            picked = [typed.pop() for _ in range(min(len(typed), rng.randint(0, 4)))]
            if rng.random() < 0.05:
                picked.append(names[0])
            if picked:
                lines.append(" " + " ".join(picked))
    if rng.random() < 0.05:
        lines.append(rng.choice(["Semi-continuous", "SOS"]))
        if rng.random() < 0.5:
            lines.append(" x")
    if rng.random() < 0.8:
        lines.append("End")
    sep = "\r\n" if rng.random() < 0.15 else "\n"
    text = sep.join(lines) + (sep if rng.random() < 0.8 else "")
    if rng.random() < 0.08:
        # one stray change
        pos = rng.randrange(len(text))
        text = text[:pos] + rng.choice(["(", ")", "]", "[", "/", "\t", "_", "^", "*", ":", "1.2.3", "] / 3", "x(",
                                        "y.", "\u00e9", " ", "\\", "+ +", "-"]) + text[pos:]
    return text


PIECES = ["x", "y", "z", "2", "0", "1.5", ".5", "1e3", "1.2.3", "+", "-", "*", "^", "(", ")", "[", "]", "/", "2",
          " ", " ", " ", ":", "\t", "_", "x1", "\u00e9", "] / 2", "]/2", "] / 3", "e5", "x(", "x.", "x[1]"]


def soup_text(rng):
    """Headers and content lines of random pieces: mostly refused texts."""
    lines = [rng.choice(["Minimize", "max"])]
    for _ in range(rng.randint(1, 4)):
        lines.append(" " + "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 14))))
    if rng.random() < 0.5:
        lines.append("st")
        for k in range(rng.randint(1, 3)):
            lines.append(f" c{k}: " + "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 10))) +
                         rng.choice([" <= 1", " >= -2", " = 0", ""]))
    return "\n".join(lines) + "\n"


def product_text(rng):
    """Products of sums, some beyond the evaluator's work allowance."""
    k = rng.randint(4, 15)
    body = " ".join(f"({rng.choice(NAMES)} + {number(rng)} {rng.choice(NAMES)})" for _ in range(k))
    return "Minimize\n " + body + "\nEnd\n"


# Texts of the existing LP tests and their neighbours.
HAND_TEXTS = [
    "Minimize\n x\nEnd",
    "Minimize\n \nEnd",
    "Minimize\nEnd",
    "max\n 2 x\n",
    "Maximize\n obj: 3 x\n + 2 y\nEnd\n",
    "Minimize obj: x + y\nEnd\n",
    "Minimize\n x\nSubject To\n c1: x + y\n <= 4\nEnd\n",
    "Minimize\n x\nSubject To\n c1:\n x + y <= 4\nEnd\n",
    "Minimize\n x\nSubject To\n x + y <= 4\nEnd\n",
    "Minimize\n x\nstock: x <= 3\n",
    "Minimize\n x\nst\n c: x <= 3\nend_c: x <= 1\n c2: x >= 1\n",
    "Minimize\n x\nBounds\n 5 <= x\n",
    "Minimize\n x\nBinaries\n x\nBounds\n 0 <= x <= 7\n",
    "Minimize\n n\nGenerals\n n\nBounds\n 0 <= n <= 7\n",
    "Minimize\n x\nIntegers\n x\n",
    "Subject To\n c: x + y <= 2\nEnd\n",
    "\\ Model\nMinimize\n x\n",
    "\\ Problem name: q\n\\ Model m\nMinimize\n x\n",
    "Minimize\r\n x + y\r\nSubject To\r\n c: x - y >= 1\r\nEnd\r\n",
    "Minimize\n [ 2 x * y ] / 2\n",
    "Minimize\n [ 2 x * y ]\n",
    "Minimize\n [ x * y ]/2\n",
    "Minimize\n [ x * y\n",
    "Minimize\n [ x * y ] / 2.0\n",
    "Minimize\n [ x * y ] / 3\n",
    "Minimize\n [ x * y ] / x\n",
    "Minimize\n [ x [ y ] z ] / 2\n",
    "Minimize\n x ^ 2\nBinaries\n x\n",
    "Minimize\n x ^ 3 + y ^ 2.5 + z ^ 0 + w ^ -1\n",
    "Minimize\n - x ^ 2\n",
    "Minimize\n - 2 x ^ 2\n",
    "Minimize\n 2 ^ 3\n",
    "Minimize\n x ^ y\n",
    "Minimize\n (x + y) ^ 2\n",
    "Minimize\n (\u00e9 + y) ^ 2\n",
    "Minimize\n \u00e9 ^ y\n",
    "Minimize\n \u00e9 + y )\n",
    "Minimize\n \u00e9 + y\n",
    "Minimize\n 3 - - x\n",
    "Minimize\n + x\n",
    "Minimize\n - (x + 1)\n",
    "Minimize\n (x\n",
    "Minimize\n x)\n",
    "Minimize\n *\n",
    "Minimize\n x +\n",
    "Minimize\n * x\n",
    "Minimize\n -\n",
    "Minimize\n x\ty\n",
    "Minimize\n x / 2\n",
    "Minimize\n _x\n",
    "Minimize\n 1e5\n",
    "Minimize\n 1.2.3\n",
    "Minimize\n x[1]\n",
    "Minimize\n x [1]\n",
    "Minimize\n x(1)\n",
    "Minimize\n x.1\n",
    "Minimize\n 2 x y z\n",
    "Minimize\n x x - x * x + 0 y + 0 x * y\nBinaries\n x\n",
    "Minimize\n 0 x + -0 + - 0\n",
    "Minimize\n - 0\n",
    "Minimize\n x - x\n",
    "Minimize\n [ x * y - x * y ] / 2 + z\n",
    "Minimize\n x\nSubject To\n c: x + 2 <= 5\n d: 4 - x >= -1\n e: 2 x - 2 = 1e1\n f: <= 4\n",
    "Minimize\n x\nSubject To\n c1: x < 3\n",
    "Minimize\n x\nSubject To\n c1: 3 <= x\n",
    "Minimize\n x\nSubject To\n c1: x == 3\n",
    "Minimize\n x\nSubject To\n c: x <= 3\n c: x <= 4\n",
    "Minimize\n x\nSubject To\n 1c: x <= 3\n",
    "Minimize\n x\nSubject To\n c: x + (y <= 3\n",
    "Minimize\n x\nSubject To\n c: \u00e9 <= 3\n",
    "Minimize\n x\nBounds\n 5 >= x >= 0\n",
    "Minimize\n x\nBounds\n x >= 1\n x <= 5\n",
    "Minimize\n x\nBounds\n x free\n x <= 3\n",
    "Minimize\n x\nBounds\n x <= 3\n x free\n",
    "Minimize\n x\nBounds\n x >= inf\n",
    "Minimize\n x\nBounds\n x = 3\n",
    "Minimize\n x\nBinaries\n x\nGenerals\n x\n",
    "Minimize\n x\nBinaries\n x\nBounds\n x >= 2\n",
    "Minimize\n x\nBinaries\n x\nBounds\n x >= 1\n",
    "Minimize\n x\nsemi\n",
    "Minimize\n x\nsemi\n x\n",
    "Minimize\n x\nSOS\n s1: x:1\n",
    "min\n x\nmax\n y\n",
    "Minimize\n x\nSubject To\n c: x >= 1\nMINIMIZE\n y\n",
    "Minimize\n x\nSubject To\n c: x + y\nBounds\n x <= 1\nSubject To\n <= 4\n",
    "Minimize\n x\nBounds\n x <= 1\nSubject To\n c: x <= 4\nBounds\n y >= 2\n",
    "Minimize\n x\n\u00e9\n",
    "  Minimize\n x\n",
    "\\* Problem: other *\\\nMaximize obj: 3 x1 + 2e-3 x2 - 1e+02 x3\nSubject To\nc1: x1 + x2\n + x3 <= 10\n"
    "r_2: 2 x1 +14.461\n x3 = 0\nBounds\n x1 = 3\n -1 <= x2 <= 4.5\n 1 <= x3\n x4 Free\nGeneral\n x3\nEnd\n",
    "Minimize\n " + "".join(f"(a{i} + b{i}) " for i in range(40)) + "\n",
    "Minimize\n x ^ 2000000\n",
    "Minimize\n x ^ 1000000\n",
    "Minimize\n x\u00a0+ y\n",
    "Minimize\n x\u3000y\n",
    "Minimize\n [ x * y ]\u00a0/\u00a02\n",
    "Minimize\n x\nEnd\n garbage ((\n",
]


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def read_outcome(text):
    try:
        m = LpTranslator.to_zeltik(text)
    except errors.TranslationError as e:
        return {"error": str(e)}
    except Exception as e:  # noqa: BLE001 - the class is what is recorded
        return {"raises": type(e).__name__}
    return {"model": hashlib.sha256(one_nan(m.encode(compress=False))).hexdigest(),
            "variables": [v.name for v in m.variables()]}


# inf - inf and 0 * inf give a NaN whose sign follows the compiler's operand
# order, which differs between builds: the digest takes every such NaN as one
NEGATIVE_NAN = b"\x00" * 6 + b"\xf8\xff"


def one_nan(image):
    return image.replace(NEGATIVE_NAN, b"\x00" * 6 + b"\xf8\x7f")


def reader_texts():
    rng = random.Random(44)
    texts = list(HAND_TEXTS)
    texts += [structured_text(rng) for _ in range(300)]
    texts += [soup_text(rng) for _ in range(200)]
    texts += [product_text(rng) for _ in range(20)]
    texts += [write_outcome(random_model(rng, k, big=True)).get("text", "") for k in range(40)]
    return texts


# ---------------------------------------------------------------------------
# Models to write


def random_model(rng, k, big=False):
    m = mv.Model(f"w{k}", mv.Sense.Max if rng.random() < 0.5 else mv.Sense.Min)
    vs = []
    for i in range(rng.randint(1, 60 if big else 14)):
        vt = rng.choice([Vt.Binary, Vt.Integer, Vt.Real, Vt.Real])
        name = rng.choice(["v", "x", "y_", "Long" * rng.randint(1, 30)]) + str(i)
        if vt == Vt.Binary:
            vs.append(m.add_variable(name, vt))
            continue
        lo = rng.choice([0, -3, 2.5, mv.Unbounded, -1e20, float("-inf"), 1e-7])
        up = rng.choice([10, 7.25, mv.Unbounded, 1e20, float("inf")])
        if lo is not mv.Unbounded and up is not mv.Unbounded and lo > up:
            lo, up = up, lo
        vs.append(m.add_variable(name, vt, lower=lo, upper=up))
    coef = lambda: rng.choice([1, -1, 2, 0.5, -0.1, rng.uniform(-100, 100), 1e-9, 3e15, 0])  # noqa: E731
    obj = 0.0 * vs[0]
    for _ in range(rng.randint(0, 200 if big else 40)):
        a, b = rng.choice(vs), rng.choice(vs)
        obj = obj + coef() * (a * b if rng.random() < 0.4 else a)
    if rng.random() < 0.5:
        obj = obj + coef()
    m.set_objective(obj)
    for c in range(rng.randint(0, 30 if big else 8)):
        lhs = 0.0 * vs[0]
        for _ in range(rng.randint(1, 30 if big else 6)):
            a, b = rng.choice(vs), rng.choice(vs)
            lhs = lhs + coef() * (a * b if rng.random() < 0.15 else a)
        if rng.random() < 0.3:
            lhs = lhs + coef()
        rhs = rng.choice([0, 1, -2, 3.5, 1e10])
        kind = rng.random()
        con = lhs <= rhs if kind < 0.4 else (lhs >= rhs if kind < 0.7 else lhs == rhs)
        m.add_constraint(con, f"k{c}" if rng.random() < 0.6 else None)
    if rng.random() < 0.05:
        x, y, z = vs[0], rng.choice(vs), rng.choice(vs)
        m.set_objective(m.objective + x * y * z)
    return m


def write_outcome(m):
    try:
        return {"text": LpTranslator.from_zeltik(m)}
    except errors.TranslationError as e:
        return {"error": str(e)}


def writer_models():
    rng = random.Random(4403)
    return [random_model(rng, k) for k in range(120)]


# ---------------------------------------------------------------------------


def record():
    data = {
        "read": [{"text": digest(t), **read_outcome(t)} for t in reader_texts()],
        "write": [write_outcome(m) for m in writer_models()],
    }
    FIXTURE.write_text(json.dumps(data, indent=0, ensure_ascii=True) + "\n")


@pytest.fixture(scope="module")
def fixture():
    return json.loads(FIXTURE.read_text())


@pytest.fixture(scope="module")
def texts():
    return reader_texts()


def test_generated_texts_are_the_recorded_ones(fixture, texts):
    assert [c["text"] for c in fixture["read"]] == [digest(t) for t in texts]


def test_reads_give_the_recorded_models_and_errors(fixture, texts):
    for text, case in zip(texts, fixture["read"]):
        want = {k: v for k, v in case.items() if k != "text"}
        assert read_outcome(text) == want, text


def test_reads_from_files_give_the_same(fixture, texts, tmp_path):
    p = tmp_path / "m.lp"
    for text, case in list(zip(texts, fixture["read"]))[::3]:
        p.write_text(text, newline="")
        want = {k: v for k, v in case.items() if k != "text"}
        assert read_outcome(p) == want, text


def test_writes_give_the_recorded_texts(fixture, tmp_path):
    models = writer_models()
    assert len(models) == len(fixture["write"])
    p = tmp_path / "w.lp"
    for m, want in zip(models, fixture["write"]):
        assert write_outcome(m) == want
        if "text" in want:
            assert LpTranslator.from_zeltik(m, p) is None
            assert p.read_bytes() == want["text"].encode()
        else:
            # a refused model leaves files as they were, and creates none
            p.write_bytes(b"kept")
            with pytest.raises(errors.TranslationError):
                LpTranslator.from_zeltik(m, p)
            assert p.read_bytes() == b"kept"
            with pytest.raises(errors.TranslationError):
                LpTranslator.from_zeltik(m, tmp_path / "new.lp")
            assert not (tmp_path / "new.lp").exists()


if __name__ == "__main__":
    sys.exit(record())
