"""Records decode_fixture.json from the code as it is: run once, by hand, from tests/."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from decode_cases import outcomes  # noqa: E402

if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decode_fixture.json")
    with open(path, "w") as f:
        json.dump(outcomes(), f, indent=0, sort_keys=True)
        f.write("\n")
