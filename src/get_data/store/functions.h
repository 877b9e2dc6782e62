// The public functions of the SQL Server store.
// Each body takes its arguments as bound by the function table (module/) and
// finds everything else through the module.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

Ref get_model_info(const Module& m, PyObject* model_id, PyObject* model);
Ref get_data_from_database(const Module& m, PyObject* database, PyObject* command);
Ref update_data(const Module& m, PyObject* database, PyObject* command);

}  // namespace get_data
