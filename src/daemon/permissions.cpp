/*
 * Wraps the desktop layer's privacy checks and requests: each wrapper catches the layer's
 * exceptions, logs a warning, and falls back to a fixed answer or a second check. A lock-guarded
 * flavour override, derived from config when empty, feeds the notifications settings link and the
 * dev-only Input Monitoring overrides in im_required. Notification status is read by waiting a
 * bounded time for an asynchronous answer, and each notification is posted under a fresh random
 * identifier. restart_self spawns a detached shell that waits for this process to exit and then
 * starts the program again; only once that spawn succeeds does it end the application through a
 * replaceable terminate hook.
 */
#include "daemon/permissions.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "data/config.hpp"
#include "platform/bundle.hpp"
#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::permissions {
namespace {

namespace desktop = platform::desktop;

const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.permissions");
    return l;
}

// Allocated on the heap and never freed, so the mutex and the two slots below stay usable during
// static destruction.
std::mutex& state_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
// Empty means flavour() derives the flavour afresh from config on every call.
std::optional<Flavour>& flavour_override() {
    static auto* f = new std::optional<Flavour>;
    return *f;
}
std::function<void()>& terminate_hook() {
    static auto* f = new std::function<void()>;
    return *f;
}

Flavour derive_flavour() {
    Flavour f;
    f.is_dev = data::config::IS_DEV();
    f.config_dir = data::config::CONFIG_DIR();
    f.bundle_id = data::config::BUNDLE_ID();
    return f;
}

constexpr double NOTIFICATION_SETTINGS_WAIT_S = 1.0;

// A fixed script: the pid and the program arrive as $1 and $2.
constexpr const char* RELAUNCH_SCRIPT =
    "i=0; while [ \"$i\" -lt 100 ] && kill -0 \"$1\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done; exec \"$2\"";

}  // namespace

// The override is copied under the lock, but derivation happens outside it, so config reads never
// hold state_mutex.
Flavour flavour() {
    {
        std::lock_guard lock(state_mutex());
        if (flavour_override()) return *flavour_override();
    }
    return derive_flavour();
}

void set_flavour(std::optional<Flavour> f) {
    std::lock_guard lock(state_mutex());
    flavour_override() = std::move(f);
}

