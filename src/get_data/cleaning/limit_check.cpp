// The check of a point's limits that the cleaning queries make.
#include "cleaning/limit_check.h"

#include "cleaning/functions.h"
#include "common/explanation_forms.h"
#include "common/text.h"

namespace get_data {

Ref limit_check(const Module& m, PyObject* limits) {
    Ref bound = m.lookup("is_number");
    // Still this module's own function: the same check, without a call
    // through the interpreter for every point of a model. A built-in bound
    // to this module is one of its functions, and its entry in the table
    // says which.
    bool own = PyCFunction_Check(bound.get()) && PyCFunction_GetSelf(bound) == m.object() &&
               PyCFunction_GetFunction(bound) == is_number_entry;
    return own ? is_number(m, limits) : call(bound, limits);
}

void warn_rejected_limits(const char* function, PyObject* point, PyObject* limits, PyObject* source) {
    // Joined from its pieces, the texts among them made once: a model may
    // have thousands of such points, and a message is made for each.
    Ref limits_shown = Ref::own(PyObject_Repr(limits));
    PyObject* rejects = constant_text(" gets no bounds: is_number rejects its limits ");
    PyObject* comma = constant_text(", ");
    PyObject* why = constant_text(
        ", as it takes whole numbers only (digits and \"-\", no decimal point), so its samples are cleaned without "
        "them.");
    if (point == nullptr) {
        warn_caller(concat({constant_text(function), constant_text(": a point"), rejects, limits_shown, comma, source,
                            why}));
        return;
    }
    Ref point_shown = Ref::own(PyObject_Repr(point));
    warn_caller(concat({constant_text(function), constant_text(": point "), point_shown, rejects, limits_shown, comma,
                        source, why}));
}

}  // namespace get_data
