// Crash reports of earlier runs: the exception sidecar written while the
// process dies, the conversion of a crash report into one fatal event built
// by whitelist, and the ingest that sends each report once at the next
// launch within its window and caps.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvex::daemon::crash_reports {

using Json = nlohmann::ordered_json;

inline constexpr double WINDOW_SEC = 604800;  // 7 days
inline constexpr double DAY_SEC = 86400;
inline constexpr int PER_LAUNCH = 5;
inline constexpr int PER_DAY = 20;
inline constexpr std::chrono::seconds FLUSH_TIMEOUT{2};
inline constexpr std::size_t MAX_FRAMES = 50;
inline constexpr std::size_t REASON_CHARS = 500;
inline constexpr std::size_t MAX_REPORT_BYTES = 8 << 20;  // a report larger than this is unreadable
// Frames of these images are the machinery of raising and the system's own
// libraries; fingerprints skip them.
inline constexpr std::string_view PLUMBING_IMAGES[] = {"libobjc", "libsystem_", "libc++abi", "libffi",
                                                      "libc.so",  "libstdc++",  "libgcc_s"};

// Where this flavour keeps its state and finds the reports.
struct Flavour {
    bool is_dev = false;
    std::string bundle_id;
    std::filesystem::path reports_dir;   // <Library>/Logs/DiagnosticReports (both flavours)
    std::filesystem::path state_path;    // <config dir>/crash_reports.json
    std::filesystem::path sidecar_path;  // <config dir>/last_exception.json
    static Flavour current();
};

// (image name, symbol or none, image offset), innermost first.
struct NativeFrame {
    std::string image;
    std::optional<std::string> symbol;
    long long offset = 0;
    bool operator==(const NativeFrame&) const = default;
};

// What a dying exception tells: its name, reason and call-stack lines.
// None marks an accessor that could not be read.
struct ExceptionInfo {
    std::optional<std::string> name;
    std::optional<std::string> reason;
    std::vector<std::string> symbols;
};

// Home paths first, then secrets.
std::string clean(std::string_view text);
// Every text at any depth cleaned; keys, numbers, flags and null untouched.
Json clean_all(const Json& value);

// The file's JSON object; an empty object for anything else.
Json read_json(const std::filesystem::path& path);
// One line, ", " and ": ", non-ASCII as \u escapes, through "<name>.tmp" and
// a rename. Throws on failure.
void write_json(const std::filesystem::path& path, const Json& data);
// "%Y-%m-%d %H:%M:%S.%f %z" exactly, to epoch seconds. Throws otherwise.
double parse_time(std::string_view text);
// Header line and body; throws when unreadable, too large or not JSON.
std::pair<Json, Json> read_report(const std::filesystem::path& path);

std::vector<NativeFrame> json_frames(const Json& frames, const std::vector<std::string>& images);
std::vector<NativeFrame> asi_frames(const Json& report);
Json sentry_frames(const std::vector<NativeFrame>& frames);
bool is_plumbing(std::string_view image, std::string_view symbol);

// (event, scope tags) for one report; throws on a report it cannot convert.
std::pair<Json, Json> build_event(const Json& header, const Json& report, const Json* sidecar, bool is_dev);

// Writes the sidecar and the "dying" ERROR line; lets nothing escape.
void record_exception(const ExceptionInfo& exception, bool sent_live);
void record_exception(const ExceptionInfo& exception, bool sent_live, const Flavour& flavour);

// Once per launch at start-up: sends the reports of earlier runs. Never throws.
void ingest();
// One run at the wall-clock instant `now` (epoch seconds). Throws on failure.
void ingest_run(double now, const Flavour& flavour);

// Installs the fatal-signal crash reporter for this flavour.
bool install_crash_handler();

}  // namespace murvex::daemon::crash_reports
