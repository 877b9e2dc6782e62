"""The module inside a long-lived script: no growth and no stray references
however often a function runs, on its success path and on every error path;
no crash and no crossed results when many threads call it at once; the
right exception for every network and database fault; bounded waits once a
time-out is configured; and no password in anything it raises."""

import collections
import gc
import json
import re
import socket
import sys
import tempfile
import threading
import traceback
import tracemalloc
import types

import numpy as np
import pymssql
import pymssql._mssql
import pytest
import requests

from exceptions import CleanError  # the installation's, as the module imported it
from standins.historian import HistorianStandIn
from standins.signals import format_time, parse_time
from standins.sqlserver import SqlServerStandIn
from tests.support.http import LENGTH_CHECKED
from tests.support.standins import plant_process

NOW_MS = parse_time("2026-11-01 06:00:00")
HOUR = "2026-11-01 00:00:00,2026-11-01 01:00:00"
PERIODS = [{"StartingTime": "2026-11-01 00:00:00", "TerminalTime": "2026-11-01 01:00:00"}]
SERVER_PASSWORD = "Sv-pw-7Q2xK9!"


# -- replies, records and fakes -------------------------------------------------

LIVE = '[{"ItemName": "A", "Value": 1.5, "Time": 0, "Quality": 192}]'
ROWS = '"[[\\"t0\\", 1.5, 192], [\\"t1\\", 2.5, 192]]"'.replace('\\"', '"')
CLEANED = '{"ClearData": [[1, 2, 3], [4, 5, 6]], "BeforeCleanSamNum": 4, "AfterCleanSamNum": 3}'

RECORD = {
    "sampling": 300,
    "trainTime": [{"st": "2026-11-01 00:00:00", "et": "2026-11-01 01:00:00"}],
    "pointInfo": [
        {"PointId": "A", "dead": True, "limit": True, "Lower": 0, "Upper": 10, "Description": "Flow"},
        {"PointId": "B", "dead": False, "limit": False, "Description": "Level"},
    ],
    "alarmmodelset": {"alarmcondition": "[B]=1"},
    "para": {"Model_info": {"k": 2}},
}


def info_record(points="A,B", dead="1,0", limit="1,0", uplow="0,10;", time=HOUR, conditon="[B]=1", **train):
    train_data = dict(time=time, points=points, dead=dead, limit=limit, uplow=uplow, **train)
    return {"Train_Data": train_data, "conditon": conditon}


class NotAnError:
    """A CleanError that makes no exception. The test's own class, not a
    builtin such as str: any thread of the process (pytest-xdist's own
    among them) may hold a reference to str for a moment, so its count
    moves, while an instance of this class kept by mistake shows in its
    count."""

    def __init__(self, text):
        self.text = text


class FakeRequests:
    """requests.get answering each endpoint with its canned body, or one
    body for all, or raising a new `error`; with `record`, it keeps (args, kwargs) of
    every call."""

    def __init__(self, body=None, error=None, record=False):
        self.body = body
        self.error = error
        self.calls = [] if record else None

    def get(self, url, **kwargs):
        if self.calls is not None:
            self.calls.append(((url,), kwargs))
        if self.error is not None:
            raise self.error("down")
        if self.body is not None:
            return types.SimpleNamespace(text=self.body)
        for path, body in (("getfloatvaluebatch", LIVE), ("GetSamplingValueArrayFloat", ROWS),
                           ("GetCleaningData", CLEANED)):
            if path in url:
                return types.SimpleNamespace(text=body)
        raise AssertionError("unexpected URL " + url)


class DriverError(Exception):
    pass


class FakeDriver:
    """pymssql with one stored record; `fails` names the step that raises."""

    def __init__(self, rows=None, fails=None):
        self.rows = [(json.dumps(RECORD),)] if rows is None else rows
        self.fails = fails

    def _step(self, name, result=None):
        if self.fails == name:
            raise DriverError(name + " failed")
        return result

    def connect(self, **kwargs):
        return self._step("connect", types.SimpleNamespace(cursor=self.cursor, commit=lambda: self._step("commit")))

    def cursor(self):
        return types.SimpleNamespace(execute=lambda *args: self._step("execute"),
                                     fetchall=lambda: self._step("fetchall", list(self.rows)))


def without(obj, name):
    """A copy of a mapping or a module-like namespace without `name`."""
    if isinstance(obj, dict):
        return {k: v for k, v in obj.items() if k != name}
    copy = types.SimpleNamespace(**vars(obj))
    delattr(copy, name)
    return copy


# -- every function on every path -----------------------------------------------
# Each case: the call, what it binds into the namespace first, and what it
# raises (None: it returns).

def record_rows(**changes):
    record = dict(RECORD, **changes)
    return [(json.dumps({k: v for k, v in record.items() if v is not None}),)]


