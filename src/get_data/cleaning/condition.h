// Conditions as models and callers write them, made ready for the cleaning
// service's constraint language.
#pragma once

#include "common/ref.h"

namespace get_data {

// Every "=" that stands alone becomes "==": one with no "=" directly before
// or after it and no "<", ">" or "!" directly before it. "==", "!=", ">="
// and "<=" stay as written.
Ref equality_as_service_writes_it(PyObject* condition);

// The bounds clause of a point, "[id]>lower and [id]<upper and ", added to
// pieces in its parts; TypeError where a value is not a text.
void append_bounds(PyObject* pieces, PyObject* point_id, PyObject* lower, PyObject* upper);

// The pieces of the bounds clauses joined, their trailing "and " cut (the blank before it
// stays), or "1==1" when no point had bounds.
Ref bounds_part(PyObject* pieces, long count);

// constraints with every newline replaced by a blank.
Ref without_newlines(PyObject* constraints);

}  // namespace get_data
