"""The module against the same steps written in Python, and against the
floors no reader can go below (a bare receive of the body, four processes),
side by side in one run. Every figure is a ratio of medians of repeated runs
taken in alternation; below 1 the module is ahead. The report is printed and
written to build/bench/performance.md; tracked files are left alone.

    make bench            (or: python bench/run.py)
    make bench-docs       (or: python bench/run.py --docs): the last report
                          into docs/performance.md and the README's table
"""

import datetime
import gc
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import threading
import time
import tracemalloc
import types
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REPORT = os.path.join(ROOT, "build", "bench", "performance.md")
DOCS = os.path.join(ROOT, "docs", "performance.md")
README = os.path.join(ROOT, "README.md")
README_BEGIN = "<!-- the benchmark report, written by `make bench-docs` -->"
README_END = "<!-- end of the benchmark report -->"

ITEMS, SAMPLES = 50, 100_000
MODEL_POINTS, MODEL_PERIODS = 5_000, 50
HISTORY_ITEMS, HISTORY_PERIODS = 200, 5
MATRIX = (200_000, 64)


class CleanError(Exception):
    pass


def install_siblings(host):
    """The installation's sibling modules, both servers on one loopback host."""
    config = types.ModuleType("config")
    config._SQL_IP = "127.0.0.1:1"
    config._SQL_PWD = "bench"
    config._VUMO_IP = host
    config._CLEAN_IP = "%s:9000" % host
    exceptions = types.ModuleType("exceptions")
    exceptions.CleanError = CleanError
    sys.modules["config"] = config
    sys.modules["exceptions"] = exceptions


def info_record():
    points = ["P%02d" % i for i in range(ITEMS)]
    return {
        "Train_Data": {
            "time": "2024-06-01 00:00:00,2024-06-08 00:00:00;2024-06-10 00:00:00,2024-06-12 00:00:00",
            "points": ",".join(points),
            "dead": ",".join("1" if i % 2 else "0" for i in range(ITEMS)),
            "limit": ",".join("1" if i % 3 else "0" for i in range(ITEMS)),
            "uplow": ";".join("%d,%d" % (i, 1000 + i) for i in range(ITEMS)),
        },
        "conditon": "P01=1 and P02>=3",
    }


def model_record():
    rng = random.Random(5)
    points = []
    for i in range(MODEL_POINTS):
        lower = rng.choice([0, -5, 100, 1.5, "20", "x"])
        points.append({
            "PointId": "U%04d.PV" % i,
            "dead": i % 2 == 0,
            "limit": i % 4 != 0,
            "Lower": lower,
            "Upper": rng.choice([1000, 250, "300", 10.0]),
            "Description": "point %d" % i,
        })
    periods = [{"st": "2024-%02d-01 00:00:00" % (1 + i % 12), "et": "2024-%02d-20 00:00:00" % (1 + i % 12)}
               for i in range(MODEL_PERIODS)]
    return {
        "sampling": 60,
        "trainTime": periods,
        "pointInfo": points,
        "alarmmodelset": {"alarmcondition": "U0001.PV=1 and U0002.PV>=3 and\nU0003.PV!=2 or U0004.PV==5"},
    }


def amount(value, unit):
    return "%s %s" % (format(value, ",.0f") if value >= 100 else format(value, ".3g"), unit)


def alternate_all(calls, repeats, number=1):
    """Medians, in seconds per call, of the calls taken turn about, after
    one call of each to warm up."""
    times = [[] for _ in calls]
    for call in calls:
        call()
    for _ in range(repeats):
        for call, taken in zip(calls, times):
            start = time.perf_counter()
            for _ in range(number):
                call()
            taken.append((time.perf_counter() - start) / number)
    return [statistics.median(taken) for taken in times]


def page_faults(call, repeats=3):
    """The median count of page faults (minor and major, every thread's) of
    one call, after one to warm up: the samples' buffer on huge pages takes
    a few hundred where 4 KiB pages take tens of thousands."""
    import resource

    call()
    counts = []
    for _ in range(repeats):
        before = resource.getrusage(resource.RUSAGE_SELF)
        call()
        after = resource.getrusage(resource.RUSAGE_SELF)
        counts.append(after.ru_minflt + after.ru_majflt - before.ru_minflt - before.ru_majflt)
    return statistics.median(counts)


def alternate(module_call, python_call, repeats, number=1):
    """Medians, in seconds per call, of the two taken turn about."""
    return tuple(alternate_all([module_call, python_call], repeats, number))


