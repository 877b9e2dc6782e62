#include "common/namespace.h"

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

// The interpreter's `builtins` module. Not the calling frame's builtins,
// which exec() can replace; and imported at the C level, which finds it in
// sys.modules without asking that frame's __import__.
Ref builtins_module() { return Ref::own(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0)); }

// NameError("name '...' is not defined"), with the missing name as its
// `name` on interpreters whose NameError has that attribute (3.10 on).
[[noreturn]] void raise_name_error(const char* name) {
    Ref message = Ref::own(PyUnicode_FromFormat("name '%s' is not defined", name));
    Ref error = call(PyExc_NameError, message);
    if (attr_if_present(PyExc_NameError, "name")) {
        check(PyObject_SetAttrString(error, "name", constant_text(name)));
    }
    PyErr_SetObject(PyExc_NameError, error);
    throw PythonError{};
}

}  // namespace

Ref Module::lookup(const char* name) const {
    PyObject* key = constant_text(name);
    if (PyObject* value = find(PyModule_GetDict(module_), key)) {
        return Ref::borrow(value);
    }
    Ref builtins = builtins_module();
    if (PyModule_Check(builtins.get())) {
        if (PyObject* value = find(PyModule_GetDict(builtins), key)) {
            return Ref::borrow(value);
        }
    }
    raise_name_error(name);
}

}  // namespace get_data
