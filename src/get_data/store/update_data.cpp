// update_data: a caller's statement, run as given and committed (composing
// it is the caller's business).
#include "store/connection.h"
#include "store/functions.h"

namespace get_data {

Ref update_data(const Module& m, PyObject* database, PyObject* command) {
    Ref conn = connect(m, database, [&] { return attr(m.lookup("config"), "_SQL_IP"); });
    Ref cursor = call_method(conn, "cursor");
    call_method(cursor, "execute", command);
    return call_method(conn, "commit");
}

}  // namespace get_data
