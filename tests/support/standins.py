"""Session fixtures: the stand-in SQL Server and historian on random loopback
addresses, and a fixture that points the module at both.

Import the fixture functions into a test module::

    from tests.support.standins import sql_standin, historian_standin, plant

`plant_process` starts both in a process of their own instead, as
`make standins` does.
"""

import ast
import contextlib
import os
import re
import secrets
import subprocess
import sys

import pytest

from standins.historian import HistorianStandIn
from standins.sqlserver import SqlServerStandIn
from tests.support.tree import ROOT as TREE

SQL_USER = "sa"
#: A fresh password per test session; tests check that it never shows up in
#: error texts.
SQL_PASSWORD = "Pw-" + secrets.token_hex(8)

# A plant's config.py that takes the SQL Server password from the
# environment, as the deployment's guide sets it; format() fills in the
# addresses and the login.
SITE_CONFIG = """import os
_SQL_IP = {sql!r}
_SQL_PWD = os.environ["GET_DATA_SQL_PASSWORD"]
_SQL_USER = {user!r}
_VUMO_IP = {vumo!r}
_CLEAN_IP = {clean!r}
"""

#: The stand-ins this session started, for `stop_session_standins`.
_STARTED = []


def stop_session_standins():
    """Stops the stand-ins of the session fixtures below, if still running.
    Their own teardown does the same; this is for the end-of-session check
    of threads, which older pytest (3.6's and 3.7's) may run before it."""
    while _STARTED:
        _STARTED.pop().stop()


@pytest.fixture(scope="session")
def sql_standin(tmp_path_factory):
    """The SQL Server stand-in, seeded with the database "alert" (table model_cfg)."""
    server = SqlServerStandIn(host=None, port=0, data_dir=str(tmp_path_factory.mktemp("sqlserver")),
                              user=SQL_USER, password=SQL_PASSWORD, lock_timeout=5).start()
    server.seed()
    _STARTED.append(server)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def historian_standin():
    """The vumo server (port 9000 of a random 127.x.y.z) and its cleaning service."""
    server = HistorianStandIn().start()
    _STARTED.append(server)
    yield server
    server.stop()


@pytest.fixture
def plant(gd, config, sql_standin, historian_standin):
    """The module pointed at both stand-ins, as an installation's `config` would
    point it at the plant's servers.  The `gd` fixture restores the settings."""
    config._SQL_IP = sql_standin.address
    config._SQL_PWD = SQL_PASSWORD
    config._VUMO_IP = historian_standin.vumo_ip
    config._CLEAN_IP = historian_standin.clean_ip
    # The store copies these at import; point the copies at the stand-in too.
    gd._sql_ip = sql_standin.address
    gd._sql_pwd = SQL_PASSWORD
    gd._sql_user = SQL_USER
    historian_standin.clear_requests()
    return gd


ROOT = str(TREE)
_SETTING = re.compile(r"^(_[A-Z_]+) = (.+)$", re.M)


@contextlib.contextmanager
def plant_process(data_dir, now=None):
    """Both stand-ins in a process of their own (`python -m standins`, which
    `make standins` runs), so that the servers do not share the test's
    interpreter lock: a test whose own threads make hundreds of calls then
    runs in a fraction of the time. Yields the settings of the config
    module it prints, the password among them as _SQL_PWD."""
    command = [sys.executable, "-m", "standins", "--data", str(data_dir)] + (["--now", now] if now else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    env["GET_DATA_SQL_PASSWORD"] = SQL_PASSWORD
    process = subprocess.Popen(command, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               universal_newlines=True)
    try:
        printed = []
        while not printed or not printed[-1].startswith("_HTTP_TIMEOUT"):
            line = process.stdout.readline()
            assert line, "python -m standins ended early:\n" + "".join(printed)
            printed.append(line)
        settings = {name: value for name, value in _SETTING.findall("".join(printed)) if name != "_SQL_PWD"}
        settings = {name: ast.literal_eval(value) for name, value in settings.items()}
        settings["_SQL_PWD"] = SQL_PASSWORD
        yield settings
    finally:
        process.terminate()
        process.wait(30)


__all__ = ["SQL_USER", "SQL_PASSWORD", "sql_standin", "historian_standin", "plant", "plant_process"]
