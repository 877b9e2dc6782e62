/*
 * Sends GET requests and decodes JSON through the `requests` and `json` that the given module's
 * lookup yields, and tells a genuine response object by its exact type.
 */
#include "common/http.h"

#include "common/calls.h"

namespace get_data {

Ref http_get(const Module& m, PyObject* url, PyObject* keywords) {
    Ref get = attr(m.lookup("requests"), "get");
    Ref timeout = attr_if_present(m.lookup("config"), "_HTTP_TIMEOUT");
    if (!timeout) {
        return call_with(get, tuple_of(url), keywords);
    }
    // The timeout goes into a copy, so the caller's dict stays as it was; a timeout already among
    // the keywords is replaced.
    Ref with_timeout = keywords ? Ref::own(PyDict_Copy(keywords)) : Ref::own(PyDict_New());
    check(PyDict_SetItemString(with_timeout, "timeout", timeout));
    return call_with(get, tuple_of(url), with_timeout);
}

bool is_requests_response(PyObject* response) {
    // Looks only among the modules already loaded and imports nothing: before requests.models is
    // loaded, the answer is false.
    PyObject* models = PyDict_GetItemString(PyImport_GetModuleDict(), "requests.models");
    Ref type = models != nullptr ? attr_if_present(models, "Response") : Ref();
    return type && reinterpret_cast<PyObject*>(Py_TYPE(response)) == type.get();
}

Ref json_loads(const Module& m, PyObject* text_value) { return call(attr(m.lookup("json"), "loads"), text_value); }

}  // namespace get_data
