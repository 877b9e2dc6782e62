// The check of a point's limits that the cleaning queries make.
#pragma once

#include "common/ref.h"
#include "module/namespace.h"

namespace get_data {

// is_number(limits) as the namespace has it bound now.
Ref limit_check(const Module& m, PyObject* limits);

}  // namespace get_data
