// Sleep and wake: a sleep is only recorded; a wake runs four isolated repair
// steps on the main thread (status item, permissions, capture child, access flag).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace murvex::daemon {
class MurvexDaemon;
}

namespace murvex::daemon::power {

// What the wake steps reach.
class PowerHost {
public:
    virtual ~PowerHost() = default;
    virtual void verify_icon() = 0;
    virtual void recovery_evaluate() = 0;
    virtual void capture_rewarm() = 0;
    virtual bool is_signed_in() = 0;
    virtual void fetch_allowlisted_async() = 0;
    // Runs `fn` on the main thread.
    virtual void post_main(std::function<void()> fn) = 0;
};

// Delivers the machine's sleep (true) and wake (false) edges from any thread.
class PowerSource {
public:
    virtual ~PowerSource() = default;
    virtual void start(std::function<void(bool going_to_sleep)> on_edge) = 0;
};

// logind's PrepareForSleep signal on the system bus; throws when the bus cannot be reached.
std::unique_ptr<PowerSource> make_logind_source();

// Once per process; a later call changes nothing. Throws when the source cannot start.
void install_sleep_wake_observers(MurvexDaemon& daemon);
void install_sleep_wake_observers(std::shared_ptr<PowerHost> host, std::unique_ptr<PowerSource> source);

void will_sleep();
void did_wake(PowerHost& host);
// Runs one wake step; a failure is logged and goes no further.
void step(const std::string& name, const std::function<void()>& run);

// Tests only: forget the installed observers.
void reset_for_testing();

}  // namespace murvex::daemon::power
