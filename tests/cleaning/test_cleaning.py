"""Cleaning-request assembly: a model's cleaned data from its stored record,
cleaned data from a record the caller assembles, and the limit check."""

import copy
import json
from urllib.parse import parse_qs, parse_qsl, urlsplit

import numpy as np
import pytest

QUERY_PATH = "/vumowebapi/vumotime/GetCleaningData"
QUERY_KEYS = ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]


def sent_query(target):
    """The query parameters of one recorded request target, decoded."""
    parts = urlsplit(target)
    assert parts.path == QUERY_PATH
    assert [key for key, _ in parse_qsl(parts.query, keep_blank_values=True)] == QUERY_KEYS
    decoded = parse_qs(parts.query, keep_blank_values=True)
    assert all(len(values) == 1 for values in decoded.values())
    return {key: values[0] for key, values in decoded.items()}


def items_text(*pairs):
    return str([{"ItemName": name, "ClearDeadZone": flag} for name, flag in pairs])


def cleaned_reply(clear_data, before=None, after=None):
    content = {"ClearData": clear_data}
    if before is not None:
        content.update(BeforeCleanSamNum=before, AfterCleanSamNum=after)
    return json.dumps(content)


# ---------------------------------------------------------------------------
# A model's record: A keeps its dead zone and has bounds 0..10, B has neither.

BASE_RECORD = {
    "sampling": 300,
    "trainTime": [{"st": "2021-03-01 00:00:00", "et": "2021-03-02 00:00:00"}],
    "pointInfo": [
        {"PointId": "A", "dead": True, "limit": True, "Lower": 0, "Upper": 10, "Description": "Flow"},
        {"PointId": "B", "dead": False, "limit": False, "Description": "Level"},
    ],
    "alarmmodelset": {"alarmcondition": "B=1"},
    "para": {"Model_info": {"unused": True}},
}


def model_record(drop=(), A=None, B=None, extra_points=(), **top):
    """BASE_RECORD with changes: `drop` names keys to remove ("sampling",
    "A.dead", "trainTime.0.st"), A and B update the point entries, extra
    points are appended, other keywords replace top-level keys."""
    record = copy.deepcopy(BASE_RECORD)
    record.update(top)
    record["pointInfo"][0].update(A or {})
    record["pointInfo"][1].update(B or {})
    record["pointInfo"].extend(copy.deepcopy(list(extra_points)))
    points = {"A": 0, "B": 1}
    for path in drop:
        head, _, key = path.partition(".")
        if not key:
            del record[head]
        elif head in points:
            del record["pointInfo"][points[head]][key]
        else:
            index, _, key = key.partition(".")
            del record[head][int(index)][key]
    return record


class Recorder:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(*args) if callable(self.result) else self.result


@pytest.fixture
def model(gd):
    """Binds a recording get_model_info that answers with BASE_RECORD; set
    `model.result` to answer with another record."""
    fake = Recorder(copy.deepcopy(BASE_RECORD))
    gd.get_model_info = fake
    return fake


def two_rows_per_item(items_info, sampling_time, constraints, interval):
    """Cleaned data with one column per item asked for: row r, column c holds 10*r + c."""
    return np.array([[10 * row + column for column in range(len(items_info))] for row in range(2)])


@pytest.fixture
def query(gd):
    """Binds a recording get_clean_data_from_vumo; `query.sent` is the one
    call's four positional arguments as a dict."""
    fake = Recorder(two_rows_per_item)

    def sent():
        assert len(fake.calls) == 1
        args, kwargs = fake.calls[0]
        assert kwargs == {}
        return dict(zip(["items_info", "sampling_time", "constraints", "interval"], args))

    fake.sent = sent
    gd.get_clean_data_from_vumo = fake
    return fake


# ---------------------------------------------------------------------------
# The model road, end to end through the cleaning service.


