#!/usr/bin/env bash
# Runs the demo, setting up whatever is missing first.  Arguments go to
# `quarvel demo`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
exec "$root/.venv/bin/python" -m quarvel demo "$@"
