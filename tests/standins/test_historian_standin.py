"""The historian stand-in, driven through the real requests library."""

import gc
import gzip
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests

from standins import signals
from standins.historian import HistorianStandIn, clean
from standins.loopback import random_loopback_host
from tests.support.tree import ROOT as TREE

A = "1#机组.主汽温度"  # named in brackets
B = "FIC_101.PV"  # named bare
C = "给水流量"  # named bare, CJK
DAY = [{"StartingTime": "2026-11-01 00:00:00", "TerminalTime": "2026-11-02 00:00:00"}]
NOW_MS = signals.parse_time("2026-11-01 00:05:00") + 737
HEADERS = {"Content-Type": "application/json;charset=utf-8"}
ROOT = str(TREE)



@pytest.fixture(scope="module")
def running():
    standin = HistorianStandIn(now=lambda: NOW_MS).start()
    yield standin
    standin.stop()


@pytest.fixture
def standin(running):
    running.clear_fault()
    running.clear_requests()
    yield running
    running.clear_fault()


def escape(value):
    """What the module does to every value it puts into the cleaning query."""
    text = str(value)
    for old, new in (("%", "%25"), ("&", "%26"), ("#", "%23"), ("+", "%2B")):
        text = text.replace(old, new)
    return text


def cleaning_url(address, items, periods, constraint, period=300000, dcount=6):
    values = tuple(escape(v) for v in (items, periods, constraint, period, dcount))
    return ("http://" + address + "/vumowebapi/vumotime/GetCleaningData?ItemsInfo=%s"
            "&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s&DCount=%s" % values)


def items_info(*names, dead=()):
    return [{"ItemName": n, "ClearDeadZone": "true" if n in dead else "false"} for n in names]


def fetch_history(standin, item, start, end, period=300000):
    reply = requests.get(
        "http://%s:9000/vumowebapi/vumotime/GetSamplingValueArrayFloat" % standin.vumo_ip,
        headers=HEADERS,
        params={"ItemName": item, "StartingTime": start, "TerminalTime": end,
                "SamplingPeriod": period})
    assert reply.status_code == 200
    return json.loads(reply.text.replace('"[', "[").replace(']"', "]"))


@pytest.fixture(scope="module")
def day_values(running):
    """One day of five-minute samples of A, B and C, read from the history endpoint."""
    span = DAY[0]["StartingTime"], DAY[0]["TerminalTime"]
    return {name: [row[1] for row in fetch_history(running, name, *span)] for name in (A, B, C)}


# -- the constraint language ---------------------------------------------------

