// Cleaned-data replies read straight into their array. A reply of months of
// samples holds millions of numbers; decoding it into Python floats and lists
// only to copy them into an array costs most of the time of a fetch and
// several times the reply's size in memory. README.md in this folder says
// which replies are read how, and where each piece of the reader's state
// lives.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"

#include <functional>
#include <optional>

namespace get_data {

// Whether the sample counts of the reply are read.
enum class Counts { skip, read };

struct CleanedReply {
    Ref data;          // np.array(list(content["ClearData"])).T: one column per item
    Ref before_count;  // content["BeforeCleanSamNum"], read after the array is built
    Ref after_count;   // content["AfterCleanSamNum"]
};

// What a fetch gives: the reply read by the reader, or else what the
// caller decodes with json.loads: `loads` (the namespace's json.loads) and
// the body as response.text gives it.
struct FetchedReply {
    std::optional<CleanedReply> direct;
    Ref loads;
    Ref text;
};

// requests.get(url), and its body read into the array without a Python
// object per sample (with Counts::read, the two sample counts too).
// `seen(response)` is called once, before the body is read, so that the
// caller can keep what it needs of the response; the reader keeps nothing
// of it. The reader gives up, with no error set, on anything but a JSON
// object whose "ClearData" is a non-empty rectangle of plain numbers, and
// whenever the namespace's requests, json or np is not the library's own:
// the caller then falls back to json.loads and np.array on the text, so
// that every error and every unusual value comes from them. The request is
// made once; a fault of the transport is requests' own exception.
FetchedReply fetch_reply(const Module& m, PyObject* url, Counts counts, const std::function<void(PyObject*)>& seen);

}  // namespace get_data
