/*
 * Runs the logging pipeline: a Logger formats its template and stringified arguments into a
 * Record, and dispatch copies the registered filters and handlers under one global mutex, runs the
 * filters in order and hands the record to each handler whose level it reaches. The process-wide
 * State holds the filters, the handlers and the root level, which is atomic so enabled_for reads
 * it without the mutex. Both handlers render records with format_record; one writes them to stderr
 * and the other appends them to a file that rotates by size.
 */
#include "platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <typeinfo>
#include <unistd.h>

namespace murvex::platform::log {
namespace {

struct State {
    std::mutex mu;
    std::vector<Filter> filters;
    std::vector<std::shared_ptr<Handler>> handlers;
    // Starts at WARNING, the same value reset_for_testing restores.
    std::atomic<int> root_level{static_cast<int>(Level::WARNING)};
};

// Leaked on purpose: detached threads may log while the process exits.
State& state() {
    static State* s = new State;
    return *s;
}

// Marks a dispatch in progress on this thread only, so other threads still log while one thread
// dispatches.
thread_local bool t_dispatching = false;

// Falls back to the mangled name when demangling fails; the buffer from __cxa_demangle is freed on
// both paths, and freeing null does nothing.
std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && out ? out : name;
    std::free(out);
    return result;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::DEBUG: return "DEBUG";
        case Level::INFO: return "INFO";
        case Level::WARNING: return "WARNING";
        case Level::ERROR: return "ERROR";
        case Level::CRITICAL: return "CRITICAL";
        case Level::NOTSET: break;
    }
    return "NOTSET";
}

// Matching ignores case and accepts the five level names plus WARN and FATAL as aliases, so "warn"
// gives WARNING; NOTSET and unknown names give nullopt.
std::optional<Level> level_from_name(std::string_view name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (Level l : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL})
        if (upper == level_name(l)) return l;
    if (upper == "WARN") return Level::WARNING;
    if (upper == "FATAL") return Level::CRITICAL;
    return std::nullopt;
}

// Scans left to right: "{}" takes the next argument while any remain, "{{" and "}}" become single
// braces, and anything else is copied. "a {} {{x}} {}" with ["1"] gives "a 1 {x} {}"; with
// ["1","2","3"] it gives "a 1 {x} 2 3".
std::string format_template(std::string_view tmpl, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next < args.size()) {
            out += args[next++];
            ++i;
        } else if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out += '{';
            ++i;
        } else if (tmpl[i] == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out += '}';
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    for (; next < args.size(); ++next) out += " " + args[next];
    return out;
}

std::string format_record(const Record& record) {
    using namespace std::chrono;
    // Splits the time into whole seconds for strftime and the leftover milliseconds, printed
    // zero-padded: 5.045 s after the epoch gives secs 5 and millis 45, shown as ".045".
    const auto since_epoch = record.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    // The stamp is in local time.
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = fmt::format("{}.{:03d}  {}  {}", stamp, millis, level_name(record.level), record.message);
    // The exception goes on its own line, with ": text" only when the text is non-empty.
    if (record.exc_type) {
        line += "\nTraceback: ";
        line += *record.exc_type;
        if (record.exc_text && !record.exc_text->empty()) line += ": " + *record.exc_text;
    }
    return line;
}

// Rethrows to inspect the exception: a std::exception gives its demangled dynamic type and what(),
// anything else the demangled thrown type, or "unknown", with empty text.
std::pair<std::string, std::string> describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return {demangle(typeid(e).name()), e.what()};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {type ? demangle(type->name()) : "unknown", ""};
    }
}

std::optional<std::pair<std::string, std::string>> describe_current_exception() {
    auto error = std::current_exception();
    // Outside a catch block there is no current exception to describe.
    if (!error) return std::nullopt;
    return describe_exception(error);
}

void add_filter(Filter filter) {
    std::lock_guard lock(state().mu);
    state().filters.push_back(std::move(filter));
}

void add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(state().mu);
    state().handlers.push_back(std::move(handler));
}

void remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(state().mu);
    std::erase(state().handlers, handler);
}

