"""The includes of the module's sources, drawn folder by folder, and the
one rule they keep: they run down, from the public functions to what they
use, never back up.

    python tools/includes.py

prints every include between folders of src/get_data, with the level of
each end, then each include that runs up or sideways, and fails if there is
one. The levels, highest first:

    module                      the import and the function table
    cleaning, store, analysis   the public functions and their helpers
    historian                   the historian's HTTP queries
    historian/reply             the reader of cleaned-data replies
    common                      the shared mechanics

A file includes headers of its own folder or of a lower level; folders of
the same level (cleaning, store, analysis) include nothing of each other.
A new folder needs a level here before its files may include or be
included. Inside a folder, too, the includes run one way: taking a header
and the source of the same name as one piece, no piece includes, through
others, one that includes it.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(ROOT, "src", "get_data")

LEVELS = {
    "module": 4,
    "cleaning": 3,
    "store": 3,
    "analysis": 3,
    "historian": 2,
    "historian/reply": 1,
    "common": 0,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The folder of a path relative to src/get_data, in "/" form."""
    return os.path.dirname(path).replace(os.sep, "/")


def includes(root=SOURCES):
    """(file, included header) for every quoted include under `root`, both
    relative to it."""
    found = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as source:
                text = source.read()
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            found.extend((relative, header) for header in INCLUDE.findall(text))
    return sorted(found)


def wrong_way(edges):
    """The includes that break the rule, each with the reason."""
    wrong = []
    for path, header in edges:
        source, target = folder_of(path), folder_of(header)
        if source == target:
            continue
        if source not in LEVELS or target not in LEVELS:
            unknown = source if source not in LEVELS else target
            wrong.append((path, header, "folder %s has no level" % (unknown or ".")))
        elif LEVELS[target] > LEVELS[source]:
            wrong.append((path, header, "runs up from %s to %s" % (source, target)))
        elif LEVELS[target] == LEVELS[source]:
            wrong.append((path, header, "runs sideways from %s to %s" % (source, target)))
    return wrong


def piece_of(path):
    """A header and its source are one piece: the path without its suffix."""
    return os.path.splitext(path)[0]


def cycles(edges):
    """The includes that close a loop of pieces: (file, header) where the
    header's piece reaches the file's piece again."""
    reaches = {}
    for path, header in edges:
        if piece_of(path) != piece_of(header):
            reaches.setdefault(piece_of(path), set()).add(piece_of(header))

    def reachable(start):
        seen, todo = set(), [start]
        while todo:
            for following in reaches.get(todo.pop(), ()):
                if following not in seen:
                    seen.add(following)
                    todo.append(following)
        return seen

    return [(path, header, "closes a loop back to %s" % piece_of(path)) for path, header in edges
            if piece_of(path) != piece_of(header) and piece_of(path) in reachable(piece_of(header))]


def main(root=SOURCES):
    edges = includes(root)
    drawn = sorted({(folder_of(p), folder_of(h)) for p, h in edges if folder_of(p) != folder_of(h)},
                   key=lambda edge: (-LEVELS.get(edge[0], 99), edge))
    for source, target in drawn:
        print("%s (%s) -> %s (%s)" % (source, LEVELS.get(source, "?"), target, LEVELS.get(target, "?")))
    wrong = wrong_way(edges) + cycles(edges)
    for path, header, reason in wrong:
        print("%s includes %s: %s" % (path, header, reason))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else SOURCES))
