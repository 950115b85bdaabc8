"""In-place additions of large, small, packed and higher-order operands give
the recorded encodings, step by step."""

from __future__ import annotations

import json
from pathlib import Path

from add_mix_cases import records


def test_in_place_additions_match_the_record() -> None:
    want = json.loads((Path(__file__).parent / "add_mix_fixture.json").read_text())
    got = records(want["seed"])
    assert len(got) == len(want["records"])
    for step, (g, w) in enumerate(zip(got, want["records"])):
        assert g == w, f"step {step}"
