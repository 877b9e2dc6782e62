// get_data_from_database: the rows of a caller's query, run as given
// (composing it is the caller's business).
#include "store/connection.h"
#include "store/functions.h"

namespace get_data {

Ref get_data_from_database(const Module& m, PyObject* database, PyObject* command) {
    Ref conn = connect(m, database, [&] { return m.lookup("_sql_ip"); });
    Ref cursor = call_method(conn, "cursor");
    call_method(cursor, "execute", command);
    return call_method(cursor, "fetchall");
}

}  // namespace get_data