// The notifications link ends with the running flavour's bundle id, which is why the table is
// rebuilt on each call.
std::map<std::string, std::string> settings_urls() {
    return {
        {PermissionCategory::MICROPHONE, "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
        {PermissionCategory::ACCESSIBILITY,
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
        {PermissionCategory::INPUT_MONITORING,
         "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
        {PermissionCategory::NOTIFICATIONS,
         "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=" + flavour().bundle_id},
    };
}

// ---- microphone ---------------------------------------------------------------

int check_microphone() {
    try {
        return desktop::current().microphone_status();
    } catch (const std::exception& e) {
        logger().warning("AVCaptureDevice.authorizationStatus unavailable: {}", e.what());
        // A failed status read counts as granted, so all_permissions_granted is not held back by
        // it.
        return MicStatus::GRANTED;
    }
}

bool microphone_granted() { return check_microphone() == MicStatus::GRANTED; }

void request_microphone(std::function<void(bool)> completion) {
    // deliver does nothing when no completion was given, and it logs and swallows any exception
    // the completion throws.
    auto deliver = [completion](bool granted) {
        if (!completion) return;
        try {
            completion(granted);
        } catch (...) {
            logger().exception("mic permission callback failed");
        }
    };
    try {
        desktop::current().request_microphone(deliver);
    } catch (const std::exception& e) {
        logger().warning("requestAccessForMediaType_ unavailable: {}", e.what());
        // When the request cannot be made, the completion still runs once, with the current status
        // read.
        if (completion) deliver(microphone_granted());
    }
}

// ---- accessibility and input monitoring ------------------------------------------

bool check_accessibility() {
    try {
        return desktop::current().accessibility_trusted();
    } catch (const std::exception& e) {
        logger().warning("AXIsProcessTrusted unavailable: {}", e.what());
        // Unlike the microphone case, a failed trust read counts as not trusted.
        return false;
    }
}

bool prompt_accessibility() {
    try {
        return desktop::current().accessibility_trusted_with_prompt();
    } catch (const std::exception& e) {
        logger().warning("AXIsProcessTrustedWithOptions unavailable: {}", e.what());
        // Falls back to the plain trust read, which does not prompt.
        return check_accessibility();
    }
}

bool check_input_monitoring() {
    try {
        return desktop::current().listen_event_preflight();
    } catch (const std::exception& e) {
        logger().warning("CGPreflightListenEventAccess unavailable: {}", e.what());
        // A failed preflight counts as granted, whereas input_monitoring_granted treats a failed
        // read as not granted.
        return true;
    }
}

bool input_monitoring_granted() {
    try {
        return desktop::current().hid_check_access(desktop::HID_REQUEST_LISTEN_EVENT) == desktop::HID_ACCESS_GRANTED;
    } catch (const std::exception& e) {
        logger().warning("IOHIDCheckAccess unavailable: {}", e.what());
        return false;
    }
}

bool request_input_monitoring() {
    try {
        return desktop::current().hid_request_access(desktop::HID_REQUEST_LISTEN_EVENT);
    } catch (const std::exception& e) {
        logger().warning("IOHIDRequestAccess unavailable: {}", e.what());
        // When the request cannot be made, falls back to the current access read.
        return input_monitoring_granted();
    }
}

bool open_settings(const std::string& category) {
    const auto urls = settings_urls();
    auto it = urls.find(category);
    // An unknown category is logged and answered false without calling the opener.
    if (it == urls.end()) {
        logger().error("unknown settings category: {}", category);
        return false;
    }
    try {
        // A false from open_url is turned into an exception, so both kinds of failure share one
        // log line and a false return.
        if (!desktop::current().open_url(it->second)) throw std::runtime_error("the opener did not start");
    } catch (const std::exception& e) {
        logger().error("open settings failed: {}", e.what());
        return false;
    }
    return true;
}

// Checks in order: microphone, then accessibility, then Input Monitoring, the last only when
// im_required says it is a separate permission.
bool all_permissions_granted() {
    if (!microphone_granted()) return false;
    if (!check_accessibility()) return false;
    if (im_required() && !input_monitoring_granted()) return false;
    return true;
}

bool im_required() {
    try {
        const Flavour f = flavour();
        if (f.is_dev) {
            // In dev, the environment variable wins when it is set: "1" forces true, and any other
            // value returns false without looking at the sentinel file.
            if (const char* force = std::getenv("MURVEX_FORCE_IM_REQUIRED")) return std::string_view(force) == "1";
            std::error_code ec;
            // A file named force_im_required in the config folder forces true. A failed existence
            // check is only logged and falls through to the version test.
            const bool exists = std::filesystem::exists(f.config_dir / "force_im_required", ec);
            if (ec) logger().warning("force_im_required sentinel check failed: {}", ec.message());
            else if (exists) return true;
        }
        std::optional<int> major;
        try {
            major = desktop::current().os_major_version();
            if (!major) throw std::runtime_error("no version reported");
        } catch (const std::exception& e) {
            logger().warning("operatingSystemVersion read failed: {}", e.what());
            return false;
        }
        // Input Monitoring is separate below major version 16: 15 gives true, 16 or later gives
        // false, and an unreadable version gives false earlier.
        return *major < 16;
    } catch (...) {
        return false;  // never throws toward its callers
    }
}

// ---- notifications --------------------------------------------------------------

bool check_notifications() {
    // Shared with a completion that may come after we stopped waiting.
    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        bool granted = false;
        bool done = false;
    };
    // Held by shared_ptr so the completion can still write after this function has stopped waiting
    // and returned.
    auto answer = std::make_shared<Answer>();
    try {
        desktop::current().notification_settings([answer](int status) {
            bool granted = false;
            try {
                // Authorized and provisional both count as granted; any other status counts as not
                // granted.
                granted = status == desktop::NOTIFY_AUTHORIZED || status == desktop::NOTIFY_PROVISIONAL;
            } catch (...) {
            }
            std::lock_guard lock(answer->mu);
            answer->granted = granted;
            answer->done = true;
            answer->cv.notify_all();
        });
    } catch (const desktop::Unavailable& e) {
        logger().warning("UserNotifications unavailable: {}", e.what());
        return false;
    } catch (const std::exception& e) {
        logger().warning("getNotificationSettings failed: {}", e.what());
        return false;
    }
    std::unique_lock lock(answer->mu);
    // Waits at most NOTIFICATION_SETTINGS_WAIT_S. On timeout granted is still false, and a later
    // answer no longer affects this call.
    answer->cv.wait_for(lock, std::chrono::duration<double>(NOTIFICATION_SETTINGS_WAIT_S), [&] { return answer->done; });
    return answer->granted;
}

void register_notifications() {
    try {
        // Asks for alert and sound; the answer arrives later and is only logged.
        desktop::current().request_notification_authorization(
            desktop::NOTIFY_OPTION_ALERT | desktop::NOTIFY_OPTION_SOUND,
            [](bool granted, std::optional<std::string> error) {
                if (error) logger().info("requestAuthorization error: {}", *error);
                else logger().info("notification authorization granted={}", granted);
            });
    } catch (const desktop::Unavailable& e) {
        logger().warning("UserNotifications unavailable: {}", e.what());
    } catch (const std::exception& e) {
        logger().warning("requestAuthorization failed: {}", e.what());
    }
}

std::string new_uuid() {
    unsigned char b[16];
    // Throws when the random generator fails; notify catches and logs this.
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    // Forces the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the version-4
    // layout; all other bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The sixteen bytes as uppercase hex in groups of 8-4-4-4-12: 32 digits plus 4 dashes make 36
    // characters.
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

void notify(const std::string& title, const std::string& body) {
    try {
        desktop::current().add_notification(new_uuid(), title, body);
    } catch (const desktop::Unavailable& e) {
        logger().warning("UserNotifications unavailable: {}", e.what());
    } catch (const std::exception& e) {
        logger().warning("notify failed: {}", e.what());
    }
}

// ---- self-restart -------------------------------------------------------------------

std::vector<std::string> relaunch_helper_argv(pid_t old_pid, const std::string& program) {
    // Under sh -c the word after the script becomes $0, so the pid is $1 and the program is $2.
    // For example, pid 4242 makes the script poll kill -0 4242 up to 100 times, 0.1 s apart (about
    // 10 s), and then exec the program whether or not that process has ended.
    return {"/bin/sh", "-c", RELAUNCH_SCRIPT, "murvex-relaunch", std::to_string(old_pid), program};
}

bool relaunch_via_new_instance() {
    const pid_t pid = ::getpid();
    std::string bundle_path;
    std::string program;
    // Inside an app bundle the bundle's executable is relaunched; otherwise this process's own
    // executable path serves as both values.
    if (const auto* bundle = platform::bundle::main_bundle()) {
        bundle_path = bundle->app_path.string();
        program = bundle->executable().string();
    } else {
        program = bundle_path = platform::process::self_executable();
    }
    // Refuses before spawning when the program is missing or not executable, so restart_self
    // leaves the app running.
    if (program.empty() || ::access(program.c_str(), X_OK) != 0)
        throw std::runtime_error("bundle executable not found: " + program);

    platform::process::SpawnOptions options;
    options.argv = relaunch_helper_argv(pid, program);
    options.new_session = true;  // outlives us; holds none of our descriptors beyond 0-2
    options.stdin_mode = platform::process::Stream::Null;
    options.stdout_mode = platform::process::Stream::Null;
    options.stderr_mode = platform::process::Stream::Null;
    auto child = platform::process::spawn(options);
    if (!child) throw std::runtime_error("could not start /bin/sh");
    // The helper is released rather than awaited, since this process is about to end.
    child->release();
    logger().info("restart_self: spawned relaunch helper (old_pid={}, bundle={})", pid, bundle_path);
    return true;
}

void restart_self() {
    try {
        // The helper must be running before the application ends; if spawning throws, the app
        // keeps running.
        relaunch_via_new_instance();
    } catch (const std::exception& e) {
        logger().error("restart_self relaunch-helper spawn failed: {}", e.what());
        return;
    }
    // The hook is copied under the lock and called outside it, so a hook that itself takes
    // state_mutex cannot deadlock here.
    std::function<void()> hook;
    {
        std::lock_guard lock(state_mutex());
        hook = terminate_hook();
    }
    // With no hook set, the main loop is ended with status 0.
    if (hook) hook();
    else platform::runloop::main_loop().terminate(0);
}

void set_terminate_for_testing(std::function<void()> terminate) {
    std::lock_guard lock(state_mutex());
    terminate_hook() = std::move(terminate);
}

}  // namespace murvex::daemon::permissions
