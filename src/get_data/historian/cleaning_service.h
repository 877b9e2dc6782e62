// The cleaning service: the URL of a query, and the array made of its reply.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"
#include "historian/reply/reader.h"

namespace get_data {

// "http://" + address + the filled query path. The values are inserted
// first, each as its str() text with "%", "&", "#" and "+" escaped, and the
// address is joined after, so no "%" of the address is read as a directive.
Ref cleaning_url(const Module& m, PyObject* items_info, PyObject* sampling_time_periods, PyObject* constraint,
                 PyObject* sampling_period, long dcount);

// What a body that is not JSON raises.
enum class Undecodable { decode_error, clean_error };

// The road get_clean_data_from_vumo and clean_clean_data share once
// requests.get(url, **request_keywords(request)) has answered: the
// cleaned-data array of the reply, read by the reply reader
// (historian/reply/) where it can, else decoded with the namespace's
// json.loads. The response is taken over, and let go as soon as its body is
// read. With Undecodable::clean_error a body that is not JSON raises
// CleanError("failed"), with the decoding error as its context; every other
// error passes unchanged. Where the reply is refused, what the server
// answered goes into the exception chain.
CleanedReply shared_cleaned_data_road(const Module& m, Ref response, Request request, Undecodable undecodable,
                                      Counts counts);

}  // namespace get_data
