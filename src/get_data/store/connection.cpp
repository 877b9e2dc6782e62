#include "store/connection.h"

namespace get_data {

namespace {

bool is_whole_seconds(PyObject* value) {
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        return false;
    }
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (seconds == -1 && PyErr_Occurred() != nullptr) {
        throw PythonError{};
    }
    // The driver holds the seconds in a C int.
    return overflow == 0 && seconds >= 1 && seconds <= 2147483647LL;
}

// What the setting is, as the message names it: the value of a plain
// number or text (their repr() runs no code of the deployer's), else only
// its type.
Ref described(PyObject* value) {
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) || value == Py_None) {
        return Ref::own(PyObject_Repr(value));
    }
    Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
    return Ref::own(PyUnicode_FromFormat("a %S", type_name.get()));
}

[[noreturn]] void refuse(PyObject* setting) {
    Ref what = described(setting);
    PyErr_Format(PyExc_ValueError,
                 "config._SQL_TIMEOUT is %S; the database's time-outs are whole seconds, at least 1: one number "
                 "for the login and for each query, or a (login, query) tuple of two",
                 what.get());
    throw PythonError{};
}

}  // namespace

void add_time_outs(const Module& m, PyObject* keywords) {
    Ref setting = attr_if_present(m.lookup("config"), "_SQL_TIMEOUT");
    if (!setting) {
        return;
    }
    PyObject* login = setting;
    PyObject* statement = setting;
    if (PyTuple_Check(setting.get())) {
        if (PyTuple_Size(setting) != 2) {
            refuse(setting);
        }
        login = PyTuple_GetItem(setting, 0);
        statement = PyTuple_GetItem(setting, 1);
    }
    if (!is_whole_seconds(login) || !is_whole_seconds(statement)) {
        refuse(setting);
    }
    check(PyDict_SetItemString(keywords, "login_timeout", login));
    check(PyDict_SetItemString(keywords, "timeout", statement));
}

}  // namespace get_data
