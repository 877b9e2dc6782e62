// get_clean_data_from_vumo: one cleaning query from explicit values.
#include "common/calls.h"
#include "common/http.h"
#include "historian/cleaning_query.h"
#include "module/get_data.h"

namespace get_data {

namespace {

// While alive, the fetched error is the exception being handled, so that an
// error raised meanwhile takes it as its context, as in an except clause.
class Handling {
public:
    Handling(PyObject* type, PyObject* value, PyObject* traceback) {
        PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(traceback);
        PyErr_SetExcInfo(type, value, traceback);
    }
    ~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_traceback_ = nullptr;
};

// json.loads(body); a body that is not JSON raises CleanError("failed"),
// with the decoding error as its context. Every other error passes.
Ref decode_or_clean_error(const Module& m, PyObject* body) {
    Ref loads = attr(m.lookup("json"), "loads");
    PyObject* content = PyObject_CallFunctionObjArgs(loads, body, nullptr);
    if (content != nullptr) {
        return Ref::own(content);
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Ref owned_type = Ref::own_or_empty(type), owned_value = Ref::own_or_empty(value),
        owned_traceback = Ref::own_or_empty(traceback);
    {
        Handling handling(type, value, traceback);
        Ref decode_error = attr(m.lookup("json"), "JSONDecodeError");
        if (check(PyErr_GivenExceptionMatches(type, decode_error))) {
            Ref error = call(m.lookup("CleanError"), "failed");
            if (!PyExceptionInstance_Check(error.get())) {
                PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
                throw PythonError{};
            }
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error);
            throw PythonError{};
        }
    }
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    throw PythonError{};
}

}  // namespace

Ref get_clean_data_from_vumo(const Module& m, PyObject* items_info, PyObject* sampling_time, PyObject* constraint,
                             PyObject* interval) {
    Ref url = cleaning_url(m, items_info, sampling_time, constraint, interval, 6);
    Ref response = http_get(m, url);
    Ref content = decode_or_clean_error(m, attr(response, "text"));
    return cleaned_array(m, content);
}

}  // namespace get_data
