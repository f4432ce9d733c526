"""``python -m quarvel``: the same command line as ``quarvel``."""

import sys

from quarvel.cli import main

# Guarded: worker processes of a batch (forkserver, spawn) import the main
# module again, and must not run the command a second time.
if __name__ == "__main__":
    sys.exit(main())
