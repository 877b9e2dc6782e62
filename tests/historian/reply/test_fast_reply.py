"""Cleaned-data replies read straight into their array give exactly what
requests, json.loads, list, np.array and .T give: the same dtype, shape,
strides, writeability and bytes, or the same exception. Every reply is served
over loopback HTTP and decoded both by the module and by those steps written
out in Python."""

import json
import sys
import types

import numpy as np
import pytest
import requests

from tests.support.replies import CORPUS, COUNTS, ROADS, made, outcome, read_directly, reply, rows, text_road

CleanError = sys.modules["exceptions"].CleanError


def both_ways(gd, cleaning_service, road, body, framing=None):
    call, steps = ROADS[road]
    cleaning_service.reply(body, framing=framing)
    cleaning_service.reply(body, framing=framing)
    module = outcome(lambda: call(gd))
    text = requests.get("http://%s/" % cleaning_service.address).text
    return module, outcome(lambda: steps(text))


# The framings the whole corpus is sent in (tests.support.wire.framed):
# deflate's declared length is the packed one; chunked has none.
CORPUS_FRAMINGS = {
    "Content-Length": None,
    "chunked": {"chunks": [4093, 1, 65536]},
    "deflate over chunked": {"codings": ["deflate"], "chunks": [1000, 3]},
    "gzip": {"codings": ["gzip"]},
}
# Those the reader reads as the body arrives: all of them.
READ_DIRECTLY = set(CORPUS_FRAMINGS)


@pytest.mark.parametrize("framing", CORPUS_FRAMINGS)
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("body, direct", [case[1:] for case in CORPUS], ids=[case[0] for case in CORPUS])
def test_reply_decodes_as_json_and_numpy_do(gd, cleaning_service, road, body, direct, framing):
    body = made(body)
    module, python = both_ways(gd, cleaning_service, road, body, CORPUS_FRAMINGS[framing])
    assert module == python
    if direct and framing in READ_DIRECTLY:
        call, _ = ROADS[road]
        cleaning_service.reply(body, framing=CORPUS_FRAMINGS[framing])
        result = call(gd)
        assert read_directly(result[0] if road == "info" else result)


@pytest.mark.parametrize(
    "before, after",
    [
        ("-0", "-0.0"),
        ("1.5", "1E400"),
        ("1e-400", "123456789012345678901234567890"),
        ("1.e5", "-0.E1"),
        ("7", '"12"'),
        ("null", "[1, 2]"),
        ('{"n": 1}', "true"),
    ],
)
def test_counts_are_what_json_gives(gd, cleaning_service, before, after):
    body = '{"ClearData": [[1, 2]], "BeforeCleanSamNum": %s, "AfterCleanSamNum": %s}' % (before, after)
    module, python = both_ways(gd, cleaning_service, "info", body)
    assert module == python


@pytest.mark.parametrize("body", [
    '{"ClearData": [[1, 2]], "AfterCleanSamNum": 1}',
    '{"ClearData": [[1, 2]], "BeforeCleanSamNum": 1}',
    '{"ClearData": [[1, 2]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 2, "AfterCleanSamNum": 3}',
])
def test_missing_or_repeated_counts(gd, cleaning_service, body):
    module, python = both_ways(gd, cleaning_service, "info", body)
    assert module == python


@pytest.mark.versions
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("body", [case[1] for case in CORPUS if not callable(case[1])],
                         ids=[case[0] for case in CORPUS if not callable(case[1])])
def test_a_text_read_whole_decodes_as_json_and_numpy_do(gd, road, body):
    """A response of a harness is read from its text, in one piece."""
    text_road(gd, body)
    call, steps = ROADS[road]
    assert outcome(lambda: call(gd)) == outcome(lambda: steps(body))


