// The check of a point's limits that the cleaning queries make.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

// is_number(limits) as the namespace has it bound now.
Ref limit_check(const Module& m, PyObject* limits);

// is_number([lower, upper]) as the namespace has it bound now; the list is
// made only where the check is not the module's own.
Ref limit_check_pair(const Module& m, PyObject* lower, PyObject* upper);

// What is_number asks of each limit: item.replace("-", "").isdigit().
bool digits_without_minus(PyObject* item);

// The UserWarning of a point whose limits the check rejected, so that it
// gets no bounds: `function` (a literal) names the call, `point` the point (its id, or
// null where it has none to show), `limits` the text of the limits and
// `source` where they came from ("stored", "given as pair 2 of `limits`").
void warn_rejected_limits(const char* function, PyObject* point, PyObject* limits, PyObject* source);

}  // namespace get_data
