#include "historian/cleaning_service.h"

#include "common/text.h"
#include "historian/reply_origin.h"

namespace get_data {

Ref cleaning_url(const Module& m, PyObject* items_info, PyObject* sampling_time_periods, PyObject* constraint,
                 PyObject* sampling_period, long dcount) {
    Ref address = text_of(attr(m.lookup("config"), "_CLEAN_IP"));
    Ref query = fill_query_template(
        "/vumowebapi/vumotime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s"
        "&DCount=%s",
        {items_info, sampling_time_periods, constraint, sampling_period, integer(dcount)});
    return concat({text("http://"), address, query});
}

namespace {

// json.loads(body); a body that is not JSON raises CleanError("failed"),
// with the decoding error as its context. Every other error passes.
Ref decode_or_clean_error(const Module& m, PyObject* loads, PyObject* body, const ReplyOrigin& origin) {
    PyObject* content = PyObject_CallFunctionObjArgs(loads, body, nullptr);
    if (content != nullptr) {
        return Ref::own(content);
    }
    RaisedError decoding = take_error();
    Ref error;
    try {
        Ref decode_error = attr(m.lookup("json"), "JSONDecodeError");
        if (!PyErr_GivenExceptionMatches(decoding.type, decode_error)) {
            decoding.restore();
            throw PythonError{};
        }
        // What the server said goes behind the decoding error, which stays
        // the context of CleanError.
        decoding.restore();
        origin.add_to_error(body);
        decoding = take_error();
        error = call(m.lookup("CleanError"), "failed");
        if (!PyExceptionInstance_Check(error.get())) {
            PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
            throw PythonError{};
        }
    } catch (const PythonError&) {
        if (decoding.value) {
            chain_to(decoding.value);
        }
        throw;
    }
    // Restored rather than set, so that an exception the caller is handling
    // does not replace the decoding error as the context.
    PyException_SetContext(error, decoding.value.release());
    Ref error_type = Ref::own(PyObject_Type(error));
    PyErr_Restore(error_type.release(), error.release(), nullptr);
    throw PythonError{};
}

Ref decode(const Module& m, PyObject* loads, PyObject* body, Undecodable undecodable, const ReplyOrigin& origin) {
    if (undecodable == Undecodable::clean_error) {
        return decode_or_clean_error(m, loads, body, origin);
    }
    return origin.checked(PyObject_CallFunctionObjArgs(loads, body, nullptr), body);
}

// The fallback, as Python code writes it: loads, list, np.array, .T and the
// counts. Where the reply is refused (not JSON, no samples), what the server
// said goes into the exception chain.
CleanedReply decode_cleaned_reply(const Module& m, PyObject* loads, PyObject* body, Undecodable undecodable,
                                  Counts counts, const ReplyOrigin& origin) {
    Ref content = decode(m, loads, body, undecodable, origin);
    CleanedReply reply;
    // np.array(list(content["ClearData"])).T, in Python's evaluation order:
    // np.array is looked up before its argument is built.
    Ref array = attr(m.lookup("np"), "array");
    Ref clear_data = origin.checked(PyObject_GetItem(content, text("ClearData")), body);
    Ref samples = origin.checked(PySequence_List(clear_data), body);
    reply.data = attr(call(array, samples), "T");
    if (counts == Counts::read) {
        reply.before_count = item(content, "BeforeCleanSamNum");
        reply.after_count = item(content, "AfterCleanSamNum");
    }
    return reply;
}

}  // namespace

CleanedReply shared_cleaned_data_road(const Module& m, Ref response, Request request, Undecodable undecodable,
                                      Counts counts) {
    ReplyOrigin origin(response);
    FetchedReply fetched = read_reply(m, std::move(response), request, counts);
    if (fetched.direct) {
        return std::move(*fetched.direct);
    }
    return decode_cleaned_reply(m, fetched.loads, fetched.text, undecodable, counts, origin);
}

}  // namespace get_data
