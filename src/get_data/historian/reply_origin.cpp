#include "historian/reply_origin.h"

#include "common/calls.h"
#include "common/explanation.h"
#include "common/http.h"
#include "common/text.h"

#include <algorithm>
#include <string>

namespace get_data {

namespace {

// Enough of a body to show what the server said (an error object, the head
// of an error page) without pasting megabytes into a traceback.
constexpr Py_ssize_t kShown = 300;

// "body: ...", "an empty body", or the start of a long body and its length;
// an empty text where the body is not a str itself (a subclass could run
// anything when sliced). Null, with an error set, where making it failed.
PyObject* body_start(PyObject* body) {
    if (body == nullptr || !PyUnicode_CheckExact(body)) {
        return PyUnicode_FromString("");
    }
    Py_ssize_t size = PyObject_Length(body);
    if (size == 0) {
        return PyUnicode_FromString("an empty body");
    }
    if (size <= kShown) {
        return PyUnicode_FromFormat("body: %U", body);
    }
    PyObject* start = PySequence_GetSlice(body, 0, kShown);
    if (start == nullptr) {
        return nullptr;
    }
    PyObject* shown = PyUnicode_FromFormat("body of %zd characters: %U ...", size, start);
    Py_DECREF(start);
    return shown;
}

// The description as an exception, or null with an error set.
PyObject* description_error(PyObject* answered, PyObject* body) {
    PyObject* start = body_start(body);
    if (start == nullptr) {
        return nullptr;
    }
    PyObject* message = PyObject_Length(start) == 0 ? PyUnicode_FromFormat("%U", answered)
                                                    : PyUnicode_FromFormat("%U; %U", answered, start);
    Py_DECREF(start);
    if (message == nullptr) {
        return nullptr;
    }
    PyObject* error = PyObject_CallFunctionObjArgs(PyExc_Exception, message, nullptr);
    Py_DECREF(message);
    return error;
}

// The address of a URL as a message may show it: the query and fragment
// cut, and a user and password (an address setting such as
// "reader:secret@host") hidden: "http://***@host:port/path". The authority
// ends where requests ends it, at the first "/", "?" or "#".
Ref shown_address(PyObject* url) {
    std::string whole = utf8_of(url);
    size_t scheme = whole.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t stop = std::min(whole.find_first_of("?#", start), whole.size());
    size_t path = std::min(whole.find('/', start), stop);
    return text_from_utf8(whole.substr(0, start) + without_login(whole.substr(start, path - start)) +
                          whole.substr(path, stop - path));
}

}  // namespace

ReplyOrigin::ReplyOrigin(PyObject* response) {
    if (!is_requests_response(response)) {
        return;
    }
    Ref status = attr(response, "status_code");
    Ref reason = attr(response, "reason");
    Ref url = attr(response, "url");
    if (status.get() == Py_None || !PyUnicode_Check(url.get())) {
        return;
    }
    Ref address = shown_address(url);
    answered_ = PyUnicode_Check(reason.get())
                    ? Ref::own(
                          PyUnicode_FromFormat("%U answered HTTP %S %U", address.get(), status.get(), reason.get()))
                    : Ref::own(PyUnicode_FromFormat("%U answered HTTP %S", address.get(), status.get()));
}

Ref ReplyOrigin::description(PyObject* body) const {
    Ref start = Ref::own(body_start(body));
    if (!answered_) {
        return start;
    }
    if (length(start) == 0) {
        return answered_;
    }
    return Ref::own(PyUnicode_FromFormat("%U; %U", answered_.get(), start.get()));
}

void ReplyOrigin::add_to_error(PyObject* body) const {
    if (!answered_ || !PyErr_ExceptionMatches(PyExc_Exception)) {
        return;
    }
    RaisedError raised = take_error();
    Ref cause = Ref::own_or_empty(PyException_GetCause(raised.value));
    if (cause) {
        raised.restore();
        return;
    }
    Ref detail = Ref::own_or_empty(description_error(answered_, body));
    if (!detail || !set_cause(raised.value, detail)) {
        chain_to(raised.value);
        return;
    }
    raised.restore();
}

}  // namespace get_data
