#include "support/secret_service.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.hpp"

namespace murvex::testkit {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace

SecretServiceSession::SecretServiceSession() {
    saved_address_ = env("DBUS_SESSION_BUS_ADDRESS");
    saved_home_ = env("HOME");
    saved_runtime_ = env("XDG_RUNTIME_DIR");
    saved_data_ = env("XDG_DATA_HOME");
    const auto home = home_.path();
    std::filesystem::create_directories(home / "data");
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    bus_.emplace();
    if (!bus_->ok()) {
        error_ = "dbus-daemon did not start";
        return;
    }
    address_ = bus_->address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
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
    // The keyring daemon leaves with its bus.
    bus_.reset();
    restore("DBUS_SESSION_BUS_ADDRESS", saved_address_);
    restore("HOME", saved_home_);
    restore("XDG_RUNTIME_DIR", saved_runtime_);
    restore("XDG_DATA_HOME", saved_data_);
}

}  // namespace murvex::testkit
