#include "common/worker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#if !defined(_WIN32)
#include <pthread.h>
#include <climits>
#include <csignal>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace get_data {

namespace {

// Before 3.7 the interpreter makes its lock only when a second thread first
// needs it; without it a thread state of another thread would run unguarded.
// Later versions make it at start-up, and the call does nothing there.
void make_the_lock() {
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#elif defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#endif
    PyEval_InitThreads();
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(_MSC_VER)
#pragma warning(pop)
#endif
}

// Signals sent to the process are for the interpreter's main thread: one
// taken by a thread of the module's would not interrupt a call that waits
// there (a receive, a sleep), so Ctrl-C could go unnoticed until that call
// ends. A new thread starts with its maker's mask, so the caller's is
// narrowed while the thread is made, then restored. Faults stay unblocked,
// so that a thread's own are still reported.
class SignalsKeptFromNewThreads {
public:
    SignalsKeptFromNewThreads() {
#if !defined(_WIN32)
        sigset_t signals;
        sigfillset(&signals);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
            sigdelset(&signals, fault);
        }
        pthread_sigmask(SIG_BLOCK, &signals, &before_);
#endif
    }
    ~SignalsKeptFromNewThreads() {
#if !defined(_WIN32)
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
#endif
    }
    SignalsKeptFromNewThreads(const SignalsKeptFromNewThreads&) = delete;
    SignalsKeptFromNewThreads& operator=(const SignalsKeptFromNewThreads&) = delete;

private:
#if !defined(_WIN32)
    sigset_t before_;
#endif
};

}  // namespace

Worker::Worker(GilSwitch& gil, std::function<bool()> work) : shared_(std::make_shared<Shared>(gil, std::move(work))) {
    make_the_lock();
    try {
        SignalsKeptFromNewThreads kept;
        thread_ = std::thread([shared = shared_] { run(*shared); });
    } catch (const std::system_error&) {
        // What threading.Thread.start raises where no thread can be made.
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        throw PythonError{};
    }
}

Worker::~Worker() { wait(); }

void Worker::run(Shared& shared) {
    PyGILState_STATE state = PyGILState_Ensure();
    shared.gil.release();
    // The thread's end is the boundary of what it runs: whatever `work`
    // throws is carried to the caller's thread, with the Python error of
    // this thread's state, which ends with it. The unwinding by which the
    // interpreter ends a thread is neither, and goes on to the thread's end.
    try {
        shared.result = shared.work();
    } catch (const PythonError&) {
        shared.failure = std::current_exception();
    } catch (const std::exception&) {
        shared.failure = std::current_exception();
    }
    // Once the interpreter has begun to end, the lock is never had again:
    // the thread ends without it, and leaves its thread state behind.
    if (python_out_of_reach()) {
        return;
    }
    shared.gil.reacquire();
    if (shared.failure) {
        shared.raised = take_error();
    }
    PyGILState_Release(state);
}

void Worker::wait() {
    if (!thread_.joinable()) {
        return;
    }
    // A caller the interpreter is ending holds no lock to give up.
    if (python_out_of_reach()) {
        thread_.join();
        return;
    }
    GilSwitch caller;
    WithoutGil released(caller);
    thread_.join();
}

bool Worker::join_after(const std::function<void()>& here) {
    try {
        here();
    } catch (...) {
        wait();
        throw;
    }
    return join();
}

bool Worker::join() {
    wait();
    if (shared_->failure) {
        shared_->raised.restore();
        std::rethrow_exception(std::exchange(shared_->failure, nullptr));
    }
    return shared_->result;
}

unsigned usable_cpus() {
#if defined(__linux__)
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&usable));
    }
#endif
    return std::thread::hardware_concurrency();
}

bool SideThread::make_thread() {
    SignalsKeptFromNewThreads kept;
#if defined(_WIN32)
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
#else
    // The job's frames are a few hundred bytes; a sanitizer's are larger.
    constexpr size_t kStack = 256 << 10;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    size_t stack = kStack;
#if defined(PTHREAD_STACK_MIN)
    stack = std::max(stack, static_cast<size_t>(PTHREAD_STACK_MIN));
#endif
    void* (*begin)(void*) = [](void* self) -> void* {
        static_cast<SideThread*>(self)->run();
        return nullptr;
    };
    bool made = pthread_attr_setstacksize(&attributes, stack) == 0 &&
                pthread_create(&thread_, &attributes, begin, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) {
        return false;
    }
#endif
    made_ = true;
    return true;
}

bool SideThread::start(void (*call)(void*), void* job) {
    if (!made_ && !make_thread()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call;
    job_ = job;
    wake_.notify_all();
    return true;
}

void SideThread::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return call_ == nullptr; });
}

void SideThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return call_ != nullptr || stopping_; });
        if (call_ == nullptr) {
            return;
        }
        lock.unlock();
        call_(job_);
        lock.lock();
        call_ = nullptr;
        job_ = nullptr;
        wake_.notify_all();
    }
}

SideThread::~SideThread() {
    if (!made_) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return call_ == nullptr; });
        stopping_ = true;
        wake_.notify_all();
    }
#if defined(_WIN32)
    thread_.join();
#else
    pthread_join(thread_, nullptr);
#endif
}

}  // namespace get_data
