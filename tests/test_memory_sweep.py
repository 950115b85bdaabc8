"""Every mutating call of the Python surface under a squeezed address space:
a MemoryError leaves every object the call touched as it was (bytes, views,
active variables) and usable, and a call that succeeds leaves what it leaves
without a limit (see memory_sweep.py; `python tests/memory_sweep.py --fine`
runs a finer sweep)."""
import ast
import os
import pathlib
import re

import pytest

from memory_sweep import run_cases
from memory_sweep_cases import CASES

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer reserves its own memory")

STUBS = sorted((pathlib.Path(__file__).parent.parent / "python" / "morvane").rglob("*.pyi"))

# What a member's name says of a change of its object (or of the objects it is given).
MUTATING = re.compile(r"^(__i(add|sub|mul|matmul|truediv|floordiv|mod|pow|lshift|rshift|and|or|xor)__|__setitem__|__delitem__|add\w*|remove\w*|set_\w+|substitute|backwards|clear|run"
                      r"|pop\w*|update|insert|append|extend|discard)$")
# Constructors that change an object they are given.
CHANGING_CONSTRUCTORS = {"Variable.__new__"}


def mutating_members():
    found = set()
    for path in STUBS:
        for node in ast.parse(path.read_text()).body:
            if not isinstance(node, ast.ClassDef):
                continue
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                member = f"{node.name}.{item.name}"
                setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list)
                if setter or MUTATING.match(item.name) or member in CHANGING_CONSTRUCTORS:
                    found.add(member)
    return found


def test_every_mutating_member_of_the_stubs_has_a_case():
    covered = {m for case in CASES for m in case.covers}
    missing = sorted(mutating_members() - covered)
    assert not missing, f"mutating members without a memory sweep case: {missing}"
    assert not covered - mutating_members(), "cases name members the stubs do not hold"


@pytest.fixture(scope="module")
def sweep():
    return run_cases(CASES)


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_out_of_memory_changes_nothing(sweep, case):
    problems, _ = sweep
    assert problems[case.name] == []


def test_every_memory_error_names_its_size(sweep):
    _, messages = sweep
    # Python's own MemoryError carries no text
    sized = re.compile(r"\((\d+ B|\d+\.\d [kMGTPE]B)\)|\d+(\.\d+)? [KMG]i?B")
    assert [m for m in messages if m and not sized.search(m)] == []
