"""The cleaning query: what crosses the wire, the array made of the reply,
and the one failure turned into CleanError."""

import json
import types
from urllib.parse import parse_qs, urlsplit

import numpy as np
import pytest

ITEMS = [{"ItemName": "P1", "ClearDeadZone": "true"}, {"ItemName": "P2", "ClearDeadZone": "false"}]
PERIODS = [{"StartingTime": "2026-11-01 00:00:00", "TerminalTime": "2026-11-02 00:00:00"}]
CONSTRAINT = "[P1]>0 and [P1]<10  and (P2==1)"
REPLY = json.dumps({"ClearData": [[1, 2, 3], [4, 5, 6]], "BeforeCleanSamNum": 3, "AfterCleanSamNum": 3})


def query_of(target):
    parts = urlsplit(target)
    assert parts.path == "/vumowebapi/vumotime/GetCleaningData"
    return {key: values[0] for key, values in parse_qs(parts.query, keep_blank_values=True).items()}, parts.query


def test_the_query_carries_the_printed_values(gd, cleaning_service):
    cleaning_service.reply(REPLY)
    gd.get_clean_data_from_vumo(ITEMS, PERIODS, CONSTRAINT, 300000)
    (target,) = cleaning_service.targets
    query, raw = query_of(target)
    assert query == {
        "ItemsInfo": "[{'ItemName': 'P1', 'ClearDeadZone': 'true'}, {'ItemName': 'P2', 'ClearDeadZone': 'false'}]",
        "SamplingTimePeriods": "[{'StartingTime': '2026-11-01 00:00:00', 'TerminalTime': '2026-11-02 00:00:00'}]",
        "Constraint": CONSTRAINT,
        "SamplingPeriod": "300000",
        "DCount": "6",
    }
    assert list(query) == ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]
    assert "'ItemName':%20'P1'" in raw


@pytest.mark.parametrize(
    "value, on_the_wire",
    [
        ("1#机组.温度", "1%23%E6%9C%BA%E7%BB%84.%E6%B8%A9%E5%BA%A6"),
        ("a&SamplingPeriod=1", "a%26SamplingPeriod=1"),
        ("x+y", "x%2By"),
        ("100%", "100%25"),
        ("%23", "%2523"),
        ("two  blanks", "two%20%20blanks"),
    ],
)
def test_characters_that_change_a_query_arrive_whole(gd, cleaning_service, value, on_the_wire):
    cleaning_service.reply(REPLY)
    gd.get_clean_data_from_vumo(value, value, value, value)
    query, raw = query_of(cleaning_service.targets[0])
    assert query == {
        "ItemsInfo": value,
        "SamplingTimePeriods": value,
        "Constraint": value,
        "SamplingPeriod": value,
        "DCount": "6",
    }
    assert raw.startswith("ItemsInfo=" + on_the_wire + "&SamplingTimePeriods=")


@pytest.mark.parametrize("interval, text", [(300000, "300000"), (300000.0, "300000.0"), ("10000", "10000")])
def test_sampling_period_is_the_text_of_the_interval(gd, cleaning_service, interval, text):
    cleaning_service.reply(REPLY)
    gd.get_clean_data_from_vumo("[]", "[]", "1==1", interval)
    assert query_of(cleaning_service.targets[0])[0]["SamplingPeriod"] == text


def test_a_percent_in_the_address_is_not_a_directive(gd, config, cleaning_service):
    cleaning_service.reply(REPLY)
    config._CLEAN_IP = cleaning_service.address + "/zone%s"
    data = gd.get_clean_data_from_vumo("I", "T", "C", 1)
    target = cleaning_service.targets[0]
    assert target.startswith("/zone%25s/vumowebapi/vumotime/GetCleaningData?ItemsInfo=I&SamplingTimePeriods=T&")
    assert data.shape == (3, 2)


def test_the_address_is_read_at_every_call(gd, config, cleaning_service):
    from tests.support.http import RecordingServer

    other = RecordingServer().start()
    try:
        other.reply(REPLY)
        cleaning_service.reply(REPLY)
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
        config._CLEAN_IP = other.address
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
        assert len(cleaning_service.targets) == len(other.targets) == 1
    finally:
        other.stop()


def test_no_address_setting_fails_before_any_request(gd, config, cleaning_service):
    del config._CLEAN_IP
    with pytest.raises(AttributeError, match="_CLEAN_IP"):
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
    assert cleaning_service.targets == []


