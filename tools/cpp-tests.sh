#!/usr/bin/env bash
# Builds the native core without Python and runs the C++ tests: the core
# tests under the sanitizers, and the fault-injection tests (which replace
# operator new, as the sanitizers do too) in a plain build.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/tools/setup.sh"
build() {  # build DIR SANITIZE
    "$py" -m cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
        -DQUARVEL_PYTHON=OFF -DQUARVEL_CPP_TESTS=ON -DQUARVEL_SANITIZE="$2" >/dev/null
    "$py" -m cmake --build "$1" >/dev/null
}
echo "[cpp-tests] building the core and its tests into build-cpp/ (sanitized) and build-fault/" >&2
build "$root/build-cpp" ON
build "$root/build-fault" OFF
for test in core_test triangulate_test obj_test ply_test exchange_test operations_test raster_test; do
    "$root/build-cpp/quarvel_$test"
done
"$root/build-fault/quarvel_fault_test"
