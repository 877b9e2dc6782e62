"""Run the behaviour tests against the installed wheel on every CPython from
3.6 to the newest one on the machine.

    .venv/bin/python tests/matrix/run.py [pytest arguments]

The interpreters are pyenv's (`pyenv root`/versions, the newest patch
release of each minor version). 3.6, where the module is deployed, and the
newest minor version on the machine must be there, or the run fails saying
so; a version between them that is missing is reported and skipped.

The wheel is built once, from the work tree, into build/matrix/wheelhouse
(or taken from GET_DATA_WHEEL). For each version, in parallel, the run makes
a fresh virtual environment in build/matrix/<version>, installs that
version's binary wheels of numpy, requests, pymssql, pytest and
pytest-xdist from PyPI (pip chooses the newest release that has one for
it), installs the wheel and runs the tests from a copy of tests/,
standins/ and docs/ that holds no in-place build, so that only the installed module
can be imported; the run checks that it is (tests/support/under_test.py).
The tests of each version run on pytest-xdist workers, the usable CPUs
shared out between the versions (at least 2 each, and half as many again
for the newest, which has the most tests); the stand-ins run inside each
worker.

Which tests run where (the reasons are in NOT_ON):

* everywhere: every test module except those below, the end-to-end tests
  through pymssql and requests against the stand-ins among them;
* on the newest version only: test_hostile_input.py (hypothesis; the
  releases that still install on old interpreters cannot draw the hostile
  objects that test makes);
* only in `make test`, under the main interpreter: test_packaging.py (it
  builds wheels and runs abi3audit, stubtest and mypy), the tests of the
  stand-ins themselves (test_historian_standin.py, test_sqlserver_standin.py,
  test_standins_by_hand.py), those of the demo (test_demo.py) and those of
  the Windows wheel (test_windows_build.py, also run by
  `make test-windows`), and those of the offline bundles (test_bundle.py,
  also run by `make test-bundle`), which install them on 3.6 and the newest
  themselves.

Beside the tests, on 3.6 and the newest version, the run builds and
installs the module as docs/install.md writes it, word for word: the wheel
from a clean checkout and from the source distribution, its install into a
fresh virtual environment with binary dependencies only, the check of the
dependencies for 64-bit Windows, then a call against the stand-ins
(tests/matrix/install.py says how). These steps need PyPI.

One line per version gives its counts, and one per install check what it
built and installed; the log of each run is build/matrix/<version>/pytest.log
(build/matrix/install-<version>/install.log for the install checks), and the
failures of a failed run are printed after the counts. The run fails if any
version's tests or install checks fail.
"""

import os
import re
import secrets
import shutil
import subprocess
import sys
import time
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from standins.plant import Plant  # noqa: E402
from tests.matrix.install import check as check_install  # noqa: E402
from tests.support.workers import worker_count  # noqa: E402

BUILD = ROOT / "build" / "matrix"
OLDEST = (3, 6)
# brotli and backports.zstd: the decoders of br and zstd replies, where urllib3 takes them.
PACKAGES = ["numpy", "requests", "pymssql", "pytest", "pytest-xdist", "responses", "requests-mock", "vcrpy", "brotli",
            "backports.zstd; python_version >= '3.9' and python_version < '3.14'"]
NEWEST_ONLY = {"test_hostile_input.py": ["hypothesis"]}
NOT_ON = {
    "test_packaging.py": "builds wheels; abi3audit, stubtest and mypy run under the main interpreter",
    "test_historian_standin.py": "tests the stand-in, not the module",
    "test_sqlserver_standin.py": "tests the stand-in, not the module",
    "test_windows_build.py": "checks the Windows wheel (make test-windows)",
    "test_standins_by_hand.py": "tests the stand-ins' command line and the steps of the docs, not the module",
    "test_demo.py": "tests the demo and the example scripts, which the matrix does not copy",
    "test_bundle.py": "builds the offline bundles (bundle/, which the matrix does not copy) and installs them on 3.6 "
                      "and the newest itself",
}
COUNTED = ["passed", "failed", "error", "skipped", "xfailed", "xpassed"]


def run(command, log=None, **kwargs):
    """Runs a command, its output going to `log` (a path) or returned."""
    if log is None:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, **kwargs)
    with open(log, "a") as out:
        out.write("$ %s\n" % " ".join(str(part) for part in command))
        out.flush()
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, **kwargs)


