#include "module/binding.h"

#include "common/calls.h"

namespace get_data {

namespace {

[[noreturn]] void refuse(PyObject* message) {
    PyErr_SetObject(PyExc_TypeError, message);
    throw PythonError{};
}

// The position of the parameter a text key names, or `count` for none. The
// names are compared as texts, so no method of the key runs.
size_t position_of(PyObject* key, const char* const* names, size_t count) {
    size_t i = 0;
    while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) {
        ++i;
    }
    return i;
}

}  // namespace

void bind_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                    PyObject* kwargs, PyObject** values) {
    Py_ssize_t nargs = check_size(PyTuple_Size(args));
    auto total = static_cast<Py_ssize_t>(count);
    if (nargs > total) {
        refuse(Ref::own(PyUnicode_FromFormat("%s() takes at most %zd argument%s (%zd given)", function, total,
                                             total == 1 ? "" : "s", nargs)));
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = PyTuple_GetItem(args, i);
    }
    // Each keyword in the caller's order, so the first one that cannot be
    // bound is the one named; the parameters it may bind sit after the
    // positional arguments.
    unsigned long by_name = 0;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            refuse(Ref::own(PyUnicode_FromFormat("%s() keywords must be strings", function)));
        }
        size_t i = position_of(key, names, count);
        if (i == count) {
            refuse(Ref::own(PyUnicode_FromFormat("'%U' is an invalid keyword argument for %s()", key, function)));
        }
        if (static_cast<Py_ssize_t>(i) < nargs) {
            refuse(Ref::own(PyUnicode_FromFormat("argument for %s() given by name ('%s') and position (%zu)", function,
                                                 names[i], i + 1)));
        }
        // Two keys that read as one name: a text subclass hashed its own way.
        if (((by_name >> i) & 1UL) != 0) {
            refuse(Ref::own(PyUnicode_FromFormat("%s() got multiple values for argument '%s'", function, names[i])));
        }
        by_name |= 1UL << i;
        values[i] = value;
    }
    for (size_t i = 0; i < required; ++i) {
        if (values[i] == nullptr) {
            refuse(Ref::own(
                PyUnicode_FromFormat("%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1)));
        }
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
