// The ten public functions of get_data. Each body takes its arguments as
// bound by the function table and finds everything else through the module.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

// cleaning/
Ref is_number(const Module& m, PyObject* limits);
Ref clean_clean_data(const Module& m, PyObject* info, PyObject* interval_use);
Ref get_clean_data_from_vumo_condition(const Module& m, PyObject* model_id, PyObject* sampling_times,
                                       PyObject* dead_zone, PyObject* limits, PyObject* condition, PyObject* interval,
                                       PyObject* points_description, PyObject* points_id);

// store/
Ref get_model_info(const Module& m, PyObject* model_id, PyObject* model);
Ref get_data_from_database(const Module& m, PyObject* database, PyObject* command);
Ref update_data(const Module& m, PyObject* database, PyObject* command);

// historian/
Ref get_history_value(const Module& m, PyObject* points, PyObject* time, PyObject* interval);
Ref get_now_data(const Module& m, PyObject* points);
Ref get_clean_data_from_vumo(const Module& m, PyObject* items_info, PyObject* sampling_time, PyObject* constraint,
                             PyObject* interval);

// analysis/
Ref get_k_vector(const Module& m, PyObject* data_matrix, PyObject* k);

}  // namespace get_data