def in_abba(module_call, python_call, rounds, number=1):
    """The two taken in rounds of four, module-plain-plain-module and
    plain-module-module-plain by turns, after one call of each to warm up,
    so that a drift within a round (the machine's load, its clock) weighs on
    both alike. Returns the medians in seconds per call; the ratio, the
    median over rounds of a round's module times over its plain times; and
    each route's A/A spread, the median over rounds of how far its two times
    in a round differ (|first / second - 1|): what a route differs from
    itself, against which a ratio's distance from 1 is judged."""
    def once(call):
        start = time.perf_counter()
        for _ in range(number):
            call()
        return (time.perf_counter() - start) / number

    module_call()
    python_call()
    module, python = [], []
    for turn in range(rounds):
        order = [(module_call, module), (python_call, python)]
        if turn % 2:
            order.reverse()
        (outer, outer_times), (inner, inner_times) = order
        first = once(outer)
        inner_times.append((once(inner), once(inner)))
        outer_times.append((first, once(outer)))
    ratio = statistics.median(sum(m) / sum(p) for m, p in zip(module, python))
    spreads = [statistics.median(abs(first / second - 1) for first, second in times) for times in (module, python)]
    return {"module": statistics.median(t for pair in module for t in pair),
            "python": statistics.median(t for pair in python for t in pair),
            "ratio": ratio, "spread": tuple(spreads)}


def told_of(call):
    """The warnings a call gives, as (category, message) pairs."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [(w.category, str(w.message)) for w in caught]


def beyond_spread(alternated):
    """Whether a ratio taken in alternation differs from 1 by more than
    either route differs from itself."""
    return abs(alternated["ratio"] - 1) > max(alternated["spread"])


def four_threads(call, threads=4):
    """Wall time of `threads` calls started together from as many threads."""
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        call()

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for worker_thread in workers:
        worker_thread.start()
    barrier.wait()
    start = time.perf_counter()
    for worker_thread in workers:
        worker_thread.join()
    return time.perf_counter() - start


class FourProcesses:
    """Four interpreters of their own, each with the module imported and one
    call made to warm up, that make the same call together when told: the
    floor of four calls at once, where nothing is shared but the machine."""

    def __init__(self, shape, processes=4):
        command = [sys.executable, __file__, "--call", shape, sys.modules["config"]._VUMO_IP]
        self.children = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                         for _ in range(processes)]
        for child in self.children:
            if child.stdout.readline().strip() != "ready":
                raise SystemExit("a benchmark process did not start")

    def __call__(self):
        """Wall time from the first call's start to the last one's end."""
        for child in self.children:
            child.stdin.write("go\n")
            child.stdin.flush()
        spans = [tuple(map(float, child.stdout.readline().split())) for child in self.children]
        return max(end for _, end in spans) - min(start for start, _ in spans)

    def close(self):
        for child in self.children:
            child.stdin.close()
            child.wait()


def cold_calls(shape, host, threads):
    """A fresh interpreter, the module imported, that makes `threads` calls
    at once from as many threads when told, its first: the span from the
    first start to the last end printed on the clock the processes share."""
    install_siblings(host)
    call = query(True, shape)
    print("ready", flush=True)
    sys.stdin.readline()
    spans = []

    def worker():
        start = time.monotonic()
        call()
        spans.append((start, time.monotonic()))

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for worker_thread in workers:
        worker_thread.start()
    for worker_thread in workers:
        worker_thread.join()
    print(min(start for start, _ in spans), max(end for _, end in spans), flush=True)


# How long the fresh interpreters of the cold figures are left alone once
# each has the module imported, before the calls: numpy's import starts
# OpenBLAS's pool of threads (one per usable CPU), which spin for about a
# tenth of a second before they sleep. Four interpreters that import side by
# side have spun out by the time the slowest is ready; one interpreter whose
# four calls followed its import at once would share its CPUs with the spin.
# Both sides wait the same, so that the figure compares the calls.
COLD_SETTLE = 0.5


def cold_span(shape, processes, threads):
    """Wall time of `processes` fresh interpreters making `threads` calls
    each, all started together once every one has the module imported and
    has settled (COLD_SETTLE)."""
    command = [sys.executable, __file__, "--cold", shape, sys.modules["config"]._VUMO_IP, str(threads)]
    children = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for _ in range(processes)]
    try:
        for child in children:
            if child.stdout.readline().strip() != "ready":
                raise SystemExit("a benchmark process did not start")
        time.sleep(COLD_SETTLE)
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        spans = [tuple(map(float, child.stdout.readline().split())) for child in children]
    finally:
        for child in children:
            child.stdin.close()
            child.wait()
    return max(end for _, end in spans) - min(start for start, _ in spans)


def four_calls_cold(shape, repeats):
    """The same four calls, cold: from four threads in a fresh process, and
    from four fresh processes, taken turn about: medians in seconds."""
    threads, apart = [], []
    for _ in range(repeats):
        threads.append(cold_span(shape, 1, 4))
        apart.append(cold_span(shape, 4, 1))
    threads, apart = statistics.median(threads), statistics.median(apart)
    return {"cold threads": threads, "cold processes": apart, "cold ratio": threads / apart}


def serve_calls(shape, host):
    """A child of FourProcesses: one call per "go", its start and end
    printed on the clock the processes share."""
    install_siblings(host)
    call = query(True, shape)
    call()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "go":
            break
        start = time.monotonic()
        call()
        print(start, time.monotonic(), flush=True)


def peak_growth(route):
    """Peak traced memory growth of one call, in a fresh interpreter so that
    neither route inherits the other's freed arenas."""
    output = subprocess.run([sys.executable, __file__, "--peak", route, sys.modules["config"]._VUMO_IP],
                            check=True, capture_output=True, text=True).stdout
    return int(output.split()[-1])