# Each road's record, its call, the counts its reply carries, the query sent
# for it and what the call returns beside the data.
RECORD_ROADS = {
    "model record": (lambda model: model.result, lambda gd, record: gd.get_clean_data_from_vumo_condition("model-7"),
                     (None, None), {
        "ItemsInfo": "[{'ItemName': 'A', 'ClearDeadZone': 'false'}, {'ItemName': 'B', 'ClearDeadZone': 'true'}]",
        "SamplingTimePeriods": "[{'StartingTime': '2021-03-01 00:00:00', 'TerminalTime': '2021-03-02 00:00:00'}]",
        "Constraint": "[A]>0 and [A]<10  and (B==1)",
        "SamplingPeriod": "300000",
        "DCount": "6",
    }, (None,)),
    "info record": (lambda model: info_record(), lambda gd, record: gd.clean_clean_data(record, interval_use=True),
                    (10, 3), {
        "ItemsInfo": "[{'ItemName': 'A', 'ClearDeadZone': 'true'}, {'ItemName': 'B', 'ClearDeadZone': 'false'}]",
        "SamplingTimePeriods": "[{'StartingTime': '2021-03-01 00:00:00', 'TerminalTime': '2021-03-02 00:00:00'}, "
        "{'StartingTime': '2021-04-01 00:00:00', 'TerminalTime': '2021-04-02 00:00:00'}]",
        "Constraint": "[A]>0 and [A]<10 and [B]>5 and [B]<20  and (A==1)",
        "SamplingPeriod": "10000",
        "DCount": "60",
    }, (10, 3)),
}


@pytest.mark.parametrize("road", RECORD_ROADS)
def test_a_record_becomes_one_cleaning_query(gd, model, cleaning_service, road):
    """The model's record (looked up once, as a model) or the caller's info
    record: one query, the array of its reply, the record left as it was."""
    record_of, call, counts, query, beside = RECORD_ROADS[road]
    record = record_of(model)
    kept = copy.deepcopy(record)
    cleaning_service.reply(cleaned_reply([[1.5, 2, 3], [4, 5, 6]], *counts))

    data, *rest = call(gd, record)

    assert model.calls == ([(("model-7",), {"model": True})] if road == "model record" else [])
    assert len(cleaning_service.targets) == 1
    assert sent_query(cleaning_service.targets[0]) == query
    assert data.dtype == np.float64
    assert data.shape == (3, 2)
    np.testing.assert_array_equal(data, [[1.5, 4], [2, 5], [3, 6]])
    assert tuple(rest) == beside
    assert [type(value) for value in rest] == [type(value) for value in beside]
    assert record == kept


def test_selection_by_description_is_a_column_array(gd, model, cleaning_service):
    cleaning_service.reply(cleaned_reply([[1, 2, 3], [4, 5, 6]]))

    data, selected = gd.get_clean_data_from_vumo_condition("model-7", points_description=["Level"])

    assert selected.shape == (3, 1)
    np.testing.assert_array_equal(selected, [[4], [5], [6]])
    np.testing.assert_array_equal(data, [[1, 4], [2, 5], [3, 6]])


# ---------------------------------------------------------------------------
# What the model road derives, and what the caller may put in its place.

BOUNDS_A = "[A]>0 and [A]<10 "


class AddedOnTheRight:
    """A condition that is not a text but knows how to follow one."""

    def __radd__(self, constraints):
        return constraints + " and (added)"
OWN_PERIODS = [{"StartingTime": "a", "TerminalTime": "b"}, {"StartingTime": "c", "TerminalTime": "d"}]


def items(*pairs):
    return [{"ItemName": name, "ClearDeadZone": flag} for name, flag in pairs]