X = np.random.default_rng(7).normal(size=(20, 3))
X[:, 2] += 2 * X[:, 0]
X_NAN = X.copy()
X_NAN[3, 1] = np.nan

PATHS = [
    # is_number
    ("is_number ok", lambda gd: gd.is_number(["10", "-5"]), {}, None),
    ("is_number rejects", lambda gd: gd.is_number(["1.5", object()]), {}, None),
    ("is_number not iterable", lambda gd: gd.is_number(None), {}, TypeError),
    ("is_number not a text", lambda gd: gd.is_number([5]), {}, AttributeError),
    # clean_clean_data
    ("info ok", lambda gd: gd.clean_clean_data(info_record()), {}, None),
    ("info ok interval", lambda gd: gd.clean_clean_data(info_record(interval=10000), True), {}, None),
    ("info key missing", lambda gd: gd.clean_clean_data({"Train_Data": {}, "conditon": ""}), {}, KeyError),
    ("info not a text", lambda gd: gd.clean_clean_data(info_record(time=5)), {}, AttributeError),
    ("info flags short", lambda gd: gd.clean_clean_data(info_record(dead="1")), {}, IndexError),
    ("info reply not json", lambda gd: gd.clean_clean_data(info_record()),
     {"requests": FakeRequests("<html>")}, json.JSONDecodeError),
    ("info reply no counts", lambda gd: gd.clean_clean_data(info_record()),
     {"requests": FakeRequests('{"ClearData": [[1]]}')}, KeyError),
    ("info connection", lambda gd: gd.clean_clean_data(info_record()),
     {"requests": FakeRequests(error=requests.ConnectionError)}, requests.ConnectionError),
    # get_model_info
    ("model ok record", lambda gd: gd.get_model_info(1922, model=True), {}, None),
    ("model ok member", lambda gd: gd.get_model_info("1922"), {}, None),
    ("model no row", lambda gd: gd.get_model_info(7), {"pymssql": FakeDriver(rows=[])}, IndexError),
    ("model no para", lambda gd: gd.get_model_info(7), {"pymssql": FakeDriver(record_rows(para=None))}, KeyError),
    ("model not json", lambda gd: gd.get_model_info(7), {"pymssql": FakeDriver([("{",)])}, json.JSONDecodeError),
    ("model connect", lambda gd: gd.get_model_info(7), {"pymssql": FakeDriver(fails="connect")}, DriverError),
    ("model no password", lambda gd: gd.get_model_info(7), {"_sql_pwd": None}, NameError),
    # get_history_value
    ("history ok", lambda gd: gd.get_history_value("A,B", HOUR + ";" + HOUR, 300000), {}, None),
    ("history not a text", lambda gd: gd.get_history_value(5, HOUR, 1), {}, AttributeError),
    ("history no comma", lambda gd: gd.get_history_value("A", "x", 1), {}, IndexError),
    ("history a list of names", lambda gd: gd.get_history_value(["A"], HOUR, 1), {}, AttributeError),
    ("history address with a port", lambda gd: gd.get_history_value("A", HOUR, 1),
     {"requests": FakeRequests(error=requests.ConnectionError), "config": "_VUMO_IP=h:9000"}, requests.ConnectionError),
    ("history not json", lambda gd: gd.get_history_value("A", HOUR, 1), {"requests": FakeRequests("-")},
     json.JSONDecodeError),
    ("history bad rows", lambda gd: gd.get_history_value("A", HOUR, 1), {"requests": FakeRequests("[1]")},
     TypeError),
    ("history connection", lambda gd: gd.get_history_value("A", HOUR, 1),
     {"requests": FakeRequests(error=requests.ConnectionError)}, requests.ConnectionError),
    # get_data_from_database and update_data
    ("query ok", lambda gd: gd.get_data_from_database("alert", "SELECT 1"), {}, None),
    ("query execute", lambda gd: gd.get_data_from_database("alert", "SELECT 1"),
     {"pymssql": FakeDriver(fails="execute")}, DriverError),
    ("query connect", lambda gd: gd.get_data_from_database("alert", "SELECT 1"),
     {"pymssql": FakeDriver(fails="connect")}, DriverError),
    ("update ok", lambda gd: gd.update_data("alert", "DELETE FROM t"), {}, None),
    ("update execute", lambda gd: gd.update_data("alert", "DELETE FROM t"),
     {"pymssql": FakeDriver(fails="execute")}, DriverError),
    ("update commit", lambda gd: gd.update_data("alert", "DELETE FROM t"),
     {"pymssql": FakeDriver(fails="commit")}, DriverError),
    ("update no address", lambda gd: gd.update_data("alert", "DELETE FROM t"),
     {"config": "-_SQL_IP"}, AttributeError),
    # get_now_data
    ("now ok", lambda gd: gd.get_now_data("A,B"), {}, None),
    ("now not json", lambda gd: gd.get_now_data("A"), {"requests": FakeRequests("")}, json.JSONDecodeError),
    ("now no address", lambda gd: gd.get_now_data("A"), {"config": "-_VUMO_IP"}, AttributeError),
    ("now connection", lambda gd: gd.get_now_data(["A"]),
     {"requests": FakeRequests(error=requests.ConnectionError)}, requests.ConnectionError),
    ("now no json", lambda gd: gd.get_now_data("A"), {"json": None}, NameError),
    # get_clean_data_from_vumo
    ("clean ok", lambda gd: gd.get_clean_data_from_vumo([{"ItemName": "A"}], PERIODS, "1==1", 300000), {}, None),
    ("clean not json", lambda gd: gd.get_clean_data_from_vumo("I", "T", "C", 1), {"requests": FakeRequests("<p>")},
     CleanError),
    ("clean no data", lambda gd: gd.get_clean_data_from_vumo("I", "T", "C", 1), {"requests": FakeRequests("{}")},
     KeyError),
    ("clean array reply", lambda gd: gd.get_clean_data_from_vumo("I", "T", "C", 1),
     {"requests": FakeRequests("[1]")}, TypeError),
    ("clean error not a class", lambda gd: gd.get_clean_data_from_vumo("I", "T", "C", 1),
     {"requests": FakeRequests("<p>"), "CleanError": NotAnError}, TypeError),
    ("clean connection", lambda gd: gd.get_clean_data_from_vumo("I", "T", "C", 1),
     {"requests": FakeRequests(error=requests.ConnectionError)}, requests.ConnectionError),
    ("clean address with a scheme", lambda gd: gd.get_clean_data_from_vumo("I", "T", "C", 1),
     {"requests": FakeRequests(error=requests.ConnectionError), "config": "_CLEAN_IP=http://h:1"},
     requests.ConnectionError),
    # get_clean_data_from_vumo_condition
    ("model fetch ok", lambda gd: gd.get_clean_data_from_vumo_condition(1922), {}, None),
    ("model fetch given", lambda gd: gd.get_clean_data_from_vumo_condition(
        1922, "a,b;c,d", ["true", "false"], "0,10;5,20", " and (x==1)", 1000, ["Level"]), {}, None),
    ("model fetch by id", lambda gd: gd.get_clean_data_from_vumo_condition(1922, points_id={"A"}), {}, None),
    ("model fetch no points", lambda gd: gd.get_clean_data_from_vumo_condition(1),
     {"pymssql": FakeDriver(record_rows(pointInfo=None))}, KeyError),
    ("model fetch empty periods", lambda gd: gd.get_clean_data_from_vumo_condition(1, sampling_times=""), {},
     IndexError),
    ("model fetch limits short", lambda gd: gd.get_clean_data_from_vumo_condition(1, limits="0,10"), {},
     AttributeError),
    ("model fetch not a container", lambda gd: gd.get_clean_data_from_vumo_condition(1, points_description=5), {},
     TypeError),
    ("model fetch not json", lambda gd: gd.get_clean_data_from_vumo_condition(1), {"requests": FakeRequests("")},
     CleanError),
    ("model fetch lookup fails", lambda gd: gd.get_clean_data_from_vumo_condition(1),
     {"pymssql": FakeDriver(fails="execute")}, DriverError),
    # get_k_vector
    ("axes ok", lambda gd: gd.get_k_vector(X, 2), {}, None),
    ("axes one-dimensional", lambda gd: gd.get_k_vector(X[0], 1), {}, ValueError),
    ("axes not finite", lambda gd: gd.get_k_vector(X_NAN, 1), {}, np.linalg.LinAlgError),
    ("axes k not an index", lambda gd: gd.get_k_vector(X, "2"), {}, TypeError),
]


