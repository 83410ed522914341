/*
 * Turns native crash reports into telemetry events, and records uncaught exceptions to a sidecar
 * file for the next launch. ingest_run reads a JSON state file holding sent_through, done and
 * sent_at, lists "murvex-*.ips" reports newer than a floor, reads each with read_report and
 * parse_time, and sorts them newest first. It converts each with build_event, which uses
 * json_frames, asi_frames, sentry_frames and is_plumbing, and sends them within a budget. Then it
 * writes the new state. record_exception writes the sidecar that ingest_run later matches to a
 * report by pid, and clean and clean_all scrub every string before it leaves.
 */
#include "daemon/crash_reports.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/log_scrub.hpp"
#include "daemon/telemetry.hpp"
#include "data/config.hpp"
#include "data/telemetry.hpp"
#include "platform/crash_handler.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::crash_reports {
namespace {

namespace stdfs = std::filesystem;

// A function-local static, so the logger is fetched once on first use and later calls return the
// same object.
const platform::log::Logger& log() {
    static const platform::log::Logger logger = platform::log::get_logger("murvex.crash_reports");
    return logger;
}
// A logger name of its own: record_exception hands exactly this name to telemetry::ignore_logger
// before it writes its error line.
const platform::log::Logger& log_exception() {
    static const platform::log::Logger logger = platform::log::get_logger("murvex.crash_reports.exception");
    return logger;
}

// Read cap for the state and sidecar files; read_json turns anything read_file returns nothing for
// into an empty object.
constexpr std::size_t MAX_STATE_BYTES = 1 << 20;

// A member of an object, or `fallback` when absent; fails on a non-object.
Json member(const Json& object, const char* key, Json fallback = nullptr) {
    // A present member is returned as is, even when it is null, so callers that want an object
    // still check for null. Non-objects throw, and build_event lets that reach ingest_run's catch.
    if (!object.is_object()) throw std::runtime_error(fmt::format("expected an object holding {}", key));
    auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

std::string text_or(const Json& value, const std::string& fallback) {
    return value.is_string() ? value.get<std::string>() : fallback;
}

// Truth value of a JSON member, as the state and sidecar files mean it.
bool truthy(const Json& value) {
    // Examples: 0 and 0.0 are false, "" and [] are false, "0" is true (a non-empty string), and
    // null is false.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx) and cuts before the one past
// `limit`. For "héllo" with limit 2: 'h' and the lead byte 0xC3 count, 0xA9 is skipped, and at 'l'
// the count equals 2, so "hé" (3 bytes) is returned.
std::string cut_code_points(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == limit) return text.substr(0, i);
    }
    return text;
}

// Compact JSON with ", " and ": " separators and no newlines, keys in iteration order.
// ensure_ascii escapes non-ASCII, and invalid UTF-8 is replaced rather than thrown on.
std::string dump_value(const Json& value) {
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace) + ": " + dump_value(item);
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + dump_value(value[i]);
        return out + "]";
    }
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Seconds since the epoch with the nanosecond part as a fraction. It throws when stat fails, and
// ingest_run skips that file.
double mtime_of(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed");
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

double number_or(const Json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

// Lower-case hex without a prefix; sentry_frames adds "+0x" itself.
std::string hex(long long value) { return fmt::format("{:x}", value); }

// Text made only of spaces, tabs and line breaks becomes empty.
std::string strip(std::string text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// key_time starts as the file mtime and becomes captureTime once the report parses. header and
// body stay empty when reading failed, and such a candidate is still marked done and logged as
// unreadable.
struct Candidate {
    double key_time;
    std::string name;
    std::optional<Json> header;
    std::optional<Json> body;
};

}  // namespace

// Reads the config on every call; nothing is cached.
Flavour Flavour::current() {
    Flavour f;
    f.is_dev = data::config::IS_DEV();
    f.bundle_id = data::config::BUNDLE_ID();
    f.reports_dir = data::config::DIAGNOSTIC_REPORTS_DIR();
    f.state_path = data::config::CRASH_REPORTS_STATE_PATH();
    f.sidecar_path = data::config::LAST_EXCEPTION_PATH();
    return f;
}

// Home paths are scrubbed before the general scrub runs over the result.
std::string clean(std::string_view text) { return log_scrub::scrub(log_scrub::scrub_home_paths(text)); }

// Recurses through objects and arrays and scrubs every string value; object keys, numbers,
// booleans and null pass through unchanged.
Json clean_all(const Json& value) {
    if (value.is_string()) return clean(value.get_ref<const std::string&>());
    if (value.is_object()) {
        Json out = Json::object();
        for (auto& [key, item] : value.items()) out[key] = clean_all(item);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(clean_all(item));
        return out;
    }
    return value;
}

// Missing, unreadable, non-JSON (parse without exceptions yields a discarded value) or non-object
// content all read as an empty object, so a corrupt file never throws here.
Json read_json(const stdfs::path& path) {
    auto text = platform::fs::read_file(path, MAX_STATE_BYTES);
    if (!text) return Json::object();
    Json value = Json::parse(*text, nullptr, false);
    return value.is_object() ? value : Json::object();
}

// Writes "<path>.tmp" and renames it over the target, so a reader sees the whole old file or the
// whole new one. Open, write and rename failures throw.
void write_json(const stdfs::path& path, const Json& data) {
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + tmp.filename().string());
        const std::string text = dump_value(data);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp.filename().string());
    }
    stdfs::rename(tmp, path);
}

