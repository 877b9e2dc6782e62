"""The module's roads written directly in Python, as a modelling script would
write them: the baselines that every figure is measured against. Names are
taken from the namespace `ns` (the module) at each use, as the module's own
bodies do, so both sides call the same fakes and the same servers."""

import json
import re
import warnings

import numpy as np
import requests

import config
from exceptions import CleanError

CLEANING_TEMPLATE = (
    "/vumowebapi/vumotime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s"
    "&SamplingPeriod=%s&DCount=%s"
)
LONE_EQUALS = re.compile(r"(?<![=<>!])=(?!=)")


def escaped(value):
    text = str(value)
    for char, code in (("%", "%25"), ("&", "%26"), ("#", "%23"), ("+", "%2B")):
        text = text.replace(char, code)
    return text


def cleaning_url(items_info, sampling_time, constraint, interval, dcount):
    values = tuple(escaped(v) for v in (items_info, sampling_time, constraint, interval, dcount))
    return "http://" + format(config._CLEAN_IP, "") + CLEANING_TEMPLATE % values


def get_clean_data_from_vumo(items_info, sampling_time, constraint, interval):
    response = requests.get(cleaning_url(items_info, sampling_time, constraint, interval, 6))
    try:
        content = json.loads(response.text)
    except json.JSONDecodeError:
        raise CleanError("failed")  # noqa: B904 (the decoding error is its context, not its cause)
    return np.array(list(content["ClearData"])).T


def bounds(pieces, count):
    return "".join(pieces)[:-4] if count else "1==1"


def clean_clean_data(ns, info, interval_use=False):
    train_data = info["Train_Data"]
    condition = LONE_EQUALS.sub("==", info["conditon"])
    times = train_data["time"].split(";")
    points = train_data["points"].split(",")
    interval = train_data["interval"] if interval_use else 300000
    dcount = {10000: 60, 100000: 6, 300000: 5}.get(interval, 4)
    dead = train_data["dead"].split(",")
    limit = train_data["limit"].split(",")
    uplower = train_data["uplow"].split(";")
    count = 0
    items_info = []
    pieces = []
    for i in range(len(points)):
        entry = {"ItemName": points[i], "ClearDeadZone": "true" if dead[i] == "1" else "false"}
        if limit[i] == "1":
            limits = uplower[i].split(",")
            if ns.is_number(limits) is True:
                count += 1
                pieces.append("[%s]>%s and [%s]<%s and " % (points[i], limits[0], points[i], limits[1]))
        items_info.append(entry)
    constraint = (bounds(pieces, count) + " and (" + condition + ")").replace("\n", " ")
    periods = []
    for piece in times:
        fields = piece.split(",")
        periods.append({"StartingTime": fields[0], "TerminalTime": fields[1]})
    response = requests.get(cleaning_url(items_info, periods, constraint, interval, dcount))
    content = json.loads(response.text)
    data = np.array(list(content["ClearData"])).T
    return data, content["BeforeCleanSamNum"], content["AfterCleanSamNum"]


REJECTED = ("get_clean_data_from_vumo_condition: point %r gets no bounds: is_number rejects its limits %r, stored in "
            "the model's record, as it takes whole numbers only (digits and \"-\", no decimal point), so its samples "
            "are cleaned without them.")


def get_clean_data_from_vumo_condition(ns, model_id, warned=False):
    """The model-driven assembly on its default road: everything from the
    stored record. `warned`: each point whose limits are left out is told
    of, as the module tells of it."""
    model_info = ns.get_model_info(model_id, model=True)
    interval = int(model_info["sampling"]) * 1000
    sampling_time = [{"StartingTime": t["st"], "TerminalTime": t["et"]} for t in model_info["trainTime"]]
    items_info = [
        {"ItemName": p["PointId"], "ClearDeadZone": "false" if p["dead"] is True else "true"}
        for p in model_info["pointInfo"]
    ]
    count = 0
    pieces = []
    for point in model_info["pointInfo"]:
        lower = str(point["Lower"]) if point["limit"] is True else ""
        upper = str(point["Upper"]) if point["limit"] is True else ""
        if ns.is_number([lower, upper]):
            count += 1
            pieces.append("[%s]>%s and [%s]<%s and " % (point["PointId"], lower, point["PointId"], upper))
        elif warned and (lower or upper):
            warnings.warn(REJECTED % (point["PointId"], lower + "," + upper), UserWarning, stacklevel=2)
    condition = LONE_EQUALS.sub("==", model_info["alarmmodelset"]["alarmcondition"])
    constraints = (bounds(pieces, count) + " and (" + condition + ")").replace("\n", " ")
    data = ns.get_clean_data_from_vumo(items_info, sampling_time, constraints, interval)
    return data, None


def get_history_value(points, time, interval):
    url = "http://" + format(config._VUMO_IP, "") + ":9000/vumowebapi/vumotime/GetSamplingValueArrayFloat"
    headers = {"Content-Type": "application/json;charset=utf-8"}
    value_array = []
    for item in points.split(","):
        value_group = []
        for time_piece in time.split(";"):
            st, et = time_piece.split(",")[:2]
            para = {"ItemName": item, "StartingTime": st, "TerminalTime": et, "SamplingPeriod": interval}
            response = requests.get(url, headers=headers, params=para)
            value = json.loads(response.text.replace('"[', "[").replace(']"', "]"))
            for row in value:
                value_group.append(row[1])
        value_array.append(value_group)
    return np.transpose(np.array(value_array))


def get_k_vector(data_matrix, k):
    average = np.mean(data_matrix, axis=0)
    std_dev = np.std(data_matrix, axis=0)
    std_dev = np.where(std_dev == 0, 1, std_dev)
    m, n = np.shape(data_matrix)
    avgs = np.tile(average, (m, 1))
    stds = np.tile(std_dev, (m, 1))
    data_adjust = np.divide(data_matrix - avgs, stds)
    cov_x = np.cov(data_adjust.T)
    feat_value, feat_vec = np.linalg.eig(cov_x)
    feat_value = np.real(feat_value)
    feat_vec = np.real(feat_vec)
    index = np.argsort(-feat_value)
    feat_vec = feat_vec[:, index]
    return feat_vec[:, :k]


def is_number(limits):
    for limit in limits:
        if not limit.replace("-", "").isdigit():
            return False
    return True
