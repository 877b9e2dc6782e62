"""The check of an installation, `python -m get_data_check`, run as a
deployer runs it: in a folder holding the installation's config.py and
exceptions.py, against the stand-ins, with each server down in turn and each
usual mistake in the settings. Every case gives its exit status and the
line that says what is wrong; the password shows in none."""

import os
import random
import socket
import subprocess
import sys

import pytest

from tests.support.standins import SITE_CONFIG, SQL_PASSWORD, SQL_USER

EXCEPTIONS = 'class CleanError(Exception):\n    """Not JSON."""\n'


def nobody_listening():
    """A loopback host:port where nothing listens: one just given up."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % sock.getsockname()[1]


def no_vumo_server():
    """A loopback host where nothing listens on the vumo server's port."""
    while True:
        host = "127.%d.%d.%d" % tuple(random.randrange(1, 255) for _ in range(3))
        with socket.socket() as sock:
            try:
                sock.bind((host, 9000))
            except OSError:
                continue
            return host


def run_check(folder, python=sys.executable, password=SQL_PASSWORD, encoding="utf-8"):
    env = dict(os.environ, GET_DATA_SQL_PASSWORD=password, PYTHONIOENCODING=encoding)
    done = subprocess.run([str(python), "-m", "get_data_check"], cwd=str(folder), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, encoding=encoding, timeout=120)
    return done.returncode, done.stdout, done.stderr


def installation(folder, sql_standin, historian_standin, exceptions=True, **settings):
    values = dict(sql=sql_standin.address, user=SQL_USER, vumo=historian_standin.vumo_ip,
                  clean=historian_standin.clean_ip)
    values.update(settings)
    (folder / "config.py").write_text(SITE_CONFIG.format(**values), encoding="utf-8")
    if exceptions:
        (folder / "exceptions.py").write_text(EXCEPTIONS, encoding="utf-8")
    return folder


CASES = [
    ("every server up", {}, 0, "\u2713 SQL Server at '{sql}' as 'sa': alert.model_cfg holds 2 models"),
    ("every server up", {}, 0, "\u2713 vumo server at '{vumo}': the live value of "),
    ("every server up", {}, 0, "\u2713 cleaning service at '{clean}': 10 cleaned samples of "),
    ("SQL Server down", {"sql": "{down}"}, 1,
     "\u2717 SQL Server at '{down}' as 'sa': OperationalError: DB-Lib error message 20009, severity 9: Unable to "
     "connect"),
    ("SQL Server down", {"sql": "{down}"}, 1, "no SQL Server answered at '{down}': check _SQL_IP (host:port)"),
    ("vumo server down", {"vumo": "{no_vumo}"}, 1,
     "\u2717 vumo server at '{no_vumo}', the live value of "),
    ("vumo server down", {"vumo": "{no_vumo}"}, 1, "no answer within 13 s: check _VUMO_IP"),
    ("cleaning service down", {"clean": "{down}"}, 1, "\u2717 cleaning service at '{down}', cleaned samples of "),
    ("cleaning service down", {"clean": "{down}"}, 1, "no answer within 13 s: check _CLEAN_IP"),
    ("a wrong password", {"password": "not-the-password"}, 1,
     "SQL Server refused the login 'sa': check _SQL_USER, and the password in GET_DATA_SQL_PASSWORD"),
    ("a scheme in _CLEAN_IP", {"clean": "http://{clean}"}, 1,
     "\u2717 get_clean_data_from_vumo: config._CLEAN_IP is 'http://{clean}', with a scheme; it holds the cleaning "
     "service's host[:port] without one, as _CLEAN_IP = '{clean}'"),
    ("a scheme in _CLEAN_IP", {"clean": "http://{clean}"}, 1,
     "\u2717 cleaning service at 'http://{clean}': not tried, as _CLEAN_IP above is not yet an address to use"),
    ("a port in _VUMO_IP", {"vumo": "{vumo}:9000"}, 1,
     "\u2717 get_now_data: config._VUMO_IP is '{vumo}:9000', with a port; it holds the vumo server's host alone, "
     "as _VUMO_IP = '{vumo}'"),
    ("the template's example host", {"vumo": "vumo.plant.invalid"}, 1,
     "\u2717 _VUMO_IP is 'vumo.plant.invalid', the template's example: put the plant's own into config.py"),
    ("the template's example host", {"sql": "sqlserver.plant.invalid:1433"}, 1,
     "\u2717 SQL Server: not tried, as _SQL_IP above is not yet an address to use"),
    ("an empty password", {"password": ""}, 1,
     "\u2717 _SQL_PWD is empty or not a text: set GET_DATA_SQL_PASSWORD for the account that runs the scripts"),
    ("a missing exceptions", {"exceptions": False}, 1,
     "\u2717 exceptions: not found. import get_data: 'exceptions' is a sibling module of the installation, not a "
     "package to install; it holds the exception class CleanError."),
]


@pytest.mark.parametrize("case, change, status, line", CASES, ids=["%s: %s" % (c[0], c[3][:20]) for c in CASES])
def test_the_check_says_what_is_wrong_and_what_to_do(tmp_path, sql_standin, historian_standin, case, change, status,
                                                      line):
    names = dict(sql=sql_standin.address, vumo=historian_standin.vumo_ip, clean=historian_standin.clean_ip,
                 down=nobody_listening(), no_vumo=no_vumo_server())
    change = dict(change)
    password = change.pop("password", SQL_PASSWORD)
    change = {key: value.format(**names) if isinstance(value, str) else value for key, value in change.items()}
    folder = installation(tmp_path, sql_standin, historian_standin, **change)
    code, out, err = run_check(folder, password=password)
    assert (code, err) == (status, ""), out + err
    assert line.format(**names) in out, out
    assert SQL_PASSWORD not in out and (not password or password not in out)
    if status == 0:
        assert out.endswith("get_data is ready: every step passed.\n"), out
        assert all(printed.startswith("\u2713 ") for printed in out.splitlines()[:-1]), out
    else:
        assert "\u2717 " in out and "failed" in out.splitlines()[-1], out


def test_an_output_that_cannot_show_the_marks_gets_plain_ones(tmp_path, sql_standin, historian_standin):
    """A Chinese Windows console's code page, as the output of CPython 3.6
    has it when it goes to a file: no check mark, but the points' names."""
    folder = installation(tmp_path, sql_standin, historian_standin)
    code, out, err = run_check(folder, encoding="gbk")
    assert (code, err) == (0, ""), out + err
    assert all(line.startswith("ok ") for line in out.splitlines()[:-1]), out
    assert "the live value of 1#机组." in out, out