// Returns UTC epoch seconds: the fields are read as if UTC by timegm, then the offset is taken
// away.
double parse_time(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS.f{1,6} +HHMM" (or "+HH:MM")
    auto fail = [&]() -> double { throw std::invalid_argument("time does not parse"); };
    // Throws through fail() when the field runs past the end or holds a non-digit.
    auto digits = [&](std::size_t pos, std::size_t n) {
        if (pos + n > text.size()) fail();
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') fail();
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto expect = [&](std::size_t pos, char c) {
        if (pos >= text.size() || text[pos] != c) fail();
    };
    std::tm tm{};
    tm.tm_year = digits(0, 4) - 1900;
    expect(4, '-');
    tm.tm_mon = digits(5, 2) - 1;
    expect(7, '-');
    tm.tm_mday = digits(8, 2);
    expect(10, ' ');
    tm.tm_hour = digits(11, 2);
    expect(13, ':');
    tm.tm_min = digits(14, 2);
    expect(16, ':');
    tm.tm_sec = digits(17, 2);
    expect(19, '.');
    // The fraction must have one to six digits: pos 20 means none were read, and past 26 means
    // more than six.
    std::size_t pos = 20;
    double fraction = 0, scale = 0.1;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        fraction += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    if (pos == 20 || pos > 26) fail();
    expect(pos++, ' ');
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) fail();
    const int sign = text[pos++] == '-' ? -1 : 1;
    const int hours = digits(pos, 2);
    pos += 2;
    // The optional colon lets both "+HHMM" and "+HH:MM" parse.
    if (pos < text.size() && text[pos] == ':') ++pos;
    const int minutes = digits(pos, 2);
    pos += 2;
    if (pos != text.size()) fail();
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 61 || minutes > 59)
        fail();
    const std::time_t utc = ::timegm(&tm);
    // Local minus offset gives UTC: "+0130" subtracts 5400 seconds, and "-0130" adds them.
    return static_cast<double>(utc) + fraction - sign * (hours * 3600.0 + minutes * 60.0);
}

