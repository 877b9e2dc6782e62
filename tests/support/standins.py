"""Session fixtures: the stand-in SQL Server and historian on random loopback
addresses, and a fixture that points the module at both.

Import the fixture functions into a test module::

    from tests.support.standins import sql_standin, historian_standin, plant
"""

import secrets

import pytest

from standins.historian import HistorianStandIn
from standins.sqlserver import SqlServerStandIn

SQL_USER = "sa"
#: A fresh password per test session; tests check that it never shows up in
#: error texts.
SQL_PASSWORD = "Pw-" + secrets.token_hex(8)


@pytest.fixture(scope="session")
def sql_standin(tmp_path_factory):
    """The SQL Server stand-in, seeded with the database "alert" (table model_cfg)."""
    server = SqlServerStandIn(host=None, port=0, data_dir=str(tmp_path_factory.mktemp("sqlserver")),
                              user=SQL_USER, password=SQL_PASSWORD, lock_timeout=5).start()
    server.seed()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def historian_standin():
    """The vumo server (port 9000 of a random 127.x.y.z) and its cleaning service."""
    server = HistorianStandIn().start()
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


__all__ = ["SQL_USER", "SQL_PASSWORD", "sql_standin", "historian_standin", "plant"]
