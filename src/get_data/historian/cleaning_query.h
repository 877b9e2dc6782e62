// The cleaning query: its URL and the array made of its reply.
#pragma once

#include "common/ref.h"
#include "module/namespace.h"

namespace get_data {

// "http://" + address + the filled query path. The values are inserted
// first, each as its str() text with "%", "&", "#" and "+" escaped, and the
// address is joined after, so no "%" of the address is read as a directive.
Ref cleaning_url(const Module& m, PyObject* items_info, PyObject* sampling_time_periods, PyObject* constraint,
                 PyObject* sampling_period, long dcount);

// np.array(list(content["ClearData"])).T: one column per item.
Ref cleaned_array(const Module& m, PyObject* content);

}  // namespace get_data
