"""A stand-in for the process historian: the vumo server and its cleaning service.

The vumo server (plain HTTP, port 9000 of a loopback address) answers

* ``GET /vumowebapi/vumonow/getfloatvaluebatch?itemNames=A,B`` with the live
  values, a JSON list of ``{"ItemName", "Value", "Time", "Quality"}`` objects,
  one per comma-separated name, in the order given;
* ``GET /vumowebapi/vumotime/GetSamplingValueArrayFloat`` with ``ItemName``,
  ``StartingTime``, ``TerminalTime`` and ``SamplingPeriod`` (milliseconds)
  with the sampled rows ``[time, value, quality]`` carried as quoted text:
  ``"[["2026-11-01 00:00:00",512.3,192],["2026-11-01 00:05:00",512.9,192]]"``.
  Dropping the double quote before the first "[" and the one after the last
  "]" leaves a JSON array.

The cleaning service (its own port, address "host:port") answers
``GET /vumowebapi/vumotime/GetCleaningData`` with ``ItemsInfo``,
``SamplingTimePeriods``, ``Constraint``, ``SamplingPeriod`` and ``DCount``;
the reply is the JSON object that :func:`clean` returns.

Sampling grid: every period is sampled at StartingTime, StartingTime +
SamplingPeriod, ... for as long as the time is before TerminalTime (the start
is included, the end is not).  Periods follow one another in the order given.

Cleaning: a sample row (one value per item at one time) is kept when the
constraint holds for it and no item with ClearDeadZone "true" is stuck there.
An item is stuck at a row when its value equals its own previous sample in
the same period; the first row of a period is never stuck.

All values come from :mod:`standins.signals`, so live values, history and
cleaned data agree.  Query values are decoded as a standard query decoder
(``urllib.parse.parse_qs``) decodes them: "%XX" sequences become their UTF-8
characters and "+" becomes a blank.

Refusals, as a real service gives them: the status below and the JSON object
``{"error": "<what is wrong>", "status": <status>}`` (application/json):

* 400 for a query the servers cannot answer:
  - an unknown item, in ``itemNames``, ``ItemName`` or an ``ItemName`` of
    ``ItemsInfo``: an empty or blank name, the head or tail of a printed list
    of texts (``['a'``, `` 'b']``, what a list passed where a comma-separated
    text belongs turns into), or a name starting with ``NO.SUCH`` in any
    letter case (the tag database holds every other name, each with its own
    signal; "no such item: 'NO.SUCH.TAG'");
  - a ``StartingTime`` or ``TerminalTime`` that is not a time of the forms
    :func:`standins.signals.parse_time` reads;
  - a ``SamplingPeriod`` that is not a positive whole number of milliseconds
    ("fast", "None", "0");
  - an ``ItemsInfo`` or ``SamplingTimePeriods`` that is not a printed list of
    objects, a ``ClearDeadZone`` other than "true" or "false", a ``DCount``
    that is not digits;
  - a ``Constraint`` that is empty, outside the constraint language (a lone
    "=", an unclosed "[" or "(") or names an item that is not in
    ``ItemsInfo``;
  - a parameter missing or given twice, a query for more than
    :data:`MAX_VALUES` values;
* 404 for any other path ("no such resource: ...");
* 405 for a method other than GET.

Framing, as a service behind a compressing front end answers: the cleaning
service's replies (its refusals too) are gzip-compressed when the request's
Accept-Encoding takes gzip, as requests' does unless told otherwise
(``compress=False`` turns that off), and sent chunked instead of under a
Content-Length with ``chunked=True``. The vumo server's replies and the
fault modes' are sent as they are, under a Content-Length.

For tests of clients there are fault modes (:meth:`HistorianStandIn.set_fault`),
a record of the raw request targets (:attr:`HistorianStandIn.requests_seen`)
and of how each normal reply was framed (:attr:`HistorianStandIn.framings_sent`).

Command line: ``python -m standins.historian --host 127.0.0.5 --clean-port 9100``
prints the two address settings and serves until it is interrupted
(``--chunked``, ``--no-gzip``: the framing above).
"""

