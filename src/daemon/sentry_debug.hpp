// Development triggers that push a synthetic fault through the whole
// error-reporting pipeline, so a developer can check the dashboard.
#pragma once

#include <functional>
#include <string>

namespace murvex::daemon::sentry_debug {

// The menu-bar shell's user notification (title, subtitle, message).
using Notify = std::function<void(const std::string&, const std::string&, const std::string&)>;

// A logged error the bridge sends, plus one message event.
void send_test_app_exception(const Notify& notify);
// A synthetic fatal exception through the dying-exception capture.
void send_test_ns_exception(const Notify& notify);

}  // namespace murvex::daemon::sentry_debug