@pytest.mark.parametrize(
    "record, kwargs, sent_as, expected",
    [
        # sampling period: seconds to milliseconds, int() first
        pytest.param(model_record(sampling=2.5), {}, "interval", 2000, id="sampling-float-truncated"),
        pytest.param(model_record(sampling="60"), {}, "interval", 60000, id="sampling-text"),
        pytest.param(model_record(drop=["sampling"]), {"interval": 7}, "interval", 7, id="interval-given"),
        pytest.param(model_record(drop=["sampling"]), {"interval": 0}, "interval", 0, id="interval-zero-is-given"),
        pytest.param(model_record(drop=["sampling"]), {"interval": "5s"}, "interval", "5s", id="interval-any-object"),
        # periods
        pytest.param(
            model_record(trainTime=[{"st": 1, "et": None}, {"st": "c", "et": "d"}]),
            {},
            "sampling_time",
            [{"StartingTime": 1, "TerminalTime": None}, {"StartingTime": "c", "TerminalTime": "d"}],
            id="periods-as-stored",
        ),
        pytest.param(
            model_record(drop=["trainTime"]), {"sampling_times": "a,b;c,d"}, "sampling_time", OWN_PERIODS,
            id="periods-given",
        ),
        pytest.param(
            model_record(drop=["trainTime"]), {"sampling_times": "a,b,z;c,d,"}, "sampling_time", OWN_PERIODS,
            id="periods-extra-fields-ignored",
        ),
        # dead-zone flags: only the boolean true keeps the dead zone
        pytest.param(model_record(B={"dead": 1}), {}, "items_info", items(("A", "false"), ("B", "true")), id="dead-1"),
        pytest.param(
            model_record(A={"dead": "true"}, B={"dead": None}), {}, "items_info",
            items(("A", "true"), ("B", "true")), id="dead-text-and-null",
        ),
        pytest.param(
            model_record(drop=["A.dead", "B.dead"]), {"dead_zone": ["true", "false"]}, "items_info",
            items(("A", "true"), ("B", "false")), id="dead-zone-list",
        ),
        pytest.param(
            model_record(drop=["A.dead", "B.dead"]), {"dead_zone": "tf"}, "items_info",
            items(("A", "t"), ("B", "f")), id="dead-zone-text-by-character",
        ),
        pytest.param(
            model_record(drop=["A.dead", "B.dead"]), {"dead_zone": (True, 0, "surplus")}, "items_info",
            items(("A", True), ("B", 0)), id="dead-zone-values-unchanged-surplus-ignored",
        ),
        pytest.param(model_record(), {"dead_zone": []}, "items_info", [], id="dead-zone-empty"),
        pytest.param(
            model_record(), {"dead_zone": iter(["x"])}, "items_info", items(("A", "x")), id="dead-zone-shorter",
        ),
        # bounds from the record: `limit` must be the boolean true, bounds whole numbers
        pytest.param(model_record(A={"limit": 1}), {}, "constraints", "1==1 and (B==1)", id="limit-1"),
        pytest.param(model_record(A={"limit": "true"}), {}, "constraints", "1==1 and (B==1)", id="limit-text"),
        pytest.param(model_record(A={"Lower": 0.5}), {}, "constraints", "1==1 and (B==1)", id="lower-fraction"),
        pytest.param(model_record(A={"Lower": 10.0}), {}, "constraints", "1==1 and (B==1)", id="lower-float"),
        pytest.param(
            model_record(A={"Lower": -5, "Upper": "100"}), {}, "constraints", "[A]>-5 and [A]<100  and (B==1)",
            id="bounds-negative-and-text",
        ),
        pytest.param(
            model_record(B={"limit": True, "Lower": 5, "Upper": 20}), {}, "constraints",
            "[A]>0 and [A]<10 and [B]>5 and [B]<20  and (B==1)", id="bounds-two-points",
        ),
        # bounds given as text
        pytest.param(
            model_record(drop=["A.limit", "A.Lower", "A.Upper", "B.limit"]), {"limits": "0,10;5,20"}, "constraints",
            "[A]>0 and [A]<10 and [B]>5 and [B]<20  and (B==1)", id="limits-given",
        ),
        pytest.param(
            model_record(), {"limits": "0,10;x,20"}, "constraints", BOUNDS_A + " and (B==1)", id="limits-one-rejected",
        ),
        pytest.param(
            model_record(),
            {"limits": "1,2,3;-1,-2"},
            "constraints",
            "[A]>1 and [A]<2 and [B]>-1 and [B]<-2  and (B==1)",
            id="limits-third-field-checked-not-used",
        ),
        pytest.param(
            model_record(), {"limits": "0,10;5,20;x"}, "constraints",
            "[A]>0 and [A]<10 and [B]>5 and [B]<20  and (B==1)", id="limits-surplus-rejected-ignored",
        ),
        # the condition: the caller's is appended as it stands
        pytest.param(
            model_record(drop=["alarmmodelset"]), {"condition": "x=1"}, "constraints", BOUNDS_A + "x=1",
            id="condition-not-rewritten",
        ),
        pytest.param(
            model_record(), {"condition": "x=1", "limits": "x,1;y,2"}, "constraints", "1==1x=1",
            id="condition-joined-to-always-true",
        ),
        pytest.param(model_record(), {"condition": ""}, "constraints", BOUNDS_A, id="condition-empty-is-given"),
        pytest.param(
            model_record(), {"condition": AddedOnTheRight()}, "constraints", BOUNDS_A + " and (added)",
            id="condition-added-with-plus",
        ),
        pytest.param(
            model_record(), {"condition": " and (x==1)"}, "constraints", BOUNDS_A + " and (x==1)",
            id="condition-with-its-own-joint",
        ),
        pytest.param(
            model_record(), {"condition": " and (x\n==1)\n"}, "constraints", BOUNDS_A + " and (x ==1) ",
            id="condition-newlines-become-blanks",
        ),
        pytest.param(
            model_record(A={"PointId": "P\nQ"}), {}, "constraints", "[P Q]>0 and [P Q]<10  and (B==1)",
            id="newline-in-point-id",
        ),
    ],
)
def test_derived_values_and_overrides(gd, model, query, record, kwargs, sent_as, expected):
    model.result = record

    data, selected = gd.get_clean_data_from_vumo_condition("model-7", **kwargs)

    assert model.calls == [(("model-7",), {"model": True})]
    sent = query.sent()
    assert sent[sent_as] == expected
    assert type(sent[sent_as]) is type(expected)
    assert selected is None


