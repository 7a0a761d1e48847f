"""Shared set-up for the Python tests.

The test-only module `_keldarium_argtest` is built into `<build>/python-test`
and never installed; that folder goes on sys.path. KELDARIUM_PYTEST_BUILD_DIR
names it (relative paths count from the working directory); without it the
default build folder of the repository is used.
"""

import os
import pathlib
import sys

_REPO = pathlib.Path(__file__).resolve().parents[2]
_TEST_MODULES = os.path.abspath(
    os.environ.get("KELDARIUM_PYTEST_BUILD_DIR") or _REPO / "build" / "python-test"
)
if _TEST_MODULES not in sys.path:
    sys.path.insert(0, _TEST_MODULES)
