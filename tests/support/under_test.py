"""Which get_data the tests import: the one built and installed for them.

`make test` installs the module into .venv, the matrix into each version's
environment; the sanitizer run builds its own and names its folder in
GET_DATA_UNDER_TEST. Any other copy that `import get_data` would find
first, above all the get_data*.so that `setup.py build_ext --inplace`
leaves in the repository root (which is on the tests' path), would be
tested instead, silently. conftest.py refuses to run then, and
tools/matrix/run.py and tools/asan/run.py ask the same before they run:

    python -m tests.support.under_test      # exit status 1 and the reason

To test an in-place build on purpose, name its folder:
GET_DATA_UNDER_TEST=. .venv/bin/python -m pytest tests
"""

import importlib.util
import os
import sys
import sysconfig

VARIABLE = "GET_DATA_UNDER_TEST"


def expected_folder():
    """Where the module under test must be found: the folder named in
    GET_DATA_UNDER_TEST, else this interpreter's site-packages."""
    given = os.environ.get(VARIABLE)
    return os.path.realpath(given if given else sysconfig.get_paths()["platlib"])


def problem():
    """None when `import get_data` would load the module from expected_folder(),
    else a text that says what it would load instead and what to do."""
    expected = expected_folder()
    found_module = importlib.util.find_spec("get_data")
    if found_module is None or not found_module.origin:
        return "no module get_data can be imported; the tests expect the one installed in %s" % expected
    found = os.path.realpath(found_module.origin)
    if os.path.dirname(found) == expected:
        return None
    return ("import get_data would load %s, not the module built and installed in %s.\n"
            "A leftover of `setup.py build_ext --inplace`? Remove it (rm %s) to test what was installed, "
            "or set %s to its folder to test that copy on purpose."
            % (found, expected, found, VARIABLE))


if __name__ == "__main__":
    found = problem()
    print(found or "get_data under test: %s" % importlib.util.find_spec("get_data").origin)
    sys.exit(1 if found else 0)
