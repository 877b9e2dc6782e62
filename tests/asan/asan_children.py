"""Loaded into the sanitized test run (``pytest -p asan_children``).

The interpreters and tools that tests start inherit the preloaded runtimes
and report every error, but unwind allocation stacks the fast way: the slow
unwinder, which finds the module's frames below the interpreter's, would
make each of them take many seconds to import numpy. Leaks are traced to the
module in the processes that run the tests, where every function is called:
a run without workers, or each pytest-xdist worker. The controller of a
parallel run starts its workers after this hook, so they inherit the slow
unwinder and change the setting for their own children in turn.
"""

import os


def pytest_configure(config):
    controller = getattr(config.option, "numprocesses", None) and not hasattr(config, "workerinput")
    if not controller:
        os.environ["ASAN_OPTIONS"] = os.environ["GET_DATA_CHILD_ASAN_OPTIONS"]
