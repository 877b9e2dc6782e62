"""Read an alarm model's record from the model store and show what it holds.

    python show_model.py 1922

The record is read twice: whole (model=True), as the cleaning functions use
it, and in the default form, which gives only the model-information member.
"""

import json
import sys

import get_data
from _limits import limit_check
from _settings import refuse_example_settings
from _table import table


def bounds_used(point):
    """Whether the point's limits go into the cleaning constraint."""
    applied, reason = limit_check(point)
    return "yes" if applied else "no (%s)" % reason


def main(model_id):
    record = get_data.get_model_info(model_id, model=True)
    model_info = get_data.get_model_info(model_id)

    print("Model %s: %s" % (model_id, record.get("modelName", "")))
    print("Sampling period: %s s" % record["sampling"])
    print("Training periods:")
    print(table(["start", "end"], [[t["st"], t["et"]] for t in record["trainTime"]]))
    print("Points (%d):" % len(record["pointInfo"]))
    print(table(["PointId", "Description", "dead", "limit", "Lower", "Upper", "bounds used"],
                [[p["PointId"], p.get("Description", ""), p.get("dead"), p.get("limit"),
                  str(p.get("Lower", "")), str(p.get("Upper", "")), bounds_used(p)]
                 for p in record["pointInfo"]]))
    print("Alarm condition: %s" % record["alarmmodelset"]["alarmcondition"])
    print("Model information (default form of the lookup): %s"
          % json.dumps(model_info, ensure_ascii=False))


if __name__ == "__main__":
    refuse_example_settings()
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1922)
