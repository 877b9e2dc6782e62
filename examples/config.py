"""Settings of one installation, imported by get_data as the module `config`.

Copy this file next to the scripts that import get_data and fill in the
installation's own values. The addresses below are an example of a plant's
and reach no server here: against the stand-in servers, use the config
module that `python -m standins` prints instead (docs/development.md, "A
script of your own against the stand-ins").
"""

import os

# SQL Server holding the database "alert" (table model_cfg). The driver takes
# the port after a colon: "sqlserver.plant.invalid:1433".
_SQL_IP = "sqlserver.plant.invalid:1433"
# The database password; read from the environment so it is not stored here.
_SQL_PWD = os.environ.get("GET_DATA_SQL_PASSWORD", "")
# Optional: the database login. Without it the module logs in as "sa".
_SQL_USER = "alarm_reader"
# The historian's web server (port 9000 is added by the module): a bare host.
_VUMO_IP = "vumo.plant.invalid"
# The cleaning service: host and, where needed, ":" and the port.
_CLEAN_IP = "cleaning.plant.invalid:8080"
# Every HTTP request gives up after 5 s without a connection and 120 s without
# a byte of the reply (requests' (connect, read) time-out). Without it a
# network that drops silently leaves a call waiting for ever.
_HTTP_TIMEOUT = (5, 120)
# The database gives up after 15 s without a login and 600 s without the
# answer to a query (whole seconds: the driver's login and query time-outs).
# Without it a database that stops answering can keep a call waiting.
_SQL_TIMEOUT = (15, 600)
