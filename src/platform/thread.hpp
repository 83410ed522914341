// Every thread of the process starts here: named, guarded, detached by default.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace murvex::platform {

// Called with every exception that escapes a thread body or a run-loop
// callback, after it is logged. The telemetry bridge installs itself here.
using UnhandledHook = std::function<void(std::exception_ptr, std::string_view where)>;
void set_unhandled_hook(UnhandledHook hook);

// Logs "<where> failed" with the exception and passes it to the hook. Never throws.
void report_unhandled(std::exception_ptr error, std::string_view where) noexcept;

// Sets the calling thread's name (cut to the 15 characters Linux allows).
void set_thread_name(std::string_view name);

// Starts `fn` on a new thread named `name`. Every exception is caught and
// reported. The thread is detached unless `keep` is set, in which case the
// caller owns the returned handle and must join it.
std::thread spawn(std::string name, std::function<void()> fn, bool keep = false);

// Best effort: raises the calling thread's scheduling priority for audio work.
bool raise_thread_priority();

// OpenSSL frees its global state from an exit handler, while detached threads
// may still be hashing or talking HTTPS. Called before anything else uses
// OpenSSL (its first initialization decides), it leaves that state in place
// until the process is gone.
void keep_crypto_state_at_exit();

}  // namespace murvex::platform
