// Work on a thread of the module's own, beside the caller's: it runs without
// the interpreter lock and takes it, through its switch, only for the Python
// calls it makes now and then.
#pragma once

#include "common/calls.h"
#include "common/cpus.h"
#include "common/gil.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace get_data {

class Worker {
public:
    // Starts `work` on a new thread with a thread state of its own, where
    // `gil` is the switch that takes the lock. With the lock. `gil`, and
    // all that `work` touches, must be owned by `work` itself (through a
    // shared_ptr it holds), not by the caller's frames: where the
    // interpreter ends the caller's thread without unwinding them (as on
    // Windows), the thread goes on using them until the process ends.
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
    // What the thread and the caller share, held by both, so that neither
    // one's end takes it from the other. The caller, which waits for the
    // thread, is the one to let it go on every path but the one above, where
    // nobody ever does.
    struct Shared {
        Shared(GilSwitch& gil_switch, std::function<bool()> work_to_do)
            : gil(gil_switch), work(std::move(work_to_do)) {}
        GilSwitch& gil;
        std::function<bool()> work;
        bool result = false;
        std::exception_ptr failure;
        RaisedError raised;
    };
    static void run(Shared& shared);
    void wait();

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The CPUs this process may run on, as taskset and containers limit them.
unsigned usable_cpus();

// A thread beside a module's thread for work on its memory alone: no
// Python object, no thread state, no lock, no allocation. It runs one job at
// a time, as its owner hands them over, and ends with its owner. Signals are
// kept from it, as from a Worker's thread. It takes no more address space
// than its work needs: on POSIX a small stack (a default one is 8 MiB), and
// since it never allocates nor frees, the allocator gives it no arena of its
// own (64 MiB of address space each with glibc).
class SideThread {
public:
    SideThread() = default;
    // Stops the thread once it has done its job, if it has one.
    ~SideThread();
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Starts `job()`, which must neither throw nor allocate, on the thread
    // (made at the first job); false where no thread could be made, and the
    // job is then not run. The owner waits for it (wait()) before it starts
    // another, and before `job` or anything it touches goes.
    template <class Job>
    bool start(Job& job) {
        return start(&SideThread::call<Job>, &job);
    }
    void wait();

private:
    template <class Job>
    static void call(void* job) {
        (*static_cast<Job*>(job))();
    }
    bool start(void (*call)(void*), void* job);
    bool make_thread();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    // The job handed over, until it is done: no std::function, which the
    // thread would free.
    void (*call_)(void*) = nullptr;
    void* job_ = nullptr;
    bool stopping_ = false;
    bool made_ = false;
#if defined(_WIN32)
    std::thread thread_;
#else
    pthread_t thread_{};
#endif
};

}  // namespace get_data
