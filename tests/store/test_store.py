"""Model lookup and the generic database functions, against a recording
stand-in for the SQL Server driver bound as get_data.pymssql."""

import enum
import json
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

# On every version of the matrix: the release of pymssql that installs on each version.
pytestmark = pytest.mark.versions


class FakeDriver:
    """Records every call on the driver, its connections and cursors, in
    order, as (object, method, args, kwargs)."""

    def __init__(self, rows=(), commit_result=None, execute_error=None):
        self.calls = []
        self.rows = list(rows)
        self.commit_result = commit_result
        self.execute_error = execute_error

    def module(self):
        return types.SimpleNamespace(connect=self.connect)

    def connect(self, *args, **kwargs):
        self.calls.append(("driver", "connect", args, kwargs))
        return FakeConnection(self)

    def names(self):
        return [(who, what) for who, what, _, _ in self.calls]

    def call(self, what):
        (found,) = [c for c in self.calls if c[1] == what]
        return found


class FakeConnection:
    def __init__(self, driver):
        self.driver = driver

    def cursor(self, *args, **kwargs):
        self.driver.calls.append(("connection", "cursor", args, kwargs))
        return FakeCursor(self.driver)

    def commit(self, *args, **kwargs):
        self.driver.calls.append(("connection", "commit", args, kwargs))
        return self.driver.commit_result


class FakeCursor:
    def __init__(self, driver):
        self.driver = driver

    def execute(self, *args, **kwargs):
        self.driver.calls.append(("cursor", "execute", args, kwargs))
        if self.driver.execute_error is not None:
            raise self.driver.execute_error

    def fetchall(self, *args, **kwargs):
        self.driver.calls.append(("cursor", "fetchall", args, kwargs))
        return self.driver.rows

    def commit(self, *args, **kwargs):
        self.driver.calls.append(("cursor", "commit", args, kwargs))


@pytest.fixture
def driver(gd):
    fake = FakeDriver()
    gd.pymssql = fake.module()
    return fake


def login(gd, host, database):
    return [("host", host), ("user", gd._sql_user), ("password", gd._sql_pwd), ("database", database),
            ("charset", "utf8")]


RECORD = {"para": {"Model_info": {"kind": "pca", "k": 3}}, "sampling": 60, "trainTime": "a,b"}


# --- model lookup ----------------------------------------------------------


@pytest.mark.parametrize("model_id", [1922, "1922", "7'; DROP TABLE model_cfg; --"])
def test_model_lookup_calls(gd, driver, model_id):
    driver.rows = [(json.dumps(RECORD),)]

    gd.get_model_info(model_id, model=True)

    assert driver.names() == [("driver", "connect"), ("connection", "cursor"), ("cursor", "execute"),
                              ("cursor", "fetchall")]
    _, _, connect_args, connect_kwargs = driver.call("connect")
    assert connect_args == ()
    assert list(connect_kwargs.items()) == login(gd, gd._sql_ip, "alert")
    _, _, (query, params), execute_kwargs = driver.call("execute")
    assert execute_kwargs == {}
    # The id is the one bound parameter, never text of the statement.
    assert params == (model_id,) and params[0] is model_id
    assert str(model_id) not in query
    assert query.count("%s") == 1
    assert all(word in query for word in ("model_info", "model_cfg", "model_id"))


@pytest.mark.parametrize("member", [{"kind": "pca"}, [1, 2], "text", 3.5, None])
def test_model_lookup_decodes_the_first_row(gd, driver, member):
    record = {"para": {"Model_info": member}, "pointInfo": []}
    driver.rows = [(json.dumps(record),), (json.dumps({"para": {"Model_info": "second row"}}),)]

    assert gd.get_model_info(5, model=True) == record
    assert gd.get_model_info(5) == member


@pytest.mark.parametrize("model, whole", [(True, True), (1, True), ("no", True), ([0], True),
                                          (False, False), (0, False), ("", False), (None, False), ([], False)])
def test_model_lookup_record_or_member_by_truth_of_model(gd, driver, model, whole):
    driver.rows = [(json.dumps(RECORD),)]

    result = gd.get_model_info(5, model)

    assert result == (RECORD if whole else RECORD["para"]["Model_info"])


@pytest.mark.parametrize("model_id", [1922, "abc"])
def test_model_lookup_without_a_row_names_id_and_table(gd, driver, model_id):
    with pytest.raises(IndexError) as raised:
        gd.get_model_info(model_id, model=True)

    message = str(raised.value)
    assert str(model_id) in message and "model_cfg" in message


class Unprintable:
    """An id the driver can bind but whose every text form fails."""

    def __repr__(self):
        raise ValueError("no repr")

    __str__ = __format__ = __repr__


class ReprNotText:
    def __repr__(self):
        return 42


class Interrupting:
    def __repr__(self):
        raise KeyboardInterrupt


class Level(enum.IntEnum):
    high = 3


class UnprintableNumber(int):
    def __repr__(self):
        raise ValueError("no repr")


class UnprintableText(str):
    def __repr__(self):
        raise ValueError("no repr")


