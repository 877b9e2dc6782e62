// What a server answered, kept to be told where its reply is refused: the
// status line, the address and path, the start of the body. A reply that is
// used is never asked for any of it.
#pragma once

#include "common/ref.h"

namespace get_data {

class ReplyOrigin {
public:
    ReplyOrigin() = default;
    // A response of requests' own gives its status, reason and address now,
    // plain attributes, so that the response and the bytes of its body can
    // go; any other object is kept and asked only when its reply is refused.
    // An error already set stays set.
    explicit ReplyOrigin(PyObject* response);

    // "http://host/path answered HTTP 400 Bad Request; body: ...", the body
    // being the reply's text, cut after a few hundred characters and the
    // address without its query. Empty, with no error set, where the
    // response tells no status (a fake with only .text), or asking it fails:
    // the refusal then reaches the caller as it is.
    Ref account(PyObject* body) const;

    // The error now set gets the account as the __cause__ of its exception,
    // an Exception of its own, so that the printed traceback shows it above
    // the error. A context the error had is kept, behind the account.
    // Nothing changes where there is no account or the error has a cause.
    void tell(PyObject* body) const;

    // step(), with tell(body) where it raises.
    template <class Step>
    auto told(PyObject* body, Step step) const -> decltype(step()) {
        try {
            return step();
        } catch (const PythonError&) {
            tell(body);
            throw;
        }
    }

private:
    Ref response_;
    Ref status_, reason_, url_;
};

// "body: ..." with the body as it came, "an empty body", or the start of a
// long body and its length; empty where the body is not a str itself.
Ref body_start(PyObject* body);

}  // namespace get_data
