// The application's settings operations: each validates its argument (an
// invalid one is ignored without a message), saves through the settings
// store, applies the value where a live component holds it and logs one line.
#pragma once

#include <optional>
#include <string>

#include "daemon/services.hpp"

namespace murvex::daemon {

class MurvexDaemon;

struct PromptRewriteResult {
    std::string text;
    std::optional<std::string> reason;  // none, "auth", "blocked" or "network"
    bool operator==(const PromptRewriteResult&) const = default;
};

class SettingsController {
public:
    explicit SettingsController(MurvexDaemon& daemon) : _daemon(daemon) {}

    void set_format_enabled(bool enabled);
    void set_format_prompt(const services::Json& prompt);
    void set_app_override(const std::string& bundle_id, const std::string& mode,
                          const std::optional<services::Json>& prompt = std::nullopt,
                          const std::optional<std::string>& name = std::nullopt);
    void remove_app_override(const std::string& bundle_id);
    // Blocks for the whole exchange; call it on a worker thread.
    PromptRewriteResult rewrite_prompt_with_ai(const services::Json& raw);
    void set_launch_at_login(bool enabled);
    void set_show_in_dock(bool enabled);
    void set_hotkey(const std::string& key);
    void set_hotkey_mode(const std::string& mode);
    // An integer stays, a real is truncated, a text must hold a decimal integer.
    void set_max_toggle_sec(const services::Json& sec);
    void set_input_device(const services::Json& uid, const services::Json& name = nullptr);

private:
    MurvexDaemon& _daemon;
};

}  // namespace murvex::daemon
