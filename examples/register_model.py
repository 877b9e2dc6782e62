"""Set a model's limits from its points' own history and store it as a new model.

    python register_model.py 1922 1923

Reads the source model's record, samples every point over the model's
training periods, and stores a copy under the new id in which

* the alarm condition is the record's own (normal operation, such as "load
  at least 200 MW and the unit running"), so the new model's training data
  leaves out what the source model leaves out;
* a point that only ever reads 0 or 1 (a running or status flag) gets no
  limits, keeps its dead zone (a flag holds still by design), and must read 1
  for a sample to count ("[flag]=1", added to the condition where the
  record's does not name the flag already);
* every other point gets whole-number limits a quarter of its usual band
  outside that band, the 1st to 99th percentile of the samples that the
  source model's own cleaning keeps (its condition and limits: normal
  operation). No normal operation is cut, while spikes and excursions well
  outside it are cleaned away.

The record goes into table model_cfg of database "alert" with update_data,
and a query with get_data_from_database shows what the table holds after.
"""

import json
import math
import sys

import numpy as np

import get_data
from _settings import refuse_example_settings
from _table import table

#: How far outside a point's usual band its limits lie, as a part of the band.
MARGIN = 0.25


def fitted_points(record, history, normal):
    """The points with new limits: `history` tells the flags, `normal` (the
    samples the source model's cleaning keeps) each other point's band."""
    is_flag = [set(np.unique(column)) <= {0.0, 1.0} for column in history.T]
    points, flags = [], []
    for column, point, flag in zip(normal.T, record["pointInfo"], is_flag):
        point = dict(point)
        if flag:
            point.update(dead=True, limit=False, Lower="", Upper="")
            flags.append(point["PointId"])
        else:
            low, high = np.percentile(column, [1, 99])
            margin = MARGIN * (high - low)
            point.update(limit=True, Lower=math.floor(low - margin), Upper=math.ceil(high + margin))
        points.append(point)
    return points, flags


def condition_with_flags(condition, flags):
    """The record's condition, with "[flag]=1" for each flag it does not name."""
    terms = [condition] if condition.strip() else []
    terms += ["[%s]=1" % f for f in flags if "[%s]" % f not in condition]
    return " and ".join(terms) or "1=1"


def main(source_id, new_id):
    record = get_data.get_model_info(source_id, model=True)
    names = [p["PointId"] for p in record["pointInfo"]]
    periods = ";".join("%s,%s" % (t["st"], t["et"]) for t in record["trainTime"])
    sampling_ms = int(record["sampling"]) * 1000
    history = get_data.get_history_value(",".join(names), periods, sampling_ms)
    print("History of model %s: %d samples x %d points over %d periods"
          % (source_id, history.shape[0], history.shape[1], len(record["trainTime"])))
    kept, _ = get_data.get_clean_data_from_vumo_condition(source_id)
    print("With its stored limits and condition, cleaning keeps %d of these samples."
          % kept.shape[0])

    points, flags = fitted_points(record, history, kept)
    new = dict(record)
    new["modelName"] = record.get("modelName", "") + "（限值按历史整定）"
    new["pointInfo"] = points
    new["alarmmodelset"] = dict(record["alarmmodelset"],
                                alarmcondition=condition_with_flags(
                                    record["alarmmodelset"]["alarmcondition"], flags))
    new["para"] = dict(record["para"], source_model=source_id)
    print(table(["PointId", "Description", "old limits", "new limits", "dead"],
                [[p["PointId"], p.get("Description", ""),
                  "%s .. %s" % (old.get("Lower"), old.get("Upper")) if old.get("limit") is True
                  else "-",
                  "%s .. %s" % (p["Lower"], p["Upper"]) if p["limit"] else "-", p["dead"]]
                 for p, old in zip(points, record["pointInfo"])]))
    print("Alarm condition: %s" % new["alarmmodelset"]["alarmcondition"])

    text = json.dumps(new, ensure_ascii=False).replace("'", "''")
    get_data.update_data("alert", "DELETE FROM model_cfg WHERE model_id = %d" % new_id)
    get_data.update_data("alert", "INSERT INTO model_cfg (model_id, model_info) "
                                  "VALUES (%d, N'%s')" % (new_id, text))
    rows = get_data.get_data_from_database(
        "alert", "SELECT model_id, LEN(model_info) FROM model_cfg ORDER BY model_id")
    print("Stored as model %d; table model_cfg now holds:" % new_id)
    print(table(["model_id", "record length (characters)"], rows))


if __name__ == "__main__":
    refuse_example_settings()
    main(int(sys.argv[1]), int(sys.argv[2]))
