// The module seen from a function body: names are found in its namespace
// when a statement runs, never remembered.
#pragma once

#include "common/ref.h"

namespace get_data {

class Module {
public:
    explicit Module(PyObject* module) : module_(module) {}

    // The module attribute `name`, else the built-in of that name, else
    // NameError, as a name in a Python function body resolves.
    Ref lookup(const char* name) const;

    PyObject* object() const { return module_; }

private:
    PyObject* module_;
};

}  // namespace get_data
