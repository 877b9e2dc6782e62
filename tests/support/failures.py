"""What the tests of a failed call share: the hour both the stand-ins'
seeded data and the tests ask for, the traceback as a script prints it, and
the check every failure keeps first, that it raises the exception type and
arguments callers catch."""

import traceback

import pytest

HOUR = "2026-11-01 00:00:00,2026-11-01 01:00:00"
PERIODS = [{"StartingTime": "2026-11-01 00:00:00", "TerminalTime": "2026-11-01 01:00:00"}]


def printed(error):
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))


def raised_by(call, module, kind, args):
    """The error `call(module)` raises: of type `kind` itself, with `args`
    (None: any)."""
    with pytest.raises(kind) as raising:
        call(module)
    error = raising.value
    assert type(error) is kind
    if args is not None:
        assert error.args == args
    return error
