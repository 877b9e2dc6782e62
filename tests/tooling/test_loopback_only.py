"""The session's refusal of connections outside the machine: a test that
tries one fails, naming the address, before anything is sent, also where the
code under test catches the error, and also in an interpreter the test
starts.

The inner tests run in a pytest of their own, in a network namespace that
has no route anywhere (`unshare --net`), so that even a guard that let the
connection through would send nothing.
"""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import get_data
from tests.support.tree import ROOT as TREE

ROOT = str(TREE)

# The inner tests aim at 192.0.2.5, of the range kept for documentation
# (TEST-NET-1), which no network routes.

INNER = {
    "a socket's connect": """
        import socket
        def test_it():
            socket.create_connection(("192.0.2.5", 1433), timeout=2)
    """,
    "an error that the code under test swallows": """
        import requests
        def test_it():
            try:
                requests.get("http://192.0.2.5:9000/vumowebapi/", timeout=2)
            except Exception:
                pass
    """,
    "a datagram": """
        import socket
        def test_it():
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("192.0.2.5", 53))
    """,
    "a SQL Server login": """
        import pymssql
        def test_it():
            try:
                pymssql.connect(host="192.0.2.5:1433", user="sa", password="pw", login_timeout=2)
            except Exception:
                pass
    """,
    "a connection from an interpreter the test starts": """
        import subprocess, sys
        def test_it():
            subprocess.run([sys.executable, "-c",
                            "import socket\\ntry: socket.create_connection(('192.0.2.5', 80), timeout=2)\\n"
                            "except Exception: pass"])
    """,
}


@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare (util-linux) for a network with no route")
@pytest.mark.parametrize("case", sorted(INNER))
def test_a_test_that_reaches_outside_loopback_fails_naming_the_address(tmp_path, case):
    # The suite's own conftest, as the plugin of a session of its own.
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["tests.conftest"]\n')
    (tmp_path / "test_inner.py").write_text(textwrap.dedent(INNER[case]))
    # The inner session imports the module this one tests (an instrumented
    # build's folder is on this session's path, not in the environment).
    folders = [ROOT, os.path.dirname(get_data.__file__), os.environ.get("PYTHONPATH")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, folders)))
    command = ["unshare", "--net", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
               "--rootdir", str(tmp_path), str(tmp_path)]
    done = subprocess.run(command, cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=120)
    assert done.returncode == 1, done.stdout
    assert "192.0.2.5" in done.stdout and "refused: the tests reach no address outside 127.0.0.0/8" in done.stdout, \
        done.stdout


@pytest.mark.parametrize("address", [("127.0.0.1", 1), ("127.45.6.7", 1), ("::1", 1, 0, 0)])
def test_a_connection_inside_loopback_is_let_through(address):
    import socket

    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    with socket.socket(family) as sock:
        # Nothing listens on port 1: refused by the system, not by the guard.
        with pytest.raises(ConnectionRefusedError):
            sock.connect(address)


LOOKUP = """
import socket, sys
try:
    socket.getaddrinfo(sys.argv[1], 1433)
except socket.gaierror as error:
    print(error)
else:
    print("resolved")
"""


@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare (util-linux) for a network with no route")
@pytest.mark.parametrize("name, said", [
    ("sqlserver.plant.invalid", "'sqlserver.plant.invalid' was not looked up: the tests ask no name server"),
    ("clean", "'clean' was not looked up"),
    ("localhost", "resolved"),
])
def test_a_name_only_a_name_server_knows_is_not_looked_up(name, said):
    """In an interpreter the tests start (the environment's PYTHONPATH holds
    the refusal), without a route anywhere: the name fails as one that does
    not resolve, before any name server is asked."""
    done = subprocess.run(["unshare", "--net", sys.executable, "-c", LOOKUP, name], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
    assert said in done.stdout, done.stdout
