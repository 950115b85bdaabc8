#!/usr/bin/env bash
# Builds the package and runs the short example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python examples/quickstart.py
