"""The tests are laid out as the code is: every test module sits in one of
the folders of tests/ (docs/development.md names them), imports nothing from
another test module, and tests/support, whose modules pytest never
collects, holds no test that would silently never run."""

import ast

import pytest

from tests.support.tree import ROOT

FOLDERS = {"module", "common", "store", "historian", "historian/reply", "cleaning", "analysis", "delivery", "docs",
           "standins", "tooling"}


def faults(tests):
    """What is out of place under the folder `tests`, one text each."""
    found = []
    for path in sorted(tests.rglob("*.py")):
        where = path.parent.relative_to(tests).as_posix()
        name = path.relative_to(tests).as_posix()
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        if path.name.startswith("test_") and where not in FOLDERS:
            found.append("%s is outside the folders of the tests" % name)
        if where == "support" or where.startswith("support/"):
            found += ["%s defines %s, which pytest never collects there" % (name, node.name)
                      for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))
                      and node.name.lower().startswith("test")]
        for node in ast.walk(tree):
            modules = ([alias.name for alias in node.names] if isinstance(node, ast.Import)
                       else [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
            found += ["%s imports %s, a test module" % (name, module) for module in modules
                      if module.split(".")[-1].startswith("test_")]
    return found


def test_the_tests_are_where_the_layout_puts_them():
    assert faults(ROOT / "tests") == []


@pytest.mark.parametrize("files, fault", [
    ({"historian/reply/test_a.py": "from tests.support.replies import CORPUS\n",
      "support/replies.py": "CORPUS = []\ndef corpus_of(x):\n    pass\n"}, None),
    ({"test_a.py": "def test_a():\n    pass\n"}, "test_a.py is outside the folders of the tests"),
    ({"extra/test_a.py": ""}, "extra/test_a.py is outside the folders"),
    ({"support/replies.py": "def test_corpus():\n    pass\n"}, "support/replies.py defines test_corpus"),
    ({"support/replies.py": "class TestCorpus:\n    pass\n"}, "support/replies.py defines TestCorpus"),
    ({"module/test_a.py": "from tests.historian.reply.test_fast_reply import ROADS\n"},
     "module/test_a.py imports tests.historian.reply.test_fast_reply, a test module"),
    ({"module/test_a.py": "def f():\n    import test_module\n"}, "imports test_module, a test module"),
])
def test_the_check_names_what_is_out_of_place(tmp_path, files, fault):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    found = faults(tmp_path)
    if fault is None:
        assert found == []
    else:
        assert len(found) == 1 and fault in found[0], found
