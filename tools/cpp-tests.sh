#!/usr/bin/env bash
# Builds the native core without Python, with the sanitizers, and runs the
# C++ tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
py="$root/.venv/bin/python"
build="$root/build-cpp"
echo "[cpp-tests] building the core and its tests with the sanitizers into build-cpp/" >&2
"$py" -m cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DQUARVEL_PYTHON=OFF -DQUARVEL_CPP_TESTS=ON -DQUARVEL_SANITIZE=ON >/dev/null
"$py" -m cmake --build "$build" >/dev/null
"$build/quarvel_core_test"
