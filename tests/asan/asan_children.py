"""Loaded into the sanitized test run (``pytest -p asan_children``).

The interpreters and tools that tests start inherit the preloaded runtimes
and report every error, but unwind allocation stacks the fast way: the slow
unwinder, which finds the module's frames below the interpreter's, would
make each of them take many seconds to import numpy. Leaks are traced to the
module in the test process itself, where every function is called.
"""

import os

os.environ["ASAN_OPTIONS"] = os.environ["GET_DATA_CHILD_ASAN_OPTIONS"]
