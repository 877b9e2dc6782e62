#include "common/calls.h"

namespace get_data {

Ref attr_if_present(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::own(value);
}

Ref dict_of(std::initializer_list<Entry> entries) {
    Ref result = Ref::own(PyDict_New());
    for (const Entry& entry : entries) {
        check(PyDict_SetItemString(result, entry.key, entry.value));
    }
    return result;
}

}  // namespace get_data
