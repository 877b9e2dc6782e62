// What a server answered, kept for the message of a refusal of its reply: the
// status line, the address and path, the start of the body.
#pragma once

#include "common/ref.h"

namespace get_data {

class ReplyOrigin {
public:
    ReplyOrigin() = default;
    // Of a response of requests' own: its status, reason and address, plain
    // attributes read now, so that the response and the bytes of its body
    // can go. Any other object (a test's fake) is never asked: its refusals
    // reach the caller as they are.
    explicit ReplyOrigin(PyObject* response);

    // "http://host/path answered HTTP 400 Bad Request; body: ...", the body
    // being the reply's text, cut after a few hundred characters, and the
    // address without its query, a user and password in it shown as "***";
    // the start of the body alone where the response said nothing.
    Ref description(PyObject* body) const;

    // The error now set gets the description as the __cause__ of its exception,
    // an Exception of its own, so that the printed traceback shows it above
    // the error. A context the error shows is kept, behind the description.
    // Nothing changes where the response said nothing, the error has a cause
    // already, or it is not an Exception (an interrupt). Making the description
    // can fail only for want of memory; that error is then the one set, with
    // the refusal as its context. An error is set on return in every case.
    void add_to_error(PyObject* body) const;

    // The result of a step on the reply `body`, a new reference or null;
    // where it is null the step's error gets the description (above) and
    // is thrown.
    Ref checked(PyObject* result, PyObject* body) const {
        if (result == nullptr) {
            add_to_error(body);
            throw PythonError{};
        }
        return Ref::own(result);
    }

private:
    Ref answered_;  // "http://host/path answered HTTP 400 Bad Request"
};

}  // namespace get_data
