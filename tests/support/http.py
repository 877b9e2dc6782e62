"""A loopback HTTP server that records exactly what crossed the wire."""

import http.server
import random
import socket
import socketserver
import threading

import urllib3


def random_loopback_host():
    """A random 127.x.y.z address, so that servers on fixed ports never clash."""
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 254), random.randint(2, 254))


class Reply:
    def __init__(self, body=b"", status=200, content_type="application/json; charset=utf-8"):
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.status = status
        self.content_type = content_type


class RecordingServer:
    """Answers every GET with the next queued reply (or the default one) and
    records the raw request target and headers of every request."""

    def __init__(self, host=None, port=0):
        self.host = host or random_loopback_host()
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
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            def log_message(self, *args):
                pass

        # http.server.ThreadingHTTPServer is these two, from Python 3.7 on.
        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            address_family = socket.AF_INET

        self._server = Server((self.host, port), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def reply(self, body, status=200, content_type="application/json; charset=utf-8"):
        """Queue one reply."""
        self.replies.append(Reply(body, status, content_type))

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


# urllib3 before 2 (the one for CPython 3.6) hands over a body cut short of
# its Content-Length as if it were whole, which then fails to decode.
LENGTH_CHECKED = int(urllib3.__version__.split(".")[0]) >= 2
