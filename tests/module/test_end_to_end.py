"""The module end to end through the real drivers: pymssql against the SQL
Server stand-in, requests against the historian stand-in."""

import json
import math
import urllib.parse

import numpy as np
import pymssql
import pytest

from standins.historian import clean, history
from standins.sqlserver import load_models
from tests.support.standins import SQL_PASSWORD, SQL_USER

# On every version of the matrix: the releases of pymssql, requests and numpy that install on each version.
pytestmark = pytest.mark.versions

SEEDED = {m["model_id"]: m["model_info"] for m in load_models()}
# pymssql 2.3 (the last for CPython 3.6) keeps the server's message text only
# for the first refused login of a process.
PYMSSQL_KEEPS_LOGIN_MESSAGES = tuple(int(part) for part in pymssql.__version__.split(".")[:2]) >= (2, 4)


def sql_literal(text):
    return "N'%s'" % text.replace("'", "''")


def direct(sql_standin, command, commit=False):
    """Run a statement on a connection of the test's own, outside the module."""
    conn = pymssql.connect(host=sql_standin.address, user=SQL_USER, password=SQL_PASSWORD,
                           database="alert", charset="utf8")
    try:
        cursor = conn.cursor()
        cursor.execute(command)
        rows = None if commit else cursor.fetchall()
        if commit:
            conn.commit()
        return rows
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# A model whose limits fit the stand-in's signals, so that cleaning keeps
# some samples and drops others.
# ---------------------------------------------------------------------------

FITTED_ID = 7301
PERIODS = [("2026-11-02 00:00:00", "2026-11-03 00:00:00"),
           ("2026-11-09 06:00:00", "2026-11-10 06:00:00")]
SAMPLING_S = 300
# (PointId, Description, dead, limit, bounds): bounds "fit" are set from the
# point's own history; others are stored as given.
POINTS = [
    ("3#炉.炉膛温度", "炉膛温度", True, True, "fit"),
    ("3#炉.一次风量", "一次风量", False, True, "fit"),
    ("3#炉.给煤量", "给煤量", True, "true", "fit"),      # a text flag: no bounds
    ("3#炉.氧量", "烟气氧量", True, True, (1.5, 9)),     # a decimal bound: no bounds
    ("3#炉.运行状态", "运行状态", True, False, ("", "")),
]