# (constraint, rows it keeps, a misreading whose rows must differ or None)
CONSTRAINTS = [
    ("1==1", lambda a, b, c, q: True, None),
    ("[{A}]>{a50}", lambda a, b, c, q: a > q["a50"], lambda a, b, c, q: a >= q["a50"]),
    ("[{A}]<{a50}", lambda a, b, c, q: a < q["a50"], lambda a, b, c, q: a <= q["a50"]),
    ("[{A}]>={a50}", lambda a, b, c, q: a >= q["a50"], lambda a, b, c, q: a > q["a50"]),
    ("[{A}]<={a50}", lambda a, b, c, q: a <= q["a50"], lambda a, b, c, q: a < q["a50"]),
    ("[{A}]=={a50}", lambda a, b, c, q: a == q["a50"], None),
    ("[{A}]!={a50}", lambda a, b, c, q: a != q["a50"], None),
    ("{a50}<[{A}]", lambda a, b, c, q: q["a50"] < a, None),
    ("FIC_101.PV>{b50}", lambda a, b, c, q: b > q["b50"], None),
    ("给水流量<={c25}", lambda a, b, c, q: c <= q["c25"], None),
    # "and" binds tighter than "or", whichever comes first.
    ("[{A}]>{a50} or [{B}]<{b25} and [{B}]>{b75}",
     lambda a, b, c, q: a > q["a50"] or (b < q["b25"] and b > q["b75"]),
     lambda a, b, c, q: (a > q["a50"] or b < q["b25"]) and b > q["b75"]),
    ("[{B}]<{b25} and [{B}]>{b75} or [{A}]>{a50}",
     lambda a, b, c, q: (b < q["b25"] and b > q["b75"]) or a > q["a50"],
     lambda a, b, c, q: b < q["b25"] and (b > q["b75"] or a > q["a50"])),
    ("([{A}]>{a50} or [{B}]<{b25}) and [{B}]>{b75}",
     lambda a, b, c, q: (a > q["a50"] or b < q["b25"]) and b > q["b75"],
     lambda a, b, c, q: a > q["a50"] or (b < q["b25"] and b > q["b75"])),
    # The form the module builds: bounds, a doubled blank, the condition.
    ("[{A}]>{a25} and [{A}]<{a75}  and (FIC_101.PV>{b50})",
     lambda a, b, c, q: q["a25"] < a < q["a75"] and b > q["b50"], None),
    ("  ( ( [{A}]  >  {a25} ) )AND(给水流量<{c75}  OR  1==1 )  ",
     lambda a, b, c, q: a > q["a25"], None),
    ("-2.5<-1 and 0.5>=.5", lambda a, b, c, q: True, None),
    ("1==1 and (-1<-2.5)", lambda a, b, c, q: False, None),
]


@pytest.mark.parametrize("template,keeps,misreading", CONSTRAINTS,
                         ids=[case[0] for case in CONSTRAINTS])
