#include "historian/reply_origin.h"

#include "common/calls.h"
#include "common/text.h"
#include "historian/reply/gate.h"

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
    PyObject* told = PyUnicode_FromFormat("body of %zd characters: %U ...", size, start);
    Py_DECREF(start);
    return told;
}

// The account as an exception, or null with an error set.
PyObject* account_error(PyObject* answered, PyObject* body) {
    PyObject* start = body_start(body);
    if (start == nullptr) {
        return nullptr;
    }
    PyObject* told = PyObject_Length(start) == 0 ? PyUnicode_FromFormat("%U", answered)
                                                 : PyUnicode_FromFormat("%U; %U", answered, start);
    Py_DECREF(start);
    if (told == nullptr) {
        return nullptr;
    }
    PyObject* error = PyObject_CallFunctionObjArgs(PyExc_Exception, told, nullptr);
    Py_DECREF(told);
    return error;
}

// Whether the traceback of `error` shows its context: 0 or 1, -1 with an
// error set.
int shows_context(PyObject* error) {
    PyObject* suppressed = PyObject_GetAttrString(error, "__suppress_context__");
    if (suppressed == nullptr) {
        return -1;
    }
    int hidden = PyObject_IsTrue(suppressed);
    Py_DECREF(suppressed);
    return hidden < 0 ? -1 : !hidden;
}

// Where `needle` first (or, backwards, last) stands in text[start:end]; -1
// where it does not.
Py_ssize_t find(PyObject* text_value, const char* needle, Py_ssize_t start, Py_ssize_t end, int direction = 1) {
    Py_ssize_t found = PyUnicode_Find(text_value, constant_text(needle), start, end, direction);
    if (found == -2) {
        throw PythonError{};
    }
    return found;
}

// The address of a URL as a message may show it: the query and fragment
// cut, and the user and password it may carry (an address setting such as
// "reader:secret@host") replaced by "***": "http://***@host:port/path".
// The authority ends where requests ends it, at the first "/", "?" or "#",
// and the user's part at its last "@".
Ref shown_address(PyObject* url) {
    Py_ssize_t size = length(url);
    Py_ssize_t scheme = find(url, "://", 0, size);
    Py_ssize_t start = scheme < 0 ? 0 : scheme + 3;
    Py_ssize_t stop = size;
    for (const char* end_of_address : {"?", "#"}) {
        Py_ssize_t at = find(url, end_of_address, start, stop);
        stop = at < 0 ? stop : at;
    }
    Py_ssize_t authority = stop;
    Py_ssize_t slash = find(url, "/", start, stop);
    authority = slash < 0 ? authority : slash;
    Py_ssize_t user_end = find(url, "@", start, authority, -1);
    Ref address = Ref::own(PySequence_GetSlice(url, 0, stop));
    if (user_end < 0) {
        return address;
    }
    return concat({Ref::own(PySequence_GetSlice(url, 0, start)), text("***@"),
                   Ref::own(PySequence_GetSlice(url, user_end + 1, stop))});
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

Ref ReplyOrigin::account(PyObject* body) const {
    Ref start = Ref::own(body_start(body));
    if (!answered_) {
        return start;
    }
    if (length(start) == 0) {
        return answered_;
    }
    return Ref::own(PyUnicode_FromFormat("%U; %U", answered_.get(), start.get()));
}

void ReplyOrigin::tell(PyObject* body) const {
    if (!answered_ || !PyErr_ExceptionMatches(PyExc_Exception)) {
        return;
    }
    RaisedError raised = take_error();
    Ref cause = Ref::own_or_empty(PyException_GetCause(raised.value));
    if (cause) {
        raised.restore();
        return;
    }
    Ref detail = Ref::own_or_empty(account_error(answered_, body));
    int shows = detail ? shows_context(raised.value) : -1;
    if (shows < 0) {
        chain_to(raised.value);
        return;
    }
    if (shows == 1) {
        if (PyObject* context = PyException_GetContext(raised.value)) {
            PyException_SetContext(detail, context);
        }
    }
    PyException_SetCause(raised.value, detail.release());
    raised.restore();
}

}  // namespace get_data
