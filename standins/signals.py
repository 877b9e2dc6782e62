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

The points of the two models seeded into the SQL Server stand-in
(standins/models.json) read as the plant they belong to instead:

* unit 1 (660 MW): a running state that is 1 except during outages of six
  hours; a load between about 300 and 600 MW with a daily cycle, held near
  175 MW for a few hours now and then, 0 in an outage and ramping up over two
  hours after one, while the steam is up well before; a main steam temperature
  near 540 ℃ with excursions of about 25 ℃ now and then; a main steam
  pressure near 16 MPa; a feedwater flow that follows the load (about 1,500
  t/h at 450 MW); a spray water flow of a few tens of t/h;
* the feed loop: a feed pump that stops now and then for three hours (flow,
  current and discharge pressure drop, the loop goes to manual and its valve
  holds still); a flow setpoint set by the level controller, so it moves
  with every sample; the flow following it; a valve opening that runs into
  its stop now and then; a separator level that overshoots its band now and
  then; a reactor temperature near 180 ℃ with rare spikes; a system pressure
  near 2 MPa.

Their sensors stick, too, so that cleaning each model with its own limits,
condition and dead-zone flags keeps most samples and drops some for each of
the three reasons.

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


# --------------------------------------------------------------------------
# The points of the seeded models
# --------------------------------------------------------------------------

_HOUR_MS = 3_600_000


def _gauss(seed, ms):
    """A standard normal draw for (seed, ms), stable across runs (Box-Muller)."""
    u1 = _unit(seed, 1, ms) or 1e-12
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2 * math.pi * _unit(seed, 2, ms))


def _wave(ms, period_ms, phase=0.0):
    return math.sin(2 * math.pi * ms / period_ms + phase)


def _bump(seed, tag, ms, window_ms, chance):
    """A signed bump of height up to 1 across the windows that draw one, else 0.

    The bump rises and falls over its window; its sign is drawn with it.
    """
    window = ms // window_ms
    if _unit(seed, tag, window) >= chance:
        return 0.0
    sign = 1.0 if _unit(seed, tag + 1, window) < 0.5 else -1.0
    return sign * math.sin(math.pi * (ms - window * window_ms) / window_ms)


