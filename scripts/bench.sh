#!/usr/bin/env bash
# Builds the package and runs every benchmark in bench/, printing their figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for b in bench/bench_*.py; do
    [ -e "$b" ] || continue
    echo "== $b"
    .venv/bin/python "$b"
done
