"""Servers on loopback addresses of their own, for the stand-ins, the tests
and the demo.

Each server binds a random 127.x.y.z, so that many of them, in one process
or in parallel test processes, can share a fixed port such as the vumo
server's 9000. The address is drawn from the system's randomness, not from
the `random` module, whose state a test (hypothesis seeds it) may have set
to the same value in two processes at once.
"""

import errno
import http.server
import random
import socketserver

__all__ = ["random_loopback_host", "bind_loopback", "LoopbackHTTPServer"]

_RANDOM = random.SystemRandom()


def random_loopback_host():
    """A random 127.x.y.z address."""
    return "127.%d.%d.%d" % (_RANDOM.randint(1, 254), _RANDOM.randint(0, 255), _RANDOM.randint(2, 254))


def bind_loopback(bind, host=None, attempts=50):
    """`bind(host)` on `host`, or on random loopback addresses until one is
    free; returns what `bind` returns. `bind` raises OSError when the
    address is taken."""
    if host is not None:
        return bind(host)
    for attempt in range(attempts):
        try:
            return bind(random_loopback_host())
        except OSError as error:
            if attempt + 1 == attempts or error.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise


class LoopbackHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """http.server's threading server (ThreadingHTTPServer from 3.7 on),
    without the reverse name lookup of its address at bind time: on a
    machine whose resolver is slow to answer for 127.x.y.z, that lookup
    alone took seconds when many servers started at once."""

    daemon_threads = True

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = host
        self.server_port = port