import argparse
import contextlib
import gzip
import json
import math
import re
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from standins.loopback import LoopbackHTTPServer, bind_loopback
from standins.signals import (
    QUALITY_GOOD,
    format_time,
    parse_time,
    sampling_grid,
    value_at,
)

__all__ = [
    "QueryError",
    "HistorianStandIn",
    "check_item",
    "UNKNOWN_PREFIX",
    "parse_constraint",
    "clean",
    "history",
    "live_values",
    "FAULT_MODES",
    "VUMO_PORT",
    "LIVE_PATH",
    "HISTORY_PATH",
    "CLEANING_PATH",
]

VUMO_PORT = 9000
LIVE_PATH = "/vumowebapi/vumonow/getfloatvaluebatch"
HISTORY_PATH = "/vumowebapi/vumotime/GetSamplingValueArrayFloat"
CLEANING_PATH = "/vumowebapi/vumotime/GetCleaningData"

#: The largest number of values (rows times items) one query may ask for.
MAX_VALUES = 2_000_000


class QueryError(ValueError):
    """A query the service cannot answer; the HTTP reply is a 400."""


# --------------------------------------------------------------------------
# The constraint language
#
#   expression := conjunction ("or" conjunction)*
#   conjunction := term ("and" term)*
#   term       := "(" expression ")" | operand comparator operand
#   comparator := "==" | "!=" | "<" | ">" | "<=" | ">="
#   operand    := number | "[" any text without "]" "]" | bare name
#
# A number is decimal digits with an optional fraction and an optional minus
# sign.  A bare name is a run of letters (any script), digits, "_", ".", "#"
# and "-" that is not a number and not one of the words "and" / "or" (in any
# letter case).  Blanks may stand anywhere between the pieces.
# --------------------------------------------------------------------------

_NUMBER = re.compile(r"-?(?:\d+(?:\.\d*)?|\.\d+)\Z")
_COMPARATORS = {
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
    "<": lambda a, b: a < b,
    ">": lambda a, b: a > b,
    "<=": lambda a, b: a <= b,
    ">=": lambda a, b: a >= b,
}


def _is_name_char(ch):
    return ch.isalnum() or ch in "_.#-"


def _tokens(text):
    """(kind, value, position) tuples; kinds: num, item, and, or, op, (, )."""
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch.isspace():
            i += 1
        elif ch in "()":
            yield ch, ch, i
            i += 1
        elif ch == "[":
            end = text.find("]", i + 1)
            if end < 0:
                raise QueryError("constraint: '[' at %d is never closed" % i)
            yield "item", text[i + 1:end], i
            i = end + 1
        elif ch in "<>=!":
            two = text[i:i + 2]
            if two in _COMPARATORS:
                yield "op", two, i
                i += 2
            elif ch in "<>":
                yield "op", ch, i
                i += 1
            else:
                raise QueryError("constraint: %r at %d is not a comparison" % (ch, i))
        elif _is_name_char(ch):
            start = i
            while i < n and _is_name_char(text[i]):
                i += 1
            word = text[start:i]
            if _NUMBER.match(word):
                yield "num", float(word), start
            elif word.lower() in ("and", "or"):
                yield word.lower(), word, start
            else:
                yield "item", word, start
        else:
            raise QueryError("constraint: unexpected %r at %d" % (ch, i))
    yield "end", None, n


class _Parser:
    def __init__(self, text, columns):
        self.tokens = list(_tokens(text))
        self.pos = 0
        self.columns = columns

    def peek(self):
        return self.tokens[self.pos]

    def take(self, kind):
        token = self.tokens[self.pos]
        if token[0] != kind:
            found = "the end" if token[0] == "end" else repr(token[1])
            raise QueryError(
                "constraint: expected %s at %d, found %s" % (kind, token[2], found)
            )
        self.pos += 1
        return token

    def expression(self):
        parts = [self.conjunction()]
        while self.peek()[0] == "or":
            self.pos += 1
            parts.append(self.conjunction())
        if len(parts) == 1:
            return parts[0]
        return lambda row: any(part(row) for part in parts)

    def conjunction(self):
        parts = [self.term()]
        while self.peek()[0] == "and":
            self.pos += 1
            parts.append(self.term())
        if len(parts) == 1:
            return parts[0]
        return lambda row: all(part(row) for part in parts)

    def term(self):
        if self.peek()[0] == "(":
            self.pos += 1
            inner = self.expression()
            self.take(")")
            return inner
        left = self.operand()
        op = self.take("op")[1]
        right = self.operand()
        compare = _COMPARATORS[op]
        return lambda row: compare(left(row), right(row))

    def operand(self):
        kind, value, where = self.peek()
        if kind == "num":
            self.pos += 1
            return lambda row: value
        if kind == "item":
            self.pos += 1
            if value not in self.columns:
                raise QueryError(
                    "constraint: item %r at %d is not among ItemsInfo" % (value, where)
                )
            column = self.columns[value]
            return lambda row: row[column]
        found = "the end" if kind == "end" else repr(value)
        raise QueryError(
            "constraint: expected a number or an item at %d, found %s" % (where, found)
        )


