"""The SQL Server stand-in, seen through the real drivers (pymssql and python-tds)."""

import json
import os
import random
import subprocess
import sys
import threading

import pymssql
import pytds
import pytest

from standins.loopback import random_loopback_host
from standins.sqlserver import SqlServerStandIn, load_models
from tests.support.tree import ROOT

PASSWORD = "Plant-Pw#%d" % random.randrange(10 ** 6)



@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = SqlServerStandIn(host=random_loopback_host(), port=0, data_dir=str(tmp_path_factory.mktemp("sql")),
                           user="sa", password=PASSWORD, lock_timeout=5)
    srv.start()
    srv.seed()
    yield srv
    srv.stop()


def connect(server, database="alert", **kw):
    args = dict(host=server.address, user="sa", password=PASSWORD, database=database, charset="utf8")
    args.update(kw)
    return pymssql.connect(**args)


def connect_tds(server, database="alert"):
    return pytds.connect(dsn=server.host, port=server.port, user="sa", password=PASSWORD,
                         database=database)


@pytest.fixture
def table(server, request):
    """A fresh table `name(id INT, note NVARCHAR(100))`, committed and empty."""
    name = "t_" + request.node.name.split("[")[0][5:] + "_%d" % random.randrange(10 ** 6)
    conn = connect(server)
    conn.cursor().execute("CREATE TABLE [%s] (id INT PRIMARY KEY, note NVARCHAR(100))" % name)
    conn.commit()
    conn.close()
    return name


def rows_of(server, sql):
    conn = connect(server)
    cur = conn.cursor()
    cur.execute(sql)
    rows = cur.fetchall()
    conn.close()
    return rows


MODELS = {m["model_id"]: m["model_info"] for m in load_models()}


def test_seeded_models_hold_what_the_module_relies_on():
    records = list(MODELS.values())
    assert len(records) >= 2
    assert any(len(json.dumps(r, ensure_ascii=False)) > 4000 for r in records)
    samplings = {type(r["sampling"]) for r in records}
    assert samplings == {int, str}
    points = [p for r in records for p in r["pointInfo"]]
    assert any("#" in p["PointId"] for p in points)
    assert {p["dead"] for p in points} == {True, False} and {p["limit"] for p in points} == {True, False}
    assert any(isinstance(p["Lower"], float) for p in points if p["limit"] is True)
    assert all(len(r["trainTime"]) >= 2 for r in records)
    assert all("=" in r["alarmmodelset"]["alarmcondition"] for r in records)
    assert all("Model_info" in r["para"] for r in records)


@pytest.mark.parametrize("client", ["pymssql 7.4", "pymssql 7.1", "pymssql 7.0", "python-tds"])
def test_drivers_read_the_model_records_whole(server, client):
    # 7.2 and later carry long text as NVARCHAR(MAX) in chunks, older versions as NTEXT.
    if client == "python-tds":
        conn = connect_tds(server)
        cur = conn.cursor()
        cur.execute("SELECT model_id, model_info FROM model_cfg WHERE model_id = %s", (2048,))
        rows = cur.fetchall()
        cur.execute("SELECT model_id, model_info FROM model_cfg WHERE model_id <> %s", (2048,))
        rows += cur.fetchall()
    else:
        conn = connect(server, tds_version=client.split()[1])
        cur = conn.cursor()
        cur.execute("SELECT model_id, model_info FROM model_cfg")
        rows = cur.fetchall()
    conn.close()
    assert {row[0]: json.loads(row[1]) for row in rows} == MODELS


def test_column_types_round_trip_between_drivers(server):
    long_text = "主汽温度'高;" * 900 + "😀"
    values = [
        (1, 2147483647, 2 ** 40, 0.1, "FIC-101.PV", long_text),
        (2, -2147483648, -(2 ** 62), -1.5e300, "", "短"),
        (3, None, None, None, None, None),
    ]
    conn = connect(server)
    cur = conn.cursor()
    cur.execute("CREATE TABLE typed (k INT, i INT, b BIGINT, f FLOAT, s NVARCHAR(4000), m NVARCHAR(MAX))")
    cur.executemany("INSERT INTO typed VALUES (%s, %s, %s, %s, %s, %s)", values)
    conn.commit()
    cur.execute("SELECT k, i, b, f, s, m FROM typed ORDER BY k")
    assert cur.fetchall() == values
    conn.close()

    conn = connect_tds(server)
    cur = conn.cursor()
    cur.execute("SELECT i, b, f, s, m FROM typed WHERE k = %s", (1,))
    assert cur.fetchall() == [values[0][1:]]
    # INT, BIGINT, FLOAT, NVARCHAR, and NVARCHAR(MAX), which python-tds calls NTEXT.
    assert [d[1] for d in cur.description] == [56, 127, 62, 231, 99]
    cur.execute("SELECT i, b, f, s, m FROM typed WHERE k = %s", (3,))
    assert cur.fetchall() == [(None,) * 5]
    cur.execute("SELECT m FROM typed WHERE m = %s", (long_text,))
    assert cur.fetchall() == [(long_text,)]
    conn.close()


