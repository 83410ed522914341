/*
 * Runs the second half of one dictation on the caller's thread. It checks free disk space, decides
 * where the audio file lives (the archive, a fresh temporary folder, or a streamed file already on
 * disk), encodes the samples, uploads them, and hands the text to deliver or any exception to
 * fail. Both stages share one Dictation, and its saved_row tells fail whether a delivered row
 * already exists. Three cancel checks let the watchdog's token stop the work between steps, while
 * clean-up runs after both stages and an exception that escapes them is rethrown only at the end.
 */
#include "daemon/transcribing.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sys/statvfs.h>
#include <system_error>

#include <fmt/format.h>

#include "data/audio_archive.hpp"
#include "data/audio_encoder.hpp"
#include "data/config.hpp"
#include "data/languages.hpp"
#include "data/telemetry.hpp"
#include "data/text.hpp"
#include "data/transcribe.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::transcribing {
namespace {

namespace fs = std::filesystem;
namespace cloud = data::murvex_cloud;

// Every message on the dictation path goes to the murvex.recording logger, fetched by name on each
// call.
platform::log::Logger log() { return platform::log::get_logger("murvex.recording"); }

// Both free_bytes and set_free_bytes_for_testing lock this mutex, so swapping the override never
// races a read.
std::mutex free_bytes_mu;
// When empty, free_bytes queries the file system with statvfs instead.
FreeBytes free_bytes_override;

// The override is called with free_bytes_mu held, and std::mutex is not recursive, so an override
// must not call set_free_bytes_for_testing itself.
std::uint64_t free_bytes(const std::string& dir) {
    {
        std::lock_guard lock(free_bytes_mu);
        if (free_bytes_override) return free_bytes_override(dir);
    }
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs " + dir);
    // f_bavail counts the blocks open to unprivileged users, multiplied by the fragment size; e.g.
    // 12800 blocks of 4096 bytes give 52428800 bytes, exactly the low-disk floor.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A fresh folder under the system's temporary folder, for this user alone.
std::string make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "murvex-dictation-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer from data() is
    // passed, and it creates the folder with mode 0700.
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return tmpl;
}

// Returns at most limit code points as whole UTF-8 bytes; e.g. "héllo" with limit 2 walks h (i=1),
// then é's two bytes (i=3), and returns "hé", three bytes long.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < limit) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return text.substr(0, i);
}

// A null token means no watchdog, so this never throws; otherwise a set token throws
// _CancelledError, which fail reports as a timeout.
void safe_point(const std::shared_ptr<const CancelToken>& token) {
    if (token && token->is_set()) throw _CancelledError();
}

// The values of one dictation that both stages read.
struct Dictation {
    transcript_io::Host& daemon;
    RecordingView& state;
    // Compared with record_seq to tell whether this dictation still owns the overlay and phase.
    std::int64_t my_seq;
    std::string account_uid;
    std::shared_ptr<const CancelToken> cancel_token;
    // Length in seconds, samples divided by SAMPLE_RATE; e.g. 24000 samples give 1.5.
    double dur = 0;
    bool overlay_on = true;
    std::optional<std::string> app_name;
    std::optional<std::string> app_bid;
    std::string audio_path;
    // True when the audio file sits in the archive, so rows may point at it and the sweep runs
    // afterwards.
    bool archived = false;
    std::optional<std::int64_t> saved_row;  // the delivered row, once saved

    bool current() const { return is_current(state, my_seq); }
};

