"""Replies from bytes, read as requests reads a connection: http.client parses
the status line, headers and body out of an in-memory socket, and urllib3
wraps that response as it wraps one read from a socket. The module then reads
the body as it arrives from a connection, and whatever the headers claim (a
Content-Length longer or shorter than the body) acts on both routes alike.

    with bytes_on_the_wire(lambda request: head + body):
        requests.get("http://anywhere.invalid/")
"""

import contextlib
import http.client
import io

import requests
import urllib3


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
