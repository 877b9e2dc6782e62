/*
 * Words two messages for callers: why a "start,end" period could not be read, and a UserWarning.
 * The first only builds and returns text, leaving it to its caller to attach; the second goes
 * through Python's warnings module.
 */
#include "common/explanation_forms.h"

namespace get_data {

Ref period_mistake(const char* function, const char* argument, PyObject* error, PyObject* periods, PyObject* piece,
                   Py_ssize_t number) {
    if (!PyErr_GivenExceptionMatches(error, PyExc_IndexError) || !PyUnicode_Check(piece)) {
        return Ref();
    }
    Ref form = Ref::own(PyUnicode_FromFormat("`%s` holds periods \"start,end\" separated by \";\"", argument));
    Py_ssize_t count = length(periods);
    if (length(piece) > 0) {
        return Ref::own(
            PyUnicode_FromFormat("%s: period %zd of %zd in `%s`, %R, has no \",\" between its start and end; %U, as "
                                 "\"2026-11-01 00:00:00,2026-11-01 01:00:00\".",
                                 function, number, count, argument, piece, form.get()));
    }
    // `number` counts from 1, and the single-piece case must come first because there it equals
    // `count` too. For "a,b;" the empty piece is 2 of 2, so the text ends with ";"; for ";a,b" it
    // is 1 of 2, so it begins with one.
    Ref why = count == 1        ? Ref::own(PyUnicode_FromFormat("`%s` is empty", argument))
              : number == count ? Ref::own(PyUnicode_FromFormat("`%s` ends with \";\"", argument))
              : number == 1     ? Ref::own(PyUnicode_FromFormat("`%s` begins with \";\"", argument))
                                : text("two \";\" stand together");
    return Ref::own(PyUnicode_FromFormat(
        "%s: period %zd of %zd in `%s` is empty: %U; %U, with none before the first period or after the last.",
        function, number, count, argument, why.get(), form.get()));
}

void warn_caller(PyObject* message) {
    // No frame of the module's own stands between warn and the caller, so
    // the first level is the caller's line.
    Ref warnings = imported_module("warnings");
    // Where a filter turns the warning into an error, call() throws PythonError.
    call(attr(warnings, "warn"), message, Ref::borrow(PyExc_UserWarning));
}

}  // namespace get_data
