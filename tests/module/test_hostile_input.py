"""Arbitrary objects in every argument, setting and reply: each call returns
or raises an ordinary exception, and leaves no error behind.

The objects come from hypothesis: None, numbers, bytes, texts, nested
lists, tuples and dicts, arrays, and instances of classes (plain, or
subclasses of str, list, dict, int and tuple) whose __str__, __format__,
__eq__, __bool__, __iter__, __contains__, __len__, __getitem__, __index__,
__hash__, replace, split or isdigit raise or return something odd. The
network stays out: requests and pymssql are fakes that hand back a drawn
reply or drawn rows, which may be just as odd.
"""

import contextlib
import json
import sys

import numpy as np
import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import get_data
from exceptions import CleanError  # the installation's, as the module imported it
from tests.support.replies import ROADS, outcome, same_fault, shown
from tests.support.wire import bytes_on_the_wire, decodable, encoded, framed


class Hostile(Exception):
    """What the hostile objects raise themselves."""


class DriverError(Exception):
    pass


def _raise(*args, **kwargs):
    raise Hostile("hostile")


class RaisesOnBool:
    def __bool__(self):
        raise Hostile("bool")


# Results a hostile method gives instead of what its caller expects.
ODD = [None, 0, -1, 2 ** 70, 1.5, float("nan"), b"\xff", "", "1", [], ["1", 2], {}, (), object(),
       NotImplemented, RaisesOnBool(), np.array([1, 2])]

METHODS = ["__str__", "__repr__", "__format__", "__eq__", "__ne__", "__hash__", "__bool__", "__iter__",
           "__contains__", "__len__", "__getitem__", "__index__", "__int__", "__float__", "replace", "split",
           "isdigit", "__array__"]
BASES = [object, str, list, dict, int, tuple]


@st.composite
def hostile_objects(draw):
    base = draw(st.sampled_from(BASES))
    namespace = {}
    for name in draw(st.lists(st.sampled_from(METHODS), unique=True, min_size=1, max_size=4)):
        if draw(st.booleans()):
            namespace[name] = _raise
        else:
            odd = draw(st.sampled_from(ODD))
            namespace[name] = lambda self, *args, _odd=odd, **kwargs: _odd
    cls = type("Odd" + base.__name__.capitalize(), (base,), namespace)
    initial = {
        object: (),
        str: (draw(st.sampled_from(["", "1", "-5", "A,B", "a,b;c,d", "0,10;5,20", "x=1", "1\n2"])),),
        list: (draw(st.lists(st.sampled_from(["1", "A", "", "0,10"]), max_size=3)),),
        dict: (draw(st.dictionaries(st.sampled_from(["Train_Data", "time", "PointId", "ClearData"]),
                                    st.sampled_from(["1", "A,B", ""]), max_size=2)),),
        int: (draw(st.integers(-3, 300000)),),
        tuple: (draw(st.lists(st.sampled_from(["1", "2"]), max_size=2)),),
    }[base]
    return cls(*initial)


texts = st.one_of(st.text(max_size=12), st.sampled_from(["", ",", ";", "1", "-1", "1,0", "0,10;5,20", "a,b;c,d",
                                                          "A,B", "x=1", "1.5", "\n", "%s", "%"]))
atoms = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.binary(max_size=6), texts,
                  hostile_objects())
shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)
arrays = st.one_of(
    hnp.arrays(np.float64, shapes),
    hnp.arrays(np.int64, shapes),
    hnp.arrays(np.complex128, shapes),
    hnp.arrays(np.bool_, shapes),
    hnp.arrays("U3", shapes),
    hnp.arrays(object, shapes, elements=st.one_of(st.none(), st.integers(-3, 3), st.text(max_size=2))),
)
values = st.recursive(
    st.one_of(atoms, arrays),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(texts, inner, max_size=4)),
    max_leaves=8,
)


def sometimes(canonical, strategy=values):
    """The canonical value, or one drawn from `strategy`."""
    return st.one_of(st.just(canonical), strategy)


POINTS = [
    {"PointId": "A", "dead": True, "limit": True, "Lower": 0, "Upper": 10, "Description": "Flow"},
    {"PointId": "B", "dead": False, "limit": False, "Lower": "", "Upper": "", "Description": "Level"},
]
RECORD = {
    "sampling": 300,
    "trainTime": [{"st": "2026-11-01 00:00:00", "et": "2026-11-01 01:00:00"}],
    "pointInfo": POINTS,
    "alarmmodelset": {"alarmcondition": "[B]=1"},
    "para": {"Model_info": {"k": 2}},
}


def mostly_like(canonical):
    """A dict like `canonical`, each entry kept, replaced or dropped."""
    return st.fixed_dictionaries({}, optional={key: sometimes(value) for key, value in canonical.items()})


points = st.lists(st.one_of(mostly_like(POINTS[0]), mostly_like(POINTS[1]), values), max_size=3)
records = st.one_of(st.just(RECORD), mostly_like(dict(RECORD, pointInfo=None)).flatmap(
    lambda record: points.map(lambda p: dict(record, pointInfo=p)) if "pointInfo" in record else st.just(record)),
    values)
