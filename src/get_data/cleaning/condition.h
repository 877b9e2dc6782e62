// Conditions as models and callers write them, made ready for the cleaning
// service's constraint language.
#pragma once

#include "common/calls.h"

namespace get_data {

// Every "=" that stands alone becomes "==": one with no "=" directly before
// or after it and no "<", ">" or "!" directly before it. "==", "!=", ">="
// and "<=" stay as written.
Ref equality_as_service_writes_it(PyObject* condition);

// before + value, added to pieces in its two parts. A value that is not a
// text raises what joining a text with it raises.
void append_joined(PyObject* pieces, const char* before, PyObject* value);

// The bounds clause of a point, "[" + id + "]>" + lower + " and " + "[" +
// id + "]<" + upper + " and ", added to pieces in its parts. Each value is
// read when the joining reaches it, the id at both of its places, so the
// first value that fails, to be read or to be joined, is the one whose
// error is raised.
template <class Id, class Lower, class Upper>
void append_bounds(PyObject* pieces, Id&& point_id, Lower&& lower, Upper&& upper) {
    append_joined(pieces, "[", point_id());
    append_joined(pieces, "]>", lower());
    append_joined(pieces, " and [", point_id());
    append_joined(pieces, "]<", upper());
    append(pieces, constant_text(" and "));
}

// The pieces of the bounds clauses joined, their trailing "and " cut (the blank before it
// stays), or "1==1" when no point had bounds.
Ref bounds_part(PyObject* pieces, long count);

// constraints with every newline replaced by a blank.
Ref without_newlines(PyObject* constraints);

}  // namespace get_data
