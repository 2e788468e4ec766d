# SPDX-License-Identifier: MIT
"""python3 -m qel_driver.teleop"""

import sys

from .cli import main

sys.exit(main())
