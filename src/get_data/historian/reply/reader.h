// Cleaned-data replies read straight into their array. A reply of months of
// samples holds millions of numbers; decoding it into Python floats and lists
// only to copy them into an array costs most of the time of a fetch and
// several times the reply's size in memory. README.md in this folder says
// how a reply flows through the files here.
#pragma once

#include "historian/cleaning_service.h"
#include "historian/reply_origin.h"

#include <optional>

namespace get_data {

// What loads, list, np.array and .T make of the body (with Counts::read, the
// two sample counts too), read without a Python object per sample. Empty,
// with no error set, when `loads` is not the json library's own, or the
// namespace's `np` is not numpy, or when the body is anything but a JSON object whose
// "ClearData" is a non-empty rectangle of plain numbers: the caller then falls
// back to json.loads and np.array, so that every error and every unusual
// value comes from them.
std::optional<CleanedReply> read_reply_directly(const Module& m, PyObject* loads, PyObject* body, Counts counts);

// Whether the namespace's `requests`, `json` and `np` are the libraries'
// own, so that the reply can be fetched by fetch_reply_streamed.
bool reply_streams(const Module& m);

// The outcome of a streamed fetch: the reply read as it arrived, or else the
// body as response.text gives it, for the fallback to json.loads.
struct StreamedReply {
    std::optional<CleanedReply> direct;
    Ref text;
    ReplyOrigin origin;  // to tell a refusal of the text
};

// requests.get(url, stream=True), the body fed to the reader as it arrives:
// read on a thread of its own, without the lock, while this one fetches it. Where the reader gives up, the bytes
// already received and the rest make up the text for json.loads: the request
// is made once. The response is closed on every path; a fault of the
// transport is requests' own exception. A response that does not read from a
// connection (a harness's below requests.get) gives its .text, and nothing
// else of it is touched.
StreamedReply fetch_reply_streamed(const Module& m, PyObject* url, Counts counts);

}  // namespace get_data