def bind(gd, config, names):
    """The fakes every case starts from, then the case's own bindings; a
    value None removes the name, "-NAME" on config removes that setting and
    "NAME=VALUE" sets it."""
    gd.requests = FakeRequests()
    gd.pymssql = FakeDriver()
    for name, value in names.items():
        if name == "config" and "=" in value:
            setattr(config, *value.split("=", 1))
        elif name == "config":
            delattr(config, value[1:])
        elif value is None:
            delattr(gd, name)
        else:
            setattr(gd, name, value)


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the type is what is compared
        return type(error)
    return None


CALLS = 300


def traced_growth(call, calls=CALLS):
    """What `calls` calls of a warmed-up `call` leave allocated, in bytes,
    from allocations made under this file's frames, with the largest holders.

    Tracing starts after a full collection, which also empties the
    interpreter's free lists, and no snapshot is taken between the calls."""
    for _ in range(40):
        call()
    gc.collect()
    tracemalloc.start(10)
    try:
        for _ in range(calls):
            call()
        gc.collect()
        snapshot = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    held = snapshot.filter_traces([tracemalloc.Filter(True, __file__, all_frames=True)]).statistics("traceback")
    return Growth(sum(stat.size for stat in held), sum(stat.count for stat in held),
                  ["%s\n%s" % (stat, "\n".join(stat.traceback.format())) for stat in held[:3]])


