/*
 * Turns logind's PrepareForSleep signal into sleep and wake handling on the main thread. A
 * LogindSource opens the system bus, matches the signal and runs a thread that dispatches bus
 * messages. Each edge goes through a weak reference to the PowerHost, which posts the work to the
 * main thread. A sleep edge is only logged and breadcrumbed, while a wake runs four repair steps
 * in order, each isolated by step. Installation happens once per process under install_mu, and
 * module state keeps the host and source alive until reset_for_testing.
 */
#include "daemon/power.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include <systemd/sd-bus.h>

#include "daemon/capture/supervisor.hpp"
#include "daemon/murvex.hpp"
#include "daemon/recovery.hpp"
#include "data/telemetry.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::power {

namespace {

const platform::log::Logger& log() {
    static const auto logger = platform::log::get_logger("murvex.power");
    return logger;
}

std::mutex install_mu;
bool installed = false;
// These strong references keep the host and source alive; the callbacks hold only weak references,
// so a reset stops them from reaching the host.
std::shared_ptr<PowerHost> the_host;
std::unique_ptr<PowerSource> the_source;

class DaemonPowerHost : public PowerHost {
public:
    explicit DaemonPowerHost(MurvexDaemon& daemon) : daemon_(daemon) {}
    void verify_icon() override { daemon_.verify_icon(); }
    void recovery_evaluate() override { daemon_.svc().recovery_evaluate(daemon_); }
    void capture_rewarm() override {
        // Does nothing when the daemon has no capture provider or the provider has no supervisor.
        if (daemon_._capture_provider)
            if (auto* sup = daemon_._capture_provider->supervisor()) sup->rewarm();
    }
    bool is_signed_in() override { return daemon_.svc().is_signed_in(); }
    void fetch_allowlisted_async() override { daemon_.svc().fetch_allowlisted_async(); }
    void post_main(std::function<void()> fn) override { daemon_.call_on_main(std::move(fn)); }

private:
    MurvexDaemon& daemon_;
};

// One bus connection and the thread that waits on it for the signal.
class LogindSource : public PowerSource {
public:
    // sd-bus reports failure as a negative errno value, which becomes an exception carrying its
    // text.
    LogindSource() {
        if (const int r = sd_bus_open_system(&bus_); r < 0)
            throw std::runtime_error("system bus unavailable: " + std::string(strerror(-r)));
    }
    ~LogindSource() override {
        // The thread owns the bus once started; it lives for the process.
        if (!started_ && bus_) sd_bus_unref(bus_);
    }
    void start(std::function<void(bool)> on_edge) override {
        // Shared with the thread so that the raw pointer given to the match stays valid even if
        // this source is destroyed first.
        handler_ = std::make_shared<std::function<void(bool)>>(std::move(on_edge));
        const int r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "PrepareForSleep", &LogindSource::on_signal,
                                          handler_.get());
        if (r < 0) throw std::runtime_error("PrepareForSleep match failed: " + std::string(strerror(-r)));
        // Set before spawning, so the destructor never frees a bus the thread is using.
        started_ = true;
        platform::spawn("power-observer", [bus = bus_, handler = handler_] {
            for (;;) {
                // Dispatches pending messages until none remain, then blocks without a timeout;
                // any negative result ends the loop.
                const int n = sd_bus_process(bus, nullptr);
                if (n < 0) break;
                if (n > 0) continue;
                if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
            }
            // The bus went away: nothing else holds the connection.
            sd_bus_flush_close_unref(bus);
        });
    }

private:
    static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int going = 0;
        // The signal carries one boolean, true for going to sleep and false for waking; an
        // unreadable message is ignored.
        if (sd_bus_message_read(m, "b", &going) < 0) return 0;
        (*static_cast<std::function<void(bool)>*>(userdata))(going != 0);
        return 0;
    }

    sd_bus* bus_ = nullptr;
    bool started_ = false;
    std::shared_ptr<std::function<void(bool)>> handler_;
};

}  // namespace

std::unique_ptr<PowerSource> make_logind_source() { return std::make_unique<LogindSource>(); }

void will_sleep() {
    data::telemetry::breadcrumb("power", "will sleep", "info");
    log().info("will sleep");
}

// Only exceptions derived from std::exception are caught and logged here; whether a step fails or
// not, the caller moves on to the next one.
void step(const std::string& name, const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception&) {
        log().exception("wake step failed: {}", name);
    }
}

void did_wake(PowerHost& host) {
    data::telemetry::breadcrumb("power", "did wake", "info");
    log().info("did wake");
    step("verify icon", [&] { host.verify_icon(); });
    step("recovery evaluate", [&] { host.recovery_evaluate(); });
    step("capture rewarm", [&] { host.capture_rewarm(); });
    // The allowlist resync is skipped while signed out.
    step("allowlist resync", [&] {
        if (host.is_signed_in()) host.fetch_allowlisted_async();
    });
}

void install_sleep_wake_observers(std::shared_ptr<PowerHost> host, std::unique_ptr<PowerSource> source) {
    std::lock_guard lock(install_mu);
    // A second install returns without starting its source, which is then destroyed unused.
    if (installed) return;
    std::weak_ptr<PowerHost> weak = host;
    source->start([weak](bool going_to_sleep) {
        // Forwarding stops once the host is released. The check is repeated on the main thread
        // because the host may be released in between.
        auto h = weak.lock();
        if (!h) return;
        // Both handlers run on the main thread, like every wake step.
        h->post_main([weak, going_to_sleep] {
            auto hh = weak.lock();
            if (!hh) return;
            if (going_to_sleep)
                will_sleep();
            else
                did_wake(*hh);
        });
    });
    the_host = std::move(host);
    the_source = std::move(source);
    installed = true;
    log().info("NSWorkspace sleep/wake observers installed");
}

void install_sleep_wake_observers(MurvexDaemon& daemon) {
    {
        std::lock_guard lock(install_mu);
        // Checked first so that no bus connection is opened when observers are already installed;
        // the inner overload checks again under the lock.
        if (installed) return;
    }
    install_sleep_wake_observers(std::make_shared<DaemonPowerHost>(daemon), make_logind_source());
}

void reset_for_testing() {
    std::lock_guard lock(install_mu);
    installed = false;
    the_host.reset();
    the_source.reset();
}

}  // namespace murvex::daemon::power
