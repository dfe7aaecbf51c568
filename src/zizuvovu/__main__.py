"""``python -m zizuvovu``: the ``zuvo`` command line."""

import sys

from .cli import main

sys.exit(main())