class Growth(collections.namedtuple("Growth", "size blocks holders")):
    def holds_nothing(self, calls=CALLS):
        """One object kept per call would hold calls * 16 bytes, in as many
        blocks, at least; numpy keeps a few hundred bytes of its own. Before
        3.11 the interpreter also keeps frames of functions for reuse, and a
        path through numpy that raises leaves a few dozen of them, some KiB,
        after any warm-up: there, far fewer blocks than calls are enough."""
        return self.size < 2048 or (sys.version_info < (3, 11) and self.blocks < calls // 4)

    def report(self):
        return "%d bytes in %d blocks, the largest:\n%s" % (self.size, self.blocks, "\n".join(self.holders))


def quiet(call):
    def run():
        try:
            call()
        except Exception:  # noqa: BLE001
            pass
    return run


@pytest.mark.versions
@pytest.mark.parametrize("call, names, raises", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS])
def test_repeated_calls_hold_nothing(gd, config, call, names, raises):
    bind(gd, config, names)
    assert outcome(lambda: call(gd)) is raises
    watched = [v for space in (gd, config) for k, v in vars(space).items()
               if not k.startswith("__") and v is not None and not isinstance(v, bool)]
    gc.collect()
    counts = [sys.getrefcount(v) for v in watched]

    growth = traced_growth(quiet(lambda: call(gd)))

    assert growth.holds_nothing(), growth.report()
    assert [sys.getrefcount(v) for v in watched] == counts


@pytest.mark.versions
@pytest.mark.parametrize("name, call", [
    ("arguments of a fetch", lambda gd, a: gd.get_clean_data_from_vumo_condition(*a)),
    ("arguments of a cleaning query", lambda gd, a: gd.clean_clean_data(*a)),
    ("arguments of a failing cleaning query", lambda gd, a: gd.get_clean_data_from_vumo(*a)),
    ("arguments of the axes", lambda gd, a: gd.get_k_vector(*a)),
])
def test_arguments_are_not_kept(gd, config, name, call):
    arguments = {
        "arguments of a fetch": [object(), "a,b;c,d", ["true", "false"], "0,10;5,20", "x" * 3, 10 ** 20,
                                 ["Level", "Flow"], None],
        "arguments of a cleaning query": [info_record(), 10 ** 20],
        "arguments of a failing cleaning query": [[{"ItemName": "A" * 3}], [1.5], "1==1" + "", 10 ** 20],
        "arguments of the axes": [X.copy(), 10 ** 20],
    }[name]
    bind(gd, config, {"requests": FakeRequests("<p>")} if "failing" in name else {})
    gd.get_model_info = lambda model_id, model: RECORD
    inner = [v for a in arguments if isinstance(a, (dict, list)) for v in (a.values() if isinstance(a, dict) else a)]
    watched = [v for v in arguments + inner if v is not None]
    counts = [sys.getrefcount(v) for v in watched]
    for _ in range(200):
        outcome(lambda: call(gd, arguments))
    assert [sys.getrefcount(v) for v in watched] == counts


@pytest.mark.versions
@pytest.mark.long
def test_repeated_real_requests_hold_nothing(gd, config, historian):
    config._VUMO_IP = historian.vumo_ip
    assert gd.get_now_data("A,B")[1]["ItemName"] == "B"
    growth = traced_growth(lambda: gd.get_now_data("A,B"), 150)
    if sys.version_info >= (3, 11):
        assert growth.holds_nothing(150), growth.report()
    else:
        # Before 3.11 the frames of requests and urllib3 that the interpreter
        # keeps for reuse come to a few dozen to a few hundred blocks when
        # other work shares the machine; a reference kept per call holds at
        # least a block per call.
        assert growth.blocks < 150, growth.report()


# -- the stand-ins ---------------------------------------------------------------

@pytest.fixture(scope="module")
def historian():
    standin = HistorianStandIn(now=lambda: NOW_MS).start()
    yield standin
    standin.stop()


@pytest.fixture
def standin(historian, config):
    historian.clear_fault()
    config._VUMO_IP = historian.vumo_ip
    config._CLEAN_IP = historian.clean_ip
    yield historian
    historian.clear_fault()


