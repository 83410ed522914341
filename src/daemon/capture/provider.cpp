#include "daemon/capture/provider.hpp"

#include "daemon/capture/devices.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/capture/child.hpp"
#include "data/config.hpp"
#include "platform/bundle.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::capture::provider {

namespace process = platform::process;

// ---- Event ----

void Event::set() {
    {
        std::lock_guard lock(mu_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mu_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mu_);
    return flag_;
}

bool Event::wait(double timeout_sec) const {
    std::unique_lock lock(mu_);
    if (flag_ || timeout_sec <= 0) return flag_;
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [this] { return flag_; });
}

// ---- module values ----

bool is_device_event(const std::string& event) {
    for (const char* name : DEVICE_EVENTS)
        if (event == name) return true;
    return false;
}

const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.capture");
    return l;
}

// UIDs can carry device names and hardware addresses: logs get tags.
nlohmann::ordered_json tag_uids(const nlohmann::ordered_json& value) {
    if (value.is_string()) return devices::uid_tag(value.get<std::string>());
    if (!value.is_array()) return value;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(tag_uids(item));
    return out;
}

std::string render_value(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null: return "None";
        case nlohmann::ordered_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case nlohmann::ordered_json::value_t::string: {
            std::string out = "'";
            for (char c : value.get_ref<const std::string&>()) {
                if (c == '\'' || c == '\\') out += '\\';
                out += c;
            }
            return out + "'";
        }
        case nlohmann::ordered_json::value_t::number_float: {
            const double d = value.get<double>();
            std::string text = fmt::format("{}", d);
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // a real always shows its point
            return text;
        }
        case nlohmann::ordered_json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + render_value(value[i]);
            return out + "]";
        }
        case nlohmann::ordered_json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                out += (first ? "'" : ", '") + key + "': " + render_value(item);
                first = false;
            }
            return out + "}";
        }
        default: return value.dump();
    }
}

std::vector<std::string> app_executable() {
    if (const auto* bundle = platform::bundle::main_bundle()) return {bundle->executable().string()};
    return {process::self_executable()};
}

std::optional<std::string> configured_device_uid() {
    // The raw stored value, without the settings normalisation: only a
    // non-empty text counts, and it is passed on untrimmed.
    const auto config = data::config::load_config();
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find("input_device_uid");
    if (it == config.end() || !it->is_string()) return std::nullopt;
    auto uid = it->get<std::string>();
    if (uid.empty()) return std::nullopt;
    return uid;
}

// ---- ChildCaptureProvider ----

// State the reader threads share with the provider. It outlives the provider
// while a reader still runs, so a late thread never touches a freed object.
struct ChildCaptureProvider::Core {
    wire::Connection control;  // the application's end of the control channel
    wire::Connection recv;     // read end of the frame pipe
    wire::Connection status;   // read end of the status pipe
    std::atomic<bool> warmed{false};

    std::mutex proc_mu;  // guards proc; held only for non-blocking calls
    std::optional<process::Child> proc;
    int pidfd = -1;

    // The open report: written once by the status reader before `ready` is
    // set and never again, so a reader that saw `ready` sees them whole.
    Event ready;
    std::optional<StatusMessage> open_error;
    std::optional<double> first_open_ms;
    DeviceStatus device_status = DeviceStatus::object();

    std::mutex handler_mu;
    EventHandler handler;

    std::atomic<std::int64_t> delivered_frames{0};
    std::atomic<std::int64_t> delivered_samples{0};