def parse_constraint(text, item_names):
    """Compile a constraint into a predicate on a row of values.

    `item_names` lists the items in column order; a row is a sequence with
    one value per item.  Raises QueryError for text outside the language or
    for an item not in `item_names`.
    """
    if not isinstance(text, str):
        raise QueryError("the constraint must be a text")
    columns = {}
    for index, name in enumerate(item_names):
        columns.setdefault(name, index)
    parser = _Parser(text, columns)
    if parser.peek()[0] == "end":
        raise QueryError("the constraint is empty")
    predicate = parser.expression()
    parser.take("end")
    return predicate


# --------------------------------------------------------------------------
# Query values
# --------------------------------------------------------------------------

# A printed list is read by a reader of its own: the interpreter's parser is
# not safe when several handler threads parse at once (CPython 3.11 fails
# with "AST constructor recursion depth mismatch").  It reads what the
# interpreter prints for lists, tuples and dicts of texts, numbers, booleans
# and None.

_LITERAL_NUMBER = re.compile(r"[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?")
_LITERAL_WORDS = {"True": True, "False": False, "None": None}
_ESCAPES = {"\\": "\\", "'": "'", '"': '"', "n": "\n", "r": "\r", "t": "\t",
            "a": "\a", "b": "\b", "f": "\f", "v": "\v", "\n": ""}
_HEX_ESCAPES = {"x": 2, "u": 4, "U": 8}
_CLOSERS = {"[": "]", "(": ")", "{": "}"}
_MAX_NESTING = 100


class _LiteralError(ValueError):
    pass


class _LiteralReader:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def blanks(self):
        while self.pos < len(self.text) and self.text[self.pos].isspace():
            self.pos += 1

    def value(self, depth=0):
        self.blanks()
        if self.pos >= len(self.text):
            raise _LiteralError("the text ends where a value should stand")
        ch = self.text[self.pos]
        if ch in _CLOSERS:
            if depth >= _MAX_NESTING:
                raise _LiteralError("nested too deeply")
            return self.container(ch, depth + 1)
        if ch in "'\"":
            return self.string(ch)
        match = _LITERAL_NUMBER.match(self.text, self.pos)
        if match:
            self.pos = match.end()
            word = match.group()
            return float(word) if any(c in word for c in ".eE") else int(word)
        for word, meaning in _LITERAL_WORDS.items():
            if self.text.startswith(word, self.pos):
                end = self.pos + len(word)
                if end == len(self.text) or not self.text[end].isidentifier():
                    self.pos = end
                    return meaning
        raise _LiteralError("unexpected %r at %d" % (ch, self.pos))

    def container(self, opener, depth):
        closer = _CLOSERS[opener]
        self.pos += 1
        entries = []
        trailing_comma = False
        while True:
            self.blanks()
            if self.text.startswith(closer, self.pos):
                self.pos += 1
                break
            if entries and not trailing_comma:
                raise _LiteralError("expected ',' or %r at %d" % (closer, self.pos))
            entry = self.value(depth)
            if opener == "{":
                self.blanks()
                if not self.text.startswith(":", self.pos):
                    raise _LiteralError("expected ':' at %d" % self.pos)
                self.pos += 1
                entry = (entry, self.value(depth))
            entries.append(entry)
            self.blanks()
            trailing_comma = self.text.startswith(",", self.pos)
            if trailing_comma:
                self.pos += 1
        if opener == "[":
            return entries
        if opener == "{":
            try:
                return dict(entries)
            except TypeError:
                raise _LiteralError("a key that cannot be a key") from None
        if len(entries) == 1 and not trailing_comma:
            return entries[0]  # parentheses around one value
        return tuple(entries)

    def string(self, quote):
        text, pos = self.text, self.pos + 1
        pieces = []
        while True:
            end = pos
            while end < len(text) and text[end] not in (quote, "\\", "\n"):
                end += 1
            pieces.append(text[pos:end])
            if end >= len(text) or text[end] == "\n":
                raise _LiteralError("a text that is never closed")
            if text[end] == quote:
                self.pos = end + 1
                return "".join(pieces)
            code = text[end + 1:end + 2]
            octal = re.match(r"[0-7]{1,3}", text[end + 1:end + 4])
            if code in _HEX_ESCAPES:
                digits = text[end + 2:end + 2 + _HEX_ESCAPES[code]]
                if not re.fullmatch(r"[0-9a-fA-F]{%d}" % _HEX_ESCAPES[code], digits) or int(
                        digits, 16) > sys.maxunicode:
                    raise _LiteralError("a broken \\%s escape at %d" % (code, end))
                pieces.append(chr(int(digits, 16)))
                pos = end + 2 + len(digits)
            elif octal:
                pieces.append(chr(int(octal.group(), 8)))
                pos = end + 1 + len(octal.group())
            elif code in _ESCAPES:
                pieces.append(_ESCAPES[code])
                pos = end + 2
            elif code:
                pieces.append("\\" + code)  # an unknown escape stands as written
                pos = end + 2
            else:
                raise _LiteralError("a text that is never closed")


