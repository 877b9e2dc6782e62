"""Refusals of the historian's servers, made through the real requests against
the stand-ins: each keeps the exception type and arguments callers catch, and
the printed traceback tells what the server answered (status and reason, the
address without the query, the start of the body)."""

import collections
import contextlib
import json
import re
import secrets
import sys

import pytest

from standins.historian import CLEANING_PATH, HISTORY_PATH
from tests.support.failures import HOUR, PERIODS, printed, raised_by

# On every version of the matrix: the interpreter's exceptions and their chaining differ between versions.
pytestmark = pytest.mark.versions

CleanError = sys.modules["exceptions"].CleanError

MODEL = 1922  # seeded: unit 1's main steam temperature
ITEMS = [{"ItemName": "A", "ClearDeadZone": "false"}]
INFO = {"Train_Data": {"time": "2026-11-01 00:00:00,2026-11-01 01:00:00", "points": "A", "dead": "0",
                       "limit": "0", "uplow": ""}, "conditon": "[A]>0"}


def history(gd, points=" 1#机组.负荷", time=HOUR, interval=300000):
    return gd.get_history_value(points, time, interval)


def query(gd, constraint="1==1", interval=300000):
    return gd.get_clean_data_from_vumo(ITEMS, PERIODS, constraint, interval)


def model(gd, **keywords):
    return gd.get_clean_data_from_vumo_condition(MODEL, **keywords)


def wrong_address(gd, call):
    """_CLEAN_IP pointed at the vumo server, which has no cleaning path."""
    sys.modules["config"]._CLEAN_IP = sys.modules["config"]._VUMO_IP + ":9000"
    return call(gd)


# id, the call, the exception type and args, the status line and path the
# traceback names, and what it quotes of the body.
REFUSALS = [
    ("history, a sampling period that is not a number", lambda gd: history(gd, interval="fast"),
     TypeError, None, "400 Bad Request", HISTORY_PATH, "SamplingPeriod must be a number of milliseconds"),
    ("history, an unknown item", lambda gd: history(gd, points="1#机组.负荷,NO.SUCH.TAG"),
     TypeError, None, "400 Bad Request", HISTORY_PATH, "no such item: 'NO.SUCH.TAG'"),
    ("history, an empty item name", lambda gd: history(gd, points=""),
     TypeError, None, "400 Bad Request", HISTORY_PATH, "an item name must not be empty"),
    # The error object names "['a'", and the double quote before its "[" goes
    # as the reply's quoted array does: what is left is not JSON.
    ("history, a list where a text belongs", lambda gd: history(gd, points=str(["a", "b"])[:-1]),
     json.JSONDecodeError, None, "400 Bad Request", HISTORY_PATH, "a piece of a printed list"),
    ("history, an unreadable time", lambda gd: history(gd, time="yesterday,today"),
     TypeError, None, "400 Bad Request", HISTORY_PATH, "unreadable time 'yesterday' (expected"),
    ("query, a malformed constraint", lambda gd: query(gd, "[A]>>>("),
     KeyError, ("ClearData",), "400 Bad Request", CLEANING_PATH, "constraint: expected a number or an item at 4"),
    ("query, interval None", lambda gd: query(gd, interval=None),
     KeyError, ("ClearData",), "400 Bad Request", CLEANING_PATH, "SamplingPeriod must be a number of milliseconds"),
    ("query, a wrong address", lambda gd: wrong_address(gd, query),
     KeyError, ("ClearData",), "404 Not Found", CLEANING_PATH, "no such resource"),
    ("model, a lone = in the caller's condition", lambda gd: model(gd, condition=" and ([1#机组.负荷]=1)"),
     KeyError, ("ClearData",), "400 Bad Request", CLEANING_PATH, "is not a comparison"),
    ("model, an empty dead-zone list", lambda gd: model(gd, dead_zone=[]),
     KeyError, ("ClearData",), "400 Bad Request", CLEANING_PATH, "is not among ItemsInfo"),
    ("record, an unknown point", lambda gd: gd.clean_clean_data(dict(INFO, Train_Data=dict(
        INFO["Train_Data"], points="NO.SUCH.TAG")), False),
     KeyError, ("ClearData",), "400 Bad Request", CLEANING_PATH, "no such item: 'NO.SUCH.TAG'"),
]