@pytest.fixture(scope="module")
def sql_server():
    data_dir = tempfile.mkdtemp(prefix="reliability-sql-")
    server = SqlServerStandIn(host=None, port=0, data_dir=data_dir, user="sa",
                              password=SERVER_PASSWORD, lock_timeout=30).start()
    server.seed()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def plant_apart(tmp_path_factory):
    """Both stand-ins in a process of their own, the live values at NOW_MS."""
    with plant_process(tmp_path_factory.mktemp("plant"), now=format_time(NOW_MS)) as settings:
        yield settings


@pytest.fixture
def apart(gd, config, plant_apart):
    """The module pointed at the stand-ins of plant_apart; the SQL Server
    stand-in's address as `address`, as direct() takes it."""
    for name in ("_SQL_IP", "_VUMO_IP", "_CLEAN_IP"):
        setattr(config, name, plant_apart[name])
    gd._sql_ip, gd._sql_pwd, gd._sql_user = plant_apart["_SQL_IP"], plant_apart["_SQL_PWD"], plant_apart["_SQL_USER"]
    return types.SimpleNamespace(address=plant_apart["_SQL_IP"], password=plant_apart["_SQL_PWD"])


@pytest.fixture
def store(gd, config, sql_server):
    gd._sql_ip = config._SQL_IP = sql_server.address
    gd._sql_pwd = SERVER_PASSWORD
    return sql_server


def direct(server, statement):
    """One statement on a connection of its own, committed; the rows if any."""
    conn = pymssql.connect(host=server.address, user="sa", password=getattr(server, "password", SERVER_PASSWORD),
                           database="alert", charset="utf8")
    try:
        cursor = conn.cursor()
        cursor.execute(statement)
        rows = cursor.fetchall() if cursor.description else None
        conn.commit()
        return rows
    finally:
        conn.close()


# -- threads ---------------------------------------------------------------------

THREADS = 16
ROUNDS = 12


def thread_inputs(t):
    a, b = "T%02d.流量" % t, "T%02d.LEVEL" % t
    record = {
        "sampling": 60 * (t + 1),
        "trainTime": [{"st": "2026-11-01 00:00:00", "et": "2026-11-01 02:00:00"}],
        "pointInfo": [
            {"PointId": a, "dead": True, "limit": True, "Lower": -1000, "Upper": 100000, "Description": "flow"},
            {"PointId": b, "dead": False, "limit": False, "Description": "level"},
        ],
        "alarmmodelset": {"alarmcondition": "[%s]>=0" % a},
        "para": {"Model_info": {"thread": t}},
    }
    info = {"Train_Data": {"time": HOUR, "points": a + "," + b, "dead": "0,1", "limit": "1,0",
                           "uplow": "-1000,100000;", "interval": 60000}, "conditon": "[%s]>=0" % b}
    return {
        "names": (a, b),
        "model_id": 9000 + t,
        "record": record,
        "info": info,
        "items": [{"ItemName": a, "ClearDeadZone": "false"}, {"ItemName": b, "ClearDeadZone": "true"}],
        "matrix": np.random.default_rng(t).normal(size=(30, 4)),
    }


def thread_calls(gd, t, inputs):
    """(name, call, check of its result) for one thread; `expected` holds
    what each call gave when it ran alone."""
    a, b = inputs["names"]
    model_id = inputs["model_id"]
    return [
        ("is_number", lambda: gd.is_number([str(t), "-%d" % t])),
        ("get_now_data", lambda: gd.get_now_data(a + "," + b)),
        ("get_history_value", lambda: gd.get_history_value(a + "," + b, HOUR, 60000 * (t + 1))),
        ("get_clean_data_from_vumo", lambda: gd.get_clean_data_from_vumo(inputs["items"], PERIODS, "1==1", 60000)),
        ("clean_clean_data", lambda: gd.clean_clean_data(inputs["info"], True)),
        ("get_model_info", lambda: gd.get_model_info(model_id)),
        ("get_clean_data_from_vumo_condition", lambda: gd.get_clean_data_from_vumo_condition(model_id,
                                                                                             points_id=[b])),
        ("get_data_from_database",
         lambda: gd.get_data_from_database("alert", "SELECT model_id FROM model_cfg WHERE model_id = %d" % model_id)),
        ("get_k_vector", lambda: gd.get_k_vector(inputs["matrix"], 2)),
    ]


def same(x, y):
    if isinstance(x, np.ndarray):
        return isinstance(y, np.ndarray) and x.shape == y.shape and np.allclose(x, y)
    if isinstance(x, tuple):
        return isinstance(y, tuple) and len(x) == len(y) and all(map(same, x, y))
    return x == y


