"""The offline bundles as a deployer carries them in (bundle/build.py): for
64-bit Windows, the dependencies resolve for CPython 3.6 from the bundle's
files alone; for this machine, the bundle's INSTALL.txt, run word for word
in fresh virtual environments of CPython 3.6 and of the newest CPython with
no index and no other folder of wheels, installs the module, and the check
it documents passes against the stand-ins; the uninstall removes it again;
and its upgrade line, run in an older bundle's folder and then in this one,
rolls the module back and forward.

Each bundle is built once per run (or taken from the folder named by
GET_DATA_BUNDLES, where `make bundle` leaves them); the Windows one needs the
cross-built wheel, and is skipped without MinGW-w64 as its tests are.
"""

import base64
import hashlib
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from tests.support.standins import SITE_CONFIG, SQL_PASSWORD, SQL_USER
from tests.support.tree import ROOT
from tests.support.wheels import once_per_run

pytestmark = [pytest.mark.long, pytest.mark.builds]

_source = importlib.util.spec_from_file_location("bundle_build", str(ROOT / "bundle" / "build.py"))
bundle_build = importlib.util.module_from_spec(_source)
_source.loader.exec_module(bundle_build)


def plant_folder(tmp_path, host_bundle, sql_standin, historian_standin):
    """The plant's folder, with the bundle's templates and config.py filled in
    for the stand-ins, and the environment its scripts run in."""
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(str(host_bundle / "templates" / "exceptions.py"), str(site))
    (site / "config.py").write_text(SITE_CONFIG.format(sql=sql_standin.address, user=SQL_USER,
                                                       vumo=historian_standin.vumo_ip,
                                                       clean=historian_standin.clean_ip), encoding="utf-8")
    return site, dict(pip_alone(), GET_DATA_SQL_PASSWORD=SQL_PASSWORD, PYTHONIOENCODING="utf-8")


def pip_alone():
    """The environment without the machine's pip settings (a folder of wheels,
    an index, constraints): pip sees only what a command names."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("PIP_")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    return env


def run(command, cwd, env=None):
    done = subprocess.run(command, cwd=str(cwd), env=env or pip_alone(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, encoding="utf-8", timeout=280)
    assert done.returncode == 0, "%s\n%s" % (" ".join(map(str, command)), done.stdout)
    return done.stdout


def unpacked(archive, tmp_path_factory, name):
    folder = tmp_path_factory.mktemp(name)
    with zipfile.ZipFile(str(archive)) as bundle:
        bundle.extractall(str(folder))
    (top,) = folder.iterdir()
    return top


def bundle_for(tmp_path_factory, platform, make_wheel):
    given = os.environ.get("GET_DATA_BUNDLES")
    tag = bundle_build.platform_tag() if platform == "host" else platform
    if given:
        (archive,) = Path(given).glob("get_data-*-bundle-%s.zip" % tag)
        return archive
    wheel = make_wheel()

    def build(out):
        versions = ["3.6"] + (["newest"] if platform == "host" else [])
        command = [sys.executable, str(ROOT / "bundle" / "build.py"), "--wheel", str(wheel), "--platform", platform,
                   "--out", str(out), "--build", str(out / "build")]
        command += [word for version in versions for word in ("--python", version)]
        return Path(run(command, ROOT, env=dict(os.environ)).strip().splitlines()[-1])

    return once_per_run(tmp_path_factory, "bundle-" + tag, build)


@pytest.fixture(scope="session")
def host_bundle(tmp_path_factory, request):
    archive = bundle_for(tmp_path_factory, "host", lambda: request.getfixturevalue("wheel"))
    return unpacked(archive, tmp_path_factory, "host-bundle")


@pytest.fixture(scope="session")
def windows_bundle(tmp_path_factory, request):
    archive = bundle_for(tmp_path_factory, "win_amd64", lambda: request.getfixturevalue("windows_wheel"))
    return unpacked(archive, tmp_path_factory, "windows-bundle")


def interpreter(version):
    found = bundle_build.pyenv_versions()
    version = bundle_build.newest() if version == "newest" else version
    if version not in found:
        pytest.fail("no CPython %s among pyenv's: the bundle is proven on 3.6 and the newest" % version)
    return found[version]


def fresh_venv(version, place):
    run([str(interpreter(version)), "-m", "venv", str(place)], place.parent)
    return place / "bin" / "python"


def commands(folder):
    """{what: words} of INSTALL.txt's commands, found by what they do."""
    found = {}
    for line in (folder / "INSTALL.txt").read_text(encoding="utf-8").splitlines():
        words = shlex.split(line.split("  (", 1)[0]) if line.startswith("     ") else []
        if words[:3] == ["python", "-m", "pip"] and "pip==21.3.1" in words:
            found["pip"] = words
        elif words[:4] == ["python", "-m", "pip", "install"] and "--force-reinstall" in words:
            found["upgrade"] = words
        elif words[:4] == ["python", "-m", "pip", "install"]:
            found["install"] = words
        elif words[:4] == ["python", "-m", "pip", "uninstall"]:
            found["uninstall"] = words
        elif words[:3] == ["python", "-m", "get_data_check"]:
            found["check"] = words
        elif words[:1] == ["sha256sum"]:
            found["sums"] = words
    assert sorted(found) == ["check", "install", "pip", "sums", "uninstall", "upgrade"], found
    return found


