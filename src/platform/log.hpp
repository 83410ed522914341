// Named loggers under "murvex" with Python-style levels, one record format,
// a filter chain that may rewrite records, and pluggable handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace murvex::platform::log {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level);
std::optional<Level> level_from_name(std::string_view name);

// One log event. The template and its arguments stay apart so that error
// reports can group by template; `message` is the formatted text.
struct Record {
    std::string logger;
    Level level = Level::INFO;
    std::string template_text;
    std::vector<std::string> args;
    std::string message;
    std::optional<std::string> exc_type;  // set when the record carries an exception
    std::optional<std::string> exc_text;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// "%Y-%m-%d %H:%M:%S.mmm  LEVEL  message", plus the exception on following lines.
std::string format_record(const Record& record);

class Handler {
public:
    virtual ~Handler() = default;
    virtual void emit(const Record& record) = 0;
    Level level = Level::NOTSET;
};

// Appends to a file and rotates it into name.1, name.2 before a record would
// bring it to max_bytes.
class RotatingFileHandler : public Handler {
public:
    RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes = 5'000'000, int backup_count = 2);
    void emit(const Record& record) override;
    const std::filesystem::path& path() const { return path_; }

private:
    void rotate_locked();
    std::mutex mu_;
    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
};

class StderrHandler : public Handler {
public:
    void emit(const Record& record) override;
};

// A filter may rewrite the record; returning false drops it.
using Filter = std::function<bool(Record&)>;

void add_filter(Filter filter);
void add_handler(std::shared_ptr<Handler> handler);
void remove_handler(const std::shared_ptr<Handler>& handler);
void reset_for_testing();  // drops every handler and filter, root level back to WARNING

void set_root_level(Level level);
Level root_level();
// Reads MURVEX_LOG_LEVEL; DEBUG by default in development builds, INFO otherwise.
Level level_from_env(bool is_dev);

// The exception currently being handled, as (type, text); none outside a handler.
std::optional<std::pair<std::string, std::string>> describe_current_exception();
std::pair<std::string, std::string> describe_exception(std::exception_ptr error);

void dispatch(Record record);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    bool enabled_for(Level level) const { return level >= root_level(); }

    template <typename... Args>
    void log(Level level, std::string_view tmpl, Args&&... args) const {
        if (!enabled_for(level)) return;
        emit(level, tmpl, {to_text(args)...}, std::nullopt);
    }
    template <typename... Args> void debug(std::string_view t, Args&&... a) const { log(Level::DEBUG, t, a...); }
    template <typename... Args> void info(std::string_view t, Args&&... a) const { log(Level::INFO, t, a...); }
    template <typename... Args> void warning(std::string_view t, Args&&... a) const { log(Level::WARNING, t, a...); }
    template <typename... Args> void error(std::string_view t, Args&&... a) const { log(Level::ERROR, t, a...); }
    template <typename... Args> void critical(std::string_view t, Args&&... a) const { log(Level::CRITICAL, t, a...); }

    // ERROR with the exception being handled (the traceback of a log line).
    template <typename... Args>
    void exception(std::string_view tmpl, Args&&... args) const {
        if (!enabled_for(Level::ERROR)) return;
        emit(Level::ERROR, tmpl, {to_text(args)...}, describe_current_exception());
    }
    // Any level with an explicit exception.
    template <typename... Args>
    void log_exc(Level level, std::exception_ptr error, std::string_view tmpl, Args&&... args) const {
        if (!enabled_for(level)) return;
        emit(level, tmpl, {to_text(args)...}, error ? std::optional(describe_exception(error)) : std::nullopt);
    }

private:
    template <typename T>
    static std::string to_text(const T& value) {
        if constexpr (std::is_same_v<T, bool>) return value ? "True" : "False";
        else return fmt::format("{}", value);
    }
    void emit(Level level, std::string_view tmpl, std::vector<std::string> args,
              std::optional<std::pair<std::string, std::string>> exc) const;
    std::string name_;
};

// "murvex" or a child such as "murvex.capture".
Logger get_logger(std::string_view name = "murvex");

// Formats a "{}" template with already-stringified arguments. A surplus "{}"
// stays as written; surplus arguments are appended.
std::string format_template(std::string_view tmpl, const std::vector<std::string>& args);

}  // namespace murvex::platform::log
