"""A script's daemon threads may still be inside a call, a large reply
half received, when its main thread ends. The interpreter then ends those
threads as they next ask for its lock; the script must still exit with
status 0 and print nothing, as it does when the same threads run the plain
Python steps."""

import functools
import gzip
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from standins.loopback import bind_loopback
from tests.support.http import accepted, read_request_head
from tests.support.installation import installation

# On every version of the matrix: finalisation, fork and thread states change from version to version.
pytestmark = pytest.mark.versions

# About 8 MB: with the body arriving over most of a second, as large a
# reply as the threads need to be inside it when the script ends, and small
# enough for many sanitized interpreters at once (by hand, 1_500_000 makes
# the 24 MB of a few months of samples).
SAMPLES = 500_000


@functools.lru_cache(maxsize=None)
def body(kind):
    """The reply each function reads, made once, by repeating one sample."""
    if kind == "cleaned":
        item = "[" + "1.25," * SAMPLES + "2.5]"
        return ('{"ClearData": [%s, %s], "BeforeCleanSamNum": 4, "AfterCleanSamNum": 3}' % (item, item)).encode()
    if kind == "history":
        return ("[" + '["2026-11-01 00:00:00", 1.25],' * (SAMPLES // 2) + '["2026-11-01 00:05:00", 2.5]]').encode()
    return ("[" + '{"ItemName": "A", "Value": 1.5},' * (SAMPLES // 2) + '{"ItemName": "A", "Value": 2.5}]').encode()


def pieces(data, count=120):
    size = len(data) // count + 1
    return [data[n:n + size] for n in range(0, len(data), size)]


def framed(data, framing):
    """The head of a reply and the pieces of its body, in the framing named."""
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    if framing == "gzip":
        data = gzip.compress(data, 1)
        head += b"Content-Encoding: gzip\r\n"
    if framing == "chunked":
        return head + b"Transfer-Encoding: chunked\r\n\r\n", [
            b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces(data)] + [b"0\r\n\r\n"]
    return head + b"Content-Length: %d\r\n\r\n" % len(data), pieces(data)


class SlowServer:
    """Answers every connection, each on a thread of its own, with a large
    reply whose body arrives over most of a second: a reader is always
    still receiving it a fraction of a second in."""

    def __init__(self, kind, framing, port):
        self.head, self.pieces = framed(body(kind), framing)

        def listen(host):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                listener.bind((host, port))
            except OSError:
                listener.close()
                raise
            listener.listen(32)
            return listener

        self.listener = bind_loopback(listen)
        self.host, self.port = self.listener.getsockname()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for connection in accepted(self.listener):
            threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    def answer(self, connection):
        with connection:
            try:
                if not read_request_head(connection):
                    return
                connection.sendall(self.head)
                for piece in self.pieces:
                    connection.sendall(piece)
                    time.sleep(0.006)
            except OSError:
                # The client ended mid-body, as it is meant to.
                pass

    def close(self):
        """Stops serving and joins the accepting thread: closing the
        listener alone leaves its accept() waiting for good."""
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(60)


CALLS = {
    "get_clean_data_from_vumo": ("cleaned", 0, 'get_data.get_clean_data_from_vumo("items", "times", "1==1", 300000)'),
    "clean_clean_data": ("cleaned", 0, "get_data.clean_clean_data({'Train_Data': {'time': 'a,b', 'points': 'A,B', "
                                       "'dead': '0,0', 'limit': '0,0', 'uplow': ';'}, 'conditon': 'A=1'})"),
    "get_history_value": ("history", 9000, 'get_data.get_history_value("A", "2026-11-01 00:00:00,'
                                           '2026-11-01 01:00:00", 300000)'),
    "get_now_data": ("now", 9000, 'get_data.get_now_data("A")'),
}

SCRIPT = """
import signal
import sys
import threading
import time

# Its own handler: the test's process may have been started with SIGINT
# ignored, which a child would inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
import get_data

def fetch():
    %s

for _ in range(int(sys.argv[1])):
    threading.Thread(target=fetch, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""

# One or three threads, ended from just after their request went out to
# most of the way through the body, each child a run of its own.
RUNS = [(threads, 0.05 + 0.45 * n / 9) for n, threads in enumerate([1, 3] * 5)]
# A run takes about a second; the limit is for one that hangs, and leaves
# room for a loaded machine and a sanitized build.
LIMIT = 180


def run_child(env, cwd, script, threads, delay):
    child = subprocess.Popen([sys.executable, "-c", script, str(threads), str(delay)], env=env, cwd=cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        out, err = child.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return threads, delay, "killed after %d s" % LIMIT, err
    return threads, delay, child.returncode, out + err


# The cleaned-data query in every framing, as each puts the threads' ends
# elsewhere in the module: in the reader on its thread (a length, chunked)
# or in the inflater on the fetching thread (gzip). clean_clean_data hands
# its reply to the same reader, and the history and live values read theirs
# as response.text, inside requests whatever the framing: one framing each.
ENDED_CALLS = [(function, framing) for function, framings in [
    ("get_clean_data_from_vumo", ["length", "chunked", "gzip"]), ("clean_clean_data", ["length"]),
    ("get_history_value", ["length"]), ("get_now_data", ["length"])] for framing in framings]


@pytest.mark.long
@pytest.mark.parametrize("function, framing", ENDED_CALLS, ids=["%s-%s" % case for case in ENDED_CALLS])
def test_threads_inside_a_call_when_the_interpreter_ends(tmp_path, function, framing):
    kind, port, call = CALLS[function]
    server = SlowServer(kind, framing, port)
    env = installation(tmp_path, """
        _SQL_IP = "db:1433"
        _SQL_PWD = "pw"
        _VUMO_IP = %r
        _CLEAN_IP = "%s:%d"
        _HTTP_TIMEOUT = 60
    """ % (server.host, server.host, server.port))
    env["OPENBLAS_NUM_THREADS"] = "1"
    if "ASAN_OPTIONS" in env:
        # What the ended threads held is left to the end of the process on
        # purpose; the sanitizers' other checks stay. A smaller quarantine
        # of freed memory, as many of these interpreters run at once.
        env["ASAN_OPTIONS"] += ":detect_leaks=0:quarantine_size_mb=32"
    script = textwrap.dedent(SCRIPT) % call
    try:
        # Two at a time: every case of the table runs at once on the
        # suite's workers, and each child is a whole interpreter with numpy.
        with ThreadPoolExecutor(max_workers=2) as pool:
            outcomes = list(pool.map(lambda run: run_child(env, str(tmp_path), script, *run), RUNS))
    finally:
        server.close()
    failed = [outcome for outcome in outcomes if outcome[2:] != (0, "")]
    assert not failed, "\n".join("%d thread(s), ended after %.2f s: %s\n%s" % outcome for outcome in failed)


FORK_SCRIPT = """
import os
import signal
import sys
import threading
import time

signal.signal(signal.SIGINT, signal.default_int_handler)
import get_data

shapes = []

def fetch():
    shapes.append(get_data.get_clean_data_from_vumo("items", "times", "1==1", 300000).shape)

reading = threading.Thread(target=fetch)
reading.start()
time.sleep(float(sys.argv[1]))
child = os.fork()
if child == 0:
    # A call of its own, then one left inside when the child's interpreter ends.
    del shapes[:]
    fetch()
    threading.Thread(target=fetch, daemon=True).start()
    time.sleep(0.2)
    print("child", shapes, flush=True)
    sys.exit(0)
_, status = os.waitpid(child, 0)
reading.join()
print("parent", shapes, os.WEXITSTATUS(status), flush=True)
"""


@pytest.mark.long
@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="os.fork")
@pytest.mark.parametrize("delay", [0.05, 0.3, 2.0], ids=["early", "mid-body", "after"])
def test_a_fork_while_another_thread_is_inside_a_call(tmp_path, delay):
    """The forked child has none of the parent's other threads: its own
    calls, and its end with a thread inside one, go as in any process; the
    parent's call, interrupted by nothing, completes."""
    server = SlowServer("cleaned", "length", 0)
    env = installation(tmp_path, """
        _SQL_IP = "db:1433"
        _SQL_PWD = "pw"
        _VUMO_IP = "127.0.0.1"
        _CLEAN_IP = "%s:%d"
        _HTTP_TIMEOUT = 60
    """ % (server.host, server.port))
    env["OPENBLAS_NUM_THREADS"] = "1"
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    try:
        result = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(FORK_SCRIPT),
                                 str(delay)], env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True, timeout=LIMIT)
    finally:
        server.close()
    shape = (SAMPLES + 1, 2)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "child [%r]\nparent [%r] 0\n" % (shape, shape), "")