@pytest.mark.long
def test_sixteen_threads_each_get_their_own_results(gd, apart):
    store = apart
    inputs = [thread_inputs(t) for t in range(THREADS)]
    direct(store, "CREATE TABLE thread_log (thread INT, round INT)")
    direct(store, "DELETE FROM model_cfg WHERE model_id >= 9000")
    for given in inputs:
        record = json.dumps(given["record"], ensure_ascii=False).replace("'", "''")
        direct(store, "INSERT INTO model_cfg (model_id, model_info) VALUES (%d, N'%s')" % (given["model_id"], record))
    calls = [thread_calls(gd, t, inputs[t]) for t in range(THREADS)]
    expected = [{name: call() for name, call in thread} for thread in calls]
    # What each thread asks for is its own: no two threads expect the same.
    for name in ("get_now_data", "get_history_value", "get_clean_data_from_vumo", "get_model_info"):
        assert not any(same(expected[0][name], e[name]) for e in expected[1:]), name
    assert expected[3]["get_model_info"] == {"thread": 3}

    start = threading.Barrier(THREADS)
    failures = []
    done = [0] * THREADS

    def work(t):
        start.wait()
        try:
            for r in range(ROUNDS):
                for name, call in calls[t]:
                    result = call()
                    if not same(expected[t][name], result):
                        failures.append((t, r, name, result))
                    done[t] += 1
                assert gd.update_data("alert", "INSERT INTO thread_log VALUES (%d, %d)" % (t, r)) is None
                done[t] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append((t, "raised", traceback.format_exc(), error))

    workers = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for worker in workers:
        worker.start()
    # A guard against a hang, not a measure of speed: the run takes seconds,
    # many minutes only under the sanitizers.
    for worker in workers:
        worker.join(900)
    assert not any(worker.is_alive() for worker in workers)
    assert failures == []
    assert sum(done) == THREADS * ROUNDS * (len(calls[0]) + 1)
    logged = direct(store, "SELECT thread, COUNT(*), MIN(round), MAX(round) FROM thread_log GROUP BY thread")
    assert sorted(logged) == [(t, ROUNDS, 0, ROUNDS - 1) for t in range(THREADS)]


# -- faults on the wire ------------------------------------------------------------

def fetch_record(model_id, model):
    return {
        "sampling": 300, "trainTime": [{"st": "2026-11-01 00:00:00", "et": "2026-11-01 01:00:00"}],
        "pointInfo": [{"PointId": "FIC_101.PV", "dead": False, "limit": False, "Description": "flow"}],
        "alarmmodelset": {"alarmcondition": "[FIC_101.PV]>=0"},
    }


HTTP_FUNCTIONS = {
    "get_now_data": lambda gd: gd.get_now_data("FIC_101.PV,LIC_7.PV"),
    "get_history_value": lambda gd: gd.get_history_value("FIC_101.PV,LIC_7.PV", HOUR, 300000),
    "get_clean_data_from_vumo": lambda gd: gd.get_clean_data_from_vumo(
        [{"ItemName": "FIC_101.PV", "ClearDeadZone": "false"}], PERIODS, "1==1", 300000),
    "clean_clean_data": lambda gd: gd.clean_clean_data(
        info_record(points="FIC_101.PV,LIC_7.PV", uplow="-100000,100000;", conditon="[LIC_7.PV]>=-100000")),
    "get_clean_data_from_vumo_condition": lambda gd: gd.get_clean_data_from_vumo_condition(1922),
}
UNDECODABLE = {"get_clean_data_from_vumo": CleanError, "get_clean_data_from_vumo_condition": CleanError}

FAULTS = [
    (mode, function, expected)
    for function in HTTP_FUNCTIONS
    for mode, expected in [
        ("close", requests.exceptions.ConnectionError),
        ("truncate", requests.exceptions.ChunkedEncodingError if LENGTH_CHECKED
         else UNDECODABLE.get(function, json.JSONDecodeError)),
        ("non_utf8", UNDECODABLE.get(function, json.JSONDecodeError)),
    ]
]


@pytest.mark.versions
@pytest.mark.parametrize("mode, function, expected", FAULTS)
def test_a_fault_on_the_wire_raises_its_own_exception(gd, standin, mode, function, expected):
    gd.get_model_info = fetch_record
    call = HTTP_FUNCTIONS[function]
    standin.set_fault(mode, times=1)

    with pytest.raises(Exception) as raised:
        call(gd)

    assert type(raised.value) is expected
    if expected is CleanError:
        assert raised.value.args == ("failed",)
        assert type(raised.value.__context__) is json.JSONDecodeError
    if mode == "non_utf8" and expected is json.JSONDecodeError:
        # requests decodes the body as UTF-8 with replacement characters.
        assert raised.value.doc.startswith("\ufffd\ufffd")
    assert sys.exc_info() == (None, None, None)
    assert call(gd) is not None  # the next call goes through


@pytest.mark.versions
def test_bytes_that_are_not_utf8_inside_a_json_text_are_replaced(gd, standin):
    standin.set_fault("non_utf8", body=b'[{"ItemName": "A\xff\xfe", "Value": 1}]', times=1)
    assert gd.get_now_data("A") == [{"ItemName": "A\ufffd\ufffd", "Value": 1}]


