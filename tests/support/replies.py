"""The corpus of cleaned-data replies and the plain Python steps the module
is compared with: requests.get(url).text, json.loads, list, np.array and .T
on each road (a query, an info record), and the outcome of either compared
by dtype, shape, strides, writeability and bytes, or by the exception."""

import functools
import json
import random
import re
import sys
import types

import numpy as np
import requests

CleanError = sys.modules["exceptions"].CleanError

INFO = {
    "Train_Data": {"time": "a,b", "points": "A,B", "dead": "0,0", "limit": "0,0", "uplow": ";"},
    "conditon": "A=1",
}
COUNTS = '"BeforeCleanSamNum": 100, "AfterCleanSamNum": 90'


def reply(clear_data, before="", after=""):
    """A reply object holding ClearData and the two counts, with optional
    members written before and after them."""
    return "{%s\"ClearData\": %s, %s%s}" % (before, clear_data, COUNTS, after)


def rows(*items):
    return json.dumps([list(item) for item in items])


@functools.lru_cache(maxsize=None)
def long_reply(seed, items, samples):
    """Mixed integers and reals in every notation, blanks and newlines between
    tokens, long enough to cross many slices of the text."""
    rng = random.Random(seed)
    forms = [
        lambda: repr(rng.uniform(-1e6, 1e6)),
        lambda: str(rng.randint(-10**12, 10**12)),
        lambda: "%.3e" % rng.uniform(-1, 1),
        lambda: "%dE%+d" % (rng.randint(1, 9), rng.randint(-320, 300)),
        lambda: "-0",
        lambda: "0.%s" % "".join(rng.choice("0123456789") for _ in range(rng.randint(18, 40))),
    ]
    blanks = ["", " ", "\n", "\t", "\r\n "]
    # The values come from a few thousand such texts, each with its blanks:
    # variety enough, and many times quicker to make.
    pool = [rng.choice(blanks) + rng.choice(forms)() + rng.choice(blanks) for _ in range(4096)]
    body = ["[" + ",".join(rng.choices(pool, k=samples)) + "]" for _ in range(items)]
    return "[\n" + ",\n".join(body) + "\n]"


def made(body):
    """A body of the corpus: the long ones are functions that make them."""
    return body() if callable(body) else body


LONG_STRING = json.dumps("x\\\"é中\ud83d\ude00" * 50000)
LONG_MANTISSA = "1." + "0" * 300000 + "1"

