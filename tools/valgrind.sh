#!/usr/bin/env bash
# Runs a short script that exercises every operation under valgrind's
# memcheck and fails if any definite leak has a frame in our code.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
log="$root/build/valgrind.log"
mkdir -p "$root/build"

# valgrind needs the symbols of the dynamic linker that the interpreter runs
# with.  The private interpreter brings its own stripped C library, so fetch
# that library's debug symbols with the same private apt configuration
# (tools/python314.sh), put them back into a copy of its dynamic linker, and
# run a copy of the interpreter that uses that linker.
python="$root/.venv/bin/python"
apt_dir="$root/.toolchain/apt"
prefix="$root/.toolchain/python3.14"
if [[ -f "$apt_dir/sources.list" && -x "$prefix/usr/bin/python3.14" ]]; then
    vg="$root/.toolchain/valgrind"
    if [[ ! -x "$vg/bin/python3.14" ]]; then
        echo "[valgrind] preparing an interpreter whose dynamic linker has its symbols" >&2
        command -v eu-unstrip >/dev/null || apt-get install -y -q elfutils >&2
        opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=/nonexistent
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o APT::Sandbox::User=root -q)
        rm -rf "$vg" && mkdir -p "$vg/bin" "$vg/debs" "$vg/dbg"
        (cd "$vg/debs" && apt-get "${opts[@]}" download libc6-dbg >&2)
        dpkg-deb -x "$vg"/debs/libc6-dbg_*.deb "$vg/dbg"
        ld="$prefix/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"
        id="$(readelf -n "$ld" | awk '/Build ID/ {print $3}')"
        eu-unstrip -o "$vg/ld-linux-x86-64.so.2" "$ld" "$vg/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
        cp "$prefix/usr/bin/python3.14" "$vg/bin/python3.14"
        patchelf --set-interpreter "$vg/ld-linux-x86-64.so.2" "$vg/bin/python3.14"
    fi
    # Same interpreter, same virtual environment: only the linker differs.
    python="$vg/bin/python3.14"
    export PYTHONHOME="$prefix/usr"
    export PYTHONPATH="$("$root/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
fi

PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --num-callers=40 --log-file="$log" \
    "$python" "$root/tests/leak_script.py"
# A definite leak counts against us when one of its frames is in our code.
ours=$(awk '/definitely lost in/ {block=1; text=""} block {text = text $0 "\n"}
            block && /^==[0-9]+== $/ {if (text ~ /_quarvel_core|_arrays|quarvel/) {printf "%s", text; n++} block=0}
            END {exit 0}' "$log")
summary=$(grep -E "definitely lost:|ERROR SUMMARY" "$log" | sed 's/^==[0-9]*== *//')
echo "$summary" >&2
if [[ -n "$ours" ]]; then
    echo "[valgrind] definite leaks in quarvel's code:" >&2
    echo "$ours" >&2
    exit 1
fi
if grep -qE "Invalid (read|write)|uninitialised" "$log"; then
    echo "[valgrind] memory errors, see $log:" >&2
    grep -E -A12 "Invalid (read|write)|uninitialised" "$log" | head -60 >&2
    exit 1
fi
echo "[valgrind] no definite leaks and no memory errors from quarvel" >&2
