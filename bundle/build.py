"""Build the offline bundle of get_data for a plant PC: one zip file that holds
everything an install without a network needs.

    .venv/bin/python bundle/build.py --wheel WHEEL [--platform win_amd64] [--python 3.6 ...] [--out DIR]

The bundle for a platform, dist/get_data-<version>-bundle-<platform>.zip,
holds one folder, get_data-<version>-<platform>/, with

* wheels/: the module's wheel for the platform and a binary wheel of every
  package it needs, for each CPython version asked for (the deployment's
  3.6 by default), at the versions pinned in bundle/constraints.txt; for
  3.6 also pip 21.3.1, the last pip for 3.6, which knows the platform tags
  of those wheels;
* templates/: the installation's two sibling modules, config.py (hosts in
  the reserved domain .invalid, to be filled in) and exceptions.py;
* INSTALL.txt: the commands that check the files, install, check the
  installation, upgrade or roll back, and uninstall;
* SHA256SUMS: the SHA-256 of every other file, as `sha256sum -c` reads it.

The dependency wheels come from PyPI through `pip download --only-binary
:all:`, run by the pip of each CPython version asked for (pyenv's; pip
reads the requirements' version conditions for the interpreter it runs
on), with `--platform win_amd64 --python-version X --implementation cp
--abi cpXY(m)` for Windows and the interpreter's own platform for
`--platform host`. The build fails where a package it downloads is not
pinned in the constraints for that version, so a bundle carries nothing
that was not chosen.
"""

import argparse
import hashlib
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import pyenv  # noqa: E402  (tools/pyenv.py)

ROOT = Path(__file__).resolve().parent.parent
CONSTRAINTS = ROOT / "bundle" / "constraints.txt"
TEMPLATES = [ROOT / "examples" / "config.py", ROOT / "examples" / "exceptions.py"]
PIN = re.compile(r"^([A-Za-z0-9_.-]+)==([^;\s]+)\s*(?:;\s*python_version\s*(<=|>=|<|>|==|!=)\s*\"([0-9.]+)\")?\s*$")
COMPARE = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
           ">=": lambda a, b: a >= b, "==": lambda a, b: a == b, "!=": lambda a, b: a != b}


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def normal(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins(version):
    """{project: version} that bundle/constraints.txt pins for CPython `version` ("3.6")."""
    found = {}
    for number, line in enumerate(CONSTRAINTS.read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        match = PIN.match(line)
        if not match:
            sys.exit("%s:%d: not a pin of the form name==version[; python_version <op> \"X.Y\"]: %s"
                     % (CONSTRAINTS, number, line))
        name, pinned, operator, bound = match.groups()
        if operator is None or COMPARE[operator](version_tuple(version), version_tuple(bound)):
            found[normal(name)] = pinned
    return found


def run(command, **kwargs):
    result = subprocess.run([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, **kwargs)
    if result.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(str(part) for part in command), result.stdout))
    return result.stdout


def pyenv_versions():
    """{"3.6": python, ...}: pyenv's newest CPython 3 of each minor version."""
    return {"%d.%d" % version: folder / "bin" / "python" for version, folder in pyenv.newest_builds().items()}


def pyenv_python(version):
    """pyenv's newest CPython of minor version `version` ("3.6")."""
    found = pyenv_versions()
    if version not in found:
        sys.exit("no CPython %s among pyenv's (pyenv install %s)" % (version, version))
    return found[version]


def newest():
    """The newest minor version of CPython that pyenv has, as "3.13"."""
    found = pyenv_versions()
    if not found:
        sys.exit("pyenv has no CPython 3")
    return max(found, key=version_tuple)


def downloader(version, work):
    """The pip of a virtual environment of CPython `version`, with the pip
    the constraints pin for it (if any)."""
    place = work / ("pip-" + version)
    python = place / "bin" / "python"
    if not python.exists():
        run([pyenv_python(version), "-m", "venv", place])
    pinned = pins(version).get("pip")
    if pinned:
        run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "pip==" + pinned])
    return python


def platform_options(platform, version):
    if platform == "host":
        return []
    digits = version.replace(".", "")
    abi = "cp%s%s" % (digits, "m" if version_tuple(version) < (3, 8) else "")
    return ["--platform", platform, "--python-version", version, "--implementation", "cp", "--abi", abi]