# -- a connection dropped in the middle of a change --------------------------------

class CutBefore:
    """The real driver, with the server cutting every connection just before
    the named step (`execute` or `commit`) of update_data."""

    def __init__(self, server, step):
        self.server, self.step = server, step

    def connect(self, **kwargs):
        conn = pymssql.connect(**kwargs)
        step, cut = self.step, self.server.drop_connections

        def execute(*args):
            if step == "execute":
                cut()
            return cursor.execute(*args)

        def commit():
            if step == "commit":
                cut()
            return conn.commit()

        cursor = conn.cursor()
        return types.SimpleNamespace(cursor=lambda: types.SimpleNamespace(execute=execute), commit=commit)


@pytest.mark.versions
@pytest.mark.parametrize("step, statements, expected", [
    ("commit", ["INSERT INTO ledger VALUES (3, 'c')", "UPDATE totals SET n = n + 1"], pymssql.OperationalError),
    ("execute", ["INSERT INTO ledger VALUES (3, 'c')", "UPDATE totals SET n = n + 1"], pymssql.OperationalError),
    (None, ["INSERT INTO ledger VALUES (3, 'c')", "UPDATE totals SET n = n + 1", "INSERT INTO ledger VALUES (1, 'x')"],
     pymssql.IntegrityError),
])
def test_an_interrupted_change_leaves_nothing_committed(gd, store, step, statements, expected):
    # Tables of this case's own: ledger and totals with a suffix.
    suffix = "_%s_%d" % (step, len(statements))
    statements = [s.replace("ledger", "ledger" + suffix).replace("totals", "totals" + suffix) for s in statements]
    ledger, totals = "ledger" + suffix, "totals" + suffix
    direct(store, "CREATE TABLE %s (id INT PRIMARY KEY, note NVARCHAR(20))" % ledger)
    direct(store, "CREATE TABLE %s (n INT)" % totals)
    gd.update_data("alert", "INSERT INTO %s VALUES (1, 'a'); INSERT INTO %s VALUES (2, 'b'); "
                            "INSERT INTO %s VALUES (2)" % (ledger, ledger, totals))
    if step is not None:
        gd.pymssql = CutBefore(store, step)

    with pytest.raises(expected):
        gd.update_data("alert", "; ".join(statements))

    gd.pymssql = pymssql
    assert gd.get_data_from_database("alert", "SELECT id, note FROM %s ORDER BY id" % ledger) == [(1, "a"), (2, "b")]
    assert gd.get_data_from_database("alert", "SELECT n FROM %s" % totals) == [(2,)]
    # Nothing stays locked: the next change goes through.
    assert gd.update_data("alert", "; ".join(statements[:2])) is None
    assert gd.get_data_from_database("alert", "SELECT n FROM %s" % totals) == [(3,)]


# -- time-outs ------------------------------------------------------------------------