def test_defaults_are_tested_for_identity_with_none(gd, model, query):
    """Every empty or false argument replaces what the record would give."""
    record = model_record(drop=["sampling", "trainTime", "A.dead", "A.limit", "alarmmodelset"])
    del record["pointInfo"][1]
    model.result = record

    gd.get_clean_data_from_vumo_condition("m", "x,y", [], "", "", 0, None, None)

    assert query.sent() == {
        "items_info": [],
        "sampling_time": [{"StartingTime": "x", "TerminalTime": "y"}],
        "constraints": "1==1",
        "interval": 0,
    }


@pytest.mark.parametrize(
    "returned, accepted_by_model_road, accepted_by_info_road",
    [(True, True, True), (1, True, True), ("yes", True, False), (0, False, False), (None, False, False)],
)
def test_limit_check_is_looked_up_at_call_time(
    gd, model, query, cleaning_service, returned, accepted_by_model_road, accepted_by_info_road
):
    """The model road tests the check's truth, the info road compares it with True."""
    check = Recorder(returned)
    gd.is_number = check
    cleaning_service.reply(cleaned_reply([[1]], 1, 1))

    gd.get_clean_data_from_vumo_condition("m")
    gd.clean_clean_data(
        {"Train_Data": {"time": "a,b", "points": "P", "dead": "0", "limit": "1", "uplow": "3,x"}, "conditon": ""}
    )

    assert check.calls == [((["0", "10"],), {}), ((["", ""],), {}), ((["3", "x"],), {})]
    model_bounds = "[A]>0 and [A]<10 and [B]> and [B]<  and (B==1)" if accepted_by_model_road else "1==1 and (B==1)"
    assert query.sent()["constraints"] == model_bounds
    info_bounds = "[P]>3 and [P]<x  and ()" if accepted_by_info_road else "1==1 and ()"
    assert sent_query(cleaning_service.targets[0])["Constraint"] == info_bounds


def test_limit_check_calls_another_function_of_the_module_bound_as_is_number(gd, model, cleaning_service):
    """Only is_number itself is run without a call: any other function of the module is called."""
    gd.is_number = gd.get_k_vector
    cleaning_service.reply(cleaned_reply([[1]], 1, 1))

    with pytest.raises(TypeError, match="get_k_vector"):
        gd.get_clean_data_from_vumo_condition("m")


# ---------------------------------------------------------------------------
# Choosing columns.

SELECTION_RECORD = model_record(extra_points=[{"PointId": "C", "dead": False, "limit": False, "Description": "Flow"}])