def query(module, shape):
    """get_clean_data_from_vumo on data of `shape`, by the module or in Python."""
    import get_data
    import python_routes

    function = get_data.get_clean_data_from_vumo if module else python_routes.get_clean_data_from_vumo
    return lambda: function(shape, "times", "1==1", 300000)


def memory_routes():
    import get_data
    import python_routes

    info = info_record()
    shapes = ["walk", "noise"] + ["walk~" + framing for framing in FRAMINGS if framing]
    routes = {"%s %s" % (shape, side): query(side == "module", shape)
              for shape in shapes for side in ("module", "python")}
    routes["info module"] = lambda: get_data.clean_clean_data(info)
    routes["info python"] = lambda: python_routes.clean_clean_data(get_data, info)
    for side in ("module", "python"):
        routes["responses " + side] = under_responses(query(side == "module", "walk"))
    return routes


def under_responses(call):
    """`call` with requests answered by `responses`, the test double, with
    the body of the large reply (fetched once, beforehand)."""
    import requests
    import responses

    import python_routes

    url = python_routes.cleaning_url("walk", "times", "1==1", 300000, 6)
    body = requests.get(url).content
    address = re.compile(re.escape(url.split("?")[0]) + ".*")

    def mocked():
        with responses.RequestsMock(assert_all_requests_are_fired=False) as mock:
            mock.add(responses.GET, address, body=body, content_type="application/json; charset=utf-8")
            return call()

    return mocked


def measure_peak(route, host):
    install_siblings(host)
    call = memory_routes()[route]
    call()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    result = call()
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    del result
    print(peak)


def bare_receive(shape):
    """The body of the same query received through requests and dropped: the
    least any reader of it can take."""
    import requests

    import python_routes

    url = python_routes.cleaning_url(shape, "times", "1==1", 300000, 6)

    def receive():
        with requests.get(url, stream=True) as response:
            for _ in response.iter_content(1 << 20):
                pass

    return receive


def decoded_receive(shape):
    """The body of the same query received and decoded (de-chunked,
    decompressed) through requests and joined: the floor of any reader of
    that framing."""
    import requests

    import python_routes

    url = python_routes.cleaning_url(shape, "times", "1==1", 300000, 6)

    def receive():
        with requests.get(url, stream=True) as response:
            return b"".join(response.iter_content(1 << 20))

    return receive


def sent_receive(shape):
    """The body of the same query received as sent (still compressed) and
    dropped: its transfer, the floor of a compressed reply on a paced link."""
    import requests

    import python_routes

    url = python_routes.cleaning_url(shape, "times", "1==1", 300000, 6)

    def receive():
        with requests.get(url, stream=True) as response:
            for _ in response.raw.stream(1 << 20, decode_content=False):
                pass

    return receive


def start_servers(host):
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), host, "9000", str(ITEMS),
                               str(SAMPLES)], stdout=subprocess.PIPE, text=True)
    if server.stdout.readline().strip() != "ready":
        raise SystemExit("the benchmark servers did not start")
    return server


