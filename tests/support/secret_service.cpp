#include "support/secret_service.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.hpp"

namespace murvex::testkit {

SecretServiceSession::SecretServiceSession() {
    const auto home = home_.path();
    std::filesystem::create_directories(home / "data");
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    env_.emplace_back("HOME", home.string());
    env_.emplace_back("XDG_RUNTIME_DIR", home.string());
    env_.emplace_back("XDG_DATA_HOME", (home / "data").string());

    bus_.emplace();
    if (!bus_->ok()) {
        error_ = "dbus-daemon did not start";
        return;
    }
    address_ = bus_->address();
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
    // A password on stdin creates and unlocks the login keyring (an empty
    // one leaves the default collection missing).
    const auto password = home / "password";
    {
        std::ofstream out(password);
        out << "murvex-test";
    }
    using namespace std::chrono_literals;
    auto keyring = platform::process::run_tool(
        {"sh", "-c", "exec gnome-keyring-daemon --unlock --components=secrets --daemonize < \"$1\"", "sh",
         password.string()},
        10s);
    if (!keyring.ok()) error_ = "gnome-keyring-daemon did not start";
}

SecretServiceSession::~SecretServiceSession() {
    // The keyring daemon leaves with its bus; then the variables go back, last set first.
    bus_.reset();
    while (!env_.empty()) env_.pop_back();
}

}  // namespace murvex::testkit
