"""The module's sources, listed once: the build (setup.py and
windows/build.py), the lint (`make lint`), the compilation database that
clang-tidy reads and the source distribution all take them from here.

    python tools/sources.py {compiled,distributed,lint,format}

prints the files, one a line: every compiled source (C++ and C); those and
every header (what a build reads, and the source distribution carries);
the sources that clang-tidy checks; the files that clang-format lays out.

Each group is a folder and the patterns of its files under it: its compiled
sources, in the language they are compiled as, and the headers beside them.
A vendored C library goes in a group of its own under third_party/<lib>/,
with `lint=False`: the lint covers the project's own sources, under src/.
"""

import glob
import os
import sys
from collections import namedtuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

Group = namedtuple("Group", "language folder sources headers include lint")

GROUPS = [
    # The module: its includes are written from src/get_data down.
    Group("c++", "src/get_data", sources=["**/*.cpp"], headers=["**/*.h"], include=True, lint=True),
]


# Vendored libraries built apart, each into a static archive with options of
# its own (setup.py's and windows/build.py's inflater_archive): a library
# builds the files its sources.txt lists, and the source distribution
# carries its whole folder, licence included.
VENDORED = ["third_party/isa-l"]


def vendored_sources(folder):
    """The files a vendored library builds (C and assembly), relative to the
    root, in the order of its sources.txt."""
    with open(os.path.join(ROOT, folder, "sources.txt")) as listing:
        return [folder + "/" + line.strip() for line in listing if line.strip() and not line.startswith("#")]


def vendored_files():
    found = []
    for folder in VENDORED:
        for path in glob.glob(os.path.join(ROOT, folder, "**", "*"), recursive=True):
            if os.path.isfile(path):
                found.append(os.path.relpath(path, ROOT).replace(os.sep, "/"))
    return sorted(found)


def _files(group, patterns):
    found = set()
    for pattern in patterns:
        for path in glob.glob(os.path.join(ROOT, group.folder, pattern), recursive=True):
            found.add(os.path.relpath(path, ROOT).replace(os.sep, "/"))
    return sorted(found)


def compiled(language=None):
    """The compiled sources, relative to the root (in "/" form), of one
    language ("c++" or "c") or of all."""
    return [path for group in GROUPS if language in (None, group.language) for path in _files(group, group.sources)]


def language_of(path):
    """The language a compiled source is compiled as."""
    for group in GROUPS:
        if path in _files(group, group.sources):
            return group.language
    for folder in VENDORED:
        if path.endswith(".c") and path in vendored_sources(folder):
            return "c"
    raise LookupError("%s is not among the compiled sources of tools/sources.py" % path)


def headers():
    return [path for group in GROUPS for path in _files(group, group.headers)]


def include_dirs():
    """The folders given to the compiler with -I."""
    return [group.folder for group in GROUPS if group.include]


def lint_sources():
    """The sources clang-tidy checks: the project's own."""
    return [path for group in GROUPS if group.lint for path in _files(group, group.sources)]


def format_files():
    """The files clang-format lays out: the project's own sources and headers."""
    return sorted(path for group in GROUPS if group.lint
                  for path in _files(group, group.sources) + _files(group, group.headers))


def distributed():
    """What the source distribution carries for a build: every source and
    header, the vendored libraries, and this list."""
    return compiled() + headers() + vendored_files() + ["tools/sources.py"]


if __name__ == "__main__":
    choices = {"compiled": compiled, "distributed": distributed, "lint": lint_sources, "format": format_files}
    if len(sys.argv) != 2 or sys.argv[1] not in choices:
        sys.exit("usage: python tools/sources.py {%s}" % ",".join(choices))
    print("\n".join(choices[sys.argv[1]]()))
