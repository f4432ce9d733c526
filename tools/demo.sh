#!/usr/bin/env bash
# Runs the demo, setting up whatever is missing first.  Arguments go to
# `quarvel demo`.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/tools/setup.sh"
exec "$root/.venv/bin/python" -m quarvel demo "$@"
