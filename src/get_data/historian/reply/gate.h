// Whether the namespace still holds the libraries whose steps the direct
// reading of cleaned-data replies replaces. Nothing here raises for a name
// that is missing: a namespace without `json`, `np` or `requests` must fail
// in the fallback (requests.get, json.loads, np.array), where Python code
// would fail.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

namespace get_data {

// The namespace's json.loads is the standard module's own function, and it
// would decode with the default decoder, untouched: no hook of any kind.
bool json_is_standard(const Module& m);
// The same of a json.loads already found.
bool loads_is_standard(PyObject* loads);

// numpy's core module, where `array`, `frombuffer` and `dtype` live, when
// the namespace's `np` is numpy and its `array` is numpy's own; else empty.
Ref numpy_core(const Module& m);

// The namespace's requests.get is the package's own function, so that its
// responses are the package's and read as it reads them.
bool requests_is_standard(const Module& m);

// requests' Response class reads a body by its own `content`, `text` and
// `iter_content`: none of them replaced on the class, as a script may
// replace them for every response (to mend a server's charset, to record
// bodies). Where one is, the body is read as Python code reads it.
bool response_is_standard();

// A requests.Response whose body has not been touched and is still to be
// read by a response of urllib3's own: from a connection, or from the
// in-memory body a test double put behind it (responses, requests-mock).
// iter_content then gives the body decoded, as .content would. A response
// made up from its content alone, or whose raw is not urllib3's (vcrpy's
// stub under urllib3 2), is not one: it is read through .text.
bool reads_through_urllib3(PyObject* response);

}  // namespace get_data
