"""python -m zel: the command line (zel.cli)."""
import sys

from .cli import main

sys.exit(main())
