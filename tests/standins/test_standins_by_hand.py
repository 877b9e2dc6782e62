"""The stand-ins started by hand (`python -m standins`, `make standins`):
addresses given on the command line, a data folder kept between starts,
and the documented steps that run a script of one's own against them."""

import contextlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys

import pymssql
import pytest
import requests

from standins.loopback import random_loopback_host
from standins.sqlserver import load_models
from tests.support.standins import SQL_PASSWORD, SQL_USER
from tests.support.tree import ROOT

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="signals a process group")

SEEDED = {m["model_id"]: m["model_info"] for m in load_models()}


def free_address():
    """A random loopback host and a port PORT such that PORT and PORT+1 are
    free on it (the cleaning service's and the SQL Server stand-in's)."""
    while True:
        host = random_loopback_host()
        with socket.socket() as first, socket.socket() as second:
            first.bind((host, 0))
            port = first.getsockname()[1]
            try:
                second.bind((host, port + 1))
            except OSError:
                continue
        return host, port


@contextlib.contextmanager
def serving(command, cwd, env, shell=False):
    """Starts the stand-ins as a terminal would, in a process group of their
    own, and yields what they printed up to the end of the config text; at
    the end Ctrl-C (SIGINT to the group) stops them, which must end them
    cleanly."""
    process = subprocess.Popen(command, cwd=str(cwd), env=env, shell=shell, start_new_session=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        printed = []
        while not printed or not printed[-1].startswith("_HTTP_TIMEOUT"):
            line = process.stdout.readline()
            if not line:
                process.wait(30)
                pytest.fail("the stand-ins ended early:\n%s%s" % ("".join(printed), process.stderr.read()))
            printed.append(line)
        yield "".join(printed)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=60)
    assert process.returncode == 0, out + err
    assert "Traceback" not in err, err


def standins_env(**more):
    env = dict(os.environ, GET_DATA_SQL_PASSWORD=SQL_PASSWORD, **more)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))
    return env


def setting(printed, name):
    return re.search(r"^%s = '([^']*)'$" % name, printed, re.M).group(1)


def model_ids(sql_address):
    conn = pymssql.connect(host=sql_address, user=SQL_USER, password=SQL_PASSWORD, database="alert",
                           charset="utf8")
    try:
        cursor = conn.cursor()
        cursor.execute("SELECT model_id FROM model_cfg ORDER BY model_id")
        return [row[0] for row in cursor.fetchall()]
    finally:
        conn.close()


def test_given_address_and_data_folder_hold_from_one_start_to_the_next(tmp_path):
    host, port = free_address()
    data = tmp_path / "databases"
    command = [sys.executable, "-m", "standins", "--host", host, "--port", str(port), "--data", str(data)]

    with serving(command, ROOT, standins_env()) as first:
        assert (setting(first, "_VUMO_IP"), setting(first, "_CLEAN_IP"), setting(first, "_SQL_IP")) == (
            host, "%s:%d" % (host, port), "%s:%d" % (host, port + 1))
        live = requests.get("http://%s:9000/vumowebapi/vumonow/getfloatvaluebatch" % host,
                            params={"itemNames": "1#机组.负荷"}, timeout=30)
        assert [row["ItemName"] for row in live.json()] == ["1#机组.负荷"]
        # The cleaning service, not a vumo server, is on PORT.
        assert requests.get("http://%s:%d/vumowebapi/vumonow/getfloatvaluebatch" % (host, port),
                            params={"itemNames": "x"}, timeout=30).status_code == 404
        assert model_ids("%s:%d" % (host, port + 1)) == sorted(SEEDED)
        conn = pymssql.connect(host="%s:%d" % (host, port + 1), user=SQL_USER, password=SQL_PASSWORD,
                               database="alert", charset="utf8")
        conn.cursor().execute("INSERT INTO model_cfg (model_id, model_info) VALUES (7001, N'{}'); "
                              "UPDATE model_cfg SET model_info = N'{}' WHERE model_id = 1922")
        conn.commit()
        conn.close()

    assert any(data.iterdir())
    with serving(command, ROOT, standins_env()) as second:
        assert second == first
        # A row of one's own stays; the seeded models are seeded afresh.
        assert model_ids(setting(second, "_SQL_IP")) == sorted(SEEDED.keys() | {7001})
        conn = pymssql.connect(host=setting(second, "_SQL_IP"), user=SQL_USER, password=SQL_PASSWORD,
                               database="alert", charset="utf8")
        cursor = conn.cursor()
        cursor.execute("SELECT model_info FROM model_cfg WHERE model_id = 1922")
        assert cursor.fetchall() != [("{}",)]
        conn.close()


