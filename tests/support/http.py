"""A loopback HTTP server that records exactly what crossed the wire."""

import http.server
import socket
import threading

import urllib3

from standins.loopback import LoopbackHTTPServer, bind_loopback, random_loopback_host
from tests.support.wire import framed

__all__ = ["random_loopback_host", "Reply", "RecordingServer", "LENGTH_CHECKED", "accepted", "read_request_head"]


def accepted(listener):
    """The connections a listening socket accepts, until it is closed."""
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        yield connection


def read_request_head(connection):
    """Reads a request up to the end of its head; False where the client
    closed the connection before that."""
    request = b""
    while b"\r\n\r\n" not in request:
        received = connection.recv(65536)
        if not received:
            return False
        request += received
    return True


class Reply:
    """A reply's body, status and Content-Type; `framing` (the keywords of
    tests.support.wire.framed: codings, chunks, length) sends it packed,
    chunked or without a length."""

    def __init__(self, body=b"", status=200, content_type="application/json; charset=utf-8", framing=None):
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.status = status
        self.content_type = content_type
        self.framing = framing


class RecordingServer:
    """Answers every GET with the next queued reply (or the default one) and
    records the raw request target and headers of every request."""

    def __init__(self, host=None, port=0):
        self.targets = []
        self.headers = []
        self.replies = []
        self.default = Reply("{}")
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with server._lock:
                    server.targets.append(self.path)
                    server.headers.append(dict(self.headers))
                    reply = server.replies.pop(0) if server.replies else server.default
                    if callable(reply):
                        reply = reply(self.path)
                if reply.framing is not None:
                    self.close_connection = reply.framing.get("length") is False
                    self.wfile.write(framed(reply.body, content_type=reply.content_type, status=reply.status,
                                            **reply.framing))
                    return
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            def log_message(self, *args):
                pass

        self._server = bind_loopback(lambda address: LoopbackHTTPServer((address, port), Handler), host)
        self.host = self._server.server_address[0]
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def reply(self, body, status=200, content_type="application/json; charset=utf-8", framing=None):
        """Queue one reply."""
        self.replies.append(Reply(body, status, content_type, framing))

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        """Stops serving at once. serve_forever looks for the request to
        stop only when its wait for a connection ends, which its poll
        interval bounds: a connection made here ends that wait, so that a
        test does not sit out the rest of the interval (the suite stops
        hundreds of these servers)."""
        stopping = threading.Thread(target=self._server.shutdown)
        stopping.start()
        while stopping.is_alive():
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
            except OSError:
                pass
            stopping.join(0.005)
        self._server.server_close()


# urllib3 before 2 (the one for CPython 3.6) hands over a body cut short of
# its Content-Length as if it were whole, which then fails to decode.
LENGTH_CHECKED = int(urllib3.__version__.split(".")[0]) >= 2
