#!/usr/bin/env bash
# Builds the native modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs the test suite (or the pytest arguments given)
# against that build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
py="$root/.venv/bin/python"
build="$root/build-asan"

echo "[sanitize] building with -fsanitize=address,undefined into build-asan/" >&2
"$py" -m cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARVEL_SANITIZE=ON -DPython_EXECUTABLE="$py" \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
"$py" -m cmake --build "$build" >/dev/null

preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
echo "[sanitize] running the tests under the sanitizers" >&2
cd "$root"
LD_PRELOAD="$preload" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" QUARVEL_SANITIZED=1 \
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
    exec "$py" -m pytest -p no:cacheprovider "$@"