def _read_literal(text):
    """The object a printed list of texts, numbers and containers stands for."""
    reader = _LiteralReader(text)
    value = reader.value()
    reader.blanks()
    if reader.pos != len(text):
        raise _LiteralError("text after the value at %d" % reader.pos)
    return value


def _printed_list(value, what):
    """A list given as Python objects or in its printed form."""
    if isinstance(value, str):
        try:
            value = _read_literal(value)
        except _LiteralError:
            raise QueryError("%s is not a printed list: %.200r" % (what, value)) from None
    if not isinstance(value, (list, tuple)):
        raise QueryError("%s must be a list of objects" % what)
    for entry in value:
        if not isinstance(entry, dict):
            raise QueryError("every entry of %s must be an object" % what)
    return list(value)


def _items(items_info):
    names, dead_zone = [], []
    for entry in _printed_list(items_info, "ItemsInfo"):
        name = entry.get("ItemName")
        if not isinstance(name, str):
            raise QueryError("every entry of ItemsInfo needs a text ItemName")
        flag = entry.get("ClearDeadZone")
        if isinstance(flag, bool):
            clear = flag
        elif isinstance(flag, str) and flag.lower() in ("true", "false"):
            clear = flag.lower() == "true"
        else:
            raise QueryError(
                "ClearDeadZone of %r must be \"true\" or \"false\", not %r" % (name, flag)
            )
        names.append(check_item(name))
        dead_zone.append(clear)
    return names, dead_zone


def _periods(periods):
    spans = []
    for entry in _printed_list(periods, "SamplingTimePeriods"):
        try:
            start, end = entry["StartingTime"], entry["TerminalTime"]
        except KeyError as missing:
            raise QueryError("a period lacks %s" % missing) from None
        try:
            spans.append((parse_time(start), parse_time(end)))
        except ValueError as error:
            raise QueryError(str(error)) from None
    return spans


def _sampling_period(value):
    """Milliseconds from digits ("300000"), a whole float ("300000.0") or a number."""
    if isinstance(value, str):
        text = value.strip()
        if not re.fullmatch(r"\d+(?:\.\d*)?", text):
            raise QueryError("SamplingPeriod must be a number of milliseconds: %r" % value)
        value = float(text)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise QueryError("SamplingPeriod must be a number of milliseconds")
    if not math.isfinite(value) or value <= 0 or value != int(value):
        raise QueryError("SamplingPeriod must be a positive whole number: %r" % value)
    return int(value)


