// What the module tells a caller about the texts it was given: the
// explanation of a period without its end, shared by the functions that
// take periods "start,end" separated by ";", and the warning of a value
// that a call leaves out.
#pragma once

#include "common/calls.h"

namespace get_data {

// The explanation of `error` where it is the IndexError of period `number`
// of `periods` (the pieces of the argument, `piece` the one that failed)
// having no end: an empty piece, which a ";" at either end, two together
// or an empty text make, or one without "," between its start and end. An
// empty Ref for any other error. `function` and `argument` name where the
// text came from.
Ref period_mistake(const char* function, const char* argument, PyObject* error, PyObject* periods, PyObject* piece,
                   Py_ssize_t number);

// warnings.warn(message, UserWarning) as the caller's own line would make
// it: the warnings module is imported when a warning is given, and the
// caller's filters decide whether it is shown, kept quiet or raised.
void warn_caller(PyObject* message);

}  // namespace get_data
