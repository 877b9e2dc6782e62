"""The interpreter matrix as nox sessions: the behaviour tests against the
installed wheel on every CPython from 3.6 to the newest one on the machine,
and the build and install of docs/install.md, word for word.

    .venv/bin/nox -l                                 # the sessions
    .venv/bin/nox -s tests-3.6 -- -k history        # one, with pytest arguments
    make test-matrix [ARGS=...]                      # all of them (tools/matrix/run.py)

The interpreters are pyenv's (`pyenv root`/versions, the newest patch
release of each minor version), put first on the PATH for nox to find.
3.6, where the module is deployed, and the newest minor version on the
machine (or the one running nox, if newer) are always sessions, and fail
when missing; a version between them that is missing is reported and left
out.

tests-<version>: a fresh virtual environment (nox's, in build/matrix/envs/) with that
version's binary wheels of numpy, requests, pymssql, pytest, pytest-xdist
and the test doubles from PyPI (pip chooses the newest release that has one
for it), and the wheel (GET_DATA_WHEEL, or one built from the work tree
into build/matrix/<version>/wheelhouse); the tests run from a copy of tests/,
standins/ and docs/ that holds no in-place build, so that only the
installed module can be imported, and the session checks that it is
(tests/support/under_test.py). The stand-ins run inside each worker.

Which tests run where (the reasons are in NOT_ON):

* on 3.6 and the newest version: every test module except those below;
* on the versions between: only the tests marked `versions`, those whose
  outcome can depend on the interpreter's version or on the releases of the
  packages that install there (pyproject.toml says so beside the marker);
  the others test the module's own logic, which 3.6 and the newest prove;
* on the newest version only: test_hostile_input.py (hypothesis; the
  releases that still install on old interpreters cannot draw the hostile
  objects that test makes);
* only in `make test`, under the main interpreter: test_packaging.py (it
  builds wheels and runs abi3audit, stubtest and mypy), the tests of the
  stand-ins themselves (test_historian_standin.py, test_sqlserver_standin.py,
  test_standins_by_hand.py), those of the demo (test_demo.py) and those of
  the Windows wheel (test_windows_build.py, also run by `make test-windows`),
  and those of the offline bundles (test_bundle.py, also run by `make
  test-bundle`), which install them on 3.6 and the newest themselves, and
  the check of the sources' includes (test_includes.py).

install: on 3.6 and the newest version at once, the module built and
installed as docs/install.md writes it (tools/matrix/install.py says how),
then a call against stand-ins that this session starts. It needs PyPI.

Each session's pytest log is build/matrix/<version>/pytest.log
(build/matrix/install-<version>/install.log for the install checks).
"""

import os
import secrets
import shutil
import subprocess
import sys
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

from tests.support.workers import worker_count  # noqa: E402

sys.path.insert(0, str(ROOT / "tools"))
import pyenv  # noqa: E402  (tools/pyenv.py)

BUILD = ROOT / "build" / "matrix"
OLDEST = (3, 6)
# brotli and backports.zstd: the decoders of br and zstd replies, where urllib3 takes them.
PACKAGES = ["numpy", "requests", "pymssql", "pytest", "pytest-xdist", "responses", "requests-mock", "vcrpy", "brotli",
            "backports.zstd; python_version >= '3.9' and python_version < '3.14'"]
NEWEST_ONLY = {"module/test_hostile_input.py": ["hypothesis"]}
NOT_ON = {
    "delivery/test_packaging.py": "builds wheels; abi3audit, stubtest and mypy run under the main interpreter",
    "standins/test_historian_standin.py": "tests the stand-in, not the module",
    "standins/test_sqlserver_standin.py": "tests the stand-in, not the module",
    "delivery/test_windows_build.py": "checks the Windows wheel (make test-windows)",
    "standins/test_standins_by_hand.py": "tests the stand-ins' command line and the steps of the docs, not the module",
    "docs/test_demo.py": "tests the demo and the example scripts, which the matrix does not copy",
    "tooling/test_includes.py": "checks the includes of src/, which the matrix does not copy, not the module",
    "delivery/test_bundle.py": "builds the offline bundles (bundle/, which the matrix does not copy) and installs "
                               "them on 3.6 and the newest itself",
}
# The marker of the tests that run on every version, not only at both ends.
ON_EVERY_VERSION = "versions"

nox.options.error_on_missing_interpreters = True
# pip asks the index for a newer pip of itself on every run otherwise.
os.environ.setdefault("PIP_DISABLE_PIP_VERSION_CHECK", "1")
nox.options.default_venv_backend = "venv"
nox.options.envdir = str(BUILD / "envs")


def interpreters():
    """The newest pyenv build of each CPython 3 minor version: {(3, minor): bin folder}."""
    found = {version: folder / "bin" for version, folder in pyenv.newest_builds().items() if version >= OLDEST}
    return pyenv.versions_folder(), found