def download(wheel, platform, version, wheels, work):
    """The wheel and its dependencies for one CPython version, into `wheels`."""
    python = downloader(version, work)
    target = work / ("download-%s-%s" % (platform, version))
    shutil.rmtree(str(target), ignore_errors=True)
    wanted = [str(wheel)] + (["pip==" + pins(version)["pip"]] if "pip" in pins(version) else [])
    run([python, "-m", "pip", "download", "--quiet", "--disable-pip-version-check", "--only-binary", ":all:",
         *platform_options(platform, version), "--constraint", CONSTRAINTS, "--dest", target, *wanted])
    pinned = pins(version)
    for path in sorted(target.iterdir()):
        name, found = path.name.split("-")[:2]
        if path.name != wheel.name and pinned.get(normal(name)) != found:
            sys.exit("%s for CPython %s is not pinned in %s (pinned: %s)"
                     % (path.name, version, CONSTRAINTS, pinned.get(normal(name), "nothing")))
        shutil.copyfile(str(path), str(wheels / path.name))


INSTALL = """get_data {version}, offline bundle for {what}

Everything below runs in this folder, in a console of the account that runs
the plant's scripts, with the Python that runs them (on Windows `py -3.6`
in place of `python` where several are installed). docs/deploy.md of the
source tells each step at length.

1. The files are as built:
     sha256sum -c SHA256SUMS                          (Linux)
     Get-FileHash -Algorithm SHA256 wheels\\*, templates\\*, INSTALL.txt
                                                      (Windows PowerShell; compare with SHA256SUMS)
2. On CPython 3.6, the pip that knows these wheels' platform tags:
     python -m pip install --no-index --find-links wheels pip=={pip}
3. The install:
     python -m pip install --no-index --find-links wheels get_data
4. The sibling modules: copy templates/config.py and templates/exceptions.py
   beside the plant's scripts, put the plant's addresses into config.py,
   and give the database password to the account that runs the scripts:
     setx GET_DATA_SQL_PASSWORD "the password"        (Windows; then open a new console)
5. The check, in the scripts' folder (exit status 0 when every step passed):
     python -m get_data_check
6. Upgrade, or roll back to an older bundle: in that bundle's folder,
     python -m pip install --no-index --find-links wheels --force-reinstall get_data
   then the check again.
7. Uninstall (the packages it brought stay; they are listed in wheels/):
     python -m pip uninstall --yes get_data
"""


def describe(platform, versions):
    where = "64-bit Windows" if platform == "win_amd64" else "this build machine's platform (%s)" % platform_tag()
    return "CPython %s on %s" % (" and ".join(versions), where)


def platform_tag():
    import sysconfig

    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def sha256(path):
    digest = hashlib.sha256()
    with open(str(path), "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def build(wheel, platform, versions, out, work):
    package, version = wheel.name.split("-")[:2]
    name = "%s-%s-%s" % (package, version, platform_tag() if platform == "host" else platform)
    folder = work / name
    shutil.rmtree(str(folder), ignore_errors=True)
    (folder / "wheels").mkdir(parents=True)
    (folder / "templates").mkdir()
    for each in versions:
        download(wheel, platform, each, folder / "wheels", work)
    for template in TEMPLATES:
        shutil.copyfile(str(template), str(folder / "templates" / template.name))
    pip = pins("3.6").get("pip", "21.3.1")
    (folder / "INSTALL.txt").write_text(INSTALL.format(version=version, what=describe(platform, versions), pip=pip),
                                        encoding="utf-8")
    files = sorted(path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file())
    sums = "".join("%s  %s\n" % (sha256(folder / entry), entry) for entry in files)
    (folder / "SHA256SUMS").write_text(sums, encoding="utf-8")
    out.mkdir(parents=True, exist_ok=True)
    archive = out / ("%s-%s-bundle-%s.zip" % (package, version, name.split("-", 2)[2]))
    with zipfile.ZipFile(str(archive), "w", zipfile.ZIP_DEFLATED) as bundle:
        for entry in files + ["SHA256SUMS"]:
            bundle.write(str(folder / entry), "%s/%s" % (name, entry))
    return archive


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", type=Path, required=True, help="the module's wheel for the platform")
    parser.add_argument("--platform", default="win_amd64", help="win_amd64 (default) or host")
    parser.add_argument("--python", action="append",
                        help="a CPython version the bundle serves, or `newest` for pyenv's newest (default: 3.6)")
    parser.add_argument("--out", type=Path, default=ROOT / "dist", help="where the zip goes (default: dist/)")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bundle", help="intermediate files")
    args = parser.parse_args()
    args.build.mkdir(parents=True, exist_ok=True)
    versions = [newest() if each == "newest" else each for each in args.python or ["3.6"]]
    print(build(args.wheel.resolve(), args.platform, versions, args.out, args.build.resolve()))


if __name__ == "__main__":
    main()
