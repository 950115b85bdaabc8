"""The README's first snippet, run exactly as the README shows it."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"


def first_python_block(text):
    match = re.search(r"^```python\n(.*?)^```$", text, re.S | re.M)
    assert match, "README.md has no ```python block"
    return match.group(1)


def test_first_snippet_runs_and_prints_what_the_readme_says(tmp_path, monkeypatch, capsys):
    pytest.importorskip("highspy")
    text = README.read_text(encoding="utf-8")
    snippet = first_python_block(text)
    monkeypatch.chdir(tmp_path)  # the snippet writes its LP file into the working directory
    exec(compile(snippet, "README.md", "exec"), {"__name__": "__readme__"})
    printed = capsys.readouterr().out.strip()
    assert printed == "{'tent': 0, 'stove': 1, 'lamp': 1, 'rope': 1} 21.0"
    assert f"It prints `{printed}`" in " ".join(text.split())
    assert (tmp_path / "packing.lp").is_file()