// Empty text plays a cue for a current dictation (the nothing-pasted cue when capture was lost)
// and saves nothing. Otherwise a dictation still current saves its row, unless persistence is
// suppressed, and then pastes; one no longer current neither saves nor pastes.
void deliver(Dictation& d, const std::string& text) {
    if (text.empty()) {
        if (d.state.capture_lost() && d.current()) d.daemon.cue_nothing_pasted(d.overlay_on);
        else if (d.current()) d.daemon.cue_silent();
        return;
    }
    if (!d.current()) return;
    // The audio path is stored only when archived, because a temporary file is removed at the end
    // of transcribe.
    if (!d.state.suppress_persist()) {
        d.saved_row = transcript_io::save_transcript(d.dur, text, d.app_name, d.app_bid,
                                                     d.archived ? std::optional(d.audio_path) : std::nullopt,
                                                     std::nullopt, d.account_uid);
        d.daemon.set_last_dirty();
    }
    // A cancel here leaves the saved row in place, and fail then sees saved_row and adds no failed
    // row beside it.
    safe_point(d.cancel_token);  // 3: the row is saved, the paste not yet made
    // The paste reports its outcome here: a green paste from a lost capture is shown as partial
    // with the lost sound, and raises an alert only when no overlay is on to show it.
    auto on_pasted = [&d](const std::string& outcome) {
        std::string shown = outcome;
        if (d.state.capture_lost() && outcome == "green") {
            shown = "partial";
            d.daemon.play_lost_sound();
            if (!d.overlay_on)
                d.daemon.notify_user("Partial recording pasted",
                                     "The microphone stopped delivering audio partway through this dictation. "
                                     "What we captured has been pasted - dictate the rest and append it.");
        }
        d.daemon.deliver(shown);
    };
    // A false return from paste_text is reported to the host as an accessibility failure.
    if (!d.daemon.paste_text(text, log(), on_pasted)) d.daemon.report_accessibility_failure();
}

// Sorts the exception into empty audio, signed out, cancelled, rate limited or other, picks a
// message, saves a failed row where one is due, alerts, and moves a current dictation to error.
void fail(Dictation& d, std::exception_ptr error) {
    const std::exception* err = nullptr;
    std::string err_text = "unknown error";
    try {
        // Rethrowing is the only way to reach the object inside an exception_ptr; a non-std
        // exception leaves err null, so every dynamic_cast below yields false and it takes the
        // generic branch.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        err = &e;
        err_text = e.what();
    } catch (...) {
    }
    // `err` points into the exception object, which `error` keeps alive.
    const bool empty_audio = dynamic_cast<const cloud::CloudEmptyAudioError*>(err) != nullptr;
    const bool not_signed_in = dynamic_cast<const cloud::CloudAuthError*>(err) != nullptr;
    // signed_out covers both the auth error (not signed in) and the no-access refusal, and only
    // the latter starts an access refresh.
    const bool signed_out = not_signed_in || dynamic_cast<const cloud::CloudNoAccessError*>(err) != nullptr;
    const bool cancelled = dynamic_cast<const _CancelledError*>(err) != nullptr;
    const auto describe = [&] { return err ? data::transcribe::describe_transcribe_error(*err) : "Unknown error"; };

    std::string err_msg;
    // Empty audio returns before any row, alert or phase change, and transcribe then sets a
    // current dictation back to idle.
    if (empty_audio) {
        log().info("transcribe skipped: empty recording on disk (likely dev/prod archive race)");
        return;
    } else if (signed_out) {
        log().info("transcribe skipped: {}", err_text);
        err_msg = not_signed_in ? "Not signed in" : describe();
        if (!not_signed_in) d.daemon.fetch_allowlisted_async();
    } else if (cancelled) {
        log().error("transcribe cancelled by watchdog");
        err_msg = fmt::format("Transcription timed out after {}s.", TRANSCRIBE_WATCHDOG_SEC);
    } else if (dynamic_cast<const cloud::CloudRateLimitError*>(err)) {
        log().info("rate limit refusal route=transcribe");
        err_msg = describe();
    } else {
        log().log_exc(platform::log::Level::ERROR, error, "transcribe error: {}", err_text);
        err_msg = describe();
    }
    // A blank description is replaced so the row and the alert always carry a readable reason.
    if (data::text::trim(err_msg).empty()) err_msg = "Unknown error";

    // A dictation whose delivered row is already saved keeps that row alone.
    if (d.archived && !d.state.suppress_persist() && !d.saved_row) {
        try {
            transcript_io::save_transcript(d.dur, "", d.app_name, d.app_bid, d.audio_path,
                                           first_chars(err_msg, STORED_REASON_MAX_CHARS), d.account_uid);
            d.daemon.set_last_dirty();
        } catch (...) {
            log().exception("failed to save failed-transcript row");
        }
    }
    // Signed-out and watchdog failures raise no alert.
    if (!signed_out && !cancelled) d.daemon.notify_user("Transcription failed", err_msg);
    if (d.current()) {
        if (not_signed_in) d.daemon.cue_signed_out();  // before the phase hides the overlay
        d.state.set_phase("error");
    }
}

}  // namespace