def with_python(words, python):
    return [str(python)] + words[1:]


@pytest.mark.parametrize("which", ["windows", "host"])
def test_the_sums_cover_every_file_and_match(which, request):
    folder = request.getfixturevalue(which + "_bundle")
    listed = {}
    for line in (folder / "SHA256SUMS").read_text(encoding="utf-8").splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    files = {path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file()}
    assert set(listed) == files - {"SHA256SUMS"}
    for name, digest in listed.items():
        assert hashlib.sha256((folder / name).read_bytes()).hexdigest() == digest, name
    assert {"templates/config.py", "templates/exceptions.py", "INSTALL.txt"} <= files
    assert ".invalid" in (folder / "templates" / "config.py").read_text(encoding="utf-8")


def test_the_windows_bundle_resolves_for_36_from_its_own_files_alone(windows_bundle, tmp_path):
    """pip 3.6's own, from the bundle, resolves get_data for 64-bit Windows
    with no index: every file it takes is one of the bundle's."""
    wheels = windows_bundle / "wheels"
    names = sorted(path.name for path in wheels.iterdir())
    assert [name for name in names if name.startswith("get_data-")] == [
        next(name for name in names if re.fullmatch(r"get_data-[^-]+-cp36-abi3-win_amd64\.whl", name))]
    python = fresh_venv("3.6", tmp_path / "env")
    run(with_python(commands(windows_bundle)["pip"], python), windows_bundle)
    taken = tmp_path / "taken"
    run([str(python), "-m", "pip", "download", "get_data", "--no-index", "--find-links", str(wheels), "--platform",
         "win_amd64", "--python-version", "3.6", "--implementation", "cp", "--abi", "cp36m", "--only-binary", ":all:",
         "-d", str(taken)], tmp_path)
    got = sorted(path.name for path in taken.iterdir())
    assert got == [name for name in names if not name.startswith("pip-")]
    for name in got:
        assert (taken / name).read_bytes() == (wheels / name).read_bytes(), name
        assert name.endswith(("-win_amd64.whl", "-none-any.whl")), name




