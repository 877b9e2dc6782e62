"""Start the stand-in servers of the plant by hand and serve until stopped.

    python -m standins [--host HOST --port PORT] [--data DIR] [--now TIME]
                                                        (or: make standins)

Starts the seeded SQL Server stand-in and the historian stand-in, prints
where they listen and the text of a `config` module that points get_data at
them, and serves until Ctrl-C or SIGTERM. The database password is taken
from $GET_DATA_SQL_PASSWORD, or made up and printed when that is not set.
"""

import argparse
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading

from standins.historian import VUMO_PORT
from standins.plant import PASSWORD_VARIABLE, Plant
from standins.signals import parse_time

ADDRESSES = """\
addresses:
  The three servers share one address, HOST: the vumo server listens on
  HOST:%d (get_data adds that port to _VUMO_IP, so it cannot move), the
  cleaning service on HOST:PORT and the SQL Server stand-in on HOST:PORT+1.
  Without --host each stand-in takes a free random 127.x.y.z, and without
  --port the system chooses free ports: both change at every start. Give
  both, e.g. --host 127.0.0.9 --port 9100, and the printed config stays
  valid from one start to the next; it reads the password from
  $%s, so set that to the same text each time.
""" % (VUMO_PORT, PASSWORD_VARIABLE)


def port_number(text):
    port = int(text)
    if not 1 <= port < 65535:
        raise argparse.ArgumentTypeError("%s is not a port from 1 to 65534 (PORT+1 is the SQL Server's)" % text)
    return port


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m standins", description=__doc__.split("\n\n")[0],
                                     epilog=ADDRESSES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", help="loopback address of all three servers (default: random ones)")
    parser.add_argument("--port", type=port_number, default=0,
                        help="port of the cleaning service; the SQL Server stand-in takes PORT+1 "
                             "(default: free ports the system chooses)")
    parser.add_argument("--data", metavar="DIR",
                        help="folder for the database files, created when missing and kept; every start "
                             "seeds the models of standins/models.json afresh and keeps the other rows "
                             "(default: a temporary folder, removed at the end)")
    parser.add_argument("--now", type=parse_time, metavar="TIME",
                        help='the time of the live values, e.g. "2026-11-01 06:00:00" (default: the clock\'s)')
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
    plant = Plant(data, password, now=clock, host=options.host, port=options.port)
    try:
        try:
            plant.start()
        except OSError as error:
            where = options.host or "a random address"
            ports = "%d, %s" % (VUMO_PORT, "%d and %d" % (options.port, options.port + 1) if options.port
                                else "free ports")
            parser.exit(1, "%s: cannot listen on %s (ports %s): %s\n"
                        % (parser.prog, where, ports, error.strerror or error))
        try:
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
            plant.stop()
    finally:
        if not options.data:
            shutil.rmtree(data, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
