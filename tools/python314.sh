#!/usr/bin/env bash
# Provide a CPython 3.14 with development headers for this checkout.
#
# Prints the path of the interpreter on its last line of stdout.  Order of
# preference: $QUARVEL_PYTHON, a python3.14 on PATH that has its headers, and
# finally a private copy unpacked from Debian unstable's binary packages into
# .toolchain/python3.14 (git-ignored).  The private copy runs with the C
# library that comes with it, through its own ELF interpreter and rpath, so
# nothing here touches LD_LIBRARY_PATH or the system's apt configuration.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="$root/.toolchain/python3.14"
say() { echo "[python3.14] $*" >&2; }

has_headers() {
    "$1" - <<'PY' 2>/dev/null
import os, sys, sysconfig
ok = sys.version_info[:2] == (3, 14) and os.path.exists(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
PY
}

if [[ -n "${QUARVEL_PYTHON:-}" ]]; then
    if has_headers "$QUARVEL_PYTHON"; then echo "$QUARVEL_PYTHON"; exit 0; fi
    say "QUARVEL_PYTHON=$QUARVEL_PYTHON is not a Python 3.14 with headers"; exit 1
fi
if command -v python3.14 >/dev/null && [[ "$(command -v python3.14)" != "$prefix"* ]] \
        && has_headers "$(command -v python3.14)"; then
    command -v python3.14; exit 0
fi

py="$prefix/usr/bin/python3.14"
if [[ -x "$py" && -f "$prefix/.complete" ]]; then echo "$py"; exit 0; fi

say "no Python 3.14 with headers found; unpacking Debian unstable's packages into $prefix"
for tool in apt-get dpkg-deb; do
    command -v "$tool" >/dev/null || { say "needs $tool"; exit 1; }
done
if ! command -v patchelf >/dev/null; then
    say "installing patchelf from Debian"
    apt-get install -y -q patchelf >&2
fi

# The mirror is whatever the machine's own apt sources name.
mirror=""
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
    mirror="$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' "$f")"
    [[ -n "$mirror" ]] && break
done
if [[ -z "$mirror" ]]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        mirror="$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\// && $i !~ /security/) {print $i; exit} }' "$f")"
        [[ -n "$mirror" ]] && break
    done
fi
[[ -n "$mirror" ]] || { say "could not read a Debian mirror from /etc/apt"; exit 1; }

work="$root/.toolchain/apt"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=/nonexistent
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o APT::Sandbox::User=root -q)
say "reading the package index of unstable"
apt-get "${apt_opts[@]}" update >&2

pkgs=(libc6 libgcc-s1 libpython3.14-minimal libpython3.14-stdlib libpython3.14 libpython3.14-dev
      python3.14-minimal python3.14 python3.14-dev python3.14-venv python3-pip-whl
      python3-setuptools-whl libssl3t64 libffi8 libexpat1 zlib1g libbz2-1.0 liblzma5 libzstd1
      libsqlite3-0 libncursesw6 libtinfo6 libreadline8t64 libuuid1 libdb5.3t64 media-types)
say "downloading ${#pkgs[@]} packages"
(cd "$work/debs" && rm -f ./*.deb && apt-get "${apt_opts[@]}" download "${pkgs[@]}" >&2)

rm -rf "$prefix"
mkdir -p "$prefix"
for deb in "$work/debs"/*.deb; do dpkg-deb -x "$deb" "$prefix"; done

libdir="$prefix/usr/lib/x86_64-linux-gnu"
patchelf --set-interpreter "$libdir/ld-linux-x86-64.so.2" --force-rpath --set-rpath "$libdir" "$py"
"$py" -c 'import ssl, sqlite3, ctypes, sys; print("[python3.14] ready:", sys.version.split()[0], file=sys.stderr)'
touch "$prefix/.complete"
echo "$py"