@pytest.mark.parametrize(
    "clear_data, expected",
    [
        ([[1, 2, 3], [4, 5, 6]], np.array([[1, 4], [2, 5], [3, 6]])),
        ([[0.5, -1e300], [2.25, 3.0]], np.array([[0.5, 2.25], [-1e300, 3.0]])),
        ([[1, 2.5]], np.array([[1.0], [2.5]])),
        ([], np.array([])),
        ([1, 2, 3], np.array([1, 2, 3])),
    ],
)
def test_the_array_has_a_column_per_item(gd, cleaning_service, clear_data, expected):
    cleaning_service.reply(json.dumps({"ClearData": clear_data, "Other": "ignored"}))
    data = gd.get_clean_data_from_vumo("I", "T", "C", 1)
    assert data.dtype == expected.dtype
    assert data.shape == expected.shape
    np.testing.assert_array_equal(data, expected)


def test_an_error_status_with_a_json_body_is_used_like_a_success(gd, cleaning_service):
    cleaning_service.reply(REPLY, status=500)
    assert gd.get_clean_data_from_vumo("I", "T", "C", 1)[0].tolist() == [1, 4]


@pytest.mark.parametrize(
    "body, status", [("", 200), ("<html><body>Internal Server Error</body></html>", 500), ("{'ClearData': []}", 200)]
)
def test_a_body_that_is_not_json_raises_clean_error(gd, cleaning_service, body, status):
    cleaning_service.reply(body, status=status, content_type="text/html")
    with pytest.raises(gd.CleanError) as raised:
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
    error = raised.value
    assert error.args == ("failed",)
    assert isinstance(error.__context__, json.JSONDecodeError)
    assert error.__cause__ is None and not error.__suppress_context__
    assert error.__context__.__traceback__ is not None


def test_clean_error_inside_a_handler_chains_like_python(gd, cleaning_service):
    cleaning_service.reply("")
    try:
        raise LookupError("outer")
    except LookupError:
        with pytest.raises(gd.CleanError) as raised:
            gd.get_clean_data_from_vumo("I", "T", "C", 1)
    chain = []
    error = raised.value.__context__
    while error is not None:
        chain.append(error)
        error = error.__context__
    assert isinstance(chain[0], json.JSONDecodeError)
    assert isinstance(chain[-1], LookupError)


def test_clean_error_is_looked_up_when_raised(gd, cleaning_service):
    class Replacement(Exception):
        pass

    gd.CleanError = Replacement
    cleaning_service.reply("not json")
    with pytest.raises(Replacement):
        gd.get_clean_data_from_vumo("I", "T", "C", 1)


class NotAnError:
    pass


def refusing(message):
    raise RuntimeError("no " + message)


@pytest.mark.parametrize("clean_error", [5, NotAnError, str, refusing],
                         ids=["not callable", "not an exception class", "returns no exception", "raises"])
def test_a_clean_error_that_cannot_be_raised_has_the_decoding_error_as_context(gd, cleaning_service, clean_error):
    """As `raise CleanError("failed")` in the handler of the decoding error
    fails: with that failure, whose context is the decoding error."""
    try:
        try:
            json.loads("not json")
        except json.JSONDecodeError:
            raise clean_error("failed")  # noqa: B904 (the decoding error is its context, not its cause)
    except Exception as error:
        expected = error
    gd.CleanError = clean_error
    cleaning_service.reply("not json")
    with pytest.raises(Exception) as raised:
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
    error = raised.value
    assert (type(error), error.args) == (type(expected), expected.args)
    assert isinstance(error.__context__, json.JSONDecodeError)
    assert error.__context__.args == expected.__context__.args


@pytest.mark.parametrize(
    "body, error",
    [
        ('{"Data": []}', KeyError),
        ("[[1, 2]]", TypeError),
        ('{"ClearData": 5}', TypeError),
    ],
)
def test_other_failures_are_not_converted(gd, cleaning_service, body, error):
    cleaning_service.reply(body)
    with pytest.raises(error) as raised:
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
    assert not isinstance(raised.value, gd.CleanError)


def test_a_decoder_failing_otherwise_passes_unchanged(gd, cleaning_service):
    def loads(text):
        raise ValueError("not a decoding error")

    gd.json = types.SimpleNamespace(loads=loads, JSONDecodeError=json.JSONDecodeError)
    cleaning_service.reply(REPLY)
    with pytest.raises(ValueError, match="not a decoding error") as raised:
        gd.get_clean_data_from_vumo("I", "T", "C", 1)
    assert not isinstance(raised.value, gd.CleanError)


class RecordingRequests:
    def __init__(self, body):
        self.calls = []
        self.body = body

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return types.SimpleNamespace(text=self.body)


@pytest.mark.parametrize("timeout", [None, 2.5, (1, 30)])
def test_a_timeout_is_passed_only_when_configured(gd, config, timeout):
    fake = RecordingRequests(REPLY)
    gd.requests = fake
    if timeout is not None:
        config._HTTP_TIMEOUT = timeout
    gd.get_clean_data_from_vumo("I", "T", "C", 1)
    ((args, kwargs),) = fake.calls
    assert len(args) == 1 and args[0].startswith("http://")
    assert kwargs == ({} if timeout is None else {"timeout": timeout})
