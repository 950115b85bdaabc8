"""Cost of one call through the binding frame (argument step, borrow, guarded body)."""

import timeit

from morvane import Vtype


def main():
    n = 200_000
    cases = {
        "Vtype == int (direct slot)": lambda: Vtype.Integer == 2,
        "Vtype.name (guarded getter)": lambda: Vtype.Real.name,
        "str(Vtype) (guarded slot)": lambda: str(Vtype.Spin),
    }
    for label, fn in cases.items():
        best = min(timeit.repeat(fn, number=n, repeat=5))
        print(f"{label:32s} {best / n * 1e9:8.1f} ns/call")


if __name__ == "__main__":
    main()
