// Cleaned-data replies read straight into their array. A reply of months of
// samples holds millions of numbers; decoding it into Python floats and lists
// only to copy them into an array costs most of the time of a fetch and
// several times the reply's size in memory. README.md in this folder says
// which replies are read how, and where each piece of the reader's state
// lives.
#pragma once

#include "common/namespace.h"
#include "common/ref.h"
#include "historian/reply/cleaned_reply.h"

namespace get_data {

// How the reader wants the reply asked for: streamed (requests.get(url,
// stream=True)) where the namespace's requests, its Response, json and np
// are the libraries' own, so that the body is read as it arrives; else
// plainly, and the reader reads the response's text. It reads the
// namespace's requests, json and np: asked just before the request.
enum class Request { plain, streamed };
Request request_for_reader(const Module& m);

// The keywords of requests.get for that request: {"stream": True}, or none.
Ref request_keywords(Request request);

// The body of `response`, which requests.get gave for `request`, read into
// the array without a Python object per sample (with Counts::read, the two
// sample counts too). The reader takes the response over and keeps nothing
// of it: the caller reads what it needs of it first. The reader gives up,
// with no error set, on anything but a JSON object whose "ClearData" is a
// non-empty rectangle of plain numbers, and whenever the namespace's
// requests, json or np is not the library's own: the caller then falls back
// to json.loads and np.array on the text, so that every error and every
// unusual value comes from them.
FetchedReply read_reply(const Module& m, Ref response, Request request, Counts counts);

}  // namespace get_data