void reset_for_testing() {
    std::lock_guard lock(state().mu);
    state().filters.clear();
    state().handlers.clear();
    state().root_level = static_cast<int>(Level::WARNING);
}

void set_root_level(Level level) { state().root_level = static_cast<int>(level); }
Level root_level() { return static_cast<Level>(state().root_level.load()); }

// An unset, empty or unknown MURVEX_LOG_LEVEL falls back to DEBUG when is_dev and INFO otherwise.
Level level_from_env(bool is_dev) {
    const Level fallback = is_dev ? Level::DEBUG : Level::INFO;
    const char* env = std::getenv("MURVEX_LOG_LEVEL");
    if (!env || !*env) return fallback;
    return level_from_name(env).value_or(fallback);
}

void dispatch(Record record) {
    // A handler or filter that logs would recurse; its records are dropped.
    if (t_dispatching) return;
    t_dispatching = true;
    // Filters and handlers are copied under the lock and run after it is released, so a slow
    // handler does not block add_handler, and a handler removed during this dispatch still gets
    // this record.
    std::vector<Filter> filters;
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(state().mu);
        filters = state().filters;
        handlers = state().handlers;
    }
    bool keep = true;
    // Filters run in registration order on the same record, so later filters see earlier rewrites;
    // the first false ends the chain.
    for (auto& filter : filters) {
        try {
            if (!filter(record)) { keep = false; break; }
        } catch (...) {
            // A broken filter must not silence logging; the record goes on as it is.
        }
    }
    if (keep) {
        for (auto& handler : handlers) {
            // Each handler's own threshold applies on top of the root level; NOTSET, being 0, lets
            // every level through.
            if (record.level < handler->level) continue;
            // Exceptions from a handler are swallowed so the remaining handlers still get the
            // record.
            try {
                handler->emit(record);
            } catch (...) {
            }
        }
    }
    t_dispatching = false;
}

// The message is formatted before args is moved into the record, because format_template reads
// them.
void Logger::emit(Level level, std::string_view tmpl, std::vector<std::string> args,
                  std::optional<std::pair<std::string, std::string>> exc) const {
    Record record;
    record.logger = name_;
    record.level = level;
    record.template_text = std::string(tmpl);
    record.message = format_template(tmpl, args);
    record.args = std::move(args);
    if (exc) {
        record.exc_type = std::move(exc->first);
        record.exc_text = std::move(exc->second);
    }
    dispatch(std::move(record));
}

Logger get_logger(std::string_view name) { return Logger(std::string(name)); }

// Creates the parent folders and opens in append mode; size_ starts from the existing file's size,
// so rotation counts what earlier runs wrote. Errors land in ec instead of throwing, and a failed
// size read counts as 0.
RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    out_.open(path_, std::ios::binary | std::ios::app);
    size_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    if (ec) size_ = 0;
}

// Caller holds mu_. Shifts each numbered backup up by one from the highest down, replacing the
// oldest, then moves the live file to name.1, or deletes it when backup_count is 0, and reopens it
// empty. With backup_count 2: name.1 becomes name.2, then name becomes name.1.
void RotatingFileHandler::rotate_locked() {
    out_.close();
    std::error_code ec;
    for (int i = backup_count_ - 1; i >= 1; --i) {
        auto from = path_;
        from += "." + std::to_string(i);
        auto to = path_;
        to += "." + std::to_string(i + 1);
        if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
    }
    if (backup_count_ > 0) {
        auto first = path_;
        first += ".1";
        std::filesystem::rename(path_, first, ec);
    } else {
        std::filesystem::remove(path_, ec);
    }
    out_.open(path_, std::ios::binary | std::ios::trunc);
    size_ = 0;
}

void RotatingFileHandler::emit(const Record& record) {
    const std::string line = format_record(record) + "\n";
    std::lock_guard lock(mu_);
    // Roll over before a record would bring the file to the limit, never on an empty file.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rotate_locked();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed after each record so the file is up to date if the process dies.
    out_.flush();
    size_ += line.size();
}

void StderrHandler::emit(const Record& record) {
    const std::string line = format_record(record) + "\n";
    // One write per record so that lines from several threads never interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace murvex::platform::log
