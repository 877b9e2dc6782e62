// Requests to the historian's servers, through the namespace's `requests`.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

// requests.get(url, **keywords). When the deployment's config sets
// _HTTP_TIMEOUT (read at every call), it is passed as timeout=.
Ref http_get(const Module& m, PyObject* url, PyObject* keywords = nullptr);

// The object is a requests.Response itself, not a subclass or an imitation.
bool is_requests_response(PyObject* response);

// json.loads(text), through the namespace's `json`.
Ref json_loads(const Module& m, PyObject* text_value);

}  // namespace get_data