@pytest.mark.parametrize(
    "kwargs, columns",
    [
        pytest.param({"points_description": ["Level"]}, [1], id="description"),
        pytest.param({"points_description": ("Flow",)}, [0, 2], id="shared-description-all-chosen"),
        pytest.param({"points_description": ["Level", "Flow"]}, [0, 1, 2], id="pointinfo-order-not-callers"),
        pytest.param({"points_description": {"Level"}}, [1], id="description-set"),
        pytest.param({"points_description": "Flow rate"}, [0, 2], id="description-text-substrings"),
        pytest.param({"points_id": ["C", "A"]}, [0, 2], id="id"),
        pytest.param({"points_id": "AB"}, [0, 1], id="id-text-substrings"),
        pytest.param({"points_description": ["Level"], "points_id": ["A"]}, [1], id="description-wins-over-id"),
        pytest.param({"points_description": None, "points_id": ["B"]}, [1], id="id-with-description-none"),
        pytest.param({"points_description": ["Pressure"]}, [], id="no-match"),
        pytest.param({"points_description": []}, [], id="empty-description-list-is-given"),
        pytest.param({"points_description": [], "points_id": ["A"]}, [], id="empty-description-still-wins"),
    ],
)
def test_selection_of_columns(gd, model, query, kwargs, columns):
    model.result = copy.deepcopy(SELECTION_RECORD)

    data, selected = gd.get_clean_data_from_vumo_condition("m", **kwargs)

    np.testing.assert_array_equal(data, [[0, 1, 2], [10, 11, 12]])
    assert selected.shape == (2, len(columns))
    np.testing.assert_array_equal(selected, data[:, columns])


def test_selection_past_the_last_item_fails_after_the_query(gd, model, cleaning_service):
    """A dead_zone shorter than pointInfo asks for fewer items than there are points."""
    cleaning_service.reply(cleaned_reply([[1, 2]]))

    with pytest.raises(IndexError):
        gd.get_clean_data_from_vumo_condition("m", dead_zone=["true"], points_description=["Level"])

    assert len(cleaning_service.targets) == 1
    assert sent_query(cleaning_service.targets[0])["ItemsInfo"] == items_text(("A", "true"))


def test_selection_container_without_in_fails_after_the_query(gd, model, query):
    with pytest.raises(TypeError):
        gd.get_clean_data_from_vumo_condition("m", points_id=5)

    assert len(query.calls) == 1


# ---------------------------------------------------------------------------
# Failures of the model road before anything is sent.


@pytest.mark.parametrize(
    "record, kwargs, error",
    [
        pytest.param(model_record(drop=["sampling"]), {}, KeyError("sampling"), id="sampling"),
        pytest.param(model_record(drop=["trainTime"]), {}, KeyError("trainTime"), id="trainTime"),
        pytest.param(model_record(drop=["trainTime.0.et"]), {}, KeyError("et"), id="time-entry-et"),
        pytest.param(model_record(drop=["pointInfo"]), {}, KeyError("pointInfo"), id="pointInfo"),
        pytest.param(model_record(drop=["B.PointId"]), {}, KeyError("PointId"), id="point-id"),
        pytest.param(model_record(drop=["B.dead"]), {}, KeyError("dead"), id="dead"),
        pytest.param(model_record(drop=["B.limit"]), {}, KeyError("limit"), id="limit"),
        pytest.param(model_record(drop=["A.Upper"]), {}, KeyError("Upper"), id="upper"),
        pytest.param(model_record(drop=["alarmmodelset"]), {}, KeyError("alarmmodelset"), id="alarmmodelset"),
        pytest.param(model_record(sampling="5.5"), {}, ValueError(), id="sampling-not-whole"),
        pytest.param(model_record(sampling=None), {}, TypeError(), id="sampling-null"),
        pytest.param(model_record(A={"PointId": 7}), {}, TypeError(), id="point-id-not-text"),
        pytest.param(model_record(alarmmodelset={"alarmcondition": 1}), {}, AttributeError(), id="condition-number"),
        pytest.param(model_record(), {"condition": 1}, TypeError(), id="own-condition-number"),
        pytest.param(model_record(), {"limits": "0,10"}, AttributeError(), id="limits-shorter"),
        pytest.param(model_record(), {"limits": "0,10;5,20;7,8"}, TypeError(), id="limits-longer-passing"),
        pytest.param(model_record(), {"limits": "0,10;5,20;7"}, TypeError(), id="limits-longer-one-field"),
        pytest.param(model_record(), {"limits": "0,10;5"}, IndexError(), id="limits-one-field"),
        pytest.param(
            model_record(B={"PointId": 7}), {"limits": "0,10;5"}, TypeError(), id="limits-point-id-before-upper-bound"
        ),
        pytest.param(model_record(), {"limits": ["0,10"]}, AttributeError(), id="limits-not-text"),
        pytest.param(model_record(), {"sampling_times": ""}, IndexError(), id="sampling-times-empty"),
        pytest.param(model_record(), {"sampling_times": "a,b;"}, IndexError(), id="sampling-times-trailing"),
        pytest.param(model_record(), {"dead_zone": 5}, TypeError(), id="dead-zone-not-iterable"),
    ],
)
def test_model_road_fails_before_sending(gd, model, cleaning_service, record, kwargs, error):
    model.result = record

    with pytest.raises(type(error)) as raised:
        gd.get_clean_data_from_vumo_condition("m", **kwargs)

    if isinstance(error, KeyError):
        assert raised.value.args == error.args
    assert cleaning_service.targets == []


