"""Build the module with AddressSanitizer and UndefinedBehaviorSanitizer and
run the test suite against that build (all of it but the modules that never load it, NOT_SANITIZED).

    .venv/bin/python tools/asan/run.py [pytest arguments]
    .venv/bin/python tools/asan/run.py --build-only
    .venv/bin/python tools/asan/run.py --built [pytest arguments]

--build-only builds the module and stops; --built runs the tests against
that build without building it again, and refuses a build that a source of
tools/sources.py is newer than.

The instrumented module goes to build/asan/lib (never over the in-place or
installed one) and is put first on the test run's path. The interpreter is
not instrumented, so the sanitizer runtimes are preloaded into it, and
PYTHONMALLOC=malloc sends every Python allocation through the runtime's
malloc, where overflows and uses after free of Python objects show. So
does the interpreter's stack of frames (tools/asan/frames_on_heap.c), which
LeakSanitizer then reads for pointers like the rest of the heap.

What fails the run:

* any AddressSanitizer or UndefinedBehaviorSanitizer error, in any process
  of the run (the test processes and the interpreters they start): each one
  aborts its process and is written to build/asan/logs;
* any leak in a process that runs tests (the run is spread over
  pytest-xdist workers, one per usable CPU). Each of them looks for leaks
  when its tests are done, before the interpreter finalises
  (tools/asan/leak_check.py says why), so what it finds is memory nothing
  refers to any more: a reference taken and lost. Those reports go to
  build/asan/logs/tests.<pid>;
* in the interpreters that tests start, a leak whose allocation stack
  passes through the module (a frame in get_data's shared object or its
  sources). They are checked at their exit, after finalising, where the
  interpreter, numpy and the drivers leave much unfreed on purpose; the
  other reports are kept in the logs but do not count.
  tools/asan/lsan.supp lists what the interpreter itself loses;
* a failing test.

Every process unwinds allocation stacks the fast way, by frame pointers:
the module's frames show, the interpreter's and numpy's mostly do not, as
they are built without them. GET_DATA_ASAN_EXACT_STACKS=1 has the test
processes unwind the slow, exact way instead, through every frame, to trace
a reported leak to its source; the run then takes many times longer.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

from tests.support.under_test import VARIABLE as UNDER_TEST  # noqa: E402
from tests.support.workers import worker_count  # noqa: E402

BUILD = ROOT / "build" / "asan"
LIB = BUILD / "lib"
LOGS = BUILD / "logs"

SANITIZE = "-fsanitize=address,undefined"
# The reader reads nearly every run of samples in two halves, one on its side
# thread, whatever the CPUs (a release build does so only for long runs, with
# four CPUs or more), so that the sanitizers see the halves on any machine.
CFLAGS = [SANITIZE, "-fno-omit-frame-pointer", "-fno-sanitize-recover=undefined", "-g", "-O1",
          "-DREADER_HALVES_ALWAYS"]
LDFLAGS = [SANITIZE]

# A frame that belongs to the module: its shared object, its sources or its
# C++ namespace.
MODULE_FRAME = re.compile(r"get_data[^/\s]*\.so|src/get_data/|get_data::|PyInit_get_data")
# The reports of the processes that run tests, tests.<pid>: every leak in
# them counts.
TEST_REPORTS = "tests"
# Test modules that never load the instrumented module, left out of a run of
# the whole suite (`make test` runs them): the packaging tests and the
# Windows build's check built wheels, in fresh environments or
# cross-compiled; the tests of the offline bundles install the bundles'
# wheel into fresh environments of other interpreters; the stand-ins' own
# tests call none of its functions.
NOT_SANITIZED = ["delivery/test_packaging.py", "delivery/test_windows_build.py", "delivery/test_bundle.py",
                 "standins/test_historian_standin.py", "standins/test_sqlserver_standin.py"]
REPORT_START = re.compile(r"^(?:=+\d+=+)?(ERROR|WARNING): (AddressSanitizer|LeakSanitizer)|runtime error:", re.M)


def runtime(name):
    path = subprocess.run(["gcc", "-print-file-name=" + name], capture_output=True, text=True,
                          check=True).stdout.strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        sys.exit("the sanitizer runtime %s is not installed (it comes with gcc)" % name)
    return os.path.realpath(path)


def build():
    env = dict(os.environ, GET_DATA_CFLAGS=" ".join(CFLAGS), GET_DATA_LDFLAGS=" ".join(LDFLAGS))
    subprocess.run([sys.executable, "setup.py", "-q", "build_ext", "--force", "--build-lib", str(LIB),
                    "--build-temp", str(BUILD / "tmp")], cwd=ROOT, env=env, check=True)
    (module,) = glob.glob(str(LIB / "get_data*.so"))
    return linked_with_runtimes(module)


def built():
    """The instrumented module of an earlier build, as long as it is newer
    than every source and header it is built from and the build scripts."""
    sys.path.insert(0, str(ROOT / "tools"))
    import sources

    found = glob.glob(str(LIB / "get_data*.so"))
    if len(found) != 1:
        sys.exit("no instrumented build in %s: run tools/asan/run.py --build-only (make build-asan) first" % LIB)
    built_at = os.path.getmtime(found[0])
    newer = [name for name in sources.distributed() + ["setup.py", "tools/sources.py", "tools/asan/run.py"]
             if os.path.getmtime(str(ROOT / name)) > built_at]
    if newer:
        sys.exit("%s is older than %s: build it again (make build-asan)" % (found[0], ", ".join(newer[:5])))
    return linked_with_runtimes(found[0])


def linked_with_runtimes(module):
    linked = subprocess.run(["readelf", "-d", module], capture_output=True, text=True).stdout
    if "libasan" not in linked or "libubsan" not in linked:
        sys.exit("%s is not linked with the sanitizer runtimes" % module)
    return module


def heap_frames():
    """The preloaded library that puts the interpreter's frames on the heap."""
    BUILD.mkdir(parents=True, exist_ok=True)
    library = BUILD / "frames_on_heap.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(library), str(HERE / "frames_on_heap.c"), "-ldl"],
                   check=True)
    return str(library)


