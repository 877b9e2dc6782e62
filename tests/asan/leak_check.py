"""Loaded into the sanitized test run (``pytest -p leak_check``): the test
process looks for leaks once pytest is done, while the interpreter still
holds all it holds, and then ends without finalising.

LeakSanitizer's own check runs after the interpreter has finalised. By then
the interpreter has dropped its modules, thread states and caches without
freeing everything they held, so every object still alive at that moment
looks leaked: a cache numpy filled on first use, a tuple that a frame of a
test's traceback kept. Which of them had the module's frames on their
allocation stacks depended on which call happened to come first, and the
inputs the property tests draw change from run to run.

Checked before finalising, and after a full collection, an object is
reported only if nothing can reach it any more: a reference someone took
and lost. The exit status is pytest's.
"""

import atexit
import ctypes
import gc
import os
import sys

import pytest

_finished = []


def _check_and_exit():
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    # Reports go to the log files run.py reads; the call itself returns.
    ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
    # Skips the interpreter's finalisation and LeakSanitizer's check at exit.
    os._exit(int(_finished[0].exitstatus))


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    if not _finished:
        _finished.append(session)
        # Exit handlers run last registered first, once the interpreter has
        # joined its threads and before it finalises anything.
        atexit.register(_check_and_exit)
