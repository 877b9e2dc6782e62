"""Loaded into the sanitized test run (``pytest -p asan_children``): which
process unwinds allocation stacks which way.

tools/asan/run.py starts pytest's controller with the fast unwinder: it runs
no test. Before it starts its pytest-xdist workers, the controller hands
them GET_DATA_TEST_ASAN_OPTIONS: the fast unwinder too, or, with
GET_DATA_ASAN_EXACT_STACKS=1, the slow one, which follows an allocation
stack through the interpreter to the module's frames to trace a leak to its
source. Each worker then sets the fast unwinder again for the interpreters
and tools its tests start (GET_DATA_CHILD_ASAN_OPTIONS): the slow unwinder
would make each of them take many seconds to import numpy.
"""

import os

import pytest


def pytest_configure(config):
    if hasattr(config, "workerinput"):
        os.environ["ASAN_OPTIONS"] = os.environ["GET_DATA_CHILD_ASAN_OPTIONS"]
    elif getattr(config.option, "numprocesses", None):
        os.environ["ASAN_OPTIONS"] = os.environ["GET_DATA_TEST_ASAN_OPTIONS"]
    else:
        raise pytest.UsageError("the sanitized run traces leaks to the module in pytest-xdist workers: "
                                "run it with -n 1 or more")
