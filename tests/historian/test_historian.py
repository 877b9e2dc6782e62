"""Live values and sampled history from the vumo server, against a real
loopback HTTP server that records the raw request targets."""

import json
from urllib.parse import parse_qs, urlsplit

import numpy as np
import pytest

from tests.support.http import RecordingServer

# On every version of the matrix: the releases of requests and urllib3 that install on each version.
pytestmark = pytest.mark.versions

NOW_PATH = "/vumowebapi/vumonow/getfloatvaluebatch?itemNames="
HISTORY_PATH = "/vumowebapi/vumotime/GetSamplingValueArrayFloat"


def history_target(item, start, end, period):
    """A sampling request target, written out by hand as requests encodes
    its params (blank as "+", reserved characters percent-encoded)."""
    return "%s?ItemName=%s&StartingTime=%s&TerminalTime=%s&SamplingPeriod=%s" % (
        HISTORY_PATH, item, start, end, period)


def rows_body(values, first="t"):
    """A reply carrying its rows as a quoted text, the way the server does:
    "[["t0",1.5],["t1",2.5]]" with the outer quotes."""
    rows = ",".join('["%s%d",%s]' % (first, i, json.dumps(v)) for i, v in enumerate(values))
    return '"[%s]"' % rows


# --- live values -----------------------------------------------------------


@pytest.mark.parametrize(
    "points, query_value",
    [
        ("FIC101.PV,TI202.PV", "FIC101.PV,TI202.PV"),
        (["A", "B"], "%5B'A',%20'B'%5D"),
        (42, "42"),
        ("1#机组.温度", "1%23%E6%9C%BA%E7%BB%84.%E6%B8%A9%E5%BA%A6"),
        ("T#1&x=2+3%41", "T%231%26x=2%2B3%2541"),
    ],
)
def test_now_data_sends_the_points_as_one_escaped_value(gd, vumo_server, points, query_value):
    gd.get_now_data(points)

    assert vumo_server.targets == [NOW_PATH + query_value]


@pytest.mark.parametrize("name", ["1#机组.温度", "a&itemNames=b", "x+y", "100%", "%41", "a,b c"])
def test_now_data_names_reach_a_query_decoder_whole(gd, vumo_server, name):
    gd.get_now_data(name)

    query = urlsplit(vumo_server.targets[0]).query
    assert parse_qs(query, keep_blank_values=True) == {"itemNames": [name]}


@pytest.mark.parametrize(
    "body, status, expected",
    [
        ('{"FIC101.PV": 12.5, "TI202.PV": null}', 200, {"FIC101.PV": 12.5, "TI202.PV": None}),
        ('[[1, "a"], [2.5, true]]', 200, [[1, "a"], [2.5, True]]),
        ('"text"', 200, "text"),
        ("null", 200, None),
        ('{"Message": "An error has occurred."}', 500, {"Message": "An error has occurred."}),
    ],
)
def test_now_data_returns_the_decoded_reply(gd, vumo_server, body, status, expected):
    vumo_server.reply(body, status=status)

    assert gd.get_now_data("A") == expected


@pytest.mark.parametrize("body, status", [("", 200), ("<html>Server Error</html>", 500)])
def test_now_data_reply_that_is_not_json(gd, vumo_server, body, status):
    vumo_server.reply(body, status=status, content_type="text/html")

    with pytest.raises(json.JSONDecodeError):
        gd.get_now_data("A")


def test_now_data_refuses_a_keyword_before_any_request(gd, vumo_server):
    with pytest.raises(TypeError):
        gd.get_now_data(points="A")
    assert vumo_server.targets == []


def test_now_data_reads_the_server_address_at_every_call(gd, config, vumo_server):
    other = RecordingServer(port=9000).start()
    try:
        gd.get_now_data("A")
        config._VUMO_IP = other.host
        gd.get_now_data("B")
    finally:
        other.stop()

    assert vumo_server.targets == [NOW_PATH + "A"]
    assert other.targets == [NOW_PATH + "B"]


@pytest.mark.parametrize("function, args", [("get_now_data", ("A",)), ("get_history_value", ("A", "t1,t2", 1))])
def test_missing_server_address_fails_before_any_request(gd, config, vumo_server, function, args):
    del config._VUMO_IP

    with pytest.raises(AttributeError, match="_VUMO_IP"):
        getattr(gd, function)(*args)
    assert vumo_server.targets == []


# --- sampled history -------------------------------------------------------


def test_history_one_request_per_item_and_period_in_order(gd, vumo_server):
    for values in ([1.5, 2.5], [3.5], [10.0, 20.0], [30.0]):
        vumo_server.reply(rows_body(values))

    result = gd.get_history_value(
        "FIC101.PV,TI202.PV", "2021-01-01 00:00:00,2021-01-01 01:00:00;2021-01-02 00:00:00,2021-01-02 01:00:00",
        60000)

    p1 = ("2021-01-01+00%3A00%3A00", "2021-01-01+01%3A00%3A00")
    p2 = ("2021-01-02+00%3A00%3A00", "2021-01-02+01%3A00%3A00")
    assert vumo_server.targets == [
        history_target("FIC101.PV", *p1, "60000"),
        history_target("FIC101.PV", *p2, "60000"),
        history_target("TI202.PV", *p1, "60000"),
        history_target("TI202.PV", *p2, "60000"),
    ]
    assert all(h["Content-Type"] == "application/json;charset=utf-8" for h in vumo_server.headers)
    # A column per item, the periods of an item one after the other.
    assert result.shape == (3, 2)
    np.testing.assert_array_equal(result, [[1.5, 10.0], [2.5, 20.0], [3.5, 30.0]])


