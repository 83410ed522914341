// A scripted capture child: the test program itself, started again through
// a bundle whose executable links back to it, speaking the real wire on the
// real three pipes. The script (JSON in MURVEX_SCRIPTED_CHILD) says how it
// opens, what it reports, how it streams and whether it hangs, so the child
// provider's edge cases run over real pipes without audio hardware.
//
// Include this header in exactly one file of a test program: it installs a
// start-up hook that turns the program into the child when it is started
// with --capture-child.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/capture/wire.hpp"
#include "platform/bundle.hpp"
#include "support/temp_library.hpp"

namespace murvex::testkit::capture {

inline constexpr const char* SCRIPT_ENV = "MURVEX_SCRIPTED_CHILD";

namespace detail {

inline std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

inline std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

inline daemon::capture::wire::CaptureFrame numbered_frame(int n) {
    daemon::capture::wire::CaptureFrame frame;
    frame.samples.assign(daemon::capture::wire::BLOCKSIZE, static_cast<std::int16_t>(n));
    return frame;
}

[[noreturn]] inline void run_scripted_child(const std::vector<std::string>& args) {
    namespace wire = daemon::capture::wire;
    const auto script = nlohmann::ordered_json::parse(std::getenv(SCRIPT_ENV));
    wire::Connection frames(std::stoi(args.at(2))), control(std::stoi(args.at(3))), status(std::stoi(args.at(4)));

    if (script.contains("record")) {
        const char* uid = std::getenv("MURVEX_CAPTURE_DEVICE_UID");
        nlohmann::ordered_json seen = {{"argv", args}, {"fds", open_descriptors()},
                                       {"uid", uid ? nlohmann::ordered_json(uid) : nlohmann::ordered_json()}};
        std::ofstream(script["record"].get<std::string>()) << seen.dump();
    }
    const std::string open = script.value("open", "ready");
    if (open == "die") std::_Exit(3);
    try {
        if (open == "ready") {
            nlohmann::ordered_json report = {{"kind", "open_ready"}, {"latency_ms", script.value("open_ms", 12.5)}};
            const auto device = script.value("device", nlohmann::ordered_json::object());
            for (auto& [k, v] : device.items()) report[k] = v;
            status.send_status(report);
        } else if (open == "error") {
            status.send_status({{"kind", "open_error"}, {"exc", "PortAudioError('busy', -9985)"}, {"latency_ms", 31.0}});
        }
        const auto after_open = script.value("after_open", nlohmann::ordered_json::array());
        for (const auto& extra : after_open) {
            if (extra.is_object()) status.send_status(extra);
            else status.send_bytes(extra.dump());
        }
    } catch (...) {
        std::_Exit(0);
    }
    if (open == "error") std::_Exit(0);

    // Streams one numbered frame every `period_ms` while a cycle runs.
    std::atomic<bool> recording{false};
    std::atomic<int> counter{0};
    std::thread streamer;
    const int period_ms = script.value("period_ms", 4);
    auto end_cycle = [&] {
        if (!streamer.joinable()) return;
        recording = false;
        streamer.join();
        try {
            frames.send_bytes({});  // the cycle's end mark
        } catch (...) {
        }
    };
    for (;;) {
        std::optional<std::string> tag;
        try {
            tag = control.recv_bytes();
        } catch (...) {
        }
        if (!tag || *tag == wire::CONTROL_SHUTDOWN) {
            if (script.value("hang_on_shutdown", false)) {
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            }
            end_cycle();
            std::_Exit(0);
        }
        if (*tag == wire::CONTROL_RECORD_START && !streamer.joinable() && !script.value("silent", false)) {
            recording = true;
            streamer = std::thread([&] {
                while (recording) {
                    try {
                        frames.send_frame(numbered_frame(++counter));
                    } catch (...) {
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
                }
            });
        } else if (*tag == wire::CONTROL_RECORD_STOP) {
            end_cycle();
        } else if (*tag == wire::CONTROL_DIAG_SNAPSHOT) {
            try {
                status.send_status({{"kind", "diag"}, {"event", "snapshot"}, {"frame_count", counter.load()}});
            } catch (...) {
            }
        }
    }
}

inline const bool scripted_child_hook = [] {
    if (std::getenv(SCRIPT_ENV) == nullptr) return false;
    const auto args = own_command_line();
    if (args.size() >= 5 && args[1] == "--capture-child") run_scripted_child(args);
    return false;
}();

}  // namespace detail

// A bundle whose executable is this test program, installed as the main
// bundle so that children start as scripted children.
class ScriptedBundle {
public:
    ScriptedBundle() {
        const auto contents = dir_.path() / "Scripted.app" / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        std::ofstream(contents / "Info.json") << R"({"CFBundleIdentifier": "com.murvex.test.scripted"})";
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), contents / "MacOS" / "murvex");
        auto bundle = platform::bundle::load(dir_.path() / "Scripted.app");
        if (!bundle) throw std::runtime_error("scripted bundle did not load");
        platform::bundle::set_main_bundle_for_testing(*bundle);
    }
    ~ScriptedBundle() {
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
        ::unsetenv(SCRIPT_ENV);
    }
    // The script every child started from now on follows.
    void script(const nlohmann::ordered_json& script) { ::setenv(SCRIPT_ENV, script.dump().c_str(), 1); }

private:
    TempDir dir_{"murvex-scripted"};
};

}  // namespace murvex::testkit::capture
