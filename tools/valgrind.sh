#!/usr/bin/env bash
# Runs a short script that exercises every operation under valgrind's
# memcheck and fails if any definite leak has a frame in our code.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/tools/setup.sh"
log="$root/build/valgrind.log"
mkdir -p "$root/build"

# valgrind needs the symbols of the C library that the interpreter runs with:
# those of the dynamic linker to start at all, and those of libc to recognise
# its vectorised string functions, which read whole 32-byte blocks past the
# end of a string and would otherwise be reported as invalid reads.  The
# private interpreter brings its own stripped C library, so fetch that
# library's debug symbols with the same private apt configuration
# (tools/python314.sh), put them back into copies of ld.so and libc, and run
# a copy of the interpreter that loads those copies first.
python="$root/.venv/bin/python"
apt_dir="$root/.toolchain/apt"
prefix="$root/.toolchain/python3.14"
if [[ -f "$apt_dir/sources.list" && -x "$prefix/usr/bin/python3.14" ]]; then
    vg="$root/.toolchain/valgrind"
    libdir="$prefix/usr/lib/x86_64-linux-gnu"
    if [[ ! -x "$vg/bin/python3.14" || ! -f "$vg/lib/libc.so.6" ]]; then
        echo "[valgrind] preparing an interpreter whose C library has its symbols" >&2
        command -v eu-unstrip >/dev/null || apt-get install -y -q elfutils >&2
        opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=/nonexistent
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o APT::Sandbox::User=root -q)
        rm -rf "$vg" && mkdir -p "$vg/bin" "$vg/lib" "$vg/debs" "$vg/dbg"
        (cd "$vg/debs" && apt-get "${opts[@]}" download libc6-dbg >&2)
        dpkg-deb -x "$vg"/debs/libc6-dbg_*.deb "$vg/dbg"
        for lib in ld-linux-x86-64.so.2 libc.so.6; do
            id="$(readelf -n "$libdir/$lib" | awk '/Build ID/ {print $3}')"
            eu-unstrip -o "$vg/lib/$lib" "$libdir/$lib" "$vg/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
        done
        cp "$prefix/usr/bin/python3.14" "$vg/bin/python3.14"
        patchelf --set-interpreter "$vg/lib/ld-linux-x86-64.so.2" --force-rpath \
            --set-rpath "$vg/lib:$libdir" "$vg/bin/python3.14"
    fi
    # Same interpreter, same virtual environment: only the linker differs.
    python="$vg/bin/python3.14"
    export PYTHONHOME="$prefix/usr"
    export PYTHONPATH="$("$root/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
fi

PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --num-callers=40 --log-file="$log" \
    --suppressions="$root/tools/valgrind.supp" \
    "$python" "$root/tests/leak_script.py"
# A report counts against us when one of its frames is in our modules; the
# pattern names the modules, not the checkout, whose path may say "quarvel".
ours_re='_quarvel_core\.cpython|/quarvel/_(arrays|exchange|modelling|render)\.cpython|quarvel::'
blocks() {  # prints the reports that start with a line matching $1 and name our code
    awk -v start="$1" -v ours="$ours_re" '
        $0 ~ start {block=1; text=""}
        block {text = text $0 "\n"}
        block && /^==[0-9]+== $/ {if (text ~ ours) printf "%s", text; block=0}' "$log"
}
summary=$(grep -E "definitely lost:|ERROR SUMMARY" "$log" | sed 's/^==[0-9]*== *//')
echo "$summary" >&2
leaks=$(blocks "definitely lost in")
errors=$(blocks "Invalid (read|write)|uninitialised|Mismatched free|Invalid free")
if [[ -n "$leaks" || -n "$errors" ]]; then
    echo "[valgrind] reports from quarvel's code (full log: $log):" >&2
    printf '%s%s' "$leaks" "$errors" | head -80 >&2
    exit 1
fi
if grep -qE "Invalid (read|write)|uninitialised|Mismatched free|Invalid free" "$log"; then
    echo "[valgrind] memory errors outside quarvel's code, not counted (see $log)" >&2
fi
echo "[valgrind] no definite leaks and no memory errors from quarvel" >&2