SHAPES = {"walk": "random walks", "noise": "uniform noise"}
PACED_RATES = (100, 400)
TEN_GBE = 41e-3  # the large reply's 51 MB on a link of 10 Gbit/s, in seconds
# A plant's link of 1 Gbit/s, for the compressed replies.
COMPRESSED_RATE = 120
CODINGS = ("gzip", "deflate")
# The replies sent in small chunks (bench/servers.py's SMALL_SAMPLES).
SMALL_LABEL = {64: "%d items x 9,000 samples" % ITEMS, 5: "%d items x 3,000 samples" % ITEMS}
# The framings of the framing table: the server's suffix to "walk" for each.
FRAMINGS = {"": "Content-Length", "chunked": "chunked", "gzip": "gzip", "deflate": "deflate"}
RESPONSES = "under responses (the test double)"


def figures():
    """The rows of the report: the main table's, each (key, figure, module,
    python, ratio); the framing table's, each a dict; and the concurrency
    figures."""
    import numpy as np

    import get_data
    import python_routes

    rows = []
    alternation = {}

    def add(key, figure, module, python, ratio, seconds=None):
        rows.append((key, figure, module, python, ratio, seconds))
        print("  %-66s %.3f" % (figure, ratio), flush=True)

    def timed(key, figure, module_call, python_call, repeats, number=1, unit="ms", scale=1e3):
        module, python = alternate(module_call, python_call, repeats, number)
        add(key, figure, amount(module * scale, unit), amount(python * scale, unit), module / python, module)
        return module, python

    def alternated(key, figure, module_call, python_call, rounds, number=1, unit="ms", scale=1e3):
        taken = in_abba(module_call, python_call, rounds, number)
        alternation[key] = taken
        add(key, figure, amount(taken["module"] * scale, unit), amount(taken["python"] * scale, unit),
            taken["ratio"])
        print("  %66s A/A spread %.1f%% and %.1f%%" % ("", taken["spread"][0] * 100, taken["spread"][1] * 100),
              flush=True)

    def memory(key, figure, route):
        module, python = peak_growth(route + " module"), peak_growth(route + " python")
        add(key, figure, "%.0f MB" % (module / 1e6), "%.0f MB" % (python / 1e6), module / python)

    info = info_record()
    label = "%d items x %s samples" % (ITEMS, format(SAMPLES, ","))
    for shape, name in SHAPES.items():
        timed("time " + shape, "1. large reply of %s, get_clean_data_from_vumo (%s): time" % (name, label),
              query(True, shape), query(False, shape), 7)
        memory("memory " + shape, "1. large reply of %s, get_clean_data_from_vumo: peak memory growth" % name,
               shape)
        faults = page_faults(query(True, shape)), page_faults(query(False, shape))
        add("faults " + shape, "1. large reply of %s, get_clean_data_from_vumo: page faults per call" % name,
            "%d" % faults[0], "%d" % faults[1], faults[0] / max(1, faults[1]))
    timed("time info", "1. large reply of random walks, clean_clean_data: time",
          lambda: get_data.clean_clean_data(info), lambda: python_routes.clean_clean_data(get_data, info), 7)
    memory("memory info", "1. large reply of random walks, clean_clean_data: peak memory growth", "info")

    timed("unpaced", "1. large reply of random walks, unpaced: against a bare receive that drops the pieces",
          query(True, "walk"), bare_receive("walk"), 7)
    for rate in PACED_RATES:
        shape = "walk@%d" % rate
        timed("paced %d" % rate, "1. large reply on a link of %d MB/s: against a bare receive of the body" % rate,
              query(True, shape), bare_receive(shape), 5)
    for coding in CODINGS:
        shape = "walk@%d~%s" % (COMPRESSED_RATE, coding)
        timed("paced " + coding, "1. large reply, %s, on a link of %d MB/s: against its transfer"
              % (coding, COMPRESSED_RATE), query(True, shape), sent_receive(shape), 5)

    timed("chunked 64", "1. smaller reply (%s) in 64-byte chunks: against a bare decoded receive" % SMALL_LABEL[64],
          query(True, "walk~chunked64"), decoded_receive("walk~chunked64"), 9)
    timed("chunked 5", "1. smaller reply (%s) in 5-byte chunks: time" % SMALL_LABEL[5],
          query(True, "walk~chunked5"), query(False, "walk~chunked5"), 7)

    framings = []
    for suffix, name in list(FRAMINGS.items()) + [(None, RESPONSES)]:
        shape = "walk~" + suffix if suffix else "walk"
        if suffix is None:
            calls = [under_responses(query(True, "walk")), under_responses(query(False, "walk")),
                     under_responses(decoded_receive("walk"))]
            route = "responses"
        else:
            calls = [query(True, shape), query(False, shape), decoded_receive(shape)]
            route = shape
        module, python, receive = alternate_all(calls, 5)
        growth = peak_growth(route + " module"), peak_growth(route + " python")
        framings.append({"framing": name, "module": module, "python": python, "receive": receive,
                         "memory": growth})
        print("  framing %-57s %.3f of the plain route, %.3f of its memory" % (
            name, module / python, growth[0] / growth[1]), flush=True)

    concurrency = four_calls_at_once(query(True, "walk"), "walk", 5)
    print("  %-66s %.3f" % ("4 calls at once: 4 threads over 4 processes", concurrency["ratio"]), flush=True)
    concurrency.update(four_calls_cold("walk", 5))
    print("  %-66s %.3f" % ("4 calls at once, cold: 4 threads over 4 processes", concurrency["cold ratio"]),
          flush=True)

    record = model_record()
    cleaned = np.zeros((4, MODEL_POINTS))
    saved = get_data.get_model_info, get_data.get_clean_data_from_vumo
    get_data.get_model_info = lambda model_id, model=False: record
    get_data.get_clean_data_from_vumo = lambda items_info, sampling_time, constraint, interval: cleaned
    # Both routes warn of the points left out as a script's filters say; here
    # they are not shown, so that the report is not lost among them.
    filters = warnings.filters[:]
    try:
        warnings.simplefilter("ignore", UserWarning)
        alternated("model", "2. large model, get_clean_data_from_vumo_condition (%s points, %d periods)"
                   % (format(MODEL_POINTS, ","), MODEL_PERIODS),
                   lambda: get_data.get_clean_data_from_vumo_condition(7),
                   lambda: python_routes.get_clean_data_from_vumo_condition(get_data, 7), 15, number=5)
        told = [told_of(lambda: get_data.get_clean_data_from_vumo_condition(7)),
                told_of(lambda: python_routes.get_clean_data_from_vumo_condition(get_data, 7, warned=True))]
        assert told[0] == told[1] and told[0], "the plain route that warns must tell what the module tells"
        alternated("model warned", "2. the same, against the plain route that warns of the %d points left out as "
                   "the module does" % len(told[0]),
                   lambda: get_data.get_clean_data_from_vumo_condition(7),
                   lambda: python_routes.get_clean_data_from_vumo_condition(get_data, 7, warned=True), 15, number=5)
    finally:
        warnings.filters[:] = filters
        get_data.get_model_info, get_data.get_clean_data_from_vumo = saved

    points = ",".join("H%03d.PV" % i for i in range(HISTORY_ITEMS))
    periods = ";".join("2024-06-%02d 00:00:00,2024-06-%02d 01:00:00" % (d + 1, d + 1) for d in range(HISTORY_PERIODS))
    alternated("history", "3. sampled history, get_history_value (%d items x %d periods)"
               % (HISTORY_ITEMS, HISTORY_PERIODS), lambda: get_data.get_history_value(points, periods, 60000),
               lambda: python_routes.get_history_value(points, periods, 60000), 7)

    matrix = np.random.default_rng(3).standard_normal(MATRIX)
    timed("axes", "4. get_k_vector (%s x %d)" % (format(MATRIX[0], ","), MATRIX[1]),
          lambda: get_data.get_k_vector(matrix, 5), lambda: python_routes.get_k_vector(matrix, 5), 7)

    limits = ["12", "-3"]
    timed("overhead", "5. call overhead, is_number on two limits", lambda: get_data.is_number(limits),
          lambda: python_routes.is_number(limits), 9, number=200_000, unit="us", scale=1e6)
    floors = {"receive": framings[0]["receive"]}
    return rows, framings, concurrency, floors, alternation


