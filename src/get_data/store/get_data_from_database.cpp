// get_data_from_database and update_data: a caller's statement, run as
// given (composing it is the caller's business).
#include "module/get_data.h"
#include "store/connection.h"

namespace get_data {

Ref get_data_from_database(const Module& m, PyObject* database, PyObject* command) {
    Ref conn = connect(m, database, [&] { return m.lookup("_sql_ip"); });
    Ref cursor = call_method(conn, "cursor");
    call_method(cursor, "execute", command);
    return call_method(cursor, "fetchall");
}

Ref update_data(const Module& m, PyObject* database, PyObject* command) {
    Ref conn = connect(m, database, [&] { return attr(m.lookup("config"), "_SQL_IP"); });
    Ref cursor = call_method(conn, "cursor");
    call_method(cursor, "execute", command);
    return call_method(conn, "commit");
}

}  // namespace get_data