# id, body, whether the module must read it directly (None: it falls back,
# or may; only the outcome is compared)
CORPUS = [
    ("integers", reply(rows([1, 2, 3], [4, 5, 6])), True),
    ("reals", reply("[[0.1, -0.0, 1e308, 5e-324, 2.2250738585072011e-308]]"), True),
    ("minus zero integer", reply("[[-0, 0, -0]]"), True),
    ("2**53+1 as integer and as real", reply("[[9007199254740993], [9007199254740993.0]]"), True),
    ("integer made real by its neighbour", reply("[[9007199254740993, 0.5], [-9223372036854775808, 1]]"), True),
    ("int64 bounds", reply("[[9223372036854775807, -9223372036854775808]]"), True),
    ("overflow and underflow", reply("[[1E400, -1e400, 1e-400, -1e-400, 1.7976931348623159e308]]"), True),
    ("huge and tiny exponents", reply("[[0e999999999999, 1e-999999999999, 123456789e-333, 1E+0, 1e-0]]"), True),
    (
        "long mantissas at halfway points",
        reply("[[1.00000000000000011102230246251565404236316680908203125,"
              " 1.00000000000000011102230246251565404236316680908203126,"
              " 0.1000000000000000055511151231257827021181583404541015625,"
              " 2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818"
              "081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858"
              "392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706"
              "311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977"
              "096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458"
              "516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623"
              "653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313"
              "690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667"
              "236328125e-324]]"),
        True,
    ),
    (
        "around the exact products of digits and powers of ten",
        reply("[[9007199254740992e22, 9007199254740992e-22, 9007199254740993e-22, 9007199254740992e23, 1e23,"
              " 1e22, 1e-22, 1e-23, 0.30000000000000004, 4.35, 123456789012345678e-5, 1234567890123456789e-3,"
              " -0.0, -0e5, 0.0000000000000000000000000123]]"),
        True,
    ),
    ("one literal longer than a slice", reply("[[%s, 2]]" % LONG_MANTISSA), True),
    (
        "blanks and newlines between tokens",
        ' \n\t\r{ "ClearData" :\n [ [ 1 , 2.5 ] ,\r\n[3,\t4] ]\n , "BeforeCleanSamNum" : 1 ,'
        ' "AfterCleanSamNum":\n2 } \r\n',
        True,
    ),
    (
        "other members before and after",
        reply(rows([1.5], [2]),
              before='"A": {"x": [1, {"y": "s\\u00e9\\"\\ud800\\/\\b\\f\\n\\r\\t"}], "t": true, "f": false,'
                     ' "n": null, "e": {}, "l": []}, "big": 123456789012345678901234567890, ',
              after=', "Z": "é中\\n\x7f", "N": -12.5e-3, "S": "\\uDBFF\\uDFFF\\udc00"'),
        True,
    ),
    ("other member longer than a slice", reply(rows([1, 2]), before='"log": %s, ' % LONG_STRING), True),
    ("many items, one sample", reply(json.dumps([[i * 0.5] for i in range(3000)])), True),
    # Made when a test first needs them (`made`), not as the tests are collected.
    ("reply across many slices", lambda: reply(long_reply(7, 12, 12000)), True),
    ("ragged after many slices", lambda: reply(long_reply(8, 6, 15000)[:-2] + ", 1]]"), None),
    # invalid JSON: the decoding error, or CleanError made of it
    ("empty body", "", None),
    ("html page", "<html><body>500 Internal Server Error</body></html>", None),
    ("byte order mark", "\ufeff" + reply(rows([1])), None),
    ("trailing comma", reply("[[1, 2],]"), None),
    ("missing comma", reply("[[1 2]]"), None),
    ("extra data", reply(rows([1])) + " x", None),
    ("second object", reply(rows([1])) + reply(rows([2])), None),
    ("leading zero", reply("[[01]]"), None),
    ("bare point", reply("[[1.]]"), None),
    ("point first", reply("[[.5]]"), None),
    ("plus sign", reply("[[+1]]"), None),
    ("exponent without digits", reply("[[1e]]"), None),
    ("point then exponent", reply("[[1.e5]]"), None),
    ("minus zero, point then exponent", reply("[[-0.E1]]"), None),
    ("lone minus", reply("[[-]]"), None),
    ("control character in a string", reply(rows([1]), after=', "c": "a\x01b"'), None),
    ("unknown escape", reply(rows([1]), after=', "c": "\\x41"'), None),
    ("short unicode escape", reply(rows([1]), after=', "c": "\\u12G4"'), None),
    ("unicode escape of three digits closed", reply(rows([1]), after=', "c": "\\u123"'), None),
    ("unicode escape of two digits closed", reply(rows([1]), after=', "c": "\\u12"'), None),
    ("form feed between tokens", "{\f" + reply(rows([1]))[1:], None),
    ("no-break space between tokens", "{\u00a0" + reply(rows([1]))[1:], None),
    ("unclosed", reply(rows([1]))[:-1], None),
    ("single quotes", "{'ClearData': [[1]]}", None),
    ("integer beyond the digit limit elsewhere", reply(rows([1]), after=', "n": %s' % ("7" * 5000)), None),
    ("integer beyond the digit limit in the data", reply("[[%s]]" % ("7" * 5000)), None),
    # valid JSON that is not a rectangle of plain numbers
    ("duplicate ClearData, the last wins", reply(rows([1]), before='"ClearData": [[2.5]], '), None),
    ("duplicate ClearData of another width", reply(rows([1]), before='"ClearData": [[2.5, 3]], '), None),
    ("duplicate spelt with an escape", reply(rows([1]), after=', "Clear\\u0044ata": [[7]]'), None),
    ("duplicate of another key", reply(rows([1]), before='"k": 1, "k": 2, '), None),
    ("NaN", reply("[[NaN, 1]]"), None),
    ("Infinity", reply("[[Infinity, -Infinity]]"), None),
    ("NaN elsewhere", reply(rows([1]), after=', "x": NaN'), None),
    ("2**63", reply("[[9223372036854775808]]"), None),
    ("2**64", reply("[[18446744073709551616, 1]]"), None),
    ("below -2**63", reply("[[-9223372036854775809]]"), None),
    ("big integer beside a real", reply("[[18446744073709551616, 0.5]]"), None),
    ("booleans", reply("[[true, false]]"), None),
    ("null", reply("[[1, null]]"), None),
    ("strings", reply('[["1", "2"]]'), None),
    ("ragged, shorter", reply("[[1, 2], [3]]"), None),
    ("ragged, longer", reply("[[1], [2, 3]]"), None),
    ("empty", reply("[]"), None),
    ("empty rows", reply("[[], []]"), None),
    ("deeper", reply("[[[1, 2]], [[3, 4]]]"), None),
    ("flat", reply("[1, 2, 3]"), None),
    ("objects as rows", reply('[{"a": 1}]'), None),
    ("no ClearData", "{%s}" % COUNTS, None),
    ("array at the top", "[[1, 2]]", None),
    ("number at the top", "5", None),
    ("empty object", "{}", None),
    # within a run of samples that are alike, as the reader takes them in one
    # loop: each must be judged as the first of a row is
    ("last row twice as long, in a run", reply(rows([1, 2, 3, 4], [5, 6, 7, 8, 9, 10, 11, 12])), None),
    ("last row longer, in a run of reals", reply(rows([1.5, 2.5, 3.5], [4.5, 5.5, 6.5, 7.5, 8.5, 9.5])), None),
    ("a separator without its space, in a run", reply("[[1, 2, 3, 4,56, 7, 8, 9]]"), None),
    ("a separator without its space after reals", reply("[[1.5, 2.5, 3.5,46, 7.5, 8.5]]"), None),
    ("leading zero in a run", reply("[[1, 2, 04, 5, 6, 7]]"), None),
    ("leading zero in a run of reals", reply("[[1.5, 2.5, 04, 5.5, 6.5]]"), None),
    ("leading zero of a real in a run", reply("[[1.5, 2.5, 04.5, 5.5, 6.5]]"), None),
    ("bare point after a real", reply("[[1.5, 4., 2.5, 3.5, 4.5]]"), None),
    ("bare point after an integer and a real", reply("[[1, 2.5, 3, 4., 5, 6, 7]]"), None),
    ("bare point in a run of integers", reply("[[1, 2, 3, 4., 5, 6, 7]]"), None),
]


