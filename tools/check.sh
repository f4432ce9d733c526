#!/usr/bin/env bash
# The static checks, run first by CI: ruff (lint and format) on the Python
# code, clang-format on the C++ sources, and mypy --strict on the package.
# `pre-commit run --all-files` runs the same checks.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash "$root/tools/setup.sh"
cd "$root"
bin="$root/.venv/bin"
say "ruff check"
"$bin/ruff" check --quiet python tests bench tools
say "ruff format --check"
"$bin/ruff" format --check --quiet python tests bench tools
say "clang-format --dry-run --Werror"
git ls-files -- '*.cpp' '*.h' | xargs "$bin/clang-format" --dry-run --Werror
say "mypy --strict"
"$bin/mypy" --no-error-summary
