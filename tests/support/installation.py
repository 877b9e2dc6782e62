"""An installation as a deployment lays it out, for an interpreter a test
starts: the module under test beside the sibling modules config.py and
exceptions.py written into a folder of the test's."""

import os
import textwrap

import get_data


def installation(tmp_path, config_text, exceptions_text="class CleanError(Exception):\n    pass\n"):
    """The environment of an interpreter that imports the module under test
    beside the sibling modules written into `tmp_path`."""
    (tmp_path / "config.py").write_text(textwrap.dedent(config_text))
    (tmp_path / "exceptions.py").write_text(textwrap.dedent(exceptions_text))
    module_dir = os.path.dirname(get_data.__file__)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), module_dir]))
