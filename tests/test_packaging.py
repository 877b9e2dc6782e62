"""The wheel as a deployment receives it: one cp36-abi3 wheel, within the 3.6
stable ABI, carrying the type stubs, installable and importable in a fresh
virtual environment, and with stubs that match the module it installs.

Slow-ish: the wheel is built once per session from a copy of the work tree
(or taken from GET_DATA_WHEEL, e.g. the one `make build` leaves in dist/).
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from tests.support.wheels import NOT_SOURCES, assert_within_36_stable_abi

# The wheel is built first thing in a parallel run, the rest waits on it.
pytestmark = [pytest.mark.long, pytest.mark.builds]

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
FUNCTIONS = [
    "is_number",
    "clean_clean_data",
    "get_model_info",
    "get_history_value",
    "get_data_from_database",
    "update_data",
    "get_now_data",
    "get_clean_data_from_vumo",
    "get_clean_data_from_vumo_condition",
    "get_k_vector",
]



def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    return result


def run_ok(*command, **kwargs):
    result = run(*command, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="session")
def venv(tmp_path_factory, wheel):
    """A fresh virtual environment, without the system's site-packages, with
    the wheel installed. The run-time dependencies (and mypy) come from the
    test environment through a .pth file, minus any get_data installed there,
    so that only the wheel can provide the module and its stubs."""
    base = tmp_path_factory.mktemp("venv")
    env_dir = base / "env"
    run_ok(sys.executable, "-m", "venv", "--without-pip", str(env_dir))
    python = env_dir / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
    site = Path(run_ok(str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").stdout.strip())
    assert not (site / "get_data.abi3.so").exists()
    deps = base / "deps"
    deps.mkdir()
    ours = {Path(sysconfig.get_paths()["purelib"]), Path(sysconfig.get_paths()["platlib"])}
    for directory in ours:
        for entry in directory.iterdir():
            if not entry.name.lower().startswith(("get_data", "get-data")) and not (deps / entry.name).exists():
                (deps / entry.name).symlink_to(entry)
    (site / "test-dependencies.pth").write_text(f"{deps}\n")
    run_ok(sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet", "--no-deps", str(wheel))
    work = base / "work"
    work.mkdir()
    return python, site, work


def in_venv(venv, *args):
    python, _, work = venv
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "PYTHONHOME")}
    # The installation's sibling modules, as a deployment puts them beside
    # its scripts.
    env["PYTHONPATH"] = str(EXAMPLES)
    return run(str(python), *args, cwd=str(work), env=env)


def test_the_wheel_is_tagged_for_the_stable_abi_of_36(wheel):
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, python_tag, abi_tag) == ("get_data", "cp36", "abi3")
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"get_data-{version}.dist-info/WHEEL").decode()
    assert f"Tag: cp36-abi3-{platform_tag}" in metadata.splitlines()
    assert "Root-Is-Purelib: false" in metadata.splitlines()


def test_the_wheel_carries_the_extension_and_both_stub_locations(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        stubs = {name: archive.read(name) for name in ("get_data.pyi", "get_data-stubs/__init__.pyi") if name in names}
    extensions = [name for name in names if name.startswith("get_data.") and name.endswith((".abi3.so", ".pyd"))]
    assert len(extensions) == 1, names
    assert set(stubs) == {"get_data.pyi", "get_data-stubs/__init__.pyi"}, names
    for content in stubs.values():
        assert content == (ROOT / "get_data.pyi").read_bytes()


def test_the_source_distribution_carries_what_the_wheel_is_built_from(tmp_path):
    source = tmp_path / "get_data"
    shutil.copytree(ROOT, source, ignore=NOT_SOURCES)
    script = "import setuptools.build_meta as backend, sys; print(backend.build_sdist(sys.argv[1]))"
    name = run_ok(sys.executable, "-c", script, str(tmp_path), cwd=str(source)).stdout.strip().splitlines()[-1]
    with tarfile.open(tmp_path / name) as archive:
        members = {member.split("/", 1)[1] for member in archive.getnames() if "/" in member}
    needed = {str(path.relative_to(ROOT)) for path in (ROOT / "src").rglob("*") if path.suffix in (".h", ".cpp")}
    assert needed, "no C++ sources found"
    assert needed | {"get_data.pyi", "setup.py", "pyproject.toml"} <= members


def test_abi3audit_finds_nothing_beyond_the_36_stable_abi(wheel):
    assert_within_36_stable_abi(wheel)


def test_the_installed_wheel_imports_with_the_example_siblings(venv):
    _, site, _ = venv
    script = textwrap.dedent(
        """
        import inspect, json
        import config, exceptions, get_data
        print(json.dumps({
            "file": get_data.__file__,
            "doc": get_data.__doc__,
            "functions": [name for name, value in vars(get_data).items()
                          if callable(value) and getattr(value, "__module__", None) == "get_data"],
            "signatures": {name: str(inspect.signature(getattr(get_data, name)))
                           for name in ("is_number", "get_now_data", "get_model_info")},
            "clean_error": get_data.CleanError is exceptions.CleanError,
            "user": get_data._sql_user,
            "timeout": getattr(config, "_HTTP_TIMEOUT", None),
        }))
        """
    )
    result = in_venv(venv, "-c", script)
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    assert Path(found["file"]).parent == site
    assert found["doc"] == "各种获取数据的函数"
    assert found["functions"] == FUNCTIONS
    assert found["signatures"] == {
        "is_number": "(limits, /)",
        "get_now_data": "(points, /)",
        "get_model_info": "(model_id, model=False)",
    }
    assert found["clean_error"] is True
    assert found["user"] == "alarm_reader"
    # The file users copy: without a time-out a silent drop hangs a call.
    assert found["timeout"] == [5, 120]


def test_stubtest_finds_the_installed_stubs_true_to_the_module(venv):
    result = in_venv(venv, "-m", "mypy.stubtest", "get_data")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_reads_the_installed_stubs(venv):
    """The example scripts of tests/typing, checked where only the installed
    wheel can provide get_data: misuse.py holds calls the module refuses,
    each marked as an expected error, so a stub looser than the module
    leaves an unused ignore behind, and a stub mypy cannot find fails the
    import."""
    _, _, work = venv
    scripts = sorted((ROOT / "tests" / "typing").glob("*.py"))
    assert {script.name for script in scripts} >= {"train_model.py", "misuse.py"}
    for script in scripts:
        shutil.copy(script, work / script.name)
    names = [script.name for script in scripts]
    result = in_venv(venv, "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-incremental", *names)
    assert result.returncode == 0, result.stdout + result.stderr
