"""Live values and sampled history of a model's points, from the historian.

    python plant_values.py 1922

Live values come in one request for all points; history comes per point and
period, sampled every five minutes, joined into one array with a column per
point.
"""

import datetime
import sys

import get_data
from _table import table

HISTORY_POINTS = 3
WINDOW = datetime.timedelta(hours=1)


def first_hour(period):
    start = datetime.datetime.strptime(period["st"], "%Y-%m-%d %H:%M:%S")
    return "%s,%s" % (period["st"], (start + WINDOW).strftime("%Y-%m-%d %H:%M:%S"))


def main(model_id):
    record = get_data.get_model_info(model_id, model=True)
    points = record["pointInfo"]
    names = [p["PointId"] for p in points]

    live = get_data.get_now_data(",".join(names))
    print("Live values of model %s's %d points:" % (model_id, len(names)))
    print(table(["ItemName", "Description", "Value", "Time", "Quality"],
                [[row["ItemName"], p.get("Description", ""), row["Value"], row["Time"],
                  row["Quality"]] for row, p in zip(live, points)]))

    chosen = names[:HISTORY_POINTS]
    periods = ";".join(first_hour(t) for t in record["trainTime"][:2])
    values = get_data.get_history_value(",".join(chosen), periods, 300000)
    print()
    print("History, every 5 minutes, first hour of two training periods:")
    print("  periods: %s" % periods.replace(";", "  and  ").replace(",", " .. "))
    print("  array: %d samples x %d points" % values.shape)
    print(table(["sample"] + chosen, [[i + 1] + list(row) for i, row in enumerate(values[:6])]))
    if len(values) > 6:
        print("  ... %d more samples" % (len(values) - 6))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1922)