// The first line is the header JSON and the rest the body JSON. Without a newline the body is
// empty, which parse rejects, so a one-line file throws.
std::pair<Json, Json> read_report(const stdfs::path& path) {
    auto text = platform::fs::read_file(path, MAX_REPORT_BYTES);
    if (!text) throw std::runtime_error("report unreadable or too large");
    const auto newline = text->find('\n');
    const std::string head = newline == std::string::npos ? *text : text->substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : text->substr(newline + 1);
    // parse() also rejects text that is not valid UTF-8.
    return {Json::parse(head), Json::parse(body)};
}

std::vector<NativeFrame> json_frames(const Json& frames, const std::vector<std::string>& images) {
    std::vector<NativeFrame> out;
    if (!frames.is_array()) throw std::runtime_error("frames is not a list");
    for (const auto& frame : frames) {
        if (!frame.is_object()) throw std::runtime_error("frame is not an object");
        NativeFrame f{"???", std::nullopt, 0};
        if (auto it = frame.find("imageIndex"); it != frame.end() && it->is_number_integer()) {
            const long long index = it->get<long long>();
            if (index >= 0 && static_cast<std::size_t>(index) < images.size()) f.image = images[index];
        }
        if (auto it = frame.find("symbol"); it != frame.end() && !it->is_null())
            f.symbol = it->is_string() ? it->get<std::string>() : it->dump();
        if (auto it = frame.find("imageOffset"); it != frame.end() && it->is_number()) f.offset = it->get<long long>();
        out.push_back(std::move(f));
    }
    return out;
}

// Parses only the first asiBacktraces entry as text lines and silently drops every line that does
// not have the shape shown below.
std::vector<NativeFrame> asi_frames(const Json& report) {
    const Json asi = member(report, "asiBacktraces");
    if (!asi.is_array() || asi.empty()) return {};
    const std::string text = asi[0].is_string() ? asi[0].get<std::string>() : asi[0].dump();
    std::vector<NativeFrame> out;
    std::size_t start = 0;
    // Using <= makes the text after the last newline a line too; start then becomes size()+1 and
    // the loop ends.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "<n> <image> 0x<address> <rest>"
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[p]))) continue;
        while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
        auto q = line.find_first_not_of(" \t", p);
        // q == p means no blank separates the number from the image, so the line is dropped.
        if (q == p || q == std::string::npos) continue;
        auto image_end = line.find_first_of(" \t", q);
        if (image_end == std::string::npos) continue;
        const std::string image = line.substr(q, image_end - q);
        auto a = line.find_first_not_of(" \t", image_end);
        if (a == std::string::npos || line.compare(a, 2, "0x") != 0) continue;
        std::size_t b = a + 2;
        while (b < line.size() && std::isxdigit(static_cast<unsigned char>(line[b]))) ++b;
        if (b == a + 2) continue;
        auto r = line.find_first_not_of(" \t", b);
        if (r == b || r == std::string::npos) continue;
        const std::string rest = strip(line.substr(r));
        if (rest.empty()) continue;
        // "<sym> + <decimal offset>"
        const auto plus = rest.rfind(" + ");
        // " + " must be followed by digits only. "foo + 12" gives symbol "foo" with offset 0,
        // "0x1a2b + 40" gives no symbol and offset 40, and any other text is kept whole as the
        // symbol.
        bool symbolic = plus != std::string::npos && plus > 0 && plus + 3 < rest.size() &&
                        std::all_of(rest.begin() + static_cast<long>(plus) + 3, rest.end(),
                                    [](unsigned char c) { return std::isdigit(c); });
        if (!symbolic) {
            out.push_back({image, rest, 0});
        } else {
            const std::string sym = rest.substr(0, plus);
            if (sym.starts_with("0x")) {
                long long off = 0;
                try {
                    // stoll throws out_of_range for an offset too large for long long; the frame
                    // then keeps offset 0.
                    off = std::stoll(rest.substr(plus + 3));
                } catch (...) {
                    off = 0;
                }
                out.push_back({image, std::nullopt, off});
            } else {
                out.push_back({image, sym, 0});
            }
        }
    }
    return out;
}

