"""The historian's two servers for the benchmarks, in a process of their own so
that serving never competes with the measured calls for the interpreter.

    python bench/servers.py HOST PORT ITEMS SAMPLES

answers the cleaning query with a reply of ITEMS x SAMPLES cleaned samples
and every sampled-history request with a fixed run of rows, then prints
"ready" once it listens."""

import http.server
import json
import random
import sys

CLEANING_PATH = "/vumowebapi/vumotime/GetCleaningData"
HISTORY_PATH = "/vumowebapi/vumotime/GetSamplingValueArrayFloat"
HISTORY_ROWS = 60


def cleaning_reply(items, samples):
    """Process signals as a historian stores them: slow random walks written
    with four decimals, one array per item."""
    rng = random.Random(20240601)
    clear_data = []
    for _ in range(items):
        level = rng.uniform(10, 900)
        values = []
        for _ in range(samples):
            level += rng.gauss(0, 0.5)
            values.append(round(level, 4))
        clear_data.append(values)
    reply = {"ClearData": clear_data, "BeforeCleanSamNum": items * samples + 1234, "AfterCleanSamNum": items * samples}
    return json.dumps(reply).encode("utf-8")


def history_reply():
    """Rows as the vumo server writes them: the array as a quoted text."""
    rows = ",".join('["2024-06-01 00:%02d:00",%s]' % (i, round(100 + 0.37 * i, 3)) for i in range(HISTORY_ROWS))
    return ('"[%s]"' % rows).encode("utf-8")


def serve(host, port, items, samples):
    replies = {CLEANING_PATH: cleaning_reply(items, samples), HISTORY_PATH: history_reply()}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = replies.get(self.path.split("?", 1)[0], b"{}")
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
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