def four_calls_at_once(call, shape, repeats):
    """The same four calls from four threads and from four processes, taken
    turn about, and one call alone: medians in seconds."""
    processes = FourProcesses(shape)
    try:
        threads, apart, alone = [], [], []
        for _ in range(repeats):
            threads.append(four_threads(call))
            apart.append(processes())
            start = time.perf_counter()
            call()
            alone.append(time.perf_counter() - start)
    finally:
        processes.close()
    threads, apart, alone = (statistics.median(times) for times in (threads, apart, alone))
    return {"threads": threads, "processes": apart, "alone": alone, "ratio": threads / apart}


def floor_of(framing, framings):
    """The slower of a bare decoded receive of this framing and the
    module's own time on the reply with a Content-Length."""
    return max(framing["receive"], framings[0]["module"])


GOALS = [
    ("large reply at least 5x faster than the plain route end to end, on both kinds of data",
     lambda r, f, c, a: all(r["time " + shape][4] <= 1 / 5 for shape in SHAPES)),
    ("large reply grows peak memory by at most a quarter as much",
     lambda r, f, c, a: all(r[key][4] <= 0.25 for key in ("memory walk", "memory noise", "memory info"))),
    ("on every framing, the module's time within 1.10x the slower of a bare decoded receive of that framing and "
     "the module's own time on the reply with a Content-Length",
     lambda r, f, c, a: all(row["module"] <= 1.10 * floor_of(row, f) for row in f if row["framing"] != RESPONSES)),
    ("on every framing, peak memory growth at most 0.25x the plain route's",
     lambda r, f, c, a: all(row["memory"][0] <= 0.25 * row["memory"][1] for row in f)),
    ("under responses, a 50 MB reply in at most 0.3x the plain route's time",
     lambda r, f, c, a: all(row["module"] <= 0.3 * row["python"] for row in f if row["framing"] == RESPONSES)),
    ("4 calls at once from 4 threads within 1.15x the wall time of the same four calls from 4 processes",
     lambda r, f, c, a: c["ratio"] <= 1.15),
    ("the same, cold: 4 threads in a fresh process within 1.15x 4 fresh processes",
     lambda r, f, c, a: c["cold ratio"] <= 1.15),
    ("a smaller reply in 64-byte chunks within 1.10x a bare decoded receive of it",
     lambda r, f, c, a: r["chunked 64"][4] <= 1.10),
    ("a smaller reply in 5-byte chunks no slower than the plain route",
     lambda r, f, c, a: r["chunked 5"][4] <= 1.0),
    ("on a link of 400 MB/s, the call ends within 5% of a bare receive of the body",
     lambda r, f, c, a: r["paced 400"][4] <= 1.05),
    ("with 4 CPUs or more, the large reply unpaced within 1.5x a bare receive that drops its pieces",
     lambda r, f, c, a: usable_cpus() < 4 or r["unpaced"][4] <= 1.5),
    ("the large reply unpaced within 1.10x its transfer on a link of 10 Gbit/s (%.0f ms)" % (TEN_GBE * 1e3),
     lambda r, f, c, a: r["time walk"][5] <= 1.10 * TEN_GBE),
    ("a reply sent as gzip or deflate on a link of %d MB/s ends within 1.10x its transfer" % COMPRESSED_RATE,
     lambda r, f, c, a: all(r["paced " + coding][4] <= 1.10 for coding in CODINGS)),
    ("no figure of the first table worse than 1.05x its Python route",
     lambda r, f, c, a: all(row[4] <= 1.05 for key, row in r.items()
                            if not key.startswith(("paced", "unpaced", "chunked")))),
    ("the assembly and the history, taken in alternation, no slower than the plain route by more than either "
     "route differs from itself (its A/A spread)",
     lambda r, f, c, a: all(taken["ratio"] <= 1 or not beyond_spread(taken) for taken in a.values())),
]


