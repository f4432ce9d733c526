#!/usr/bin/env bash
# Runs the whole test suite, setting up whatever is missing first (the
# viewer's tests also want a headless Chromium).  Extra arguments go to
# pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/tools/setup.sh"
if ! command -v chromium >/dev/null; then
    if [[ $EUID -eq 0 ]] && command -v apt-get >/dev/null; then
        say "installing Chromium for the viewer's browser tests (Debian's chromium)"
        apt-get install -y -q chromium >/dev/null 2>&1 || say "Chromium could not be installed"
    else
        say "no Chromium: the viewer's browser tests will be skipped"
    fi
fi
cd "$root"
say "running the test suite"
exec "$py" -m pytest "$@"
