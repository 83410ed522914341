/*
 * Connects the transcription workers to everything outside the cloud call. save_transcript packs
 * its arguments into one database row and returns its id, and frontmost_app asks the desktop which
 * application is in front. DaemonHost forwards each Host call either to the daemon object and its
 * services or to an optional hook. An unset hook does nothing, except the bearer and sweep hooks,
 * which fall back to the services' token and to the archive sweep.
 */
#include "daemon/transcript_io.hpp"

#include "daemon/murvex.hpp"
#include "daemon/recovery.hpp"
#include "data/audio_archive.hpp"
#include "data/db.hpp"
#include "platform/desktop.hpp"

namespace murvex::daemon::transcript_io {
namespace {

// Turns an empty string into none, so rows never store an empty app name or bundle id.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::int64_t save_transcript(double seconds, const std::string& text, const std::optional<std::string>& app_name,
                             const std::optional<std::string>& app_bundle_id,
                             const std::optional<std::string>& audio_path,
                             const std::optional<std::string>& error_message, const std::string& account_uid) {
    data::db::NewTranscript row;
    row.duration_sec = seconds;
    row.text = text;
    row.app_name = app_name;
    row.app_bundle_id = app_bundle_id;
    row.audio_path = audio_path;
    row.error_message = error_message;
    row.account_uid = account_uid;
    return data::db::save_transcript(row);
}

// Catching every exception keeps a failed desktop query from stopping a dictation; both values are
// then none.
std::pair<std::optional<std::string>, std::optional<std::string>> frontmost_app() {
    try {
        const auto app = platform::desktop::current().frontmost_application();
        if (!app) return {std::nullopt, std::nullopt};
        return {non_empty(app->name), non_empty(app->bundle_id)};
    } catch (const std::exception& e) {
        platform::log::get_logger("murvex").error("frontmost app error: {}", e.what());
    } catch (...) {
        platform::log::get_logger("murvex").error("frontmost app error: {}", "unknown error");
    }
    return {std::nullopt, std::nullopt};
}

std::optional<std::string> DaemonHost::current_bearer() {
    // A set bearer_hook replaces the services' token lookup entirely.
    return bearer_hook ? bearer_hook() : daemon_.svc().current_bearer();
}

void DaemonHost::fetch_allowlisted_async() {
    if (fetch_allowlisted_hook) fetch_allowlisted_hook();
}

void DaemonHost::notify_user(const std::string& subtitle, const std::string& message) {
    daemon_.svc().notify_user(daemon_, subtitle, message);
}

void DaemonHost::set_last_dirty() { daemon_._set_last_dirty(); }

bool DaemonHost::paste_text(const std::string& text, const platform::log::Logger& log,
                            const paste::OnPasted& on_pasted) {
    return paste::paste_text(text, log, on_pasted);
}

void DaemonHost::report_accessibility_failure() { recovery::report_accessibility_failure(daemon_); }

void DaemonHost::deliver(const std::string& outcome) {
    if (deliver_hook) deliver_hook(outcome);
}

void DaemonHost::play_lost_sound() {
    if (lost_sound_hook) lost_sound_hook();
}

void DaemonHost::cue_nothing_pasted(bool overlay_on) {
    if (cue_nothing_pasted_hook) cue_nothing_pasted_hook(overlay_on);
}

void DaemonHost::cue_silent() {
    if (cue_silent_hook) cue_silent_hook();
}

void DaemonHost::cue_signed_out() {
    if (cue_signed_out_hook) cue_signed_out_hook();
}

void DaemonHost::sweep_archive() {
    // Without a hook, the sweep runs on the caller's thread, which transcribe makes a spawned one.
    if (sweep_hook) sweep_hook();
    else data::audio_archive::sweep();
}

}  // namespace murvex::daemon::transcript_io
