"""The usual mistakes of a script's author, made through the real requests
against the stand-ins: each keeps the exception type and arguments that
callers catch, and where the mistake is recognisable the printed traceback
ends with an explanation (the function, the argument or setting and its
expected form) above the error itself."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest
import requests

from standins.loopback import bind_loopback
from tests.support.failures import HOUR, PERIODS, printed, raised_by

# On every version of the matrix: the interpreter's exceptions and their chaining differ between versions.
pytestmark = pytest.mark.versions

P = "1#机组.负荷"
DASHED = "2026-11-01 00:00:00-2026-11-01 01:00:00"
ITEMS = [{"ItemName": P, "ClearDeadZone": "false"}]
INFO = {"Train_Data": {"time": HOUR, "points": P, "dead": "0", "limit": "0", "uplow": ""}, "conditon": "1==1"}
REVERSED = "2026-11-02 00:00:00,2026-11-01 00:00:00"


def history(points=P, time=HOUR):
    return lambda gd: gd.get_history_value(points, time, 300000)


def with_setting(name, form, call):
    """`call` with config.<name> set to `form`, filled with the stand-ins' {vumo} and {clean}."""
    def made(gd):
        config = sys.modules["config"]
        setattr(config, name, form.format(vumo=config._VUMO_IP, clean=config._CLEAN_IP))
        return call(gd)
    return made


def model(**keywords):
    return lambda gd: gd.get_clean_data_from_vumo_condition(1922, **keywords)


def query(gd):
    return gd.get_clean_data_from_vumo(ITEMS, PERIODS, "1==1", 300000)


