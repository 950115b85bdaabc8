"""Bytes of resident memory a named variable keeps, by kind: n variables
x0, x1, .. created in one environment, no handle kept, each case in a fresh
interpreter; kept = RSS after the loop (gc and malloc_trim) minus before it.

    python bench/variable_memory.py                 # 10^6 of each kind
    python bench/variable_memory.py --n 100000 --kinds binary
"""

from __future__ import annotations

import argparse
import subprocess
import sys

CHILD = r"""
import ctypes, gc, sys
import morvane as mv

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

def settle():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)

n, kind = int(sys.argv[1]), sys.argv[2]
vt = {"binary": mv.Vtype.Binary, "integer": mv.Vtype.Integer, "real": mv.Vtype.Real, "spin": mv.Vtype.Spin,
      "bounded": mv.Vtype.Integer}[kind]
bounds = mv.Bounds(-5, 10) if kind == "bounded" else None
env = mv.Environment()
mv.Variable("warm", vt, bounds, env)
settle()
before = rss()
for i in range(n):
    mv.Variable(f"x{i}", vt, bounds, env)
settle()
print((rss() - before) / n)
"""


def kept_bytes(n: int, kind: str) -> float:
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), kind], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--kinds", nargs="+", default=["binary", "spin", "integer", "real", "bounded"],
                    help="bounded: integer variables with bounds -5..10")
    args = ap.parse_args()
    for kind in args.kinds:
        print(f"{kind:8} {args.n:>9} variables: {kept_bytes(args.n, kind):7.1f} B each")


if __name__ == "__main__":
    main()
