// Explanations attached to an error on its way to the caller. The error
// itself, its type and arguments, stays as it is; the explanation goes into
// its chain as the __cause__, which a printed traceback shows above it.
#pragma once

#include "common/calls.h"

#include <functional>

namespace get_data {

// `error`, an exception taken out of the indicator, gets `detail`, an
// exception, as its __cause__. A context the traceback of `error` shows is
// kept, behind the detail. False, with an error set and `error` unchanged,
// where `error` could not be read.
bool set_cause(PyObject* error, PyObject* detail);

// The error now set, explained: explain(error) gives a text, or an empty
// Ref where it has nothing to say, and the text becomes the __cause__ of
// the error, an Exception of its own. Nothing changes where the error is
// not an Exception (an interrupt), has a cause already, or making the
// explanation failed: the error the caller gets is the same in every case.
void explain_error(const std::function<Ref(PyObject* error)>& explain);

// step(); where it raises, its error explained as above and raised on.
template <class Step, class Explain>
auto explained(Step&& step, Explain&& explain) -> decltype(step()) {
    try {
        return step();
    } catch (const PythonError&) {
        explain_error(explain);
        throw;
    }
}

}  // namespace get_data
