# Shared by the scripts in tools/: sourced, not run.  Sets `root` (the
# checkout), `py` (the virtual environment's Python) and `say` (a progress
# line on stderr, tagged with the script's name).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="$root/.venv/bin/python"
_tag="$(basename "${BASH_SOURCE[1]:-$0}" .sh)"
say() { echo "[$_tag] $*" >&2; }