def test_constraint_keeps_the_rows_it_names(standin, day_values, template, keeps, misreading):
    a, b, c = day_values[A], day_values[B], day_values[C]
    q = {}
    for key, values in (("a", a), ("b", b), ("c", c)):
        ranked = sorted(values)
        for pct in (25, 50, 75):
            q["%s%d" % (key, pct)] = ranked[len(ranked) * pct // 100]
    constraint = template.format(A=A, B=B, **{k: repr(v) for k, v in q.items()})
    rows = list(zip(a, b, c))
    kept = [row for row in rows if keeps(*row, q)]
    if misreading is not None:
        assert kept != [row for row in rows if misreading(*row, q)], "case does not discriminate"

    reply = requests.get(cleaning_url(standin.clean_ip, items_info(A, B, C), DAY, constraint))

    assert reply.status_code == 200, reply.text
    body = reply.json()
    assert body["BeforeCleanSamNum"] == len(rows) == 288
    assert body["AfterCleanSamNum"] == len(kept)
    assert body["ClearData"] == [[row[i] for row in kept] for i in range(3)]


GOOD = {
    "ItemsInfo": str(items_info(A, B)),
    "SamplingTimePeriods": str(DAY),
    "Constraint": "[%s]>0 and %s>0" % (A, B),
    "SamplingPeriod": "300000",
    "DCount": "6",
}

MALFORMED = [
    {"Constraint": ""},
    {"Constraint": "   "},
    {"Constraint": "[%s]>" % A},
    {"Constraint": "[%s]>>1" % A},
    {"Constraint": "[%s]=1" % A},
    {"Constraint": "[%s]====1" % A},
    {"Constraint": "([%s]>1" % A},
    {"Constraint": "[%s]>1)" % A},
    {"Constraint": "[%s>1" % A},
    {"Constraint": "[%s]" % A},
    {"Constraint": "[%s]>1 and" % A},
    {"Constraint": "and [%s]>1" % A},
    {"Constraint": "[%s]>1 [%s]<2" % (A, A)},
    {"Constraint": "[%s]>1 & %s<2" % (A, B)},
    {"Constraint": "1==1x=1"},
    {"Constraint": "[Unknown]>1"},
    {"Constraint": "Unknown>1"},
    {"ItemsInfo": "[{'ItemName': 'P1', 'ClearDeadZone': 'true'}"},
    {"ItemsInfo": "__import__('os').getcwd()"},
    {"ItemsInfo": "[{'ClearDeadZone': 'true'}]"},
    {"ItemsInfo": "[{'ItemName': 'P1', 'ClearDeadZone': 'maybe'}]", "Constraint": "1==1"},
    {"ItemsInfo": "['P1']"},
    {"SamplingTimePeriods": "[{'StartingTime': '2026-13-01 00:00:00', 'TerminalTime': '2026-11-02'}]"},
    {"SamplingTimePeriods": "[{'StartingTime': '2026-11-01 00:00:00'}]"},
    {"SamplingPeriod": "abc"},
    {"SamplingPeriod": "0"},
    {"SamplingPeriod": "-300000"},
    {"SamplingPeriod": "1", "SamplingTimePeriods":
        "[{'StartingTime': '2020-01-01 00:00:00', 'TerminalTime': '2026-01-01 00:00:00'}]"},
    {"DCount": "six"},
    {"DCount": None},
    {"ItemsInfo": "[{'ItemName': 'NO.SUCH.TAG', 'ClearDeadZone': 'true'}]", "Constraint": "1==1"},
    {"ItemsInfo": "[{'ItemName': '', 'ClearDeadZone': 'true'}]", "Constraint": "1==1"},
    {"ItemsInfo": "[{'ItemName': \"['a'\", 'ClearDeadZone': 'true'}]", "Constraint": "1==1"},
]


@pytest.mark.parametrize("change", MALFORMED, ids=[repr(c)[:60] for c in MALFORMED])
def test_malformed_query_gets_400_with_json_error(standin, change):
    params = {**GOOD, **change}
    query = "&".join("%s=%s" % (k, escape(v)) for k, v in params.items() if v is not None)
    reply = requests.get("http://%s/vumowebapi/vumotime/GetCleaningData?%s"
                         % (standin.clean_ip, query))
    assert reply.status_code == 400
    assert reply.json()["error"]


HOUR = {"StartingTime": "2026-11-01 00:00:00", "TerminalTime": "2026-11-01 01:00:00", "SamplingPeriod": "300000"}


@pytest.mark.parametrize("path, params, said", [
    ("vumotime/GetSamplingValueArrayFloat", dict(HOUR, ItemName="NO.SUCH.TAG"), "no such item: 'NO.SUCH.TAG'"),
    ("vumotime/GetSamplingValueArrayFloat", dict(HOUR, ItemName="no.such.point"), "no such item"),
    ("vumotime/GetSamplingValueArrayFloat", dict(HOUR, ItemName=""), "must not be empty"),
    ("vumotime/GetSamplingValueArrayFloat", dict(HOUR, ItemName="['a'"), "a piece of a printed list"),
    ("vumotime/GetSamplingValueArrayFloat", dict(HOUR, ItemName=A, SamplingPeriod="fast"), "SamplingPeriod"),
    ("vumotime/GetSamplingValueArrayFloat", dict(HOUR, ItemName=A, StartingTime="yesterday"), "unreadable time"),
    ("vumonow/getfloatvaluebatch", {"itemNames": A + ",NO.SUCH.TAG"}, "no such item: 'NO.SUCH.TAG'"),
    ("vumonow/getfloatvaluebatch", {"itemNames": ""}, "must not be empty"),
])
def test_the_vumo_server_refuses_unknown_items_and_malformed_parameters(standin, path, params, said):
    reply = requests.get("http://%s:9000/vumowebapi/%s" % (standin.vumo_ip, path), params=params)
    assert reply.status_code == 400
    assert reply.headers["Content-Type"].startswith("application/json")
    assert said in reply.json()["error"] and reply.json()["status"] == 400


def test_unescaped_ampersand_splitting_a_parameter_is_refused(standin):
    # A name holding "&DCount=" that nobody escaped gives DCount twice.
    url = cleaning_url(standin.clean_ip, items_info("P"), DAY, "1==1").replace(
        "ItemsInfo=", "ItemsInfo=x&DCount=5&Pad=")
    assert requests.get(url).status_code == 400


# -- dead zone, grid, decoding ---------------------------------------------------

@pytest.mark.parametrize("flag", ["true", True])
def test_dead_zone_drops_rows_where_a_cleared_item_repeats(standin, flag):
    start, end = "2026-11-01 00:00:00", "2026-11-04 00:00:00"
    a = [row[1] for row in fetch_history(standin, A, start, end)]
    b = [row[1] for row in fetch_history(standin, B, start, end)]
    a_stuck = {i for i in range(1, len(a)) if a[i] == a[i - 1]}
    b_stuck = {i for i in range(1, len(b)) if b[i] == b[i - 1]}
    assert a_stuck and b_stuck - a_stuck, "the signals need stuck runs here"
    items = [{"ItemName": A, "ClearDeadZone": flag}, {"ItemName": B, "ClearDeadZone": "false"}]

    body = requests.get(cleaning_url(standin.clean_ip, items, [
        {"StartingTime": start, "TerminalTime": end}], "1==1")).json()

    kept = [i for i in range(len(a)) if i not in a_stuck]
    assert body["BeforeCleanSamNum"] == len(a)
    assert body["AfterCleanSamNum"] == len(kept)
    assert body["ClearData"] == [[a[i] for i in kept], [b[i] for i in kept]]


def test_dead_zone_is_judged_within_each_period(standin):
    start, end = "2026-11-01 00:00:00", "2026-11-04 00:00:00"
    rows = fetch_history(standin, A, start, end)
    first = next(i for i in range(1, len(rows)) if rows[i][1] == rows[i - 1][1])
    split = rows[first][0]
    periods = [{"StartingTime": start, "TerminalTime": split},
               {"StartingTime": split, "TerminalTime": end}]

    whole = requests.get(cleaning_url(standin.clean_ip, items_info(A, dead=[A]), [
        {"StartingTime": start, "TerminalTime": end}], "1==1")).json()
    parted = requests.get(
        cleaning_url(standin.clean_ip, items_info(A, dead=[A]), periods, "1==1")).json()

    assert split not in whole["SampleTimes"]
    assert split in parted["SampleTimes"]
    assert parted["AfterCleanSamNum"] == whole["AfterCleanSamNum"] + 1


@pytest.mark.parametrize("start,end,period,times", [
    ("2026-11-01 00:00:00", "2026-11-01 00:15:00", 300000,
     ["2026-11-01 00:00:00", "2026-11-01 00:05:00", "2026-11-01 00:10:00"]),
    ("2026-11-01 00:00:00", "2026-11-01 00:15:01", "300000.0",
     ["2026-11-01 00:00:00", "2026-11-01 00:05:00", "2026-11-01 00:10:00",
      "2026-11-01 00:15:00"]),
    ("2026-11-01 00:00:00", "2026-11-01 00:04:59", 300000, ["2026-11-01 00:00:00"]),
    ("2026-11-01 00:00:00", "2026-11-01 00:00:00", 300000, []),
    ("2026-11-01 01:00:00", "2026-11-01 00:00:00", 300000, []),
    ("2026-11-01 23:59:58", "2026-11-02 00:00:01", 1000,
     ["2026-11-01 23:59:58", "2026-11-01 23:59:59", "2026-11-02 00:00:00"]),
])
def test_grid_includes_start_and_excludes_end_on_both_services(standin, start, end, period,
                                                               times):
    rows = fetch_history(standin, C, start, end, period)
    body = requests.get(cleaning_url(standin.clean_ip, items_info(C), [
        {"StartingTime": start, "TerminalTime": end}], "1==1", period)).json()

    assert [row[0] for row in rows] == times
    assert all(len(row) == 3 and isinstance(row[1], float) and row[2] == 192 for row in rows)
    assert body["SampleTimes"] == times
    assert body["ClearData"] == [[row[1] for row in rows]]
    assert body["BeforeCleanSamNum"] == len(times)


def test_history_reply_is_an_array_carried_as_quoted_text(standin):
    reply = requests.get(
        "http://%s:9000/vumowebapi/vumotime/GetSamplingValueArrayFloat" % standin.vumo_ip,
        headers=HEADERS, params={"ItemName": A, "StartingTime": "2026-11-01 00:00:00",
                                 "TerminalTime": "2026-11-01 00:10:00", "SamplingPeriod": 300000})
    assert reply.text.startswith('"[["2026-11-01 00:00:00",')
    assert reply.text.endswith(',192]]"')
    with pytest.raises(ValueError):
        json.loads(reply.text)
    rows = json.loads(reply.text.replace('"[', "[").replace(']"', "]"))
    assert [row[0] for row in rows] == ["2026-11-01 00:00:00", "2026-11-01 00:05:00"]
    assert [row[1] for row in rows] == [signals.value_at(A, signals.parse_time(r[0])) for r in rows]


TRICKY = ["1#机组.主汽温度", "a&b", "x+y", "50%load", "name with  blanks", "it's", "[ok"]


def test_escaped_query_decodes_to_the_values_sent_and_services_agree(standin):
    items = [{"ItemName": n, "ClearDeadZone": "true" if i % 2 else "false"}
             for i, n in enumerate(TRICKY)]
    constraint = " and ".join("[%s]>0" % n for n in TRICKY) + "  and (1==1)"
    periods = DAY + [{"StartingTime": "2026-11-03 00:00:00", "TerminalTime": "2026-11-03 06:00:00"}]

    body = requests.get(cleaning_url(standin.clean_ip, items, periods, constraint)).json()

    assert body == clean(items, periods, constraint, 300000, 6)
    assert body["AfterCleanSamNum"] < body["BeforeCleanSamNum"] == 288 + 72
    for name, column in zip(TRICKY, body["ClearData"]):
        rows = fetch_history(standin, name, "2026-11-01 00:00:00", "2026-11-02 00:00:00")
        rows += fetch_history(standin, name, "2026-11-03 00:00:00", "2026-11-03 06:00:00")
        by_time = dict((row[0], row[1]) for row in rows)
        assert column == [by_time[t] for t in body["SampleTimes"]]


# Printed forms of ItemsInfo the host's str() writes or a caller may type, and
# the items they stand for.
PRINTED_ITEMS = [
    ("quotes and backslashes", str(items_info("it's", 'say "hi"', "both '\"", "a\\b", dead=["a\\b"])),
     items_info("it's", 'say "hi"', "both '\"", "a\\b", dead=["a\\b"])),
    ("control characters and astral", str(items_info("tab\there", "nul\x00", "\u2028", "😀\x7f")),
     items_info("tab\there", "nul\x00", "\u2028", "😀\x7f")),
    ("escapes typed by hand", "[{'ItemName': '\\x41\\u673a\\U0001F600\\101', 'ClearDeadZone': 'true'}]",
     items_info("A机😀A", dead=["A机😀A"])),
    ("double quotes, tuple, blanks, trailing commas",
     ' ( {"ItemName" : "P1" , "ClearDeadZone" : True , } , ) ',
     [{"ItemName": "P1", "ClearDeadZone": True}]),
    ("numbers and None beside the keys",
     "[{'ItemName': 'P1', 'ClearDeadZone': 'false', 'n': -1.5e3, 'm': None, 'k': (1, [2])}]",
     [{"ItemName": "P1", "ClearDeadZone": "false", "n": -1500.0, "m": None, "k": (1, [2])}]),
]


@pytest.mark.parametrize("printed,items", [case[1:] for case in PRINTED_ITEMS],
                         ids=[case[0] for case in PRINTED_ITEMS])
def test_printed_items_are_read_as_the_objects_they_print(standin, printed, items):
    names = [item["ItemName"] for item in items]
    constraint = " and ".join("[%s]>0" % name for name in names)

    reply = requests.get(cleaning_url(standin.clean_ip, printed, DAY, constraint))

    assert reply.status_code == 200, reply.text
    assert reply.json() == clean(items, DAY, constraint, 300000, 6)


@pytest.mark.parametrize("printed", [
    "[{'ItemName': 'P1', 'ClearDeadZone': 'true'},, ]",
    "[{'ItemName': 'P1' 'ClearDeadZone': 'true'}]",
    "[{'ItemName': 'P1', 'ClearDeadZone': 'true'}] x",
    "[{'ItemName': 'P1\n', 'ClearDeadZone': 'true'}]",
    "[{'ItemName': '\\x4', 'ClearDeadZone': 'true'}]",
    "[{['P1']: 'P1', 'ClearDeadZone': 'true'}]",
    "[{'ItemName': Truely, 'ClearDeadZone': 'true'}]",
    "[" * 500 + "]" * 500,
])
def test_printed_items_outside_the_printed_forms_get_400(standin, printed):
    reply = requests.get(cleaning_url(standin.clean_ip, printed, DAY, "1==1"))
    assert reply.status_code == 400
    assert "ItemsInfo" in reply.json()["error"]


@pytest.fixture
def yielding_collector():
    """Collections after nearly every allocation that let other threads run, as
    they do when allocation is slow (under the sanitizers)."""
    threshold = gc.get_threshold()

    def let_others_run(phase, info):
        if phase == "start":
            time.sleep(0)

    gc.set_threshold(1)
    gc.callbacks.append(let_others_run)
    yield
    gc.callbacks.remove(let_others_run)
    gc.set_threshold(*threshold)


def test_printed_lists_are_read_right_by_threads_reading_at_once(yielding_collector):
    items = items_info(*("P%d" % i for i in range(50)), dead=["P7"])
    expected = clean(items, DAY, "1==1", 86400000, 6)
    outcomes = []

    def reader():
        for _ in range(10):
            try:
                outcomes.append(clean(str(items), str(DAY), "1==1", 86400000, 6) == expected)
            except Exception as error:  # every failure is a finding, not only ours
                outcomes.append(repr(error))

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes == [True] * 80


def test_live_values_follow_the_clock_and_raw_targets_are_recorded(standin):
    url = ("http://%s:9000/vumowebapi/vumonow/getfloatvaluebatch?itemNames=%s,%s, 运行状态"
           % (standin.vumo_ip, A.replace("#", "%23"), B))
    values = requests.get(url).json()

    at_five = fetch_history(standin, A, "2026-11-01 00:05:00", "2026-11-01 00:05:01")[0][1]
    assert [v["ItemName"] for v in values] == [A, B, " 运行状态"]
    assert {v["Time"] for v in values} == {"2026-11-01 00:05:00"}
    assert values[0]["Value"] == at_five
    assert values[2]["Value"] in (0.0, 1.0)
    assert standin.requests_seen[0] == (
        b"/vumowebapi/vumonow/getfloatvaluebatch?itemNames=1%23%E6%9C%BA%E7%BB%84."
        b"%E4%B8%BB%E6%B1%BD%E6%B8%A9%E5%BA%A6,FIC_101.PV,%20%E8%BF%90%E8%A1%8C%E7%8A%B6%E6%80%81")
    assert standin.requests_seen[1].startswith(
        b"/vumowebapi/vumotime/GetSamplingValueArrayFloat?ItemName=1%23")


def test_signals_do_not_depend_on_the_interpreter_run():
    script = ("from standins import signals as s; t = s.parse_time('2026-11-01 00:00:00');"
              "print([s.value_at(n, t + k * 300000) for n in ('A', '给水流量') for k in range(3)])")
    outputs = {
        subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": ROOT, "PYTHONHASHSEED": seed},
                       check=True).stdout
        for seed in ("1", "2")
    }
    assert len(outputs) == 1


