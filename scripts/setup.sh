#!/usr/bin/env bash
# Installs what the build needs (system libraries and a virtual environment)
# and builds the package into .venv. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
[ -f /usr/include/zstd.h ] || need_apt+=(libzstd-dev)
[ -f /usr/include/unicode/uchar.h ] || need_apt+=(libicu-dev)
[ -f /usr/include/absl/container/flat_hash_map.h ] || need_apt+=(libabsl-dev)
# clang with libFuzzer for scripts/fuzz.sh (clang 15 or later reads libstdc++ 12's <source_location>)
command -v clang++-16 >/dev/null || need_apt+=(clang-16)
[ -f /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ] || need_apt+=(libclang-rt-16-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q -r requirements-dev.txt
.venv/bin/python -m pip install -q --no-build-isolation .
