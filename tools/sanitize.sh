#!/usr/bin/env bash
# Builds the native modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/, installs them with the package's Python sources into
# build-asan/prefix/, and runs the test suite (or the pytest arguments given)
# against that prefix.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/tools/setup.sh"
build="$root/build-asan"
prefix="$build/prefix"

say "building with -fsanitize=address,undefined into build-asan/"
"$py" -m cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARVEL_SANITIZE=ON -DPython_EXECUTABLE="$py" \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
"$py" -m cmake --build "$build" >/dev/null
rm -rf "$prefix"
"$py" -m cmake --install "$build" --prefix "$prefix" >/dev/null
# The pure-Python part of the package goes beside its native helpers.
(cd "$root/python" && find quarvel -type f ! -path '*/__pycache__/*' -exec install -D -m 644 {} "$prefix/{}" \;)

preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
say "running the tests under the sanitizers"
cd "$root"
LD_PRELOAD="$preload" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" QUARVEL_SANITIZED=1 \
PYTHONPATH="$prefix${PYTHONPATH:+:$PYTHONPATH}" \
    exec "$py" -m pytest -p no:cacheprovider "$@"