# -- framing -----------------------------------------------------------------------

def raw_get(address, target, accept_encoding):
    """The status line, headers (names in lower case) and body bytes that
    the server sends for one request, read off the socket to its end."""
    host, port = address.rsplit(":", 1)
    request = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (target, address)
    if accept_encoding is not None:
        request += "Accept-Encoding: %s\r\n" % accept_encoding
    received = []
    with socket.create_connection((host, int(port)), timeout=30) as connection:
        connection.sendall((request + "\r\n").encode("ascii"))
        while True:
            piece = connection.recv(1 << 16)
            if not piece:
                break
            received.append(piece)
    head, _, body = b"".join(received).partition(b"\r\n\r\n")
    status, *lines = head.decode("latin-1").split("\r\n")
    headers = {name.lower(): value.strip() for name, value in (line.split(":", 1) for line in lines)}
    return status, headers, body


def dechunked(data):
    """The body of a chunked reply, checked to end with its last chunk."""
    body = []
    while True:
        line, _, data = data.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            assert data == b"\r\n"
            return b"".join(body)
        assert data[size:size + 2] == b"\r\n"
        body.append(data[:size])
        data = data[size + 2:]


@pytest.mark.parametrize("accept_encoding, compressed", [
    (None, False),
    ("gzip, deflate, br, zstd", True),
    ("deflate", False),
    ("identity", False),
    ("gzip;q=0, deflate", False),
    ("*", True),
    ("br;q=1.0, GZIP;q=0.5", True),
    ("x-gzip", True),
    ("*, gzip;q=0", False),
])
@pytest.mark.parametrize("chunked", [False, True], ids=["Content-Length", "chunked"])
@pytest.mark.parametrize("refused", [False, True], ids=["reply", "refusal"])
def test_the_cleaning_service_compresses_when_asked_and_chunks_when_set(standin, accept_encoding, compressed,
                                                                       chunked, refused):
    """The bytes on the wire: gzip when the request takes it, chunked when
    the stand-in is set so, the body within them the one JSON reply."""
    constraint = "[%s]>>>(" % B if refused else "1==1"
    url = cleaning_url(standin.clean_ip, items_info(B), DAY, constraint)
    target = requests.Request("GET", url).prepare().path_url  # as requests quotes it
    with standin.framing(chunked=chunked):
        status, headers, data = raw_get(standin.clean_ip, target, accept_encoding)
    assert status.startswith("HTTP/1.1 400 " if refused else "HTTP/1.1 200 ")
    if chunked:
        assert headers["transfer-encoding"] == "chunked" and "content-length" not in headers
        data = dechunked(data)
    else:
        assert "transfer-encoding" not in headers and int(headers["content-length"]) == len(data)
    assert headers.get("content-encoding") == ("gzip" if compressed else None)
    assert headers["vary"] == "Accept-Encoding"
    body = gzip.decompress(data) if compressed else data
    reply = json.loads(body.decode("utf-8"))
    if refused:
        assert reply["status"] == 400 and "constraint" in reply["error"]
    else:
        assert reply == json.loads(json.dumps(clean(items_info(B), DAY, "1==1", 300000, 6)))
    assert standin.framings_sent == [("gzip" if compressed else None, chunked)]


