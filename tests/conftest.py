import os
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

import pytest

from tests.support.http import RecordingServer, Reply


class CleanError(Exception):
    pass


def install_siblings():
    """The installation's sibling modules, as a deployment provides them."""
    config = types.ModuleType("config")
    config._SQL_IP = "127.0.0.1:1"
    config._SQL_PWD = "pw-at-import"
    config._VUMO_IP = "127.0.0.1"
    config._CLEAN_IP = "127.0.0.1:1"
    exceptions = types.ModuleType("exceptions")
    exceptions.CleanError = CleanError
    sys.modules.setdefault("config", config)
    sys.modules.setdefault("exceptions", exceptions)


install_siblings()

# No test reaches an address outside the machine: this interpreter and every
# Python the tests start with the environment's PYTHONPATH refuse it
# (tests/support/loopback/loopback_only.py).
LOOPBACK_ONLY = str(Path(__file__).resolve().parent / "support" / "loopback")
sys.path.insert(0, LOOPBACK_ONLY)
import loopback_only  # noqa: E402

# pip's package index stays reachable: the tests build wheels and fresh
# environments.
os.environ.setdefault(loopback_only.PACKAGE_INDEX, loopback_only.package_index())
loopback_only.install()
# Where the interpreters this one starts note their refusals; a session's
# own, so that a pytest run inside a test keeps its refusals to itself.
os.environ[loopback_only.REFUSALS] = os.path.join(tempfile.gettempdir(), "get-data-refusals-%d" % os.getpid())
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [LOOPBACK_ONLY, os.environ.get("PYTHONPATH")]))

from tests.support.under_test import problem  # noqa: E402

if problem():
    raise pytest.UsageError(problem())

import get_data  # noqa: E402
from tests.support.standins import (  # noqa: E402,F401 - fixtures for every test
    historian_standin,
    plant,
    sql_standin,
    stop_session_standins,
)
from tests.support.wheels import wheel, windows_wheel  # noqa: E402,F401 - built once for the session


@pytest.fixture(autouse=True)
def nothing_outside_loopback():
    """Fails the test that tried to reach an address outside the machine,
    in this process or in one it started, even where the error the refusal
    raised was caught."""
    record = Path(os.environ[loopback_only.REFUSALS])
    before = len(loopback_only.refused()), record.stat().st_size if record.exists() else 0
    yield
    here = loopback_only.refused()[before[0]:]
    if record.exists():
        with record.open() as lines:
            lines.seek(before[1])
            started = [line.strip() for line in lines if line.strip() not in here]
    else:
        started = []
    if here or started:
        pytest.fail("; ".join(here + started), pytrace=False)


@pytest.fixture(scope="session", autouse=True)
def no_thread_left_running():
    """Every thread a test starts has ended when the session ends, its
    other fixtures torn down. A thread left running is work the next tests
    share their CPUs with, and under the sanitizers it is worse: on a loaded
    machine thread ids are soon reused, and LeakSanitizer (gcc 12's) may
    take a live thread for an ended one of the same id, skip its stack and
    report what only that stack holds, the thread's start record, as a
    leak. Threads that are ending get half a minute."""
    yield
    # pytest before 8 may tear this fixture down before the stand-ins'.
    stop_session_standins()
    deadline = time.monotonic() + 30
    left = []
    for thread in threading.enumerate():
        # Threads that threading did not start (pytest-xdist's) show as
        # dummies.
        if thread is threading.main_thread() or isinstance(thread, threading._DummyThread):
            continue
        thread.join(max(0.0, deadline - time.monotonic()))
        if thread.is_alive():
            left.append(thread.name)
    assert not left, "threads still running at the end of the tests: %s" % left


def pytest_configure(config):
    # pytest-xdist's load scheduling hands each worker a run of a quarter
    # of its share at first: the long tests, sorted first below, would all
    # go to the first worker. Two at a time spreads them over the workers.
    if getattr(config.option, "maxschedchunk", False) is None:
        config.option.maxschedchunk = 2


def pytest_collection_modifyitems(items):
    """The long tests first, those that wait on a build ahead, each followed
    by a short one. A parallel run hands the tests to its workers in this
    order, two at a time at first: so every long test starts at once rather
    than last, when it alone would keep the run going, and none waits on a
    worker behind another long one."""
    long = sorted((item for item in items if item.get_closest_marker("long")),
                  key=lambda item: item.get_closest_marker("builds") is None)
    short = [item for item in items if not item.get_closest_marker("long")]
    paired = [item for pair in zip(long, short) for item in pair]
    items[:] = paired + long[len(short):] + short[len(long):]


@pytest.fixture
def gd(monkeypatch):
    """The module, with every attribute a test rebinds restored afterwards."""
    namespaces = [vars(get_data), vars(sys.modules["config"])]
    snapshots = [dict(namespace) for namespace in namespaces]
    yield get_data
    # Restored in the original order too: a deleted and rebound name would
    # otherwise move to the end of the namespace.
    for namespace, snapshot in zip(namespaces, snapshots):
        if list(namespace.items()) != list(snapshot.items()):
            namespace.clear()
            namespace.update(snapshot)


@pytest.fixture
def config(gd):
    return sys.modules["config"]


@pytest.fixture
def cleaning_service(config):
    """A recording server playing the cleaning service at config._CLEAN_IP."""
    server = RecordingServer().start()
    config._CLEAN_IP = server.address
    yield server
    server.stop()


@pytest.fixture
def vumo_server(config):
    """A recording server playing the vumo server on port 9000 of a random
    loopback address, at config._VUMO_IP."""
    server = RecordingServer(port=9000).start()
    # No rows: the history query takes a JSON object for a refusal.
    server.default = Reply("[]")
    config._VUMO_IP = server.host
    yield server
    server.stop()
