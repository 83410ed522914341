// The one list of redaction patterns, shared by the log file and every error
// report: secret values become "[scrubbed]", the account name of home paths
// becomes "<user>", transcript text is reduced to its length.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"

namespace murvex::daemon::log_scrub {

inline constexpr std::string_view REDACTED = "[scrubbed]";

// Masks token, key, password and secret values, bearer and basic
// credentials and token-shaped strings. Text without anything sensitive
// comes back equal to the input.
std::string scrub(std::string_view text);

// Replaces the account name in "/Users/<name>", "/home/<name>" and the
// user's own $HOME with "<user>".
std::string scrub_home_paths(std::string_view text);

// "[scrubbed] (transcript, N chars)" with N the count of code points.
std::string scrub_transcript(std::string_view text);

// Values that are not text come back unchanged.
nlohmann::ordered_json scrub_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json scrub_home_paths_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json scrub_transcript_json(const nlohmann::ordered_json& value);

// The record filter: scrubs the rendered message and rewrites the record
// only when that changed something (so reports keep grouping by template),
// and always stores a scrubbed copy of the exception text. Never drops a record.
struct RecordScrubFilter {
    bool filter(platform::log::Record& record) const;
    bool operator()(platform::log::Record& record) const { return filter(record); }
};

// Puts one RecordScrubFilter on every log record of the process.
void install();

}  // namespace murvex::daemon::log_scrub