// Replaces the free-space query for all later calls; an empty function brings back statvfs.
void set_free_bytes_for_testing(FreeBytes fn) {
    std::lock_guard lock(free_bytes_mu);
    free_bytes_override = std::move(fn);
}

std::string archive_stem() {
    // The archive hands out a stem no other recording holds, so a second
    // dictation within the same second never overwrites the first's file.
    return data::audio_archive::new_stem().string();
}

// Writes a 44-byte little-endian header followed by the samples, and opens with "wb", so an
// existing file at path is replaced.
void write_wav(const std::string& path, std::span<const std::int16_t> audio) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), "open " + path);
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(audio.size() * 2);
    auto u32 = [](std::uint32_t v) {
        return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    // The RIFF size is 36 plus the data bytes; e.g. 16000 samples (one second) give 32000 data
    // bytes, a RIFF size of 32036, a byte rate of 32000 and a block align of 2.
    std::string head = "RIFF" + u32(36 + data_bytes) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(CHANNELS) +
                       u32(SAMPLE_RATE) + u32(SAMPLE_RATE * CHANNELS * 2) + u16(CHANNELS * 2) + u16(16) + "data" +
                       u32(data_bytes);
    std::string body;
    body.reserve(data_bytes);
    // Each sample is written low byte first, whatever the host byte order.
    for (std::int16_t s : audio) body += u16(static_cast<std::uint16_t>(s));
    const bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                    std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose always runs, and its failure also counts, since buffered bytes may only reach the
    // file there.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) throw std::system_error(EIO, std::generic_category(), "write " + path);
}

// An empty language setting falls back to the default language, and a missing bearer is passed on
// to the cloud call as none.
data::murvex_cloud::CloudTranscribeResult transcribe_via_murvex(transcript_io::Host& daemon,
                                                                 const std::string& audio_path, double audio_sec,
                                                                 const std::string& dictation_id,
                                                                 const std::optional<std::string>& postproc_prompt) {
    std::string language = data::config::load_settings().language;
    if (language.empty()) language = std::string(data::languages::DEFAULT_LANGUAGE);
    const auto bearer = daemon.current_bearer();
    return cloud::transcribe(audio_path, language, bearer, std::nullopt, audio_sec, dictation_id, postproc_prompt);
}

