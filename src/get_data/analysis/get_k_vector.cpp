// get_k_vector: the k leading principal axes of a data matrix. All the
// arithmetic is numpy's, called through the namespace's `np`.
#include "analysis/functions.h"
#include "common/calls.h"

namespace get_data {

namespace {

Ref along_columns(const Module& m, const char* function, PyObject* data) {
    return call_with(attr(m.lookup("np"), function), tuple_of(data), dict_of({{"axis", integer(0)}}));
}

Ref np_function(const Module& m, const char* function) { return attr(m.lookup("np"), function); }

Ref np_call(const Module& m, const char* function, PyObject* argument) {
    return call(np_function(m, function), argument);
}

}  // namespace

// A numpy function is found before an argument that is an expression is
// evaluated, as Python evaluates np.cov(data_adjust.T).
Ref get_k_vector(const Module& m, PyObject* data_matrix, PyObject* k) {
    Ref average = along_columns(m, "mean", data_matrix);
    Ref std_dev = along_columns(m, "std", data_matrix);
    // A point that never moved has a zero deviation; scaling it by 1 makes
    // its column zeros instead of 0/0, which the eigen-solver refuses.
    Ref where = np_function(m, "where");
    Ref is_zero = Ref::own(PyObject_RichCompare(std_dev, integer(0), Py_EQ));
    std_dev = call(where, is_zero, integer(1), std_dev);
    auto shape = unpack<2>(np_call(m, "shape", data_matrix));
    Ref rows = tuple_of(shape[0], integer(1));
    Ref avgs = call(attr(m.lookup("np"), "tile"), average, rows);
    Ref stds = call(attr(m.lookup("np"), "tile"), std_dev, rows);
    Ref divide = np_function(m, "divide");
    Ref data_adjust = call(divide, Ref::own(PyNumber_Subtract(data_matrix, avgs)), stds);
    Ref cov = np_function(m, "cov");
    Ref cov_x = call(cov, attr(data_adjust, "T"));
    auto eigen = unpack<2>(call(attr(attr(m.lookup("np"), "linalg"), "eig"), cov_x));
    Ref feat_value = np_call(m, "real", eigen[0]);
    Ref feat_vec = np_call(m, "real", eigen[1]);
    Ref argsort = np_function(m, "argsort");
    Ref index = call(argsort, Ref::own(PyNumber_Negative(feat_value)));
    feat_vec = item(feat_vec, tuple_of(slice(Py_None, Py_None), index));
    return item(feat_vec, tuple_of(slice(Py_None, Py_None), slice(Py_None, k)));
}

}  // namespace get_data