def joining_error(value):
    """The message of the TypeError that joining a text with `value` raises here."""
    with pytest.raises(TypeError) as raised:
        "" + value
    return str(raised.value)


@pytest.mark.parametrize(
    "record, kwargs, culprit",
    [
        pytest.param(model_record(A={"PointId": 7}), {}, 7, id="point-id"),
        pytest.param(model_record(B={"PointId": [7]}), {"limits": "0,10;5"}, [7], id="point-id-of-given-limits"),
        pytest.param(model_record(), {"condition": 1}, 1, id="condition-number"),
        pytest.param(model_record(), {"condition": b" and (x)"}, b" and (x)", id="condition-bytes"),
    ],
)
def test_a_value_that_is_not_text_fails_as_joining_a_text_with_it(gd, model, query, record, kwargs, culprit):
    model.result = record

    with pytest.raises(TypeError) as raised:
        gd.get_clean_data_from_vumo_condition("m", **kwargs)

    assert str(raised.value) == joining_error(culprit)
    assert query.calls == []


def test_model_lookup_failure_passes_unchanged(gd, cleaning_service):
    def missing(model_id, model=False):
        raise IndexError("no model %s" % model_id)

    gd.get_model_info = missing

    with pytest.raises(IndexError, match="no model 9"):
        gd.get_clean_data_from_vumo_condition(9)
    assert cleaning_service.targets == []


# ---------------------------------------------------------------------------
# The info road, end to end through the cleaning service.

INFO_TRAIN_DATA = {
    "time": "2021-03-01 00:00:00,2021-03-02 00:00:00;2021-04-01 00:00:00,2021-04-02 00:00:00",
    "points": "A,B",
    "interval": 10000,
    "dead": "1,0",
    "limit": "1,1",
    "uplow": "0,10;5,20",
}


def info_record(conditon="A=1", **train_data):
    record = {"Train_Data": dict(INFO_TRAIN_DATA), "conditon": conditon}
    record["Train_Data"].update(train_data)
    return record


def test_info_road_escapes_query_characters_in_point_names(gd, cleaning_service):
    cleaning_service.reply(cleaned_reply([[1]], before=1, after=1))

    gd.clean_clean_data(info_record(conditon="x=1", points="1#机组&x+y", dead="0", limit="1", uplow="0,10", time="a,b"))

    (target,) = cleaning_service.targets
    path, _, raw_query = target.partition("?")
    assert path == QUERY_PATH
    assert [piece.partition("=")[0] for piece in raw_query.split("&")] == QUERY_KEYS
    assert target.count("1%23%E6%9C%BA%E7%BB%84%26x%2By") == 3
    assert not set("#+ ") & set(target)
    assert sent_query(cleaning_service.targets[0])["ItemsInfo"] == items_text(("1#机组&x+y", "false"))


ABSENT = object()


@pytest.mark.parametrize(
    "interval_use, interval, sampling_period, dcount",
    [
        (True, 10000, "10000", "60"),
        (True, 100000, "100000", "6"),
        (True, 300000, "300000", "5"),
        (True, 1000, "1000", "4"),
        (True, 10000.0, "10000.0", "60"),
        (True, "10000", "10000", "4"),
        ("any true object", 100000, "100000", "6"),
        (False, 10000, "300000", "5"),
        (False, ABSENT, "300000", "5"),
        ([], ABSENT, "300000", "5"),
    ],
)
def test_sampling_period_and_count(gd, cleaning_service, interval_use, interval, sampling_period, dcount):
    info = info_record()
    if interval is ABSENT:
        del info["Train_Data"]["interval"]
    else:
        info["Train_Data"]["interval"] = interval
    cleaning_service.reply(cleaned_reply([[1]], before=1, after=1))

    gd.clean_clean_data(info, interval_use)

    sent = sent_query(cleaning_service.targets[0])
    assert (sent["SamplingPeriod"], sent["DCount"]) == (sampling_period, dcount)