def sanitizer_env(preload, logs):
    common = [
        "log_path=%s" % (logs / "report"),
        "abort_on_error=1",
        "print_stacktrace=1",
        "symbolize=1",
    ]
    asan = common + ["detect_leaks=1", "exitcode=0", "check_initialization_order=1", "strict_string_checks=1",
                     "suppressions=%s" % (HERE / "asan.supp")]
    return {
        # The instrumented build is the one the tests must import.
        UNDER_TEST: str(LIB),
        "LD_PRELOAD": " ".join(preload),
        "PYTHONMALLOC": "malloc",
        # exitcode=0: a leak report alone leaves the exit status alone (the
        # interpreter's own would fail every process); errors abort instead.
        # The test processes may unwind the exact way; pytest's controller,
        # which runs no test, and every other process unwind fast
        # (tools/asan/asan_children.py hands the options on).
        "ASAN_OPTIONS": ":".join(asan + ["fast_unwind_on_malloc=1"]),
        "GET_DATA_TEST_ASAN_OPTIONS": ":".join(asan + (["fast_unwind_on_malloc=0", "malloc_context_size=24"]
                                                       if os.environ.get("GET_DATA_ASAN_EXACT_STACKS")
                                                       else ["fast_unwind_on_malloc=1"])),
        "GET_DATA_CHILD_ASAN_OPTIONS": ":".join(asan + ["fast_unwind_on_malloc=1"]),
        # Where a test process's own check writes its reports.
        "GET_DATA_TEST_REPORTS": str(logs / TEST_REPORTS),
        "PYTHONPATH": os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])),
        "LSAN_OPTIONS": ":".join(["suppressions=%s" % (HERE / "lsan.supp"), "print_suppressions=0"]),
        "UBSAN_OPTIONS": ":".join(common + ["halt_on_error=1", "suppressions=%s" % (HERE / "ubsan.supp")]),
    }


