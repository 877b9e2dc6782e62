"""Run every session of the interpreter matrix (noxfile.py), several at once.

    .venv/bin/python tools/matrix/run.py [pytest arguments]

The wheel is built once, from the work tree, into build/matrix/wheelhouse
(or taken from GET_DATA_WHEEL) and named to every session. The sessions run
as `nox -s SESSION -- [pytest arguments]`, the longest first, as many at once
as half the usable CPUs (at least 2), and share the CPUs out between their
pytest-xdist workers (GET_DATA_MATRIX_SHARING). Each session's output goes to
build/matrix/nox-<session>.log; one line per session gives its counts (from
its pytest log) or what its install checks built and installed, and the
failures of a failed session are printed after them. The run fails if any
session fails.

A version between 3.6 and the newest that is the version of the interpreter
running this (the one of .venv) is left out: `make test` runs the whole
suite there. `.venv/bin/nox -s tests-<version>` runs it alone.
"""

import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

import noxfile  # noqa: E402
from tests.support.workers import usable_cpus  # noqa: E402

COUNTED = ["passed", "failed", "error", "skipped", "deselected", "xfailed", "xpassed"]


def build_wheel():
    prebuilt = os.environ.get("GET_DATA_WHEEL")
    if prebuilt:
        return Path(prebuilt).resolve()
    return noxfile.wheel(noxfile.BUILD)


def counts(log):
    output = log.read_text(errors="replace") if log.exists() else ""
    summary = output.strip().splitlines()[-1] if output.strip() else ""
    words = re.findall(r"(\d+) ([a-z]+)", summary)
    found = {"error" if word == "errors" else word: int(number) for number, word in words}
    shown = [word for word in COUNTED if found.get(word) or word in ("passed", "failed")]
    failures = [text for text in output.splitlines() if text.startswith(("FAILED", "ERROR"))]
    return ", ".join("%d %s" % (found.get(word, 0), word) for word in shown), failures


def run_session(session, env, pytest_args):
    started = time.monotonic()
    log = noxfile.BUILD / ("nox-%s.log" % session)
    with open(str(log), "w") as out:
        result = subprocess.run([sys.executable, "-m", "nox", "--noxfile", str(ROOT / "noxfile.py"), "-s", session,
                                 "--"] + pytest_args, cwd=str(ROOT), env=env, stdout=out, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    if session.startswith("tests-"):
        found, failures = counts(noxfile.BUILD / session[len("tests-"):] / "pytest.log")
        lines = ["%-12s %s  (%.0f s)" % (session, found, seconds)]
    else:
        text = log.read_text(errors="replace")
        lines = [line.split("nox > ", 1)[1] for line in text.splitlines() if " install: " in line and "nox > " in line]
        lines = lines or ["%-12s (%.0f s)" % (session, seconds)]
        failures = []
    if result.returncode != 0:
        tail = log.read_text(errors="replace").strip().splitlines()[-15:]
        failures = failures or tail
        lines[0] += "  FAILED (see %s)" % log.relative_to(ROOT)
    return result.returncode == 0, lines, failures


def main(pytest_args):
    started = time.monotonic()
    for version in noxfile.MISSING:
        print("%s: not installed, skipped" % noxfile.name(version))
    noxfile.BUILD.mkdir(parents=True, exist_ok=True)
    wheel = build_wheel()
    print("wheel: %s" % wheel.name)
    print("not run: %s; on %s only: %s; on the versions between 3.6 and %s only the tests marked %r"
          % (", ".join(sorted(noxfile.NOT_ON)), noxfile.name(noxfile.NEWEST), ", ".join(sorted(noxfile.NEWEST_ONLY)),
             noxfile.name(noxfile.NEWEST), noxfile.ON_EVERY_VERSION))
    # The longest first: the whole suite at both ends, the install checks,
    # then the versions between.
    ends = [version for version in noxfile.VERSIONS if noxfile.at_both_ends(version)]
    between = [version for version in noxfile.VERSIONS if not noxfile.at_both_ends(version)]
    # `make test` runs the whole suite on the interpreter that runs this one.
    main_version = sys.version_info[:2]
    if main_version in between:
        between.remove(main_version)
        print("%s: the main interpreter's version, on which `make test` runs the whole suite: left out"
              % noxfile.name(main_version))
    sessions = (["tests-" + noxfile.name(v) for v in ends[::-1]] + ["install"]
                + ["tests-" + noxfile.name(v) for v in between])
    at_once = min(len(sessions), max(2, usable_cpus() // 2))
    env = dict(os.environ, GET_DATA_WHEEL=str(wheel), GET_DATA_MATRIX_SHARING=str(at_once))
    print("%d sessions, %d at once" % (len(sessions), at_once))
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        results = list(pool.map(lambda session: run_session(session, env, pytest_args), sessions))
    for _, lines, _ in results:
        print("\n".join(lines))
    for (ok, lines, failures) in results:
        if not ok and failures:
            print("\n%s\n%s" % (lines[0].split()[0], "\n".join(failures)))
    print("matrix: %.0f s" % (time.monotonic() - started))
    return 0 if all(ok for ok, _, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