@pytest.mark.parametrize(
    "train_data, conditon, items_info, constraint",
    [
        pytest.param(
            {"dead": "1 ,0", "limit": "1 ,01"}, "", items_text(("A", "false"), ("B", "false")), "1==1 and ()",
            id="flags-count-only-as-exactly-1",
        ),
        pytest.param(
            {"limit": "true,1"}, "x", items_text(("A", "true"), ("B", "false")), "[B]>5 and [B]<20  and (x)",
            id="limit-text-true-not-set",
        ),
        pytest.param(
            {"uplow": "0.5,10;5, 20"}, "x", items_text(("A", "true"), ("B", "false")), "1==1 and (x)",
            id="rejected-pairs",
        ),
        pytest.param(
            {"points": " A,B", "limit": "1,0", "uplow": "-3,-1"}, "x", items_text((" A", "true"), ("B", "false")),
            "[ A]>-3 and [ A]<-1  and (x)", id="blank-kept-in-name-surplus-flags-ignored",
        ),
        pytest.param(
            {"points": "", "dead": "0", "limit": "0"}, "x", items_text(("", "false")), "1==1 and (x)",
            id="empty-points-one-empty-item",
        ),
        pytest.param(
            {"points": "A\nB", "dead": "0", "limit": "1", "uplow": "1,2"}, "x", items_text(("A\nB", "false")),
            "[A B]>1 and [A B]<2  and (x)", id="newline-in-constraint-only",
        ),
    ],
)
def test_info_road_flags_and_bounds(gd, cleaning_service, train_data, conditon, items_info, constraint):
    cleaning_service.reply(cleaned_reply([[1]], before=1, after=1))

    gd.clean_clean_data(info_record(conditon, **train_data))

    sent = sent_query(cleaning_service.targets[0])
    assert (sent["ItemsInfo"], sent["Constraint"]) == (items_info, constraint)


@pytest.mark.parametrize(
    "info, interval_use, error",
    [
        pytest.param({"conditon": ""}, False, KeyError("Train_Data"), id="train-data"),
        pytest.param({"Train_Data": INFO_TRAIN_DATA}, False, KeyError("conditon"), id="conditon"),
        pytest.param({"Train_Data": INFO_TRAIN_DATA, "condition": ""}, False, KeyError("conditon"), id="nine-letters"),
        pytest.param(info_record(time=ABSENT), False, KeyError("time"), id="time"),
        pytest.param(info_record(points=ABSENT), False, KeyError("points"), id="points"),
        pytest.param(info_record(interval=ABSENT), True, KeyError("interval"), id="interval-when-used"),
        pytest.param(info_record(dead=ABSENT), False, KeyError("dead"), id="dead"),
        pytest.param(info_record(limit=ABSENT), False, KeyError("limit"), id="limit"),
        pytest.param(info_record(uplow=ABSENT), False, KeyError("uplow"), id="uplow"),
        pytest.param(info_record(conditon=None), False, AttributeError(), id="conditon-not-text"),
        pytest.param(info_record(points=["A"]), False, AttributeError(), id="points-not-text"),
        pytest.param(info_record(dead="1"), False, IndexError(), id="dead-shorter"),
        pytest.param(info_record(limit="1"), False, IndexError(), id="limit-shorter"),
        pytest.param(info_record(uplow="0,10"), False, IndexError(), id="uplow-missing-for-flagged-point"),
        pytest.param(info_record(uplow="0,10;5"), False, IndexError(), id="pair-with-one-field"),
        pytest.param(info_record(time=""), False, IndexError(), id="time-empty"),
        pytest.param(info_record(time="a,b;c"), False, IndexError(), id="time-entry-without-comma"),
    ],
)
def test_info_road_fails_before_sending(gd, cleaning_service, info, interval_use, error):
    for key in [key for key, value in info.get("Train_Data", {}).items() if value is ABSENT]:
        del info["Train_Data"][key]

    with pytest.raises(type(error)) as raised:
        gd.clean_clean_data(info, interval_use)

    if isinstance(error, KeyError):
        assert raised.value.args == error.args
    assert cleaning_service.targets == []


