#include "historian/reply_origin.h"

#include "common/calls.h"
#include "historian/reply/gate.h"

namespace get_data {

namespace {

// Enough of a body to show what the server said (an error object, the head
// of an error page) without pasting megabytes into a traceback.
constexpr Py_ssize_t kShown = 300;

// The address of a URL: what stands before its query or fragment.
Ref address_of(PyObject* url) {
    Ref address = item(call_method(url, "partition", "?"), 0);
    return item(call_method(address, "partition", "#"), 0);
}

}  // namespace

ReplyOrigin::ReplyOrigin(PyObject* response) {
    // Made where a refusal is already raised, too: the error waits aside
    // while the attributes are read.
    RaisedError pending = take_error();
    try {
        if (is_requests_response(response)) {
            status_ = attr_if_present(response, "status_code");
            reason_ = attr_if_present(response, "reason");
            url_ = attr_if_present(response, "url");
        } else {
            response_ = Ref::borrow(response);
        }
    } catch (const PythonError&) {
        PyErr_Clear();
    }
    pending.restore();
}

Ref body_start(PyObject* body) {
    // A text of requests' own; a subclass could do anything when sliced.
    if (body == nullptr || !PyUnicode_CheckExact(body)) {
        return Ref();
    }
    Py_ssize_t size = length(body);
    if (size == 0) {
        return Ref::own(PyUnicode_FromString("an empty body"));
    }
    if (size <= kShown) {
        return Ref::own(PyUnicode_FromFormat("body: %U", body));
    }
    Ref start = Ref::own(PySequence_GetSlice(body, 0, kShown));
    return Ref::own(PyUnicode_FromFormat("body of %zd characters: %U ...", size, start.get()));
}

Ref ReplyOrigin::account(PyObject* body) const {
    try {
        Ref status = status_;
        Ref reason = reason_;
        Ref url = url_;
        if (response_) {
            status = attr_if_present(response_, "status_code");
            reason = attr_if_present(response_, "reason");
            url = attr_if_present(response_, "url");
        }
        if (!status || status.get() == Py_None) {
            return Ref();
        }
        Ref line = reason && PyUnicode_Check(reason.get())
                       ? Ref::own(PyUnicode_FromFormat("HTTP %S %U", status.get(), reason.get()))
                       : Ref::own(PyUnicode_FromFormat("HTTP %S", status.get()));
        Ref told = url && PyUnicode_Check(url.get())
                       ? Ref::own(PyUnicode_FromFormat("%U answered %U", address_of(url).get(), line.get()))
                       : Ref::own(PyUnicode_FromFormat("the server answered %U", line.get()));
        if (Ref start = body_start(body)) {
            told = Ref::own(PyUnicode_FromFormat("%U; %U", told.get(), start.get()));
        }
        return told;
    } catch (const PythonError&) {
        // An account that cannot be had must not replace the refusal.
        PyErr_Clear();
        return Ref();
    }
}

void ReplyOrigin::tell(PyObject* body) const {
    RaisedError raised = take_error();
    if (!raised.value) {
        raised.restore();
        return;
    }
    Ref told = account(body);
    try {
        Ref cause = Ref::own_or_empty(PyException_GetCause(raised.value));
        if (told && !cause) {
            Ref detail = call(PyExc_Exception, told);
            // A context that shows today keeps showing, before the account;
            // one that is suppressed (json's StopIteration) stays hidden.
            if (!truth(attr(raised.value, "__suppress_context__"))) {
                if (PyObject* context = PyException_GetContext(raised.value)) {
                    PyException_SetContext(detail, context);
                }
            }
            PyException_SetCause(raised.value, detail.release());
        }
    } catch (const PythonError&) {
        PyErr_Clear();
    }
    raised.restore();
}

}  // namespace get_data
