#!/usr/bin/env bash
# Runs the whole test suite, setting up whatever is missing first.
# Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
cd "$root"
echo "[test] running the test suite" >&2
exec "$root/.venv/bin/python" -m pytest "$@"