def test_requests_gets_gzip_unless_the_stand_in_is_told_otherwise(standin):
    url = cleaning_url(standin.clean_ip, items_info(A, B), DAY, "1==1")
    expected = json.loads(json.dumps(clean(items_info(A, B), DAY, "1==1", 300000, 6)))
    replies = [requests.get(url)]
    with standin.framing(compress=False, chunked=True):
        replies.append(requests.get(url))
    assert [reply.headers.get("Content-Encoding") for reply in replies] == ["gzip", None]
    assert [reply.json() for reply in replies] == [expected, expected]
    # The live values and the history are sent as they are.
    live = requests.get("http://%s:9000/vumowebapi/vumonow/getfloatvaluebatch?itemNames=X" % standin.vumo_ip)
    assert "Content-Encoding" not in live.headers and live.headers["Content-Length"]


# -- faults ------------------------------------------------------------------------

def check_status(reply_or_error):
    assert reply_or_error.status_code == 503
    assert reply_or_error.text == "<html>busy</html>"


def check_non_utf8(reply):
    assert reply.status_code == 200
    with pytest.raises(UnicodeDecodeError):
        reply.content.decode("utf-8")
    with pytest.raises(ValueError):
        json.loads(reply.text)


@pytest.mark.parametrize("mode,options,check", [
    ("status", {"status": 503, "body": "<html>busy</html>"}, check_status),
    ("close", {}, requests.ConnectionError),
    ("truncate", {}, requests.exceptions.ChunkedEncodingError),
    ("non_utf8", {}, check_non_utf8),
])
def test_fault_modes_and_their_scope(standin, mode, options, check):
    url = cleaning_url(standin.clean_ip, items_info(B), DAY, "1==1")
    live = "http://%s:9000/vumowebapi/vumonow/getfloatvaluebatch?itemNames=X" % standin.vumo_ip
    standin.set_fault(mode, server="clean", times=2, **options)

    for _ in range(2):
        if isinstance(check, type):
            with pytest.raises(check):
                requests.get(url)
        else:
            check(requests.get(url))
        assert requests.get(live).status_code == 200  # the other server is untouched

    assert requests.get(url).json()["BeforeCleanSamNum"] == 288  # served again after two
    assert len(standin.requests_seen) == 5


