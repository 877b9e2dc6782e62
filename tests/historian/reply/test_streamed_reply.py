"""Cleaned-data replies fetched through the real requests are read as the
body arrives, in large pieces and without the interpreter lock. Whatever the
pieces, headers, encodings and faults of the transport, the outcome is what
requests.get(url).text, json.loads, list, np.array and .T give."""

import functools
import gzip
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import zlib
from decimal import Decimal

import numpy as np
import pytest
import requests
import urllib3

from tests.support import wire
from tests.support.http import LENGTH_CHECKED, accepted, random_loopback_host, read_request_head
from tests.support.installation import installation
from tests.support.replies import (
    CORPUS,
    COUNTS,
    ROADS,
    TRANSPORT_ERRORS,
    described,
    made,
    outcome,
    read_directly,
    reply,
    rows,
    same_fault,
    shown,
    text_road,
)
from tests.support.tree import ROOT

CleanError = sys.modules["exceptions"].CleanError


def split_pieces(monkeypatch, cut):
    """urllib3 hands the body to requests' iter_content in pieces of `cut(n)`
    bytes, as a network might."""
    original = urllib3.response.HTTPResponse.stream

    def stream(self, amt=2 ** 16, decode_content=None):
        body = b"".join(original(self, 1 << 20, decode_content=decode_content))
        n = 0
        while n < len(body):
            size = cut(n)
            yield body[n:n + size]
            n += size

    monkeypatch.setattr(urllib3.response.HTTPResponse, "stream", stream)


def python_outcome(cleaning_service, road, body, content_type="application/json; charset=utf-8", framing=None):
    cleaning_service.reply(body, content_type=content_type, framing=framing)
    text = requests.get("http://%s/" % cleaning_service.address).text
    return outcome(lambda: ROADS[road][1](text))


def module_outcome(gd, cleaning_service, road, body, content_type="application/json; charset=utf-8", framing=None):
    cleaning_service.reply(body, content_type=content_type, framing=framing)
    return outcome(lambda: ROADS[road][0](gd))


# How a reply's body is framed on the wire (the keywords of wire.framed), for the tests that take every framing alike.
# The chunk sizes put chunk ends inside literals and past 1 MiB.
SERVED_FRAMINGS = {
    "Content-Length": {},
    "chunked": {"chunks": [1, 4093, (1 << 20) + 1, 2, 65537]},
    "gzip": {"codings": ["gzip"]},
    "gzip over chunked": {"codings": ["gzip"], "chunks": [65536, 7]},
}


SMALL = [case for case in CORPUS if not callable(case[1]) and len(case[1]) < 4000]


@pytest.mark.parametrize("pieces", [1, 2, 7], ids=lambda n: "%d-byte pieces" % n)
@pytest.mark.parametrize("body", [case[1] for case in SMALL], ids=[case[0] for case in SMALL])
def test_any_split_into_pieces_reads_the_same(gd, cleaning_service, monkeypatch, body, pieces):
    expected = python_outcome(cleaning_service, "info", body)
    split_pieces(monkeypatch, lambda n: pieces)
    assert module_outcome(gd, cleaning_service, "info", body) == expected


@pytest.mark.parametrize("road", ROADS)
def test_long_replies_in_uneven_pieces(gd, cleaning_service, monkeypatch, road):
    for name, body, _ in CORPUS:
        body = made(body)
        if len(body) >= 4000:
            expected = python_outcome(cleaning_service, road, body)
            split_pieces(monkeypatch, lambda n: 1 + (n * 7919) % 65521)
            assert module_outcome(gd, cleaning_service, road, body) == expected, name
            monkeypatch.undo()


# One long row of samples as a historian writes them, with one odd sample
# (or separator) in it, early, about the middle and late, where the fast
# loop meets it within a long run and hands it to the step-by-step path.
# Wherever it stands, the array, or the text rebuilt for json.loads where an
# equal key after the rows makes the reader give up, is the plain route's.
ROW_SAMPLES = 100_000
ODD_SAMPLES = {
    "an exponent": "1.5e3",
    "an integer among reals": "7",
    "a negative zero": "-0.0",
    "a long mantissa": "3.14159265358979323846",
    "a wider separator": " 2.5",
}


@functools.lru_cache(maxsize=None)
def walk_row():
    rng = random.Random(37)
    level = 500.0
    row = []
    for _ in range(ROW_SAMPLES):
        level += rng.gauss(0, 0.5)
        row.append("%.4f" % level)
    return row