def usable_cpus():
    """The CPUs this process may run on, which a pinned run has fewer of."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 0


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        cpu = platform.processor() or cpu
    import numpy
    import requests
    import urllib3

    return ("%s, %d of its %d logical CPUs usable by the benchmark; %s; Python %s; numpy %s; requests %s; "
            "urllib3 %s") % (cpu, usable_cpus(), os.cpu_count() or 0, platform.platform(), platform.python_version(),
                             numpy.__version__, requests.__version__, urllib3.__version__)


# Which replies the reader takes as they arrive, as the build measured reads them.
STREAMED = ("all of them: a requests response read by urllib3 (from a connection, or from the body a test double such\n"
            "as responses puts behind it) in the pieces of its iter_content, which requests has de-chunked and,\n"
            "but for gzip and deflate, decompressed, whatever its framing (a gzip or deflate body the module\n"
            "inflates itself as it arrives, with ISA-L's igzip); any other in slices of its `.text`. json.loads\n"
            "runs only where the reader gives up.")

EXPLANATION = """\
Each figure compares the module with the same steps written directly in Python (the baselines in
`bench/python_routes.py`, "the plain route"), measured side by side in one run: the median of
repeated calls taken in alternation. The ratio is module over Python; below 1 the module is ahead.
Memory is the peak growth of traced allocations (Python objects and numpy's buffers) during one
call, each route in a fresh interpreter. The servers run in a process of their own on a loopback
address; in figure 2 `get_model_info` and `get_clean_data_from_vumo` are instant fakes, so only the
assembly is measured. Figures 2 and 3, whose routes differ little, are taken in rounds of four calls,
module-plain-plain-module and plain-module-module-plain by turns, so that a drift within a round weighs
on both alike; their ratio is the median over rounds of a round's module times over its plain times.
Beside it stands each route's A/A spread, how far its own two times in a round differ (the median over
rounds): a ratio whose distance from 1 is within the larger spread says no more than that the two are
alike. The model's record leaves out the limits of many points, and the module warns of each, which the
plain route does not: the second row of figure 2 measures it against the plain route that warns as it does.

