#include "common/explanation.h"

#include <new>

namespace get_data {

bool set_cause(PyObject* error, PyObject* detail) {
    // The name is made once: a name made afresh for each lookup would be kept
    // by the interpreter's cache of attribute lookups (3.13 does).
    PyObject* suppressed = PyObject_GetAttr(error, constant_text("__suppress_context__"));
    int hidden = suppressed == nullptr ? -1 : PyObject_IsTrue(suppressed);
    Py_XDECREF(suppressed);
    if (hidden < 0) {
        return false;
    }
    if (hidden == 0) {
        if (PyObject* context = PyException_GetContext(error)) {
            PyException_SetContext(detail, context);
        }
    }
    Py_INCREF(detail);
    PyException_SetCause(error, detail);
    return true;
}

void explain_error(const std::function<Ref(PyObject* error)>& explain) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return;
    }
    RaisedError raised = take_error();
    try {
        Ref cause = Ref::own_or_empty(PyException_GetCause(raised.value));
        if (!cause) {
            Ref explanation = explain(raised.value);
            if (explanation && !set_cause(raised.value, call(PyExc_Exception, explanation))) {
                throw PythonError{};
            }
        }
    } catch (const PythonError&) {
        // An explanation is a courtesy: the error it failed to explain is
        // the one the caller gets.
        PyErr_Clear();
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
    }
    raised.restore();
}

}  // namespace get_data
