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

from tests.support.install_doc import Commands, built_from_source, metadata_faults
from tests.support.tree import ROOT
from tests.support.wheels import NOT_SOURCES, assert_within_36_stable_abi
from tools import sources as source_list

# The wheel is built first thing in a parallel run, the rest waits on it.
pytestmark = [pytest.mark.long, pytest.mark.builds]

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
    # Every file of the list of sources (vendored libraries' too), and the list.
    needed |= set(source_list.distributed())
    assert needed | {"get_data.pyi", "setup.py", "setup.cfg", "pyproject.toml", "README.md"} <= members
    # The file docs/install.md builds a wheel from.
    assert Path(Commands.read().one("build from sdist").split()[-1]).name == name


def test_the_wheel_is_named_versioned_and_has_the_requirements_of_setup_cfg(wheel):
    assert metadata_faults(wheel) == []


def wheel_with_metadata(folder, name, metadata):
    path = folder / name
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("%s.dist-info/METADATA" % "-".join(name.split("-")[:2]), metadata)
    return path


NEW_SETUPTOOLS = """Metadata-Version: 2.4
Name: get_data
Version: 1.0.0
Requires-Dist: requests
Requires-Dist: pymssql<2.3.1; python_version < "3.7"
Requires-Dist: pymssql; python_version >= "3.7"
Requires-Dist: numpy
Provides-Extra: demo
Requires-Dist: matplotlib; extra == "demo"

The README.
"""


@pytest.mark.parametrize(
    "name, metadata, faults",
    [
        ("get_data-1.0.0-cp36-abi3-linux_x86_64.whl", NEW_SETUPTOOLS, []),
        # CPython 3.6's setuptools writes the name and the requirements in an older form.
        ("get_data-1.0.0-cp36-abi3-linux_x86_64.whl",
         NEW_SETUPTOOLS.replace("Name: get_data", "Name: get-data")
         .replace('pymssql<2.3.1; python_version < "3.7"', 'pymssql (<2.3.1) ; python_version < "3.7"')
         .replace('matplotlib; extra == "demo"', "matplotlib ; extra == 'demo'"), []),
        # A build that did not read setup.cfg.
        ("UNKNOWN-0.0.0-cp36-abi3-linux_x86_64.whl", "Metadata-Version: 2.1\nName: UNKNOWN\nVersion: 0.0.0\n",
         ["UNKNOWN 0.0.0, not get_data 1.0.0", "requirements [], not"]),
        # The bound for 3.6 lost: a plain install there takes a pymssql without wheels.
        ("get_data-1.0.0-cp36-abi3-linux_x86_64.whl", NEW_SETUPTOOLS.replace("<2.3.1", ""), ["requirements"]),
        # A requirement in the description of the README is no requirement.
        ("get_data-1.0.0-cp36-abi3-linux_x86_64.whl",
         NEW_SETUPTOOLS.replace("Requires-Dist: numpy\n", "") + "Requires-Dist: numpy\n", ["requirements"]),
    ],
)
def test_the_metadata_check_tells_a_wheel_that_differs_from_setup_cfg(tmp_path, name, metadata, faults):
    found = metadata_faults(wheel_with_metadata(tmp_path, name, metadata))
    assert len(found) == len(faults), found
    for fault, expected in zip(found, faults):
        assert fault.startswith(expected), found


def test_install_md_gives_every_command_the_build_and_install_checks_run(wheel):
    commands = Commands.read()
    for kind in ("pip for 3.6", "build", "build tool", "sdist", "build from sdist"):
        commands.one(kind)
    commands.install(wheel.name)
    commands.install(wheel.name.rsplit("-", 1)[0] + "-win_amd64.whl")
    # The page's own Windows check is the one for the deployment's CPython.
    assert commands.windows_check((3, 6)) == commands.one("windows check")


BUILD = "```\npip wheel --no-deps --wheel-dir dist .\n```\n"
CHECK = "```\npip download --only-binary :all: --platform win_amd64 --python-version 3.6 --dest w .\n```\n"


@pytest.mark.parametrize(
    "text, kind, found",
    [
        (BUILD + CHECK, "build", "pip wheel --no-deps --wheel-dir dist ."),
        # An example in Python is not a command.
        (BUILD + "```python\n>>> pip wheel --no-deps --wheel-dir dist .\n```\n", "build",
         "pip wheel --no-deps --wheel-dir dist ."),
        # Two ways to build: the checks would prove one of them.
        (BUILD + "```\npip wheel --wheel-dir out .\n```\n", "build", LookupError),
        (CHECK, "build", LookupError),
        (BUILD + CHECK.replace(" --python-version 3.6", ""), "windows check", LookupError),
    ],
)
def test_the_checks_take_each_command_from_one_line_of_the_page(text, kind, found):
    commands = Commands(text)
    if found is LookupError:
        with pytest.raises(LookupError):
            commands.windows_check((3, 13)) if kind == "windows check" else commands.one(kind)
    else:
        assert commands.one(kind) == found


def test_the_windows_check_of_a_later_cpython_names_its_version():
    assert Commands(CHECK).windows_check((3, 13)) == CHECK.splitlines()[1].replace("3.6", "3.13")


OWN = "get_data-1.0.0-cp36-abi3-linux_x86_64.whl"


@pytest.mark.parametrize(
    "output, taken",
    [
        # pip 21.3 on CPython 3.6: every dependency a wheel from the index.
        ("Processing ./%s\nCollecting pymssql<2.3.1\n  Using cached pymssql-2.3.0-cp36-cp36m-manylinux_2_17_x86_64"
         ".manylinux2014_x86_64.whl (4.5 MB)\nCollecting requests\n  Downloading requests-2.27.1-py2.py3-none-any.whl"
         " (63 kB)\n" % OWN, []),
        # pip 24: the metadata of a wheel first, files of the find-links.
        ("Processing ./%s\nCollecting numpy\n  Downloading numpy-2.5.5-cp313-cp313-manylinux_2_28_x86_64.whl.metadata"
         " (60 kB)\nProcessing /opt/wheels/idna-3.22-py3-none-any.whl\n" % OWN, []),
        # The newest pymssql has no wheel for 3.6.
        ("Processing ./%s\nCollecting pymssql\n  Downloading pymssql-2.3.2.tar.gz (184 kB)\n"
         "  Installing build dependencies: started\n" % OWN, ["pymssql-2.3.2.tar.gz"]),
        ("Collecting pymssql\n  Downloading https://files.example/p/pymssql-2.3.2.tar.gz#sha256=00 (184 kB)\n",
         ["pymssql-2.3.2.tar.gz"]),
        # Built from source by an earlier install and kept in pip's cache of wheels.
        ("Collecting pymssql\n  Using cached pymssql-2.3.2-cp36-cp36m-linux_x86_64.whl\n",
         ["pymssql-2.3.2-cp36-cp36m-linux_x86_64.whl"]),
    ],
)
def test_an_install_that_builds_a_dependency_from_source_is_told(output, taken):
    assert built_from_source(output, OWN) == taken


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
