"""The project's wheels, as a deployment receives them: the one for this
machine, built once per test session, and what the 3.6 stable ABI audit of
any wheel finds."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# What the build leaves behind in a work tree, none of which a build from a
# clean clone has.
NOT_SOURCES = shutil.ignore_patterns(
    ".git", ".venv", "build", "dist", "*.egg-info", "__pycache__", "*.so", "*.pyd", ".pytest_cache", ".hypothesis"
)


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The wheel for this machine, built from a copy of the work tree (or the
    one named by GET_DATA_WHEEL, e.g. the one `make build` leaves in dist/)."""
    prebuilt = os.environ.get("GET_DATA_WHEEL")
    if prebuilt:
        return Path(prebuilt)
    source = tmp_path_factory.mktemp("source") / "get_data"
    shutil.copytree(ROOT, source, ignore=NOT_SOURCES)
    out = tmp_path_factory.mktemp("wheelhouse")
    command = [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", str(out), str(source)]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert result.returncode == 0, result.stdout
    wheels = list(out.iterdir())
    assert len(wheels) == 1, wheels
    return wheels[0]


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
