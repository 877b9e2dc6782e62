// Explanations attached to an error on its way to the caller. The error
// itself, its type and arguments, stays as it is; the explanation goes into
// its chain as the __cause__, which a printed traceback shows above it, and
// on 3.11 and later also stands as a note under the error's last line.
//
// A step that fails leaves its explanation pending, as C++ state alone, and
// the boundary of the public function it ran in (module/module.cpp), which
// catches the error, makes the text there and attaches it.
#pragma once

#include "common/calls.h"

#include <exception>
#include <memory>
#include <utility>

namespace get_data {

// What explains an error: a text, or an empty Ref where it has nothing to
// say about that error.
class Explainer {
public:
    Explainer() = default;
    virtual ~Explainer() = default;
    Explainer(const Explainer&) = delete;
    Explainer& operator=(const Explainer&) = delete;
    virtual Ref explain(PyObject* error) const = 0;
};

// The part of a public function's boundary that holds the explanation of
// this thread's failed step: emptied when the boundary is entered and left.
// A step that fails outside every boundary (on a thread of the module's own)
// leaves no explanation.
class ExplanationBoundary {
public:
    ExplanationBoundary();
    ~ExplanationBoundary();
    ExplanationBoundary(const ExplanationBoundary&) = delete;
    ExplanationBoundary& operator=(const ExplanationBoundary&) = delete;

    // The explanation the failed step left, taken out; empty where it left
    // none. In the boundary's handler of the error.
    static std::unique_ptr<Explainer> take_pending();
};

// `error`, an exception taken out of the indicator, gets `detail`, an
// exception, as its __cause__. A context the traceback of `error` shows is
// kept, behind the detail. False, with an error set and `error` unchanged,
// where `error` could not be read.
bool set_cause(PyObject* error, PyObject* detail);

// `error`, an Exception taken out of the indicator, explained: the text
// `why` gives becomes its __cause__, an Exception of its own, and, where the
// interpreter prints exception notes (3.11 on), one of its notes too.
// Nothing changes where it has a cause already or `why` has nothing to say.
// Throws where making the explanation failed.
void attach_explanation(PyObject* error, const Explainer& why);

// While it lives, a failure of the step in its scope leaves `explain` as the
// explanation pending for the boundary; the innermost such scope's is the
// one kept. `explain` runs at the boundary, after the step's frames are
// gone: it holds what it reads by value (Refs, not references to locals).
class Explanation {
public:
    template <class Explain>
    explicit Explanation(Explain explain)
        : explainer_(std::make_unique<Held<Explain>>(std::move(explain))), exceptions_(std::uncaught_exceptions()) {}
    // Touches no Python object and no interpreter state: it may run where the
    // interpreter ends the thread, without the lock.
    ~Explanation();
    Explanation(const Explanation&) = delete;
    Explanation& operator=(const Explanation&) = delete;

private:
    template <class Explain>
    class Held final : public Explainer {
    public:
        explicit Held(Explain explain) : explain_(std::move(explain)) {}
        Ref explain(PyObject* error) const override { return explain_(error); }

    private:
        Explain explain_;
    };

    std::unique_ptr<Explainer> explainer_;
    int exceptions_;
};

// step(); where it raises, the error gets explain(error) as described above
// when it reaches the caller.
template <class Step, class Explain>
auto explained(Step&& step, Explain explain) -> decltype(step()) {
    Explanation why(std::move(explain));
    return step();
}

}  // namespace get_data
