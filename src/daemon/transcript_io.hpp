// The transcription workers' contacts outside the cloud call: the history
// row, the frontmost application, and the neighbours they report to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "daemon/paste.hpp"
#include "platform/log.hpp"

namespace murvex::daemon {
class MurvexDaemon;
}

namespace murvex::daemon::transcript_io {

// Saves one transcript row (delivered, or failed with `error_message`);
// returns its id. Database failures and a missing account reach the caller.
std::int64_t save_transcript(double seconds, const std::string& text,
                             const std::optional<std::string>& app_name = std::nullopt,
                             const std::optional<std::string>& app_bundle_id = std::nullopt,
                             const std::optional<std::string>& audio_path = std::nullopt,
                             const std::optional<std::string>& error_message = std::nullopt,
                             const std::string& account_uid = "");

// (name, bundle identifier) of the application in front; an empty or missing
// value is none. Never fails: an error is logged and gives (none, none).
std::pair<std::optional<std::string>, std::optional<std::string>> frontmost_app();

// What the transcription and re-transcribe workers need of the application
// object and its neighbours. `DaemonHost` forwards to the real ones.
class Host {
public:
    virtual ~Host() = default;
    // The session's ID token, or none when signed out; may block on a refresh.
    virtual std::optional<std::string> current_bearer() = 0;
    // Starts the background refresh of the account's access state.
    virtual void fetch_allowlisted_async() = 0;
    // The debounced runtime alert; callable from any thread.
    virtual void notify_user(const std::string& subtitle, const std::string& message) = 0;
    // The history changed; the main-thread tick publishes "transcripts.dirty".
    virtual void set_last_dirty() = 0;
    virtual bool paste_text(const std::string& text, const platform::log::Logger& log,
                            const paste::OnPasted& on_pasted) = 0;
    virtual void report_accessibility_failure() = 0;
    // The overlay's one outcome for this dictation ("green", "partial", ...).
    virtual void deliver(const std::string& outcome) = 0;
    virtual void play_lost_sound() = 0;
    virtual void cue_nothing_pasted(bool overlay_on) = 0;
    virtual void cue_silent() = 0;
    virtual void cue_signed_out() = 0;
    // One retention pass over the audio archive, on the caller's thread.
    virtual void sweep_archive() = 0;
};

// The application object and the neighbours that exist today. Sign-in,
// the overlay and the cue player are reached through the hooks below until
// they are wired in; an unset hook does nothing (an unset bearer hook asks
// the application's services, an unset sweep hook runs the archive sweep).
class DaemonHost : public Host {
public:
    explicit DaemonHost(MurvexDaemon& daemon) : daemon_(daemon) {}

    std::function<std::optional<std::string>()> bearer_hook;
    std::function<void()> fetch_allowlisted_hook;
    std::function<void(const std::string&)> deliver_hook;
    std::function<void()> lost_sound_hook;
    std::function<void(bool overlay_on)> cue_nothing_pasted_hook;
    std::function<void()> cue_silent_hook;
    std::function<void()> cue_signed_out_hook;
    std::function<void()> sweep_hook;

    std::optional<std::string> current_bearer() override;
    void fetch_allowlisted_async() override;
    void notify_user(const std::string& subtitle, const std::string& message) override;
    void set_last_dirty() override;
    bool paste_text(const std::string& text, const platform::log::Logger& log,
                    const paste::OnPasted& on_pasted) override;
    void report_accessibility_failure() override;
    void deliver(const std::string& outcome) override;
    void play_lost_sound() override;
    void cue_nothing_pasted(bool overlay_on) override;
    void cue_silent() override;
    void cue_signed_out() override;
    void sweep_archive() override;

private:
    MurvexDaemon& daemon_;
};

}  // namespace murvex::daemon::transcript_io