void transcribe(std::shared_ptr<transcript_io::Host> host, RecordingView& state, std::int64_t my_seq,
                std::span<const std::int16_t> audio, const std::string& account_uid,
                std::shared_ptr<const CancelToken> cancel_token, const std::optional<std::string>& streamed_path) {
    transcript_io::Host& daemon = *host;
    Dictation d{daemon, state, my_seq, account_uid, std::move(cancel_token)};
    d.dur = static_cast<double>(audio.size()) / SAMPLE_RATE;
    const auto settings = data::config::load_settings();
    const bool save_audio = settings.save_audio;
    d.overlay_on = settings.overlay_enabled;

    // Space is measured on the folder above the audio archive, before any file is written.
    const std::uint64_t free = free_bytes(data::config::AUDIO_DIR().parent_path().string());
    if (free < LOW_DISK_FLOOR_BYTES) {
        log().error("low disk: {} bytes free, skipping archive write", free);
        // A recording already streamed into the archive is kept as a failed
        // row, so the sweep does not take it and it can be sent later.
        if (streamed_path && save_audio && !state.suppress_persist()) {
            try {
                transcript_io::save_transcript(d.dur, "", std::nullopt, std::nullopt, *streamed_path,
                                               "Замало місця на диску", account_uid);
                daemon.set_last_dirty();
            } catch (...) {
                log().exception("failed to save failed-transcript row");
            }
        }
        daemon.notify_user("Замало місця на диску",
                           "Не вдалося зберегти запис - на диску майже немає вільного місця. "
                           "Звільніть місце і спробуйте ще раз.");
        // Returns without the sweep or the idle step, so the error phase stays.
        if (is_current(state, my_seq)) state.set_phase("error");
        return;
    }

    // The application in front at this moment picks the format prompt and fills the row's app
    // fields.
    std::tie(d.app_name, d.app_bid) = transcript_io::frontmost_app();

    std::optional<std::string> tmp_dir;
    std::string stem;
    // A streamed file the settings keep is used where it is and counts as archived.
    if (streamed_path && save_audio) {
        d.audio_path = *streamed_path;
        d.archived = true;
    } else if (streamed_path) {
        d.audio_path = *streamed_path;
        try {
            tmp_dir = make_temp_dir();
            const fs::path moved = fs::path(*tmp_dir) / fs::path(*streamed_path).filename();
            fs::rename(*streamed_path, moved);
            d.audio_path = moved.string();
        } catch (const std::system_error& e) {
            log().warning("streamed m4a move out of the archive failed: {}", e.what());
        }
    } else if (save_audio) {
        try {
            stem = archive_stem();
            d.archived = true;
        } catch (const std::system_error& e) {
            log().warning("archive dir unavailable, uploading from a temp dir: {}", e.what());
            tmp_dir = make_temp_dir();
            stem = (fs::path(*tmp_dir) / "dictation").string();
        }
    } else {
        tmp_dir = make_temp_dir();
        stem = (fs::path(*tmp_dir) / "dictation").string();
    }

    // Holds an exception thrown by fail itself, so that clean-up below still runs before it is
    // rethrown.
    std::exception_ptr escaped;
    try {
        try {
            if (!streamed_path) {
                d.audio_path = stem + ".m4a";
                // If encode_m4a reports false, the samples are written as WAV under the same stem.
                if (!data::audio_encoder::encode_m4a(audio, d.audio_path, SAMPLE_RATE)) {
                    d.audio_path = stem + ".wav";
                    write_wav(d.audio_path, audio);
                }
            }
            data::telemetry::breadcrumb("transcription", "request", "info",
                                        nlohmann::json{{"duration_sec", std::round(d.dur * 100) / 100}});
            const auto t0 = std::chrono::steady_clock::now();
            safe_point(d.cancel_token);  // 1
            const auto [enabled, prompt] = data::config::resolve_format(d.app_bid);
            const std::string dictation_id =
                data::transcribe::dictation_id_for(d.archived ? std::optional(d.audio_path) : std::nullopt, false);
            const std::string text =
                transcribe_via_murvex(daemon, d.audio_path, d.dur, dictation_id,
                                      enabled ? std::optional(prompt) : std::nullopt)
                    .text;
            // This second check follows the upload, so a result that arrives after the watchdog
            // fired is dropped instead of pasted.
            safe_point(d.cancel_token);  // 2
            const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            // Counts code points, not bytes, for the breadcrumb and the log.
            const auto chars = data::text::code_points(text);
            data::telemetry::breadcrumb("transcription", "response", "info",
                                        nlohmann::json{{"latency_ms", latency.count()}, {"char_count", chars}});
            log().info("transcript: {} chars", chars);
            deliver(d, text);
        } catch (...) {
            fail(d, std::current_exception());
        }
    } catch (...) {
        escaped = std::current_exception();
    }

    // Removal errors are logged at info and never thrown, so they cannot mask escaped.
    if (tmp_dir) {
        std::error_code ec;
        fs::remove_all(*tmp_dir, ec);
        if (ec) log().log_exc(platform::log::Level::INFO, std::make_exception_ptr(std::system_error(ec)),
                              "could not remove {}", *tmp_dir);
    }
    // The lambda keeps its own copy of host, so the sweep may outlive this call.
    if (d.archived) platform::spawn("archive-sweep", [host] { host->sweep_archive(); });
    // An error phase set by fail stays; any other ending returns a current dictation to idle.
    if (is_current(state, my_seq) && state.phase() != "error") state.set_phase("idle");
    if (escaped) std::rethrow_exception(escaped);
}

}  // namespace murvex::daemon::transcribing
