"""Differential fuzzer of the cleaned-data reply reader.

Replies, valid and invalid, are handed to the module through the real
requests (an in-process transport stands in for the socket) and split into
pieces at points the fuzzer chooses; the same bytes go through
requests' .text, json.loads, list, np.array and .T. Both must give the same
dtype, shape, strides, writeability and bytes, or the same exception class.
Any difference stops the run with the input saved by libFuzzer.

    python fuzz/reply_fuzzer.py SECONDS [libFuzzer options]

`make fuzz` builds the module with clang's coverage instrumentation into
the directory named by GET_DATA_FUZZ_LIB and preloads libFuzzer, so that the
C++ reader's branches guide the mutations, beside those of json and
requests, which atheris instruments.

Input layout: byte 0 chooses the road, the charset, the Content-Length
(the data's own, one no body fills, or a few bytes more or less) and the
framing (a Content-Length, none, chunked, gzip, deflate with and without
zlib's header, gzip over chunked, deflate over chunked with trailers);
byte 1 seeds the split points and the chunk sizes, the rest is the body.
Seeded from the differential corpus of tests/support/replies.py."""

import os
import random
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
if os.environ.get("GET_DATA_FUZZ_LIB"):
    sys.path.insert(0, os.environ["GET_DATA_FUZZ_LIB"])

import atheris  # noqa: E402

with atheris.instrument_imports(include=["json", "requests"]):
    import json

    import requests

import numpy as np  # noqa: E402

from tests.support.wire import encoded, framed, response_from  # noqa: E402


class CleanError(Exception):
    pass


config = types.ModuleType("config")
config._SQL_IP, config._SQL_PWD, config._VUMO_IP = "127.0.0.1:1", "fuzz", "127.0.0.1"
config._CLEAN_IP = "127.0.0.1:1"
exceptions = types.ModuleType("exceptions")
exceptions.CleanError = CleanError
sys.modules["config"], sys.modules["exceptions"] = config, exceptions

import get_data  # noqa: E402

CONTENT_TYPES = ["application/json; charset=utf-8", "application/json", "text/plain",
                 "application/json; charset=us-ascii"]
INFO = {
    "Train_Data": {"time": "a,b", "points": "A,B", "dead": "0,0", "limit": "0,0", "uplow": ";"},
    "conditon": "A=1",
}
current = {"data": b""}
# What the Content-Length claims, from the length of the data sent.
LENGTHS = [lambda n: None, lambda n: 999999999999999, lambda n: n + 3, lambda n: max(0, n - 3)]
# The framings, as (content codings, whether chunked, whether there is no
# Content-Length at all).
FRAMINGS = [((), False, False), ((), False, True), ((), True, False), (("gzip",), False, False),
            (("deflate",), False, False), (("raw deflate",), False, False), (("gzip",), True, False),
            (("deflate",), True, False)]


def send(adapter, request, **kwargs):
    """The reply of the current input, as urllib3 hands a connection's
    response to requests."""
    return response_from(adapter, request, current["data"])


def reply_bytes(body, flags, seed):
    codings, chunks, unlimited = FRAMINGS[flags >> 5]
    content_type = CONTENT_TYPES[(flags >> 1) % len(CONTENT_TYPES)]
    if chunks:
        rng = random.Random(seed)
        sizes = [rng.choice([1, 2, 3, 7, 100, 4093, 65536]) for _ in range(4)]
        return framed(body, codings, chunks=sizes, content_type=content_type,
                      trailers=b"X-Checksum: 1\r\n" if codings else b"")
    length = False if unlimited else LENGTHS[(flags >> 3) % len(LENGTHS)](len(encoded(body, codings)[0]))
    return framed(body, codings, length=length, content_type=content_type)


original_iter_content = requests.models.Response.iter_content


def iter_content(self, chunk_size=1, decode_unicode=False):
    body = b"".join(original_iter_content(self, 1 << 20))
    rng = random.Random(current["pieces"])
    n = 0
    while n < len(body):
        size = rng.choice([1, 2, 3, 5, 8, 64, 1000, len(body)])
        yield body[n:n + size]
        n += size


requests.adapters.HTTPAdapter.send = send
requests.models.Response.iter_content = iter_content


def query_steps(text):
    try:
        content = json.loads(text)
    except json.JSONDecodeError:
        raise CleanError("failed")  # noqa: B904
    return np.array(list(content["ClearData"])).T


def info_steps(text):
    content = json.loads(text)
    return np.array(list(content["ClearData"])).T, content["BeforeCleanSamNum"], content["AfterCleanSamNum"]


ROADS = [
    (lambda: get_data.get_clean_data_from_vumo("items", "times", "1==1", 300000), query_steps),
    (lambda: get_data.clean_clean_data(INFO), info_steps),
]


def described(value):
    if isinstance(value, tuple):
        return tuple(described(v) for v in value)
    if isinstance(value, np.ndarray):
        content = repr(value.tolist()) if value.dtype == object else value.tobytes()
        return value.dtype.str, value.shape, value.strides, value.flags.writeable, content
    return type(value), repr(value)


def outcome(call):
    try:
        return "returned", described(call())
    except RecursionError:
        return "raised", RecursionError
    except Exception as error:
        return "raised", type(error)


def one_input(data):
    if len(data) < 2:
        return
    road, steps = ROADS[data[0] & 1]
    current["pieces"] = data[1]
    current["data"] = reply_bytes(bytes(data[2:]), data[0], data[1])
    module = outcome(road)
    python = outcome(lambda: steps(requests.get("http://127.0.0.1:1/").text))
    if module != python:
        raise AssertionError("divergence: module %r, python %r" % (module, python))


def write_seeds(directory):
    from tests.support.replies import CORPUS

    os.makedirs(directory, exist_ok=True)
    for i, (_, body, _) in enumerate(CORPUS):
        if callable(body):
            continue
        raw = body.encode("utf-8", "surrogatepass")
        if len(raw) > 20000:
            continue
        for flags in (0, 1, 8, 17, 24, 25, 32, 65, 96, 129, 160, 193, 224, 255):
            with open(os.path.join(directory, "seed-%03d-%d" % (i, flags)), "wb") as out:
                out.write(bytes([flags, i % 256]) + raw)


def main():
    seconds = sys.argv[1] if len(sys.argv) > 1 else "60"
    corpus = os.path.join(ROOT, "build", "fuzz", "corpus")
    write_seeds(corpus)
    artifacts = os.path.join(ROOT, "build", "fuzz", "artifacts") + os.sep
    os.makedirs(artifacts, exist_ok=True)
    args = [sys.argv[0], "-max_total_time=%s" % seconds, "-max_len=20000", "-rss_limit_mb=4096",
            "-artifact_prefix=" + artifacts, "-print_final_stats=1"] + sys.argv[2:] + [corpus]
    wanted = os.environ.get("GET_DATA_FUZZ_LIB")
    if wanted and os.path.dirname(os.path.abspath(get_data.__file__)) != os.path.abspath(wanted):
        raise SystemExit("the instrumented build in %s was not the one imported" % wanted)
    print("fuzzing %s" % get_data.__file__, flush=True)
    atheris.Setup(args, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
