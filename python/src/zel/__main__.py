# SPDX-License-Identifier: Apache-2.0
"""python -m zel: the command line (zel.cli)."""
import sys

from .cli import main

sys.exit(main())