@pytest.mark.parametrize(
    "text",
    [
        '{"c": "\udc80", "ClearData": [[1, 2]], %s}' % COUNTS,
        '{"c": "\ud83d\ude00", "ClearData": [[1, 2]], %s}' % COUNTS,
        '{"ClearData": [[1, 2]], %s}\udc80' % COUNTS,
        b'{"ClearData": [[1, 2]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 2}',
        type("Text", (str,), {})('{"ClearData": [[1.5]], %s}' % COUNTS),
    ],
    ids=["raw lone surrogate in a string", "raw surrogate pair", "raw surrogate outside", "bytes", "str subclass"],
)
@pytest.mark.parametrize("road", ROADS)
def test_texts_http_cannot_carry(gd, road, text):
    """A requests stand-in hands over texts that no UTF-8 body decodes to."""
    text_road(gd, text)
    call, steps = ROADS[road]
    assert outcome(lambda: call(gd)) == outcome(lambda: steps(text))


def recording(function, calls):
    def record(*args, **kwargs):
        calls.append(args)
        return function(*args, **kwargs)
    return record


def rebind_json_in_namespace(gd, monkeypatch, calls):
    wrapper = types.ModuleType("json")
    wrapper.loads = recording(json.loads, calls)
    wrapper.JSONDecodeError = json.JSONDecodeError
    gd.json = wrapper


def patch_json_loads(gd, monkeypatch, calls):
    monkeypatch.setattr(json, "loads", recording(json.loads, calls))


def rebind_np_in_namespace(gd, monkeypatch, calls):
    wrapper = types.ModuleType("np")
    wrapper.array = recording(np.array, calls)
    gd.np = wrapper


def patch_numpy_array(gd, monkeypatch, calls):
    monkeypatch.setattr(np, "array", recording(np.array, calls))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "rebind", [rebind_json_in_namespace, patch_json_loads, rebind_np_in_namespace, patch_numpy_array]
)
def test_rebound_json_and_np_are_used(gd, cleaning_service, monkeypatch, road, rebind):
    body = reply(rows([1, 2, 3], [4.5, 5, 6]))
    _, python = both_ways(gd, cleaning_service, road, body)
    calls = []
    rebind(gd, monkeypatch, calls)
    cleaning_service.reply(body)
    call, _ = ROADS[road]
    module = outcome(lambda: call(gd))
    assert len(calls) == 1
    assert module == python


def test_json_and_np_missing_fail_where_the_steps_use_them(gd, cleaning_service):
    """The direct reading must not look them up where it would raise: an
    undecodable body still raises CleanError without `np`."""
    del gd.np
    cleaning_service.reply("not json")
    with pytest.raises(CleanError):
        gd.get_clean_data_from_vumo("i", "s", "c", 1)
    cleaning_service.reply(reply(rows([1])))
    with pytest.raises(NameError, match="'np'"):
        gd.get_clean_data_from_vumo("i", "s", "c", 1)


@pytest.fixture
def digit_limit():
    """Sets the interpreter's limit on the digits of an int() conversion for
    the length of a test."""
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)


@pytest.mark.versions
@pytest.mark.skipif(not hasattr(sys, "set_int_max_str_digits"), reason="no limit on integer digits before 3.11")
@pytest.mark.parametrize("limit, digits", [(640, 641), (640, 1000), (1000, 1001), (0, 5000)])
@pytest.mark.parametrize("place", [
    lambda number: reply(rows([1, 2]), after=', "n": %s' % number),
    lambda number: reply("[[1, %s]]" % number),
    lambda number: '{"ClearData": [[1, 2]], "BeforeCleanSamNum": %s, "AfterCleanSamNum": 1}' % number,
], ids=["elsewhere", "in the data", "as a count"])
@pytest.mark.parametrize("road", ROADS)
def test_long_integers_follow_the_digit_limit_in_force(gd, cleaning_service, digit_limit, road, place, limit, digits):
    digit_limit(limit)
    module, python = both_ways(gd, cleaning_service, road, place("7" * digits))
    assert module == python