@pytest.mark.parametrize("after", ["", ', "AfterCleanSamNum": 91'], ids=["read", "given up"])
@pytest.mark.parametrize("where", [ROW_SAMPLES // 5, ROW_SAMPLES // 2 - 1, ROW_SAMPLES // 2, ROW_SAMPLES // 2 + 1,
                                   4 * ROW_SAMPLES // 5])
@pytest.mark.parametrize("odd", ODD_SAMPLES)
def test_a_long_row_reads_as_the_plain_route_wherever_an_odd_sample_stands(gd, cleaning_service, odd, where, after):
    row = list(walk_row())
    row[where] = ODD_SAMPLES[odd]
    body = reply("[[%s]]" % ", ".join(row), after=after).encode()
    assert module_outcome(gd, cleaning_service, "query", body) == python_outcome(cleaning_service, "query", body)


# Whether a long run is read in two halves, one on a side thread: where the
# usable CPUs leave one for it beside every body the process reads at once
# (its fetching thread and its reader's), and one for the rest. The rule
# alone, compiled from its header, so that it is checked whatever the
# machine's own CPUs; the halves themselves are read on every machine by the
# sanitizers' and the fuzzer's builds, which split nearly every run.
SIDE_THREAD_GAINS = [
    # (usable CPUs, bodies read at once, whether the side thread is used)
    (1, 1, False),
    (2, 1, False),
    (3, 1, False),
    (4, 1, True),
    (15, 1, True),
    (6, 2, False),
    (7, 2, True),
    (12, 4, False),
    (13, 4, True),
    (64, 0, False),
]


@pytest.fixture(scope="module")
def side_thread_gains(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = os.path.join(str(ROOT), "src", "get_data")
    if not os.path.isfile(os.path.join(source, "common", "cpus.h")):
        pytest.skip("reads the work tree's sources (the matrix copies tests/ alone)")
    folder = tmp_path_factory.mktemp("gains")
    (folder / "gains.cpp").write_text(textwrap.dedent("""\
        #include "common/cpus.h"
        #include <cstdio>
        #include <cstdlib>
        int main(int, char** argv) {
            unsigned cpus = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
            std::printf("%d", get_data::side_thread_gains(cpus, std::atoi(argv[2])) ? 1 : 0);
        }
    """))
    subprocess.run([compiler, "-std=c++17", "-Wall", "-Werror", "-I", source, "-o", str(folder / "gains"),
                    str(folder / "gains.cpp")], check=True)
    return lambda cpus, bodies: subprocess.run([str(folder / "gains"), str(cpus), str(bodies)], check=True,
                                               stdout=subprocess.PIPE, universal_newlines=True).stdout == "1"


@pytest.mark.parametrize("cpus, bodies, gains", SIDE_THREAD_GAINS)
def test_a_long_run_is_read_in_halves_only_where_a_cpu_is_left_for_the_side_thread(side_thread_gains, cpus, bodies,
                                                                                   gains):
    assert side_thread_gains(cpus, bodies) == gains


TEXTS = {
    "non-ASCII in strings": '{"c": "é中\U0001f600", "ClearData": [[1, 2.5]], %s}' % COUNTS,
    "non-ASCII key": '{"Clé": 1, "ClearData": [[1, 2.5]], %s}' % COUNTS,
    "plain": reply(rows([1, 2], [3.5, 4])),
}
RAW = {
    "bytes that are not UTF-8 in a string": b'{"c": "\xff\xfe", "ClearData": [[1]], "BeforeCleanSamNum": 1,'
                                            b' "AfterCleanSamNum": 2}',
    "keys equal once undecodable bytes are replaced": b'{"\xff": 1, "\xfe": 2, "ClearData": [[1]],'
                                                      b' "BeforeCleanSamNum": 1, "AfterCleanSamNum": 2}',
    "byte order mark": b"\xef\xbb\xbf" + reply(rows([1])).encode(),
    "UTF-16": reply(rows([1])).encode("utf-16"),
}
BODIES = [(name, text.encode("utf-8")) for name, text in TEXTS.items()]
BODIES += [(name, text.encode("latin-1", "replace")) for name, text in TEXTS.items()]
BODIES += list(RAW.items())


@pytest.mark.parametrize("content_type", [
    "application/json; charset=utf-8",
    "application/json",
    "text/plain",
    "text/plain; charset=ISO-8859-1",
    "application/json; charset=latin1",
    "application/json; charset=us-ascii",
    "application/json; charset=cp1252",
    "application/json; charset=utf-16",
    "application/json; charset=no-such-codec",
    "application/octet-stream",
])
@pytest.mark.parametrize("body", [b for _, b in BODIES], ids=[name for name, _ in BODIES])
@pytest.mark.parametrize("framing", ["Content-Length", "chunked", "gzip over chunked"])
def test_every_encoding_decodes_as_requests_decodes_it(gd, cleaning_service, body, content_type, framing):
    framing = SERVED_FRAMINGS[framing]
    expected = python_outcome(cleaning_service, "query", body, content_type, framing)
    assert module_outcome(gd, cleaning_service, "query", body, content_type, framing) == expected


@pytest.mark.parametrize("framing", SERVED_FRAMINGS)
@pytest.mark.parametrize("content_type", [None, "application/json; charset=latin-1", "text/plain; charset=utf-16"],
                         ids=["no Content-Type", "latin-1", "utf-16"])
def test_a_long_reply_in_another_charset_decodes_as_requests_decodes_it(gd, cleaning_service, content_type, framing):
    """Several MiB whose text is the same in UTF-8 and in latin-1, and the
    same reply in UTF-16, as each charset names it."""
    text = large().decode()
    for body in (large(), text.encode("utf-16")):
        expected = python_outcome(cleaning_service, "query", body, content_type, SERVED_FRAMINGS[framing])
        assert module_outcome(gd, cleaning_service, "query", body, content_type, SERVED_FRAMINGS[framing]) == expected


def test_the_array_is_read_as_it_arrives(gd, cleaning_service):
    body = reply(rows(*[[i + 0.5] * 3000 for i in range(40)]))
    cleaning_service.reply(body)
    result = gd.get_clean_data_from_vumo("i", "s", "c", 1)
    assert read_directly(result)
    assert result.shape == (3000, 40)
    assert result[0, 39] == 39.5


@pytest.mark.parametrize("decoder", [
    json.JSONDecoder(parse_float=Decimal),
    json.JSONDecoder(parse_int=float),
    json.JSONDecoder(object_pairs_hook=lambda pairs: dict(reversed(pairs))),
    json.JSONDecoder(strict=False),
], ids=["parse_float", "parse_int", "object_pairs_hook", "strict"])
@pytest.mark.parametrize("road", ROADS)
def test_a_replaced_default_decoder_decodes(gd, cleaning_service, monkeypatch, road, decoder):
    body = '{"ClearData": [[1, 2.5]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 2.5, "ClearData": [[3, 4]]}'
    monkeypatch.setattr(json, "_default_decoder", decoder)
    assert module_outcome(gd, cleaning_service, road, body) == python_outcome(cleaning_service, road, body)


def doubled(pairs):
    return {key: value * 2 for key, value in pairs}


# A replaced default decoder, and a reply the reader takes whole that it
# decodes otherwise.
CHANGING_DECODERS = {
    "parse_int": (json.JSONDecoder(parse_int=float), reply(rows([1, 2], [3, 4]))),
    "parse_float": (json.JSONDecoder(parse_float=Decimal), reply(rows([1.5, 2], [3, 4.25]))),
    "object_hook": (json.JSONDecoder(object_hook=lambda obj: doubled(obj.items())), reply(rows([1, 2.5]))),
    "object_pairs_hook": (json.JSONDecoder(object_pairs_hook=doubled), reply(rows([1, 2.5]))),
}


@pytest.mark.versions
@pytest.mark.parametrize("streamed", [True, False], ids=["streamed", "text"])
@pytest.mark.parametrize("hook", CHANGING_DECODERS)
@pytest.mark.parametrize("road", ROADS)
def test_a_replaced_default_decoder_decodes_a_reply_the_reader_takes(gd, cleaning_service, monkeypatch, road, hook,
                                                                     streamed):
    decoder, body = CHANGING_DECODERS[hook]
    call, steps = ROADS[road]
    if streamed:
        cleaning_service.reply(body)
        cleaning_service.reply(body)
    else:
        text_road(gd, body)
    plain = call(gd)
    assert read_directly(plain[0] if road == "info" else plain)
    monkeypatch.setattr(json, "_default_decoder", decoder)
    expected = outcome(lambda: steps(body))
    assert expected != outcome(lambda: plain)
    assert outcome(lambda: call(gd)) == expected


def test_a_hook_set_on_the_default_decoder_decodes(gd, cleaning_service, monkeypatch):
    monkeypatch.setattr(json._default_decoder, "parse_float", Decimal, raising=False)
    monkeypatch.setattr(json._default_decoder, "scan_once", json.scanner.py_make_scanner(json._default_decoder))
    body = reply(rows([1.5, 2.5]))
    result = module_outcome(gd, cleaning_service, "query", body)
    assert result == python_outcome(cleaning_service, "query", body)
    assert result[1][0] == "|O"


class RawServer:
    """Answers each connection with the bytes `script(connection)` sends."""

    def __init__(self, script):
        self.host = random_loopback_host()
        # socket.create_server is 3.8's; this is what it does here.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((self.host, 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.script = script
        self.connection = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for connection in accepted(self.listener):
            self.connection = connection
            with connection:
                if read_request_head(connection):
                    try:
                        self.script(connection)
                    except OSError:
                        pass

    def close(self):
        """Stops serving and joins the thread. Closing the listener alone
        leaves an accept() that waits on it waiting for good, and a script
        may wait on a connection the client keeps open: shutting both down
        wakes them."""
        for endpoint in (self.listener, self.connection):
            try:
                endpoint.shutdown(socket.SHUT_RDWR)
            except (AttributeError, OSError):
                pass
        self.listener.close()
        self.thread.join(60)


@functools.lru_cache(maxsize=None)
def large():
    """A body of a few MiB, made when a test first needs it."""
    return reply(rows(*[[i * 0.25 + 1] * 20000 for i in range(30)])).encode()


def serving(script):
    """A server answering with `script`, the body made first: made while the
    client waits, it could outlast the client's time-out."""
    getattr(script, "made_first", large)()
    return RawServer(script)


def headers(length=None, extra=b""):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n" + extra
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + b"\r\n"


def gzipped(connection):
    body = gzip.compress(large())
    connection.sendall(headers(len(body), b"Content-Encoding: gzip\r\n") + body)


def chunked(connection):
    body = large()
    connection.sendall(headers(None, b"Transfer-Encoding: chunked\r\n"))
    for n in range(0, len(body), 300000):
        piece = body[n:n + 300000]
        connection.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
    connection.sendall(b"0\r\n\r\n")


def cut_short(connection):
    body = large()
    connection.sendall(headers(len(body)) + body[: len(body) * 2 // 3])


def reset(connection):
    body = large()
    connection.sendall(headers(len(body)) + body[: len(body) // 2])
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


def stalled(connection):
    body = large()
    connection.sendall(headers(len(body)) + body[: len(body) // 2])
    connection.recv(1)


@functools.lru_cache(maxsize=None)
def broken_gzip():
    """Samples with digits of their own, some 3 MB packed, the first block
    of deflate's stream of a type that does not exist."""
    rng = random.Random(11)
    body = reply(rows(*[[round(rng.uniform(-500, 1500), 4) for _ in range(40000)] for _ in range(16)])).encode()
    packed = gzip.compress(body)
    assert len(packed) > 5 << 19
    return packed[:10] + bytes([0x07]) + packed[11:]


def broken_then_stalled(connection):
    """A gzip body broken at its start, then two MiB of it sent and nothing
    more: requests meets the break before it waits."""
    body = broken_gzip()
    connection.sendall(headers(len(body), b"Content-Encoding: gzip\r\n") + body[: 2 << 20])
    connection.recv(1)


broken_then_stalled.made_first = broken_gzip


def broken_chunks(connection):
    connection.sendall(headers(None, b"Transfer-Encoding: chunked\r\n") + b"100000\r\n" + large()[:4096])


def huge_length(connection):
    # A length no body of this size could fill: it must not size anything.
    connection.sendall(headers(999999999999999) + large())


def slightly_long(connection):
    body = large()
    connection.sendall(headers(len(body) + 7) + body)


def lying_chunk(size_line, sent):
    """A chunked reply whose second chunk-size line is `size_line` where
    `sent` bytes follow, then the rest of the body in chunks that tell the
    truth."""
    body = large()
    head = wire.framed(b"", chunks=[1])[:-len(b"0\r\n\r\n")]
    first = b"%x\r\n%s\r\n" % (4096, body[:4096])
    liar = b"%s\r\n%s\r\n" % (size_line, body[4096:4096 + sent])
    return head + first + liar + wire.chunked(body[4096 + sent:], [300000])


def flipped(data, where):
    """`data` with the byte at `where` (a fraction of its length) inverted."""
    at = int(len(data) * where)
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def packed_then(coding, change):
    """The reply packed by `coding` ("gzip" or "deflate"), its packed bytes
    altered by `change`, under the Content-Length of what is sent."""
    packed = {"gzip": gzip.compress, "deflate": zlib.compress}[coding](large())
    return wire.framed(change(packed), named=coding)


def not_the_rows():
    """Tens of MiB that the reader gives up on at their first bytes: the
    body inflates far beyond what is handed to it before it ends."""
    return b'{"ClearData": none' + b" " * (40 << 20)


def wrong_checksum(packed):
    return packed[:-8] + bytes([packed[-8] ^ 1]) + packed[-7:]


def gzip_with(flags, fields=b"", header_check=False, after=b""):
    """The reply as one gzip member whose header has the flags `flags` and
    the optional fields `fields` after its fixed part (and a checksum of
    the header where asked), then the bytes `after`."""
    body = large()
    head = bytes([0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 255]) + fields
    if header_check:
        head += (zlib.crc32(head) & 0xFFFF).to_bytes(2, "little")
    packer = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
    packed = packer.compress(body) + packer.flush()
    trailer = zlib.crc32(body).to_bytes(4, "little") + (len(body) & 0xFFFFFFFF).to_bytes(4, "little")
    return wire.framed(head + packed + trailer + after, named="gzip")


def raw_deflate(body):
    packer = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
    return packer.compress(body) + packer.flush()


def raw_deflate_that_looks_wrapped():
    """Deflate without zlib's header whose first two bytes are yet a header
    zlib takes: a stored block of 257 bytes (0x78, then its length's low
    byte 0x01), then the rest packed."""
    body = large()
    stored = bytes([0x78, 0x01, 0x01, 0xFE, 0xFE]) + body[:257]
    return wire.framed(stored + raw_deflate(body[257:]), named="deflate")


def with_preset_dictionary():
    packer = zlib.compressobj(6, zlib.DEFLATED, zlib.MAX_WBITS, zdict=b'{"ClearData": [[')
    return wire.framed(packer.compress(large()) + packer.flush(), named="deflate")


def gzip_members():
    body = large()
    middle = len(body) // 2
    return wire.framed(gzip.compress(body[:middle]) + gzip.compress(body[middle:]), named="gzip")


@functools.lru_cache(maxsize=None)
def varied():
    """Several MiB of samples with digits of their own, which pack less
    tightly than large()'s."""
    return reply(plain_rows(3, 30, ROW)).encode()


@functools.lru_cache(maxsize=None)
def packing_changes(tight_first):
    """Rows of one repeated sample, then as many of samples with digits of
    their own (or those first): a compressed body whose first part packs a
    hundred times tighter than its rest, or the other way round."""
    rng = random.Random(7)
    tight = [[i * 0.25 + 1] * 20000 for i in range(15)]
    loose = [[round(rng.uniform(-500, 1500), 4) for _ in range(20000)] for _ in range(15)]
    return reply(rows(*(tight + loose if tight_first else loose + tight))).encode()


def half(data):
    """The first half of a reply's bytes: cut in the middle of a chunk of
    300000 bytes, for the bodies here."""
    assert 10000 < len(data) // 2 % 300009 < 290000
    return data[: len(data) // 2]


def whole(body=large, **framing):
    return lambda: wire.framed(body(), **framing)


RETURNED = "returned"
# Each framing of the large reply: the bytes sent, then what the plain route
# does with them (RETURNED, an exception class or a tuple of them), or None
# where that differs between releases of urllib3. Either way the module
# must do what the plain route does.
WIRE = {
    "no Content-Length, the end of the connection ends it": (whole(length=False), RETURNED),
    "chunked in uneven chunks": (whole(chunks=SERVED_FRAMINGS["chunked"]["chunks"]), RETURNED),
    "chunked, size lines with extensions": (whole(chunks=[300000], extension=b";name=value"), RETURNED),
    "chunked, trailers after the last chunk": (
        whole(chunks=[300000], trailers=b"X-Checksum: 0123\r\nX-Rows: 30\r\n"), RETURNED),
    "gzip": (whole(codings=["gzip"]), RETURNED),
    "gzip, varied digits": (whole(varied, codings=["gzip"]), RETURNED),
    "gzip over chunked, varied digits": (whole(varied, codings=["gzip"], chunks=[(1 << 20) - 1, 5]), RETURNED),
    "gzip, no Content-Length": (whole(codings=["gzip"], length=False), RETURNED),
    "gzip over chunked": (whole(codings=["gzip"], chunks=[65536, 7, (1 << 20) + 3]), RETURNED),
    "gzip in two members": (gzip_members, RETURNED),
    "gzip, its first rows packing far tighter than the rest": (
        whole(lambda: packing_changes(True), codings=["gzip"]), RETURNED),
    "gzip, its first rows packing far looser than the rest": (
        whole(lambda: packing_changes(False), codings=["gzip"]), RETURNED),
    "gzip under a length that claims ten times what is sent": (
        lambda: wire.framed(gzip.compress(large()), named="gzip", length=10 * len(gzip.compress(large()))), None),
    "deflate": (whole(codings=["deflate"]), RETURNED),
    "deflate, varied digits": (whole(varied, codings=["deflate"]), RETURNED),
    "deflate without zlib's header": (whole(codings=["raw deflate"]), RETURNED),
    "deflate over chunked": (whole(codings=["deflate"], chunks=[300000, 1]), RETURNED),
    "deflate, then gzip": (whole(codings=["deflate", "gzip"]), RETURNED),
    "br": (whole(codings=["br"]), RETURNED),
    "zstd": (whole(codings=["zstd"]), RETURNED),
    "zstd over chunked": (whole(codings=["zstd"], chunks=[65536, 3]), RETURNED),
    "br over chunked, its stream cut short": (
        lambda: wire.framed(wire.encoded(varied(), ["br"])[0][:-3], named="br", chunks=[300000]), None),
    "chunked, cut short in the middle of a chunk": (lambda: half(whole(chunks=[300000])()), TRANSPORT_ERRORS),
    "chunked, cut short before the last chunk": (
        lambda: whole(chunks=[300000])()[:-5], TRANSPORT_ERRORS),
    "gzip over chunked, cut short in the middle of a chunk": (
        lambda: half(whole(varied, codings=["gzip"], chunks=[300000])()), TRANSPORT_ERRORS),
    "a chunk-size line that claims more than its chunk": (lambda: lying_chunk(b"200000", 4096), None),
    "a chunk-size line that claims less than its chunk": (lambda: lying_chunk(b"64", 4096), TRANSPORT_ERRORS),
    "a chunk-size line that is not a number": (lambda: lying_chunk(b"zz", 4096), TRANSPORT_ERRORS),
    "a broken gzip stream": (
        lambda: packed_then("gzip", lambda data: flipped(data, 0.5)), requests.exceptions.ContentDecodingError),
    "a gzip stream with a wrong checksum": (lambda: packed_then("gzip", lambda data: data[:-8] + bytes(8)), None),
    "a gzip stream cut short": (lambda: packed_then("gzip", lambda data: data[: len(data) // 2]), None),
    "a broken deflate stream": (
        lambda: packed_then("deflate", lambda data: flipped(data, 0.5)), requests.exceptions.ContentDecodingError),
    "gzip named, the body plain": (
        lambda: wire.framed(large(), named="gzip"), requests.exceptions.ContentDecodingError),
    "gzip with a name, a comment and an extra field in its header": (
        lambda: gzip_with(0x1C, b"\x04\x00abcd" + b"reply.json\x00" + b"cleaned\x00"), RETURNED),
    "gzip with a checksum of its header": (lambda: gzip_with(0x02, header_check=True), RETURNED),
    "gzip with a reserved flag set": (lambda: gzip_with(0x20), requests.exceptions.ContentDecodingError),
    "gzip, bytes after its member": (lambda: gzip_with(0, after=b"\x00\x00 trailing"), None),
    "gzip, a second member after a whole reply": (lambda: gzip_with(0, after=gzip.compress(b"[]")), None),
    "gzip with a wrong checksum under a length it never fills, the reader giving up at once": (
        lambda: wire.framed(wrong_checksum(gzip.compress(not_the_rows())), named="gzip", length=999999999999999),
        requests.exceptions.ContentDecodingError),
    "gzip, a wrong length in its trailer": (
        lambda: packed_then("gzip", lambda data: data[:-4] + bytes([data[-4] ^ 1]) + data[-3:]), None),
    "gzip, an empty body": (lambda: wire.framed(b"", named="gzip"), None),
    "gzip, three bytes": (lambda: wire.framed(b"\x1f\x8b\x08", named="gzip"), None),
    "deflate, bytes after its stream": (lambda: packed_then("deflate", lambda data: data + b"trailing"), None),
    "deflate with a wrong checksum": (lambda: packed_then("deflate", lambda data: data[:-1] + bytes([data[-1] ^ 1])),
                                      None),
    "deflate without zlib's header, bytes after its stream": (
        lambda: wire.framed(raw_deflate(large()) + b"trailing", named="deflate"), None),
    "deflate without zlib's header, its first bytes a header zlib takes": (raw_deflate_that_looks_wrapped, RETURNED),
    "deflate asking for a preset dictionary": (with_preset_dictionary, None),
    "a broken deflate stream without zlib's header": (
        lambda: wire.framed(flipped(raw_deflate(large()), 0.5), named="deflate"), None),
}


@pytest.mark.parametrize("framing", WIRE)
@pytest.mark.parametrize("road", ROADS)
def test_every_framing_from_a_connection_reads_as_the_plain_route(gd, config, road, framing):
    """Several MiB of reply under each framing a server or a proxy sends, and
    faults of each, over a connection: the module's array (values, dtype,
    shape, strides) or exception (class and arguments) is the plain route's."""
    make, expected_kind = WIRE[framing]
    for coding in ("br", "zstd"):
        if framing.startswith(coding) and not wire.decodable(coding):
            pytest.skip("urllib3 cannot decode %s here" % coding)
    data = make()
    server = RawServer(lambda connection: connection.sendall(data))
    config._CLEAN_IP = "%s:%d" % (server.host, server.port)
    config._HTTP_TIMEOUT = 5
    try:
        def steps():
            return ROADS[road][1](requests.get("http://%s/" % config._CLEAN_IP, timeout=5).text)

        expected = shown(outcome(steps))
        assert same_fault(shown(outcome(lambda: ROADS[road][0](gd)))) == same_fault(expected)
    finally:
        server.close()
    if expected_kind is RETURNED:
        assert expected[0] == RETURNED
        array = expected[1] if road == "query" else expected[1][0]
        assert array[1][0] >= 20000 and array[1][1] == 30
    elif expected_kind is not None:
        assert expected[0] == "raised" and issubclass(expected[1], expected_kind), expected


REFUSAL = json.dumps({"error": "constraint: expected a number or an item at 4", "status": 400})


@pytest.mark.parametrize("framing", SERVED_FRAMINGS)
@pytest.mark.parametrize("road", ROADS)
def test_a_refusal_in_any_framing_keeps_its_exception_and_the_account(gd, cleaning_service, road, framing):
    """What the server said (status, address, body) stays in the chain
    behind the plain route's exception, whatever the framing."""
    framing = SERVED_FRAMINGS[framing]
    expected = python_outcome(cleaning_service, road, REFUSAL, framing=framing)
    assert expected == ("raised", KeyError, ("ClearData",))
    cleaning_service.reply(REFUSAL, status=400, framing=framing)
    with pytest.raises(KeyError) as raised:
        ROADS[road][0](gd)
    assert ("raised", type(raised.value), raised.value.args) == expected
    told = "".join(traceback.format_exception(raised.type, raised.value, raised.value.__traceback__))
    assert "http://%s/" % cleaning_service.address in told
    assert "answered HTTP 400 Bad Request" in told and "expected a number or an item at 4" in told


@pytest.mark.versions
@pytest.mark.parametrize("script", [gzipped, chunked, cut_short, reset, stalled, broken_chunks, huge_length,
                                    slightly_long, broken_then_stalled])
@pytest.mark.parametrize("road", ROADS)
def test_transport_and_framing_as_requests_reads_them(gd, config, monkeypatch, road, script):
    server = serving(script)
    config._CLEAN_IP = "%s:%d" % (server.host, server.port)
    config._HTTP_TIMEOUT = 1.5
    closed = []
    original = requests.models.Response.close
    monkeypatch.setattr(requests.models.Response, "close", lambda self: (closed.append(self), original(self))[1])
    try:
        def steps():
            text = requests.get("http://%s/" % config._CLEAN_IP, timeout=1.5).text
            return ROADS[road][1](text)

        expected = shown(outcome(steps))
        closed.clear()
        got = shown(outcome(lambda: ROADS[road][0](gd)))
        if script is broken_chunks:
            # How many bytes the read that met the cut chunk still expected
            # follows from the size of that read: the fault and its class
            # are the same.
            assert got[:2] == expected[:2]
            assert re.sub(r"\d+", "N", got[2]) == re.sub(r"\d+", "N", expected[2])
        else:
            assert got == expected
        assert len(closed) >= 1
    finally:
        server.close()
    if script in (gzipped, chunked):
        assert expected[0] == "returned"
    elif script is cut_short and not LENGTH_CHECKED:
        # urllib3 before 2 hands over a body cut short of its length as it
        # came: it fails as JSON.
        assert expected[0] == "raised" and expected[1] not in TRANSPORT_ERRORS
    elif script is broken_then_stalled:
        assert expected[1] is requests.exceptions.ContentDecodingError
    elif script in (huge_length, slightly_long) and not LENGTH_CHECKED:
        # ... and a whole body under a length it does not fill as whole.
        assert expected[0] == "returned"
    else:
        assert expected[1] in TRANSPORT_ERRORS


def framed(framing, body):
    """A script sending `body` in one of the framings a server may choose."""
    def script(connection):
        coded = {"gzip": gzip.compress, "deflate": zlib.compress}.get(framing.split("+")[0], lambda b: b)(body)
        coding = b"Content-Encoding: %s\r\n" % framing.split("+")[0].encode() if coded is not body else b""
        if not framing.endswith("chunked"):
            connection.sendall(headers(len(coded), coding) + coded)
            return
        connection.sendall(headers(None, coding + b"Transfer-Encoding: chunked\r\n"))
        for n in range(0, len(coded), 70001):
            piece = coded[n:n + 70001]
            connection.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        connection.sendall(b"0\r\n\r\n")
    return script


FRAMINGS = ["length", "chunked", "gzip", "deflate", "gzip+chunked"]


@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("end", ["", ', "n": NaN'], ids=["read", "left to json at its end"])
def test_every_framing_is_read_as_it_arrives(gd, config, framing, end):
    """Whatever its framing, a reply from a connection is read by the reader
    from the pieces requests decodes, into the array the plain steps make;
    where the reader gives up at its end, json gets the body as received,
    rebuilt from the pieces kept and the samples."""
    body = large()[:-1] + end.encode() + b"}"
    server = serving(framed(framing, body))
    config._CLEAN_IP = "%s:%d" % (server.host, server.port)
    try:
        result = gd.get_clean_data_from_vumo("i", "s", "c", 1)
    finally:
        server.close()
    assert read_directly(result) == (end == "")
    assert described(result) == described(np.array(list(json.loads(body)["ClearData"])).T)


@pytest.fixture
def failing_close(monkeypatch):
    """requests' Response.close, closing and then raising."""
    original = requests.models.Response.close

    def close(self):
        original(self)
        raise OSError("close failed")

    monkeypatch.setattr(requests.models.Response, "close", close)


@pytest.mark.parametrize("road", ROADS)
def test_an_error_of_close_on_the_way_out_takes_the_transport_error_as_context(gd, config, failing_close, road):
    server = serving(reset)
    config._CLEAN_IP = "%s:%d" % (server.host, server.port)
    config._HTTP_TIMEOUT = 1.5
    try:
        with pytest.raises(OSError, match="close failed") as raised:
            ROADS[road][0](gd)
    finally:
        server.close()
    assert isinstance(raised.value.__context__, TRANSPORT_ERRORS)


@pytest.mark.parametrize("charset", ["utf-8", "utf-16"], ids=["streamed", "read as its text"])
@pytest.mark.parametrize("road", ROADS)
def test_an_error_of_close_after_the_whole_body_is_the_one_raised(gd, cleaning_service, failing_close, road, charset):
    cleaning_service.reply(reply(rows([1, 2.5], [3, 4])).encode(charset),
                           content_type="application/json; charset=" + charset)
    # Only what is asked of the error is kept: its traceback would keep the
    # response, and the server's connection, open past the test.
    try:
        ROADS[road][0](gd)
    except Exception as error:
        raised = type(error), error.args, error.__context__
    assert raised == (OSError, ("close failed",), None)


def in_an_interpreter_of_its_own(tmp_path, clean_ip, script):
    """`script` started in a new interpreter that imports the module under
    test, the cleaning service at `clean_ip`, requests' time-out a minute."""
    env = installation(tmp_path, """
        _SQL_IP = "db:1433"
        _SQL_PWD = "pw"
        _VUMO_IP = "127.0.0.1"
        _CLEAN_IP = %r
        _HTTP_TIMEOUT = 60
    """ % clean_ip)
    # One thread for numpy's arithmetic, which would start several.
    env["OPENBLAS_NUM_THREADS"] = "1"
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], env=env, cwd=str(tmp_path),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)


def threads_of(process):
    return len(os.listdir("/proc/%d/task" % process.pid))


def fetch_then_interrupt(child):
    """Lets the child, once imported, start its fetch, waits until it has a
    thread more (the body is being read) and sends it SIGINT."""
    assert child.stdout.readline() == "imported\n"
    before = threads_of(child)
    child.stdin.write("go\n")
    child.stdin.flush()
    deadline = time.monotonic() + 60
    while threads_of(child) == before and time.monotonic() < deadline:
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts a process's threads in /proc")
def test_ctrl_c_ends_a_fetch_whose_body_has_stalled(tmp_path):
    """The reply stops halfway, with no time-out near, while the reader's
    thread waits for the rest: Ctrl-C alone ends the call, as
    KeyboardInterrupt in the caller, and the process then ends. The child
    installs Python's own SIGINT handler: started from a shell's background
    job, it would inherit SIGINT ignored and Python would leave it so."""
    def half_then_wait(connection):
        body = large()
        connection.sendall(headers(len(body)) + body[: len(body) // 2])
        connection.recv(1)

    server = serving(half_then_wait)
    child = in_an_interpreter_of_its_own(tmp_path, "%s:%d" % (server.host, server.port), """
        import signal
        import sys
        import get_data
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("imported", flush=True)
        sys.stdin.readline()
        try:
            get_data.get_clean_data_from_vumo("i", "s", "c", 1)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    try:
        fetch_then_interrupt(child)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        server.close()
    assert (out, child.returncode) == ("interrupted\n", 0), err


def in_one_byte_chunks(body):
    return headers(None, b"Transfer-Encoding: chunked\r\n") + b"".join(
        b"1\r\n%s\r\n" % body[n:n + 1] for n in range(len(body))) + b"0\r\n\r\n"


def under_its_length(body):
    return headers(len(body)) + body


# Replies of samples written with an exponent, which the sample text cannot
# write back and the tight loop leaves to the step-by-step path, one by one.
# The plain route takes a second or two for each; a cost that grew with what
# came before would take many minutes, past the generous limit.
# - In one-byte chunks every piece is kept for json: a million pieces, each
#   as cheap as in a body of large ones.
# - In one long row under its length, where the CPUs allow a long run to be
#   read in two halves at once: a split whose first half stops short at such
#   a sample is not tried again before its middle, else every sample would
#   scan half of the rest of the row.
@pytest.mark.long
@pytest.mark.parametrize("samples, framing", [(150000, in_one_byte_chunks), (2000000, under_its_length)],
                         ids=["in one-byte chunks", "one long row under its length"])
def test_a_reply_of_samples_the_loop_leaves_to_the_step_path_ends_as_the_plain_route_does(tmp_path, samples, framing):
    wire = framing(reply("[[%s1e-05]]" % ("1e-05, " * samples)).encode())
    server = RawServer(lambda connection: connection.sendall(wire))
    address = "%s:%d" % (server.host, server.port)
    child = in_an_interpreter_of_its_own(tmp_path, address, """
        import json
        import numpy as np
        import requests
        import get_data
        module = get_data.get_clean_data_from_vumo("i", "s", "c", 1)
        plain = np.array(list(json.loads(requests.get("http://%s/").text)["ClearData"])).T
        print((module.dtype, module.shape, module.tobytes()) == (plain.dtype, plain.shape, plain.tobytes()))
    """ % address)
    try:
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
        server.close()
    assert (out, child.returncode) == ("True\n", 0), err


def pending_signals(process):
    """The signals sent to the whole process that wait for a thread to take them."""
    with open("/proc/%d/status" % process.pid) as status:
        for line in status:
            if line.startswith("ShdPnd:"):
                return int(line.split()[1], 16)
    return 0


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's threads and signals in /proc")
def test_a_signal_blocked_around_a_fetch_waits_until_the_fetch_is_done(tmp_path):
    """A script that blocks SIGINT around a fetch takes it after the fetch,
    in its own handler: no thread of the module's takes it meanwhile."""
    go_on = threading.Event()

    def half_then_the_rest(connection):
        body = large()
        connection.sendall(headers(len(body)) + body[: len(body) // 2])
        go_on.wait(60)
        connection.sendall(body[len(body) // 2:])

    server = serving(half_then_the_rest)
    child = in_an_interpreter_of_its_own(tmp_path, "%s:%d" % (server.host, server.port), """
        import signal
        import sys
        import get_data
        events = []
        signal.signal(signal.SIGINT, lambda number, frame: events.append("SIGINT"))
        print("imported", flush=True)
        sys.stdin.readline()
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        shape = get_data.get_clean_data_from_vumo("i", "s", "c", 1).shape
        events.append("fetched %s" % (shape,))
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        for _ in range(1000):
            pass
        print(events)
    """)
    try:
        # Half of the body sent.
        fetch_then_interrupt(child)
        # Where every thread blocks it, the signal waits for the process.
        deadline = time.monotonic() + 10
        while not pending_signals(child) & 1 << (signal.SIGINT - 1) and time.monotonic() < deadline:
            time.sleep(0.01)
        go_on.set()
        out, err = child.communicate(timeout=60)
    finally:
        go_on.set()
        child.kill()
        server.close()
    assert (out, child.returncode) == ("['fetched (20000, 30)', 'SIGINT']\n", 0), err


@pytest.mark.long
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's size in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve far more address space")
def test_samples_that_find_no_memory_raise_memory_error(tmp_path, cleaning_service):
    """Where the address space cannot hold the samples' buffer, the thread
    that reads them fails with MemoryError, and so does the call. The buffer
    is larger than a thread's heap of malloc, so it needs address space of
    its own."""
    samples = 10000000
    cleaning_service.reply(reply(rows([1, 2.5], [3, 4])))
    cleaning_service.reply(reply("[[%s1]]" % ("1, " * (samples - 1))))
    child = in_an_interpreter_of_its_own(tmp_path, cleaning_service.address, """
        import resource
        import get_data
        # A call first, so that the reading thread's stack and memory are
        # there to be used again, then room for a few MiB more.
        get_data.get_clean_data_from_vumo("i", "s", "c", 1)
        with open("/proc/self/status") as status:
            size = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            get_data.get_clean_data_from_vumo("i", "s", "c", 1)
        except BaseException as error:
            print(type(error).__name__, error)
        else:
            print("returned")
    """)
    out, err = child.communicate(timeout=120)
    assert (out, child.returncode) == ("MemoryError \n", 0), err


def under_a_limit(tmp_path, cleaning_service, body, framing, route, room,
                  content_type="application/json; charset=utf-8"):
    """What `route` ("plain", "module", or "module's text", where a script's
    own requests.get makes the module read the text) gives for `body` in a
    fresh interpreter whose address space is limited to `room` bytes more
    than it takes after one call of the route on a small reply."""
    cleaning_service.reply(reply(rows([1, 2.5])))
    cleaning_service.reply(body, framing=framing, content_type=content_type)
    child = in_an_interpreter_of_its_own(tmp_path, cleaning_service.address, """
        import json
        import resource
        import numpy as np
        import requests
        import get_data
        route = %r
        if route == "module's text":
            own_get = requests.get
            requests.get = lambda url, **keywords: own_get(url, **keywords)

        def call():
            if route == "plain":
                return np.array(list(json.loads(requests.get("http://%s/").text)["ClearData"])).T
            return get_data.get_clean_data_from_vumo("i", "s", "c", 1)

        call()
        with open("/proc/self/status") as status:
            size = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (size + %d, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            print(call().shape)
        except BaseException as error:
            print(type(error).__name__)
    """ % (route, cleaning_service.address, room))
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    return out.strip()


MEMBER = 40 << 20


# The rows beside a long member: their ClearData and the array's shape.
ROWS_BESIDE_A_MEMBER = {
    "rows inside one piece": ("[%s[1,2]]" % ("[1,2]," * 4999), "(2, 5000)"),
    "rows across pieces of a text": ("[%s[1,2]]" % ("[1,2]," * 199999), "(2, 200000)"),
    # Samples of two bytes each, whose rows run past the first piece of a
    # stream: their "]]" is not in sight when the buffer is sized.
    "two dense rows past the first piece": ("[[%s1],[%s1]]" % ("1," * 599999, "1," * 599999), "(600000, 2)"),
}


@pytest.mark.long
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's size in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve far more address space")
@pytest.mark.parametrize("framing", [{}, SERVED_FRAMINGS["chunked"], {"codings": ["gzip"]}, {"codings": ["deflate"]}],
                         ids=["Content-Length", "chunked", "gzip", "deflate"])
@pytest.mark.parametrize("position", ["before", "after"])
@pytest.mark.parametrize("route", ["module", "module's text"])
@pytest.mark.parametrize("rows", list(ROWS_BESIDE_A_MEMBER))
def test_a_long_member_beside_the_rows_takes_no_more_memory_than_the_plain_route(tmp_path, cleaning_service, framing,
                                                                                 position, route, rows):
    """Rows of short samples and a text member of 40 MiB: the samples'
    buffer is sized for the samples the rows can hold, not for the member's
    bytes too, and what was reserved and not used goes back before the
    member is read. Where the plain route fits, so does the module."""
    note = '"Note": "%s"' % ("x" * MEMBER)
    clear_data, shape = ROWS_BESIDE_A_MEMBER[rows]
    body = reply(clear_data, **{position: note + ", " if position == "before" else ", " + note}).encode()
    # The least room, in steps of half the member, where the plain route
    # fits: some three times the member, more on some interpreters.
    for room in (3 * MEMBER, 7 * MEMBER // 2, 4 * MEMBER, 9 * MEMBER // 2, 5 * MEMBER):
        if under_a_limit(tmp_path, cleaning_service, body, framing, "plain", room) == shape:
            break
    else:
        pytest.fail("the plain route does not fit in five times the member")
    assert under_a_limit(tmp_path, cleaning_service, body, framing, route, room) == shape


@pytest.mark.long
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's size in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve far more address space")
def test_the_room_reserved_for_rows_that_end_before_a_long_member_goes_back_before_the_member_is_read(tmp_path,
                                                                                                    cleaning_service):
    """Under a Content-Length, rows that run past the first piece are sized
    as if the rest of the body were samples like theirs, an 80 MiB member
    after them too: some four-fifths of the member here. That room goes back
    at the rows' end, so the member after the rows fits where the same
    member before them fits; kept, it would stand beside the member's bytes,
    which are kept until the body's end."""
    items = 200000
    clear_data = "[%s[1234.5678,2345.6789]]" % ("[1234.5678,2345.6789]," * (items - 1))
    member = 2 * MEMBER
    note = '"Note": "%s"' % ("x" * member)
    before = reply(clear_data, before=note + ", ").encode()
    after = reply(clear_data, after=", " + note).encode()
    shape = "(2, %d)" % items
    # The least room, in steps of a quarter of the member, where the member
    # before the rows fits: some 1.1 times the member; kept, the room
    # reserved for the rows would take some 1.75 times.
    for room in (member, 5 * member // 4, 3 * member // 2, 7 * member // 4, 2 * member):
        if under_a_limit(tmp_path, cleaning_service, before, {}, "module", room) == shape:
            break
    else:
        pytest.fail("the member before the rows does not fit in twice its size")
    assert under_a_limit(tmp_path, cleaning_service, after, {}, "module", room + member // 4) == shape


@pytest.mark.long
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's size in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve far more address space")
def test_a_content_length_beside_chunked_framing_is_not_believed(tmp_path, cleaning_service):
    """A chunked reply of a megabyte whose headers also claim 900 MB: the
    chunks' own end is the body's, as requests reads it, and the samples'
    buffer is not sized for the claim."""
    items = 200000
    body = reply("[%s[1,2]]" % ("[1,2]," * (items - 1))).encode()
    claim = "application/json; charset=utf-8\r\nContent-Length: 900000000"
    for route in ("plain", "module"):
        assert under_a_limit(tmp_path, cleaning_service, body, {"chunks": [65536]}, route, 64 << 20,
                             content_type=claim) == "(2, %d)" % items, route


@pytest.mark.long
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's size in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve far more address space")
@pytest.mark.parametrize("route", ["module", "module's text"])
def test_memory_running_out_inside_the_reader_raises_memory_error(tmp_path, cleaning_service, route):
    """A member's name of 100 MiB, which the reader holds to compare names,
    where the address space has no room for it: the call raises MemoryError,
    on the reader's own thread or on the caller's, and the interpreter goes
    on."""
    body = reply(rows([1, 2]), before='"%s": 1, ' % ("k" * (100 << 20))).encode()
    assert under_a_limit(tmp_path, cleaning_service, body, {}, route, 260 << 20) == "MemoryError"


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads a process's size in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve far more address space")
def test_a_reader_thread_that_cannot_start_raises_as_threading_does(tmp_path, cleaning_service):
    """Where the address space has no room for a thread's stack, the call
    raises what threading raises then, and the interpreter goes on."""
    for _ in range(3):
        cleaning_service.reply(reply(rows([1, 2.5])))
    child = in_an_interpreter_of_its_own(tmp_path, cleaning_service.address, """
        import json
        import resource
        import threading
        import numpy as np
        import requests
        import get_data
        # The plain route once, so that nothing but the thread is new; no
        # thread of the module's yet, whose stack would be kept for the next.
        np.array(list(json.loads(requests.get("http://%s/").text)["ClearData"])).T
        with open("/proc/self/status") as status:
            size = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        for start in (lambda: threading.Thread(target=len, args=("",)).start(),
                      lambda: get_data.get_clean_data_from_vumo("i", "s", "c", 1)):
            try:
                start()
            except BaseException as error:
                print(type(error).__name__, error.args)
            else:
                print("started")
    """ % cleaning_service.address)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    threading_said, module_said = out.splitlines()
    assert threading_said.startswith("RuntimeError")
    assert module_said == threading_said


@functools.lru_cache(maxsize=None)
def sizeable_rows(seed):
    """25 rows of 200,000 samples written with four decimals, ten bytes each
    with their separator, as a historian sends months of them."""
    rng = random.Random(seed)
    pool = ["%.4f" % rng.uniform(100, 999) for _ in range(4096)]
    return "[%s]" % ", ".join("[%s]" % ", ".join(rng.choices(pool, k=200000)) for _ in range(25))


@functools.lru_cache(maxsize=None)
def sizeable():
    """A body of those 5 million samples."""
    return reply(sizeable_rows(5)).encode()


def peak_memory_growth(tmp_path, cleaning_service, body, framing, setup=""):
    """How far one call of the module for `body` raises the resident memory
    of a fresh interpreter at its peak, from where a call on a small reply
    left it; `setup` runs first (a script's own requests.get, say). Linux
    keeps a process's ru_maxrss across exec, so its own peak is read."""
    cleaning_service.reply(reply(rows([1, 2.5])))
    cleaning_service.reply(body, framing=framing)
    child = in_an_interpreter_of_its_own(tmp_path, cleaning_service.address, """
        import requests
        import get_data
        %s

        def status(field):
            with open("/proc/self/status") as lines:
                return [int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":")][0]

        get_data.get_clean_data_from_vumo("i", "s", "c", 1)
        # The peak set back to what is resident now (Linux 4.0 on).
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before = status("VmRSS")
        shape = get_data.get_clean_data_from_vumo("i", "s", "c", 1).shape
        print(shape, status("VmHWM") - before)
    """ % setup)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    shape, growth = out.rsplit(" ", 1)
    assert shape == "(200000, 25)"
    return int(growth)


ARRAY = 200000 * 25 * 8


@pytest.mark.long
@pytest.mark.skipif(sys.platform != "linux", reason="a peak of resident memory in kilobytes, as Linux tells it")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers keep freed memory")
@pytest.mark.parametrize("framing", [
    {}, {"chunks": [65536]}, {"codings": ["gzip"]}, {"codings": ["deflate"], "chunks": [65536]},
], ids=["Content-Length", "chunked", "gzip", "deflate over chunked"])
def test_a_large_reply_grows_its_buffer_without_copies_or_excess(tmp_path, cleaning_service, framing):
    """However the length is told, the samples' buffer grows by large steps
    and in place: the peak is the array, a growth's spare room, the format
    bytes and what is on its way (1.2 to 1.4 times the array here), never
    it. A body the module inflates itself also keeps its bytes as sent
    until the stream's end is checked, for urllib3 to read again if it is
    not plainly good."""
    body = sizeable()
    as_sent = len(zlib.compress(body, 6)) if framing.get("codings") else 0
    growth = peak_memory_growth(tmp_path, cleaning_service, body, framing)
    assert growth < 1.8 * ARRAY + as_sent, (growth - as_sent) / ARRAY


@functools.lru_cache(maxsize=None)
def after_a_long_member():
    """Those samples after a member as long as they are."""
    return reply(sizeable_rows(5), before='"RawData": %s, ' % sizeable_rows(6)).encode()


# Bodies the module inflates itself, under a Content-Length, and the bound of
# their peak, in arrays, beyond their bytes as sent, which are kept for
# urllib3 to decode again where the stream is not plainly good:
# - the rows alone: no sample text is written (the bytes as sent serve for
#   json), and an inflated piece goes once the reader has left it: 1.15
#   times the array; 1.3 with the sample text and 4 MiB of pieces kept;
# - the rows after a member as long as they are: by the rows' start more
#   than half the body has come, and its decoded length, judged from the
#   compressed length declared scaled by what the bytes used so far gave,
#   sizes the rows once (1.1 times the array); judged the other way round,
#   the body would seem to end where it has come, and the buffer would grow
#   a sixteenth at a time, to some twice the array.
INFLATED_PEAKS = {"the rows alone": (sizeable, 1.22), "the rows after a long member": (after_a_long_member, 1.5)}


@pytest.mark.long
@pytest.mark.skipif(sys.platform != "linux", reason="a peak of resident memory in kilobytes, as Linux tells it")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers keep freed memory")
@pytest.mark.parametrize("coding", ["gzip", "deflate"])
@pytest.mark.parametrize("body", INFLATED_PEAKS)
def test_a_body_inflated_by_the_module_peaks_at_its_array_and_its_bytes_as_sent(tmp_path, cleaning_service, body,
                                                                                 coding):
    made, bound = INFLATED_PEAKS[body]
    body = made()
    as_sent = len(zlib.compress(body, 6))
    growth = peak_memory_growth(tmp_path, cleaning_service, body, {"codings": [coding]})
    assert growth < bound * ARRAY + as_sent, (growth - as_sent) / ARRAY


@pytest.mark.long
@pytest.mark.skipif(sys.platform != "linux", reason="a peak of resident memory in kilobytes, as Linux tells it")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers keep freed memory")
def test_a_reply_through_a_scripts_own_requests_get_lets_the_response_go_before_its_text_is_read(tmp_path,
                                                                                                 cleaning_service):
    """Python code holds the text alone once json.loads has it: the
    response and its bytes go before the samples are read, so that the
    body's bytes, its text and the array never stand together (2.5 times
    the array here; 3.5 with the response kept)."""
    setup = "own_get = requests.get\n        requests.get = lambda url, **keywords: own_get(url, **keywords)"
    growth = peak_memory_growth(tmp_path, cleaning_service, sizeable(), {}, setup)
    assert growth < 3 * ARRAY, growth / ARRAY


SAMPLES = 6000


@pytest.mark.long
def test_sixteen_threads_read_large_replies_at_once(gd, cleaning_service):
    """Each thread's reply is its own: the reader runs without the lock in
    all of them at once, and every array equals what the exact steps give."""
    bodies = [reply(rows(*[[t * 1000 + i + j / 8 for j in range(SAMPLES)] for i in range(20)])) for t in range(16)]
    by_thread = {}
    start = threading.Barrier(16)

    def fetch(t):
        start.wait()
        by_thread[t] = gd.get_clean_data_from_vumo("i%d" % t, "s", "c", 1)

    for body in bodies:
        cleaning_service.reply(body)
    # Which thread gets which reply is the server's choice; each result must
    # be one of the replies, and every reply must come back once.
    threads = [threading.Thread(target=fetch, args=(t,)) for t in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    arrays = [np.array(json.loads(body)["ClearData"]).T for body in bodies]
    expected = {float(array[0, 0]): array for array in arrays}
    seen = set()
    for t in range(16):
        result = by_thread[t]
        key = float(result[0, 0])
        assert read_directly(result)
        np.testing.assert_array_equal(result, expected[key])
        assert result.dtype == expected[key].dtype
        seen.add(key)
    assert len(seen) == 16


ROW = 24000


def plain_rows(seed, items, samples, odd=""):
    """Rows as a historian writes them (four decimals at most, integers now
    and then), with `odd` put in the middle of the third row, in place of as
    many samples as it holds. The values are drawn from a few thousand such
    texts, which is variety enough and many times quicker than writing each
    one anew."""
    rng = random.Random(seed)
    pool = [rng.choice([repr(round(rng.uniform(-900, 900), rng.randint(1, 4))), str(rng.randint(-50, 50)),
                        "%.4f" % rng.uniform(0, 1), "0.0", "-0.0", "1.50"]) for _ in range(4096)]
    body = []
    for i in range(items):
        values = rng.choices(pool, k=samples)
        if i == 2 and odd:
            middle = samples // 2
            values[middle:middle + 1 + odd.count(",")] = [odd]
        body.append("[" + ", ".join(values) + "]")
    return "[" + ", ".join(body) + "]"


# Among them: a literal that its double printed with as many places does not
# give back, and a separator unlike the others in the midst of a row, after a
# sample like the others or after a long integer.
ODD = ["", "-0", "1e5", "123456789012345678", "1.0000000000000002", " 7", "9007199254740993", "70329669.63383683",
       "7,8", "123456789,7"]


@pytest.mark.parametrize("odd", ODD)
@pytest.mark.parametrize("end", [" x", ", \"n\": NaN", ""])
@pytest.mark.parametrize("pieces", [None, 4093])
def test_a_long_reply_left_to_json_at_its_end_is_the_body_received(gd, cleaning_service, monkeypatch, odd, end,
                                                                   pieces):
    """The samples' bytes are not kept but written back from the samples;
    where the reply turns out to be json's, it gets the body exactly."""
    body = '{"ClearData": %s%s}' % (plain_rows(len(odd) + len(end), 8, ROW, odd), end)

    def with_document(call):
        try:
            result = call()
        except CleanError as error:
            context = error.__context__
            return "raised", type(context), context.args, context.doc == body
        return "returned", described(result)

    cleaning_service.reply(body)
    text = requests.get("http://%s/" % cleaning_service.address).text
    expected = with_document(lambda: ROADS["query"][1](text))
    if pieces:
        split_pieces(monkeypatch, lambda n: pieces)
    cleaning_service.reply(body)
    assert with_document(lambda: ROADS["query"][0](gd)) == expected


@pytest.fixture
def default_int_of_32_bits(monkeypatch):
    """numpy answers, for the dtype of int, a 4-byte integer, as numpy before
    2 does on 64-bit Windows, where long is 4 bytes."""
    core = sys.modules.get("numpy._core.multiarray") or sys.modules["numpy.core.multiarray"]
    dtype = core.dtype

    def platform_dtype(kind, *args, **keywords):
        return dtype(np.int32) if kind is int else dtype(kind, *args, **keywords)

    monkeypatch.setattr(core, "dtype", platform_dtype)


# Samples, and the dtype np.array gives them where its default integer has 4
# bytes: int32 while every one fits, else int64.
NARROWED = [
    ([[1, -2, 2147483647, -2147483648, 5, 6]], "int32"),
    ([[1, 2, 3, 2147483648, 5, 6]], "int64"),
    ([[1, 2, 3, 3000000000, 5, 6]], "int64"),
    ([[7, 8, 9, 10, 11, 4294967295]], "int64"),
    ([[-2147483649, 1, 2, 3, 4, 5]], "int64"),
    ([[1, 2, 3], [4, 5, 6], [7, 8, -3000000000]], "int64"),
    ([[1, 3000000000, 0.5, 4]], "float64"),
]


@pytest.mark.versions
@pytest.mark.parametrize("streamed", [True, False], ids=["streamed", "text"])
@pytest.mark.parametrize("samples, kind", NARROWED, ids=[repr(case[0]) for case in NARROWED])
@pytest.mark.parametrize("road", ROADS)
def test_integers_narrowed_to_a_default_of_four_bytes_keep_their_values(gd, cleaning_service, default_int_of_32_bits,
                                                                        road, samples, kind, streamed):
    body = reply(rows(*samples))
    if streamed:
        cleaning_service.reply(body)
    else:
        text_road(gd, body)
    result = ROADS[road][0](gd)
    array = result[0] if road == "info" else result
    assert array.tolist() == np.array(samples).T.tolist()
    assert array.dtype == np.dtype(kind)
    # Read into the module's own buffer exactly where that needs no wider type.
    assert read_directly(array) == (kind != "int64")


def test_a_first_row_left_open_for_json_is_written_back_whole(tmp_path, cleaning_service):
    """A reply the reader leaves to json.loads before its first row ends:
    the samples read so far are written back without any row width."""
    bodies = [reply("[[1, 2, NaN, 4]]"), reply("[[1.5, 2.5, 3.5, Infinity], [1, 2, 3, 4]]"),
              reply("[[1, 2, 3, -Infinity, 5]]"), reply("[[0.25, 7, NaN]]")]
    for body in bodies:
        cleaning_service.reply(body)
        cleaning_service.reply(body)
    child = in_an_interpreter_of_its_own(tmp_path, cleaning_service.address, """
        import json
        import numpy as np
        import requests
        import get_data
        for _ in range(%d):
            module = get_data.get_clean_data_from_vumo("i", "s", "c", 1)
            text = requests.get("http://%s/").text
            plain = np.array(list(json.loads(text)["ClearData"])).T
            print((module.dtype, module.shape, module.tobytes()) == (plain.dtype, plain.shape, plain.tobytes()))
    """ % (len(bodies), cleaning_service.address))
    out, err = child.communicate(timeout=120)
    assert (out, child.returncode) == ("True\n" * len(bodies), 0), err


def url_only(get):
    def get_from(url):
        return get(url)
    return get_from


@pytest.mark.versions
@pytest.mark.parametrize("wrap", [url_only, lambda get: functools.wraps(get)(url_only(get))],
                         ids=["a function of its own", "functools.wraps"])
@pytest.mark.parametrize("road", ROADS)
def test_a_scripts_own_requests_get_is_called_as_the_script_calls_it(gd, cleaning_service, monkeypatch, road, wrap):
    """A wrapper in requests' place takes the URL alone: no keyword of the
    streamed reading reaches it."""
    body = reply(rows([1, 2.5], [3, 4]))
    expected = python_outcome(cleaning_service, road, body)
    monkeypatch.setattr(requests, "get", wrap(requests.get))
    assert module_outcome(gd, cleaning_service, road, body) == expected
