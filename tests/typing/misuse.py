"""Calls the module refuses or results it never gives: each line must be an
error for mypy, so that an ignore left unused (mypy runs with
--warn-unused-ignores) shows a stub that is looser than the module.

Checked by mypy (`make typecheck`); not run by the test suite.
"""

import numpy

import get_data

get_data.is_number(limits=["1"])  # type: ignore[call-arg]
get_data.get_now_data(points="A")  # type: ignore[call-arg]
get_data.get_model_info()  # type: ignore[call-arg]
get_data.get_model_info(1, True, 2)  # type: ignore[call-arg]
get_data.get_k_vector([[1.0, 2.0]])  # type: ignore[call-arg]
get_data.clean_clean_data({}, interval=True)  # type: ignore[call-arg]
get_data.get_clean_data_from_vumo_condition(1, condtion="x==1")  # type: ignore[call-arg]
flag: str = get_data.is_number(["1"])  # type: ignore[assignment]
whole: numpy.ndarray = get_data.get_clean_data_from_vumo_condition(1)  # type: ignore[assignment]
pair: numpy.ndarray = get_data.clean_clean_data({})  # type: ignore[assignment]
count: int = get_data.get_data_from_database("alert", "SELECT 1")  # type: ignore[assignment]
