"""Constraint sections laid out every way the reader takes them, against recorded reads.

Rows broken over lines, comments and blank lines between a row's lines,
header lines that carry a row, a section interrupted by others and taken up
again, a row ended by "End", CR LF line ends, and rows long enough that a
file's text is handed back page by page. tests/lp_sections_fixture.json holds
what each text read to (the model digest and variables of test_lp_fixture, or
the error), from a str and from a file alike; `python tests/test_lp_sections.py`
records it again.
"""

import json
import pathlib
import random
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_lp_fixture import digest, read_outcome  # noqa: E402

FIXTURE = pathlib.Path(__file__).with_name("lp_sections_fixture.json")
NAMES = ["x", "y", "z", "w1", "stock"]


def row(rng, k):
    terms = " ".join(f"{rng.choice(['+', '-'])} {rng.randint(1, 9)} {rng.choice(NAMES)}"
                     for _ in range(rng.randint(1, 5)))
    return f"{rng.choice(['c', 'r_', 'row'])}{k}:", terms, rng.choice(["<=", ">=", "="]), str(rng.randint(-5, 5))


def broken(rng, parts):
    """A row's label, terms, comparator and rhs over one to four lines."""
    label, terms, op, rhs = parts
    cuts = rng.choice([
        [f"{label} {terms} {op} {rhs}"],
        [f"{label} {terms}", f"{op} {rhs}"],
        [label, f"{terms} {op} {rhs}"],
        [label, terms, op, rhs],
        [f"{label} {terms} {op}", rhs],
        [f"{label}{terms}{op}{rhs}"],
    ])
    out = []
    for i, line in enumerate(cuts):
        out.append(rng.choice([" ", "", "\t", "  "]) + line + rng.choice(["", "", " ", "\t", "\u00a0"]))
        if i + 1 < len(cuts) and rng.random() < 0.25:
            out.append(rng.choice(["", "  ", "\\ between", "\\ Problem name: inside", "\\ Model mid"]))
    return out


def section_text(rng):
    lines = [rng.choice(["Minimize", "max"]), " " + " + ".join(rng.sample(NAMES, 3))]
    k = 0
    for _ in range(rng.randint(1, 3)):
        header = rng.choice(["Subject To", "st", "s.t.", "such that"])
        rows = [broken(rng, row(rng, k + j)) for j in range(rng.randint(0, 5))]
        k += len(rows)
        if rows and rng.random() < 0.3:
            # the header line carries the first row's first line
            first = rows[0].pop(0).strip()
            lines.append(f"{header} {first}" if first else header)
        else:
            lines.append(header)
        for r in rows:
            lines += r
        if rng.random() < 0.3:
            lines += rng.choice([["Bounds", " 0 <= x <= 4"], ["Generals", " y"], ["Binaries", " z"], ["", "\\ c"]])
    if rng.random() < 0.15:
        # a row without a label, or a line before any row
        lines.insert(rng.randrange(3, len(lines) + 1), rng.choice([" x + y <= 2", " <= 3", " 4 z"]))
    if rng.random() < 0.1:
        # a repeated label
        lines += ["st", " c0: x >= 0"]
    if rng.random() < 0.7:
        lines.append(rng.choice(["End", "end"]))
        if rng.random() < 0.3:
            lines += [" c99: x <= 1", "garbage"]
    sep = "\r\n" if rng.random() < 0.2 else "\n"
    return sep.join(lines) + (sep if rng.random() < 0.8 else "")


def long_text(rng, rows, width):
    """Many rows, some broken over lines and commented: past the reader's megabyte steps."""
    names = [f"v{i}" for i in range(300)]
    lines = ["Minimize", " " + " + ".join(names[:50]), "Subject To"]
    for k in range(rows):
        terms = " ".join(f"+ {rng.randint(1, 99)} {rng.choice(names)}" for _ in range(width))
        if k % 7 == 3:
            lines += [f" c{k}: {terms}", "\\ note", f" <= {rng.randint(0, 9)}"]
        else:
            lines.append(f" c{k}: {terms} >= {rng.randint(-9, 0)}")
    lines += ["Bounds", " 0 <= v0 <= 1", "Generals", " v1 v2", "End"]
    return "\n".join(lines) + "\n"


def texts():
    rng = random.Random(4408)
    out = [section_text(rng) for _ in range(160)]
    out += [long_text(rng, 12000, 12), long_text(rng, 300, 900), long_text(rng, 20, 3)]
    return out


def record():
    FIXTURE.write_text(json.dumps([{"text": digest(t), **read_outcome(t)} for t in texts()], indent=0) + "\n")


@pytest.fixture(scope="module")
def cases():
    return list(zip(texts(), json.loads(FIXTURE.read_text())))


def test_texts_are_the_recorded_ones(cases):
    assert [c["text"] for _, c in cases] == [digest(t) for t, _ in cases]


@pytest.mark.parametrize("source", ["str", "file"])
def test_reads_give_the_recorded_models_and_errors(cases, source, tmp_path):
    p = tmp_path / "s.lp"
    for text, case in cases:
        want = {k: v for k, v in case.items() if k != "text"}
        if source == "file":
            p.write_text(text, newline="")
        assert read_outcome(p if source == "file" else text) == want, text[:300]


if __name__ == "__main__":
    sys.exit(record())
