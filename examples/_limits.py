"""Which of a model's stored limits the cleaning applies, and why not.

The cleaning functions put a point's Lower and Upper into the constraint
only when its `limit` is true and both bounds pass get_data.is_number,
which takes whole numbers only: a pair such as 10.5 .. 17 is skipped, and
the point is then not limited at all.
"""

import get_data


def stored_limits(point):
    """The point's stored pair as text, or "-" when it has none."""
    lower, upper = point.get("Lower", ""), point.get("Upper", "")
    return "-" if lower in ("", None) and upper in ("", None) else "%s .. %s" % (lower, upper)


def limit_check(point):
    """(applied, reason): whether the cleaning applies the point's stored
    limits, and why not when it does not."""
    if point.get("limit") is not True:
        if point.get("limit") in (False, None):
            return False, "limit off"
        return False, "limit is %r, not true" % (point.get("limit"),)
    if stored_limits(point) == "-":
        return False, "no limits stored"
    if get_data.is_number([str(point.get("Lower")), str(point.get("Upper"))]):
        return True, ""
    return False, "not whole numbers"


def skipped(points):
    """The positions of the points whose limit is on but whose stored limits
    the cleaning skips."""
    return [i for i, point in enumerate(points) if point.get("limit") is True and not limit_check(point)[0]]
