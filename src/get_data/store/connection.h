// Connections to the installation's SQL Server.
#pragma once

#include "common/calls.h"
#include "module/namespace.h"

namespace get_data {

// pymssql.connect(host=..., user=_sql_user, password=_sql_pwd,
// database=database, charset="utf8"). The names resolve in the order the
// call is written: pymssql.connect, the host, the login, the password.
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
    return call_with(connect_function, tuple_of(), keywords);
}

}  // namespace get_data
