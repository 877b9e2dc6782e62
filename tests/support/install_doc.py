"""The commands of docs/install.md, which the checks of the build and the
install (tools/matrix/install.py) run word for word, and what those checks
read from their results: the package's own description in setup.cfg, the
metadata of a wheel, and the files a `pip install` collected.

A command is a line of a fenced block without a language (a ```python
block is an example, not a command). The checks find each command by what
it does, in `Commands.one(kind)`:

    pip for 3.6       python -m pip install pip==...
    build             pip wheel ... .                  (the source folder)
    build tool        pip install build
    sdist             python -m build --sdist ...
    build from sdist  pip wheel ... <file>.tar.gz
    windows check     pip download ... --platform win_amd64 ...

and the install of a wheel by its file name (`Commands.install(name)`).
"""

import configparser
import re
import shlex
import zipfile

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from tests.support.tree import ROOT

DOC = ROOT / "docs" / "install.md"
BLOCK = re.compile(r"^```\n(.*?)^```$", re.M | re.S)


def _kind(words):
    if words[:4] == ["python", "-m", "pip", "install"] and len(words) == 5 and words[4].startswith("pip=="):
        return "pip for 3.6"
    if words[:2] == ["pip", "wheel"] and words[-1] == ".":
        return "build"
    if words[:2] == ["pip", "wheel"] and words[-1].endswith(".tar.gz"):
        return "build from sdist"
    if words == ["pip", "install", "build"]:
        return "build tool"
    if words[:4] == ["python", "-m", "build", "--sdist"]:
        return "sdist"
    if words[:2] == ["pip", "install"] and words[-1].endswith(".whl"):
        return "install"
    if words[:2] == ["pip", "download"] and "win_amd64" in words:
        return "windows check"
    return None


class Commands:
    """The commands of a document, sorted by what they do."""

    def __init__(self, text, where="docs/install.md"):
        self.where = where
        self.found = {}
        for block in BLOCK.finditer(text):
            for line in block.group(1).splitlines():
                if line.strip():
                    self.found.setdefault(_kind(shlex.split(line)), []).append(line.strip())

    @classmethod
    def read(cls):
        return cls(DOC.read_text(encoding="utf-8"))

    def one(self, kind):
        found = self.found.get(kind, [])
        if len(found) != 1:
            raise LookupError("%s has %d commands of the kind %r, where the checks run one: %s"
                              % (self.where, len(found), kind, found))
        return found[0]

    def install(self, wheel_name):
        """The command that installs the wheel of this file name."""
        for command in self.found.get("install", []):
            if shlex.split(command)[-1] == wheel_name:
                return command
        raise LookupError("%s has no `pip install %s`; it installs %s"
                          % (self.where, wheel_name, self.found.get("install", [])))

    def windows_check(self, version):
        """The download check for 64-bit Windows, for CPython `version`
        ((3, 6)): the document gives it for 3.6, to be run with that
        version's number after --python-version."""
        words = shlex.split(self.one("windows check"))
        if "--python-version" not in words:
            raise LookupError("%s: the Windows check names no --python-version" % self.where)
        words[words.index("--python-version") + 1] = "%d.%d" % version
        return " ".join(words)


def declared():
    """(name, version, requirements) as setup.cfg describes the package."""
    config = configparser.ConfigParser()
    config.read(str(ROOT / "setup.cfg"), encoding="utf-8")
    lines = config["options"]["install_requires"].strip().splitlines()
    return config["metadata"]["name"], config["metadata"]["version"], _requirements(lines)


def _requirements(lines):
    """The run-time requirements among `lines`, comparable whichever
    setuptools wrote them ("pymssql (<2.3.1) ; ..." or "pymssql<2.3.1; ...")."""
    found = set()
    for line in lines:
        requirement = Requirement(line)
        marker = str(requirement.marker) if requirement.marker else ""
        if "extra" not in marker:
            found.add((canonicalize_name(requirement.name), str(requirement.specifier), marker))
    return found


def wheel_metadata(wheel):
    """(name, version, requirements) from the METADATA of a wheel."""
    with zipfile.ZipFile(str(wheel)) as archive:
        (name,) = [name for name in archive.namelist() if re.fullmatch(r"[^/]+\.dist-info/METADATA", name)]
        text = archive.read(name).decode("utf-8")
    headers = text.split("\n\n", 1)[0].splitlines()
    field = {}
    for header in headers:
        key, _, value = header.partition(": ")
        field.setdefault(key, []).append(value)
    return field["Name"][0], field["Version"][0], _requirements(field.get("Requires-Dist", []))


def metadata_faults(wheel):
    """How a wheel's metadata differs from setup.cfg's description (empty
    when it does not): the name, the version and the requirements."""
    name, version, requirements = declared()
    found_name, found_version, found_requirements = wheel_metadata(wheel)
    faults = []
    if canonicalize_name(found_name) != canonicalize_name(name) or found_version != version:
        faults.append("%s %s, not %s %s" % (found_name, found_version, name, version))
    if found_requirements != requirements:
        faults.append("requirements %s, not %s" % (sorted(found_requirements), sorted(requirements)))
    return faults


COLLECTED = re.compile(r"^\s*(?:Downloading|Using cached|Processing)\s+(\S+)", re.M)


def built_from_source(pip_output, installed):
    """The distributions a `pip install` took from source, by its output:
    every file it collected that is not a wheel, and every wheel with a bare
    `linux_*` platform tag (PyPI takes manylinux wheels only, so such a
    wheel was built here, from a source distribution, and then kept in pip's
    cache), except the wheel installed by name."""
    found = []
    for path in COLLECTED.findall(pip_output):
        name = path.split("#", 1)[0].rstrip("/").rsplit("/", 1)[-1]
        if name.endswith(".metadata"):
            name = name[: -len(".metadata")]
        if name == installed:
            continue
        if not name.endswith(".whl") or re.search(r"-linux_[^-.]+\.whl$", name):
            found.append(name)
    return found
