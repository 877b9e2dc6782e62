// get_history_value: sampled history, one request per item and period, one
// column per item.
#include "common/http.h"
#include "common/text.h"
#include "historian/reply_origin.h"
#include "module/get_data.h"

namespace get_data {

namespace {

// The reply carries its array as a quoted text; without the quotes around
// the brackets it parses as the array itself.
Ref unquoted_array(PyObject* body) { return replace(replace(body, "\"[", "["), "]\"", "]"); }

// A reply that is a JSON object is the server's refusal ({"error": ...}),
// not rows: taken row by row it would make a table of its keys' letters.
[[noreturn]] void refuse_object(const ReplyOrigin& origin, PyObject* body, PyObject* point, PyObject* st, PyObject* et,
                                PyObject* interval) {
    Ref told = origin.account(body);
    PyErr_Format(PyExc_TypeError,
                 "the history of %R from %R to %R sampled every %R is a JSON object, not a list of rows: %S", point, st,
                 et, interval, told.get());
    throw PythonError{};
}

}  // namespace

Ref get_history_value(const Module& m, PyObject* points, PyObject* time, PyObject* interval) {
    Ref url = concat({text("http://"), text_of(attr(m.lookup("config"), "_VUMO_IP")),
                      text(":9000/vumowebapi/vumotime/GetSamplingValueArrayFloat")});
    Ref headers = dict_of({{"Content-Type", text("application/json;charset=utf-8")}});
    Ref point_array = split_exact(points, ",");
    Ref time_span = split_exact(time, ";");
    Ref value_array = new_list();
    Iterator items(point_array);
    while (Ref point = items.next()) {
        Ref value_group = new_list();
        Iterator periods(time_span);
        while (Ref time_piece = periods.next()) {
            Ref st = item(split_exact(time_piece, ","), 0);
            Ref et = item(split_exact(time_piece, ","), 1);
            Ref para = dict_of(
                {{"ItemName", point}, {"StartingTime", st}, {"TerminalTime", et}, {"SamplingPeriod", interval}});
            Ref response = http_get(m, url, dict_of({{"headers", headers}, {"params", para}}));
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
