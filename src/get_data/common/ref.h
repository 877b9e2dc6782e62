// Owning references to Python objects and the one exception type that says
// "a Python error is set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace get_data {

// Thrown after a C API call failed; the Python error indicator is set.
struct PythonError {};

// Owns one reference. Moving transfers it; nothing else calls Py_DECREF.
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
    ~Ref() { Py_XDECREF(p_); }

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
