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
    // to this module is one of its functions, and its __name__ (read-only)
    // says which.
    bool own = PyCFunction_Check(bound.get()) && PyCFunction_GetSelf(bound) == m.object() &&
               has_name(bound, "is_number");
    return own ? is_number(m, limits) : call(bound, limits);
}

void warn_rejected_limits(const char* function, PyObject* point, PyObject* limits, PyObject* source) {
    Ref point_named = point != nullptr ? Ref::own(PyUnicode_FromFormat("point %R", point)) : text("a point");
    warn_caller(Ref::own(PyUnicode_FromFormat(
        "%s: %U gets no bounds: is_number rejects its limits %R, %U, as it takes whole numbers only (digits and "
        "\"-\", no decimal point), so its samples are cleaned without them.",
        function, point_named.get(), limits, source)));
}

}  // namespace get_data
