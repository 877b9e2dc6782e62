// The public functions of the cleaning queries: the three that ask the cleaning
// service for cleaned data, and the check of a point's limits.
// Each body takes its arguments as bound by the function table (module/) and
// finds everything else through the module.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

Ref is_number(const Module& m, PyObject* limits);
// is_number's entry in the function table (set by module/), by which the
// limit check knows the module's own function wherever the namespace has it.
extern const PyCFunction is_number_entry;
Ref clean_clean_data(const Module& m, PyObject* info, PyObject* interval_use);
Ref get_clean_data_from_vumo_condition(const Module& m, PyObject* model_id, PyObject* sampling_times,
                                       PyObject* dead_zone, PyObject* limits, PyObject* condition, PyObject* interval,
                                       PyObject* points_description, PyObject* points_id);
Ref get_clean_data_from_vumo(const Module& m, PyObject* items_info, PyObject* sampling_time, PyObject* constraint,
                             PyObject* interval);

}  // namespace get_data
