"""Records image_fixture.json (or, given `decode` or `substitute`, that kind's
fixture from its {kind}_cases.py) from the code as it is: run once, by hand,
from tests/."""

import importlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

if __name__ == "__main__":
    kind = sys.argv[1] if len(sys.argv) > 1 else "image"
    outcomes = importlib.import_module(f"{kind}_cases").outcomes
    with open(os.path.join(HERE, f"{kind}_fixture.json"), "w") as f:
        json.dump(outcomes(), f, indent=0, sort_keys=True)
        f.write("\n")
