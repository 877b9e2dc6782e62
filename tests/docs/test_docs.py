"""The examples of docs/api.md, run as they are shown against the stand-ins
and compared with the output shown beside them.

Every ```python block there is a session of the interpreter (">>>" lines
and what they print); the blocks run in order, in one namespace, after
`import get_data`, against a fresh seeded SQL Server stand-in and a
historian stand-in whose live values are those of the time the document
names, as `python -m standins --now ...` serves them. A "..." in the
output shown stands for any text (the stand-ins' addresses).

The sibling modules that docs/deploy.md shows as files are written out and
imported with the module.
"""

import doctest
import os
import re
import subprocess
import sys

import pytest

from standins.plant import Plant
from standins.signals import parse_time
from tests.support.standins import SQL_PASSWORD
from tests.support.tree import ROOT

# On every version of the matrix: numpy's printing of arrays, which changes between its releases.
pytestmark = pytest.mark.versions

API = ROOT / "docs" / "api.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.M | re.S)
LIVE_AT = re.compile(r'python -m standins --now "([^"]+)"')


@pytest.fixture(scope="module")
def documented_plant(tmp_path_factory):
    """Its own stand-ins: the examples change the database."""
    now = parse_time(LIVE_AT.search(API.read_text(encoding="utf-8")).group(1))
    with Plant(str(tmp_path_factory.mktemp("docs-sql")), SQL_PASSWORD, now=lambda: now) as plant:
        yield plant


def test_the_api_examples_print_what_they_show(gd, config, documented_plant):
    plant = documented_plant
    config._VUMO_IP, config._CLEAN_IP = plant.historian.vumo_ip, plant.historian.clean_ip
    config._SQL_IP = gd._sql_ip = plant.sql.address
    gd._sql_pwd, gd._sql_user = SQL_PASSWORD, plant.user

    text = API.read_text(encoding="utf-8")
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(verbose=False, optionflags=doctest.ELLIPSIS)
    namespace = {"get_data": gd}
    report = []
    blocks = list(BLOCK.finditer(text))
    assert len(blocks) >= 10
    for block in blocks:
        line = text.count("\n", 0, block.start(1))
        test = parser.get_doctest(block.group(1), namespace, "docs/api.md", str(API), line)
        assert test.examples, "docs/api.md:%d: a python block with no >>> example is not checked" % (line + 1)
        runner.run(test, out=report.append, clear_globs=False)
        # A test works on a copy of the names it is given; the next block
        # goes on with what this one left.
        namespace.update(test.globs)
    assert runner.failures == 0, "".join(report)


FILE_BLOCK = re.compile(r"^```python\n# (\w+\.py)\n(.*?)^```", re.M | re.S)


def test_the_sibling_modules_shown_for_deploying_import_with_the_module(gd, tmp_path):
    blocks = dict(FILE_BLOCK.findall((API.parent / "deploy.md").read_text(encoding="utf-8")))
    assert sorted(blocks) == ["config.py", "exceptions.py"]
    for name, text in blocks.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.path.dirname(gd.__file__)]),
               GET_DATA_SQL_PASSWORD="from-the-environment")
    script = ("import config, exceptions, get_data; print(get_data.CleanError is exceptions.CleanError, "
              "get_data._sql_user, get_data._sql_pwd, config._HTTP_TIMEOUT)")
    result = subprocess.run([sys.executable, "-c", script], env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    assert result.stdout.split() == ["True", "alarm_reader", "from-the-environment", "(5,", "120)"], result.stderr


def test_the_documentation_index_lists_every_document():
    docs = API.parent
    index = (docs / "README.md").read_text(encoding="utf-8")
    linked = set(re.findall(r"\]\(([\w-]+\.md)[)#]", index))
    assert linked == {path.name for path in docs.glob("*.md")} - {"README.md"}


# A read of the environment with the name written out, and any name of the
# project's own (GET_DATA_...) wherever it appears, set or read.
ENV_READ = re.compile(r"""(?:environ\.get\(|environ\[|getenv\()\s*["']([A-Z][A-Z0-9_]+)["'](?!\]\s*=[^=])"""
                     r"""|["']([A-Z][A-Z0-9_]+)["'] in os\.environ""")
OWN_NAME = re.compile(r"\bGET_DATA_[A-Z0-9_]+")
SUFFIXES = ("", ".py", ".sh", ".cpp", ".h")
SOURCES = ["setup.py", "noxfile.py", "Makefile", ".ci", "src", "tests", "tools", "standins", "bench", "windows",
           "bundle", "fuzz", "demo", "examples"]


def environment_names():
    """{name: files} of every variable named in a read of the environment or
    of the project's own names, in the build's and the suite's sources."""
    found = {}
    for source in SOURCES:
        path = ROOT / source
        files = [path] if path.is_file() else [p for p in path.rglob("*") if p.is_file() and p.suffix in SUFFIXES]
        for file in files:
            text = file.read_text(encoding="utf-8", errors="replace")
            read = {name for pair in ENV_READ.findall(text) for name in pair if name}
            for name in read | set(OWN_NAME.findall(text)):
                found.setdefault(name, set()).add(str(file.relative_to(ROOT)))
    return found


@pytest.mark.skipif(not (ROOT / "setup.py").is_file(),
                    reason="reads the work tree (the matrix copies tests/, standins/ and docs/ only)")
def test_every_environment_variable_is_documented_in_the_development_guide():
    guide = (API.parent / "development.md").read_text(encoding="utf-8")
    section = guide.split("## Environment variables", 1)[1].split("\n## ", 1)[0]
    documented = set(re.findall(r"^\| `([A-Z][A-Z0-9_]+)`", section, re.M))
    found = environment_names()
    assert {"GET_DATA_CFLAGS", "GET_DATA_WHEEL", "PYENV_ROOT"} <= set(found), "the search finds nothing"
    missing = {name: sorted(files) for name, files in found.items() if name not in documented}
    assert not missing, "read but not in the table of docs/development.md: %s" % missing
    assert documented <= set(found), "documented but read nowhere: %s" % sorted(documented - set(found))