def within(seconds, call):
    """The exception `call` raises, waiting at most `seconds` for it."""
    result = {}

    def run():
        try:
            result["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            result["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "still waiting after %s s" % seconds
    assert "error" in result, "returned %r" % (result.get("value"),)
    return result["error"]


@pytest.mark.versions
@pytest.mark.parametrize("timeout", [0.3, (10, 0.3)], ids=["seconds", "connect-read"])
@pytest.mark.parametrize("function", list(HTTP_FUNCTIONS))
def test_a_stalled_server_ends_in_a_timeout(gd, config, standin, function, timeout):
    gd.get_model_info = fetch_record
    config._HTTP_TIMEOUT = timeout
    standin.set_fault("stall")
    error = within(30, lambda: HTTP_FUNCTIONS[function](gd))
    assert type(error) is requests.exceptions.ReadTimeout


@pytest.mark.versions
@pytest.mark.parametrize("function", list(HTTP_FUNCTIONS))
def test_the_timeout_setting_only_adds_the_timeout(gd, config, function):
    gd.get_model_info = lambda model_id, model: RECORD
    plain, timed = FakeRequests(record=True), FakeRequests(record=True)
    gd.requests = plain
    HTTP_FUNCTIONS[function](gd)
    gd.requests = timed
    config._HTTP_TIMEOUT = pair = (3.05, 27)
    HTTP_FUNCTIONS[function](gd)

    assert plain.calls and len(timed.calls) == len(plain.calls)
    for (args, kwargs), (timed_args, timed_kwargs) in zip(plain.calls, timed.calls):
        assert "timeout" not in kwargs
        assert timed_args == args
        assert timed_kwargs == dict(kwargs, timeout=pair) and timed_kwargs["timeout"] is pair

    # Read at every call: a change or removal shows at the next one.
    config._HTTP_TIMEOUT = 9
    HTTP_FUNCTIONS[function](gd)
    assert timed.calls[-1][1]["timeout"] == 9
    del config._HTTP_TIMEOUT
    HTTP_FUNCTIONS[function](gd)
    assert timed.calls[-1][1] == plain.calls[-1][1]


HUNG_STORE_CALLS = {
    "get_model_info": lambda gd: gd.get_model_info(1922),
    "get_data_from_database": lambda gd: gd.get_data_from_database("alert", "SELECT model_id FROM model_cfg"),
    "update_data": lambda gd: gd.update_data("alert", "UPDATE model_cfg SET model_id = model_id WHERE 1 = 0"),
}


@pytest.fixture
def hung_store(store):
    yield store
    store.clear_stall()


def freetds_version():
    found = re.search(r"(\d+)\.(\d+)", pymssql._mssql.get_dbversion())
    return tuple(int(part) for part in found.groups())


# FreeTDS before 1.6 (1.4.10 and 1.4.22, in the drivers that CPython 3.6 to
# 3.8 get) falls back to an old protocol when the login times out while it
# negotiates the version, and then waits on; with the version fixed by the
# deployment (TDSVER, docs/deploy.md) the login time-out ends the wait.
NEGOTIATING_WAITS_ON = freetds_version() < (1, 6)

# A server that takes the connection and never answers the login, and one
# that answers the login but never the statement: each is ended by its own
# half of the pair, the other half long enough to show nothing else ends it.
# Without the setting the first waits for the driver's own login time-out of
# a minute per try (or for ever), the second for ever. Every function opens
# its connection through the one connect() of the store, which each case
# with the protocol fixed shows passing both halves on; the login left to
# negotiate the protocol, which the driver tries version after version,
# each waiting out the time-out (seconds in all), shows the driver's own
# fallback ending, which is the same for every function: it runs for one.
HANGS = [
    pytest.param(function, ("login",), "7.3", (1, 600), id="%s-login-fixed-version" % function)
    for function in HUNG_STORE_CALLS
] + [
    pytest.param(function, ("batch", "model_cfg"), None, (600, 1), id="%s-statement" % function)
    for function in HUNG_STORE_CALLS
] + [
    pytest.param("get_model_info", ("login",), None, (1, 600), id="get_model_info-login",
                 marks=pytest.mark.skipif(NEGOTIATING_WAITS_ON, reason="FreeTDS %d.%d negotiating the protocol "
                                          "waits on after the login time-out" % freetds_version())),
]


@pytest.mark.parametrize("function, stall, protocol, timeout", HANGS)
def test_a_hung_database_ends_in_the_drivers_timeout(gd, config, hung_store, monkeypatch, function, stall,
                                                     protocol, timeout):
    if protocol is not None:
        monkeypatch.setenv("TDSVER", protocol)
    config._SQL_TIMEOUT = timeout
    hung_store.set_stall(*stall)
    error = within(60, lambda: HUNG_STORE_CALLS[function](gd))
    assert type(error) is pymssql.OperationalError
    # DB-Library's "server connection timed out".
    assert "20003" in str(error)


# -- secrets ------------------------------------------------------------------------

def everything_said(error):
    """Every text the exception gives away: its traceback with the chain,
    and str, repr, args and attributes of each exception in the chain."""
    texts = ["".join(traceback.format_exception(type(error), error, error.__traceback__))]
    seen = error
    while seen is not None:
        texts += [str(seen), repr(seen), repr(seen.args), repr(vars(seen))]
        texts += [arg.decode("utf-8", "replace") for arg in seen.args if isinstance(arg, bytes)]
        seen = seen.__cause__ or seen.__context__
    return "\n".join(texts)


def closed_port_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


STORE_CALLS = {
    "get_model_info": lambda gd: gd.get_model_info(1922),
    "get_data_from_database": lambda gd: gd.get_data_from_database("alert", "SELECT 1"),
    "update_data": lambda gd: gd.update_data("alert", "SELECT 1"),
    "get_clean_data_from_vumo_condition": lambda gd: gd.get_clean_data_from_vumo_condition(1922),
}


@pytest.mark.versions
@pytest.mark.parametrize("failure", ["wrong password", "unreachable"])
@pytest.mark.parametrize("function", list(STORE_CALLS))
def test_the_password_is_never_given_away(gd, config, store, capfd, function, failure):
    if failure == "wrong password":
        gd._sql_pwd = "Wrong-pw-3Zr8!"
    else:
        gd._sql_ip = config._SQL_IP = closed_port_address()
    with pytest.raises(pymssql.OperationalError) as raised:
        STORE_CALLS[function](gd)
    said = everything_said(raised.value) + "".join(capfd.readouterr())
    assert str(raised.value)
    assert gd._sql_pwd not in said and SERVER_PASSWORD not in said
