#include "module/binding.h"

#include "common/calls.h"

namespace get_data {

namespace {

[[noreturn]] void refuse(PyObject* message) {
    PyErr_SetObject(PyExc_TypeError, message);
    throw PythonError{};
}

// The caller's value for a parameter passed by name, borrowed; null when
// absent.
PyObject* by_name(PyObject* kwargs, const char* name) {
    PyObject* value = PyDict_GetItemWithError(kwargs, constant_text(name));
    if (value == nullptr && PyErr_Occurred() != nullptr) {
        throw PythonError{};
    }
    return value;
}

// The parameter a text key names, or null.
const char* parameter_named(PyObject* key, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            return names[i];
        }
    }
    return nullptr;
}

// The keywords that no parameter took: one named by a positional argument
// too, one that is not a text, or one that names no parameter.
[[noreturn]] void refuse_keywords(const char* function, const char* const* names, size_t count, Py_ssize_t nargs,
                                  PyObject* kwargs) {
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        if (by_name(kwargs, names[i]) != nullptr) {
            refuse(Ref::own(PyUnicode_FromFormat("argument for %s() given by name ('%s') and position (%zd)", function,
                                                 names[i], i + 1)));
        }
    }
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            refuse(Ref::own(PyUnicode_FromFormat("%s() keywords must be strings", function)));
        }
        // A key that reads as a parameter's name but is not found by it (a
        // text subclass with a hash of its own) cannot be bound either.
        const char* name = parameter_named(key, names, count);
        if (name == nullptr || by_name(kwargs, name) == nullptr) {
            refuse(Ref::own(PyUnicode_FromFormat("'%U' is an invalid keyword argument for %s()", key, function)));
        }
    }
    // Two keys that both read as one parameter's name, one of them with a
    // hash of its own: the parser of C functions would drop one unnoticed.
    refuse(Ref::own(PyUnicode_FromFormat("%s() got a keyword argument twice", function)));
}

}  // namespace

void bind_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                    PyObject* kwargs, PyObject** values) {
    Py_ssize_t nargs = check_size(PyTuple_Size(args));
    Py_ssize_t nkwargs = kwargs == nullptr ? 0 : check_size(PyDict_Size(kwargs));
    auto total = static_cast<Py_ssize_t>(count);
    // As the interpreter's parser counts: keywords and positions together.
    if (nargs + nkwargs > total) {
        refuse(Ref::own(PyUnicode_FromFormat("%s() takes at most %zd %sargument%s (%zd given)", function, total,
                                             nargs == 0 ? "keyword " : "", total == 1 ? "" : "s", nargs + nkwargs)));
    }
    for (size_t i = 0; i < count; ++i) {
        auto index = static_cast<Py_ssize_t>(i);
        PyObject* value = nullptr;
        if (index < nargs) {
            value = PyTuple_GetItem(args, index);
        } else if (nkwargs > 0) {
            value = by_name(kwargs, names[i]);
            if (value != nullptr) {
                --nkwargs;
            }
        }
        if (value != nullptr) {
            values[i] = value;
            continue;
        }
        if (i < required) {
            refuse(Ref::own(PyUnicode_FromFormat("%s() missing required argument '%s' (pos %zd)", function, names[i],
                                                 index + 1)));
        }
        if (nkwargs == 0) {
            return;
        }
    }
    if (nkwargs > 0) {
        refuse_keywords(function, names, count, nargs, kwargs);
    }
}

PyObject* bind_single(const char* function, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr && check_size(PyDict_Size(kwargs)) != 0) {
        refuse(Ref::own(PyUnicode_FromFormat("%s() takes no keyword arguments", function)));
    }
    Py_ssize_t nargs = check_size(PyTuple_Size(args));
    if (nargs != 1) {
        refuse(Ref::own(PyUnicode_FromFormat("%s() takes exactly one argument (%zd given)", function, nargs)));
    }
    return PyTuple_GetItem(args, 0);
}

}  // namespace get_data
