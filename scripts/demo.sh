#!/usr/bin/env bash
# Sets everything up and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd examples && exec "${PYTHON:-python3}" demo.py