// Takes at most the first MAX_FRAMES frames and emits them in reverse, so frames[0] comes last. A
// frame without a symbol is named image+0x<offset>, for example "libc.so" at 4096 gives
// "libc.so+0x1000". in_app is true only for the image exactly "murvex".
Json sentry_frames(const std::vector<NativeFrame>& frames) {
    Json out = Json::array();
    const std::size_t n = std::min(frames.size(), MAX_FRAMES);
    for (std::size_t i = n; i-- > 0;) {
        const NativeFrame& f = frames[i];
        const std::string function =
            f.symbol && !f.symbol->empty() ? *f.symbol : f.image + "+0x" + hex(f.offset);
        out.push_back({{"function", function}, {"package", f.image}, {"in_app", f.image == "murvex"}});
    }
    return out;
}

// Frames matched here are left out of the fingerprint symbols in build_event.
bool is_plumbing(std::string_view image, std::string_view symbol) {
    for (std::string_view prefix : PLUMBING_IMAGES)
        if (image.starts_with(prefix)) return true;
    return symbol == "__exceptionPreprocess" || symbol.find("NSException raise") != std::string_view::npos ||
           symbol.starts_with("ffi_call");
}

// Returns the event and its tags, both scrubbed by clean_all. An empty sidecar object counts as
// none. Any missing or ill-typed required field throws, and ingest_run catches it.
std::pair<Json, Json> build_event(const Json& header, const Json& report, const Json* sidecar, bool is_dev) {
    if (sidecar && sidecar->is_object() && sidecar->empty()) sidecar = nullptr;
    std::vector<std::string> images;
    const Json used = member(report, "usedImages", Json::array());
    if (!used.is_array()) throw std::runtime_error("usedImages is not a list");
    for (const auto& image : used) {
        const Json name = image.is_object() ? member(image, "name") : Json();
        images.push_back(name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : "???");
    }
    Json exception = member(report, "exception", Json::object());
    // A member that is present but null or empty becomes {}, so the member() calls on it below do
    // not throw.
    if (exception.is_null() || exception.empty()) exception = Json::object();
    Json termination = member(report, "termination", Json::object());
    if (termination.is_null() || termination.empty()) termination = Json::object();

    // faultingThread defaults to 0; threads.at throws out_of_range when the index is past the
    // list.
    const Json faulting = member(report, "faultingThread", 0);
    if (!faulting.is_number_integer() || faulting.get<long long>() < 0) throw std::runtime_error("faultingThread");
    const long long thread_index = faulting.get<long long>();
    const Json threads = member(report, "threads");
    if (!threads.is_array()) throw std::runtime_error("threads missing");
    const Json& thread = threads.at(static_cast<std::size_t>(thread_index));
    const auto crashed = json_frames(member(thread, "frames", Json::array()), images);

    const Json last_bt = member(report, "lastExceptionBacktrace");
    // The throw site comes from lastExceptionBacktrace when that is a non-empty list, else from
    // the text backtrace. The reported stack is the throw site if it is non-empty, else the
    // crashed thread.
    const auto throw_site = last_bt.is_array() && !last_bt.empty() ? json_frames(last_bt, images) : asi_frames(report);

    const std::string report_type = text_or(member(exception, "type"), "");
    const std::string signal = text_or(member(exception, "signal"), "");
    std::string type, value;
    // With a sidecar, its name and reason are used. Without one, signal "S", subtype "T" and
    // indicator "I" give the value "S T - I".
    if (sidecar) {
        type = text_or(member(*sidecar, "name"), report_type);
        value = text_or(member(*sidecar, "reason"), "");
    } else {
        type = report_type;
        std::string signal_part = signal;
        const std::string subtype = text_or(member(exception, "subtype"), "");
        if (!subtype.empty()) signal_part += signal_part.empty() ? subtype : " " + subtype;
        value = signal_part + " - " + text_or(member(termination, "indicator"), "");
    }
    const auto& chosen = throw_site.empty() ? crashed : throw_site;
    std::vector<std::string> symbols;
    for (const auto& f : chosen)
        if (f.symbol && !f.symbol->empty() && !is_plumbing(f.image, *f.symbol)) symbols.push_back(*f.symbol);

    const Json capture = member(report, "captureTime");
    const Json launch = member(report, "procLaunch");
    if (!capture.is_string() || !launch.is_string()) throw std::runtime_error("times missing");
    const double capture_time = parse_time(capture.get<std::string>());
    const double launch_time = parse_time(launch.get<std::string>());

    Json os = member(report, "osVersion", Json::object());
    if (os.is_null() || os.empty()) os = Json::object();
    std::string os_version = text_or(member(os, "train"), "");
    if (os_version.starts_with("macOS ")) os_version = os_version.substr(6);
    os_version = strip(os_version);
    const std::string os_build = text_or(member(os, "build"), "");
    const Json incident = member(header, "incident_id");
    if (!incident.is_string()) throw std::runtime_error("incident_id missing");
    // The incident id, lower-cased with every hyphen removed.
    std::string event_id;
    for (char c : incident.get<std::string>())
        if (c != '-') event_id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json bundle_info = member(report, "bundleInfo");
    const Json version = member(bundle_info, "CFBundleShortVersionString");
    if (version.is_null()) throw std::runtime_error("version missing");

    // Groups events by report type, signal and at most the first three non-plumbing symbols.
    Json fingerprint = Json::array({"native-crash", report_type, signal});
    for (std::size_t i = 0; i < symbols.size() && i < 3; ++i) fingerprint.push_back(symbols[i]);
    const std::string model = text_or(member(report, "modelCode"), "");

    Json event;
    event["event_id"] = event_id;
    event["level"] = "fatal";
    event["release"] = "murvex-desktop@" + (version.is_string() ? version.get<std::string>() : version.dump());
    event["environment"] = is_dev ? "dev" : "prod";
    event["timestamp"] = capture_time;
    event["exception"] = {{"values", Json::array({{{"type", type},
                                                    {"value", value},
                                                    {"mechanism", {{"type", "crash_report"}, {"handled", false}}},
                                                    {"stacktrace", {{"frames", sentry_frames(chosen)}}}}})}};
    event["contexts"] = {
        // This platform's crash reports are Linux's own.
        {"os", {{"name", "Linux"}, {"version", os_version}, {"build", os_build}}},
        {"device", {{"model", model}, {"arch", text_or(member(report, "cpuType"), "")}}},
        {"crash_report",
         {{"incident", incident},
          {"termination_code", member(termination, "code")},
          {"termination_namespace", member(termination, "namespace")},
          {"termination_indicator", member(termination, "indicator")},
          {"termination_by_proc", member(termination, "byProc")},
          {"seconds_from_launch", std::round((capture_time - launch_time) * 1000.0) / 1000.0}}}};
    event["fingerprint"] = fingerprint;
    // When the exception carries the throw site, the crashed thread's own stack is attached here
    // so it still reaches the event.
    if (!throw_site.empty()) {
        event["threads"] = {{"values", Json::array({{{"id", thread_index},
                                                     {"crashed", true},
                                                     {"stacktrace", {{"frames", sentry_frames(crashed)}}}}})}};
    }
    Json tags;
    tags["crash.signal"] = signal;
    // Equal parentProc and procName mark the capture child. Two absent members also compare equal
    // as null and get the same tag.
    tags["crash.process"] = member(report, "parentProc") == member(report, "procName") ? "capture_child" : "app";
    tags["device.model"] = model;
    tags["os.version"] = os_version;
    return {clean_all(event), clean_all(tags)};
}

