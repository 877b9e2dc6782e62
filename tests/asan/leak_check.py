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
  which tests/asan/run.py does not make), checks in an exit handler, once
  the interpreter has joined its threads, and ends there without
  finalising; the exit status is pytest's.

A thread that is being started when the check runs would look leaked: the
interpreter allocates what the new thread needs (its arguments, its thread
state) and hands the only pointer to it to the new thread, whose stack and
registers LeakSanitizer does not read until the thread has registered with
it. On a loaded machine a new thread can wait a long time for a CPU at that
point. So every start of a thread in these processes (through threading,
or through _thread as execnet does) is counted from the call until the new
thread runs its first Python code, and the check waits until none is under
way and holds back new ones until it is done.
"""

import _thread
import atexit
import ctypes
import gc
import os
import sys
import threading

import pytest

_finished = []


class ThreadStarts:
    """Counts the threads between their start call and their first Python
    code, and holds new starts back while a check runs."""

    def __init__(self):
        self._changed = threading.Condition(threading.Lock())
        # Starts called whose thread has not run its first Python code yet.
        self._starting = 0
        # True while a check runs: no start begins then.
        self._checking = False

    def counted(self, start):
        """`start` (_thread.start_new_thread or start_joinable_thread), each
        call counted until the new thread runs the function it was given."""
        def counted_start(function, *args, **kwargs):
            with self._changed:
                while self._checking:
                    self._changed.wait()
                self._starting += 1

            def first_step(*call_args, **call_kwargs):
                self._started()
                return function(*call_args, **call_kwargs)

            try:
                return start(first_step, *args, **kwargs)
            except BaseException:
                self._started()
                raise

        return counted_start

    def _started(self):
        with self._changed:
            self._starting -= 1
            self._changed.notify_all()

    def none_starting(self, timeout):
        """A context in which no thread is being started: it waits until
        those under way have started (at most `timeout` seconds; a thread
        that never runs is then left to show as a leak) and holds back new
        starts until it ends. It gives False if it stopped waiting."""
        starts = self

        class Context:
            def __enter__(self):
                with starts._changed:
                    starts._checking = True
                    return starts._changed.wait_for(lambda: starts._starting == 0, timeout)

            def __exit__(self, *exc):
                with starts._changed:
                    starts._checking = False
                    starts._changed.notify_all()

        return Context()


_STARTS = ThreadStarts()


def pytest_configure(config):
    # threading keeps its own reference to the start function; execnet
    # looks it up in _thread at each start.
    for module in (_thread, threading):
        for name in ("start_new_thread", "_start_new_thread", "start_joinable_thread", "_start_joinable_thread"):
            if hasattr(module, name):
                setattr(module, name, _STARTS.counted(getattr(module, name)))


def _check_now(final):
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    # Reports go to the log files of test processes that run.py reads,
    # every leak in them counting; with exitcode=0 in ASAN_OPTIONS both
    # calls return. The final one also cancels the check at exit.
    runtime = ctypes.CDLL(None)
    runtime.__sanitizer_set_report_path(os.environ["GET_DATA_TEST_REPORTS"].encode())
    with _STARTS.none_starting(timeout=60):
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
