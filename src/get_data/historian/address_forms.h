// The forms of the two address settings, explained where a call that used one
// failed: `_CLEAN_IP` is host[:port] without a scheme, `_VUMO_IP` a host
// alone, to which the module adds port 9000.
#pragma once

#include "common/ref.h"

namespace get_data {

// What is wrong with config._CLEAN_IP as the cleaning query `url` holds it
// ("http://" + _CLEAN_IP + the path): a text that names `function` and
// says the setting's form, or an empty Ref where its form looks right.
Ref cleaning_address_mistake(const char* function, PyObject* url);

// The same for config._VUMO_IP in a URL of the vumo server ("http://" +
// _VUMO_IP + ":9000/vumowebapi/...").
Ref vumo_host_mistake(const char* function, PyObject* url);

}  // namespace get_data