@pytest.mark.parametrize("call, kind, args, status, path, said", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_a_refusal_keeps_its_exception_and_tells_what_the_server_said(plant, historian_standin, call, kind, args,
                                                                      status, path, said):
    error = raised_by(call, plant, kind, args)
    told = printed(error)
    assert "HTTP %s" % status in told
    assert said in told
    # The address and path, not the query (which can be long).
    address = historian_standin.vumo_ip + ":9000" if path == HISTORY_PATH or status.startswith("404") else \
        historian_standin.clean_ip
    assert "http://%s%s answered" % (address, path) in told
    assert path + "?" not in told


def test_history_object_reply_is_refused_not_read_as_letters(plant):
    """A JSON object taken row by row gave a table of its keys' second
    letters: [['r'], ['t']] for {"error": ..., "status": 400}."""
    with pytest.raises(TypeError) as raised:
        plant.get_history_value("1#机组.负荷", "2024-06-01 00:00:00,2024-06-01 01:00:00", "fast")
    message = str(raised.value)
    for part in ("'1#机组.负荷' from '2024-06-01 00:00:00' to '2024-06-01 01:00:00' sampled every 'fast'",
                 "HTTP 400 Bad Request", '{"error": "SamplingPeriod must be a number of milliseconds'):
        assert part in message


class Members(dict):
    pass


@pytest.mark.parametrize("decoder", [
    json.JSONDecoder(object_pairs_hook=collections.OrderedDict),
    json.JSONDecoder(object_hook=Members),
], ids=["OrderedDict pairs", "a dict subclass"])
def test_a_history_object_decoded_as_a_dict_subclass_is_refused(plant, monkeypatch, decoder):
    """A caller's json may make objects of a kind of dict of its own."""
    monkeypatch.setattr(json, "_default_decoder", decoder)
    with pytest.raises(TypeError, match="from '2024-06-01 00:00:00' to '2024-06-01 01:00:00' sampled every 'fast' is "
                                        "a JSON object, not a list of rows: .*HTTP 400 Bad Request"):
        plant.get_history_value("1#机组.负荷", "2024-06-01 00:00:00,2024-06-01 01:00:00", "fast")


@pytest.mark.parametrize("road", ["query", "record"])
def test_an_empty_404_tells_status_and_address_behind_the_decoding_error(plant, historian_standin, road):
    with historian_standin.fault("status", server="clean", status=404, body=b"", times=1):
        if road == "query":
            with pytest.raises(CleanError) as raised:
                query(plant)
            assert raised.value.args == ("failed",)
            decoding = raised.value.__context__
        else:
            with pytest.raises(json.JSONDecodeError) as raised:
                plant.clean_clean_data(INFO)
            decoding = raised.value
    assert isinstance(decoding, json.JSONDecodeError)
    told = printed(raised.value)
    address = historian_standin.clean_ip
    assert "http://%s%s answered HTTP 404 Not Found; an empty body" % (address, CLEANING_PATH) in told
    # The server's account comes first, then the decoding error, then CleanError.
    assert told.index("404 Not Found") < told.index("JSONDecodeError")


def test_a_long_body_is_quoted_by_its_start(plant, historian_standin):
    page = "<html>" + "x" * 100000 + "</html>"
    with historian_standin.fault("status", server="clean", status=502, body=page, times=1):
        with pytest.raises(CleanError) as raised:
            query(plant)
    told = printed(raised.value)
    assert "HTTP 502 Bad Gateway" in told and "body of 100013 characters: <html>xxx" in told
    assert len(told) < 5000


class TextOnly:
    def __init__(self, text):
        self.text = text


class Asked:
    """A fake response with a status of its own, noting what it is asked."""

    def __init__(self, text):
        self.asked = []
        self.text, self.status_code, self.reason, self.url = text, 400, "Bad Request", "http://fake/path"

    def __getattribute__(self, name):
        if name != "asked":
            self.asked.append(name)
        return object.__getattribute__(self, name)


class Requests:
    """requests whose get answers with an object offering only .text."""

    def __init__(self, text):
        self.response = TextOnly(text)

    def get(self, url, **keywords):
        return self.response


@pytest.mark.parametrize("body, kind", [('{"error": "no"}', KeyError), ("", CleanError)])
@pytest.mark.parametrize("fake", [TextOnly, Asked])
def test_a_response_not_of_requests_gives_the_plain_exception(gd, body, kind, fake):
    """Only its text is read: a fake is never asked for a status."""
    gd.requests = Requests(body)
    gd.requests.response = fake(body)
    with pytest.raises(kind) as raised:
        query(gd)
    if fake is Asked:
        assert gd.requests.response.asked == ["text"]
    assert raised.value.__cause__ is None
    if kind is CleanError:
        assert raised.value.__context__.__cause__ is None
    assert "answered" not in printed(raised.value)


def test_a_history_object_from_a_response_with_only_text_quotes_the_body(gd):
    gd.requests = Requests('{"error": "no"}')
    with pytest.raises(TypeError, match=r"""not a list of rows: body: \{"error": "no"\}$"""):
        history(gd)


def test_a_context_being_handled_still_shows_behind_the_account(plant):
    try:
        raise LookupError("the caller's own")
    except LookupError:
        with pytest.raises(KeyError) as raised:
            query(plant, "[A]>>>(")
    error = raised.value
    account = error.__cause__
    assert "HTTP 400" in str(account)
    assert str(account.__context__) == "the caller's own" and error.__context__ is account.__context__
    told = printed(error)
    # The traceback module of 3.7 to 3.10 leaves out a context of the cause
    # that the error has as its own context too; the interpreter's own
    # printing and the other versions show it.
    if not (3, 7) <= sys.version_info < (3, 11):
        assert told.index("the caller's own") < told.index("HTTP 400") < told.index("KeyError: 'ClearData'")
    assert told.index("HTTP 400") < told.index("KeyError: 'ClearData'")


@pytest.mark.parametrize("size, quoted", [
    (299, lambda page: "body: " + page + "\n"),
    (300, lambda page: "body: " + page + "\n"),
    (301, lambda page: "body of 301 characters: " + page[:300] + " ...\n"),
], ids=["299", "300", "301"])
def test_a_body_is_quoted_whole_up_to_three_hundred_characters(plant, historian_standin, size, quoted):
    page = ("<p>%d</p>" % size + "y" * size)[:size]
    with historian_standin.fault("status", server="clean", status=502, body=page, times=1):
        with pytest.raises(CleanError) as raised:
            query(plant)
    assert "HTTP 502 Bad Gateway; " + quoted(page) in printed(raised.value)


class Decoder:
    """A json module of the caller's whose loads raises `error`, or (for the
    query, which turns only decoding errors into CleanError) returns an
    object whose lookup of ClearData raises it."""

    JSONDecodeError = json.JSONDecodeError

    def __init__(self, error, in_lookup):
        self.error, self.in_lookup = error, in_lookup

    def loads(self, text):
        if self.in_lookup:
            return self
        raise self.error

    def __getitem__(self, key):
        raise self.error


def raised_from(cause, error):
    error.__cause__ = cause
    return error


# The road, and whether the error comes from a lookup in what was decoded
# rather than from the decoding itself.
DECODED_ROADS = [
    ("history", lambda gd: history(gd, interval="fast"), False),
    ("query", lambda gd: query(gd, "[A]>>>("), True),
    ("record", lambda gd: gd.clean_clean_data(dict(INFO, Train_Data=dict(INFO["Train_Data"], points="NO.SUCH.TAG")),
                                              False), False),
]


@pytest.mark.parametrize("road, call, in_lookup", DECODED_ROADS, ids=[road[0] for road in DECODED_ROADS])
@pytest.mark.parametrize("make, told", [
    (lambda: ValueError("the caller's"), True),
    (lambda: KeyboardInterrupt(), False),
    (lambda: SystemExit(3), False),
    (lambda: raised_from(OSError(5, "the disk"), ValueError("the caller's")), False),
], ids=["an Exception", "KeyboardInterrupt", "SystemExit", "an Exception with a cause of its own"])
def test_an_error_of_a_step_on_a_refused_reply_keeps_its_own_chain(plant, road, call, in_lookup, make, told):
    """The server's account becomes the __cause__ of an ordinary error only:
    an interrupt passes as it was raised, and a cause already given stays."""
    error = make()
    cause = error.__cause__
    plant.json = Decoder(error, in_lookup)
    with pytest.raises(BaseException) as raised:
        call(plant)
    assert raised.value is error
    if told:
        assert type(error.__cause__) is Exception and "answered HTTP 400 Bad Request" in str(error.__cause__)
    else:
        assert error.__cause__ is cause
        assert "answered" not in printed(error)


def not_json(gd, standin):
    with standin.fault("status", server="clean", status=404, body=b"", times=1):
        query(gd)


def chain(error):
    """Every exception linked to `error`, through causes and contexts."""
    seen, waiting = [], [error]
    while waiting:
        error = waiting.pop()
        if error is not None and not any(error is other for other in seen):
            seen.append(error)
            waiting += [error.__cause__, error.__context__]
    return seen


@pytest.mark.parametrize("call", [
    lambda gd, standin: query(gd, "[A]>>>("),
    lambda gd, standin: history(gd, points=str(["a", "b"])[:-1]),
    lambda gd, standin: history(gd, interval="fast"),
    not_json,
], ids=["query, KeyError", "history, JSONDecodeError", "history, an object", "query, CleanError"])
def test_refusals_inside_a_handler_keep_no_hold_on_the_handled_exception(plant, historian_standin, call):
    """Each refusal has the exception being handled in its chain; once the
    refusals are gone, so is every reference they took to it."""
    handled = LookupError("the caller's own")
    try:
        raise handled
    except LookupError:
        before = sys.getrefcount(handled)
        for _ in range(100):
            try:
                call(plant, historian_standin)
            except (KeyError, TypeError, ValueError, CleanError) as error:
                assert any(link is handled for link in chain(error))
        after = sys.getrefcount(handled)
    assert after - before < 10, "%d references more after 100 refusals" % (after - before)

# A user and password in both address settings, as a plant whose servers ask
# for a login writes them; no refusal may show either.
PASSWORD = "Rd-pw-" + secrets.token_hex(6)
LOGIN = "reader:%s@" % PASSWORD
UNAUTHORISED = '{"error": "unauthorised"}'

# Every refusal above, and the servers refusing the login itself (a 401
# with an empty body or an error object).
LOGIN_REFUSALS = [(case[0], case[1], case[2], case[5], None) for case in REFUSALS] + [
    ("query, login refused", query, CleanError, CLEANING_PATH, ""),
    ("query, login refused with an error object", query, KeyError, CLEANING_PATH, UNAUTHORISED),
    ("record, login refused", lambda gd: gd.clean_clean_data(INFO), json.JSONDecodeError, CLEANING_PATH, ""),
    ("history, login refused", history, TypeError, HISTORY_PATH, UNAUTHORISED),
]


def everything_told(error):
    """The formatted traceback with its chain, and the args of every
    exception in the chain."""
    texts = [printed(error)]
    seen = error
    while seen is not None:
        texts.append(repr(seen.args))
        seen = seen.__cause__ or seen.__context__
    return "\n".join(texts)


@pytest.mark.parametrize("call, kind, path, refusal", [case[1:] for case in LOGIN_REFUSALS],
                         ids=[case[0] for case in LOGIN_REFUSALS])
def test_a_refusal_never_shows_the_login_of_the_address(plant, historian_standin, call, kind, path, refusal):
    config = sys.modules["config"]
    config._CLEAN_IP = LOGIN + config._CLEAN_IP
    config._VUMO_IP = LOGIN + config._VUMO_IP
    with contextlib.ExitStack() as faults:
        if refusal is not None:
            faults.enter_context(historian_standin.fault("status", status=401, body=refusal,
                                                         content_type="application/json"))
        with pytest.raises(kind) as raised:
            call(plant)
    told = everything_told(raised.value)
    assert PASSWORD not in told and LOGIN not in told
    # Host, port and path stay, the login in their place shown as ***.
    assert re.search(r"http://\*\*\*@127(\.\d+){3}:\d+%s answered HTTP" % re.escape(path), told), told


# Address settings of a usual mistake's form, each with a login: the
# module's explanation of the failure (requests' own exception is requests'
# business) shows neither user nor password.
MISTAKEN_WITH_LOGIN = [
    ("_CLEAN_IP with a scheme, query", "_CLEAN_IP", "http://" + LOGIN + "{clean}", query),
    ("_CLEAN_IP with a scheme, record", "_CLEAN_IP", "https://" + LOGIN + "{clean}",
     lambda gd: gd.clean_clean_data(INFO)),
    ("_VUMO_IP with a port, live values", "_VUMO_IP", LOGIN + "{vumo}:9000", lambda gd: gd.get_now_data("A")),
    ("_VUMO_IP with a port, history", "_VUMO_IP", LOGIN + "{vumo}:9000", history),
    ("_VUMO_IP with a scheme, history", "_VUMO_IP", "http://" + LOGIN + "{vumo}", history),
]


@pytest.mark.parametrize("name, value, call", [case[1:] for case in MISTAKEN_WITH_LOGIN],
                         ids=[case[0] for case in MISTAKEN_WITH_LOGIN])
def test_the_explanation_of_a_mistaken_address_never_shows_its_login(plant, historian_standin, name, value, call):
    setattr(sys.modules["config"], name, value.format(vumo=historian_standin.vumo_ip,
                                                      clean=historian_standin.clean_ip))
    with pytest.raises(Exception) as raised:
        call(plant)
    explanation = raised.value.__cause__
    told = str(explanation) + repr(explanation.args)
    assert "***@" in told and PASSWORD not in told and LOGIN not in told


# The roads of a reply that is not JSON, each with what it raises.
NOT_JSON_ROADS = [
    ("query", query, CleanError),
    ("record", lambda gd: gd.clean_clean_data(INFO), json.JSONDecodeError),
    ("history", history, json.JSONDecodeError),
]


def answering(status, body):
    """A transport test double answering every request: its Response, made
    by requests' adapter from a urllib3 response, has no reason phrase."""
    import requests_mock

    mocker = requests_mock.Mocker()
    mocker.get(requests_mock.ANY, status_code=status, text=body)
    return mocker


@pytest.mark.parametrize("call, kind", [case[1:] for case in NOT_JSON_ROADS], ids=[case[0] for case in NOT_JSON_ROADS])
def test_a_refusal_without_a_reason_phrase_shows_no_login_and_no_query(gd, config, call, kind):
    config._CLEAN_IP = LOGIN + "clean.invalid:80"
    config._VUMO_IP = LOGIN + "vumo.invalid"
    with answering(404, ""), pytest.raises(kind) as raised:
        call(gd)
    told = everything_told(raised.value)
    assert re.search(r"http://\*\*\*@(clean\.invalid:80|vumo\.invalid:9000)/vumowebapi/\S+ answered HTTP 404; an "
                     r"empty body", told), told
    assert PASSWORD not in told and LOGIN not in told and "?" not in told


@pytest.mark.parametrize("call, kind", [case[1:] for case in NOT_JSON_ROADS], ids=[case[0] for case in NOT_JSON_ROADS])
def test_a_refusal_keeps_hidden_what_the_decoding_error_hides(gd, config, call, kind):
    """json raises its "Expecting value" from None, hiding the StopIteration
    of its scanner: the server's account, put before the decoding error,
    does not bring it back."""
    config._CLEAN_IP = "clean.invalid:80"
    config._VUMO_IP = "vumo.invalid"
    with answering(502, "<html>bad gateway</html>"), pytest.raises(kind) as raised:
        call(gd)
    told = printed(raised.value)
    assert "answered HTTP 502; body: <html>bad gateway</html>" in told and "Expecting value" in told
    assert "StopIteration" not in told