@pytest.mark.parametrize("sql, expected", [
    ("SELECT TOP 1 [model_id] FROM [dbo].[model_cfg] ORDER BY model_id DESC", [(2048,)]),
    ("SELECT TOP (1) model_id FROM alert.dbo.model_cfg WHERE model_id < 5000 ORDER BY model_id",
     [(1922,)]),
    ("SELECT count(*) FROM (SELECT TOP 1 model_id FROM model_cfg) AS x", [(1,)]),
    ("SELECT N'主汽''温度', [x y] FROM (SELECT 1 AS [x y]) AS q", [("主汽'温度", 1)]),
    ("SET NOCOUNT ON SELECT @@TRANCOUNT", [(1,)]),
    ("IF @@TRANCOUNT > 0 SELECT 'open' ELSE SELECT 'none'", [("open",)]),
    ("IF OBJECT_ID('model_cfg') IS NOT NULL SELECT 1", [(1,)]),
    ("SELECT ISNULL(NULL, 7), LEN(N'机组'), DB_NAME()", [(7, 2, "alert")]),
    ("SELECT CASE WHEN 1 = 1 THEN 'y' ELSE 'n' END AS c", [("y",)]),
])
def test_transact_sql_forms(server, sql, expected):
    conn = connect(server)
    cur = conn.cursor()
    cur.execute(sql)
    assert cur.fetchall() == expected
    conn.close()


def test_batch_of_statements_without_separators(server, table):
    conn = connect(server)
    cur = conn.cursor()
    cur.execute("INSERT INTO %s VALUES (1, N'a') INSERT INTO %s VALUES (2, N'b') "
                "UPDATE %s SET note = N'c' WHERE id = 2" % (table, table, table))
    conn.commit()
    cur.execute("SELECT id FROM %s WHERE id = 1 SELECT note FROM %s WHERE id = 2; SELECT 3"
                % (table, table))
    assert cur.fetchall() == [(1,)]
    assert cur.nextset() and cur.fetchall() == [("c",)]
    assert cur.nextset() and cur.fetchall() == [(3,)]
    assert not cur.nextset()
    cur.execute("DELETE FROM %s" % table)
    assert cur.rowcount == 2
    conn.close()


def test_commit_is_seen_by_others_and_uncommitted_work_is_not(server, table):
    writer, reader = connect(server), connect(server)
    wcur, rcur = writer.cursor(), reader.cursor()
    wcur.execute("INSERT INTO %s VALUES (1, N'未提交')" % table)
    assert wcur.rowcount == 1
    rcur.execute("SELECT count(*) FROM %s" % table)
    assert rcur.fetchall() == [(0,)]
    writer.commit()
    # The reader is still inside the transaction it opened before the commit.
    rcur.execute("SELECT note FROM %s" % table)
    assert rcur.fetchall() == [("未提交",)]
    wcur.execute("UPDATE %s SET note = N'x'" % table)
    writer.rollback()
    assert rows_of(server, "SELECT note FROM %s" % table) == [("未提交",)]
    writer.close()
    reader.close()


@pytest.mark.parametrize("how", ["client closes", "server cuts"])
def test_a_dropped_connection_leaves_nothing_behind(server, table, how):
    conn = connect(server)
    cur = conn.cursor()
    cur.execute("INSERT INTO %s VALUES (1, N'lost')" % table)
    if how == "server cuts":
        server.drop_connections()
        with pytest.raises(pymssql.OperationalError):
            cur.execute("SELECT 1")
    else:
        conn.close()
    # Another session gets the write lock (it would time out on error 1222 if
    # the dropped transaction still held it) and finds the row gone.
    other = connect(server)
    ocur = other.cursor()
    ocur.execute("INSERT INTO %s VALUES (2, N'kept')" % table)
    other.commit()
    ocur.execute("SELECT id FROM %s" % table)
    assert ocur.fetchall() == [(2,)]
    other.close()


