// The error-reporting front every package calls. Each call may come from any
// thread, does nothing while reporting is off, and never throws.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace murvex::data::telemetry {

void breadcrumb(const std::string& category, const std::string& message, const std::string& level = "info",
                const std::optional<nlohmann::json>& data = std::nullopt) noexcept;
void set_tag(const std::string& key, const std::string& value) noexcept;
void set_user(const std::string& uid) noexcept;
void clear_user() noexcept;
void capture_message(const std::string& message, const std::string& level = "info") noexcept;
void capture_exception(std::exception_ptr error) noexcept;
void capture_wedge(const std::string& reason, int respawn_count, const std::optional<std::string>& detail = std::nullopt,
                   const std::string& level = "warning") noexcept;
bool flush(std::chrono::milliseconds timeout) noexcept;

}  // namespace murvex::data::telemetry
