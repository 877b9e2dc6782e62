import sys
import types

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

import get_data  # noqa: E402
from tests.support.standins import historian_standin, plant, sql_standin  # noqa: E402,F401 - fixtures for every test
from tests.support.wheels import wheel  # noqa: E402,F401 - built once for the session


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