def reports(text):
    """The reports in one log, each as (kind, text)."""
    starts = [m.start() for m in REPORT_START.finditer(text)]
    for begin, end in zip(starts, starts[1:] + [len(text)]):
        chunk = text[begin:end]
        if "LeakSanitizer" in chunk.splitlines()[0]:
            # One leak report holds many leaks, each with its own stack.
            for leak in re.split(r"\n(?=(?:Direct|Indirect) leak of)", chunk):
                if leak.startswith(("Direct", "Indirect")):
                    yield "leak", leak
        else:
            yield "error", chunk


def of_test_process(log_name):
    return log_name.startswith(TEST_REPORTS + ".")


def counted_reports(logs):
    """The reports in `logs` that count, as (log name, text), and how many
    leaks of the interpreter and libraries were left out."""
    counted, ignored = [], 0
    for log in sorted(logs.glob("report*")) + sorted(logs.glob(TEST_REPORTS + ".*")):
        for kind, text in reports(log.read_text(errors="replace")):
            if kind == "error" or of_test_process(log.name) or MODULE_FRAME.search(text):
                counted.append((log.name, text))
            else:
                ignored += 1
    return counted, ignored


def run_tests(preload, logs, paths, workers):
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    env = dict(os.environ, **sanitizer_env(preload, logs))
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-rfEs", "-p", "no:cacheprovider",
                           "-p", "asan_children", "-p", "leak_check", "-o", "pythonpath=%s %s" % (LIB, ROOT),
                           "-n", str(workers)] + paths, cwd=ROOT, env=env)


def main(argv):
    if argv[:1] == ["--build-only"]:
        build()
        return 0
    reuse = argv[:1] == ["--built"]
    argv = argv[1:] if reuse else argv
    preload = [runtime("libasan.so"), runtime("libubsan.so"), heap_frames()]
    module = built() if reuse else build()
    env = dict(os.environ, **sanitizer_env(preload, LOGS))
    # The instrumented build first on the path, ahead of an in-place one;
    # the same check refuses the run in every test process.
    which = subprocess.run(
        [sys.executable, "-c", "import sys; sys.path[:0] = %r\n"
         "from tests.support.under_test import problem; sys.exit(problem())" % [str(LIB), str(ROOT)]],
        cwd=ROOT, env=env, capture_output=True, text=True)
    if which.returncode != 0:
        sys.exit("the test run would not import %s:\n%s%s" % (module, which.stdout, which.stderr))
    # The check must see a leak that is there: a test that keeps a result
    # of the module's by mistake.
    leaking, canary = ROOT / "tests" / "asan" / "leaking.py", BUILD / "canary-logs"
    # Two workers, as the run below has many: the check in each worker is
    # the one that must find it.
    if run_tests(preload, canary, [str(leaking)], 2).returncode != 0 or not counted_reports(canary)[0]:
        sys.exit("the leak check did not report the leak of %s (logs in %s)"
                 % (leaking.relative_to(ROOT), canary.relative_to(ROOT)))
    # A name left behind by a move would be ignored silently, and its tests run.
    missing = [name for name in NOT_SANITIZED if not (ROOT / "tests" / name).is_file()]
    if missing:
        sys.exit("NOT_SANITIZED names test modules that are not there: %s" % ", ".join(missing))
    tests = run_tests(preload, LOGS, argv or ["tests"] + ["--ignore=tests/" + name for name in NOT_SANITIZED],
                      worker_count())

    counted, ignored = counted_reports(LOGS)
    for name, text in counted:
        print("\n--- %s\n%s" % (name, text.rstrip()), file=sys.stderr)
    print("sanitizers: %d report(s) that count, %d leak(s) of interpreters at their exit "
          "not counted (logs in %s)" % (len(counted), ignored, LOGS.relative_to(ROOT)))
    if any(of_test_process(name) for name, _ in counted):
        print("the leaks' stacks stop where the interpreter's frames begin: GET_DATA_ASAN_EXACT_STACKS=1 "
              "make check-asan ARGS=<the tests> unwinds them whole")
    if tests.returncode != 0:
        return tests.returncode
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