def query_steps(text):
    try:
        content = json.loads(text)
    except json.JSONDecodeError:
        raise CleanError("failed")  # noqa: B904 (the decoding error is its context, not its cause)
    return np.array(list(content["ClearData"])).T


def info_steps(text):
    content = json.loads(text)
    data = np.array(list(content["ClearData"])).T
    return data, content["BeforeCleanSamNum"], content["AfterCleanSamNum"]


ROADS = {
    "query": (lambda gd: gd.get_clean_data_from_vumo("items", "times", "1==1", 300000), query_steps),
    "info": (lambda gd: gd.clean_clean_data(INFO), info_steps),
}


def described(value):
    if isinstance(value, tuple):
        return tuple(described(v) for v in value)
    if isinstance(value, np.ndarray):
        flags = value.flags
        # An object array's bytes are addresses; its elements are compared instead.
        content = repr(value.tolist()) if value.dtype == object else value.tobytes()
        return (value.dtype.str, value.shape, value.strides, flags.writeable, flags.c_contiguous,
                flags.f_contiguous, flags.aligned, content)
    return type(value), repr(value)


def outcome(call):
    try:
        result = call()
    except Exception as error:
        return "raised", type(error), error.args
    return "returned", described(result)


def read_directly(array):
    """Whether the array views the bytes the module filled, rather than one
    that np.array made."""
    base = array.base
    while isinstance(base, np.ndarray):
        base = base.base
    # numpy before 1.20 holds the bytearray itself, later ones a view of it.
    if isinstance(base, memoryview):
        base = base.obj
    return isinstance(base, bytearray)


def text_road(gd, text):
    """A requests stand-in whose responses have `text` as their text: the
    module reads that text whole, not a body as it arrives."""
    gd.requests = types.SimpleNamespace(get=lambda url, **kw: types.SimpleNamespace(text=text))

TRANSPORT_ERRORS = (requests.exceptions.ChunkedEncodingError, requests.exceptions.ConnectionError)


def shown(result):
    """An outcome whose exception arguments (themselves exceptions) compare by text."""
    return result[:2] + (repr(result[2]),) if result[0] == "raised" else result


def same_fault(result):
    """An outcome in which a fault of the transport compares by its exception
    and message, less what follows from the size of the reads that met it,
    which is the reader's own: the counts of bytes read and expected where a
    body is cut within a chunk, and zlib's account of a broken stream (fed
    a larger first piece, urllib3 tries deflate without zlib's header too)."""
    if result[0] != "raised" or not issubclass(result[1], TRANSPORT_ERRORS + (
            requests.exceptions.ContentDecodingError,)):
        return result
    told = result[2]
    if "IncompleteRead(" in told:
        told = re.sub(r"\d+", "N", told)
    told = re.sub(r"error\('Error -?\d+ while decompressing data: [^']*'\)", "zlib's error", told)
    return result[:2] + (told,)