@pytest.mark.parametrize(
    "points, time, interval, sent",
    [
        # requests encodes the params itself; nothing is escaped twice.
        ("1#机组.温度", "a,b", "1m",
         ("1%23%E6%9C%BA%E7%BB%84.%E6%B8%A9%E5%BA%A6", "a", "b", "1m")),
        ("a%b&c+d", "s t,u", "x", ("a%25b%26c%2Bd", "s+t", "u", "x")),
        # The names and times are the exact text between the separators.
        ("A, B", " a , b", 5, ("A", "+a+", "+b", "5")),
        # A third field of a period is not sent.
        ("A", "a,b,c", 5, ("A", "a", "b", "5")),
        # The interval travels as its str() text.
        ("A", "a,b", 0.1 + 0.2, ("A", "a", "b", "0.30000000000000004")),
    ],
)
def test_history_params_as_requests_encodes_them(gd, vumo_server, points, time, interval, sent):
    gd.get_history_value(points, time, interval)

    assert vumo_server.targets[0] == history_target(*sent)


def test_history_blank_after_comma_is_part_of_the_next_name(gd, vumo_server):
    gd.get_history_value("A, B", "a,b", 5)

    names = [parse_qs(urlsplit(t).query)["ItemName"][0] for t in vumo_server.targets]
    assert names == ["A", " B"]


@pytest.mark.parametrize(
    "body, values",
    [
        # The array carried as a quoted text: both quotes have to go.
        ('"[["t1",1.5],["t2",2.5]]"', [1.5, 2.5]),
        # A plain array is read as it is.
        ('[["t1",1.5],["t2",2.5]]', [1.5, 2.5]),
        # Element 1 of each row; element 0 and further elements are ignored.
        ('"[[7,1.5,"q"],[8,2.5,99,100]]"', [1.5, 2.5]),
        ('"[]"', []),
    ],
)
def test_history_reply_rows(gd, vumo_server, body, values):
    vumo_server.reply(body)

    result = gd.get_history_value("A", "a,b", 1)

    assert result.shape == (len(values), 1)
    np.testing.assert_array_equal(result[:, 0], values)


def test_history_removes_the_quote_pairs_inside_values_too(gd, vumo_server):
    # The quote before "[" inside a string is removed as well, which breaks
    # the string escape that followed it.
    vumo_server.reply('[["a\\"[b",1.5]]')

    with pytest.raises(json.JSONDecodeError):
        gd.get_history_value("A", "a,b", 1)


def test_history_takes_a_500_with_json_like_any_reply(gd, vumo_server):
    vumo_server.reply(rows_body([4.0]), status=500)

    np.testing.assert_array_equal(gd.get_history_value("A", "a,b", 1), [[4.0]])


def test_history_element_type_follows_the_values(gd, vumo_server):
    vumo_server.reply(rows_body([1, 2]))
    vumo_server.reply(rows_body([3, 4]))

    result = gd.get_history_value("A,B", "a,b", 1)

    assert result.dtype.kind == "i"
    np.testing.assert_array_equal(result, [[1, 3], [2, 4]])


def test_history_without_any_rows_has_a_column_per_item(gd, vumo_server):
    result = gd.get_history_value("A,B,C", "a,b", 1)  # the default reply "{}" has no rows

    assert result.shape == (0, 3)


def test_history_series_of_different_length_are_not_padded(gd, vumo_server):
    vumo_server.reply(rows_body([1.0, 2.0]))
    vumo_server.reply(rows_body([3.0]))

    try:
        expected = np.transpose(np.array([[1.0, 2.0], [3.0]]))
    except ValueError:  # numpy 1.24 and later refuse ragged rows
        with pytest.raises(ValueError):
            gd.get_history_value("A,B", "a,b", 1)
    else:  # earlier ones keep each series as one object
        result = gd.get_history_value("A,B", "a,b", 1)
        assert result.dtype == object and result.tolist() == expected.tolist() == [[1.0, 2.0], [3.0]]


@pytest.mark.parametrize("body", ["", "<html>Server Error</html>", '"[["t1",1.5]'])
def test_history_reply_that_is_not_json(gd, vumo_server, body):
    vumo_server.reply(body)

    with pytest.raises(json.JSONDecodeError):
        gd.get_history_value("A", "a,b", 1)


@pytest.mark.parametrize("time, sent_before", [("a,b;c", 1), ("a,b;", 1), ("a,b;;c,d", 1), ("", 0)])
def test_history_period_without_comma(gd, vumo_server, time, sent_before):
    with pytest.raises(IndexError):
        gd.get_history_value("A,B", time, 1)

    # Only the earlier periods of the first item were asked for.
    assert vumo_server.targets == [history_target("A", "a", "b", "1")] * sent_before


@pytest.mark.parametrize("points, time", [(None, "a,b"), ("A", None), (b"A", "a,b")])
def test_history_points_and_time_must_be_texts(gd, vumo_server, points, time):
    with pytest.raises((AttributeError, TypeError)):
        gd.get_history_value(points, time, 1)
    assert vumo_server.targets == []
