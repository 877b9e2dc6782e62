// Connections to the installation's SQL Server.
#pragma once

#include "common/calls.h"
#include "common/namespace.h"

namespace get_data {

// When the deployment's config sets _SQL_TIMEOUT (read at every call), the
// keywords gain login_timeout= and timeout=: the setting itself for both,
// or the two of a (login, query) pair. The driver keeps only whole seconds,
// and quietly reads a fraction below 1 or a text that is no number as no
// time-out at all, so any other form is refused with ValueError before a
// connection is tried.
// Without the setting the keywords stay as they are.
void add_time_outs(const Module& m, PyObject* keywords);

// pymssql.connect(host=..., user=_sql_user, password=_sql_pwd,
// database=database, charset="utf8"), and the time-outs above. The names
// resolve in the order the call is written: pymssql.connect, the host, the
// login, the password, config._SQL_TIMEOUT.
template <class Host>
Ref connect(const Module& m, PyObject* database, Host&& host) {
    Ref connect_function = attr(m.lookup("pymssql"), "connect");
    Ref host_value = host();
    Ref user = m.lookup("_sql_user");
    Ref password = m.lookup("_sql_pwd");
    Ref keywords = dict_of({{"host", host_value},
                            {"user", user},
                            {"password", password},
                            {"database", database},
                            {"charset", text("utf8")}});
    add_time_outs(m, keywords);
    return call_with(connect_function, tuple_of(), keywords);
}

}  // namespace get_data
