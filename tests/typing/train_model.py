"""A modelling script as the installation writes them: the cleaned training
data of a model, its principal axes, and a live reading of its points.

Checked by mypy (`make typecheck`) against the module's type stubs; not run
by the test suite.
"""

from typing import Any, List

import numpy

import get_data


def training_axes(model_id: int, k: int = 2) -> numpy.ndarray:
    data, flow = get_data.get_clean_data_from_vumo_condition(model_id, points_description=["Flow"])
    if flow is not None and flow.shape[1] == 0:
        raise LookupError("the model has no point described Flow")
    return get_data.get_k_vector(data, k)


def custom_query(points: List[str]) -> numpy.ndarray:
    items = [{"ItemName": point, "ClearDeadZone": "true"} for point in points]
    periods = [{"StartingTime": "2024-01-01 00:00:00", "TerminalTime": "2024-01-02 00:00:00"}]
    try:
        return get_data.get_clean_data_from_vumo(items, periods, "1==1 and (1#机组.负荷>100)", 60000)
    except get_data.CleanError:
        return numpy.zeros((0, len(points)))


def from_record() -> int:
    info = {
        "Train_Data": {
            "time": "2024-01-01 00:00:00,2024-01-02 00:00:00",
            "points": "A,B",
            "dead": "1,0",
            "limit": "1,0",
            "uplow": "0,10;5,20",
            "interval": 10000,
        },
        "conditon": "A=1",
    }
    samples, before, after = get_data.clean_clean_data(info, interval_use=True)
    print(samples.shape, before, after)
    return int(samples.shape[0])


def live(points: str) -> Any:
    if not all(get_data.is_number(pair.split(",")) for pair in ["0,100", "-20,-5"]):
        raise ValueError("limits are not whole numbers")
    return get_data.get_now_data(points)


def history() -> numpy.ndarray:
    return get_data.get_history_value("A,B", "2024-01-01 00:00:00,2024-01-01 01:00:00", 60000)


def stored() -> None:
    record = get_data.get_model_info(1922, model=True)
    print(record["pointInfo"])
    for row in get_data.get_data_from_database("alert", "SELECT model_id FROM model_cfg"):
        print(row[0])
    get_data.update_data("alert", "UPDATE model_cfg SET model_info = model_info WHERE model_id = 1922")
