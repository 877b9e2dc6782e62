"""Live values and sampled history of a model's points, from the historian.

    python plant_values.py 1922

Live values come in one request for all points; history comes per point and
period, sampled every five minutes, joined into one array with a column per
point.
"""

import datetime
import sys

import numpy as np

import get_data
from _settings import refuse_example_settings
from _table import table

WINDOW = datetime.timedelta(hours=1)
STEP = datetime.timedelta(minutes=5)
SHOWN = 4  # samples shown of each period


def first_hour(period):
    start = datetime.datetime.strptime(period["st"], "%Y-%m-%d %H:%M:%S")
    return start, start + WINDOW


def sample_times(start, end):
    """The times of a period's samples: its start, then every five minutes
    while before its end."""
    times = []
    while start < end:
        times.append(start)
        start += STEP
    return times


def heading(point):
    unit = point.get("unit")
    return point.get("Description") or point["PointId"], unit


def rounded(value):
    return "%.0f" % value if abs(value) >= 100 else "%.3g" % value


def outage_note(points, values, condition):
    """A word on the samples where a running or status flag of the model
    (a point that only reads 0 or 1 here) reads 0: the unit is stopped."""
    flags = [i for i in range(values.shape[1]) if set(np.unique(values[:, i])) <= {0.0, 1.0}]
    stopped = np.zeros(len(values), dtype=bool)
    for i in flags:
        stopped |= values[:, i] == 0.0
    if not stopped.any():
        return []
    running = ~stopped
    others = [i for i in range(values.shape[1]) if i not in flags]
    lines = ["%d of these %d samples, those where %s reads 0, are an outage: the unit is stopped."
             % (stopped.sum(), len(values), " or ".join(heading(points[i])[0] for i in flags))]
    for i in others:
        name, unit = heading(points[i])
        unit = " " + unit if unit else ""
        text = "  %s: about %s%s" % (name, rounded(np.median(values[stopped, i])), unit)
        if running.any():
            text += " (%s%s in service)" % (rounded(np.median(values[running, i])), unit)
        lines.append(text)
    if any("[%s]" % points[i]["PointId"] in condition for i in flags):
        lines.append("The model's alarm condition, %s, leaves such samples out of its training data."
                     % condition)
    else:
        lines.append("The model's alarm condition, %s, does not name the flag: such samples reach its"
                     " training data unless a limit drops them." % condition)
    return lines


def main(model_id):
    record = get_data.get_model_info(model_id, model=True)
    points = record["pointInfo"]
    names = [p["PointId"] for p in points]

    live = get_data.get_now_data(",".join(names))
    print("Live values of model %s's %d points:" % (model_id, len(names)))
    print(table(["ItemName", "Description", "Value", "unit", "Time", "Quality"],
                [[row["ItemName"], p.get("Description", ""), row["Value"], p.get("unit", ""), row["Time"],
                  row["Quality"]] for row, p in zip(live, points)]))

    hours = [first_hour(t) for t in record["trainTime"][:2]]
    periods = ";".join("%s,%s" % (start, end) for start, end in hours)
    values = get_data.get_history_value(",".join(names), periods, 300000)
    print()
    print("History, every 5 minutes, first hour of two training periods:")
    print("  periods: %s" % periods.replace(";", "  and  ").replace(",", " .. "))
    print("  array: %d samples x %d points" % values.shape)
    rows, row = [], 0
    for start, end in hours:
        times = sample_times(start, end)
        rows += [[t.strftime("%m-%d %H:%M")] + list(values[row + n]) for n, t in enumerate(times[:SHOWN])]
        row += len(times)
    headers = ["%s %s" % heading(p) if p.get("unit") else heading(p)[0] for p in points]
    print(table(["time"] + headers, rows))
    print("  (the first %d samples of each period)" % SHOWN)
    for line in outage_note(points, values, record["alarmmodelset"]["alarmcondition"]):
        print(line)


if __name__ == "__main__":
    refuse_example_settings()
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1922)
