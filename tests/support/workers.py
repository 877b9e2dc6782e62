"""How many pytest-xdist workers a run starts: one per CPU this process may
run on (os.sched_getaffinity, so a run pinned with taskset or in a
container of 2 CPUs starts 2), shared out between runs that go on at once."""

import os


def usable_cpus():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def worker_count(sharing=1):
    """Workers for each of `sharing` runs at once: at least 2, so that the
    tests run beside one another everywhere (their servers and files too)."""
    return max(2, -(-usable_cpus() // sharing))
