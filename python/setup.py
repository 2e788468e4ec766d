# SPDX-License-Identifier: MIT
# The metadata is in setup.cfg. This shim is for the tools that still run
# setup.py itself, such as Debian 11's pybuild.
from setuptools import setup

setup()
