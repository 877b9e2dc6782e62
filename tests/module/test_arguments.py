"""Argument binding: how each function takes its arguments, and the TypeError
that names the function when a call does not fit, worded the same on every
interpreter the module runs on."""

import pytest

# On every version of the matrix: the interpreter's handling of arguments and keywords.
pytestmark = pytest.mark.versions

# Every kind of refusal for every function. A function that takes its one
# argument by position only refuses keywords and any other count.
REFUSED = [
    # is_number(limits, /)
    ("is_number", (), {}, "is_number() takes exactly one argument (0 given)"),
    ("is_number", ([], []), {}, "is_number() takes exactly one argument (2 given)"),
    ("is_number", (), {"limits": []}, "is_number() takes no keyword arguments"),
    ("is_number", ([],), {"limits": []}, "is_number() takes no keyword arguments"),
    ("is_number", ([],), {"bogus": 1}, "is_number() takes no keyword arguments"),
    # clean_clean_data(info, interval_use=False)
    ("clean_clean_data", (), {"interval_use": True}, "clean_clean_data() missing required argument 'info' (pos 1)"),
    ("clean_clean_data", ({},), {"interval": True}, "'interval' is an invalid keyword argument for clean_clean_data()"),
    (
        "clean_clean_data",
        ({},),
        {"info": {}},
        "argument for clean_clean_data() given by name ('info') and position (1)",
    ),
    ("clean_clean_data", ({}, False, 1), {}, "clean_clean_data() takes at most 2 arguments (3 given)"),
    # get_model_info(model_id, model=False)
    ("get_model_info", (), {}, "get_model_info() missing required argument 'model_id' (pos 1)"),
    ("get_model_info", (1,), {"modle": True}, "'modle' is an invalid keyword argument for get_model_info()"),
    (
        "get_model_info",
        (1,),
        {"model_id": 2},
        "argument for get_model_info() given by name ('model_id') and position (1)",
    ),
    ("get_model_info", (1, True, 2), {}, "get_model_info() takes at most 2 arguments (3 given)"),
    # get_history_value(points, time, interval)
    ("get_history_value", ("A", "t"), {}, "get_history_value() missing required argument 'interval' (pos 3)"),
    (
        "get_history_value",
        ("A", "t", 1),
        {"period": 1},
        "'period' is an invalid keyword argument for get_history_value()",
    ),
    (
        "get_history_value",
        ("A", "t"),
        {"time": "t"},
        "argument for get_history_value() given by name ('time') and position (2)",
    ),
    ("get_history_value", ("A", "t", 1, 2), {}, "get_history_value() takes at most 3 arguments (4 given)"),
    # get_data_from_database(database, command)
    (
        "get_data_from_database",
        (),
        {"command": "select 1"},
        "get_data_from_database() missing required argument 'database' (pos 1)",
    ),
    (
        "get_data_from_database",
        ("db", "select 1"),
        {"commit": True},
        "'commit' is an invalid keyword argument for get_data_from_database()",
    ),
    (
        "get_data_from_database",
        ("db",),
        {"database": "db"},
        "argument for get_data_from_database() given by name ('database') and position (1)",
    ),
    (
        "get_data_from_database",
        ("db", "select 1", 3),
        {},
        "get_data_from_database() takes at most 2 arguments (3 given)",
    ),
    # update_data(database, command)
    ("update_data", ("db",), {}, "update_data() missing required argument 'command' (pos 2)"),
    ("update_data", ("db",), {"statement": "x"}, "'statement' is an invalid keyword argument for update_data()"),
    (
        "update_data",
        ("db", "x"),
        {"command": "x"},
        "argument for update_data() given by name ('command') and position (2)",
    ),
    ("update_data", ("db", "x", "y"), {}, "update_data() takes at most 2 arguments (3 given)"),
    # get_now_data(points, /)
    ("get_now_data", (), {}, "get_now_data() takes exactly one argument (0 given)"),
    ("get_now_data", ("A", "B"), {}, "get_now_data() takes exactly one argument (2 given)"),
    ("get_now_data", (), {"points": "A"}, "get_now_data() takes no keyword arguments"),
    # get_clean_data_from_vumo(items_info, sampling_time, constraint, interval)
    (
        "get_clean_data_from_vumo",
        (1, 2, 3),
        {},
        "get_clean_data_from_vumo() missing required argument 'interval' (pos 4)",
    ),
    (
        "get_clean_data_from_vumo",
        (1, 2, 3, 4),
        {"dcount": 6},
        "'dcount' is an invalid keyword argument for get_clean_data_from_vumo()",
    ),
    (
        "get_clean_data_from_vumo",
        (1, 2, 3),
        {"sampling_time": 2, "interval": 4},
        "argument for get_clean_data_from_vumo() given by name ('sampling_time') and position (2)",
    ),
    ("get_clean_data_from_vumo", (1, 2, 3, 4, 5), {}, "get_clean_data_from_vumo() takes at most 4 arguments (5 given)"),
    # get_clean_data_from_vumo_condition(model_id, seven optional)
    (
        "get_clean_data_from_vumo_condition",
        (),
        {"limits": "0,1"},
        "get_clean_data_from_vumo_condition() missing required argument 'model_id' (pos 1)",
    ),
    (
        "get_clean_data_from_vumo_condition",
        (1,),
        {"points_ids": ["A"]},
        "'points_ids' is an invalid keyword argument for get_clean_data_from_vumo_condition()",
    ),
    (
        "get_clean_data_from_vumo_condition",
        (1, None, None, "0,1"),
        {"limits": "0,1"},
        "argument for get_clean_data_from_vumo_condition() given by name ('limits') and position (4)",
    ),
    (
        "get_clean_data_from_vumo_condition",
        tuple(range(9)),
        {},
        "get_clean_data_from_vumo_condition() takes at most 8 arguments (9 given)",
    ),
    # get_k_vector(XMat, k)
    ("get_k_vector", ([[1.0]],), {}, "get_k_vector() missing required argument 'k' (pos 2)"),
    ("get_k_vector", ([[1.0]],), {"K": 1}, "'K' is an invalid keyword argument for get_k_vector()"),
    ("get_k_vector", ([[1.0]], 1), {"XMat": 1}, "argument for get_k_vector() given by name ('XMat') and position (1)"),
    ("get_k_vector", ([[1.0]], 1, 2), {}, "get_k_vector() takes at most 2 arguments (3 given)"),
]

