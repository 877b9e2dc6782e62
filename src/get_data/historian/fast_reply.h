// Cleaned-data replies read straight into their array. A reply of months of
// samples holds millions of numbers; decoding it into Python floats and lists
// only to copy them into an array costs most of the time of a fetch and
// several times the reply's size in memory.
#pragma once

#include "historian/cleaning_query.h"

#include <optional>

namespace get_data {

// What loads, list, np.array and .T make of the body (with Counts::read, the
// two sample counts too), read without a Python object per sample. Empty,
// with no error set, when `loads` is not the json library's own, or the
// namespace's `np` is not numpy, or when the body is anything but a JSON object whose
// "ClearData" is a non-empty rectangle of plain numbers: the caller then takes
// the ordinary steps, so that every error and every unusual value comes from
// them.
std::optional<CleanedReply> read_reply_directly(const Module& m, PyObject* loads, PyObject* body, Counts counts);

}  // namespace get_data
