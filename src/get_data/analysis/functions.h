// The public function of the analysis of samples.
// Each body takes its arguments as bound by the function table (module/) and
// finds everything else through the module.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

Ref get_k_vector(const Module& m, PyObject* data_matrix, PyObject* k);

}  // namespace get_data
