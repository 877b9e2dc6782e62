"""A leak on purpose, which the sanitizer run must report before it trusts
its silence about the rest: the test takes one reference too many to a
result the module made, so nothing will ever release it."""

import ctypes

import numpy as np

import get_data


def test_a_result_kept_by_mistake():
    axes = get_data.get_k_vector(np.arange(12.0).reshape(4, 3), 2)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(axes))
    assert axes.shape == (3, 2)