@pytest.mark.parametrize(
    "model_id",
    [Unprintable(), ReprNotText(), Interrupting(), True, Level.high, UnprintableNumber(5), UnprintableText("5")],
    ids=["unprintable", "repr not text", "interrupting", "True", "IntEnum member", "int subclass", "str subclass"],
)
def test_model_lookup_without_a_row_stays_an_index_error_whatever_the_id(gd, driver, model_id):
    with pytest.raises(IndexError) as raised:
        gd.get_model_info(model_id, model=True)

    assert str(raised.value) == "no row of table model_cfg has the model_id given"
    assert driver.names()[-1] == ("cursor", "fetchall")


@pytest.mark.parametrize(
    "stored, model, error",
    [
        (None, True, TypeError),  # a NULL model_info
        ("{not json", True, json.JSONDecodeError),
        ('{"sampling": 60}', False, KeyError),
        ('{"para": {}}', False, KeyError),
        ('{"para": [1]}', False, TypeError),
    ],
)
def test_model_lookup_bad_record(gd, driver, stored, model, error):
    driver.rows = [(stored,)]

    with pytest.raises(error):
        gd.get_model_info(5, model)


def test_model_lookup_without_member_is_whole_with_model_true(gd, driver):
    driver.rows = [('{"sampling": 60}',)]

    assert gd.get_model_info(5, model=True) == {"sampling": 60}


def test_model_lookup_truth_test_runs_after_the_query(gd, driver):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("undecided")

    driver.rows = [(json.dumps(RECORD),)]

    with pytest.raises(RuntimeError, match="undecided"):
        gd.get_model_info(5, Undecided())
    assert ("cursor", "fetchall") in driver.names()


def test_model_lookup_uses_rebound_login_at_the_next_call(gd, config, driver):
    driver.rows = [(json.dumps(RECORD),)]
    gd._sql_ip, gd._sql_user, gd._sql_pwd = "sql-a.plant.invalid:1433", "alarm_reader", "s3cret"
    config._SQL_IP = "sql-moved.plant.invalid"

    gd.get_model_info(5)

    assert list(driver.call("connect")[3].items()) == [
        ("host", "sql-a.plant.invalid:1433"), ("user", "alarm_reader"), ("password", "s3cret"), ("database", "alert"),
        ("charset", "utf8")]


# --- the login setting, bound at import ------------------------------------


IMPORT_AND_CONNECT = """
import types, get_data
seen = {}
get_data.pymssql = types.SimpleNamespace(connect=lambda **kw: seen.update(kw) or 1 / 0)
try:
    get_data.get_data_from_database("plant", "SELECT 1")
except ZeroDivisionError:
    pass
print(repr(get_data._sql_user), repr(seen["user"]))
"""


@pytest.mark.parametrize("setting, expected", [(None, "'sa'"), ("'alarm_reader'", "'alarm_reader'")])
def test_login_setting_bound_at_import(gd, tmp_path, setting, expected):
    lines = ["_SQL_IP = 'db:1433'", "_SQL_PWD = 'pw'"]
    if setting is not None:
        lines.append("_SQL_USER = %s" % setting)
    (tmp_path / "config.py").write_text("\n".join(lines) + "\n")
    (tmp_path / "exceptions.py").write_text("class CleanError(Exception):\n    pass\n")
    module_dir = str(Path(gd.__file__).resolve().parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), module_dir]))

    done = subprocess.run([sys.executable, "-c", IMPORT_AND_CONNECT], cwd=str(tmp_path), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)

    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [expected, expected]


# --- generic query and update ----------------------------------------------


def test_query_calls_and_result(gd, driver):
    rows = [(1, "a"), (2, None)]
    driver.rows = rows
    command = "SELECT id, name FROM plant.dbo.tags WHERE name LIKE '%s%%'; -- as given"

    result = gd.get_data_from_database("plant", command)

    assert result is rows
    assert driver.names() == [("driver", "connect"), ("connection", "cursor"), ("cursor", "execute"),
                              ("cursor", "fetchall")]
    assert list(driver.call("connect")[3].items()) == login(gd, gd._sql_ip, "plant")
    _, _, execute_args, execute_kwargs = driver.call("execute")
    assert execute_args == (command,) and execute_args[0] is command and execute_kwargs == {}


def test_update_calls_and_result(gd, config, driver):
    driver.commit_result = outcome = object()
    command = "UPDATE t SET a = '%d' WHERE b = 1"

    result = gd.update_data("plant", command)

    assert result is outcome
    # Committed on the connection, and nothing fetched.
    assert driver.names() == [("driver", "connect"), ("connection", "cursor"), ("cursor", "execute"),
                              ("connection", "commit")]
    assert list(driver.call("connect")[3].items()) == login(gd, config._SQL_IP, "plant")
    assert driver.call("execute")[2] == (command,)
    assert driver.call("commit")[2:] == ((), {})


