// A private Secret Service for one test: its own D-Bus session bus and an
// unlocked gnome-keyring (empty password) in a temporary home. While it
// lives, DBUS_SESSION_BUS_ADDRESS names its bus.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "support/private_bus.hpp"
#include "support/temp_library.hpp"

namespace murvex::testkit {

class SecretServiceSession {
public:
    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // False (with the reason) when the bus or the keyring could not start here.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

private:
    TempDir home_;
    std::optional<PrivateBus> bus_;
    std::string address_;
    std::string error_;
    std::deque<ScopedEnv> env_;
};

}  // namespace murvex::testkit
