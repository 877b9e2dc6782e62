// Work on a thread of the module's own, beside the caller's: it runs without
// the interpreter lock and takes it, through its switch, only for the Python
// calls it makes now and then.
#pragma once

#include "common/calls.h"
#include "common/gil.h"

#include <exception>
#include <functional>
#include <thread>

namespace get_data {

class Worker {
public:
    // Starts `work` on a new thread with a thread state of its own, where
    // `gil` is the switch that takes the lock. With the lock.
    Worker(GilSwitch& gil, std::function<bool()> work);
    // Waits for the thread, the lock given up meanwhile.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits for the thread to end, the lock given up meanwhile, and returns
    // what `work` returned; what it raised is raised here, in the caller's
    // thread, the Python error with its traceback. With the lock.
    bool join();

    // Runs `here` on the caller's thread beside the work, then joins. However
    // `here` ends, the thread is waited for before the caller's frames go:
    // with the lock given up meanwhile, or, where the interpreter is ending
    // the caller's thread inside `here`, without touching it (the thread
    // holds none), the caller's thread then going on with its end.
    bool join_after(const std::function<void()>& here);

private:
    void run();
    void wait();

    GilSwitch& gil_;
    std::function<bool()> work_;
    bool result_ = false;
    std::exception_ptr failure_;
    RaisedError raised_;
    std::thread thread_;
};

}  // namespace get_data
