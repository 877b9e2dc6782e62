"""The sanitized run's leak check (tests/asan/leak_check.py) never runs while
a thread is being started: what the new thread is handed would look leaked."""

import threading

import pytest

from tests.asan.leak_check import ThreadStarts


class HeldStart:
    """A start function whose threads run only when told to, like a new
    thread waiting for a CPU."""

    def __init__(self):
        self.waiting = []

    def __call__(self, function, args, kwargs=None):
        self.waiting.append(lambda: function(*args, **(kwargs or {})))
        return len(self.waiting)

    def run_next(self):
        self.waiting.pop(0)()


def test_the_check_waits_for_a_thread_being_started_and_holds_back_new_starts():
    starts, held = ThreadStarts(), HeldStart()
    start = starts.counted(held)
    ran = []
    start(ran.append, ("first",))

    with starts.none_starting(timeout=0.05) as none_starting:
        assert not none_starting
        # A start called while the check runs waits for its end.
        starter = threading.Thread(target=start, args=(ran.append, ("second",)))
        starter.start()
        starter.join(0.2)
        assert starter.is_alive() and len(held.waiting) == 1
    starter.join(10)
    assert not starter.is_alive() and len(held.waiting) == 2

    held.run_next()
    with starts.none_starting(timeout=0.05) as none_starting:
        assert not none_starting
    held.run_next()
    with starts.none_starting(timeout=10) as none_starting:
        assert none_starting
    assert ran == ["first", "second"]


def test_a_start_that_fails_is_no_longer_counted():
    def failing(function, args):
        raise RuntimeError("can't start new thread")

    starts = ThreadStarts()
    with pytest.raises(RuntimeError):
        starts.counted(failing)(print, ())
    with starts.none_starting(timeout=10) as none_starting:
        assert none_starting


def test_real_threads_are_counted_until_they_run():
    import _thread

    starts = ThreadStarts()
    done = threading.Event()
    starts.counted(_thread.start_new_thread)(done.set, ())
    with starts.none_starting(timeout=30) as none_starting:
        assert none_starting
    assert done.wait(30)
