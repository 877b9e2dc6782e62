#include "common/explanation.h"

namespace get_data {

namespace {

// This thread's boundaries now entered, and the explanation its failed step
// left, owned (null where none). Plain values: a thread that never enters a
// boundary never has anything to release at its end.
thread_local int boundaries = 0;
thread_local Explainer* pending = nullptr;

void drop_pending() { delete std::exchange(pending, nullptr); }

}  // namespace

ExplanationBoundary::ExplanationBoundary() {
    drop_pending();
    ++boundaries;
}

ExplanationBoundary::~ExplanationBoundary() {
    --boundaries;
    drop_pending();
}

std::unique_ptr<Explainer> ExplanationBoundary::take_pending() {
    return std::unique_ptr<Explainer>(std::exchange(pending, nullptr));
}

Explanation::~Explanation() {
    // Left by an exception (not by the end of its scope, nor by an exception
    // that was already on its way when it was made): the explanation stays
    // for the boundary, unless a scope inside this one left its own.
    if (std::uncaught_exceptions() > exceptions_ && boundaries > 0 && pending == nullptr) {
        pending = explainer_.release();
    }
}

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

void attach_explanation(PyObject* error, const Explainer& why) {
    if (Ref::own_or_empty(PyException_GetCause(error))) {
        return;
    }
    Ref explanation = why.explain(error);
    if (!explanation) {
        return;
    }
    if (!set_cause(error, call(PyExc_Exception, explanation))) {
        throw PythonError{};
    }
    // Where the interpreter prints an exception's notes under its last line
    // (3.11 on), the same text stands there too, where a reader looks first:
    // above it the traceback of the error may run to kilobytes.
    if (attr_if_present(PyExc_BaseException, "add_note")) {
        call_method(error, "add_note", explanation);
    }
}

}  // namespace get_data
