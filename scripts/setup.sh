#!/usr/bin/env bash
# Installs what the build and the example need (system libraries and a
# virtual environment from requirements-example.txt) and builds the package
# into .venv. With --test, also what the tests need: clang with libFuzzer and
# the packages of requirements-dev.txt. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

test_setup=0
case "${1:-}" in
    "") ;;
    --test) test_setup=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
esac

need_apt=()
[ -f /usr/include/zstd.h ] || need_apt+=(libzstd-dev)
[ -f /usr/include/unicode/uchar.h ] || need_apt+=(libicu-dev)
[ -f /usr/include/absl/container/flat_hash_map.h ] || need_apt+=(libabsl-dev)

if [ "$test_setup" -eq 1 ]; then
    # clang with libFuzzer for scripts/fuzz.sh (clang 15 or later reads libstdc++ 12's <source_location>)
    command -v clang++-16 >/dev/null || need_apt+=(clang-16)
    [ -f /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ] || need_apt+=(libclang-rt-16-dev)
fi
apt_install "${need_apt[@]}"

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
if [ "$test_setup" -eq 1 ]; then
    .venv/bin/python -m pip install -q -r requirements-dev.txt
else
    .venv/bin/python -m pip install -q -r requirements-example.txt
fi
.venv/bin/python -m pip install -q --no-build-isolation .