@pytest.mark.parametrize("release", ["clear_fault", "stop"])
def test_stall_holds_a_request_until_released(release):
    standin = HistorianStandIn().start()
    live = "http://%s:9000/vumowebapi/vumonow/getfloatvaluebatch?itemNames=X" % standin.vumo_ip
    try:
        standin.set_fault("stall")
        with pytest.raises(requests.exceptions.ReadTimeout):
            requests.get(live, timeout=0.3)
        outcome = []
        waiter = threading.Thread(target=lambda: outcome.append(_get(live)))
        waiter.start()
        waiter.join(0.5)
        assert waiter.is_alive()
        getattr(standin, release)()
        waiter.join(5)
        assert not waiter.is_alive()
        assert isinstance(outcome[0], requests.ConnectionError)
        if release == "clear_fault":
            assert requests.get(live, timeout=5).status_code == 200
    finally:
        standin.stop()


def _get(url):
    try:
        return requests.get(url)
    except requests.RequestException as error:
        return error


@pytest.mark.parametrize("options, framing", [([], ("gzip", None)), (["--chunked"], ("gzip", "chunked")),
                                              (["--no-gzip"], (None, None))])
def test_command_line_prints_settings_and_serves_until_stopped(options, framing):
    host = random_loopback_host()
    process = subprocess.Popen(
        [sys.executable, "-m", "standins.historian", "--host", host, "--clean-port", "0"] + options,
        cwd=ROOT, env={**os.environ, "PYTHONPATH": ROOT}, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, text=True)
    try:
        vumo_line, clean_line = process.stdout.readline(), process.stdout.readline()
        assert vumo_line.strip() == "_VUMO_IP = %r" % host
        clean_ip = clean_line.strip().split(" = ")[1].strip("'")
        assert clean_ip.startswith(host + ":")
        reply = requests.get(cleaning_url(clean_ip, items_info(B), DAY, "1==1"), timeout=10)
        assert reply.json()["BeforeCleanSamNum"] == 288
        assert (reply.headers.get("Content-Encoding"), reply.headers.get("Transfer-Encoding")) == framing
        assert requests.get("http://%s:9000/vumowebapi/vumonow/getfloatvaluebatch?itemNames=B"
                            % host, timeout=10).status_code == 200
    finally:
        process.terminate()
        assert process.wait(10) == 0