info_records = st.one_of(
    st.fixed_dictionaries({
        "Train_Data": st.one_of(mostly_like({"time": "a,b;c,d", "points": "A,B", "dead": "1,0", "limit": "1,1",
                                             "uplow": "0,10;5,20", "interval": 10000}), values),
        "conditon": sometimes("[A]=1"),
    }),
    values,
)

CLEANED = '{"ClearData": [[1, 2, 3], [4, 5, 6]], "BeforeCleanSamNum": 3, "AfterCleanSamNum": 2}'
reply_texts = st.one_of(
    st.sampled_from([CLEANED, '[{"ItemName": "A", "Value": 1}]', '"[[\\"t\\",1.5,192]]"', '[[0, 1], [0, 2]]',
                     '{"ClearData": 5}', '{"ClearData": [[1, "a"], [2]]}', '{"ClearData": []}', "[]", "", "<html>",
                     '[1, 2]', '{"ClearData": [[1]], "BeforeCleanSamNum": {}}']),
    st.recursive(st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(max_size=4)),
                 lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
                     st.sampled_from(["ClearData", "BeforeCleanSamNum", "AfterCleanSamNum", "x"]), inner,
                     max_size=3), max_leaves=6).map(json.dumps),
    st.text(max_size=10),
)
replies = st.one_of(reply_texts, hostile_objects(), values)


class Response:
    def __init__(self, text):
        self.text = text


class FakeRequests:
    def __init__(self, response):
        self.response = response

    def get(self, url, **kwargs):
        assert isinstance(url, str)
        return self.response


class FakeDriver:
    """pymssql whose cursor hands back the drawn rows."""

    def __init__(self, rows):
        self.rows = rows

    def connect(self, **kwargs):
        return self

    def cursor(self):
        return self

    def execute(self, *args):
        return None

    def fetchall(self):
        return self.rows

    def commit(self):
        return None


PARTS = {
    "response": st.one_of(replies.map(Response), hostile_objects()),
    "rows": st.one_of(st.lists(st.tuples(st.one_of(st.just(json.dumps(RECORD)), replies)), max_size=2), values),
    "record": st.one_of(st.none(), records),
    "config": st.fixed_dictionaries({}, optional={
        "_VUMO_IP": values, "_CLEAN_IP": values, "_SQL_IP": values, "_HTTP_TIMEOUT": values,
        "_SQL_TIMEOUT": values}),
    "globals": st.fixed_dictionaries({}, optional={"_sql_ip": values, "_sql_pwd": values, "_sql_user": values}),
}
CALM = {"response": Response(CLEANED), "rows": [(json.dumps(RECORD),)], "record": None, "config": {},
        "globals": {}}


def world(*parts):
    """The drawn `parts` of the world around a call, the rest calm."""
    return st.fixed_dictionaries({part: PARTS[part] for part in parts}).map(lambda drawn: dict(CALM, **drawn))


MISSING = object()


