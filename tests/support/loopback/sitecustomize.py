"""Started by every interpreter with this folder on PYTHONPATH: the test
session's refusal of connections outside loopback (loopback_only.py), then
the sitecustomize this one hides, if there is one."""

import importlib.machinery
import os
import sys

import loopback_only

loopback_only.install()

_here = os.path.dirname(os.path.abspath(__file__))
_other = importlib.machinery.PathFinder.find_spec(
    "sitecustomize", [entry for entry in sys.path if os.path.abspath(entry or ".") != _here])
if _other is not None and _other.loader is not None:
    _module = type(sys)("sitecustomize")
    _module.__file__ = _other.origin
    _other.loader.exec_module(_module)