@pytest.mark.parametrize("version", ["3.6", "newest"])
def test_the_host_bundle_installs_offline_and_its_check_passes(host_bundle, version, tmp_path, sql_standin,
                                                               historian_standin):
    steps = commands(host_bundle)
    run(steps["sums"], host_bundle)
    python = fresh_venv(version, tmp_path / "env")
    if version == "3.6":
        run(with_python(steps["pip"], python), host_bundle)
    out = run(with_python(steps["install"], python), host_bundle)
    assert "get_data" in out
    site, env = plant_folder(tmp_path, host_bundle, sql_standin, historian_standin)
    report = run(with_python(steps["check"], python), site, env=env)
    assert report.endswith("get_data is ready: every step passed.\n"), report
    assert "alert.model_cfg holds 2 models" in report
    run(with_python(steps["upgrade"], python), host_bundle)
    run(with_python(steps["uninstall"], python), host_bundle)
    done = subprocess.run([str(python), "-c", "import get_data"], cwd=str(site), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, encoding="utf-8")
    assert done.returncode == 1 and "No module named 'get_data'" in done.stdout, done.stdout


def test_the_windows_steps_of_the_deploying_guide_are_the_bundles_commands():
    """What docs/deploy.md tells a deployer to type is what INSTALL.txt says
    and what the tests above run (with `py -3.6` for `python`)."""
    guide = (ROOT / "docs" / "deploy.md").read_text(encoding="utf-8")
    section = guide.split("## A Windows plant PC without a network", 1)[1]
    typed = {line.strip().replace("py -3.6 ", "python ", 1) for block in re.findall(r"^```\n(.*?)^```$", section,
                                                                                   re.M | re.S)
             for line in block.splitlines() if line.startswith("py -3.6 -m ")}
    text = bundle_build.INSTALL.format(version="1", what="64-bit Windows", pip=bundle_build.pins("3.6")["pip"])
    install = {" ".join(shlex.split(line.split("  (", 1)[0])) for line in text.splitlines()
               if line.startswith("     python -m ")}
    assert typed == install, (typed, install)


def older_bundle(bundle, place, version="0.9.0"):
    """A copy of `bundle` whose module's wheel says it is `version`, as an
    older bundle's would: the same files under the older name."""
    shutil.copytree(str(bundle), str(place))
    (wheel,) = (place / "wheels").glob("get_data-*.whl")
    current = wheel.name.split("-")[1]
    renamed = place / "wheels" / wheel.name.replace("-%s-" % current, "-%s-" % version)
    entries = []
    with zipfile.ZipFile(str(wheel)) as source:
        for info in source.infolist():
            name = info.filename.replace("get_data-%s.dist-info" % current, "get_data-%s.dist-info" % version)
            content = source.read(info)
            if name.endswith(".dist-info/METADATA"):
                content = content.replace(b"\nVersion: %s\n" % current.encode(), b"\nVersion: %s\n" % version.encode())
            if not name.endswith(".dist-info/RECORD"):
                entries.append((name, content))
            else:
                record = name
    lines = ["%s,sha256=%s,%d" % (name, base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
                                  .decode(), len(content)) for name, content in entries]
    entries.append((record, ("\n".join(lines + [record + ",,"]) + "\n").encode()))
    with zipfile.ZipFile(str(renamed), "w", zipfile.ZIP_DEFLATED) as target:
        for name, content in entries:
            target.writestr(name, content)
    wheel.unlink()
    return place


def test_the_upgrade_line_rolls_back_to_an_older_bundle_and_forward_again(host_bundle, tmp_path, sql_standin,
                                                                          historian_standin):
    """Run in a bundle's folder, the documented line puts in that bundle's
    module, older or newer than the one installed; the check says which."""
    steps = commands(host_bundle)
    older = older_bundle(host_bundle, tmp_path / "older")
    python = fresh_venv("3.6", tmp_path / "env")
    run(with_python(steps["pip"], python), host_bundle)
    run(with_python(steps["install"], python), host_bundle)
    site, env = plant_folder(tmp_path, host_bundle, sql_standin, historian_standin)
    for folder, version in ((older, "0.9.0"), (host_bundle, host_bundle.name.split("-")[1])):
        run(with_python(steps["upgrade"], python), folder)
        report = run(with_python(steps["check"], python), site, env=env)
        assert report.startswith("\u2713 get_data %s, at " % version), report
        assert report.endswith("every step passed.\n"), report
