#!/usr/bin/env bash
# Builds the package and runs every benchmark in bench/, printing their figures.
#
#   scripts/bench.sh               every benchmark
#   scripts/bench.sh --callgrind   only the instruction counts of bench_floor.py
#                                  (valgrind is installed when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

callgrind=0
case "${1:-}" in
    "") ;;
    --callgrind) callgrind=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
esac

scripts/setup.sh
# bench_floor.py's peers run in the same process as morvane
.venv/bin/python -c "import dimod" 2>/dev/null || .venv/bin/python -m pip install -q dimod
.venv/bin/python -c "import pyoptinterface" 2>/dev/null || .venv/bin/python -m pip install -q pyoptinterface

if [ "$callgrind" -eq 1 ]; then
    command -v valgrind >/dev/null || apt_install valgrind
    exec .venv/bin/python bench/bench_floor.py --callgrind
fi

for b in bench/bench_*.py; do
    [ -e "$b" ] || continue
    echo "== $b"
    .venv/bin/python "$b"
done
command -v valgrind >/dev/null || apt_install valgrind
echo "== bench/bench_floor.py --callgrind"
.venv/bin/python bench/bench_floor.py --callgrind
