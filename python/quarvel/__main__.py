"""Command line: ``python -m quarvel demo``."""

import sys

from quarvel.cli import main

sys.exit(main())
