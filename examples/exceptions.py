"""Exceptions of one installation, imported by get_data as the module `exceptions`."""


class CleanError(Exception):
    """The cleaning service answered with something that is not JSON."""
