import sys
import types

import pytest

from tests.support.http import RecordingServer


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


@pytest.fixture
def gd(monkeypatch):
    """The module, with every attribute a test rebinds restored afterwards."""
    snapshot = dict(vars(get_data))
    config_snapshot = dict(vars(sys.modules["config"]))
    yield get_data
    for name in set(vars(get_data)) - set(snapshot):
        delattr(get_data, name)
    for name, value in snapshot.items():
        setattr(get_data, name, value)
    config = sys.modules["config"]
    for name in set(vars(config)) - set(config_snapshot):
        delattr(config, name)
    for name, value in config_snapshot.items():
        setattr(config, name, value)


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
    config._VUMO_IP = server.host
    yield server
    server.stop()
