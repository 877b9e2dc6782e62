"""The historian's two servers for the benchmarks, in a process of their own so
that serving never competes with the measured calls for the interpreter.

    python bench/servers.py HOST PORT ITEMS SAMPLES

answers the cleaning query with a reply of ITEMS x SAMPLES cleaned samples
and every sampled-history request with a fixed run of rows, then prints
"ready" once it listens. The cleaning query's ItemsInfo names the data:
"walk" or "noise", and "walk@400" writes the body at 400 MB/s, as a link of
that speed would deliver it. "walk~chunked", "walk~gzip" and "walk~deflate"
send the random walks chunked (64 KiB chunks, no Content-Length), or
compressed as a compressing front end does (level 6, under the Content-Length
of the compressed body); "walk@120~gzip" sends the compressed body at 120
MB/s. "walk~chunked64" and "walk~chunked5" send a smaller reply of random
walks (SMALL_SAMPLES samples an item) in chunks of 64 and 5 bytes, as a
server that flushes each few samples does. A chunked reply is framed once,
at the start, and written in blocks of 64 KiB: written chunk by chunk, this
server's own writes would set the pace of a reply in small chunks, and its
receive, the floor it is measured against, would measure the server."""

import gzip
import http.server
import json
import random
import sys
import time
import urllib.parse
import zlib

CHUNK = 1 << 16
# The samples an item of the replies sent in small chunks, by chunk size:
# about 4.6 MB and 1.5 MB of body.
SMALL_SAMPLES = {64: 9_000, 5: 3_000}

CLEANING_PATH = "/vumowebapi/vumotime/GetCleaningData"
HISTORY_PATH = "/vumowebapi/vumotime/GetSamplingValueArrayFloat"
HISTORY_ROWS = 60


def walk(rng, samples):
    """A process signal as a historian stores it: a slow random walk."""
    level = rng.uniform(10, 900)
    values = []
    for _ in range(samples):
        level += rng.gauss(0, 0.5)
        values.append(level)
    return values


def noise(rng, samples):
    """Uniform noise in -500..1500: every sample has its own digits."""
    return [rng.uniform(-500, 1500) for _ in range(samples)]


def cleaning_reply(shape, items, samples):
    """One array per item, each sample written with four decimals."""
    rng = random.Random(20240601)
    clear_data = [[round(value, 4) for value in shape(rng, samples)] for _ in range(items)]
    reply = {"ClearData": clear_data, "BeforeCleanSamNum": items * samples + 1234, "AfterCleanSamNum": items * samples}
    return json.dumps(reply).encode("utf-8")


def write_paced(out, body, rate):
    """`body` at `rate` bytes a second: each block goes out when the link
    would have carried the blocks before it."""
    block = 1 << 16
    start = time.perf_counter()
    for offset in range(0, len(body), block):
        delay = start + offset / rate - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        out.write(body[offset:offset + block])


def chunked(body, size):
    """`body` framed in chunks of `size` bytes, as sent under chunked transfer."""
    pieces = (body[start:start + size] for start in range(0, len(body), size))
    return b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"


def history_reply():
    """Rows as the vumo server writes them: the array as a quoted text."""
    rows = ",".join('["2024-06-01 00:%02d:00",%s]' % (i, round(100 + 0.37 * i, 3)) for i in range(HISTORY_ROWS))
    return ('"[%s]"' % rows).encode("utf-8")


def serve(host, port, items, samples):
    cleaning = {name: cleaning_reply(shape, items, samples) for name, shape in (("walk", walk), ("noise", noise))}
    packed = {"gzip": gzip.compress(cleaning["walk"], compresslevel=6), "deflate": zlib.compress(cleaning["walk"], 6)}
    # The chunked replies are framed once, and written in large blocks: the
    # receive, not this server's writes, then sets the pace, however small
    # the chunks.
    framed = {"chunked": chunked(cleaning["walk"], CHUNK)}
    framed.update(("chunked%d" % size, chunked(cleaning_reply(walk, items, samples), size))
                  for size, samples in SMALL_SAMPLES.items())
    history = history_reply()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path, _, query = self.path.partition("?")
            rate, framing = None, ""
            if path == CLEANING_PATH:
                items_info = urllib.parse.parse_qs(query).get("ItemsInfo", ["walk"])[0]
                items_info, _, framing = items_info.partition("~")
                shape, _, speed = items_info.partition("@")
                body = cleaning.get(shape, cleaning["walk"])
                rate = float(speed) * 1e6 if speed else None
            else:
                body = history if path == HISTORY_PATH else b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            if framing in packed:
                body = packed[framing]
                self.send_header("Content-Encoding", framing)
            if framing in framed:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                wire = framed[framing]
                for start in range(0, len(wire), CHUNK):
                    self.wfile.write(wire[start:start + CHUNK])
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if rate:
                write_paced(self.wfile, body, rate)
            else:
                self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    server = Server((host, port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
