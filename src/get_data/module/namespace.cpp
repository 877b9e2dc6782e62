#include "module/namespace.h"

#include "common/calls.h"

namespace get_data {

namespace {

// A borrowed value from a dict, null when absent; throws when the lookup
// itself failed (a key whose comparison raised).
PyObject* find(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred() != nullptr) {
        throw PythonError{};
    }
    return value;
}

}  // namespace

Ref Module::lookup(const char* name) const {
    PyObject* key = constant_text(name);
    if (PyObject* value = find(PyModule_GetDict(module_), key)) {
        return Ref::borrow(value);
    }
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        if (PyObject* value = find(builtins, key)) {
            return Ref::borrow(value);
        }
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw PythonError{};
}

}  // namespace get_data
