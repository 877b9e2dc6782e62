// The cleaning query: its URL and the array made of its reply.
#pragma once

#include "common/ref.h"
#include "historian/reply_origin.h"
#include "module/namespace.h"

namespace get_data {

// "http://" + address + the filled query path. The values are inserted
// first, each as its str() text with "%", "&", "#" and "+" escaped, and the
// address is joined after, so no "%" of the address is read as a directive.
Ref cleaning_url(const Module& m, PyObject* items_info, PyObject* sampling_time_periods, PyObject* constraint,
                 PyObject* sampling_period, long dcount);

// What a body that is not JSON raises.
enum class Undecodable { decode_error, clean_error };
// Whether the sample counts of the reply are read.
enum class Counts { skip, read };

struct CleanedReply {
    Ref data;          // np.array(list(content["ClearData"])).T: one column per item
    Ref before_count;  // content["BeforeCleanSamNum"], read after the array is built
    Ref after_count;   // content["AfterCleanSamNum"]
};

// The text of a response decoded with `loads` (the namespace's json.loads,
// looked up before the text was read) and turned into the cleaned-data array.
// With Undecodable::clean_error a body that is not JSON raises
// CleanError("failed"), with the decoding error as its context; every
// other error passes unchanged. Where the reply is refused, what `origin`
// tells of it goes into the exception chain.
CleanedReply read_cleaned_reply(const Module& m, PyObject* loads, PyObject* body, Undecodable undecodable,
                                Counts counts, const ReplyOrigin& origin);

// requests.get(url) and its reply read as read_cleaned_reply reads the text
// of the response. With the libraries' own requests, json and numpy the body
// is read as it arrives, without the interpreter lock.
CleanedReply fetch_cleaned_reply(const Module& m, PyObject* url, Undecodable undecodable, Counts counts);

}  // namespace get_data
