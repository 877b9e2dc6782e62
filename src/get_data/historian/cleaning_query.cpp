/*
 * Builds the URL of a cleaning query and turns the body of a reply into an array. The body goes
 * first to read_reply_directly; where that gives nothing, it is decoded through the namespace's
 * `json` and the parts are picked from the result. On that second path the caller's Undecodable
 * value decides whether a body that is not JSON raises CleanError or the decoder's own error.
 */
#include "historian/cleaning_query.h"

#include "common/http.h"
#include "common/text.h"
#include "historian/fast_reply.h"

namespace get_data {

Ref cleaning_url(const Module& m, PyObject* items_info, PyObject* sampling_time_periods, PyObject* constraint,
                 PyObject* sampling_period, long dcount) {
    Ref address = text_of(attr(m.lookup("config"), "_CLEAN_IP"));
    // Only the values are escaped: "a&b" is written as "a%26b" and cannot start a parameter of its
    // own. The address goes in front as it is.
    Ref query = fill_query_template(
        "/vumowebapi/vumotime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s"
        "&DCount=%s",
        {items_info, sampling_time_periods, constraint, sampling_period, integer(dcount)});
    return concat({text("http://"), address, query});
}

namespace {

// While alive, the fetched error is the exception being handled, so that an
// error raised meanwhile takes it as its context, as in an except clause.
class Handling {
public:
    Handling(PyObject* type, PyObject* value, PyObject* traceback) {
        PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
        // PyErr_SetExcInfo takes over three references while the caller keeps its own, hence the
        // extra ones. The destructor hands the saved ones back in the same way.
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
    // Fetching clears the error indicator, so the Python calls below start without an error set.
    // Normalizing makes `value` an exception instance, which can carry the traceback and serve as
    // a context.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Ref owned_type = Ref::own_or_empty(type), owned_value = Ref::own_or_empty(value),
        owned_traceback = Ref::own_or_empty(traceback);
    {
        // This scope ends before PyErr_Restore below, so an error that is passed on is set again
        // with the previously handled exception back in place.
        Handling handling(type, value, traceback);
        Ref decode_error = attr(m.lookup("json"), "JSONDecodeError");
        if (check(PyErr_GivenExceptionMatches(type, decode_error))) {
            Ref error = call(m.lookup("CleanError"), "failed");
            // The name CleanError is looked up at run time and calling it may yield something
            // else; Python's raise refuses that with the same TypeError.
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

Ref decode(const Module& m, PyObject* body, Undecodable undecodable) {
    return undecodable == Undecodable::clean_error ? decode_or_clean_error(m, body) : json_loads(m, body);
}

}  // namespace

CleanedReply read_cleaned_reply(const Module& m, PyObject* body, Undecodable undecodable, Counts counts) {
    if (std::optional<CleanedReply> direct = read_reply_directly(m, body, counts)) {
        return std::move(*direct);
    }
    Ref content = decode(m, body, undecodable);
    CleanedReply reply;
    Ref samples = list_of(item(content, "ClearData"));
    // Rows and columns change places: [[1, 2, 3], [4, 5, 6]] becomes [[1, 4], [2, 5], [3, 6]].
    reply.data = attr(call(attr(m.lookup("np"), "array"), samples), "T");
    if (counts == Counts::read) {
        reply.before_count = item(content, "BeforeCleanSamNum");
        reply.after_count = item(content, "AfterCleanSamNum");
    }
    return reply;
}

}  // namespace get_data
