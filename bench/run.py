"""The module against the same steps written in Python, side by side in one
run. Every figure is a ratio, module over Python, of medians of repeated
runs taken in alternation; below 1 the module is ahead. The report is
printed and written to build/bench/performance.md; tracked files are left
alone.

    make bench            (or: python bench/run.py)
    make bench-docs       (or: python bench/run.py --docs): the last report
                          into docs/performance.md and the README's table
"""

import gc
import os
import platform
import random
import statistics
import subprocess
import sys
import threading
import time
import tracemalloc
import types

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


def alternate(module_call, python_call, repeats, number=1):
    """Medians, in seconds per call, of the two taken turn about."""
    module, python = [], []
    module_call(), python_call()
    for _ in range(repeats):
        for call, times in ((module_call, module), (python_call, python)):
            start = time.perf_counter()
            for _ in range(number):
                call()
            times.append((time.perf_counter() - start) / number)
    return statistics.median(module), statistics.median(python)


def concurrent_over_one(call, repeats, threads=4):
    """Median wall time of `threads` calls started together from as many
    threads, over the median time of one call alone."""
    alone, together = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        alone.append(time.perf_counter() - start)
        barrier = threading.Barrier(threads + 1)

        def worker(barrier=barrier):
            barrier.wait()
            call()

        workers = [threading.Thread(target=worker) for _ in range(threads)]
        for worker_thread in workers:
            worker_thread.start()
        barrier.wait()
        start = time.perf_counter()
        for worker_thread in workers:
            worker_thread.join()
        together.append(time.perf_counter() - start)
    return statistics.median(together) / statistics.median(alone)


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
    routes = {"%s %s" % (shape, side): query(side == "module", shape)
              for shape in ("walk", "noise") for side in ("module", "python")}
    routes["info module"] = lambda: get_data.clean_clean_data(info)
    routes["info python"] = lambda: python_routes.clean_clean_data(get_data, info)
    return routes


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


def hash_body():
    """Work that holds no lock and shares nothing: a SHA-256 of a body as
    large as the reply's. Four of them at once show how far this machine's
    CPUs let four threads run side by side."""
    import hashlib

    body = bytes(range(256)) * (ITEMS * SAMPLES // 25)

    def digest():
        hashlib.sha256(body).digest()

    return digest


def start_servers(host):
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), host, "9000", str(ITEMS),
                               str(SAMPLES)], stdout=subprocess.PIPE, text=True)
    if server.stdout.readline().strip() != "ready":
        raise SystemExit("the benchmark servers did not start")
    return server


SHAPES = {"walk": "random walks", "noise": "uniform noise"}
PACED_RATES = (100, 400)


def figures():
    """The rows of the report, each (key, figure, module, python, ratio), and
    what the run measured of the machine itself."""
    import numpy as np

    import get_data
    import python_routes

    rows = []

    def add(key, figure, module, python, ratio):
        rows.append((key, figure, module, python, ratio))
        print("  %-66s %.3f" % (figure, ratio), flush=True)

    def timed(key, figure, module_call, python_call, repeats, number=1, unit="ms", scale=1e3):
        module, python = alternate(module_call, python_call, repeats, number)
        add(key, figure, amount(module * scale, unit), amount(python * scale, unit), module / python)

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
    timed("time info", "1. large reply of random walks, clean_clean_data: time",
          lambda: get_data.clean_clean_data(info), lambda: python_routes.clean_clean_data(get_data, info), 7)
    memory("memory info", "1. large reply of random walks, clean_clean_data: peak memory growth", "info")

    module_four, python_four = (concurrent_over_one(query(module, "walk"), 5) for module in (True, False))
    add("threads", "1. large reply, 4 calls at once from 4 threads: wall time over one call's",
        "%.2fx" % module_four, "%.2fx" % python_four, module_four / python_four)
    machine_four = {"hashes": concurrent_over_one(hash_body(), 5),
                    "receives": concurrent_over_one(bare_receive("walk"), 5)}
    print("  %-66s %.2fx, %.2fx" % ("the machine: 4 threads hashing, 4 bare receives, over one",
                                    machine_four["hashes"], machine_four["receives"]), flush=True)

    for rate in PACED_RATES:
        shape = "walk@%d" % rate
        timed("paced %d" % rate, "1. large reply on a link of %d MB/s: against a bare receive of the body" % rate,
              query(True, shape), bare_receive(shape), 5)

    record = model_record()
    cleaned = np.zeros((4, MODEL_POINTS))
    saved = get_data.get_model_info, get_data.get_clean_data_from_vumo
    get_data.get_model_info = lambda model_id, model=False: record
    get_data.get_clean_data_from_vumo = lambda items_info, sampling_time, constraint, interval: cleaned
    try:
        timed("model", "2. large model, get_clean_data_from_vumo_condition (%s points, %d periods)"
              % (format(MODEL_POINTS, ","), MODEL_PERIODS),
              lambda: get_data.get_clean_data_from_vumo_condition(7),
              lambda: python_routes.get_clean_data_from_vumo_condition(get_data, 7), 15)
    finally:
        get_data.get_model_info, get_data.get_clean_data_from_vumo = saved

    points = ",".join("H%03d.PV" % i for i in range(HISTORY_ITEMS))
    periods = ";".join("2024-06-%02d 00:00:00,2024-06-%02d 01:00:00" % (d + 1, d + 1) for d in range(HISTORY_PERIODS))
    timed("history", "3. sampled history, get_history_value (%d items x %d periods)" % (HISTORY_ITEMS, HISTORY_PERIODS),
          lambda: get_data.get_history_value(points, periods, 60000),
          lambda: python_routes.get_history_value(points, periods, 60000), 9)

    matrix = np.random.default_rng(3).standard_normal(MATRIX)
    timed("axes", "4. get_k_vector (%s x %d)" % (format(MATRIX[0], ","), MATRIX[1]),
          lambda: get_data.get_k_vector(matrix, 5), lambda: python_routes.get_k_vector(matrix, 5), 7)

    limits = ["12", "-3"]
    timed("overhead", "5. call overhead, is_number on two limits", lambda: get_data.is_number(limits),
          lambda: python_routes.is_number(limits), 9, number=200_000, unit="us", scale=1e6)
    return rows, machine_four


