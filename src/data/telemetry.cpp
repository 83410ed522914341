// Reporting is off until the telemetry client is built: every call is a no-op.
#include "data/telemetry.hpp"

namespace murvex::data::telemetry {

void breadcrumb(const std::string&, const std::string&, const std::string&, const std::optional<nlohmann::json>&) noexcept {}
void set_tag(const std::string&, const std::string&) noexcept {}
void set_user(const std::string&) noexcept {}
void clear_user() noexcept {}
void capture_message(const std::string&, const std::string&) noexcept {}
void capture_exception(std::exception_ptr) noexcept {}
void capture_wedge(const std::string&, int, const std::optional<std::string>&, const std::string&) noexcept {}
bool flush(std::chrono::milliseconds) noexcept { return true; }

}  // namespace murvex::data::telemetry
