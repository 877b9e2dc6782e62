"""Replies from bytes, read as requests reads a connection: http.client parses
the status line, headers and body out of an in-memory socket, and urllib3
wraps that response as it wraps one read from a socket. The module then reads
the body as it arrives from a connection, and whatever the headers claim (a
Content-Length longer or shorter than the body) acts on both routes alike.

    with bytes_on_the_wire(lambda request: head + body):
        requests.get("http://anywhere.invalid/")

`framed` writes the bytes of a reply in any framing a server sends: a
Content-Length, none (the end of the body is the end of the connection),
chunked, and the body compressed by one or more content codings.
"""

import contextlib
import gzip
import http.client
import io
import zlib

import requests
import urllib3


def _gzip(data):
    """gzip's packing with the time in its header set to 0, so that the same
    body packs to the same bytes at any moment: under a second coding, or a
    length drawn from them, the current time would change what hypothesis
    draws from one run of a test case to the next."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as packer:
        packer.write(data)
    return out.getvalue()


def _raw_deflate(data):
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def _optional_coders():
    """The codings that need a package of their own, where it is installed."""
    found = {}
    try:
        import brotli
    except ImportError:
        pass
    else:
        # Quality 5 rather than brotli's 11, which takes seconds over a
        # body of a few MiB: the stream is one urllib3 decodes alike.
        found["br"] = ("br", lambda data: brotli.compress(data, quality=5))
    for name in ("compression.zstd", "backports.zstd", "zstandard"):
        try:
            zstd = __import__(name, fromlist=["compress"])
        except ImportError:
            continue
        found["zstd"] = ("zstd", zstd.compress)
        break
    return found


# A coding's name, the token its Content-Encoding header gives, and how the
# body is packed. "raw deflate" is what some servers send as deflate: the
# stream without zlib's header and checksum.
CODERS = dict({
    "gzip": ("gzip", _gzip),
    "deflate": ("deflate", zlib.compress),
    "raw deflate": ("deflate", _raw_deflate),
}, **_optional_coders())
# The codings urllib3 decodes here, as it tells servers in requests'
# default Accept-Encoding.
DECODED = {token.strip() for token in urllib3.util.request.ACCEPT_ENCODING.split(",")}


def decodable(coding):
    return coding in CODERS and CODERS[coding][0] in DECODED


def encoded(body, codings=()):
    """The body packed by each coding in turn, and the Content-Encoding that says so."""
    for coding in codings:
        body = CODERS[coding][1](body)
    return body, ", ".join(CODERS[coding][0] for coding in codings)


def chunked(data, sizes, extension=b"", trailers=b""):
    """`data` in chunks of the sizes given, taken in turn, then the last
    chunk and `trailers` (header lines, each ending in CRLF)."""
    out = []
    n, turn = 0, 0
    while n < len(data):
        piece = data[n:n + sizes[turn % len(sizes)]]
        turn += 1
        out.append(b"%x%s\r\n%s\r\n" % (len(piece), extension, piece))
        n += len(piece)
    out.append(b"0\r\n" + trailers + b"\r\n")
    return b"".join(out)


def framed(body, codings=(), chunks=None, length=None, content_type="application/json; charset=utf-8", status=200,
           extension=b"", trailers=b"", named=None):
    """The bytes of one reply: the body packed by `codings`, then sent in
    chunks of the sizes `chunks` gives (a list, taken in turn), or under a
    Content-Length (`length` the one to claim, None the data's own, False
    none at all: the body ends where the connection does). `named` is a
    Content-Encoding to claim for a body sent as it is given."""
    data, coding = encoded(body, codings)
    coding = named or coding
    head = ["HTTP/1.1 %d %s" % (status, http.client.responses.get(status, "X")), "Content-Type: %s" % content_type]
    if content_type is None:
        head.pop()
    if coding:
        head.append("Content-Encoding: " + coding)
    if chunks is not None:
        head.append("Transfer-Encoding: chunked")
        data = chunked(data, chunks, extension, trailers)
    elif length is not False:
        head.append("Content-Length: %d" % (len(data) if length is None else length))
    else:
        head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + data


class _Socket:
    def __init__(self, data):
        self._data = data

    def makefile(self, *args, **kwargs):
        return io.BytesIO(self._data)


def wire(body, content_type="application/json; charset=utf-8", length=None, status=200):
    """The bytes of one reply; `length` is the Content-Length to claim (the
    body's own when None)."""
    head = "HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
        status, content_type, len(body) if length is None else length)
    return head.encode("latin-1") + body


def response_from(adapter, request, data):
    original = http.client.HTTPResponse(_Socket(data), method=request.method)
    original.begin()
    options = {"preload_content": False, "decode_content": False}
    if hasattr(urllib3.HTTPResponse, "from_httplib"):  # urllib3 before 2
        raw = urllib3.HTTPResponse.from_httplib(original, **options)
    else:
        headers = urllib3.HTTPHeaderDict()
        for name, value in original.getheaders():
            headers.add(name, value)
        raw = urllib3.HTTPResponse(body=original, headers=headers, status=original.status, version=original.version,
                                   reason=original.reason, original_response=original,
                                   request_method=request.method, request_url=request.url, **options)
    return adapter.build_response(request, raw)


@contextlib.contextmanager
def bytes_on_the_wire(answer):
    """Every request of requests' own transport is answered with the bytes
    `answer(request)` gives."""
    adapter = requests.adapters.HTTPAdapter
    original = adapter.send

    def send(self, request, **kwargs):
        return response_from(self, request, answer(request))

    adapter.send = send
    try:
        yield
    finally:
        adapter.send = original