PYENV_VERSIONS, FOUND = interpreters()
NEWEST = max(list(FOUND) + [sys.version_info[:2]])
VERSIONS = sorted(set(FOUND) | {OLDEST, NEWEST})
MISSING = [(3, minor) for minor in range(OLDEST[1], NEWEST[1] + 1) if (3, minor) not in VERSIONS]
# nox finds pythonX.Y on the PATH: pyenv's builds first, ahead of its shims.
os.environ["PATH"] = os.pathsep.join([str(FOUND[v]) for v in sorted(FOUND)] + [os.environ.get("PATH", "")])


def name(version):
    return "%d.%d" % version


def at_both_ends(version):
    return version in (OLDEST, NEWEST)


def wheel(place):
    """The wheel under test: GET_DATA_WHEEL, or one built from the work tree
    into `place`/wheelhouse."""
    prebuilt = os.environ.get("GET_DATA_WHEEL")
    if prebuilt:
        return Path(prebuilt).resolve()
    house = place / "wheelhouse"
    shutil.rmtree(str(house), ignore_errors=True)
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", str(house),
                    str(ROOT)], check=True)
    (built,) = house.glob("*.whl")
    return built


def pytest_arguments(version, workers):
    left_out = dict(NOT_ON)
    if version != NEWEST:
        left_out.update({test: "needs " + ", ".join(needs) for test, needs in NEWEST_ONLY.items()})
    arguments = ["-q", "-rfE", "-p", "no:cacheprovider", "-n", str(workers), "tests"]
    # A name left behind by a move would be ignored silently, and its tests run.
    missing = [test for test in sorted(left_out) if not (ROOT / "tests" / test).is_file()]
    if missing:
        raise ValueError("NOT_ON and NEWEST_ONLY name test modules that are not there: %s" % ", ".join(missing))
    arguments += ["--ignore=tests/%s" % test for test in sorted(left_out)]
    if not at_both_ends(version):
        arguments += ["-m", ON_EVERY_VERSION]
    return arguments


@nox.session(python=[name(v) for v in VERSIONS])
def tests(session):
    """The behaviour tests on this CPython, against the installed wheel."""
    version = tuple(int(part) for part in session.python.split("."))
    place = BUILD / session.python
    shutil.rmtree(str(place), ignore_errors=True)
    place.mkdir(parents=True)
    # The pip that comes with 3.6 predates the manylinux tags of the wheels
    # its packages have; 21.3 is the last pip for 3.6. Those of the later
    # versions (22.0 on) know them, and are kept.
    if version == OLDEST:
        session.install("--quiet", "--upgrade", "pip<22")
    packages = PACKAGES + (sum(NEWEST_ONLY.values(), []) if version == NEWEST else [])
    # Not compiled to bytecode at install: the tests import a small part
    # of what is installed, and what they import is compiled then.
    session.install("--quiet", "--no-compile", "--only-binary", ":all:", *packages)
    session.install("--quiet", "--no-deps", str(wheel(place)))

    work = place / "work"
    ignore = shutil.ignore_patterns("__pycache__", "*.so", "*.pyd")
    # docs/: the examples of the API reference run as tests too.
    for folder in ("tests", "standins", "docs"):
        shutil.copytree(str(ROOT / folder), str(work / folder), ignore=ignore)
    shutil.copy(str(ROOT / "pyproject.toml"), str(work))
    session.chdir(str(work))
    env = {"PYTHONPATH": str(work)}
    # The check that conftest.py makes, asked first to say what went wrong.
    session.run("python", "-m", "tests.support.under_test", env=env)
    # The CPUs are shared with the sessions that tools/matrix/run.py runs at once.
    workers = worker_count(sharing=int(os.environ.get("GET_DATA_MATRIX_SHARING", "1")))
    if version == NEWEST:
        # It also runs the property tests of hostile input.
        workers += max(1, workers // 2)
    with open(str(place / "pytest.log"), "w") as log:
        session.run("python", "-m", "pytest", *pytest_arguments(version, workers), *session.posargs,
                    env=env, stdout=log, stderr=subprocess.STDOUT)


@nox.session(python=False)
def install(session):
    """The build and install of docs/install.md on 3.6 and the newest version."""
    from standins.plant import Plant
    from tools.matrix.install import check

    for version in (OLDEST, NEWEST):
        if version not in FOUND:
            session.error("CPython %s is not among pyenv's versions in %s" % (name(version), PYENV_VERSIONS))
    password = secrets.token_hex(8)
    plant_folder = BUILD / "install-plant"
    shutil.rmtree(str(plant_folder), ignore_errors=True)
    plant_folder.mkdir(parents=True)
    with Plant(str(plant_folder), password) as plant, ThreadPoolExecutor(max_workers=2) as pool:
        # The source distribution: made by the newest version's run, awaited by 3.6's.
        sdist = Future()
        runs = [pool.submit(check, v, FOUND[v].parent.name, FOUND[v] / "python", v == NEWEST, plant.config_text(),
                            password, sdist) for v in (OLDEST, NEWEST)]
        results = [run.result() for run in runs]
    for _, line, _ in results:
        session.log(line)
    failures = [failure for ok, _, failure in results if not ok]
    if failures:
        session.error("\n".join(failures))