def k_vector_of_reversed_periods(gd):
    data, _ = gd.get_clean_data_from_vumo_condition(1922, sampling_times=REVERSED)
    assert data.shape == (0, 6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy's, about the empty slices
        return gd.get_k_vector(data, 2)


INDEX = ("list index out of range",)
PAIRS = ("`limits` holds one pair \"lower,upper\" per point of the model, in its order, separated by \";\", an "
         "empty pair for a point without bounds, as \"0,10;;5,20\" for three points.")
# Whether the interpreter prints an exception's notes under it.
NOTES = sys.version_info >= (3, 11)

# id, the call, the exception type, its args (None: requests' own, checked by
# a piece of its message), a piece of its message, and the pieces of the
# explanation ({vumo} and {clean}: the stand-ins' settings); None for a
# mistake that is the caller's to notice.
MISTAKES = [
    ("time, a trailing ;", history(time=HOUR + ";"), IndexError, INDEX, "out of range",
     ["get_history_value: period 2 of 2 in `time` is empty: `time` ends with \";\"",
      "`time` holds periods \"start,end\" separated by \";\""]),
    ("time, - between start and end", history(time=DASHED), IndexError, INDEX, "out of range",
     ["get_history_value: period 1 of 1 in `time`, %r, has no \",\" between its start and end" % DASHED]),
    ("time, a doubled ;", history(time=HOUR + ";;" + HOUR), IndexError, INDEX, "out of range",
     ["period 2 of 3 in `time` is empty: two \";\" stand together"]),
    ("time, empty", history(time=""), IndexError, INDEX, "out of range",
     ["period 1 of 1 in `time` is empty: `time` is empty"]),
    ("sampling_times, a trailing ;", model(sampling_times=HOUR + ";"), IndexError, INDEX, "out of range",
     ["get_clean_data_from_vumo_condition: period 2 of 2 in `sampling_times` is empty: `sampling_times` ends with "
      "\";\"", "`sampling_times` holds periods \"start,end\" separated by \";\""]),
    ("sampling_times, - between start and end", model(sampling_times=DASHED), IndexError, INDEX, "out of range",
     ["get_clean_data_from_vumo_condition: period 1 of 1 in `sampling_times`, %r, has no \",\" between its start "
      "and end" % DASHED]),
    ("time of an info record, a leading ;", lambda gd: gd.clean_clean_data(
        dict(INFO, Train_Data=dict(INFO["Train_Data"], time=";" + HOUR))), IndexError, INDEX, "out of range",
     ["clean_clean_data: period 1 of 2 in `info[\"Train_Data\"][\"time\"]` is empty: "
      "`info[\"Train_Data\"][\"time\"]` begins with \";\""]),
    ("limits, two pairs for six points", model(limits="0,10;0,10"), AttributeError,
     ("'NoneType' object has no attribute 'split'",), "split",
     ["get_clean_data_from_vumo_condition: `limits` has 2 pairs for 6 points, none for point 3; " + PAIRS]),
    ("limits, seven pairs for six points", model(limits=";".join(["0,10"] * 7)), TypeError,
     ("'NoneType' object is not subscriptable",), "subscriptable",
     ["get_clean_data_from_vumo_condition: `limits` has 7 pairs for 6 points; pair 7, '0,10', has no point; " + PAIRS]),
    ("limits, a pair of one field", model(limits="0,10;5"), IndexError, INDEX, "out of range",
     ["get_clean_data_from_vumo_condition: pair 2 of 2 in `limits`, '5', has no \",\" between its lower and upper "
      "bound; " + PAIRS]),
    ("points, a list", history(points=[P, "1#机组.主汽温度"]), AttributeError,
     ("'list' object has no attribute 'split'",), "split",
     ["get_history_value: `points` is a list; it takes the item names as one text, separated by \",\"",
      "\",\".join(points)"]),
    ("time, a tuple", history(time=(HOUR,)), AttributeError, ("'tuple' object has no attribute 'split'",), "split",
     ["get_history_value: `time` is a tuple", "\";\".join(time)"]),
    ("_CLEAN_IP with http://", with_setting("_CLEAN_IP", "http://{clean}", query),
     requests.exceptions.ConnectionError, None, "host='http'",
     ["get_clean_data_from_vumo: config._CLEAN_IP is 'http://{clean}', with a scheme",
      "host[:port] without one, as _CLEAN_IP = '{clean}'",
      "the request went to http://http://{clean}/vumowebapi/vumotime/GetCleaningData, whose host is 'http'."]),
    ("_CLEAN_IP with https://, info record", with_setting("_CLEAN_IP", "https://{clean}",
                                                           lambda gd: gd.clean_clean_data(INFO)),
     requests.exceptions.ConnectionError, None, "host='https'",
     ["clean_clean_data: config._CLEAN_IP is 'https://{clean}'", "whose host is 'https'"]),
    ("_CLEAN_IP with http://, model", with_setting(
        "_CLEAN_IP", "http://{clean}", lambda gd: gd.get_clean_data_from_vumo_condition(1922)),
     requests.exceptions.ConnectionError, None, "host='http'",
     ["get_clean_data_from_vumo: config._CLEAN_IP is 'http://{clean}'"]),
    ("_CLEAN_IP with a login", with_setting("_CLEAN_IP", "http://user:secret@{clean}", query),
     requests.exceptions.ConnectionError, None, "host='http'",
     ["config._CLEAN_IP is 'http://***@{clean}'", "as _CLEAN_IP = '***@{clean}'"]),
    ("_VUMO_IP with :9000, live values", with_setting("_VUMO_IP", "{vumo}:9000", lambda gd: gd.get_now_data(P)),
     requests.exceptions.InvalidURL, None, "{vumo}:9000:9000",
     ["get_now_data: config._VUMO_IP is '{vumo}:9000', with a port; it holds the vumo server's host alone, as "
      "_VUMO_IP = '{vumo}', and the module adds \"http://\" and port 9000 itself",
      "the request went to http://{vumo}:9000:9000/vumowebapi/vumonow/getfloatvaluebatch."]),
    ("_VUMO_IP with :9000, history", with_setting("_VUMO_IP", "{vumo}:9000", history()),
     requests.exceptions.InvalidURL, None, "{vumo}:9000:9000",
     ["get_history_value: config._VUMO_IP is '{vumo}:9000', with a port",
      "http://{vumo}:9000:9000/vumowebapi/vumotime/GetSamplingValueArrayFloat."]),
    # The login goes before the brackets of an IPv6 address, and may hold
    # colons of its own.
    ("_VUMO_IP with a login, IPv6 and :9000", with_setting("_VUMO_IP", "user:secret@[::1]:9000", history()),
     requests.exceptions.InvalidURL, None, ":9000:9000",
     ["get_history_value: config._VUMO_IP is '***@[::1]:9000', with a port; it holds the vumo server's host alone, "
      "as _VUMO_IP = '***@[::1]', and the module adds"]),
    ("_VUMO_IP with http://", with_setting("_VUMO_IP", "http://{vumo}", lambda gd: gd.get_now_data(P)),
     requests.exceptions.ConnectionError, None, "host='http'",
     ["get_now_data: config._VUMO_IP is 'http://{vumo}', with a scheme", "as _VUMO_IP = '{vumo}'",
      "whose host is 'http'."]),
    ("start and end reversed", k_vector_of_reversed_periods, np.linalg.LinAlgError, None, "", None),
]


@pytest.mark.parametrize("call, kind, args, message, told", [case[1:] for case in MISTAKES],
                         ids=[case[0] for case in MISTAKES])
def test_a_usual_mistake_keeps_its_exception_and_says_what_to_do(plant, historian_standin, call, kind, args,
                                                                 message, told):
    settings = {"vumo": historian_standin.vumo_ip, "clean": historian_standin.clean_ip}
    error = raised_by(call, plant, kind, args)
    assert message.format(**settings) in str(error)
    whole = printed(error)
    explanation = error.__cause__
    if told is None:
        assert explanation is None
        return
    assert type(explanation) is Exception
    for piece in told:
        assert piece.format(**settings) in str(explanation)
    # Shown right above the error, which the traceback ends with; whatever
    # the error arose from (the urllib3 errors behind requests' own) still
    # shows, before both.
    shown = "Exception: %s\n\nThe above exception was the direct cause of the following exception:" % explanation
    assert shown in whole
    # Where the interpreter prints notes (3.11 on), the same text also stands
    # under the error's last line, where a reader looks; elsewhere the error
    # is the last line, as it always was.
    lines = whole.rstrip().splitlines()
    if NOTES:
        assert error.__notes__ == [str(explanation)]
        assert lines[-1] == str(explanation)
        lines.pop()
    else:
        assert not hasattr(error, "__notes__")
    assert lines[-1].split(": ")[0].endswith(kind.__name__)
    assert explanation.__context__ is error.__context__
    # The traceback module of 3.7 to 3.10 leaves out a context of the cause
    # that the error has as its own context too; the interpreter's own
    # printing and the other versions show it.
    if error.__context__ is not None and not (3, 7) <= sys.version_info < (3, 11):
        assert whole.index(type(error.__context__).__name__) < whole.index(shown)
    # The address and path alone, not the query, and no login.
    assert "?" not in str(explanation) and "secret" not in str(explanation)


@contextlib.contextmanager
def refusing(port=0):
    """A loopback address whose `port` is bound but not listening: a
    connection there is refused."""
    sock = bind_loopback(lambda host: _bound(host, port))
    try:
        yield sock.getsockname()
    finally:
        sock.close()


def _bound(host, port):
    sock = socket.socket()
    try:
        sock.bind((host, port))
    except OSError:
        sock.close()
        raise
    return sock


@pytest.mark.parametrize("road", ["_VUMO_IP, a bare host", "_CLEAN_IP, host:port"])
def test_a_setting_in_its_right_form_is_not_explained(gd, config, road):
    """The port of _CLEAN_IP is right where _VUMO_IP's is wrong: a refused
    connection is requests' ConnectionError alone."""
    with refusing(9000 if road.startswith("_VUMO") else 0) as (host, port):
        with pytest.raises(requests.exceptions.ConnectionError) as raised:
            if road.startswith("_VUMO"):
                config._VUMO_IP = host
                gd.get_now_data(P)
            else:
                config._CLEAN_IP = "%s:%d" % (host, port)
                query(gd)
    assert raised.value.__cause__ is None


class Requests:
    """A stand-in for requests whose get answers with `answer(gd)`: a
    response-like object, or an exception it raises."""

    def __init__(self, gd, answer):
        self.gd, self.answer = gd, answer

    def get(self, url, **keywords):
        return self.answer(self.gd)


def raising(error):
    def answer(gd):
        raise error
    return answer


def replying(text):
    return lambda gd: types.SimpleNamespace(text=text)


class UnreadableChain(ValueError):
    """An error whose chain cannot be read: no explanation can be attached."""

    @property
    def __suppress_context__(self):
        raise RuntimeError("unreadable")


def with_cause(cause, error):
    error.__cause__ = cause
    return error


# The calls whose request goes out with a setting in a wrong form, and what
# their explanation begins with.
WRONG_FORMS = [
    ("live values, _VUMO_IP with a port", "_VUMO_IP", "vumo:9000", lambda gd: gd.get_now_data(P),
     "get_now_data: config._VUMO_IP"),
    ("history, _VUMO_IP with a port", "_VUMO_IP", "vumo:9000", history(), "get_history_value: config._VUMO_IP"),
    ("query, _CLEAN_IP with a scheme", "_CLEAN_IP", "http://clean:80", query,
     "get_clean_data_from_vumo: config._CLEAN_IP"),
    ("record, _CLEAN_IP with a scheme", "_CLEAN_IP", "http://clean:80", lambda gd: gd.clean_clean_data(INFO),
     "clean_clean_data: config._CLEAN_IP"),
]


@pytest.mark.parametrize("setting, form, call, begins", [case[1:] for case in WRONG_FORMS],
                         ids=[case[0] for case in WRONG_FORMS])
@pytest.mark.parametrize("make, told", [
    (lambda: ValueError("the request's"), True),
    (lambda: KeyboardInterrupt(), False),
    (lambda: SystemExit(3), False),
    (lambda: with_cause(OSError(5, "the disk"), ValueError("the request's")), False),
    (lambda: UnreadableChain("the request's"), False),
], ids=["an Exception", "KeyboardInterrupt", "SystemExit", "an Exception with a cause of its own",
        "an Exception whose chain cannot be read"])
def test_an_explanation_goes_only_to_an_ordinary_error_without_a_cause(gd, config, setting, form, call, begins,
                                                                       make, told):
    """The error raised is the one the request raised, whatever happens to
    the explanation: an interrupt passes as it was raised, a cause already
    given stays, and where the explanation cannot be attached the error is
    as it was, with no error of the attempt in its place or its chain."""
    error = make()
    cause = error.__cause__
    setattr(config, setting, form)
    gd.requests = Requests(gd, raising(error))
    with pytest.raises(BaseException) as raised:
        call(gd)
    assert raised.value is error
    assert error.__context__ is None
    if told:
        assert type(error.__cause__) is Exception and str(error.__cause__).startswith(begins)
    else:
        assert error.__cause__ is cause


# The setting, its value, and the explanation's first sentence (None: the
# form is right, and nothing is explained).
FORMS = [
    ("_VUMO_IP", "[fd00::5]:9000", "get_now_data: config._VUMO_IP is '[fd00::5]:9000', with a port; it holds the "
     "vumo server's host alone, as _VUMO_IP = '[fd00::5]',"),
    ("_VUMO_IP", "[fd00::5]", None),
    ("_VUMO_IP", "fd00::5", None),
    ("_VUMO_IP", "http://vumo", "get_now_data: config._VUMO_IP is 'http://vumo', with a scheme; it holds the vumo "
     "server's host alone, as _VUMO_IP = 'vumo',"),
    ("_VUMO_IP", "http://vumo:9000", "get_now_data: config._VUMO_IP is 'http://vumo:9000', with a scheme and a port; "
     "it holds the vumo server's host alone, as _VUMO_IP = 'vumo',"),
    ("_VUMO_IP", "http://[fd00::5]:9000", "get_now_data: config._VUMO_IP is 'http://[fd00::5]:9000', with a scheme "
     "and a port; it holds the vumo server's host alone, as _VUMO_IP = '[fd00::5]',"),
    ("_VUMO_IP", "reader:pw@[fd00::5]:9000", "get_now_data: config._VUMO_IP is '***@[fd00::5]:9000', with a port; it "
     "holds the vumo server's host alone, as _VUMO_IP = '***@[fd00::5]',"),
    # The login is hidden up to its last "@": the password may hold one.
    ("_CLEAN_IP", "http://reader:pw@sec@ret@clean:80", "get_clean_data_from_vumo: config._CLEAN_IP is "
     "'http://***@clean:80', with a scheme; it holds the cleaning service's host[:port] without one, as "
     "_CLEAN_IP = '***@clean:80',"),
    ("_VUMO_IP", "reader:pw@sec@ret@vumo:9000", "get_now_data: config._VUMO_IP is '***@vumo:9000', with a port; it "
     "holds the vumo server's host alone, as _VUMO_IP = '***@vumo',"),
]


@pytest.mark.parametrize("setting, form, told", FORMS, ids=[case[1] for case in FORMS])
def test_an_address_setting_is_explained_by_its_form(gd, config, setting, form, told):
    setattr(config, setting, form)
    gd.requests = Requests(gd, raising(ValueError("the request's")))
    with pytest.raises(ValueError) as raised:
        gd.get_now_data(P) if setting == "_VUMO_IP" else query(gd)
    explanation = raised.value.__cause__
    if told is None:
        assert explanation is None
        return
    assert str(explanation).startswith(told)
    assert "sec" not in str(explanation) and "ret@" not in str(explanation)


def history_inside(points=P, time=""):
    """A request that makes a history call of its own, which fails with its
    own explanation: period 1 of `time` is empty."""
    def answer(gd):
        return gd.get_history_value(points, time, 300000)
    return answer


def swallowing(inner, text):
    def answer(gd):
        with pytest.raises(IndexError):
            inner(gd)
        return types.SimpleNamespace(text=text)
    return answer


# The call (with _VUMO_IP in a wrong form, so that the request's explanation
# has something to say), what its request answers, and the error.
LATER_STEPS = [
    ("live values, a reply that is not JSON", lambda gd: gd.get_now_data(P), replying("not JSON"),
     json.JSONDecodeError),
    # A period that is fine and a row without its value: an IndexError, as
    # a period without its end gives.
    ("history, a row of one column", history(), replying('[["2026-11-01 00:00:00"]]'), IndexError),
    ("live values, after a history call that failed inside the request", lambda gd: gd.get_now_data(P),
     swallowing(history_inside(), "not JSON"), json.JSONDecodeError),
]


@pytest.mark.parametrize("call, answer, kind", [case[1:] for case in LATER_STEPS],
                         ids=[case[0] for case in LATER_STEPS])
def test_an_explanation_is_of_its_own_step_alone(gd, config, call, answer, kind):
    """A step that succeeded leaves no explanation behind: the error of a
    later step, or of the call after one that failed inside it, has none."""
    config._VUMO_IP = "vumo:9000"
    gd.requests = Requests(gd, answer)
    with pytest.raises(kind) as raised:
        call(gd)
    assert raised.value.__cause__ is None


def test_the_explanation_of_a_call_made_inside_a_step_is_the_one_kept(gd, config):
    """A call of the module's made by code the request runs explains its own
    error; the step that called it leaves that error as it came."""
    config._VUMO_IP = "vumo:9000"
    gd.requests = Requests(gd, history_inside())
    with pytest.raises(IndexError) as raised:
        gd.get_now_data(P)
    assert str(raised.value.__cause__).startswith("get_history_value: period 1 of 1 in `time` is empty")


GOOD_CONFIG = """
_SQL_IP = "db:1433"
_SQL_PWD = "pw"
_VUMO_IP = "vumo"
_CLEAN_IP = "clean:80"
"""
GOOD_EXCEPTIONS = "class CleanError(Exception):\n    pass\n"


# id, the sibling modules written (None: left out), the last line, and the
# explanation's pieces (None: none).
SIBLINGS = [
    ("exceptions missing", GOOD_CONFIG, None, "ModuleNotFoundError: No module named 'exceptions'",
     ["import get_data: 'exceptions' is a sibling module of the installation, not a package to install; it holds "
      "the exception class CleanError", "exceptions.py must be importable, beside config"]),
    ("config missing", None, GOOD_EXCEPTIONS, "ModuleNotFoundError: No module named 'config'",
     ["'config' is a sibling module of the installation", "the settings _SQL_IP, _SQL_PWD, _VUMO_IP and _CLEAN_IP",
      "config.py must be importable, beside exceptions"]),
    # A module that config itself imports is not a sibling module.
    ("a module config imports missing", "import plant_settings\n" + GOOD_CONFIG, GOOD_EXCEPTIONS,
     "ModuleNotFoundError: No module named 'plant_settings'", None),
]


@pytest.mark.parametrize("config_text, exceptions_text, last, told", [case[1:] for case in SIBLINGS],
                         ids=[case[0] for case in SIBLINGS])
def test_a_missing_sibling_module_is_told_as_the_installations_own(tmp_path, config_text, exceptions_text, last,
                                                                   told):
    import get_data

    for name, content in (("config", config_text), ("exceptions", exceptions_text)):
        if content is not None:
            (tmp_path / (name + ".py")).write_text(textwrap.dedent(content))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.path.dirname(get_data.__file__)]))
    script = textwrap.dedent("""
        import traceback
        try:
            import get_data
        except ImportError as error:
            print(type(error).__name__, error.name, error.args == ("No module named %r" % error.name,))
            print("".join(traceback.format_exception(type(error), error, error.__traceback__)), end="")
    """)
    result = subprocess.run([sys.executable, "-c", script], env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    first, *traceback_lines = result.stdout.splitlines()
    missing = last.rsplit("'", 2)[1]
    assert first == "ModuleNotFoundError %s True" % missing, result.stdout + result.stderr
    whole = "\n".join(traceback_lines)
    if told is None:
        assert traceback_lines[-1] == last
        assert "The above exception was the direct cause" not in whole
        return
    assert whole.startswith("Exception: import get_data: ")
    explanation = traceback_lines[0][len("Exception: "):]
    assert traceback_lines[-1 - NOTES:] == [last] + [explanation] * NOTES
    for piece in told:
        assert piece in whole
    assert "The above exception was the direct cause of the following exception:" in whole


CONDITION = "get_clean_data_from_vumo_condition"
NO_BOUNDS = ";;;;;"  # six empty pairs: no point of model 1922 gets bounds, and none is asked for
WHOLE = "as it takes whole numbers only (digits and \"-\", no decimal point), so its samples are cleaned without them."


def rejected(function, point, limits, source):
    return "%s: point %r gets no bounds: is_number rejects its limits %r, %s, %s" % (function, point, limits, source,
                                                                                    WHOLE)


def unmatched(key, entry, argument):
    return "%s: no point of the model has the %s %r, which `%s` names; the selection has no column for it." % (
        CONDITION, key, entry, argument)


def limited_info(uplow):
    return dict(INFO, Train_Data=dict(INFO["Train_Data"], limit="1", uplow=uplow))


# id, the function and its arguments, the warnings' messages, and the
# arguments of a call that asks for the same and is warned of nothing (None:
# no such call).
LEFT_OUT = [
    ("stored limits with a decimal point", CONDITION, (1922,), {},
     [rejected(CONDITION, "1#机组.主汽压力", "10.5,17", "stored in the model's record")], None),
    ("stored limits of a float", CONDITION, (2048,), {},
     [rejected(CONDITION, "TIC-103.PV", "150.0,210", "stored in the model's record")], None),
    ("given limits with decimal points", CONDITION, (1922,), {"limits": "520,560;535.0,545.0;;;;"},
     [rejected(CONDITION, "1#机组.主汽压力", "535.0,545.0", "pair 2 of `limits`")],
     {"limits": "520,560;;;;;"}),
    ("given limits of a letter, two points", CONDITION, (1922,), {"limits": "520,560;x,17;;;0,1o0;"},
     [rejected(CONDITION, "1#机组.主汽压力", "x,17", "pair 2 of `limits`"),
      rejected(CONDITION, "1#机组.减温水流量", "0,1o0", "pair 5 of `limits`")],
     {"limits": "520,560;;;;;"}),
    ("an info record's pair", "clean_clean_data", (limited_info("0.5,10"),), {},
     [rejected("clean_clean_data", P, "0.5,10", "pair 1 of info[\"Train_Data\"][\"uplow\"]")],
     None),
    ("a misspelt point id", CONDITION, (1922,), {"limits": NO_BOUNDS, "points_id": ["1#机组.负荷", "1#机组.负何"]},
     [unmatched("PointId", "1#机组.负何", "points_id")], {"limits": NO_BOUNDS, "points_id": ["1#机组.负荷"]}),
    ("two descriptions of no point", CONDITION, (1922,),
     {"limits": NO_BOUNDS, "points_description": ("主汽温", "负荷")},
     [unmatched("Description", "主汽温", "points_description"),
      unmatched("Description", "负荷", "points_description")],
     {"limits": NO_BOUNDS, "points_description": ()}),
    ("a description text naming no point", CONDITION, (1922,), {"limits": NO_BOUNDS, "points_description": "负荷率"},
     ["%s: `points_description` is '负荷率', and no point of the model has a Description in it; the selection has "
      "no columns." % CONDITION], {"limits": NO_BOUNDS, "points_description": []}),
]


def same(first, second):
    if isinstance(first, tuple):
        return len(first) == len(second) and all(same(a, b) for a, b in zip(first, second))
    if isinstance(first, np.ndarray):
        return first.shape == second.shape and (first == second).all()
    return first == second


@pytest.mark.parametrize("name, args, keywords, told, alike", [case[1:] for case in LEFT_OUT],
                         ids=[case[0] for case in LEFT_OUT])
def test_a_call_warns_of_what_it_leaves_out_at_the_callers_line(plant, name, args, keywords, told, alike):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = sys._getframe().f_lineno + 1
        result = getattr(plant, name)(*args, **keywords)
    assert [str(warning.message) for warning in caught] == told
    assert {(warning.category, warning.filename, warning.lineno) for warning in caught} == {
        (UserWarning, __file__, line)}
    assert "warnings" not in vars(plant)
    if alike is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert same(getattr(plant, name)(*args, **alike), result)


@pytest.mark.parametrize("name, args, keywords", [
    (CONDITION, (1922,), {"limits": "520,560;;0,660;;-5,120;"}),
    (CONDITION, (1922,), {"limits": NO_BOUNDS, "points_id": ["1#机组.负荷"], "points_description": ["机组负荷"]}),
    (CONDITION, (1922,), {"limits": NO_BOUNDS, "points_description": "机组负荷,主汽温度"}),
    ("clean_clean_data", (limited_info("0,10"),), {}),
], ids=["limits that pass, and empty pairs", "a selection of a point", "a text naming two points",
        "an info record's pair that passes"])
def test_a_call_that_leaves_nothing_out_gives_no_warning(plant, name, args, keywords):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        getattr(plant, name)(*args, **keywords)


def test_limits_left_out_are_an_error_under_an_error_filter_and_nothing_is_sent(plant, historian_standin):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="point '1#机组.主汽压力' gets no bounds"):
            plant.get_clean_data_from_vumo_condition(1922)
    assert historian_standin.requests_seen == []


class WarningsStandIn(types.ModuleType):
    """What sys.modules holds as `warnings`: its `warn` keeps what it is given."""

    def __init__(self):
        super().__init__("warnings")
        self.given = []
        self.warn = lambda *args, **kwargs: self.given.append((args, kwargs))


@pytest.mark.parametrize("installed", ["stand-in", "blocked"])
def test_a_warning_goes_to_the_warnings_module_that_sys_modules_holds_at_the_time(plant, monkeypatch, installed):
    """As `import warnings; warnings.warn(...)` would at that line: a module
    put in its place gets the call, and None there stops the import."""
    stand_in = WarningsStandIn()
    raised = None
    # sys.modules is whole again before anything is reported.
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "warnings", stand_in if installed == "stand-in" else None)
        try:
            plant.get_clean_data_from_vumo_condition(1922)
        except Exception as error:  # what is raised is the outcome looked at below
            raised = error
    if installed == "stand-in":
        assert raised is None
        assert stand_in.given == [
            ((rejected(CONDITION, "1#机组.主汽压力", "10.5,17", "stored in the model's record"), UserWarning), {})]
    else:
        assert isinstance(raised, ImportError) and "warnings" in str(raised)
        assert stand_in.given == []
