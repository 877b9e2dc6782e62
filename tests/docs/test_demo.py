"""The demo (demo/run.py) and the example scripts it runs, against stand-ins
of their own: what the report says of the stored limits, the record's k, the
training periods and an outage in the history, and Ctrl-C."""

import os
import re
import runpy
import shutil
import signal
import socket
import subprocess
import sys
import time
import types
import urllib.parse

import pytest

from standins.plant import PASSWORD_VARIABLE, Plant
from standins.sqlserver import load_models
from tests.support.standins import SQL_PASSWORD
from tests.support.tree import ROOT

EXAMPLES = ROOT / "examples"
SEEDED = {m["model_id"]: m["model_info"] for m in load_models()}


@pytest.fixture(scope="module")
def demo_plant(tmp_path_factory):
    """Stand-ins of their own: a script below stores a model."""
    with Plant(str(tmp_path_factory.mktemp("demo-sql")), SQL_PASSWORD) as plant:
        yield plant


@pytest.fixture(scope="module")
def site(demo_plant, tmp_path_factory):
    """A copy of the example scripts with a config module for the stand-ins,
    as the demo lays them out."""
    folder = tmp_path_factory.mktemp("site")
    for script in EXAMPLES.glob("*.py"):
        if script.name != "config.py":
            shutil.copy(str(script), str(folder))
    (folder / "config.py").write_text(demo_plant.config_text(), encoding="utf-8")
    return folder


def run_example(site, script, *args):
    env = dict(os.environ, PYTHONIOENCODING="utf-8", MPLBACKEND="Agg")
    env[PASSWORD_VARIABLE] = SQL_PASSWORD
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, str(site / script)] + [str(a) for a in args], cwd=str(site), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          encoding="utf-8", timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def load_limits():
    """The examples' own limit table, as a namespace of its names."""
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / "_limits.py")))


@pytest.mark.parametrize("model_id", sorted(SEEDED))
def test_the_examples_say_of_each_stored_limit_what_the_module_does_with_it(gd, config, demo_plant, model_id):
    config._VUMO_IP, config._CLEAN_IP = demo_plant.historian.vumo_ip, demo_plant.historian.clean_ip
    gd._sql_ip, gd._sql_pwd, gd._sql_user = demo_plant.sql.address, SQL_PASSWORD, demo_plant.user
    points = SEEDED[model_id]["pointInfo"]
    demo_plant.historian.clear_requests()

    gd.get_clean_data_from_vumo_condition(model_id)

    target = demo_plant.historian.requests_seen[-1].decode("ascii")
    constraint = urllib.parse.parse_qs(target.split("?", 1)[1])["Constraint"][0]
    bounded = {p["PointId"] for p in points if "[%s]>" % p["PointId"] in constraint}
    limits = load_limits()
    assert bounded == {p["PointId"] for p in points if limits.limit_check(p)[0]}
    # Each seeded model has limits that the check applies and limits, with
    # the point's limit on, that it skips.
    skipped = limits.skipped(points)
    assert bounded and skipped and not bounded & {points[i]["PointId"] for i in skipped}


def report_rows(report, heading):
    """The rows of the table printed under a heading line."""
    lines = report.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading)) + 3
    rows = []
    for line in lines[start:]:
        if not line.startswith("  ") or line.startswith("   "):
            break
        rows.append(re.split(r"\s{2,}", line.strip()))
    return rows


def load_range(report):
    """The lowest and highest load of the cleaned data, as the report prints them."""
    (row,) = [row for row in report_rows(report, "Per-point ranges") if row[1] == "机组负荷"]
    return float(row[3]), float(row[5])


@pytest.mark.long
def test_the_training_report_names_skipped_limits_uses_k_and_counts_the_periods(site):
    report = run_example(site, "training_data.py", 1922)
    points = report_rows(report, "Points and the stored limits")
    assert [(row[0], row[-1]) for row in points] == [
        ("P1", "yes"), ("P2", "no: not whole numbers"), ("P3", "yes"), ("P4", "no: limit off"),
        ("P5", "yes"), ("P6", "no: limit off")]
    skipped = re.findall(r"^Stored limits skipped: (P\d) .* (\S+ \.\. \S+) \(not whole numbers\)", report, re.M)
    assert skipped == [("P2", "10.5 .. 17")]
    outside = re.search(r"leaves P2 unlimited: (\d+) of the (\d+) cleaned samples lie outside them", report)
    assert outside and 0 < int(outside.group(1)) < int(outside.group(2))

    periods = report_rows(report, "Training periods")
    kept = [int(row[2]) for row in periods]
    after = int(re.search(r"^Samples before cleaning: \d+, after: (\d+)", report, re.M).group(1))
    assert len(kept) == len(SEEDED[1922]["trainTime"]) and sum(kept) == after == int(outside.group(2))
    assert [int(row[3]) for row in periods] == [1 + sum(kept[:i]) for i in range(len(kept))]

    k = SEEDED[1922]["para"]["Model_info"]["k"]
    assert "k = %d (the record's para.Model_info k)" % k in report
    axes = report_rows(report, "Leading principal axes")
    assert axes and all(len(row) == 2 + k for row in axes)

    # Model 1923, as the demo stores it, has whole-number limits only, and
    # the source's condition: low load stays out of its training data, while
    # its limits leave the whole load range of normal operation in.
    registered = run_example(site, "register_model.py", 1922, 1923)
    condition = re.search(r"^Alarm condition: (.*)$", registered, re.M).group(1)
    assert condition.startswith(SEEDED[1922]["alarmmodelset"]["alarmcondition"])
    source_load = load_range(report)
    report = run_example(site, "training_data.py", 1923)
    assert "Every stored limit of a point whose limit is on is applied." in report
    assert "Stored limits skipped" not in report
    low, high = load_range(report)
    assert 200 <= low and high == source_load[1]
    kept_1923 = int(re.search(r"^Samples before cleaning: \d+, after: (\d+)", report, re.M).group(1))
    assert kept_1923 >= 0.95 * after


