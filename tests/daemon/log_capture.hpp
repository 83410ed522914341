// Records every log line while alive, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace murvex::testkit {

class LogCapture {
public:
    explicit LogCapture(platform::log::Level level = platform::log::Level::DEBUG)
        : previous_(platform::log::root_level()), handler_(std::make_shared<Sink>()) {
        platform::log::set_root_level(level);
        platform::log::add_handler(handler_);
    }
    ~LogCapture() {
        platform::log::remove_handler(handler_);
        platform::log::set_root_level(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::log::Record> records() const {
        std::lock_guard lock(handler_->mu);
        return handler_->records;
    }
    // Messages of one logger ("" for every logger) at or above `level`.
    std::vector<std::string> messages(const std::string& logger = "",
                                      platform::log::Level level = platform::log::Level::DEBUG) const {
        std::vector<std::string> out;
        for (auto& r : records())
            if ((logger.empty() || r.logger == logger) && r.level >= level) out.push_back(r.message);
        return out;
    }
    std::size_t count(const std::string& needle) const {
        auto all = messages();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(needle) != std::string::npos; }));
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    void clear() {
        std::lock_guard lock(handler_->mu);
        handler_->records.clear();
    }

private:
    struct Sink : platform::log::Handler {
        void emit(const platform::log::Record& record) override {
            std::lock_guard lock(mu);
            records.push_back(record);
        }
        mutable std::mutex mu;
        std::vector<platform::log::Record> records;
    };
    platform::log::Level previous_;
    std::shared_ptr<Sink> handler_;
};

}  // namespace murvex::testkit
