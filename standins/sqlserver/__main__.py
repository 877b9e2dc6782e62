"""Run the SQL Server stand-in until interrupted.

    python -m standins.sqlserver --host 127.0.0.1 --port 14330 --data DIR \
        --user sa --password-env SQL_PASSWORD [--seed]

Prints one line, "listening on HOST:PORT", once it accepts connections
(with --port 0 the port is chosen by the system).  The password is taken
from the named environment variable and is never printed.
"""

import argparse
import os
import signal
import sys
import threading

from .server import SqlServerStandIn, seed


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m standins.sqlserver",
                                     description="SQL Server stand-in backed by SQLite")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=1433)
    parser.add_argument("--data", required=True, help="folder of the database files")
    parser.add_argument("--user", default="sa")
    parser.add_argument("--password-env", required=True, metavar="VAR",
                        help="environment variable holding the password")
    parser.add_argument("--seed", action="store_true",
                        help="create database alert with the models of standins/models.json")
    parser.add_argument("--lock-timeout", type=float, default=10.0)
    args = parser.parse_args(argv)
    password = os.environ.get(args.password_env)
    if password is None:
        parser.error("environment variable %s is not set" % args.password_env)
    if args.seed:
        seed(args.data)
    server = SqlServerStandIn(host=args.host, port=args.port, data_dir=args.data,
                              user=args.user, password=password,
                              lock_timeout=args.lock_timeout)
    server.start()
    stopped = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopped.set())
    print("listening on %s" % server.address, flush=True)
    try:
        stopped.wait()
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
