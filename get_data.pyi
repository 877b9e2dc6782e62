"""各种获取数据的函数

Functions that fetch the data of alarm models: model records from SQL Server,
live values, sampled history and cleaned samples from the process historian,
rows of any database of the installation, and the principal axes of a data
matrix.

The module reads its settings from the installation's sibling module
``config`` and takes ``CleanError`` from the sibling module ``exceptions``.
"""

# Written in forms that the type checkers of older interpreters still read:
# typing aliases instead of builtin generics, and positional-only parameters
# marked by a leading double underscore.
from typing import Any, Container, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy

_Number = Union[int, float]
# A list of dicts such as [{'ItemName': 'P1', 'ClearDeadZone': 'true'}], or a
# text already in that printed form: the query carries the value's str().
_Records = Union[str, Sequence[Mapping[str, Any]]]
_Matrix = Union[numpy.ndarray, Sequence[Sequence[_Number]]]

class CleanError(Exception):
    """Raised with the single argument "failed" when the cleaning service
    answers with a body that is not JSON.

    This is not a class of get_data: at import the module binds the
    installation's own ``exceptions.CleanError`` under this name, so
    ``except exceptions.CleanError`` and ``except get_data.CleanError`` catch
    the same errors. The decoding error is kept as its ``__context__``.
    """

# The database address, password and login, copied from config._SQL_IP,
# config._SQL_PWD and config._SQL_USER (default "sa") at import. Rebinding
# them changes what later calls use.
_sql_ip: str
_sql_pwd: str
_sql_user: str

def is_number(__limits: Iterable[str]) -> bool:
    """Whether every text of ``limits`` is a whole number in decimal digits.

    Every "-" is removed first, so "-5" and "10" pass while "1.5", "+3",
    "1e3", "" and " 7" do not. The walk stops at the first text that fails.
    An empty list gives True. Positional only: ``is_number(["0", "100"])``.
    """

def clean_clean_data(info: Mapping[str, Any], interval_use: object = False) -> Tuple[numpy.ndarray, Any, Any]:
    """Cleaned samples for the points of an info record.

    ``info["Train_Data"]`` holds the texts ``points`` (names separated by
    ","), ``time`` (periods "start,end" separated by ";"), ``dead`` and
    ``limit`` (flags "1" or not, one per point, separated by ","), ``uplow``
    (pairs "lower,upper" separated by ";") and, read only when
    ``interval_use`` is true, ``interval`` (the sampling period; else
    300000). ``info["conditon"]`` (spelled so) is an extra condition
    appended to the constraint.

    Returns (samples, BeforeCleanSamNum, AfterCleanSamNum): one column per
    point, one row per sample, and the two counts as the service gives them.
    """

def get_model_info(model_id: Any, model: object = False) -> Any:
    """A model's configuration record from table model_cfg of database "alert".

    With a true ``model`` the whole decoded record (a dict); otherwise only
    ``record["para"]["Model_info"]``. The id is sent as a bound parameter.
    An id without a row raises IndexError naming the id and the table.
    """

def get_history_value(points: str, time: str, interval: Union[_Number, str]) -> numpy.ndarray:
    """Sampled history of items from the historian's web server.

    ``points`` holds item names separated by ","; ``time`` holds periods
    "start,end" separated by ";"; ``interval`` is the sampling period sent
    with every request. One request per item and period; the result has one
    column per item and one row per sample, the periods one after another.
    """

def get_data_from_database(database: str, command: str) -> List[Tuple[Any, ...]]:
    """Runs ``command`` on ``database`` and returns every row, each a tuple.

    Nothing is committed.
    """

def update_data(database: str, command: str) -> None:
    """Runs ``command`` on ``database`` and commits it. Returns None.

    The address is read from config._SQL_IP at every call.
    """

def get_now_data(__points: Any) -> Any:
    """从vumo获取实时数据

    Live values of historian items: ``points`` (usually names separated by
    ",") goes into the query's ``itemNames``; returns the decoded JSON reply
    as the server sends it. Positional only.
    """

def get_clean_data_from_vumo(
    items_info: _Records, sampling_time: _Records, constraint: str, interval: Union[_Number, str]
) -> numpy.ndarray:
    """从vumo获取清洗数据

    One cleaning query: ``items_info`` lists the items as dicts with
    ``ItemName`` and ``ClearDeadZone`` ("true"/"false"), ``sampling_time``
    the periods as dicts with ``StartingTime`` and ``TerminalTime``,
    ``constraint`` is the condition the samples must meet (for example
    "[P1]>0 and [P1]<10 and (P2==1)") and ``interval`` the sampling period in
    milliseconds. Returns one column per item and one row per sample.

    Raises CleanError("failed") when the reply is not JSON.
    """

def get_clean_data_from_vumo_condition(
    model_id: Any,
    sampling_times: Optional[str] = None,
    dead_zone: Optional[Iterable[Any]] = None,
    limits: Optional[str] = None,
    condition: Optional[str] = None,
    interval: Optional[Union[_Number, str]] = None,
    points_description: Optional[Container[Any]] = None,
    points_id: Optional[Container[Any]] = None,
) -> Tuple[numpy.ndarray, Optional[numpy.ndarray]]:
    """从model中获取清洗条件

    A model's cleaned training samples, from its stored configuration. Each
    argument other than ``model_id`` replaces what the record would give:
    ``sampling_times`` "start,end;start,end", ``dead_zone`` one
    ClearDeadZone value per point, ``limits`` "lower,upper;lower,upper",
    ``condition`` a text appended to the constraint as it is (include the
    " and (" and ")" yourself), ``interval`` the sampling period in
    milliseconds.

    Returns (samples, selected): ``selected`` holds the columns of the points
    whose Description is in ``points_description`` or, when that is None,
    whose PointId is in ``points_id``; None when neither is given.
    """

def get_k_vector(XMat: _Matrix, k: Optional[int]) -> numpy.ndarray:
    """The k leading principal axes of a data matrix (rows are observations).

    Every column is standardised (a constant column becomes zeros), the
    eigenvectors of their covariance are sorted by falling eigenvalue and
    the first k returned as the columns of an n x min(k, n) array.
    """