@contextlib.contextmanager
def bound(namespace, names):
    saved = {name: getattr(namespace, name, MISSING) for name in names}
    for name, value in names.items():
        setattr(namespace, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is MISSING:
                delattr(namespace, name)
            else:
                setattr(namespace, name, value)


@contextlib.contextmanager
def drawn_world(drawn):
    """The module's packages, settings and peers as drawn."""
    names = dict(drawn["globals"], requests=FakeRequests(drawn["response"]), pymssql=FakeDriver(drawn["rows"]))
    if drawn["record"] is not None:
        names["get_model_info"] = lambda model_id, model=False: drawn["record"]
    with bound(get_data, names), bound(sys.modules["config"], drawn["config"]):
        yield


# What a call may raise: the exceptions of the interpreter for the objects
# it was given, the objects' own, and those of the packages and peers.
ORDINARY = (TypeError, ValueError, AttributeError, KeyError, IndexError, NameError, ArithmeticError,
            Hostile, DriverError, CleanError, np.linalg.LinAlgError, requests.RequestException)


def check(call):
    try:
        call()
    except SystemError as error:
        # Among others: "returned a result with an exception set".
        raise AssertionError("SystemError: %s" % error) from error
    except ORDINARY:
        pass
    assert sys.exc_info() == (None, None, None)
    # An error left set would surface in the next call.
    assert get_data.is_number(["1"]) is True


EXAMPLES = 150

# For each function: its arguments, and the parts of the world it reaches.
ARGUMENTS = {
    "is_number": (st.tuples(st.one_of(values, st.lists(st.one_of(texts, values), max_size=4))), ()),
    "clean_clean_data": (st.tuples(info_records, values), ("response", "config")),
    "get_model_info": (st.tuples(values, values), ("rows", "globals")),
    "get_history_value": (st.tuples(sometimes("A,B", st.one_of(texts, values)),
                                    sometimes("a,b;c,d", st.one_of(texts, values)), values), ("response", "config")),
    "get_data_from_database": (st.tuples(values, values), ("rows", "globals")),
    "update_data": (st.tuples(values, values), ("globals", "config")),
    "get_now_data": (st.tuples(values), ("response", "config")),
    "get_clean_data_from_vumo": (st.tuples(values, values, values, values), ("response", "config")),
    "get_clean_data_from_vumo_condition": (st.tuples(values, *[st.one_of(st.none(), values, texts)] * 7),
                                           ("record", "rows", "response", "config")),
    "get_k_vector": (st.tuples(st.one_of(arrays, values), st.one_of(st.integers(-3, 5), values)), ()),
}


@pytest.mark.long
@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("function", list(ARGUMENTS))
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_any_argument_gives_a_result_or_an_ordinary_exception(function, data):
    arguments, parts = ARGUMENTS[function]
    drawn = data.draw(world(*parts), label="world")
    arguments = data.draw(arguments, label="arguments")
    with drawn_world(drawn):
        check(lambda: getattr(get_data, function)(*arguments))


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("function", list(ARGUMENTS))
@settings(max_examples=25, deadline=None)
@given(positional=st.lists(values, max_size=9),
       keywords=st.dictionaries(st.one_of(st.sampled_from(["model_id", "points", "info", "XMat", "k", "limits",
                                                           "interval", "model", "command", "nonsense"]), texts),
                                values, max_size=3))
def test_any_binding_of_arguments_is_accepted_or_refused_cleanly(function, positional, keywords):
    with drawn_world(CALM):
        check(lambda: getattr(get_data, function)(*positional, **keywords))


@st.composite
def cleaned_replies(draw):
    """Replies the reader takes whole: a rectangle of numbers and the counts,
    now and then longer than one read of the body (1 MiB), where the reader
    sizes its output from what it has read."""
    width = draw(st.one_of(st.integers(1, 30), st.integers(1, 30), st.integers(1, 30), st.integers(100000, 150000)))
    number = st.one_of(st.integers(-2 ** 53, 2 ** 53), st.floats(allow_nan=False, allow_infinity=False))
    if width > 30:
        # Rows of one value each, written as json.dumps writes them: a text
        # repeated, since dumping each of a million numbers takes minutes
        # under the sanitizers.
        values = draw(st.lists(number, min_size=2, max_size=4))
        rows = ", ".join("[" + ", ".join([json.dumps(value)] * width) + "]" for value in values)
        return '{"ClearData": [%s], "BeforeCleanSamNum": 3, "AfterCleanSamNum": 2}' % rows
    samples = st.lists(st.lists(number, min_size=width, max_size=width), min_size=1, max_size=4)
    return json.dumps({"ClearData": draw(samples), "BeforeCleanSamNum": 3, "AfterCleanSamNum": 2})


CODINGS = [(), ("gzip",), ("deflate",), ("raw deflate",), ("gzip", "deflate")]
CODINGS += [(coding,) for coding in ("br", "zstd") if decodable(coding)]
TRAILERS = [b"", b"X-Checksum: 12\r\n", b"X-A: 1\r\nX-B: 2\r\n"]


@st.composite
def wire_replies(draw):
    """A drawn reply in a drawn framing: packed by content codings or not,
    then under a Content-Length that may lie (the data's own, one no body
    fills, or a few bytes off either way), under none (the data ends where
    the connection does), or chunked in drawn sizes with trailers; now and
    then cut short or with one byte spoilt past the headers."""
    body = draw(st.one_of(cleaned_replies(), reply_texts)).encode("utf-8", "surrogatepass")
    codings = draw(st.sampled_from(CODINGS))
    status = draw(st.sampled_from([200, 400, 500]))
    framing = draw(st.sampled_from(["length", "length", "none", "chunked"]))
    if framing == "chunked":
        data = framed(body, codings, chunks=draw(st.lists(st.integers(1, 70000), min_size=1, max_size=4)),
                      trailers=draw(st.sampled_from(TRAILERS)), status=status)
    elif framing == "none":
        data = framed(body, codings, length=False, status=status)
    else:
        size = len(encoded(body, codings)[0])
        length = draw(st.one_of(st.none(), st.just(999999999999999),
                                st.integers(-8, 8).map(lambda off: max(0, size + off))))
        data = framed(body, codings, length=length, status=status)
    start = data.index(b"\r\n\r\n") + 4
    if len(data) > start:
        spoilt = draw(st.one_of(st.none(), st.none(), st.integers(start, len(data) - 1)))
        if spoilt is not None and draw(st.booleans()):
            data = data[:spoilt]
        elif spoilt is not None:
            data = data[:spoilt] + bytes([data[spoilt] ^ draw(st.integers(1, 255))]) + data[spoilt + 1:]
    return data


@pytest.mark.long
@pytest.mark.parametrize("road", ROADS)
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=wire_replies())
def test_any_reply_from_a_connection_reads_as_the_plain_route(road, data):
    with bytes_on_the_wire(lambda request: data):
        module = outcome(lambda: ROADS[road][0](get_data))
        plain = outcome(lambda: ROADS[road][1](requests.get("http://anywhere.invalid/").text))
    assert same_fault(shown(module)) == same_fault(shown(plain))

