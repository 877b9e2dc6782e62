// Owning references to Python objects and the one exception type that says
// "a Python error is set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace get_data {

// Thrown after a C API call failed; the Python error indicator is set.
struct PythonError {};

// Whether Python objects are out of this thread's reach for good. Once the
// interpreter has begun to end, no thread but the one ending it holds the
// lock again: one that asks for it is ended on the spot (or, from 3.14, held
// there for ever), and ending it unwinds its C++ frames, whose destructors
// then run without the lock. They leave Python objects alone from then on;
// what those held is left to the end of the process. The thread ending the
// interpreter leaves its own few to it too.
inline bool python_out_of_reach() { return Py_IsInitialized() == 0; }

// Owns one reference. Moving transfers it; nothing else calls Py_DECREF.
// At the interpreter's end the reference is left, not released (above).
class Ref {
public:
    Ref() = default;
    // Takes over a new reference; a null pointer means the call that produced
    // it failed, so the Python error is already set.
    static Ref own(PyObject* p) {
        if (p == nullptr) {
            throw PythonError{};
        }
        return Ref(p);
    }
    // Takes over a new reference that may be null without an error (the end
    // of an iteration, an absent dict entry).
    static Ref own_or_empty(PyObject* p) { return Ref(p); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && !python_out_of_reach()) {
            Py_DECREF(p_);
        }
    }

    PyObject* get() const { return p_; }
    operator PyObject*() const { return p_; }
    // Hands the reference to a caller (or to a stealing C API call).
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// For C API calls that report failure with -1.
inline int check(int status) {
    if (status == -1) {
        throw PythonError{};
    }
    return status;
}

// For C API calls that report failure with -1 only when an error is set.
inline Py_ssize_t check_size(Py_ssize_t value) {
    if (value == -1 && PyErr_Occurred() != nullptr) {
        throw PythonError{};
    }
    return value;
}

}  // namespace get_data