#: Item names the historian's tag database does not hold: every name that
#: starts with this, in any letter case ("NO.SUCH.TAG", "no.such.point").
UNKNOWN_PREFIX = "NO.SUCH"

# The head and the tail of a printed list of texts: what a list passed where
# a comma-separated text belongs gives once it is cut at the commas
# (str(['a', 'b']) gives "['a'" and " 'b']").
_PRINTED_LIST_PIECE = re.compile(r"\A\s*\[\s*['\"]|['\"]\s*\]\s*\Z")


def check_item(name):
    """Raise QueryError unless `name` is an item of the tag database.

    A name is refused when it is not a text, is empty or only blanks, is the
    head or the tail of a printed list of texts ("['a'", " 'b']"), or
    starts with UNKNOWN_PREFIX.  Every other name is a tag, with its own
    signal.
    """
    if not isinstance(name, str) or not name.strip(" "):
        raise QueryError("no such item: %r (an item name must not be empty)" % (name,))
    if _PRINTED_LIST_PIECE.search(name):
        raise QueryError("no such item: %r (a piece of a printed list, not a name)" % name)
    if name.upper().startswith(UNKNOWN_PREFIX):
        raise QueryError("no such item: %r" % name)
    return name


def _dcount(value):
    if value is None:
        return None
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    if isinstance(value, str) and re.fullmatch("[0-9]+", value):
        return int(value)
    raise QueryError("DCount must be decimal digits: %r" % (value,))


def _check_size(rows, items):
    if rows * max(items, 1) > MAX_VALUES:
        raise QueryError("the query asks for more than %d values" % MAX_VALUES)


# --------------------------------------------------------------------------
# The answers, without HTTP
# --------------------------------------------------------------------------

def clean(items_info, periods, constraint, sampling_period_ms, dcount=None):
    """The reply of the cleaning service to one query, as a dict.

    `items_info` and `periods` are lists of dicts (or their printed texts),
    `constraint` the expression text, `sampling_period_ms` the period in
    milliseconds (a number or its digits), `dcount` the DCount value (echoed).
    Raises QueryError where the service replies 400.

    The reply holds "ClearData" (one list of kept samples per item, in the
    order of `items_info`), "BeforeCleanSamNum" (rows on the grid),
    "AfterCleanSamNum" (rows kept), "SampleTimes" (the time texts of the kept
    rows) and "DCount".
    """
    names, dead_zone = _items(items_info)
    spans = _periods(periods)
    period = _sampling_period(sampling_period_ms)
    count = _dcount(dcount)
    keep = parse_constraint(constraint, names)
    grids = [sampling_grid(start, end, period) for start, end in spans]
    _check_size(sum(len(grid) for grid in grids), len(names))
    watched = [i for i, clear in enumerate(dead_zone) if clear]

    columns = [[] for _ in names]
    times = []
    before = 0
    for grid in grids:
        previous = None
        for ms in grid:
            row = tuple(value_at(name, ms) for name in names)
            before += 1
            stuck = previous is not None and any(row[i] == previous[i] for i in watched)
            previous = row
            if stuck or not keep(row):
                continue
            for column, value in zip(columns, row):
                column.append(value)
            times.append(format_time(ms))
    return {
        "ClearData": columns,
        "BeforeCleanSamNum": before,
        "AfterCleanSamNum": len(times),
        "SampleTimes": times,
        "DCount": count,
    }


def history(item_name, starting_time, terminal_time, sampling_period_ms):
    """The rows [time text, value, quality] of one item over one period."""
    check_item(item_name)
    try:
        start, end = parse_time(starting_time), parse_time(terminal_time)
    except ValueError as error:
        raise QueryError(str(error)) from None
    grid = sampling_grid(start, end, _sampling_period(sampling_period_ms))
    _check_size(len(grid), 1)
    return [[format_time(ms), value_at(item_name, ms), QUALITY_GOOD] for ms in grid]


def live_values(names, now_ms):
    """The live reply for a list of names at time now_ms (floored to the second)."""
    for name in names:
        check_item(name)
    ms = now_ms - now_ms % 1000
    stamp = format_time(ms)
    return [
        {"ItemName": name, "Value": value_at(name, ms), "Time": stamp,
         "Quality": QUALITY_GOOD}
        for name in names
    ]


