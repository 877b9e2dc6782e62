"""The project's wheels, as a deployment receives them: the one for this
machine, built once per test run, and what the 3.6 stable ABI audit of
any wheel finds."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tests.support.tree import ROOT

# What the build leaves behind in a work tree, none of which a build from a
# clean clone has.
NOT_SOURCES = shutil.ignore_patterns(
    ".git", ".venv", "build", "dist", "*.egg-info", "__pycache__", "*.so", "*.pyd", ".pytest_cache", ".hypothesis"
)


def once_per_run(tmp_path_factory, name, make):
    """The file that `make(folder)` makes in a folder of its own, made once
    for the whole test run: with pytest-xdist the first worker that asks
    makes it, under a lock on a file beside the workers' own temporary
    folders, and the others wait for it and share it. A failure is kept
    too, so that each worker reports it without trying again."""
    import fcntl  # POSIX only, like the stand-ins' loopback addresses

    base = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        base = base.parent  # the run's folder, above each worker's own
    folder, made, failed = base / name, base / (name + ".made"), base / (name + ".failed")
    with open(str(base / (name + ".lock")), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if made.exists():
            return Path(made.read_text())
        if failed.exists():
            pytest.fail(failed.read_text(), pytrace=False)
        shutil.rmtree(str(folder), ignore_errors=True)
        folder.mkdir()
        try:
            result = make(folder)
        except BaseException as error:
            failed.write_text("making %s failed in another test: %s" % (name, error))
            raise
        made.write_text(str(result))
        return result


def _build_wheel(folder):
    source = folder / "source" / "get_data"
    shutil.copytree(str(ROOT), str(source), ignore=NOT_SOURCES)
    out = folder / "wheelhouse"
    command = [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", str(out), str(source)]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert result.returncode == 0, result.stdout
    wheels = list(out.iterdir())
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The wheel for this machine, built once per run from a copy of the work
    tree (or the one named by GET_DATA_WHEEL, e.g. the one `make build`
    leaves in dist/)."""
    prebuilt = os.environ.get("GET_DATA_WHEEL")
    if prebuilt:
        return Path(prebuilt)
    return once_per_run(tmp_path_factory, "wheel", _build_wheel)


def assert_within_36_stable_abi(wheel):
    """abi3audit finds the wheel's extension within the 3.6 stable ABI."""
    result = subprocess.run([sys.executable, "-m", "abi3audit", "--report", str(wheel)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    report = json.loads(result.stdout)
    # One entry, for the one wheel scanned.
    ((scanned,),) = (entries.values() for entries in report.values())
    results = [extension["result"] for extension in scanned["wheel"]]
    assert results, "no extension scanned"
    for found in results:
        assert found["is_abi3"]
        assert found["baseline"] == "3.6"
        assert found["non_abi3_symbols"] == []
        assert found["future_abi3_objects"] == {}, "symbols newer than 3.6: " + ", ".join(
            f"{symbol} ({version})" for symbol, version in sorted(found["future_abi3_objects"].items())
        )
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="session")
def windows_wheel(request, tmp_path_factory):
    """The wheel for 64-bit Windows: the one named by GET_DATA_WIN_WHEEL, else
    one cross-built once per run from the session's Linux wheel; skipped
    without MinGW-w64."""
    named = os.environ.get("GET_DATA_WIN_WHEEL")
    if named:
        assert Path(named).is_file(), named
        return Path(named)
    if not shutil.which("x86_64-w64-mingw32-g++-posix"):
        pytest.skip("MinGW-w64 is not installed (make build-windows installs it)")
    # The Linux wheel only now, so that a skip costs no build.
    wheel = request.getfixturevalue("wheel")

    def build(out):
        command = [sys.executable, str(ROOT / "windows" / "build.py"), "--linux-wheel", str(wheel),
                   "--dist", str(out / "dist"), "--build", str(out / "build")]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        assert result.returncode == 0, result.stdout
        return Path(result.stdout.strip().splitlines()[-1])

    return once_per_run(tmp_path_factory, "windows-wheel", build)
