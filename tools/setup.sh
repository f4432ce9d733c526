#!/usr/bin/env bash
# Sets up whatever is missing for this checkout: a Python 3.14, the virtual
# environment in .venv, its build and test tools, and an up-to-date build of
# the package.  Each step is skipped when its result is already in place, so
# a second run takes about a second.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
venv="$root/.venv"

base="$(bash "$root/tools/python314.sh" | tail -n 1)"  # the interpreter the venv is made from

# The private interpreter's standard library comes without bytecode, and
# PYTHONDONTWRITEBYTECODE (or a tree Python may not write) keeps Python from
# caching it, so every command would compile what it imports afresh, which
# takes longer than anything `quarvel --help` itself does.
stdlib="$("$base" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')"
compiled="$stdlib/__pycache__/.quarvel-compiled"
if [[ ! -f "$compiled" && -w "$stdlib" ]]; then
    say "compiling the standard library's bytecode (once)"
    if "$base" -m compileall -q -j0 "$stdlib" >&2; then
        touch "$compiled"
    else
        say "some of the standard library did not compile; it will be tried again next time"
    fi
fi

if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 14))' 2>/dev/null; then
    say "creating the virtual environment .venv with $base"
    rm -rf "$venv"
    "$base" -m venv --without-pip "$venv"
fi

if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    say "installing pip into .venv"
    wheel="$(ls "$(dirname "$(dirname "$base")")"/share/python-wheels/pip-*.whl 2>/dev/null | head -n 1 || true)"
    if [[ -n "$wheel" ]]; then
        "$venv/bin/python" "$wheel/pip" install -q --no-index "$wheel"
    else
        "$venv/bin/python" -m ensurepip -q
    fi
fi

# The tools come from pyproject.toml's dependency groups; reinstall when
# those change.
want="$("$base" -c 'import json, sys, tomllib
groups = tomllib.load(open(sys.argv[1], "rb"))["dependency-groups"]
print(json.dumps(groups, sort_keys=True))' "$root/pyproject.toml" | sha256sum | cut -c1-16)"
if [[ "$(cat "$venv/.quarvel-reqs" 2>/dev/null)" != "$want" ]]; then
    say "installing build and test tools (pyproject.toml's dependency group dev)"
    (cd "$root" && "$venv/bin/python" -m pip install -q --disable-pip-version-check --group dev)
    echo "$want" > "$venv/.quarvel-reqs"
fi

# Rebuild when any tracked or new source of the build changed.
sources=$(cd "$root" && find CMakeLists.txt pyproject.toml src python -type f \
          ! -name '*.pyc' ! -path '*/__pycache__/*' | sort)
# CI builds with warnings as errors.
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
want="$(cd "$root" && { echo "$sources $werror"; cat $sources; } | sha256sum | cut -c1-16)"
if [[ "$(cat "$venv/.quarvel-build" 2>/dev/null)" != "$want" ]]; then
    say "building and installing quarvel (incremental build in build/)"
    (cd "$root" && "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps -C cmake.define.QUARVEL_WERROR="$werror" .)
    echo "$want" > "$venv/.quarvel-build"
fi