The large reply comes in two kinds of data, each sample written with four decimals: slow random
walks, as process signals are, and uniform noise in -500..1500, where every sample has digits of
its own. On loopback the body arrives far faster than any plant network delivers it, so those
figures show the reader's own speed; the unpaced one sets the module's call against a bare receive of
the same body that drops its pieces, the least a reader can take on this machine. The paced figures
show what a user meets on a real link: the
server writes the body at 100 or 400 MB/s, and the module's call is set against a bare receive of
the same body through requests, which reads the bytes and drops them. A ratio near 1 means the
reply is read as fast as it arrives: the fetch then takes as long as the transfer, and a faster
reader would not shorten it. A plant network of 1 Gbit/s carries at most about 120 MB/s. The
same reply compressed (gzip or deflate, level 6) is sent at 120 MB/s as well, and the call is set
against its transfer: a receive of the compressed bytes as sent, undecoded and dropped. Two
smaller replies come in small chunks, as from a server that flushes every few samples: in 64-byte
chunks against a bare decoded receive of it, and in 5-byte chunks against the plain route. Every
chunked reply is framed beforehand and written in blocks of 64 KiB, so that the receive sets the
pace: the benchmark's server, writing chunk by chunk, would be the slower side, and the figures
would measure it.

The framing table sends the same reply of random walks as a server or the front end before it
may: under a Content-Length, chunked (64 KiB chunks, no length), compressed by gzip or deflate
(level 6, under the compressed length; requests asks for both by default), and from `responses`,
the test double, which hands over a body already in memory. Beside the module and the plain route
stands the floor of that framing: a bare decoded receive, `b"".join(response.iter_content(1 << 20))`
through requests, which de-chunks and decompresses but reads nothing. Which replies the module reads
as they arrive: """ + STREAMED + """

