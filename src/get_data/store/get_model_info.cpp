// get_model_info: a model's configuration record from table model_cfg.
#include "store/connection.h"
#include "store/functions.h"

namespace get_data {

namespace {

// IndexError naming the id. Only an int or a text is named: their repr()
// runs no code of the caller's, so the missing row is always what the caller
// learns. Any other id gives the message without it.
[[noreturn]] void raise_no_row(PyObject* model_id) {
    Ref message = PyLong_CheckExact(model_id) || PyUnicode_CheckExact(model_id)
                      ? Ref::own(PyUnicode_FromFormat("no row of table model_cfg has model_id %R", model_id))
                      : text("no row of table model_cfg has the model_id given");
    PyErr_SetObject(PyExc_IndexError, message);
    throw PythonError{};
}

}  // namespace

Ref get_model_info(const Module& m, PyObject* model_id, PyObject* model) {
    Ref conn = connect(m, text("alert"), [&] { return m.lookup("_sql_ip"); });
    Ref cursor = call_method(conn, "cursor");
    // The id travels as a bound parameter, never as SQL text.
    call_method(cursor, "execute", "SELECT model_info FROM model_cfg WHERE model_id = %s", tuple_of(model_id));
    Ref rows = call_method(cursor, "fetchall");
    if (length(rows) == 0) {
        raise_no_row(model_id);
    }
    Ref loads = attr(m.lookup("json"), "loads");
    Ref model_info = call(loads, item(item(rows, 0), 0));
    if (truth(model)) {
        return model_info;
    }
    return item(item(model_info, "para"), "Model_info");
}

}  // namespace get_data