# --------------------------------------------------------------------------
# HTTP
# --------------------------------------------------------------------------

#: The fault modes of :meth:`HistorianStandIn.set_fault`.
FAULT_MODES = ("status", "close", "truncate", "non_utf8", "stall")


class _Fault:
    def __init__(self, mode, status, body, content_type, times):
        self.mode = mode
        self.status = status
        self.body = body
        self.content_type = content_type
        self.remaining = times


def _json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


_JSON = "application/json; charset=utf-8"
#: The size of each chunk of a chunked reply.
CHUNK = 1 << 16


def accepts_gzip(accept_encoding):
    """Whether an Accept-Encoding header takes gzip: named with a weight
    above 0, or not named and "*" is."""
    weights = {}
    for part in (accept_encoding or "").split(","):
        name, _, parameters = part.partition(";")
        weight = 1.0
        found = re.search(r"\bq\s*=\s*([0-9.]+)", parameters)
        if found:
            try:
                weight = float(found.group(1))
            except ValueError:
                weight = 0.0
        weights[name.strip().lower()] = weight
    for name in ("gzip", "x-gzip", "*"):
        if name in weights:
            return weights[name] > 0
    return False


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VumoStandIn/1.0"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    # -- replies ------------------------------------------------------------

    def _params(self, query, names):
        """The named parameters from the query; each exactly once."""
        decoded = urllib.parse.parse_qs(query, keep_blank_values=True)
        values = []
        for name in names:
            given = decoded.get(name)
            if not given:
                raise QueryError("missing parameter %s" % name)
            if len(given) > 1:
                raise QueryError("parameter %s given %d times" % (name, len(given)))
            values.append(given[0])
        return values

    def _answer(self, target):
        """(status, content type, body bytes) of the normal reply."""
        text = target.decode("utf-8", "replace")
        path, _, query = text.partition("?")
        path = path.lower()
        role = self.server.role
        try:
            if role == "vumo" and path == LIVE_PATH.lower():
                (names,) = self._params(query, ["itemNames"])
                now = self.server.standin._now_ms()
                return 200, _JSON, _json_bytes(live_values(names.split(","), now))
            if role == "vumo" and path == HISTORY_PATH.lower():
                rows = history(*self._params(
                    query, ["ItemName", "StartingTime", "TerminalTime", "SamplingPeriod"]))
                quoted = '"%s"' % json.dumps(rows, separators=(",", ":"))
                return 200, _JSON, quoted.encode("utf-8")
            if role == "clean" and path == CLEANING_PATH.lower():
                reply = clean(*self._params(query, [
                    "ItemsInfo", "SamplingTimePeriods", "Constraint",
                    "SamplingPeriod", "DCount"]))
                return 200, _JSON, _json_bytes(reply)
        except QueryError as error:
            return 400, _JSON, _json_bytes({"error": str(error), "status": 400})
        return 404, _JSON, _json_bytes(
            {"error": "no such resource: %s" % path, "status": 404})

    def _send(self, status, content_type, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def _send_framed(self, status, content_type, body):
        """A normal reply, framed as the service is set to frame it."""
        standin = self.server.standin
        if self.server.role != "clean":
            self._send(status, content_type, body)
            return
        coding = "gzip" if standin.compress and accepts_gzip(self.headers.get("Accept-Encoding")) else None
        if coding:
            body = gzip.compress(body, compresslevel=1)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Vary", "Accept-Encoding")
        if coding:
            self.send_header("Content-Encoding", coding)
        chunked = standin.chunked
        self.send_header("Transfer-Encoding" if chunked else "Content-Length", "chunked" if chunked else str(len(body)))
        self.end_headers()
        standin._record_framing(coding, chunked)
        if not chunked:
            self.wfile.write(body)
            return
        for start in range(0, len(body), CHUNK):
            piece = body[start:start + CHUNK]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        words = self.raw_requestline.rstrip(b"\r\n").split()
        target = words[1] if len(words) > 1 else b""
        standin = self.server.standin
        standin._record(target)
        fault = standin._take_fault(self.server.role)
        if fault is None:
            self._send_framed(*self._answer(target))
            return
        self.close_connection = True
        if fault.mode == "stall":
            standin._release.wait()
            return
        if fault.mode == "close":
            # Part of the status line and headers, then a reset.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: applica")
            self.connection.setsockopt(
                socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        status, content_type, body = self._answer(target)
        if fault.mode == "status":
            status, content_type = fault.status, fault.content_type
            body = fault.body
        elif fault.mode == "truncate":
            body = fault.body if fault.body is not None else body
            self._send(status, content_type, body[: len(body) // 2], length=len(body))
            return
        elif fault.mode == "non_utf8":
            body = fault.body if fault.body is not None else b"\xff\xfe" + body
        self._send(status, content_type, body)

    def _refuse(self):
        self._send(405, _JSON, _json_bytes({"error": "only GET is served", "status": 405}))

    do_POST = do_PUT = do_DELETE = do_PATCH = _refuse


class _Server(LoopbackHTTPServer):
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, role, standin):
        self.role = role
        self.standin = standin
        super().__init__(address, _Handler)

    def handle_error(self, request, client_address):
        # A client that gives up (time-outs in tests) is no news.
        if not isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            super().handle_error(request, client_address)


class HistorianStandIn:
    """The vumo server and the cleaning service on loopback addresses.

    `host` is the address of the vumo server (port `vumo_port`, 9000 unless
    given); None picks a free random 127.x.y.z.  The cleaning service runs on
    `clean_host` (default: the same address) and `clean_port` (0: any free
    port).  `now` is an optional callable giving the current time in
    milliseconds since the epoch, for the live values (default: the clock).
    `compress` and `chunked` choose how the cleaning service frames its
    replies (see the module's doc); both may be changed while it serves.

    After :meth:`start`, `vumo_ip` is the bare host to use as the vumo address
    setting and `clean_ip` the "host:port" of the cleaning service.
    """

    def __init__(self, host=None, clean_port=0, clean_host=None, vumo_port=VUMO_PORT,
                 now=None, compress=True, chunked=False):
        self.compress = compress
        self.chunked = chunked
        self._framings = []
        self._host = host
        self._clean_host = clean_host
        self._clean_port = clean_port
        self._vumo_port = vumo_port
        self._now = now
        self._lock = threading.Lock()
        self._seen = []
        self._faults = {}
        self._release = threading.Event()
        self._servers = []
        self._threads = []
        self.vumo_ip = None
        self.clean_ip = None

    # -- life cycle -----------------------------------------------------------

    def start(self):
        """Bind both servers and serve them on background threads; returns self."""
        if self._servers:
            raise RuntimeError("the stand-in is already running")
        self._release.clear()
        vumo = bind_loopback(lambda host: _Server((host, self._vumo_port), "vumo", self), self._host)
        host = vumo.server_address[0]
        try:
            cleaner = _Server((self._clean_host or host, self._clean_port), "clean", self)
        except BaseException:
            vumo.server_close()
            raise
        self._servers = [vumo, cleaner]
        for server in self._servers:
            thread = threading.Thread(
                target=server.serve_forever, kwargs={"poll_interval": 0.05},
                name="historian-standin-%s" % server.role, daemon=True)
            thread.start()
            self._threads.append(thread)
        self.vumo_ip = vumo.server_address[0]
        clean_host, clean_port = cleaner.server_address[:2]
        self.clean_ip = "%s:%d" % (clean_host, clean_port)
        return self

    def stop(self):
        """Release stalled requests, stop serving and free the ports."""
        self._release.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join(timeout=5)
        self._servers, self._threads = [], []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- what came in -----------------------------------------------------------

    @property
    def requests_seen(self):
        """The raw request targets (path and query bytes) received, in order."""
        with self._lock:
            return list(self._seen)

    @property
    def framings_sent(self):
        """How each normal reply of the cleaning service was framed, in
        order: (its Content-Encoding or None, whether it was chunked)."""
        with self._lock:
            return list(self._framings)

    def clear_requests(self):
        with self._lock:
            self._seen.clear()
            self._framings.clear()

    def _record(self, target):
        with self._lock:
            self._seen.append(target)

    def _record_framing(self, coding, chunked):
        with self._lock:
            self._framings.append((coding, chunked))

    @contextlib.contextmanager
    def framing(self, compress=None, chunked=None):
        """The cleaning service's framing changed for a with-block (None
        keeps a setting as it is)."""
        saved = self.compress, self.chunked
        if compress is not None:
            self.compress = compress
        if chunked is not None:
            self.chunked = chunked
        try:
            yield self
        finally:
            self.compress, self.chunked = saved

    def _now_ms(self):
        return int(self._now()) if self._now is not None else int(time.time() * 1000)

    # -- faults -------------------------------------------------------------------

    def set_fault(self, mode, *, server="both", status=500, body=None,
                  content_type="text/html; charset=utf-8", times=None):
        """Make the next requests fail in one way, until :meth:`clear_fault`.

        Modes:
          "status"    reply `status` with `body` (text or bytes) as `content_type`;
          "close"     send part of the status line and headers, then reset the
                      connection;
          "truncate"  announce the whole body in Content-Length, send half of it
                      (the normal reply, or `body`), then close;
          "non_utf8"  send `body` (default: the normal reply behind the bytes
                      FF FE) under a UTF-8 content type;
          "stall"     read the request and never answer, until clear_fault()
                      or stop().
        `server` is "vumo", "clean" or "both"; `times` limits the fault to that
        many requests (None: every request).
        """
        if mode not in FAULT_MODES:
            raise ValueError("unknown fault mode %r; known: %s" % (mode, ", ".join(FAULT_MODES)))
        roles = {"both": ("vumo", "clean"), "vumo": ("vumo",), "clean": ("clean",)}
        if server not in roles:
            raise ValueError("server must be 'vumo', 'clean' or 'both'")
        if isinstance(body, str):
            body = body.encode("utf-8")
        if mode == "status" and body is None:
            body = b""
        if mode == "non_utf8" and body is not None:
            try:
                body.decode("utf-8")
            except UnicodeDecodeError:
                pass
            else:
                raise ValueError("the non_utf8 body must not be valid UTF-8")
        if mode == "non_utf8":
            content_type = _JSON
        with self._lock:
            if mode == "stall":
                self._release.clear()
            for role in roles[server]:
                self._faults[role] = _Fault(mode, status, body, content_type, times)

    def clear_fault(self):
        """Serve normally again and let stalled requests go (unanswered)."""
        with self._lock:
            self._faults.clear()
        self._release.set()

    @contextlib.contextmanager
    def fault(self, mode, **options):
        """`set_fault` for the length of a with-block."""
        self.set_fault(mode, **options)
        try:
            yield self
        finally:
            self.clear_fault()

    def _take_fault(self, role):
        with self._lock:
            fault = self._faults.get(role)
            if fault is None:
                return None
            if fault.remaining is not None:
                fault.remaining -= 1
                if fault.remaining <= 0:
                    del self._faults[role]
            return fault


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m standins.historian",
        description="Serve the historian stand-in until interrupted.")
    parser.add_argument("--host", default=None,
                        help="loopback address of the vumo server (default: a random 127.x.y.z)")
    parser.add_argument("--clean-port", type=int, default=0,
                        help="port of the cleaning service (default: any free port)")
    parser.add_argument("--clean-host", default=None,
                        help="address of the cleaning service (default: the --host address)")
    parser.add_argument("--vumo-port", type=int, default=VUMO_PORT, help=argparse.SUPPRESS)
    parser.add_argument("--chunked", action="store_true",
                        help="send the cleaning service's replies chunked, without a Content-Length")
    parser.add_argument("--no-gzip", dest="compress", action="store_false",
                        help="never compress the cleaning service's replies (default: gzip when asked for)")
    options = parser.parse_args(argv)

    standin = HistorianStandIn(options.host, clean_port=options.clean_port,
                               clean_host=options.clean_host, vumo_port=options.vumo_port,
                               compress=options.compress, chunked=options.chunked)
    standin.start()
    done = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: done.set())
    print("_VUMO_IP = %r" % standin.vumo_ip)
    print("_CLEAN_IP = %r" % standin.clean_ip, flush=True)
    print("vumo server on http://%s:%d, cleaning service on http://%s; stop with Ctrl-C"
          % (standin.vumo_ip, options.vumo_port, standin.clean_ip), file=sys.stderr, flush=True)
    try:
        while not done.wait(0.5):
            pass
    finally:
        standin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
