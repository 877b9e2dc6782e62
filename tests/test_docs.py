"""The examples of docs/api.md, run as they are shown against the stand-ins
and compared with the output shown beside them.

Every ```python block there is a session of the interpreter (">>>" lines
and what they print); the blocks run in order, in one namespace, after
`import get_data`, against a fresh seeded SQL Server stand-in and a
historian stand-in whose live values are those of the time the document
names, as `python -m standins --now ...` serves them.
"""

import doctest
import re
from pathlib import Path

import pytest

from standins.plant import Plant
from standins.signals import parse_time
from tests.support.standins import SQL_PASSWORD

API = Path(__file__).resolve().parent.parent / "docs" / "api.md"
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
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(verbose=False)
    namespace = {"get_data": gd}
    report = []
    blocks = list(BLOCK.finditer(text))
    assert len(blocks) >= 10
    for block in blocks:
        line = text.count("\n", 0, block.start(1))
        test = parser.get_doctest(block.group(1), namespace, "docs/api.md", str(API), line)
        assert test.examples, "docs/api.md:%d: a python block with no >>> example is not checked" % (line + 1)
        runner.run(test, out=report.append, clear_globs=False)
    assert runner.failures == 0, "".join(report)


def test_the_documentation_index_lists_every_document():
    docs = API.parent
    index = (docs / "README.md").read_text(encoding="utf-8")
    linked = set(re.findall(r"\]\(([\w-]+\.md)[)#]", index))
    assert linked == {path.name for path in docs.glob("*.md")} - {"README.md"}