def fitted_bounds(point_id):
    values = sorted(row[1] for st, et in PERIODS
                    for row in history(point_id, st, et, SAMPLING_S * 1000))
    return (math.floor(values[len(values) // 10]), math.ceil(values[-len(values) // 10]))


def fitted_record():
    points = []
    for point_id, description, dead, limit, bounds in POINTS:
        lower, upper = fitted_bounds(point_id) if bounds == "fit" else bounds
        points.append({"PointId": point_id, "Description": description, "dead": dead,
                       "limit": limit, "Lower": lower, "Upper": upper})
    return {
        "modelName": "3#炉燃烧工况模型",
        "sampling": str(SAMPLING_S),
        "trainTime": [{"st": st, "et": et} for st, et in PERIODS],
        "pointInfo": points,
        "alarmmodelset": {"alarmcondition": "[3#炉.运行状态]=1"},
        "para": {"Model_info": {"method": "PCA", "k": 2},
                 # Notes long enough that the record passes 4,000 characters.
                 "history": ["第%d次训练：燃烧稳定，氧量偏高，已复核测点。" % i for i in range(200)]},
    }


@pytest.fixture(scope="module")
def fitted(sql_standin):
    record = fitted_record()
    text = json.dumps(record, ensure_ascii=False)
    assert len(text) > 4000
    direct(sql_standin, "DELETE FROM model_cfg WHERE model_id = %d; "
           "INSERT INTO model_cfg (model_id, model_info) VALUES (%d, %s)"
           % (FITTED_ID, FITTED_ID, sql_literal(text)), commit=True)
    yield record
    direct(sql_standin, "DELETE FROM model_cfg WHERE model_id = %d" % FITTED_ID, commit=True)


def cleaning_query_seen(historian_standin):
    """The query values of the last cleaning request, decoded."""
    target = historian_standin.requests_seen[-1].decode("ascii")
    assert target.startswith("/vumowebapi/vumotime/GetCleaningData?")
    query = urllib.parse.parse_qs(target.split("?", 1)[1], keep_blank_values=True)
    return {name: values[0] for name, values in query.items()}


# ---------------------------------------------------------------------------
# Model records through pymssql
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("model_id", sorted(SEEDED))
def test_seeded_records_come_back_whole(plant, model_id):
    # One of them is longer than an NVARCHAR(4000) holds.
    record = SEEDED[model_id]
    assert plant.get_model_info(model_id, model=True) == record
    assert plant.get_model_info(model_id) == record["para"]["Model_info"]


def test_chinese_record_stored_by_update_data_is_read_back_whole(plant, sql_standin):
    record = {"modelName": "引风机振动模型 'A'", "sampling": 60,
              "pointInfo": [{"PointId": "5#引风机.轴承振动", "Description": "轴承振动（水平）"}],
              "para": {"Model_info": "振动模型：" + "测点说明" * 1200}}
    text = json.dumps(record, ensure_ascii=False)
    assert len(text) > 4000
    try:
        assert plant.update_data("alert", "INSERT INTO model_cfg (model_id, model_info) "
                                          "VALUES (7302, %s)" % sql_literal(text)) is None
        assert plant.get_model_info(7302, model=True) == record
        assert plant.get_model_info(7302) == record["para"]["Model_info"]
    finally:
        direct(sql_standin, "DELETE FROM model_cfg WHERE model_id = 7302", commit=True)


@pytest.mark.parametrize("model_id", [
    "1; DROP TABLE model_cfg; --",
    "1' OR '1'='1",
    "1922' --",
    "0 OR 1=1",
])
def test_an_id_holding_sql_is_compared_as_a_value(plant, sql_standin, model_id):
    before = direct(sql_standin, "SELECT model_id, model_info FROM model_cfg ORDER BY model_id")
    with pytest.raises(IndexError):
        plant.get_model_info(model_id, model=True)
    assert direct(sql_standin, "SELECT model_id, model_info FROM model_cfg ORDER BY model_id") == before


def test_an_id_given_as_its_digits_finds_the_model(plant):
    assert plant.get_model_info("1922", model=True) == SEEDED[1922]


# ---------------------------------------------------------------------------
# Statements through pymssql
# ---------------------------------------------------------------------------

@pytest.fixture
def scratch(plant, sql_standin, request):
    name = "t_%s" % request.node.name.split("[")[0][5:35]
    plant.update_data("alert", "CREATE TABLE %s (id INT, note NVARCHAR(200), x FLOAT)" % name)
    yield name
    direct(sql_standin, "DROP TABLE %s" % name, commit=True)


def test_update_is_visible_to_a_later_read(plant, scratch):
    assert plant.update_data("alert", "INSERT INTO %s VALUES (1, N'主汽温度', 541.5), "
                                      "(2, N'负荷', NULL)" % scratch) is None
    assert plant.update_data("alert", "UPDATE %s SET x = -2.25 WHERE id = 2" % scratch) is None
    assert plant.get_data_from_database("alert", "SELECT id, note, x FROM %s ORDER BY id"
                                        % scratch) == [(1, "主汽温度", 541.5), (2, "负荷", -2.25)]
    assert plant.get_data_from_database("alert", "SELECT id FROM %s WHERE id > 5" % scratch) == []


def test_a_change_run_through_a_query_is_not_committed(plant, sql_standin, scratch):
    plant.update_data("alert", "INSERT INTO %s VALUES (1, N'已提交', 1.0)" % scratch)
    rows = plant.get_data_from_database(
        "alert", "INSERT INTO %s VALUES (2, N'未提交', 2.0); SELECT id FROM %s ORDER BY id"
        % (scratch, scratch))
    assert rows == [(1,), (2,)]  # the statement's own transaction sees its change
    assert direct(sql_standin, "SELECT id FROM %s" % scratch) == [(1,)]
    # The abandoned transaction was rolled back, so its lock is gone too.
    plant.update_data("alert", "INSERT INTO %s VALUES (3, N'之后', 3.0)" % scratch)
    assert plant.get_data_from_database("alert", "SELECT id FROM %s ORDER BY id" % scratch) \
        == [(1,), (3,)]


@pytest.mark.parametrize("call", [
    lambda gd: gd.get_model_info(1922),
    lambda gd: gd.get_data_from_database("alert", "SELECT 1"),
    lambda gd: gd.update_data("alert", "DELETE FROM model_cfg"),
], ids=["get_model_info", "get_data_from_database", "update_data"])
def test_a_wrong_password_is_refused_without_showing_it(plant, sql_standin, call):
    wrong = "Wr0ng-" + SQL_PASSWORD[::-1]
    plant._sql_pwd = wrong
    with pytest.raises(pymssql.OperationalError) as caught:
        call(plant)
    text = str(caught.value)
    assert "18456" in text
    if PYMSSQL_KEEPS_LOGIN_MESSAGES:
        assert "Login failed" in text
    assert wrong not in text and SQL_PASSWORD not in text
    assert len(direct(sql_standin, "SELECT model_id FROM model_cfg")) >= len(SEEDED)


# ---------------------------------------------------------------------------
# The central road: a stored model, cleaned by the cleaning service
# ---------------------------------------------------------------------------

def expected_query(record):
    """The cleaning query a model stands for, written out from its record."""
    items = [{"ItemName": p["PointId"], "ClearDeadZone": "false" if p["dead"] is True else "true"}
             for p in record["pointInfo"]]
    periods = [{"StartingTime": t["st"], "TerminalTime": t["et"]} for t in record["trainTime"]]
    return items, periods, int(record["sampling"]) * 1000


# How the cleaning service frames its reply: (compress, chunked), and what
# the stand-in then sent to requests, which asks for gzip.
FRAMINGS = {
    "gzip": ((True, False), ("gzip", False)),
    "Content-Length": ((False, False), (None, False)),
    "chunked": ((False, True), (None, True)),
    "gzip over chunked": ((True, True), ("gzip", True)),
}


@pytest.mark.parametrize("framing", FRAMINGS)
def test_fitted_model_is_cleaned_as_the_service_cleans_its_query(plant, fitted, historian_standin, framing):
    (compress, chunked), sent = FRAMINGS[framing]
    items, periods, sampling_ms = expected_query(fitted)
    (a_lo, a_hi), (b_lo, b_hi) = (fitted_bounds(p[0]) for p in POINTS[:2])
    constraint = ("[3#炉.炉膛温度]>%d and [3#炉.炉膛温度]<%d and [3#炉.一次风量]>%d and "
                  "[3#炉.一次风量]<%d  and ([3#炉.运行状态]==1)" % (a_lo, a_hi, b_lo, b_hi))
    reply = clean(items, periods, constraint, sampling_ms)
    # The fixture is only useful if cleaning keeps some rows and drops others.
    assert 0 < reply["AfterCleanSamNum"] < reply["BeforeCleanSamNum"]

    with historian_standin.framing(compress=compress, chunked=chunked):
        data, selected = plant.get_clean_data_from_vumo_condition(FITTED_ID)

    assert historian_standin.framings_sent == [sent]
    assert cleaning_query_seen(historian_standin)["Constraint"] == constraint
    assert selected is None
    assert data.shape == (reply["AfterCleanSamNum"], len(POINTS))
    expected = np.array(reply["ClearData"]).T
    np.testing.assert_array_equal(data, expected)
    assert (data.dtype, data.strides) == (expected.dtype, expected.strides)


@pytest.mark.parametrize("selection, columns", [
    (dict(points_description=["运行状态", "炉膛温度"]), [0, 4]),
    (dict(points_description="烟气氧量和给煤量"), [2, 3]),
    (dict(points_id=["3#炉.一次风量"]), [1]),
    (dict(points_description=["一次风量"], points_id=["3#炉.氧量"]), [1]),
])
def test_fitted_model_columns_chosen_by_description_or_id(plant, fitted, selection, columns):
    data, selected = plant.get_clean_data_from_vumo_condition(FITTED_ID, **selection)
    np.testing.assert_array_equal(selected, data[:, columns])
    assert selected.shape == (data.shape[0], len(columns)) and data.shape[0] > 0


@pytest.mark.parametrize("model_id", sorted(SEEDED))
def test_seeded_model_is_cleaned_as_the_service_cleans_its_query(plant, historian_standin,
                                                                model_id):
    record = SEEDED[model_id]
    items, periods, sampling_ms = expected_query(record)
    bounds = ["[%s]>%s and [%s]<%s" % (p["PointId"], p["Lower"], p["PointId"], p["Upper"])
              for p in record["pointInfo"]
              if p["limit"] is True and all(str(p[k]).lstrip("-").isdigit()
                                            for k in ("Lower", "Upper"))]
    condition = record["alarmmodelset"]["alarmcondition"]
    condition = condition.replace("=", "==").replace(">==", ">=").replace("<==", "<=")
    constraint = (" and ".join(bounds) + " " if bounds else "1==1") + " and (%s)" % condition
    reply = clean(items, periods, constraint, sampling_ms)

    data, selected = plant.get_clean_data_from_vumo_condition(model_id)

    assert cleaning_query_seen(historian_standin)["Constraint"] == constraint
    assert selected is None
    assert data.shape == (reply["AfterCleanSamNum"], len(items))
    np.testing.assert_array_equal(data, np.array(reply["ClearData"]).T)


@pytest.mark.long
@pytest.mark.parametrize("model_id", sorted(SEEDED))
def test_seeded_model_keeps_most_samples_and_each_rule_drops_some(plant, model_id):
    points = len(SEEDED[model_id]["pointInfo"])
    no_dead_zone = dict(dead_zone=["false"] * points)
    no_bounds = dict(limits=";" * (points - 1))

    def rows(**changes):
        return plant.get_clean_data_from_vumo_condition(model_id, **changes)[0].shape[0]

    kept = rows()
    every = rows(condition="", **no_dead_zone, **no_bounds)
    assert every / 2 < kept < every
    for rule_left_out in (no_dead_zone, no_bounds, dict(condition="")):
        assert rows(**rule_left_out) > kept, rule_left_out


@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("interval_use, sampling_ms, dcount", [(True, 60000, "4"),
                                                               (False, 300000, "5")])
def test_info_record_is_cleaned_with_its_counts(plant, fitted, historian_standin,
                                                interval_use, sampling_ms, dcount, framing):
    (compress, chunked), sent = FRAMINGS[framing]
    names = [p[0] for p in POINTS]
    (a_lo, a_hi), (b_lo, b_hi) = (fitted_bounds(n) for n in names[:2])
    info = {
        "Train_Data": {
            "time": ";".join("%s,%s" % period for period in PERIODS),
            "points": ",".join(names),
            "interval": 60000,
            "dead": "1,0,1,1,0",
            "limit": "1,1,0,1,0",
            # The fourth pair has a decimal point: it is not applied.
            "uplow": "%d,%d;%d,%d;0,999;1.5,9;," % (a_lo, a_hi, b_lo, b_hi),
        },
        "conditon": "[3#炉.运行状态]=1",
    }
    items = [{"ItemName": n, "ClearDeadZone": d} for n, d in
             zip(names, ["true", "false", "true", "true", "false"])]
    periods = [{"StartingTime": st, "TerminalTime": et} for st, et in PERIODS]
    constraint = ("[3#炉.炉膛温度]>%d and [3#炉.炉膛温度]<%d and [3#炉.一次风量]>%d and "
                  "[3#炉.一次风量]<%d  and ([3#炉.运行状态]==1)" % (a_lo, a_hi, b_lo, b_hi))
    reply = clean(items, periods, constraint, sampling_ms)
    assert 0 < reply["AfterCleanSamNum"] < reply["BeforeCleanSamNum"]

    with historian_standin.framing(compress=compress, chunked=chunked):
        data, before, after = plant.clean_clean_data(info, interval_use=interval_use)

    assert historian_standin.framings_sent == [sent]
    seen = cleaning_query_seen(historian_standin)
    assert (seen["Constraint"], seen["SamplingPeriod"], seen["DCount"]) \
        == (constraint, str(sampling_ms), dcount)
    assert (before, after) == (reply["BeforeCleanSamNum"], reply["AfterCleanSamNum"])
    np.testing.assert_array_equal(data, np.array(reply["ClearData"]).T)
