// Python operations on objects, named for what they do in Python terms.
// Each one either returns a new reference or throws PythonError.
#pragma once

#include "common/ref.h"

#include <array>
#include <initializer_list>
#include <utility>

namespace get_data {

// The text of a string literal (UTF-8), made once and then shared: names,
// keys and constant texts are used on every call, and a text made afresh
// each time would be decoded, hashed and freed each time. Only for
// literals: the pointer is what identifies the text. Borrowed.
PyObject* constant_text(const char* literal);

inline Ref text(const char* literal) { return Ref::borrow(constant_text(literal)); }

inline Ref integer(long value) { return Ref::own(PyLong_FromLong(value)); }

inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// Converts the arguments of call(), item() and friends to new references.
inline Ref as_object(PyObject* o) { return Ref::borrow(o); }
inline Ref as_object(const Ref& o) { return o; }
inline Ref as_object(Ref&& o) { return std::move(o); }
inline Ref as_object(const char* utf8) { return text(utf8); }
inline Ref as_object(int value) { return integer(value); }
inline Ref as_object(long value) { return integer(value); }
// Py_ssize_t is long long where long has 32 bits (64-bit Windows); without
// this, a size would be ambiguous between the two above there.
inline Ref as_object(long long value) { return Ref::own(PyLong_FromLongLong(value)); }

// tuple_of(a, b, ...): the tuple (a, b, ...).
template <class... Args>
Ref tuple_of(Args&&... args) {
    Ref result = Ref::own(PyTuple_New(sizeof...(Args)));
    Py_ssize_t i = 0;
    // Each element is converted before it is stored, so a failed conversion
    // leaves only empty slots behind, which the tuple tolerates.
    int expand[] = {0, (PyTuple_SetItem(result, i++, as_object(std::forward<Args>(args)).release()), 0)...};
    (void)expand;
    return result;
}

// obj.name
inline Ref attr(PyObject* obj, const char* name) { return Ref::own(PyObject_GetAttr(obj, constant_text(name))); }

// obj.name, or an empty Ref when obj has no such attribute (any other
// failure of the lookup is raised).
Ref attr_if_present(PyObject* obj, const char* name);

// obj.__name__ is the text `name` (false where obj has no __name__, or a
// __name__ that is not a str).
bool has_name(PyObject* obj, const char* name);

// The module `name` as `import name` gives it: the one in sys.modules
// where there is one, else imported now. Reading sys.modules spares the
// import machinery's call of __import__ for a module long loaded.
Ref imported_module(const char* name);

// getattr(obj, name, fallback)
inline Ref attr_or(PyObject* obj, const char* name, PyObject* fallback) {
    Ref value = attr_if_present(obj, name);
    return value ? value : Ref::borrow(fallback);
}

// f(*args) and f(*args, **kwargs)
inline Ref call_with(PyObject* f, PyObject* args, PyObject* kwargs = nullptr) {
    return Ref::own(PyObject_Call(f, args, kwargs));
}

template <class... Args>
Ref call(PyObject* f, Args&&... args) {
    return call_with(f, tuple_of(std::forward<Args>(args)...));
}

// The arguments of call_method(), borrowed.
inline PyObject* borrowed(PyObject* o) { return o; }
inline PyObject* borrowed(const Ref& o) { return o.get(); }
inline PyObject* borrowed(const char* literal) { return constant_text(literal); }

// obj.name(*args)
template <class... Args>
Ref call_method(PyObject* obj, const char* name, const Args&... args) {
    return Ref::own(PyObject_CallMethodObjArgs(obj, constant_text(name), borrowed(args)..., nullptr));
}

// obj[key]
template <class Key>
Ref item(PyObject* obj, Key&& key) {
    return Ref::own(PyObject_GetItem(obj, as_object(std::forward<Key>(key))));
}
// obj["key"]: records are plain dicts read key by key, so a plain dict is
// read directly, with the KeyError its own subscription raises.
Ref item(PyObject* obj, const char* key);
inline Ref item(PyObject* obj, Py_ssize_t index) {
    return Ref::own(PyObject_GetItem(obj, Ref::own(PyLong_FromSsize_t(index))));
}

// bool(obj), a == b
inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) == 1; }
inline bool equals(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

// needle in container
inline bool contains(PyObject* container, PyObject* needle) {
    return check(PySequence_Contains(container, needle)) == 1;
}

// len(obj)
inline Py_ssize_t length(PyObject* obj) { return check_size(PyObject_Size(obj)); }

// list(iterable), and an empty list to append to.
inline Ref list_of(PyObject* iterable) { return Ref::own(PySequence_List(iterable)); }
inline Ref new_list() { return Ref::own(PyList_New(0)); }
Ref list_from(std::initializer_list<PyObject*> values);
inline void append(PyObject* list, PyObject* value) { check(PyList_Append(list, value)); }

// A new dict with the entries in the order given.
struct Entry {
    const char* key;
    PyObject* value;
};
Ref dict_of(std::initializer_list<Entry> entries);

// Iteration in Python's order: `while (Ref x = it.next())`.
class Iterator {
public:
    explicit Iterator(PyObject* iterable) : it_(Ref::own(PyObject_GetIter(iterable))) {}
    // The next element, or an empty Ref when the iterator is exhausted.
    Ref next() {
        PyObject* value = PyIter_Next(it_);
        if (value == nullptr && PyErr_Occurred() != nullptr) {
            throw PythonError{};
        }
        return Ref::own_or_empty(value);
    }
    // The next element; empty at the end, or where the iterator raised, the
    // error then left set for the caller to look at.
    Ref next_or_raised() { return Ref::own_or_empty(PyIter_Next(it_)); }

private:
    Ref it_;
};

// a, b = iterable: exactly N elements, with Python's messages otherwise.
template <size_t N>
std::array<Ref, N> unpack(PyObject* iterable) {
    std::array<Ref, N> values;
    Iterator elements(iterable);
    for (size_t i = 0; i < N; ++i) {
        values[i] = elements.next();
        if (!values[i]) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", static_cast<int>(N),
                         static_cast<int>(i));
            throw PythonError{};
        }
    }
    if (elements.next()) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
        throw PythonError{};
    }
    return values;
}

// The error now set, taken out of the indicator as an exception with its
// traceback attached; all empty when none is set.
struct RaisedError {
    Ref type, value, traceback;
    // Sets it again.
    void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};
RaisedError take_error();

// The error now set takes `handled`, an exception already on its way out,
// as its context: what an error raised in an except or finally clause gets.
void chain_to(PyObject* handled);

// slice(start, stop): a missing bound is None.
inline Ref slice(PyObject* start, PyObject* stop) { return Ref::own(PySlice_New(start, stop, nullptr)); }

}  // namespace get_data