def test_an_address_held_by_another_server_is_refused_in_one_line(tmp_path):
    host, port = free_address()
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((host, port + 1))
        holder.listen(1)
        done = subprocess.run([sys.executable, "-m", "standins", "--host", host, "--port", str(port)],
                              cwd=str(ROOT), env=standins_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=120)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        "python -m standins: cannot listen on %s (ports 9000, %d and %d): Address already in use"
        % (host, port, port + 1)]
    # The servers that had started are stopped again: the address is free.
    with socket.socket() as again:
        again.bind((host, 9000))


# ---------------------------------------------------------------------------
# "A script of your own against the stand-ins" in docs/development.md
# ---------------------------------------------------------------------------

DEVELOPMENT = ROOT / "docs" / "development.md"
SECTION = "### A script of your own against the stand-ins"
BLOCK = re.compile(r"^( *)```(\w+)\n(.*?)^\1```$", re.M | re.S)
DOC_HOST, DOC_PORT = "127.0.0.9", 9100


def documented_section():
    text = DEVELOPMENT.read_text(encoding="utf-8")
    section = text[text.index(SECTION):]
    return section[:section.find("\n## ")] if "\n## " in section else section


def documented_steps():
    """The fenced blocks of the section, in order: (kind, text)."""
    section = documented_section()
    steps = []
    for block in BLOCK.finditer(section):
        indent = len(block.group(1))
        lines = [line[indent:] if line.strip() else line.lstrip(" ") for line in block.group(3).splitlines(True)]
        steps.append((block.group(2), "".join(lines)))
    return steps


def scratch_checkout(folder):
    """What the steps use of a checkout: examples/, standins/, and a
    .venv/bin/python that is the interpreter under test."""
    ignore = shutil.ignore_patterns("__pycache__")
    shutil.copytree(str(ROOT / "examples"), str(folder / "examples"), ignore=ignore)
    shutil.copytree(str(ROOT / "standins"), str(folder / "standins"), ignore=ignore)
    python = folder / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text('#!/bin/sh\nexec %s "$@"\n' % shlex.quote(sys.executable))
    python.chmod(0o755)


def test_the_documented_steps_run_a_script_of_ones_own_against_stable_addresses(tmp_path):
    host, port = free_address()

    def here(text):
        """The steps on the test's own address: many runs share the machine."""
        text = text.replace("%s:%d" % (DOC_HOST, DOC_PORT + 1), "%s:%d" % (host, port + 1))
        return text.replace(DOC_HOST, host).replace("--port %d" % DOC_PORT, "--port %d" % port).replace(
            "%s:%d" % (host, DOC_PORT), "%s:%d" % (host, port))

    steps = [(kind, here(text)) for kind, text in documented_steps()]
    kinds = [kind for kind, _ in steps]
    assert kinds == ["sh", "sh", "python", "python", "sh", "text"], kinds
    (_, copy), (_, start), (_, config), (_, script), (_, run), (_, shown) = steps
    assert "-m standins" in start and "python" not in copy + config.splitlines()[0]
    scratch_checkout(tmp_path)
    env = {name: value for name, value in os.environ.items() if name != "GET_DATA_SQL_PASSWORD"}
    env["PYTHONIOENCODING"] = "utf-8"

    def shell(text):
        done = subprocess.run(["bash", "-e", "-c", text], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, encoding="utf-8", timeout=300)
        assert done.returncode == 0, text + done.stdout + done.stderr
        return done.stdout

    def write(block):
        first, rest = block.split("\n", 1)
        path = tmp_path / re.fullmatch(r"# (\S+)", first).group(1)
        path.write_text(rest, encoding="utf-8")
        return rest

    shell(copy)
    with serving(["bash", "-e", "-c", start], tmp_path, env) as printed:
        assert printed.split("# config.py\n", 1)[1] == write(config)
        write(script)
        assert shell(run) == shown
        # The example scripts named there run in the same folder.
        others = re.findall(r"`(\.\./\.venv/bin/python \w+\.py[^`]*)`", documented_section())
        assert others
        for command in others:
            assert shell(run.rstrip("\n").rsplit("\n", 1)[0] + "\n" + command + "\n")
    # The same start again: the config written once still serves.
    with serving(["bash", "-e", "-c", start], tmp_path, env):
        assert shell(run) == shown
    assert any((tmp_path / "build" / "standins").iterdir())


def test_make_standins_installs_the_module_into_the_interpreter_it_leaves():
    make = shutil.which("make")
    if make is None:
        pytest.skip("no make")
    # As if pyproject.toml had changed: what make would do, not done. make
    # itself is not under test: the sanitizer run's preloaded runtime stays
    # out of it (it reports make's own string reads).
    env = {name: value for name, value in os.environ.items()
           if name not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "LD_PRELOAD")}
    done = subprocess.run([make, "-n", "-W", "pyproject.toml", "standins", "ARGS=--port 1"], cwd=str(ROOT), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    install = next(i for i, line in enumerate(lines) if re.search(r"/python -m pip install .*get_data-\*\.whl", line))
    assert lines[-1] == ".venv/bin/python -m standins --port 1" and install < len(lines) - 1
