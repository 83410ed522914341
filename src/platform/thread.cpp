#include "platform/thread.hpp"

#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/log.hpp"

namespace murvex::platform {
namespace {

std::mutex& hook_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
UnhandledHook& hook_slot() {
    static auto* hook = new UnhandledHook;
    return *hook;
}

// A detached thread's end orders nothing by itself, so a library's exit
// handler could free what a thread that ended moments before still used.
// Every spawned thread takes this lock as its last step and an exit handler
// takes it too: what exit runs after that handler (every handler registered
// before the first thread) is ordered after all threads that have ended.
std::mutex& ended_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

void order_exit_after_ended_threads() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { std::lock_guard lock(ended_mutex()); }); });
}

}  // namespace

void set_unhandled_hook(UnhandledHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void report_unhandled(std::exception_ptr error, std::string_view where) noexcept {
    try {
        log::get_logger("murvex").log_exc(log::Level::ERROR, error, "{} failed", where);
        UnhandledHook hook;
        {
            std::lock_guard lock(hook_mutex());
            hook = hook_slot();
        }
        if (hook) hook(error, where);
    } catch (...) {
    }
}

void set_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn(std::string name, std::function<void()> fn, bool keep) {
    order_exit_after_ended_threads();
    std::thread thread([name, fn = std::move(fn)]() mutable {
        set_thread_name(name);
        try {
            fn();
        } catch (...) {
            report_unhandled(std::current_exception(), "thread " + name);
        }
        fn = nullptr;  // what the body holds goes before the thread counts as ended
        std::lock_guard ended(ended_mutex());
    });
    if (!keep) thread.detach();
    return thread;
}

bool raise_thread_priority() {
    // Real-time scheduling needs a privilege most desktops lack; fall back to a nicer nice value.
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return true;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, -10) == 0;
}

void keep_crypto_state_at_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace murvex::platform
