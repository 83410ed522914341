// The crash reporter this platform lacks: on a fatal signal it writes one
// report ("murvex-<time>-<pid>.ips": a JSON header line, then a JSON body)
// into the reports folder, using async-signal-safe calls only, and lets the
// process die as it would have. The next launch reads and uploads it.
#pragma once

#include <filesystem>
#include <string>

namespace murvex::platform::crash_handler {

struct Options {
    std::filesystem::path reports_dir;  // <Library>/Logs/DiagnosticReports
    std::string bundle_id;              // header `bundleID`
    std::string version;                // body bundleInfo.CFBundleShortVersionString
    std::string process_name = "murvex";
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP (on an alternate stack for the calling thread). Everything the
// handler needs is prepared here. Calling it again replaces the options.
// False when the handler could not be installed.
bool install(const Options& options);

// The operating system's version text ("12", from os-release), "unknown" when empty.
std::string os_version();

}  // namespace murvex::platform::crash_handler
