/*
 * Starts a forked dbus-daemon, keeping its printed address and pid, and ends it with SIGTERM on
 * destruction.
 */
#include "support/private_bus.hpp"

#include <csignal>
#include <cstdlib>

#include "platform/process.hpp"

namespace murvex::testkit {

PrivateBus::PrivateBus() {
    using namespace std::chrono_literals;
    auto bus = platform::process::run_tool({"dbus-daemon", "--session", "--print-address=1", "--print-pid=1", "--fork"},
                                           10s);
    if (!bus.ok()) return;
    // Output is the address line, then the pid; without a newline pid_ stays 0 and ok() reports
    // false.
    const auto newline = bus.out.find('\n');
    if (newline == std::string::npos) return;
    address_ = bus.out.substr(0, newline);
    pid_ = std::atoi(bus.out.substr(newline + 1).c_str());
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace murvex::testkit