// Swallows everything, including a failure of Flavour::current itself.
void record_exception(const ExceptionInfo& exception, bool sent_live) {
    try {
        record_exception(exception, sent_live, Flavour::current());
    } catch (...) {
    }
}

// Does nothing without a name. The reason is cut to REASON_CHARS code points after scrubbing, and
// symbols to MAX_FRAMES. ingest_run matches this record to a report by pid and skips the report
// when sent_live is truthy.
void record_exception(const ExceptionInfo& exception, bool sent_live, const Flavour& flavour) {
    try {
        if (!exception.name) return;
        const std::string name = clean(*exception.name);
        const std::string reason = cut_code_points(clean(exception.reason.value_or("")), REASON_CHARS);
        Json symbols = Json::array();
        for (std::size_t i = 0; i < exception.symbols.size() && i < MAX_FRAMES; ++i)
            symbols.push_back(clean(exception.symbols[i]));
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        Json sidecar;
        sidecar["pid"] = ::getpid();
        sidecar["name"] = name;
        sidecar["reason"] = reason;
        sidecar["callStackSymbols"] = symbols;
        sidecar["time"] = now;
        sidecar["sent_live"] = sent_live;
        write_json(flavour.sidecar_path, sidecar);
        telemetry::ignore_logger("murvex.crash_reports.exception");
        log_exception().error("dying on NSException {}: {}", name, reason);
    } catch (...) {
        // The process is dying: an ordinary failure here ends the record quietly.
    }
}

