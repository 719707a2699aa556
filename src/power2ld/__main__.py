"""python -m power2ld: the command line."""

import sys

from ._cli import main

sys.exit(main())