GOALS = [
    ("large reply at least 12x faster end to end, on both kinds of data",
     lambda r: all(r["time " + shape][4] <= 1 / 12 for shape in SHAPES)),
    ("large reply grows peak memory by at most a quarter as much",
     lambda r: all(r[key][4] <= 0.25 for key in ("memory walk", "memory noise", "memory info"))),
    ("4 concurrent calls from 4 threads within 1.3x the wall time of one call",
     lambda r: float(r["threads"][2].rstrip("x")) <= 1.3),
    ("on a link of 400 MB/s, the call ends within 5% of a bare receive of the body",
     lambda r: r["paced 400"][4] <= 1.05),
    ("no figure worse than 1.05x its Python route",
     lambda r: all(row[4] <= 1.05 for key, row in r.items() if not key.startswith("paced"))),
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

    return "%s, %d of its %d logical CPUs usable by the benchmark; %s; Python %s; numpy %s; requests %s" % (
        cpu, usable_cpus(), os.cpu_count() or 0, platform.platform(), platform.python_version(), numpy.__version__,
        requests.__version__)


EXPLANATION = """\
Each figure compares the module with the same steps written directly in Python (the baselines in
`bench/python_routes.py`), measured side by side in one run: the median of repeated calls taken in
alternation. The ratio is module over Python; below 1 the module is ahead. Memory is the peak
growth of traced allocations (Python objects and numpy's buffers) during one call, each route in a
fresh interpreter. The concurrency figure is the wall time of four calls started together from four
threads over the time of one call alone, for each route; its ratio is module over Python. The
servers run in a process of their own on a loopback address; in figure 2
`get_model_info` and `get_clean_data_from_vumo` are instant fakes, so only the assembly is measured.

The large reply comes in two kinds of data, each sample written with four decimals: slow random
walks, as process signals are, and uniform noise in -500..1500, where every sample has digits of
its own. On loopback the body arrives far faster than any plant network delivers it, so those
figures show the reader's own speed. The paced figures show what a user meets on a real link: the
server writes the body at 100 or 400 MB/s, and the module's call is set against a bare receive of
the same body through requests, which reads the bytes and drops them. A ratio near 1 means the
reply is read as fast as it arrives: the fetch then takes as long as the transfer, and a faster
reader would not shorten it. A plant network of 1 Gbit/s carries at most about 120 MB/s."""


def report(rows, machine_four):
    by_key = {row[0]: row for row in rows}
    lines = [EXPLANATION, "", "| figure | module | python | ratio |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %.3f |" % row[1:] for row in rows]
    lines += ["", "Goals:", ""]
    lines += ["- %s: %s" % (goal, "holds" if check(by_key) else "does not hold") for goal, check in GOALS]
    lines += ["", "For the concurrency figure, the machine itself, in this run: four threads hashing a body of the",
              "reply's size at once (SHA-256, no lock held, nothing shared) took %.2fx the time of one, and four"
              % machine_four["hashes"],
              "bare receives of the reply's body at once, through requests from four threads, %.2fx the time of"
              % machine_four["receives"],
              "one."]
    lines += ["", "Machine: %s." % machine(), "",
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


def main():
    host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 254), random.randint(2, 254))
    install_siblings(host)
    print("serving %d x %d samples on %s:9000, %d CPUs usable ..." % (ITEMS, SAMPLES, host, usable_cpus()),
          flush=True)
    server = start_servers(host)
    try:
        rows, machine_four = figures()
    finally:
        server.terminate()
        server.wait()
    text = report(rows, machine_four)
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
    elif sys.argv[1:2] == ["--docs"]:
        write_docs()
    else:
        main()
