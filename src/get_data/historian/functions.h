// The public functions that query the historian's live and past values.
// Each body takes its arguments as bound by the function table (module/) and
// finds everything else through the module.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

Ref get_history_value(const Module& m, PyObject* points, PyObject* time, PyObject* interval);
Ref get_now_data(const Module& m, PyObject* points);

}  // namespace get_data
