"""The plant's servers as stand-ins: the SQL Server stand-in (database
"alert", seeded with the models of standins/models.json) and the historian
stand-in (vumo server on port 9000, cleaning service), on one loopback
address of the caller's choosing or each on a free random one, and the
`config` module that points an installation at them.

    with Plant(data_dir, password) as plant:
        print(plant.config_text())

`python -m standins` (`make standins`) starts them by hand; demo/run.py and
the tests of the documented examples start them through this class too.
"""

from standins.historian import VUMO_PORT, HistorianStandIn
from standins.sqlserver import SqlServerStandIn

__all__ = ["PASSWORD_VARIABLE", "Plant"]

#: The environment variable that examples/config.py reads the password from.
PASSWORD_VARIABLE = "GET_DATA_SQL_PASSWORD"

_CONFIG = '''"""Settings of {purpose}."""

import os

_SQL_IP = {sql!r}
_SQL_PWD = os.environ[{variable!r}]
_SQL_USER = {user!r}
_VUMO_IP = {vumo!r}
_CLEAN_IP = {clean!r}
# Every request gives up after 5 s without a connection or 120 s without a byte.
_HTTP_TIMEOUT = (5, 120)
'''


class Plant:
    """Both stand-ins, started together and stopped together; the database
    files go to `data_dir`. `now`, if given, is the historian's clock for
    the live values (milliseconds since the epoch, see HistorianStandIn).

    With `host`, all three servers listen there: the vumo server on port
    9000, the cleaning service on `port` and the SQL Server stand-in on
    `port` + 1 (with `port` 0, on ports the system chooses). Without it
    each stand-in takes a free random 127.x.y.z."""

    def __init__(self, data_dir, password, user="sa", lock_timeout=10.0, now=None, host=None, port=0):
        self.password = password
        self.user = user
        self.sql = SqlServerStandIn(host=host, port=port + 1 if port else 0, data_dir=data_dir, user=user,
                                    password=password, lock_timeout=lock_timeout)
        self.historian = HistorianStandIn(host, clean_port=port, now=now)

    def start(self):
        try:
            self.historian.start()
            self.sql.start()
            self.sql.seed()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Stops both; also after a start that failed half-way."""
        self.sql.stop()
        self.historian.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def config_text(self, purpose="an installation that uses the stand-in servers"):
        """A `config` module for these servers; it reads the password from
        the environment variable PASSWORD_VARIABLE, as examples/config.py does."""
        return _CONFIG.format(purpose=purpose, sql=self.sql.address, variable=PASSWORD_VARIABLE, user=self.user,
                              vumo=self.historian.vumo_ip, clean=self.historian.clean_ip)

    def addresses(self):
        """One line per server: what it is and where it listens."""
        return [
            "SQL Server (database alert, table model_cfg): %s, user %s" % (self.sql.address, self.user),
            "vumo server (live values and history):        %s:%d" % (self.historian.vumo_ip, VUMO_PORT),
            "cleaning service:                             %s" % self.historian.clean_ip,
        ]
