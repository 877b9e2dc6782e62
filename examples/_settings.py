"""The example scripts' refusal of the example settings.

examples/config.py names the hosts of a plant in the reserved domain
.invalid, which never resolves: a script of this folder run in place would
only wait for a server that is not there. It ends at once instead, saying
where servers that answer are.
"""

import sys

import config

EXAMPLE_DOMAIN = ".invalid"
SETTINGS = ("_SQL_IP", "_VUMO_IP", "_CLEAN_IP")


def refuse_example_settings():
    """Ends the script (status 1) where a setting of `config` still names an
    example host."""
    examples = [name for name in SETTINGS if EXAMPLE_DOMAIN in str(getattr(config, name, "")).split(":")[0]]
    if examples:
        sys.exit(
            "%s: %s name example hosts (%s) that reach no server. To run the examples, use the stand-ins' config: "
            "`make demo` runs them all against the stand-in servers; `make standins` starts the servers and prints "
            "a config.py for them (docs/development.md, \"A script of your own against the stand-ins\"). At a plant, "
            "put the plant's own addresses into the installation's config.py (docs/deploy.md)."
            % (getattr(config, "__file__", "config"), ", ".join(examples),
               ", ".join(str(getattr(config, name)) for name in examples)))
