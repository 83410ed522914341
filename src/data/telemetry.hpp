// The error-reporting front every package calls. Each call may come from any
// thread, does nothing while reporting is off, and never throws. The daemon
// turns reporting on by installing a client (daemon/telemetry).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace murvex::platform::error_report {
class Client;
}

namespace murvex::data::telemetry {

// True once reporting was set up; never goes back to false.
bool initialized() noexcept;

void breadcrumb(const std::string& category, const std::string& message, const std::string& level = "info",
                const std::optional<nlohmann::json>& data = std::nullopt) noexcept;
void set_tag(const std::string& key, const std::string& value) noexcept;
// Numbers are shown as their text.
template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
void set_tag(const std::string& key, T value) noexcept {
    std::string text;
    try {
        text = fmt::format("{}", value);
    } catch (...) {
        return;
    }
    set_tag(key, text);
}
// The account's uid only; an empty uid changes nothing.
void set_user(const std::string& uid) noexcept;
void clear_user() noexcept;
void capture_message(const std::string& message, const std::string& level = "info") noexcept;
// With no exception, the one the calling thread is handling.
void capture_exception(std::exception_ptr error = nullptr) noexcept;
// The capture-fault event, then a flush of at most 2 s. `detail` goes to the
// "wedge" context when it is a non-empty object (a text holding a JSON
// object counts too; any other non-empty text travels as {"detail": text}).
void capture_wedge(const std::string& reason, int respawn_count,
                   const std::optional<nlohmann::json>& detail = std::nullopt,
                   const std::string& level = "warning") noexcept;
// Waits for queued events; false when the time-out passed first.
bool flush(std::chrono::milliseconds timeout) noexcept;

// A ready-made event (native crash, fatal exception); returns its id, or ""
// while reporting is off.
std::string capture_event(const nlohmann::ordered_json& event) noexcept;

// For daemon/telemetry: the client every call above goes through.
std::shared_ptr<platform::error_report::Client> client() noexcept;
void install_client(std::shared_ptr<platform::error_report::Client> client);
// Tests: turns reporting off again and returns the client that was installed.
std::shared_ptr<platform::error_report::Client> reset_for_testing();

}  // namespace murvex::data::telemetry