    ~Core() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

// One cycle's frame reader with its own handlers: a reader that outlives its
// cycle can only ever call the handlers it was started with.
struct ChildCaptureProvider::Cycle {
    std::atomic<bool> reading{true};
    FrameHandler on_frame;
    LiveHandler capture_live;
    std::thread thread;
};

namespace {

// Frames that may still trail a stop: the child's ring holds at most 128.
constexpr int kAfterStopFrameLimit = 256;
constexpr int kPollSliceMs = 50;
// How long a stopped cycle's reader waits for the child's end-of-cycle mark.
constexpr int kQuietSlicesAfterStop = 20;

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

ChildCaptureProvider::ChildCaptureProvider() : core_(std::make_shared<Core>()) {}

ChildCaptureProvider::~ChildCaptureProvider() {
    end_cycle(true);
    // A provider that is dropped must not leave its process behind.
    if (is_alive()) kill();
}

int ChildCaptureProvider::pid() const {
    std::lock_guard lock(core_->proc_mu);
    return core_->proc ? core_->proc->pid() : -1;
}

void ChildCaptureProvider::warm() {
    auto [frame_read, frame_write] = wire::make_pipe();
    auto [control_app, control_child] = wire::make_socket_pair();
    auto [status_read, status_write] = wire::make_pipe();
    core_->recv = std::move(frame_read);
    core_->control = std::move(control_app);
    core_->status = std::move(status_read);

    process::SpawnOptions options;
    options.argv = app_executable();
    options.argv.push_back("--capture-child");
    options.pass_fds = {frame_write.fd(), control_child.fd(), status_write.fd()};
    // The child sees the passed ends renumbered from 3 in this order.
    for (std::size_t i = 0; i < options.pass_fds.size(); ++i) options.argv.push_back(std::to_string(3 + i));
    if (auto uid = configured_device_uid()) {
        auto env = process::current_environment();
        env[child::DEVICE_UID_ENV] = *uid;
        options.env = std::move(env);
    }
    options.stdin_mode = process::Stream::Inherit;

    auto child = process::spawn(options);
    frame_write.close();
    control_child.close();
    status_write.close();
    if (!child) throw std::runtime_error("capture child could not be started");

    {
        std::lock_guard lock(core_->proc_mu);
        core_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
        core_->proc = std::move(*child);
    }
    core_->warmed = true;
    platform::spawn("capture-status", [core = core_] { read_status(core); });
}

void ChildCaptureProvider::set_event_handler(EventHandler handler) {
    std::lock_guard lock(core_->handler_mu);
    core_->handler = std::move(handler);
}

void ChildCaptureProvider::read_status(const std::shared_ptr<Core>& core) {
    for (;;) {
        std::optional<std::string> payload;
        try {
            payload = core->status.recv_bytes();
        } catch (const std::exception&) {
            return;  // the status pipe broke: the child's reports are over
        }
        if (!payload) return;
        StatusMessage record;
        try {
            record = wire::decode_status(*payload);
        } catch (const std::exception&) {
            continue;
        }
        if (!record.is_object()) continue;
        const auto kind_it = record.find("kind");
        const bool diag = kind_it != record.end() && kind_it->is_string() && *kind_it == wire::STATUS_DIAG;
        if (diag) {
            const auto event_it = record.find("event");
            const nlohmann::ordered_json event = event_it != record.end() ? *event_it : nlohmann::ordered_json();
            nlohmann::ordered_json fields = nlohmann::ordered_json::object();
            nlohmann::ordered_json logged = nlohmann::ordered_json::object();
            for (const auto& [key, value] : record.items()) {
                if (key == "kind" || key == "event") continue;
                fields[key] = value;
                logged[key] = key.find("uid") != std::string::npos ? tag_uids(value) : value;
            }
            logger().info("capture child diag {} {}", event.is_string() ? event.get<std::string>() : render_value(event),
                          render_value(logged));
            if (!event.is_string() || !is_device_event(event.get<std::string>())) continue;
            EventHandler handler;
            {
                std::lock_guard lock(core->handler_mu);
                handler = core->handler;
            }
            if (!handler) continue;
            try {
                handler(event.get<std::string>(), fields);
            } catch (...) {
                platform::report_unhandled(std::current_exception(), "capture device-event handler");
            }
            continue;
        }
        if (core->ready.is_set()) continue;  // only the first open report counts
        const auto latency = record.find("latency_ms");
        if (latency != record.end() && latency->is_number()) core->first_open_ms = latency->get<double>();
        DeviceStatus status = DeviceStatus::object();
        for (const char* key : {"device_uid", "device_fell_back", "device_requested", "available_uids"})
            if (record.contains(key)) status[key] = record[key];
        core->device_status = std::move(status);
        if (kind_it != record.end() && kind_it->is_string() && *kind_it == wire::STATUS_OPEN_ERROR)
            core->open_error = record;
        core->ready.set();
    }
}

void ChildCaptureProvider::send_control(std::string_view msg) {
    if (!core_->warmed) return;
    try {
        core_->control.send_control(msg);
    } catch (const std::exception&) {
        // A child that has gone cannot take the message; the supervisor
        // learns of the death from is_alive.
    }
}

void ChildCaptureProvider::drain(const std::shared_ptr<Core>& core, const std::shared_ptr<Cycle>& cycle) {
    wire::set_thread_qos_user_interactive();
    bool first = true;
    int after_stop = 0;
    int quiet_slices = 0;
    const int fd = core->recv.fd();
    for (;;) {
        const bool reading = cycle->reading.load();
        if (!readable(fd, kPollSliceMs)) {
            // After the stop the child flushes its ring and then marks the
            // cycle's end; a child that stays silent that long is not coming.
            if (!reading && ++quiet_slices >= kQuietSlicesAfterStop) return;
            continue;
        }
        quiet_slices = 0;
        if (!reading && ++after_stop > kAfterStopFrameLimit) return;
        std::optional<std::string> payload;
        try {
            payload = core->recv.recv_bytes();
        } catch (const std::exception&) {
            return;  // the frame pipe broke inside a message
        }
        if (!payload) return;  // the child has gone
        if (wire::is_cycle_end(*payload)) {
            // The last frame of the stopped cycle has arrived. The flag is
            // cleared before the stop is sent, so a mark seen while it is
            // still set closed an earlier cycle: not ours.
            if (!cycle->reading.load()) return;
            continue;
        }
        CaptureFrame frame;
        try {
            frame = wire::read_frame(*payload);
        } catch (const std::exception&) {
            return;  // not a frame: the stream is corrupt
        }
        core->delivered_frames.fetch_add(1);
        core->delivered_samples.fetch_add(static_cast<std::int64_t>(frame.rows()));
        try {
            cycle->on_frame(frame);
            if (first) {
                first = false;
                if (cycle->capture_live) cycle->capture_live();
            }
        } catch (...) {
            platform::report_unhandled(std::current_exception(), "capture frame handler");
        }
    }
}

void ChildCaptureProvider::end_cycle(bool join) {
    std::shared_ptr<Cycle> cycle;
    {
        std::lock_guard lock(cycle_mu_);
        if (!join) {
            if (cycle_) cycle_->reading = false;
            return;
        }
        cycle = std::move(cycle_);
    }
    if (!cycle) return;
    cycle->reading = false;
    if (!cycle->thread.joinable()) return;
    if (cycle->thread.get_id() == std::this_thread::get_id()) cycle->thread.detach();
    else cycle->thread.join();
}

void ChildCaptureProvider::record_start(FrameHandler on_frame, LiveHandler capture_live) {
    // A reader left behind by a kill must end before a new one reads the pipe.
    end_cycle(true);
    // Frames still pending from an earlier cycle are not this cycle's.
    if (core_->warmed) {
        const int fd = core_->recv.fd();
        for (int i = 0; i < kAfterStopFrameLimit && readable(fd, 0); ++i) {
            try {
                if (!core_->recv.recv_bytes()) break;
            } catch (const std::exception&) {
                break;
            }
        }
    }
    core_->delivered_frames = 0;
    core_->delivered_samples = 0;
    auto cycle = std::make_shared<Cycle>();
    cycle->on_frame = std::move(on_frame);
    cycle->capture_live = std::move(capture_live);
    if (core_->warmed) {
        cycle->thread = platform::spawn("capture-frames", [core = core_, cycle] { drain(core, cycle); }, true);
    }
    {
        std::lock_guard lock(cycle_mu_);
        cycle_ = cycle;
    }
    logger().info("child stream start() issued");
    send_control(wire::CONTROL_RECORD_START);
}

void ChildCaptureProvider::record_stop() {
    logger().info("child stream stop() issued delivered_frames={} delivered_samples={}", core_->delivered_frames.load(),
                  core_->delivered_samples.load());
    end_cycle(false);
    send_control(wire::CONTROL_RECORD_STOP);
    end_cycle(true);
}

void ChildCaptureProvider::request_diag_snapshot() { send_control(wire::CONTROL_DIAG_SNAPSHOT); }

void ChildCaptureProvider::shutdown() {
    // The child ends a running cycle (flush and end mark) before it exits,
    // so the reader is told first and joined once the child has done that.
    end_cycle(false);
    send_control(wire::CONTROL_SHUTDOWN);
    end_cycle(true);
    await_exit();
}

bool ChildCaptureProvider::is_alive() {
    std::lock_guard lock(core_->proc_mu);
    return core_->proc && !core_->proc->poll().has_value();
}

void ChildCaptureProvider::kill() {
    end_cycle(false);
    {
        std::lock_guard lock(core_->proc_mu);
        if (!core_->proc || core_->proc->poll()) return;
        core_->proc->kill(SIGKILL);
    }
    await_exit();
}

// Waits for the process to end and reaps it, without holding the lock
// across the wait: the death watch's is_alive must never queue behind it.
void ChildCaptureProvider::await_exit() {
    int pidfd;
    {
        std::lock_guard lock(core_->proc_mu);
        if (!core_->proc || core_->proc->poll()) return;
        pidfd = core_->pidfd;
    }
    for (;;) {
        if (pidfd >= 0) {
            readable(pidfd, -1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(core_->proc_mu);
        if (core_->proc->poll()) return;
    }
}

bool ChildCaptureProvider::wait_ready(double timeout_sec) { return core_->ready.wait(timeout_sec); }

bool ChildCaptureProvider::is_ready() { return core_->ready.is_set() && !core_->open_error; }

std::optional<StatusMessage> ChildCaptureProvider::open_error() {
    if (!core_->ready.is_set()) return std::nullopt;
    return core_->open_error;
}

std::optional<double> ChildCaptureProvider::first_open_ms() {
    if (!core_->ready.is_set()) return std::nullopt;
    return core_->first_open_ms;
}

DeviceStatus ChildCaptureProvider::device_status() {
    if (!core_->ready.is_set()) return DeviceStatus::object();
    return core_->device_status;
}

}  // namespace murvex::daemon::capture::provider