The concurrency figures are the wall time of four calls started together from four threads, and of
the same four calls from four processes of their own (each with the module imported and warmed up,
the span from the first start to the last end), taken turn about in the same run. Four processes
share nothing but the machine: what they take is the floor for four threads on it. The cold
figures make the same four calls as the first calls of fresh interpreters (the module imported,
nothing called yet, each left alone for %.1f s first, as numpy's import leaves OpenBLAS's threads
spinning for about a tenth of a second): four threads in one, against four interpreters of one call
each.""" % COLD_SETTLE


def report(rows, framings, concurrency, floors, alternation, started, ended):
    by_key = {row[0]: row for row in rows}
    lines = [EXPLANATION, "", "| figure | module | python | ratio |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %.3f |" % row[1:5] for row in rows]
    lines += ["", "The large reply (random walks, %d items x %s samples) by framing:" % (ITEMS, format(SAMPLES, ",")),
              "", "| framing | module | plain route | bare decoded receive | module over plain | module over its floor "
              "| peak memory growth, module | plain route | ratio |", "|---|---|---|---|---|---|---|---|---|"]
    for row in framings:
        lines.append("| %s | %s | %s | %s | %.3f | %.3f | %.0f MB | %.0f MB | %.3f |" % (
            row["framing"], amount(row["module"] * 1e3, "ms"), amount(row["python"] * 1e3, "ms"),
            amount(row["receive"] * 1e3, "ms"), row["module"] / row["python"],
            row["module"] / floor_of(row, framings), row["memory"][0] / 1e6, row["memory"][1] / 1e6,
            row["memory"][0] / row["memory"][1]))
    lines += ["", "The floor of a framing is the slower of its bare decoded receive and the module's own time on the "
              "reply with a Content-Length.", "",
              "| four calls of the large reply at once | wall time |", "|---|---|",
              "| one call alone | %s |" % amount(concurrency["alone"] * 1e3, "ms"),
              "| from 4 threads | %s |" % amount(concurrency["threads"] * 1e3, "ms"),
              "| from 4 processes | %s |" % amount(concurrency["processes"] * 1e3, "ms"),
              "| 4 threads over 4 processes | %.3fx |" % concurrency["ratio"],
              "| cold, from 4 threads in a fresh process | %s |" % amount(concurrency["cold threads"] * 1e3, "ms"),
              "| cold, from 4 fresh processes | %s |" % amount(concurrency["cold processes"] * 1e3, "ms"),
              "| cold, 4 threads over 4 processes | %.3fx |" % concurrency["cold ratio"]]
    lines += ["", "The small figures taken in alternation (rounds of module-plain-plain-module and "
              "plain-module-module-plain by turns):", "",
              "| figure | module over plain | A/A spread, module | A/A spread, plain | the difference |",
              "|---|---|---|---|---|"]
    for key, taken in alternation.items():
        verdict = "within the spread"
        if beyond_spread(taken):
            verdict = "beyond the spread: the module %s" % ("ahead" if taken["ratio"] < 1 else "behind")
        lines.append("| %s | %.3f | %.1f%% | %.1f%% | %s |" % (
            by_key[key][1], taken["ratio"], taken["spread"][0] * 100, taken["spread"][1] * 100, verdict))
    walk, noise = by_key["time walk"], by_key["time noise"]
    lines += ["", "Goals:", ""]
    for goal, check in GOALS:
        holds = check(by_key, framings, concurrency, alternation)
        lines.append("- %s: %s" % (goal, "holds" if holds else "does not hold"))
        if goal.startswith("large reply at least 5x"):
            lines[-1] += (" (%.1fx and %.1fx; beside it the floors: a bare decoded receive of the body took %s, "
                          "the module %s and %s)" % (1 / walk[4], 1 / noise[4], amount(floors["receive"] * 1e3, "ms"),
                                                     walk[2], noise[2]))
    lines += ["", "Machine: %s." % machine(),
              "Run: %s to %s UTC; load average (1 min) %.1f at the start, %.1f at the end." % (
                  started[0], ended[0][-5:] if ended[0][:10] == started[0][:10] else ended[0], started[1], ended[1]),
              "",
              "Reproduce with `make bench` (it runs `python bench/run.py` and writes the report to",
              "`build/bench/performance.md`); `make bench-docs` copies the last report into docs/performance.md",
              "and the README."]
    return "\n".join(lines) + "\n"


def write_docs():
    """The last report as docs/performance.md, and its body in the README
    between the two marker lines."""
    try:
        with open(REPORT) as last:
            body = last.read()
    except FileNotFoundError:
        raise SystemExit("no benchmark report in %s: run `make bench` first" % os.path.relpath(REPORT, ROOT)) from None
    with open(DOCS, "w") as out:
        out.write("# Performance\n\n" + body)
    with open(README) as readme:
        text = readme.read()
    head, begin, rest = text.partition(README_BEGIN + "\n")
    _, end, tail = rest.partition(README_END)
    if not begin or not end:
        raise SystemExit("README.md lacks the lines that mark the benchmark report")
    with open(README, "w") as out:
        out.write(head + begin + "\n" + body + "\n" + end + tail)
    print("wrote %s and the report in %s" % (os.path.relpath(DOCS, ROOT), os.path.relpath(README, ROOT)))


def moment():
    """The time (UTC, to the minute) and the load average over the last minute."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    return now, os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")


def main():
    host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 254), random.randint(2, 254))
    install_siblings(host)
    print("serving %d x %d samples on %s:9000, %d CPUs usable ..." % (ITEMS, SAMPLES, host, usable_cpus()),
          flush=True)
    started = moment()
    server = start_servers(host)
    try:
        rows, framings, concurrency, floors, alternation = figures()
    finally:
        server.terminate()
        server.wait()
    text = report(rows, framings, concurrency, floors, alternation, started, moment())
    os.makedirs(os.path.dirname(REPORT), exist_ok=True)
    with open(REPORT, "w") as out:
        out.write(text)
    print()
    print(text)
    print("written to %s; `make bench-docs` puts it into the docs" % os.path.relpath(REPORT, ROOT))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    if sys.argv[1:2] == ["--peak"]:
        measure_peak(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["--call"]:
        serve_calls(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["--cold"]:
        cold_calls(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1:2] == ["--docs"]:
        write_docs()
    else:
        main()
