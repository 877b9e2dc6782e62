// The check of a point's limits that the cleaning queries make.
#include "cleaning/limit_check.h"

#include "cleaning/functions.h"
#include "common/explanation_forms.h"
#include "common/text.h"

namespace get_data {

namespace {

// Still this module's own function: the same check, without a call through
// the interpreter for every point of a model. A built-in bound to this
// module is one of its functions, and its entry in the table says which.
bool own_check(const Module& m, PyObject* bound) {
    return PyCFunction_Check(bound) && PyCFunction_GetSelf(bound) == m.object() &&
           PyCFunction_GetFunction(bound) == is_number_entry;
}

}  // namespace

Ref limit_check(const Module& m, PyObject* limits) {
    Ref bound = m.lookup("is_number");
    return own_check(m, bound) ? is_number(m, limits) : call(bound, limits);
}

Ref limit_check_pair(const Module& m, PyObject* lower, PyObject* upper) {
    Ref bound = m.lookup("is_number");
    if (own_check(m, bound)) {
        return boolean(digits_without_minus(lower) && digits_without_minus(upper));
    }
    return call(bound, list_from({lower, upper}));
}

void warn_rejected_limits(const char* function, PyObject* point, PyObject* limits, PyObject* source) {
    // Joined from its pieces, the fixed texts among them made once: a
    // model may have thousands of such points, and a message is made for
    // each. The point is shown first, as the message reads.
    Ref point_named = point != nullptr ? concat({constant_text(": point "), Ref::own(PyObject_Repr(point))})
                                       : Ref::borrow(constant_text(": a point"));
    Ref limits_shown = Ref::own(PyObject_Repr(limits));
    warn_caller(
        concat({constant_text(function), point_named, constant_text(" gets no bounds: is_number rejects its limits "),
                limits_shown, constant_text(", "), source,
                constant_text(", as it takes whole numbers only (digits and \"-\", no decimal point), so its "
                              "samples are cleaned without them.")}));
}

}  // namespace get_data
