// get_history_value: sampled history, one request per item and period, one
// column per item.
#include "common/explanation.h"
#include "common/explanation_forms.h"
#include "common/http.h"
#include "common/text.h"
#include "historian/address_forms.h"
#include "historian/functions.h"
#include "historian/reply_origin.h"

namespace get_data {

namespace {

// The reply carries its array as a quoted text; without the quotes around
// the brackets it parses as the array itself.
Ref unquoted_array(PyObject* body) { return replace(replace(body, "\"[", "["), "]\"", "]"); }

// A reply that is a JSON object is the server's refusal ({"error": ...}),
// not rows: taken row by row it would make a table of its keys' letters.
[[noreturn]] void refuse_object(const ReplyOrigin& origin, PyObject* body, PyObject* point, PyObject* st, PyObject* et,
                                PyObject* interval) {
    Ref answered = origin.description(body);
    PyErr_Format(PyExc_TypeError,
                 "the history of %R from %R to %R sampled every %R is a JSON object, not a list of rows: %S", point, st,
                 et, interval, answered.get());
    throw PythonError{};
}

// A list or tuple where a text belongs: `points`, names joined by ",", or
// `time`, periods joined by ";".
Ref text_expected(PyObject* error, const char* argument, PyObject* value, const char* what, const char* separator) {
    bool is_list = PyList_Check(value);
    if (!PyErr_GivenExceptionMatches(error, PyExc_AttributeError) || !(is_list || PyTuple_Check(value))) {
        return Ref();
    }
    return Ref::own(PyUnicode_FromFormat(
        "get_history_value: `%s` is a %s; it takes %s as one text, separated by \"%s\", as \"%s\".join(%s) makes it.",
        argument, is_list ? "list" : "tuple", what, separator, separator, argument));
}

}  // namespace

Ref get_history_value(const Module& m, PyObject* points, PyObject* time, PyObject* interval) {
    Ref url = concat({text("http://"), text_of(attr(m.lookup("config"), "_VUMO_IP")),
                      text(":9000/vumowebapi/vumotime/GetSamplingValueArrayFloat")});
    Ref headers = dict_of({{"Content-Type", text("application/json;charset=utf-8")}});
    Ref point_array = explained([&] { return split_exact(points, ","); },
                                [points = Ref::borrow(points)](PyObject* error) {
                                    return text_expected(error, "points", points, "the item names", ",");
                                });
    Ref time_span = explained([&] { return split_exact(time, ";"); },
                              [time = Ref::borrow(time)](PyObject* error) {
                                  return text_expected(error, "time", time, "the periods \"start,end\"", ";");
                              });
    Ref value_array = new_list();
    Iterator items(point_array);
    while (Ref point = items.next()) {
        Ref value_group = new_list();
        Py_ssize_t number = 0;
        Iterator periods(time_span);
        while (Ref time_piece = periods.next()) {
            ++number;
            Ref st = item(split_exact(time_piece, ","), 0);
            Ref et = explained([&] { return item(split_exact(time_piece, ","), 1); },
                               [time_span, time_piece, number](PyObject* error) {
                                   return period_mistake("get_history_value", "time", error, time_span, time_piece,
                                                         number);
                               });
            Ref para = dict_of(
                {{"ItemName", point}, {"StartingTime", st}, {"TerminalTime", et}, {"SamplingPeriod", interval}});
            Ref response = explained(
                [&] { return http_get(m, url, dict_of({{"headers", headers}, {"params", para}})); },
                [url](PyObject*) { return vumo_host_mistake("get_history_value", url); });
            Ref body = attr(response, "text");
            ReplyOrigin origin(response);
            Ref content = unquoted_array(body);
            Ref loads = attr(m.lookup("json"), "loads");
            Ref value = origin.checked(PyObject_CallFunctionObjArgs(loads, content.get(), nullptr), body);
            if (PyDict_Check(value.get())) {
                refuse_object(origin, body, point, st, et, interval);
            }
            Iterator rows(value);
            while (Ref row = rows.next()) {
                append(value_group, item(row, 1));
            }
        }
        append(value_array, value_group);
    }
    // np.transpose(np.array(value_array)), in Python's order: np.transpose is
    // looked up before its argument is made.
    Ref transpose = attr(m.lookup("np"), "transpose");
    Ref array = call(attr(m.lookup("np"), "array"), value_array);
    return call(transpose, array);
}

}  // namespace get_data