@pytest.mark.parametrize("kw, reason", [
    ({"password": "wrong-" + PASSWORD}, "Login failed for user 'sa'"),
    ({"user": "operator"}, "Login failed for user 'operator'"),
    ({"database": "no_such_db"}, 'Cannot open database "no_such_db"'),
])
def test_refused_logins(server, kw, reason):
    with pytest.raises(pymssql.OperationalError) as caught:
        connect(server, **kw)
    assert "Login failed" in str(caught.value)
    assert PASSWORD not in str(caught.value)
    # python-tds joins all the messages of the refusal.
    with pytest.raises(pytds.OperationalError) as caught:
        pytds.connect(dsn=server.host, port=server.port, user=kw.get("user", "sa"),
                      password=kw.get("password", PASSWORD), database=kw.get("database", "alert"))
    assert caught.value.number == 18456
    assert reason in str(caught.value) and PASSWORD not in str(caught.value)


@pytest.mark.parametrize("sql, error, number", [
    ("SELEC model_id FROM model_cfg", "ProgrammingError", 102),
    ("SELECT * FROM model_config", "ProgrammingError", 208),
    ("SELECT modelid FROM model_cfg", "ProgrammingError", 207),
    ("INSERT INTO {t} VALUES (1, N'a'), (1, N'b')", "IntegrityError", 2627),
    ("COMMIT TRAN COMMIT TRAN", "OperationalError", 3902),
    ("SELECT @model_id", "OperationalError", 137),
])
def test_sql_errors_raise_the_drivers_exceptions(server, table, sql, error, number):
    conn = connect(server)
    cur = conn.cursor()
    with pytest.raises(getattr(pymssql, error)) as caught:
        cur.execute(sql.format(t=table))
    assert caught.value.args[0] == number
    # The session survives its error.
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]
    conn.close()

    with connect_tds(server) as conn:
        with pytest.raises(pytds.DatabaseError) as caught:
            conn.cursor().execute(sql.format(t=table))
        assert caught.value.number == number


def test_concurrent_sessions_are_separate_and_writes_serialise(server, table):
    workers = 6
    spids, errors = [], []
    barrier = threading.Barrier(workers)

    def work(n):
        try:
            conn = connect(server)
            cur = conn.cursor()
            barrier.wait()
            for j in range(5):
                cur.execute("INSERT INTO %s VALUES (%d, N'会话%d')" % (table, n * 100 + j, n))
                cur.execute("SELECT count(*) FROM %s WHERE note = N'会话%d'" % (table, n))
                assert cur.fetchall() == [(j + 1,)]  # its own uncommitted rows
                conn.commit()
            cur.execute("SELECT @@SPID")
            spids.append(cur.fetchall()[0][0])
            conn.close()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(set(spids)) == workers
    assert rows_of(server, "SELECT count(*) FROM %s" % table) == [(workers * 5,)]


def test_a_stall_answers_nothing_it_covers_until_cleared(server, monkeypatch):
    # A fixed protocol version: negotiating it, older FreeTDS waits on
    # after the login time-out.
    monkeypatch.setenv("TDSVER", "7.4")
    server.set_stall("login")
    try:
        with pytest.raises(pymssql.OperationalError, match="timed out"):
            connect(server, login_timeout=1)
        server.set_stall("batch", "stalled_here")
        conn = connect(server, timeout=1)
        cur = conn.cursor()
        with pytest.raises(pymssql.OperationalError, match="timed out"):
            cur.execute("SELECT 1 AS stalled_here")
        # Other batches, on other sessions, are answered meanwhile.
        assert rows_of(server, "SELECT 2") == [(2,)]
    finally:
        server.clear_stall()
    assert rows_of(server, "SELECT 1 AS stalled_here") == [(1,)]


def test_command_line_serves_the_seeded_models(tmp_path):
    env = dict(os.environ, STANDIN_SQL_PW=PASSWORD)
    proc = subprocess.Popen(
        [sys.executable, "-m", "standins.sqlserver", "--host", random_loopback_host(), "--port", "0",
         "--data", str(tmp_path), "--password-env", "STANDIN_SQL_PW", "--seed"],
        cwd=str(ROOT), env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on "), line + proc.stderr.read()
        address = line.split()[-1]
        conn = pymssql.connect(host=address, user="sa", password=PASSWORD, database="alert",
                               charset="utf8")
        cur = conn.cursor()
        cur.execute("SELECT model_id FROM model_cfg ORDER BY model_id")
        assert [r[0] for r in cur.fetchall()] == sorted(MODELS)
        conn.close()
    finally:
        proc.terminate()
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    assert PASSWORD not in line + out + err
    assert PASSWORD not in " ".join(proc.args)
