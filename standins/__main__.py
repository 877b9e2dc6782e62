"""Start the stand-in servers of the plant by hand and serve until stopped.

    python -m standins [--data DIR] [--now TIME]        (or: make standins)

Starts the seeded SQL Server stand-in and the historian stand-in on free
random loopback addresses, prints where they listen and the text of a
`config` module that points get_data at them, and serves until Ctrl-C or
SIGTERM. The database password is taken from $GET_DATA_SQL_PASSWORD, or
made up and printed when that is not set. The database files go to DIR
(kept), or to a temporary folder removed at the end. With --now the live
values are those of that time ("2026-11-01 06:00:00") however long the
servers run.
"""

import argparse
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading

from standins.plant import PASSWORD_VARIABLE, Plant
from standins.signals import parse_time


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m standins", description=__doc__.splitlines()[0])
    parser.add_argument("--data", help="folder for the database files (default: a temporary one)")
    parser.add_argument("--now", type=parse_time, help="the time of the live values (default: the clock's)")
    options = parser.parse_args(argv)
    clock = None if options.now is None else (lambda: options.now)
    password = os.environ.get(PASSWORD_VARIABLE)
    made_up = not password
    if made_up:
        password = secrets.token_urlsafe(12)
    data = options.data or tempfile.mkdtemp(prefix="get-data-standins-")
    stopped = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stopped.set())
    try:
        with Plant(data, password, now=clock) as plant:
            print("\n".join(plant.addresses()))
            print("database files: %s" % data)
            if made_up:
                print("the password, which the config below reads from the environment:")
                print("export %s=%s" % (PASSWORD_VARIABLE, password))
            print("\n# config.py\n" + plant.config_text(), flush=True)
            print("serving; stop with Ctrl-C", file=sys.stderr, flush=True)
            while not stopped.wait(0.5):
                pass
    finally:
        if not options.data:
            shutil.rmtree(data, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
