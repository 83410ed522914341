/*
 * Re-runs transcription for a saved row when the retry event names it. register_ subscribes once,
 * and each event spawns a thread that runs _handle_retry. There, the _in_flight set lets only one
 * worker per row run at a time, and Release frees the row however the worker ends. A row without
 * an error message is a redo of a delivered transcript, so a failure only raises an alert and
 * keeps the text, while a failed row records the new reason. transcripts.dirty is published at the
 * end unless the row no longer exists.
 */
#include "daemon/transcript_retry.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "daemon/events.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "data/languages.hpp"
#include "data/murvex_cloud.hpp"
#include "data/transcribe.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::transcript_retry {
namespace {

namespace cloud = data::murvex_cloud;

// Row ids with a worker running; read and changed only under _in_flight_lock.
std::set<std::int64_t> _in_flight;
std::mutex _in_flight_lock;

platform::log::Logger log() { return platform::log::get_logger("murvex.transcript_retry"); }

// Frees the row for later requests however the worker ends.
struct Release {
    std::int64_t row_id;
    // Runs on every exit path, exceptions included, so a row never stays blocked against later
    // retries.
    ~Release() {
        std::lock_guard lock(_in_flight_lock);
        _in_flight.erase(row_id);
    }
};

// A named row_id wins over the first positional value, and anything not an integer gives none,
// which makes the event ignored; e.g. positional [42] gives 42, while a named row_id of "42" gives
// none.
std::optional<std::int64_t> row_id_of(const events::Args& args) {
    auto it = args.named.find("row_id");
    const nlohmann::json* value = it != args.named.end() ? &it->second
                                  : !args.positional.empty() ? &args.positional.front()
                                                             : nullptr;
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

}  // namespace

void register_(std::shared_ptr<transcript_io::Host> daemon) {
    // The subscription lasts for the life of the process.
    (void)events::subscribe("transcripts.retry_requested", [daemon](const events::Args& args) {
        if (auto row_id = row_id_of(args)) _on_retry_requested(daemon, *row_id);
    });
}

void _on_retry_requested(std::shared_ptr<transcript_io::Host> daemon, std::int64_t row_id) {
    // Each request gets its own thread, so the event handler returns at once.
    platform::spawn("transcript-retry", [daemon, row_id] { _handle_retry(*daemon, row_id); });
}

void _fail(transcript_io::Host& daemon, std::int64_t row_id, const std::string& reason, bool redo) {
    // A delivered row keeps its text: a reason would mark it failed and hide it.
    if (redo) daemon.notify_user("Transcription failed", reason);
    else data::db::set_transcript_error(row_id, reason);
}

void _handle_retry(transcript_io::Host& daemon, std::int64_t row_id) {
    {
        std::lock_guard lock(_in_flight_lock);
        // insert returns false when the id is already present, so a second request for a busy row
        // is dropped, not queued.
        if (!_in_flight.insert(row_id).second) {
            log().info("retry already in flight for row {}; dropping", row_id);
            return;
        }
    }
    Release release{row_id};

    const auto row = data::db::get_transcript(row_id);
    if (!row) return;
    // A row with no error message, or an empty one, holds delivered text, so this run is a redo.
    const bool redo = !row->error_message || row->error_message->empty();
    const std::optional<std::string> audio_path = row->audio_path;
    std::error_code ec;
    // exists fills ec instead of throwing, so a path that cannot be checked counts as missing.
    if (!audio_path || audio_path->empty() || !std::filesystem::exists(*audio_path, ec)) {
        _fail(daemon, row_id, "Audio file no longer available", redo);
        events::publish("transcripts.dirty");
        return;
    }
    const double duration = data::transcribe::audio_duration_sec(*audio_path);

    try {
        const auto [enabled, prompt] = data::config::resolve_format(row->app_bundle_id);
        std::string language = data::config::load_settings().language;
        if (language.empty()) language = std::string(data::languages::DEFAULT_LANGUAGE);
        const auto bearer = daemon.current_bearer();
        const std::string dictation_id = data::transcribe::dictation_id_for(audio_path, redo);
        const auto result = cloud::transcribe(*audio_path, language, bearer, std::nullopt, duration, dictation_id,
                                              enabled ? std::optional(prompt) : std::nullopt);
        // An empty result counts as a failure, so a delivered row is never overwritten with
        // nothing.
        if (result.text.empty()) _fail(daemon, row_id, "Empty transcript returned", redo);
        else data::db::update_transcript_text(row_id, result.text, duration);
    } catch (...) {
        const auto error = std::current_exception();
        // The reason is built from the exception before the type dispatch, and that same text goes
        // to _fail.
        std::string reason = data::transcribe::describe_transcribe_error(error);
        try {
            // Rethrowing inside the handler sorts the exception by type; the two cloud errors are
            // listed ahead of std::exception, which would otherwise catch them if they derive from
            // it.
            throw;
        } catch (const cloud::CloudNoAccessError& e) {
            log().info("retry failed for row {}: {}", row_id, e.what());
            log().info("access refusal code={}", e.code.value_or("None"));
            // A no-access refusal starts a refresh of the account's access state.
            daemon.fetch_allowlisted_async();
        } catch (const cloud::CloudRateLimitError& e) {
            log().info("retry failed for row {}: {}", row_id, e.what());
            log().info("rate limit refusal route=transcribe");
        } catch (const std::exception& e) {
            log().info("retry failed for row {}: {}", row_id, e.what());
            log().log_exc(platform::log::Level::ERROR, error, "retry transcribe failed");
        } catch (...) {
            log().info("retry failed for row {}: {}", row_id, "unknown error");
            log().log_exc(platform::log::Level::ERROR, error, "retry transcribe failed");
        }
        _fail(daemon, row_id, reason, redo);
    }
    // Published after success and after either kind of failure, so the history view reloads the
    // row.
    events::publish("transcripts.dirty");
}

}  // namespace murvex::daemon::transcript_retry
