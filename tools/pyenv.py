"""pyenv's interpreters, as the matrix, the offline bundles and the Windows
build find them: the folder of its versions, and the newest build of each
CPython 3 minor version there."""

import os
import re
import shutil
import subprocess
from pathlib import Path


def versions_folder():
    """pyenv's versions folder: under PYENV_ROOT, else what `pyenv root`
    says, else ~/.pyenv."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
    return Path(root or Path.home() / ".pyenv") / "versions"


def newest_builds():
    """{(3, minor): the folder of pyenv's newest 3.minor.patch with a bin/python}."""
    found = {}
    folder = versions_folder()
    for entry in folder.iterdir() if folder.is_dir() else []:
        match = re.fullmatch(r"3\.(\d+)\.(\d+)", entry.name)
        if match and (entry / "bin" / "python").exists():
            minor, patch = int(match.group(1)), int(match.group(2))
            if found.get(minor, (-1,))[0] < patch:
                found[minor] = (patch, entry)
    return {(3, minor): entry for minor, (_, entry) in found.items()}