def test_address_after_the_setting_changes(gd, config, driver):
    import_time = gd._sql_ip
    config._SQL_IP = "sql-b.plant.invalid:1433"

    gd.get_data_from_database("plant", "SELECT 1")
    gd.update_data("plant", "UPDATE t SET a = 1")

    hosts = [kwargs["host"] for _, what, _, kwargs in driver.calls if what == "connect"]
    assert hosts == [import_time, "sql-b.plant.invalid:1433"]
    assert gd._sql_ip == import_time


def test_query_uses_rebound_globals(gd, config, driver):
    gd._sql_ip, gd._sql_user, gd._sql_pwd = "sql-c.plant.invalid", "reader", "pw2"

    gd.get_data_from_database("plant", "SELECT 1")
    gd.update_data("plant", "UPDATE t SET a = 1")

    first, second = [kwargs for _, what, _, kwargs in driver.calls if what == "connect"]
    assert (first["host"], first["user"], first["password"]) == ("sql-c.plant.invalid", "reader", "pw2")
    assert (second["host"], second["user"], second["password"]) == (config._SQL_IP, "reader", "pw2")


# --- the database's time-outs ------------------------------------------------


STORE_CALLS = {
    "get_model_info": (lambda gd: gd.get_model_info(5), lambda gd, config: (gd._sql_ip, "alert")),
    "get_data_from_database": (lambda gd: gd.get_data_from_database("plant", "SELECT 1"),
                               lambda gd, config: (gd._sql_ip, "plant")),
    "update_data": (lambda gd: gd.update_data("plant", "UPDATE t SET a = 1"),
                    lambda gd, config: (config._SQL_IP, "plant")),
}


@pytest.mark.parametrize("function", list(STORE_CALLS))
def test_the_timeout_setting_adds_the_drivers_timeouts_and_nothing_else(gd, config, driver, function):
    call, target = STORE_CALLS[function]
    driver.rows = [(json.dumps(RECORD),)]
    today = login(gd, *target(gd, config))
    seconds, login_seconds, query_seconds = 7, 10, 300

    call(gd)
    config._SQL_TIMEOUT = seconds
    call(gd)
    config._SQL_TIMEOUT = (login_seconds, query_seconds)
    call(gd)
    del config._SQL_TIMEOUT
    call(gd)

    connects = [(args, kwargs) for _, what, args, kwargs in driver.calls if what == "connect"]
    assert [args for args, _ in connects] == [()] * 4
    plain, single, pair, removed = [list(kwargs.items()) for _, kwargs in connects]
    assert plain == removed == today
    assert single == today + [("login_timeout", seconds), ("timeout", seconds)]
    assert pair == today + [("login_timeout", login_seconds), ("timeout", query_seconds)]
    assert connects[2][1]["login_timeout"] is login_seconds and connects[2][1]["timeout"] is query_seconds


@pytest.mark.parametrize("setting, named", [
    (0, "0"), (-5, "-5"), (2 ** 31, str(2 ** 31)), (0.5, "0.5"), (30.0, "30.0"), ("30", "'30'"),
    (None, "None"), (True, "a bool"), ([10, 300], "a list"), ((10,), "a tuple"), ((10, 300, 5), "a tuple"),
    ((10, 0.5), "a tuple"), ((10, None), "a tuple"),
])
def test_a_timeout_setting_the_driver_would_misread_is_refused_before_connecting(gd, config, driver, setting,
                                                                                  named):
    config._SQL_TIMEOUT = setting

    with pytest.raises(ValueError) as raised:
        gd.get_model_info(5)

    assert str(raised.value).startswith("config._SQL_TIMEOUT is %s; " % named)
    assert "whole seconds, at least 1" in str(raised.value)
    assert driver.calls == []


@pytest.mark.parametrize("function, last_call", [("get_data_from_database", "fetchall"), ("update_data", "commit")])
def test_failing_statement_goes_no_further(gd, driver, function, last_call):
    driver.execute_error = failure = RuntimeError("syntax error near 'FORM'")

    with pytest.raises(RuntimeError) as raised:
        getattr(gd, function)("plant", "SELEC 1 FORM t")

    assert raised.value is failure
    assert last_call not in [what for _, what, _, _ in driver.calls]


@pytest.mark.parametrize("function", ["get_data_from_database", "update_data", "get_model_info"])
def test_failing_connect_goes_no_further(gd, function):
    failure = ConnectionError("login failed")
    calls = []

    def connect(**kwargs):
        calls.append(kwargs)
        raise failure

    gd.pymssql = types.SimpleNamespace(connect=connect)
    args = ("plant", "SELECT 1") if function != "get_model_info" else (5,)

    with pytest.raises(ConnectionError) as raised:
        getattr(gd, function)(*args)
    assert raised.value is failure and len(calls) == 1


@pytest.mark.parametrize("missing, function", [("_sql_ip", "get_data_from_database"),
                                               ("_sql_pwd", "update_data"),
                                               ("_sql_user", "get_model_info")])
def test_missing_global_fails_before_connecting(gd, driver, missing, function):
    delattr(gd, missing)
    args = ("plant", "SELECT 1") if function != "get_model_info" else (5,)

    with pytest.raises(NameError, match=missing):
        getattr(gd, function)(*args)
    assert driver.calls == []
