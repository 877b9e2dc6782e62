// The interpreter lock given up while a thread works on memory of its own,
// and taken back for each Python call in between.
#pragma once

#include "common/ref.h"

#include <utility>

namespace get_data {

// Whether this thread has given up the lock, and its thread state while so.
class GilSwitch {
public:
    GilSwitch() = default;
    GilSwitch(const GilSwitch&) = delete;
    GilSwitch& operator=(const GilSwitch&) = delete;

    void release() {
        if (state_ == nullptr) {
            state_ = PyEval_SaveThread();
        }
    }
    // Where the interpreter has begun to end, the thread ends here (or,
    // from 3.14, waits here for ever). The switch counts as taken back
    // before the wait for the lock: a thread ended inside it must not ask
    // again while it unwinds.
    void reacquire() {
        if (PyThreadState* state = std::exchange(state_, nullptr)) {
            PyEval_RestoreThread(state);
        }
    }
    bool released() const { return state_ != nullptr; }

private:
    PyThreadState* state_ = nullptr;
};

// Without the lock for as long as it lives; the lock is back when it ends,
// by an exception too, so Python objects are released with the lock held.
// Taking it back may end the thread (above): the unwinding that does so
// leaves through this destructor, which therefore may throw.
class WithoutGil {
public:
    explicit WithoutGil(GilSwitch& gil) : gil_(gil) { gil_.release(); }
    // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): the thread's end, above
    ~WithoutGil() noexcept(false) { gil_.reacquire(); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    GilSwitch& gil_;
};

// With the lock for as long as it lives: around a Python call made by code
// that may run without it. Nothing to do where the lock was never given up
// (a null switch, or one not released), nor where the interpreter ended
// the thread inside: it holds no lock to give up.
class WithGil {
public:
    explicit WithGil(GilSwitch* gil) : gil_(gil != nullptr && gil->released() ? gil : nullptr) {
        if (gil_ != nullptr) {
            gil_->reacquire();
        }
    }
    ~WithGil() {
        if (gil_ != nullptr && !python_out_of_reach()) {
            gil_->release();
        }
    }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    GilSwitch* gil_;
};

}  // namespace get_data