def interpreters():
    """The newest pyenv build of each CPython 3 minor version: {(3, minor): (name, python)}."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = run(["pyenv", "root"]).stdout.strip()
    versions = Path(root or Path.home() / ".pyenv") / "versions"
    found = {}
    for entry in sorted(versions.iterdir()) if versions.is_dir() else []:
        match = re.fullmatch(r"3\.(\d+)\.(\d+)", entry.name)
        python = entry / "bin" / "python"
        if match and python.exists():
            minor, patch = int(match.group(1)), int(match.group(2))
            if minor >= OLDEST[1] and found.get((3, minor), (None, None, -1))[2] < patch:
                found[(3, minor)] = (entry.name, python, patch)
    return versions, {key: (name, python) for key, (name, python, _) in found.items()}


def build_wheel():
    prebuilt = os.environ.get("GET_DATA_WHEEL")
    if prebuilt:
        return Path(prebuilt).resolve()
    house = BUILD / "wheelhouse"
    shutil.rmtree(house, ignore_errors=True)
    result = run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", str(house), str(ROOT)])
    if result.returncode != 0:
        sys.exit("building the wheel failed:\n" + result.stdout)
    (wheel,) = house.glob("*.whl")
    return wheel


def counts(summary):
    words = re.findall(r"(\d+) ([a-z]+)", summary)
    found = {"error" if word == "errors" else word: int(number) for number, word in words}
    return {word: found.get(word, 0) for word in COUNTED}


def test_one(version, name, python, wheel, newest, workers, pytest_args):
    """Runs the tests on one interpreter; returns (ok, line, failures)."""
    started = time.monotonic()
    place = BUILD / name
    shutil.rmtree(place, ignore_errors=True)
    place.mkdir(parents=True)
    log = place / "pytest.log"
    env_dir = place / "env"
    venv_python = env_dir / "bin" / "python"
    # pip's own wheel cache is shared by parallel installs; each version
    # still gets the releases made for it.
    pip = [str(venv_python), "-m", "pip", "--disable-pip-version-check", "--no-input"]
    packages = PACKAGES + (sum(NEWEST_ONLY.values(), []) if newest else [])
    steps = [
        [str(python), "-m", "venv", str(env_dir)],
        # The pip that comes with 3.6 predates the manylinux tags of the
        # wheels its packages have; 21.3 is the last pip for 3.6.
        pip + ["install", "--quiet", "--upgrade", "pip" if version > OLDEST else "pip<22"],
        pip + ["install", "--quiet", "--only-binary", ":all:"] + packages,
        pip + ["install", "--quiet", "--no-deps", str(wheel)],
    ]
    for step in steps:
        if run(step, log=log).returncode != 0:
            return False, "%s: setting up failed (see %s)" % (name, log), ""

    work = place / "work"
    ignore = shutil.ignore_patterns("__pycache__", "*.so", "*.pyd")
    # docs/: the examples of the API reference run as tests too.
    for folder in ("tests", "standins", "docs"):
        shutil.copytree(ROOT / folder, work / folder, ignore=ignore)
    shutil.copy(ROOT / "pyproject.toml", work)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env["PYTHONPATH"] = str(work)
    # The check that conftest.py makes, asked first to say what went wrong.
    where = run([str(venv_python), "-m", "tests.support.under_test"], cwd=str(work), env=env)
    if where.returncode != 0:
        return False, "%s: %s" % (name, where.stdout.strip()), ""

    left_out = dict(NOT_ON)
    if not newest:
        left_out.update({test: "needs " + ", ".join(needs) for test, needs in NEWEST_ONLY.items()})
    command = [str(venv_python), "-m", "pytest", "-q", "-rfE", "-p", "no:cacheprovider", "-n", str(workers), "tests"]
    command += ["--ignore=tests/%s" % test for test in sorted(left_out)] + pytest_args
    result = run(command, log=log, cwd=str(work), env=env)
    output = log.read_text()
    summary = output.strip().splitlines()[-1] if output.strip() else ""
    found = counts(summary)
    seconds = time.monotonic() - started
    shown = [word for word in COUNTED if found[word] or word in ("passed", "failed")]
    line = "%-8s %s  (%.0f s)" % (name, ", ".join("%d %s" % (found[word], word) for word in shown), seconds)
    failures = "\n".join(text for text in output.splitlines() if text.startswith(("FAILED", "ERROR")))
    ok = result.returncode == 0 and found["passed"] > 0
    return ok, line, failures


def main(pytest_args):
    started = time.monotonic()
    versions, found = interpreters()
    if OLDEST not in found:
        sys.exit("CPython %d.%d is not among pyenv's versions in %s; it is where the module is deployed"
                 % (OLDEST + (versions,)))
    newest = max(list(found) + [sys.version_info[:2]])
    if newest not in found:
        sys.exit("CPython %d.%d, the newest on this machine, is not among pyenv's versions in %s"
                 % (newest + (versions,)))
    missing = [(3, minor) for minor in range(OLDEST[1], newest[1] + 1) if (3, minor) not in found]
    for version in missing:
        print("%d.%d: not installed, skipped" % version)
    wheel = build_wheel()
    print("wheel: %s" % wheel.name)
    print("not run: %s; on %d.%d only: %s" % (", ".join(sorted(NOT_ON)), newest[0], newest[1],
                                               ", ".join(sorted(NEWEST_ONLY))))
    chosen = sorted(found)
    # The versions run at once, and share the CPUs between their workers.
    workers = worker_count(sharing=len(chosen))
    # The newest also runs the property tests of hostile input, about half
    # as much work again as the others: it would end last, alone.
    newest_workers = workers + max(1, workers // 2)
    print("%d pytest-xdist workers per version, %d for %d.%d" % ((workers, newest_workers) + newest))
    password = secrets.token_hex(8)
    # The install checks' stand-ins, in this process; the tests start their own.
    shutil.rmtree(str(BUILD / "install-plant"), ignore_errors=True)
    (BUILD / "install-plant").mkdir(parents=True)
    with Plant(str(BUILD / "install-plant"), password) as plant, \
            ThreadPoolExecutor(max_workers=len(chosen) + 2) as pool:
        # The builds of the install checks first: they start at once.
        sdist = Future()
        installs = [pool.submit(check_install, v, found[v][0], found[v][1], v == newest, plant.config_text(),
                                password, sdist)
                    for v in (OLDEST, newest)]
        futures = [pool.submit(test_one, v, found[v][0], found[v][1], wheel, v == newest,
                               newest_workers if v == newest else workers, pytest_args)
                   for v in chosen]
        results = [future.result() for future in futures] + [future.result() for future in installs]
    for _, line, _ in results:
        print(line)
    for ok, line, failures in results:
        if not ok and failures:
            print("\n%s\n%s" % (line.split()[0], failures))
    print("matrix: %.0f s" % (time.monotonic() - started))
    return 0 if all(ok for ok, _, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
