#!/usr/bin/env bash
# Prints the path of the newest CPython 3.12 or later on this machine (pyenv's
# versions, then python3.N on PATH), or nothing when there is none.
set -uo pipefail
candidates=()
root=${PYENV_ROOT:-$HOME/.pyenv}
for p in "$root"/versions/*/bin/python3; do
    [ -x "$p" ] && candidates+=("$p")
done
for n in 19 18 17 16 15 14 13 12; do
    p=$(command -v "python3.$n" 2>/dev/null) && candidates+=("$p")
done
best="" best_key=0
for p in "${candidates[@]}"; do
    # CPython only; the key orders by minor then micro version
    key=$("$p" -c 'import sys; v = sys.version_info
print(v.minor * 1000 + v.micro if sys.implementation.name == "cpython" and v[:2] >= (3, 12) and v.releaselevel == "final" else 0)' 2>/dev/null) || continue
    if [ "${key:-0}" -gt "$best_key" ]; then
        best=$p best_key=$key
    fi
done
[ -n "$best" ] && echo "$best"
exit 0
