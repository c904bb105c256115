"""python3 -m yx: the command line (see yx.cli)."""

import sys

from .cli import main

sys.exit(main())