@pytest.mark.parametrize("body", ["", "<html>500</html>"])
def test_undecodable_reply(gd, model, cleaning_service, config, body):
    """The info road lets the decoding error through; the model road's query turns it into CleanError."""
    cleaning_service.reply(body, status=500)
    cleaning_service.reply(body, status=500)

    with pytest.raises(json.JSONDecodeError):
        gd.clean_clean_data(info_record())
    with pytest.raises(gd.CleanError) as raised:
        gd.get_clean_data_from_vumo_condition("m")
    assert raised.value.args == ("failed",)
    assert len(cleaning_service.targets) == 2


# ---------------------------------------------------------------------------
# Conditions: a lone "=" is the service's "==", every other operator stays.


@pytest.mark.parametrize(
    "written, sent",
    [
        ("x=1", "x==1"),
        ("x==1", "x==1"),
        ("x!=1", "x!=1"),
        ("x>=1", "x>=1"),
        ("x<=1", "x<=1"),
        ("x===1", "x===1"),
        ("=1", "==1"),
        ("x=", "x=="),
        ("=", "=="),
        ("a=b=c", "a==b==c"),
        ("x= =1", "x== ==1"),
        ("[A]>=1 and [B]=2 or [C]!=3", "[A]>=1 and [B]==2 or [C]!=3"),
        ("x=1\ny<=2", "x==1 y<=2"),
        ("[温度]=1 and [压力]<=2", "[温度]==1 and [压力]<=2"),
        ("é=ü", "é==ü"),
        ("", ""),
    ],
)
@pytest.mark.parametrize("road", ["model", "info"])
def test_condition_equality_rewrite(gd, model, cleaning_service, road, written, sent):
    if road == "model":
        model.result = model_record(alarmmodelset={"alarmcondition": written})
        cleaning_service.reply(cleaned_reply([[1], [2]]))
        gd.get_clean_data_from_vumo_condition("m")
        expected = BOUNDS_A + " and (" + sent + ")"
    else:
        cleaning_service.reply(cleaned_reply([[1], [2]], before=1, after=1))
        gd.clean_clean_data(info_record(conditon=written, limit="0,0"))
        expected = "1==1 and (" + sent + ")"

    assert sent_query(cleaning_service.targets[0])["Constraint"] == expected


# ---------------------------------------------------------------------------
# The limit check.


@pytest.mark.parametrize(
    "limits, expected",
    [
        (["0", "100"], True),
        (("-20", "-5"), True),
        (["5-", "1-2", "--7"], True),
        (["0", "1.5"], False),
        (["", ""], False),
        (["--"], False),
        (["-"], False),
        (["+3"], False),
        (["1e3"], False),
        ([" 7"], False),
        (["7 "], False),
        (["１２"], True),
        (["٣", "²"], True),
        (["½"], False),
        ([], True),
        ("12", True),
        ("1,2", False),
        ("", True),
        (["abc", 5], False),
        (["1", "x", None], False),
    ],
)
def test_is_number(gd, limits, expected):
    assert gd.is_number(limits) is expected


def test_is_number_stops_at_the_first_rejected_element(gd):
    elements = iter(["1", "x", "2", "3"])

    assert gd.is_number(elements) is False
    assert list(elements) == ["2", "3"]


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda f: f([5, "abc"]), AttributeError, id="number-before-rejection"),
        pytest.param(lambda f: f(["1", None]), AttributeError, id="none-element"),
        pytest.param(lambda f: f([b"1"]), TypeError, id="bytes-element"),
        pytest.param(lambda f: f(None), TypeError, id="not-iterable"),
        pytest.param(lambda f: f(12), TypeError, id="number"),
        pytest.param(lambda f: f(limits=["1"]), TypeError, id="keyword"),
        pytest.param(lambda f: f(), TypeError, id="no-argument"),
        pytest.param(lambda f: f(["1"], ["2"]), TypeError, id="two-arguments"),
    ],
)
def test_is_number_errors(gd, call, error):
    with pytest.raises(error):
        call(gd.is_number)