class _Stop:
    """Stops of a unit or a pump: whole windows, each stopped with a chance,
    and afterwards a ramp back to full duty."""

    def __init__(self, name, window_ms, chance, ramp_ms):
        self.seed = signal_seed(name)
        self.window_ms = window_ms
        self.chance = chance
        self.ramp_ms = ramp_ms

    def stopped(self, ms):
        return _unit(self.seed, 7, ms // self.window_ms) < self.chance

    def stop_start(self, ms):
        return ms - ms % self.window_ms

    def duty(self, ms):
        """0 while stopped, rising to 1 over the ramp after a stop, else 1."""
        if self.stopped(ms):
            return 0.0
        since = ms % self.window_ms
        if since < self.ramp_ms and self.stopped(ms - self.window_ms):
            return since / self.ramp_ms
        return 1.0


_UNIT1 = _Stop("1#机组.运行状态", 6 * _HOUR_MS, 0.08, 2 * _HOUR_MS)
_PUMP2 = _Stop("2#泵.电流", 3 * _HOUR_MS, 0.06, 0)
_U1 = signal_seed("1#机组")
_LOOP = signal_seed("FIC-101")


def _unit1_demand(ms):
    """The load asked of unit 1 in MW: low at night, high in the afternoon, and
    now and then held near 175 MW for a few hours to make room on the grid."""
    day = _wave(ms % _DAY_MS, _DAY_MS, -0.6 * math.pi)
    demand = 450.0 + 135.0 * day + 10.0 * _wave(ms, 9 * _DAY_MS)
    deep = abs(_bump(_U1, 40, ms, 4 * _HOUR_MS, 0.15)) ** 0.5
    return demand * (1.0 - deep) + 175.0 * deep


def _unit1_steam(ms):
    """How far the boiler is up: after a stop it has its steam well before its load."""
    return min(1.0, 3.0 * _UNIT1.duty(ms))


def _unit1_excursion(ms):
    return 27.0 * _bump(_U1, 20, ms, 2_400_000, 0.05)


def _loop_setpoint(ms):
    """The flow setpoint, as the level controller moves it."""
    return (50.0 + 6.0 * _wave(ms, 2.5 * _DAY_MS, 1.0) + 2.0 * _wave(ms, _DAY_MS)
            + 0.15 * _gauss(_LOOP, ms))


def _flow(ms):
    return _PUMP2.duty(ms) * _loop_setpoint(ms)


# The healthy reading of each point at a time, before a stuck sensor and the
# rounding; a function of the time alone.
_SEEDED = {
    "1#机组.运行状态": lambda ms, n: 0.0 if _UNIT1.stopped(ms) else 1.0,
    "1#机组.负荷": lambda ms, n: max(0.0, _UNIT1.duty(ms) * _unit1_demand(ms) + 1.5 * n),
    "1#机组.主汽温度": lambda ms, n: 300.0 + _unit1_steam(ms) * (
        240.0 + 3.0 * _wave(ms, 4 * _DAY_MS) + _unit1_excursion(ms)) + 1.2 * n,
    "1#机组.主汽压力": lambda ms, n: 0.8 + _unit1_steam(ms) * (
        15.2 + 1.2 * (_unit1_demand(ms) - 450.0) / 300.0) + 0.04 * n,
    "1#机组.给水流量": lambda ms, n: 5.0 + _UNIT1.duty(ms) * (
        1495.0 + 2.6 * (_unit1_demand(ms) - 450.0) + 7.0 * n) + 1.0 * n,
    "1#机组.减温水流量": lambda ms, n: _UNIT1.duty(ms) * (
        35.0 + 0.04 * (_unit1_demand(ms) - 450.0) + 8.0 * _wave(ms, 1.7 * _DAY_MS, 0.3)
        + 1.2 * max(_unit1_excursion(ms), 0.0)) + 1.2 * n,
    "FIC-101.SP": lambda ms, n: _loop_setpoint(ms),
    "FIC-101.PV": lambda ms, n: abs(_flow(ms) + (0.6 if _PUMP2.duty(ms) else 0.05) * n),
    # With the pump stopped the loop is in manual and the valve holds still.
    "FIC-101.OP": lambda ms, n: round(20.0 + 0.5 * _loop_setpoint(_PUMP2.stop_start(ms)), 1)
        if _PUMP2.stopped(ms) else min(100.0, 20.0 + 0.5 * _loop_setpoint(ms) + 1.0 * n
                                       + 60.0 * abs(_bump(_LOOP, 20, ms, _HOUR_MS, 0.08))),
    "LIC-102.PV": lambda ms, n: (50.0 + 10.0 * _wave(ms, 3 * _DAY_MS, 2.0)
                                 + 3.0 * _wave(ms, _DAY_MS, 0.5)
                                 + 36.0 * abs(_bump(_LOOP, 30, ms, _HOUR_MS, 0.04)) + 0.5 * n),
    "TIC-103.PV": lambda ms, n: (160.0 + 20.0 * _PUMP2.duty(ms) + 6.0 * _wave(ms, 5 * _DAY_MS)
                                 + 2.0 * _wave(ms, _DAY_MS, 1.5) + 0.8 * n),
    "PIC-104.PV": lambda ms, n: (1.2 + 0.8 * _PUMP2.duty(ms) + 0.15 * _wave(ms, 2 * _DAY_MS)
                                 + 0.02 * n),
    "2#泵.电流": lambda ms, n: 0.3 + 0.2 * abs(n) if _PUMP2.stopped(ms) else (
        95.0 + 0.6 * _flow(ms) + 1.5 * n),
    "2#泵.出口压力": lambda ms, n: (0.35 + 2.85 * _PUMP2.duty(ms)
                                   + 0.01 * _flow(ms) + 0.03 * n),
}

#: How the sensor of a seeded point fails: (stuck window in ms, chance that a
#: window is stuck, chance of a spike per sample).  A flag neither sticks nor
#: spikes; a setpoint never spikes, but holds still while its master loop is
#: in manual.
_SENSORS = {
    "1#机组.运行状态": (_HOUR_MS, 0.0, 0.0),
    "1#机组.负荷": (_HOUR_MS, 0.04, 0.002),
    "FIC-101.SP": (1_800_000, 0.02, 0.0),
}
_SENSOR = (_HOUR_MS, 0.03, 0.002)


def _seeded_value(name, reading, ms):
    seed = signal_seed(name)
    window_ms, stuck_chance, spike_chance = _SENSORS.get(name, _SENSOR)
    window = ms // window_ms
    if _unit(seed, 5, window) < stuck_chance:
        ms = window * window_ms
    value = reading(ms, _gauss(seed, ms))
    if _unit(seed, 3, ms) < spike_chance:  # a rare spike, well outside the usual band
        value *= 1.4 if _unit(seed, 4, ms) < 0.5 else 0.6
    return round(value, 3)


def value_at(name, ms):
    """The value of item `name` at time `ms` (milliseconds since the epoch)."""
    reading = _SEEDED.get(name)
    if reading is not None:
        return _seeded_value(name, reading, ms)
    p = _profile(name)
    if p.status:
        window = ms // p.outage_window
        return 0.0 if _unit(p.seed, 7, window) < p.outage_chance else 1.0
    window = ms // p.stuck_window
    if _unit(p.seed, 5, window) < p.stuck_chance:
        # Stuck: the sensor holds what it read when the window began.
        ms = window * p.stuck_window
    return round(_moving_value(p, ms), 3)
