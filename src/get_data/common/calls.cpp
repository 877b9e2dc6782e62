/*
 * Looks up, builds and reports on Python objects for the rest of the module, turning a failed C
 * API call into a thrown PythonError with the Python error left set. Names and keys pass through
 * one process-wide cache of interned strings, which the attribute, module and dict helpers share.
 * The last two functions work on the error indicator itself: one empties it into owned references,
 * the other uses that to add a context and set the error again.
 */
#include "common/calls.h"

#include <cstdint>
#include <unordered_map>

namespace get_data {

PyObject* constant_text(const char* literal) {
    // A direct-mapped table in front of the map keeps the common case to one
    // comparison. Both live as long as the process, like the literals.
    struct Slot {
        const char* literal;
        PyObject* text;
    };
    static Slot slots[512];
    static auto* texts = new std::unordered_map<const char*, PyObject*>();
    auto address = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(literal));
    // The top 9 bits of the 64-bit product pick the slot, so the index stays within 0 to 511.
    Slot& slot = slots[(address * 0x9E3779B97F4A7C15ull) >> 55];
    if (slot.literal == literal) {
        return slot.text;
    }
    auto found = texts->find(literal);
    if (found == texts->end()) {
        PyObject* made = PyUnicode_InternFromString(literal);
        if (made == nullptr) {
            throw PythonError{};
        }
        found = texts->emplace(literal, made).first;
    }
    // Overwriting a colliding literal's slot loses nothing, since the map keeps the owned
    // reference.
    slot = Slot{literal, found->second};
    return slot.text;
}

Ref attr_if_present(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttr(obj, constant_text(name));
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Ref();
    }
    // Any other error is still set here, so the null makes own() throw.
    return Ref::own(value);
}

bool has_name(PyObject* obj, const char* name) {
    Ref actual = attr_if_present(obj, "__name__");
    return actual && PyUnicode_Check(actual.get()) && PyUnicode_CompareWithASCIIString(actual, name) == 0;
}

Ref imported_module(const char* name) {
    PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), constant_text(name));
    if (loaded != nullptr && loaded != Py_None) {
        return Ref::borrow(loaded);
    }
    if (PyErr_Occurred() != nullptr) {
        throw PythonError{};
    }
    // Not loaded yet, or blocked (None): the import says which.
    return Ref::own(PyImport_ImportModule(name));
}

Ref item(PyObject* obj, const char* key) {
    PyObject* name = constant_text(key);
    // A dict subclass may define its own __getitem__ or __missing__, which a direct read would
    // skip.
    if (!PyDict_CheckExact(obj)) {
        return Ref::own(PyObject_GetItem(obj, name));
    }
    if (PyObject* value = PyDict_GetItemWithError(obj, name)) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetObject(PyExc_KeyError, name);
    }
    throw PythonError{};
}

Ref list_from(std::initializer_list<PyObject*> values) {
    Ref result = Ref::own(PyList_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (PyObject* value : values) {
        // PyList_SetItem steals a reference, and the caller keeps its own.
        Py_INCREF(value);
        PyList_SetItem(result, i++, value);
    }
    return result;
}

Ref dict_of(std::initializer_list<Entry> entries) {
    Ref result = Ref::own(PyDict_New());
    for (const Entry& entry : entries) {
        // A repeated key keeps its first position and takes the later value.
        check(PyDict_SetItem(result, constant_text(entry.key), entry.value));
    }
    return result;
}

RaisedError take_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The fetched traceback is separate from the exception until it is attached here.
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    return {Ref::own_or_empty(type), Ref::own_or_empty(value), Ref::own_or_empty(traceback)};
}

void chain_to(PyObject* handled) {
    RaisedError raised = take_error();
    // An exception must not become its own context. PyException_SetContext steals the reference,
    // hence the increment.
    if (raised.value.get() != handled) {
        Py_INCREF(handled);
        PyException_SetContext(raised.value, handled);
    }
    raised.restore();
}

}  // namespace get_data