// Current wall-clock time in epoch seconds. Any failure is logged and never propagates.
void ingest() {
    try {
        ingest_run(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                   Flavour::current());
    } catch (...) {
        log().exception("crash reports: ingest failed");
    }
}

// Returns without reading or writing anything until telemetry is initialized.
void ingest_run(double now, const Flavour& flavour) {
    if (!telemetry::initialized()) return;
    const Json state = read_json(flavour.state_path);
    // A value of the wrong type reads as absent, so one bad write cannot turn
    // the upload off at every later launch.
    const Json stored_through = state.value("sent_through", Json());
    // Nothing older than WINDOW_SEC is considered. With now 1000 and WINDOW_SEC 300: sent_through
    // 800 gives floor 800, and sent_through 500 or an absent value gives 700.
    const double floor = std::max(number_or(stored_through, now - WINDOW_SEC), now - WINDOW_SEC);
    Json done = Json::object();
    // Only done entries above the floor and sent_at times within the last DAY_SEC survive; the
    // rest are dropped from the new state.
    if (auto it = state.find("done"); it != state.end() && it->is_object())
        for (auto& [name, t] : it->items())
            if (t.is_number() && t.get<double>() > floor) done[name] = t.get<double>();
    Json sent_at = Json::array();
    if (auto it = state.find("sent_at"); it != state.end() && it->is_array())
        for (const auto& t : *it)
            if (t.is_number() && t.get<double>() > now - DAY_SEC) sent_at.push_back(t.get<double>());

    std::vector<Candidate> candidates;
    std::error_code ec;
    for (stdfs::directory_iterator it(flavour.reports_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The size check needs the 11 bytes of prefix and suffix, so the two cannot overlap in a
        // shorter name.
        if (!name.starts_with("murvex-") || !name.ends_with(".ips") || name.size() < 11) continue;
        double mtime;
        try {
            mtime = mtime_of(it->path());
        } catch (...) {
            continue;  // removed since the listing: nothing to send
        }
        // Filtered first by mtime, before the file is read at all.
        if (mtime <= floor || done.contains(name)) continue;
        Candidate c{mtime, name, std::nullopt, std::nullopt};
        try {
            auto [header, body] = read_report(it->path());
            if (!header.is_object()) throw std::runtime_error("header is not an object");
            // Reports whose bug_type is not the string "309" or whose bundleID differs are skipped
            // without being recorded in done.
            if (header.value("bug_type", Json()) != Json("309") || header.value("bundleID", Json()) != Json(flavour.bundle_id))
                continue;
            if (!body.is_object()) throw std::runtime_error("body is not an object");
            const Json capture = body.value("captureTime", Json());
            if (!capture.is_string()) throw std::runtime_error("captureTime missing");
            c.key_time = parse_time(capture.get<std::string>());
            c.header = std::move(header);
            c.body = std::move(body);
        } catch (...) {
            // Any read or parse failure keeps the file as a bare candidate keyed by mtime, so it
            // is still ordered, marked done and logged as unreadable.
            c = Candidate{mtime, name, std::nullopt, std::nullopt};
        }
        // key_time may now be captureTime, which can lie at or below the floor even when the mtime
        // did not.
        if (c.key_time > floor) candidates.push_back(std::move(c));
    }
    if (candidates.empty()) return;
    // Newest first by key_time; equal times fall back to name, also descending.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.key_time, a.name) > std::tie(b.key_time, b.name);
    });
    const Json sidecar = read_json(flavour.sidecar_path);
    // When sent_at already holds PER_DAY or more entries, the budget is zero or less and the loop
    // sends nothing.
    const long budget = std::min<long>(PER_LAUNCH, PER_DAY - static_cast<long>(sent_at.size()));
    long sent = 0;
    for (const Candidate& c : candidates) {
        if (sent >= budget) break;
        // Marked done before the live-sent and failure checks, so skipped and unreadable reports
        // are not retried. Only candidates past the budget break stay pending.
        done[c.name] = c.key_time;
        const Json* matched = nullptr;
        // The sidecar applies only when its pid equals the report's pid.
        if (c.body && sidecar.value("pid", Json()) == c.body->value("pid", Json())) matched = &sidecar;
        if (matched && !matched->empty() && truthy(matched->value("sent_live", Json()))) continue;
        std::pair<Json, Json> converted;
        try {
            if (!c.header || !c.body) throw std::runtime_error("unreadable");
            converted = build_event(*c.header, *c.body, matched, flavour.is_dev);
        } catch (...) {
            log().warning("crash reports: unreadable report {}, passed over", c.name);
            continue;
        }
        telemetry::capture_native_crash(converted.first, converted.second);
        sent_at.push_back(now);
        ++sent;
    }
    // Flushed only when at least one event was captured.
    if (sent > 0) data::telemetry::flush(FLUSH_TIMEOUT);

    std::vector<double> pending;
    for (const Candidate& c : candidates)
        if (!done.contains(c.name)) pending.push_back(c.key_time);
    double through;
    // With pending reports, `through` is the newest done time below the oldest pending one, and
    // never below the floor. For done times 10, 20 and 40, pending 30 and floor 5, it is 20, so
    // the next run's floor stays below 30.
    if (!pending.empty()) {
        const double oldest_pending = *std::min_element(pending.begin(), pending.end());
        through = floor;
        for (auto& [name, t] : done.items())
            if (t.get<double>() < oldest_pending) through = std::max(through, t.get<double>());
    } else {
        through = candidates.front().key_time;
    }
    Json kept = Json::object();
    // Entries at or below `through` are left out; the next floor excludes them anyway.
    for (auto& [name, t] : done.items())
        if (t.get<double>() > through) kept[name] = t;
    Json new_state;
    new_state["sent_through"] = through;
    new_state["done"] = kept;
    new_state["sent_at"] = sent_at;
    // Written whenever there was at least one candidate, even if nothing was sent.
    write_json(flavour.state_path, new_state);
    log().info("crash reports: sent={} pending={} through={}", sent, pending.size(), through);
}

// Returns platform::crash_handler::install's result for the configured reports directory, bundle
// id and app version.
bool install_crash_handler() {
    const Flavour flavour = Flavour::current();
    platform::crash_handler::Options options;
    options.reports_dir = flavour.reports_dir;
    options.bundle_id = flavour.bundle_id;
    options.version = telemetry::app_version();
    return platform::crash_handler::install(options);
}

}  // namespace murvex::daemon::crash_reports
