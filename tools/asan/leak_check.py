"""Loaded into the sanitized test run (``pytest -p leak_check``): every
process that runs tests looks for leaks once its tests are done, while the
interpreter still holds all it holds, and is then spared LeakSanitizer's
check at exit.

LeakSanitizer's own check runs after the interpreter has finalised. By then
the interpreter has dropped its modules, thread states and caches without
freeing everything they held, so every object still alive at that moment
looks leaked: a cache numpy filled on first use, a tuple that a frame of a
test's traceback kept. Which of them had the module's frames on their
allocation stacks depended on which call happened to come first, and the
inputs the property tests draw change from run to run.

Checked before finalising, and after a full collection, an object is
reported only if nothing can reach it any more: a reference someone took
and lost.

* Each pytest-xdist worker checks its own tests' leaks when its session
  ends, all fixtures torn down. It must go on to report to the controller
  and end as execnet ends it, so it runs LeakSanitizer's one-time check,
  which also cancels the check at exit.
* pytest's controller, which runs no test (and a run without workers,
  which tools/asan/run.py does not make), checks in an exit handler, once
  the interpreter has joined its threads, and ends there without
  finalising; the exit status is pytest's.
"""

import atexit
import ctypes
import gc
import os
import sys

import pytest

_finished = []


def _check_now(final):
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    # Reports go to the log files of test processes that run.py reads,
    # every leak in them counting; with exitcode=0 in ASAN_OPTIONS both
    # calls return. The final one also cancels the check at exit.
    runtime = ctypes.CDLL(None)
    runtime.__sanitizer_set_report_path(os.environ["GET_DATA_TEST_REPORTS"].encode())
    if final:
        runtime.__lsan_do_leak_check()
    else:
        runtime.__lsan_do_recoverable_leak_check()


def _check_and_exit():
    _check_now(final=False)
    # Skips the interpreter's finalisation and LeakSanitizer's check at exit.
    os._exit(int(_finished[0].exitstatus))


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    if _finished:
        return
    _finished.append(session)
    if hasattr(session.config, "workerinput"):
        _check_now(final=True)
    else:
        # Exit handlers run last registered first, once the interpreter has
        # joined its threads and before it finalises anything.
        atexit.register(_check_and_exit)