# Each fault is told as what it is, whatever else is wrong with the call:
# too many positional arguments first, then the keywords in the caller's
# order, then a missing argument.
ORDER_OF_FAULTS = [
    ("get_model_info", (1, True, 2), {"modle": 1}, "get_model_info() takes at most 2 arguments (3 given)"),
    ("get_model_info", (1, True), {"bogus": 1}, "'bogus' is an invalid keyword argument for get_model_info()"),
    (
        "get_model_info",
        (),
        {"model_id": 1, "model": True, "bogus": 1},
        "'bogus' is an invalid keyword argument for get_model_info()",
    ),
    (
        "get_model_info",
        (1,),
        {"model_id": 1, "bogus": 1},
        "argument for get_model_info() given by name ('model_id') and position (1)",
    ),
    (
        "get_model_info",
        (1,),
        {"bogus": 1, "model_id": 1},
        "'bogus' is an invalid keyword argument for get_model_info()",
    ),
    ("get_k_vector", (), {"k": 1, "xmat": 1}, "'xmat' is an invalid keyword argument for get_k_vector()"),
    (
        "get_history_value",
        (),
        {"interval": 1, "points": "A"},
        "get_history_value() missing required argument 'time' (pos 2)",
    ),
]


class TextKeyOfItsOwnHash(str):
    """A keyword that reads as a parameter's name but hashes otherwise."""

    def __hash__(self):
        return 1


# Keywords that are not plain parameter names.
ODD_KEYWORDS = [
    ({1: True}, "get_model_info() keywords must be strings"),
    ({"model": True, 1: True}, "get_model_info() keywords must be strings"),
    ({TextKeyOfItsOwnHash("model"): True, "model": False}, "get_model_info() got multiple values for argument 'model'"),
]


@pytest.fixture
def untouchable(gd):
    """The names the bodies reach first, bound to what fails the test if a body runs."""

    def body_ran(*args, **kwargs):
        raise AssertionError("the body ran")

    for name in ("pymssql", "requests", "json", "np", "zip_longest", "config"):
        setattr(gd, name, body_ran)
    return gd


@pytest.mark.parametrize("name, args, kwargs, message", REFUSED + ORDER_OF_FAULTS)
def test_a_call_that_does_not_fit_names_the_function(untouchable, name, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(untouchable, name)(*args, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs, message", ODD_KEYWORDS)
def test_keywords_that_are_not_parameter_names(untouchable, kwargs, message):
    with pytest.raises(TypeError) as raised:
        untouchable.get_model_info(1, **kwargs)
    assert str(raised.value) == message


class Bound:
    """Stands in for get_model_info and get_clean_data_from_vumo, recording
    what the model-driven fetch passes on."""

    RECORD = {
        "sampling": 5,
        "trainTime": [],
        "pointInfo": [{"PointId": "P", "dead": True, "limit": False}],
        "alarmmodelset": {"alarmcondition": "x"},
    }

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.RECORD if kwargs else "data"


GIVEN = {
    "sampling_times": "a,b",
    "dead_zone": ["f"],
    "limits": "0,1",
    "condition": " and (y)",
    "interval": 7,
}
SENT_BY_DEFAULT = ([{"ItemName": "P", "ClearDeadZone": "false"}], [], "1==1 and (x)", 5000)
SENT_WHEN_GIVEN = (
    [{"ItemName": "P", "ClearDeadZone": "f"}],
    [{"StartingTime": "a", "TerminalTime": "b"}],
    "[P]>0 and [P]<1  and (y)",
    7,
)


@pytest.mark.parametrize(
    "args, kwargs, sent",
    [
        (("m",), {}, SENT_BY_DEFAULT),
        (("m",) + tuple(GIVEN.values()) + (None, None), {}, SENT_WHEN_GIVEN),
        ((), dict(reversed(list(dict(GIVEN, model_id="m").items()))), SENT_WHEN_GIVEN),
        (("m", "a,b", ["f"]), {"interval": 7, "condition": " and (y)", "limits": "0,1"}, SENT_WHEN_GIVEN),
        (("m", None, None, None, None, None, None), {"points_id": None}, SENT_BY_DEFAULT),
    ],
)
def test_arguments_reach_the_parameters_they_name(gd, args, kwargs, sent):
    fake = Bound()
    gd.get_model_info = fake
    gd.get_clean_data_from_vumo = fake
    assert gd.get_clean_data_from_vumo_condition(*args, **kwargs) == ("data", None)
    assert fake.calls == [(("m",), {"model": True}), (sent, {})]
