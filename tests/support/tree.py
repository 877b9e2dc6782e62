"""The root of the work tree (or of the matrix's copy of it), for the tests
that read its files or run its scripts."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
