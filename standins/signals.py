"""Synthetic process signals for the historian stand-in.

Every item name gets its own deterministic signal, a pure function of the
name and the time, so that live values, sampled history and cleaned data of
the stand-in always agree with each other and from one run to the next.

A signal looks like a plant measurement: a level somewhere between a few
units and a thousand, a slow trend over days to weeks, a daily cycle, noise,
a rare spike, and now and then a stuck sensor that holds its value flat for
a whole window (half an hour to two hours) before it moves again.  Values are
rounded to three decimals, so a stuck sensor gives exact repeats.

Names that read like a running or status flag ("状态", "运行", "status",
"run", "state") give a 0/1 signal instead: 1 while the unit runs, 0 during
an occasional outage of six hours.

Times are "YYYY-MM-DD HH:MM:SS" texts, read as UTC wall-clock times; inside
this module a time is an integer number of milliseconds since 1970-01-01.
"""

import calendar
import datetime
import hashlib
import math
import random
import struct
import zlib

__all__ = [
    "QUALITY_GOOD",
    "parse_time",
    "format_time",
    "sampling_grid",
    "value_at",
    "signal_seed",
]

#: The quality code every sample of the stand-in carries.
QUALITY_GOOD = 192

_TIME_FORMATS = (
    "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",
    "%Y-%m-%d",
)

_STATUS_WORDS = ("状态", "运行", "status", "run", "state")

_DAY_MS = 86_400_000


def parse_time(text):
    """Milliseconds since the epoch for a time text; ValueError when unreadable.

    Accepts "YYYY-MM-DD HH:MM:SS" (also with "T" between date and time),
    "YYYY-MM-DD HH:MM" and "YYYY-MM-DD"; blanks around the text are ignored.
    """
    if not isinstance(text, str):
        raise ValueError("a time must be a text, not %s" % type(text).__name__)
    stripped = text.strip()
    for fmt in _TIME_FORMATS:
        try:
            moment = datetime.datetime.strptime(stripped, fmt)
        except ValueError:
            continue
        return calendar.timegm(moment.timetuple()) * 1000
    raise ValueError("unreadable time %r (expected YYYY-MM-DD HH:MM:SS)" % text)


def format_time(ms):
    """The "YYYY-MM-DD HH:MM:SS" text of a time in milliseconds (seconds floored)."""
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ms // 1000)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def sampling_grid(start_ms, end_ms, period_ms):
    """The sample times of one period: start, start + period, ... while before end.

    The start is included and the end is not, so an hour at five minutes has
    twelve samples, and a period whose end is not after its start has none.
    """
    if period_ms <= 0:
        raise ValueError("the sampling period must be positive")
    return range(start_ms, end_ms, period_ms) if end_ms > start_ms else range(0)


def signal_seed(name):
    """The stable 32-bit seed of an item name (CRC-32 of its UTF-8 bytes)."""
    return zlib.crc32(name.encode("utf-8", "surrogatepass"))


def _unit(seed, tag, number):
    """A uniform number in [0, 1) drawn from (seed, tag, number), stable across runs."""
    digest = hashlib.blake2b(
        struct.pack("<IBq", seed, tag, number), digest_size=8
    ).digest()
    return (int.from_bytes(digest, "little") >> 11) * (1.0 / (1 << 53))


class _Profile:
    """The fixed shape of one item's signal, drawn once from its seed."""

    __slots__ = (
        "seed", "status", "base", "trend_amp", "trend_period", "trend_phase",
        "day_amp", "day_phase", "noise", "stuck_window", "stuck_chance",
        "outage_window", "outage_chance",
    )

    def __init__(self, name):
        self.seed = signal_seed(name)
        rng = random.Random(self.seed)
        lowered = name.lower()
        self.status = any(word in lowered for word in _STATUS_WORDS)
        self.base = round(10 ** rng.uniform(0.5, 3.0), 1)
        self.trend_amp = self.base * rng.uniform(0.02, 0.10)
        self.trend_period = rng.uniform(5.0, 30.0) * _DAY_MS
        self.trend_phase = rng.uniform(0.0, 2 * math.pi)
        self.day_amp = self.base * rng.uniform(0.01, 0.05)
        self.day_phase = rng.uniform(0.0, 2 * math.pi)
        self.noise = self.base * rng.uniform(0.002, 0.01)
        self.stuck_window = rng.choice((1_800_000, 3_600_000, 7_200_000))
        self.stuck_chance = rng.uniform(0.015, 0.05)
        self.outage_window = 6 * 3_600_000
        self.outage_chance = rng.uniform(0.05, 0.15)


_profiles = {}


def _profile(name):
    profile = _profiles.get(name)
    if profile is None:
        if len(_profiles) > 10_000:
            _profiles.clear()
        profile = _profiles[name] = _Profile(name)
    return profile


def _moving_value(p, ms):
    """The value of a healthy sensor at time ms (no stuck windows)."""
    trend = p.trend_amp * math.sin(2 * math.pi * ms / p.trend_period + p.trend_phase)
    daily = p.day_amp * math.sin(2 * math.pi * (ms % _DAY_MS) / _DAY_MS + p.day_phase)
    # Gaussian noise from two uniforms (Box-Muller).
    u1 = _unit(p.seed, 1, ms) or 1e-12
    u2 = _unit(p.seed, 2, ms)
    noise = p.noise * math.sqrt(-2.0 * math.log(u1)) * math.cos(2 * math.pi * u2)
    value = p.base + trend + daily + noise
    if _unit(p.seed, 3, ms) < 0.004:  # a rare spike, well outside the usual band
        value += p.base * (0.6 if _unit(p.seed, 4, ms) < 0.5 else -0.6)
    return value


def value_at(name, ms):
    """The value of item `name` at time `ms` (milliseconds since the epoch)."""
    p = _profile(name)
    if p.status:
        window = ms // p.outage_window
        return 0.0 if _unit(p.seed, 7, window) < p.outage_chance else 1.0
    window = ms // p.stuck_window
    if _unit(p.seed, 5, window) < p.stuck_chance:
        # Stuck: the sensor holds what it read when the window began.
        ms = window * p.stuck_window
    return round(_moving_value(p, ms), 3)