@pytest.mark.long
def test_the_plot_is_drawn(site, tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "training.png"
    run_example(site, "training_data.py", 1922, "--plot", png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("model_id, outage", [(1922, True), (2048, False)])
def test_the_history_excerpt_says_where_the_unit_is_stopped(site, model_id, outage):
    report = run_example(site, "plant_values.py", model_id)
    note = re.search(r"^(\d+) of these (\d+) samples, those where 运行状态 reads 0, are an outage", report, re.M)
    if not outage:
        assert note is None and "outage" not in report
        return
    # The first hour of model 1922's first training period falls in an outage.
    assert note and (note.group(1), note.group(2)) == ("12", "24")
    assert re.search(r"^  主汽温度: about 3\d\d ℃ \(5\d\d ℃ in service\)$", report, re.M)
    assert re.search(r"^  机组负荷: about 0 MW \(\d+ MW in service\)$", report, re.M)
    condition = SEEDED[model_id]["alarmmodelset"]["alarmcondition"]
    assert "The model's alarm condition, %s, leaves such samples out of its training data." % condition in report


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


@pytest.mark.long
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_ctrl_c_during_a_step_stops_the_servers_and_ends_in_one_line(tmp_path):
    # Started with SIGINT ignored, as a parent may leave it: the demo sets
    # its own handler.
    ignoring = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")
    demo = subprocess.Popen([sys.executable, "-c", ignoring, str(ROOT / "demo" / "run.py"), "--out", str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            encoding="utf-8", env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    try:
        printed = []
        while not printed or not printed[-1].startswith("running "):
            line = demo.stdout.readline()
            assert line, "the demo ended before its first step:\n" + "".join(printed) + demo.stderr.read()
            printed.append(line)
        # The step's script, held still, so that the interrupt comes while
        # the step runs.
        deadline = time.monotonic() + 120
        while not children(demo.pid):
            assert demo.poll() is None and time.monotonic() < deadline, "no step was started"
            time.sleep(0.01)
        for child in children(demo.pid):
            os.kill(child, signal.SIGSTOP)
        os.kill(demo.pid, signal.SIGINT)
        out, err = demo.communicate(timeout=120)
    finally:
        if demo.poll() is None:
            for child in children(demo.pid):
                os.kill(child, signal.SIGKILL)
            demo.kill()
            demo.communicate()
    out = "".join(printed) + out
    # A command shown as one, "$ ...", would have to work as printed.
    assert not re.search(r"^\$ ", out, re.M), out
    assert (demo.returncode, err) == (
        130, "Interrupted: the stand-in servers are stopped and the temporary files removed.\n"), out
    site = re.search(r"^config module for the scripts: +(\S+)config\.py$", out, re.M).group(1)
    assert not os.path.exists(os.path.dirname(site.rstrip(os.sep)))
    vumo = re.search(r"^vumo server \(live values and history\): +(\S+):9000$", out, re.M).group(1)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((vumo, 9000), timeout=30).close()


@pytest.mark.parametrize("script, args", [("training_data.py", ["1922"]), ("show_model.py", ["1922"]),
                                          ("plant_values.py", ["1922"]), ("register_model.py", ["1922", "1923"])])
@pytest.mark.parametrize("where", ["examples", "."])
def test_an_example_run_in_place_ends_at_once_saying_to_use_the_standins_config(script, args, where):
    """examples/config.py names hosts in .invalid: run from the clone, a
    script reaches for no server and says where servers that answer are."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    path = os.path.relpath(str(EXAMPLES / script), str(ROOT / where))
    done = subprocess.run([sys.executable, path] + args, cwd=str(ROOT / where), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, encoding="utf-8", timeout=60)
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    assert "name example hosts (sqlserver.plant.invalid:1433, vumo.plant.invalid, cleaning.plant.invalid:8080)" \
        in done.stderr, done.stderr
    assert "use the stand-ins' config" in done.stderr and "make standins" in done.stderr, done.stderr
